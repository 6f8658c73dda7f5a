/*
 * Joins the wallet's addresses with their balances, histories, labels, marks and Cash Accounts
 * into rows that hold copies, and makes the texts shown or searched with them. build_address_rows
 * reads the frozen set, history lengths and labels once and passes them to build_sequence for the
 * receiving and then the change addresses. build_sequence asks for balances and limit flags per
 * sequence and looks up the rest by address.
 */
#include "zelvar_gui/qt/core/address_rows.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>
#include <unordered_map>

#include "zelvar/base/i18n.h"
#include "zelvar_gui/qt/core/rich_text.h"

namespace zelvar::qt::core {

namespace {

// The verified accounts of the addresses, by address.
std::map<Address, std::vector<cashacct::Info>>
accounts_by_address(const cashacct::CashAcct& ca, const std::vector<Address>& addrs) {
    std::map<Address, std::vector<cashacct::Info>> groups;
    if (addrs.empty())
        return groups;
    // An account whose address variant holds something other than an Address is skipped.
    for (cashacct::Info& info : ca.get_cashaccounts(addrs))
        if (const Address* a = std::get_if<Address>(&info.address()))
            groups[*a].push_back(std::move(info));
    return groups;
}

// The history lengths of the addresses that have a history.
using HistoryLengths = std::unordered_map<Address, size_t>;
using Labels = std::map<std::string, std::string>;

// ca may be null, in which case the accounts map stays empty and the code that uses ca for each
// row is never reached.
AddressSequence build_sequence(Abstract_Wallet& wallet, cashacct::CashAcct* ca,
                               const std::vector<Address>& addrs, bool is_change,
                               const std::set<Address>& frozen, const HistoryLengths& lengths,
                               const Labels& labels) {
    AddressSequence seq;
    seq.is_change = is_change;
    auto accounts =
        ca ? accounts_by_address(*ca, addrs) : std::map<Address, std::vector<cashacct::Info>>{};
    seq.rows.reserve(addrs.size());
    // Both vectors run parallel to addrs: entry n belongs to addrs[n], which the loop below relies
    // on.
    const std::vector<bool> beyond = wallet.beyond_limit_flags(addrs, is_change);
    const std::vector<Balance> balances = wallet.get_addr_balances(addrs);
    for (size_t n = 0; n < addrs.size(); ++n) {
        const Address& a = addrs[n];
        AddressRow row(a);
        row.index = int(n);
        // An address's label is its own entry: no transaction's key is an address text.
        if (const auto l = labels.find(a.to_storage_string()); l != labels.end())
            row.label = l->second;
        const auto length = lengths.find(a);
        row.num_tx = length == lengths.end() ? 0 : length->second;
        // A receiving address with 2 transactions and a zero balance folds, while one with no
        // transactions stays in view. A change address with a zero balance folds even without a
        // history.
        const Balance& b = balances[n];
        // is_used: a history, and nothing left on it.
        row.folded = (is_change || row.num_tx > 0) && b == Balance{};
        row.balance = b.confirmed + b.unconfirmed + b.unmatured;
        row.frozen = frozen.count(a) > 0;
        row.beyond_limit = beyond[n];
        row.retired_change = is_change && wallet.is_retired_change_addr(a);
        if (auto it = accounts.find(a); it != accounts.end()) {
            std::vector<cashacct::Info>& infos = it->second;
            // Order by number, then by collision hash: accounts numbered 120 and 100 become 100,
            // 120. The rows keep this order, and default_account is an index into it.
            std::stable_sort(infos.begin(), infos.end(), [](const auto& x, const auto& y) {
                return std::forward_as_tuple(x.number(), x.collision_hash()) <
                       std::forward_as_tuple(y.number(), y.collision_hash());
            });
            // Must be found before the loop, which moves the infos out one by one.
            const std::optional<cashacct::Info> def = ca->get_address_default(infos);
            for (cashacct::Info& info : infos) {
                std::string minimal =
                    ca->get_minimal_chash(info.name(), info.number(), info.collision_hash());
                std::string text = cashacct::account_text(info, minimal);
                // The size before push_back is the index this account is about to get. The
                // comparison also has to come before info is moved from.
                if (def && *def == info)
                    row.default_account = row.cash_accounts.size();
                row.cash_accounts.push_back({std::move(info), std::move(minimal), std::move(text)});
            }
        }
        seq.rows.push_back(std::move(row));
    }
    return seq;
}

} // namespace

std::vector<AddressSequence> build_address_rows(Abstract_Wallet& wallet) {
    // Held until the function returns, so the raw pointer given to build_sequence stays valid.
    std::shared_ptr<cashacct::CashAcct> ca = cashacct::cashacct_of(wallet);
    const std::set<Address> frozen = wallet.get_frozen_addresses();
    const std::vector<Address> receiving = wallet.get_receiving_addresses();
    const std::vector<Address> change = wallet.get_change_addresses();
    // Read in one pass: a search of the wallet's history for each of 100,000 addresses costs
    // several times more.
    HistoryLengths lengths;
    // Addresses with an empty history are left out, and build_sequence reads a missing entry as
    // zero transactions.
    for (const auto& [address, history] : wallet.get_history_items())
        if (!history.empty())
            lengths.emplace(address, history.size());
    // One copy of the labels rather than three searches of the wallet's maps per address.
    const Labels labels = wallet.get_labels();
    std::vector<AddressSequence> out;
    out.push_back(build_sequence(wallet, ca.get(), receiving, false, frozen, lengths, labels));
    if (!change.empty())
        out.push_back(build_sequence(wallet, ca.get(), change, true, frozen, lengths, labels));
    return out;
}

std::string sequence_title(bool is_change) { return is_change ? _("Change") : _("Receiving"); }

std::string folding_title(bool is_change) { return is_change ? _("Empty") : _("Used"); }

// The frozen text is assigned and the retired text appended, so the order of the steps matters. A
// frozen, retired row with a default account shows the frozen line, a break and the retired line,
// but not the account.
std::string address_tooltip(const AddressRow& row) {
    std::string tip;
    if (row.default_account)
        tip = "<i>" + _("Cash Account:") + "</i><p>&nbsp;&nbsp;<b>" +
              html_escaped(row.cash_accounts[*row.default_account].formatted) + "</b>";
    if (row.frozen)
        tip = html_escaped(_("Address is frozen, right-click to unfreeze"));
    // The tip is read as rich text, where a line feed is only a blank.
    if (row.retired_change)
        tip += (tip.empty() ? "" : "<br>") + html_escaped(_("Change address is retired"));
    return tip;
}

// With the prefix "abc", " ABC:qq12 " is trimmed to "ABC:qq12" and becomes "qq12". The casts to
// unsigned char are needed because isspace and tolower are undefined for negative values, which
// bytes of non-ASCII text can be.
std::string address_filter_text(const std::string& text, const std::string& cashaddr_prefix) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    std::string t = text.substr(b, e - b);
    const std::string head = cashaddr_prefix + ":";
    // Strictly longer, so "abc:" typed alone is kept and does not turn into an empty search.
    if (t.size() > head.size()) {
        bool same = true;
        for (size_t i = 0; i < head.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(t[i])) ==
                   std::tolower(static_cast<unsigned char>(head[i]));
        if (same)
            t.erase(0, head.size());
    }
    return t;
}

} // namespace zelvar::qt::core
