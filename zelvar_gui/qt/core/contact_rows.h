#pragma once
// The rows of the Contacts tab as plain values: the stored contacts and the pseudo-contacts of
// the wallet's own Cash Accounts (verified ones, and registrations just broadcast), with the
// text and label key of their address, their type's text and icon and their verification.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::qt::core {

// The types of the pseudo-contacts: an own verified account, an own pending registration.
inline constexpr const char* cashacct_W = "cashacct_W";
inline constexpr const char* cashacct_T = "cashacct_T";

// txid -> (name, address text) of registrations broadcast but not seen verified yet.
using PendingRegistrations = std::map<std::string, std::pair<std::string, std::string>>;

std::string contact_type_text(const std::string& type);
// The resource of the type's icon; empty for an unknown type.
std::string contact_type_icon(const std::string& type, bool dark);
bool is_cashacct_type(const std::string& type);
// The stored types: what the store holds and "Delete" removes.
bool is_stored_type(const std::string& type);

// The own accounts and the pending registrations as records. Pending entries the wallet has
// verified meanwhile are dropped from `pending`.
std::vector<Contact> pseudo_contacts(cashacct::CashAcct& ca, PendingRegistrations& pending);

// With pseudo-contacts: the stored contacts but the "cashacct" ones on the wallet's own
// addresses, then the pseudo-contacts; else the stored contacts.
std::vector<Contact> full_contacts(const std::vector<Contact>& stored, Abstract_Wallet& wallet,
                                   cashacct::CashAcct* ca, PendingRegistrations& pending,
                                   bool include_pseudo);

// Records "name#???.???;" for each registration neither verified nor pending yet; answers
// whether any was added.
bool add_pending_registrations(const PendingRegistrations& regs, cashacct::CashAcct* ca,
                               PendingRegistrations& pending);

struct ContactRow {
    explicit ContactRow(Contact c) : contact(std::move(c)) {}
    Contact contact;
    // The address in display form when it parses (then the label key is its storage form),
    // else the stored text as both.
    std::string address_text;
    std::string label_key;
    std::optional<Address> address;
    std::string label;
    std::string type_text;
    // For the Cash Account types: the verified account the name names.
    std::optional<cashacct::Info> verified;
    // Columns 0 and 1's tooltip (rich text).
    std::string tooltip;
    // An unverified "cashacct" or own row (the pending type never counts).
    bool unverified = false;
};

// The rows of the records; verified accounts on own addresses are skipped when own accounts
// are hidden.
std::vector<ContactRow> build_contact_rows(const std::vector<Contact>& records,
                                           Abstract_Wallet& wallet, cashacct::CashAcct* ca,
                                           bool show_my_cashaccts);

} // namespace zelvar::qt::core
