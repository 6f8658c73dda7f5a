/*
 * Turns contact records into the values a table row shows, adding records for the wallet's own
 * Cash Accounts. Registrations enter the caller's pending map through add_pending_registrations,
 * pseudo_contacts turns them and the verified accounts into records, full_contacts appends these
 * to the stored contacts, and build_contact_rows resolves addresses, labels and verification for
 * each record. The pending map is the state they share, and entries leave it once their
 * transaction is verified. Text that does not parse as an address is kept as it stands.
 */
#include "zelvar_gui/qt/core/contact_rows.h"

#include <set>

#include "zelvar/base/i18n.h"
#include "zelvar_gui/qt/core/rich_text.h"

namespace zelvar::qt::core {

std::string contact_type_text(const std::string& type) {
    if (type == "address")
        return _("Address");
    if (type == "cashacct")
        return _("Cash Account");
    if (type == cashacct_W)
        return _("Cash Account") + " [" + _("Mine") + "]";
    if (type == cashacct_T)
        return _("Cash Account") + " [" + _("Pend") + "]";
    if (type == "openalias")
        return _("OpenAlias");
    return _("Unknown");
}

std::string contact_type_icon(const std::string& type, bool dark) {
    if (type == "address")
        return ":icons/tab_contacts.png";
    if (type == "cashacct" || type == cashacct_W)
        return dark ? ":icons/cashacct-button-darkmode.png" : ":icons/cashacct-logo.png";
    if (type == cashacct_T)
        return ":/icons/unconfirmed.svg";
    if (type == "openalias")
        return ":icons/openalias-logo.svg";
    return {};
}

bool is_cashacct_type(const std::string& type) {
    return type == "cashacct" || type == cashacct_W || type == cashacct_T;
}

// The two pseudo types answer false: their records are rebuilt by pseudo_contacts on each call and
// do not come from the store.
bool is_stored_type(const std::string& type) {
    return type == "address" || type == "cashacct" || type == "openalias";
}

namespace {

// Turns the parser's exception into an empty result, so callers can fall back to the original
// text.
std::optional<Address> parse_address(const std::string& text) {
    try {
        return Address::from_string(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::vector<Contact> pseudo_contacts(cashacct::CashAcct& ca, PendingRegistrations& pending) {
    std::vector<Contact> out;
    std::set<std::string> verified_txids;
    for (const cashacct::Info& info : ca.get_wallet_cashaccounts()) {
        verified_txids.insert(info.txid());
        out.push_back({ca.fmt_info(info), cashacct::to_ui_string(info.address()), cashacct_W});
    }
    // Erasing while iterating: erase() hands back the next entry, so the iterator is advanced by
    // hand only when the entry stays.
    for (auto it = pending.begin(); it != pending.end();) {
        // The set covers the accounts just listed, so a registration does not appear both as
        // verified and as pending. The second test also drops transactions that are verified but
        // were not in that list.
        if (verified_txids.count(it->first) || ca.is_verified(it->first)) {
            it = pending.erase(it);
            continue;
        }
        std::string address = it->second.second;
        if (auto a = parse_address(address))
            address = a->to_ui_string();
        out.push_back({it->second.first, address, cashacct_T});
        ++it;
    }
    return out;
}

std::vector<Contact> full_contacts(const std::vector<Contact>& stored, Abstract_Wallet& wallet,
                                   cashacct::CashAcct* ca, PendingRegistrations& pending,
                                   bool include_pseudo) {
    // On this path the pending map is left untouched, as only pseudo_contacts prunes it.
    if (!include_pseudo || !ca)
        return stored;
    std::vector<Contact> out;
    for (const Contact& c : stored) {
        // Own accounts are represented by the pseudo-contacts appended below, so keeping the
        // stored copy could show one twice. An address that does not parse cannot be matched to
        // the wallet, and its contact stays.
        if (c.type == "cashacct")
            if (auto a = parse_address(c.address); a && wallet.is_mine(*a))
                continue;
        out.push_back(c);
    }
    // The returned vector lives until the loop ends, so its elements can be moved out.
    for (Contact& c : pseudo_contacts(*ca, pending))
        out.push_back(std::move(c));
    return out;
}

bool add_pending_registrations(const PendingRegistrations& regs, cashacct::CashAcct* ca,
                               PendingRegistrations& pending) {
    bool added = false;
    for (const auto& [txid, entry] : regs) {
        // An entry already pending is not overwritten. Without a CashAcct object only this
        // duplicate check applies.
        if ((ca && ca->is_verified(txid)) || pending.count(txid))
            continue;
        pending[txid] = {entry.first + "#???.???;", entry.second};
        added = true;
    }
    return added;
}

std::vector<ContactRow> build_contact_rows(const std::vector<Contact>& records,
                                           Abstract_Wallet& wallet, cashacct::CashAcct* ca,
                                           bool show_my_cashaccts) {
    std::vector<ContactRow> rows;
    rows.reserve(records.size());
    for (const Contact& c : records) {
        ContactRow row(c);
        // Both start as the stored text and are replaced only when the address parses. OpenAlias
        // contacts skip the parsing and so keep that text for display and as label key.
        row.address_text = row.label_key = c.address;
        if (c.type != "openalias")
            if ((row.address = parse_address(c.address))) {
                row.address_text = row.address->to_ui_string();
                row.label_key = row.address->to_storage_string();
            }
        // Looked up by storage form, so the label does not depend on the form in which the
        // contact's address was written.
        row.label = wallet.get_label(row.label_key);
        row.type_text = contact_type_text(c.type);
        if (is_cashacct_type(c.type)) {
            // Without a CashAcct object nothing can be verified, so these rows take the unverified
            // branch below.
            if (ca)
                row.verified = ca->get_verified(c.name);
            if (row.verified) {
                // Null when the account's address is of another kind; such a row is not hidden, as
                // ownership cannot be checked.
                const Address* a = std::get_if<Address>(&row.verified->address());
                if (!show_my_cashaccts && a && wallet.is_mine(*a))
                    continue;
                const std::string account = row.verified->name() + "#" +
                                            std::to_string(row.verified->number()) + "." +
                                            row.verified->collision_hash() + ";";
                row.tooltip =
                    _("Validated Cash Account: <b><pre>{emoji} {account_string}</pre></b>");
                // Values go in after translation, so a translation may move the placeholders. They
                // are escaped because the tooltip is rich text; a placeholder missing from the
                // text is skipped.
                auto put = [&](const std::string& key, const std::string& value) {
                    if (size_t at = row.tooltip.find(key); at != std::string::npos)
                        row.tooltip.replace(at, key.size(), html_escaped(value));
                };
                put("{emoji}", row.verified->emoji());
                put("{account_string}", account);
            } else {
                row.tooltip = c.type == cashacct_T
                                  ? _("Cash Account pending confirmation and/or verification")
                                  : _("Warning: This Cash Account is not verified");
                // A "cashacct_W" record whose name no longer yields a verified account is flagged
                // as well.
                row.unverified = c.type != cashacct_T;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace zelvar::qt::core
