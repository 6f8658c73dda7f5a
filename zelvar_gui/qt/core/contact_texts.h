#pragma once
// Texts of the window's contact and Cash Account operations: the delete question, the address
// typed with its cash-address prefix, and the registration dialog's message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/payments/contacts.h"

namespace zelvar {
struct ChainParams;
}

namespace zelvar::qt::core {

// "Remove name <address>, … from your contact list?" for up to three contacts (addresses longer
// than 20 code points shortened to their first and last 10 around "…"), else the count.
// Translated; plain text.
std::string delete_contacts_question(const std::vector<Contact>& contacts);

// The address without a leading "<cash-address prefix>:" of the chain, compared in lower case.
std::string strip_cash_prefix(std::string_view text, const ChainParams& chain);

// The account number the next block's registrations get: bh2num(height) + 1, at least 0; none
// when the height is 0 or unknown.
std::optional<int> next_registration_number(int local_height);

// The rich-text message of the registration dialog; `address_text` is escaped here.
std::string registration_message(std::string_view address_text, int local_height);

// "Cash Accounts Registration: '{name}' -> {address}".
std::string registration_description(std::string_view name, std::string_view address_text);

} // namespace zelvar::qt::core
