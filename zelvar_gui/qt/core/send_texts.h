#pragma once
// Texts of the Send tab built from wallet data: the completion of a contact and the row of a
// coin in the spend-from list.

#include <optional>
#include <string>

#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar::qt::core {

// "name  <address>" for an address contact, the alias for an OpenAlias one, and for a Cash
// Account (type "cashacct", or "cashacct_W" for the wallet's own) with exactly one verified
// account: "name  emoji  [Mine] <address>". None for pending registrations ("cashacct_T"),
// unverified accounts and other types.
std::optional<std::string> contact_payto_text(const Contact& contact,
                                              const std::optional<cashacct::Info>& verified);

struct SpendFromRow {
    std::string text; // "<10 hex>...<10 hex>:n\taddress"
    std::string name; // "txid:n"
};
SpendFromRow spend_from_row(const Coin& coin);

} // namespace zelvar::qt::core
