#pragma once
// The texts of the Cash Accounts dialogs without widgets: the entry the group box lists and the
// dialogs return, its emoji form, the rich-text label of an entry, the details window's name
// size and the rest of a collision hash beyond its minimal prefix.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/payments/cashacct.h"

namespace zelvar::qt::core {

// One Cash Account as the lists and dialogs show it.
struct CashAcctEntry {
    cashacct::Info info;
    std::string minimal_chash;
    // The account text ("name#number.minimal;").
    std::string formatted;
    bool operator==(const CashAcctEntry&) const = default;
};

// The formatted text, a blank and the emoji (the text alone when the account has none).
std::string emoji_form(const CashAcctEntry& entry);

// Accounts paying an Address (types 1 and 2); others are shown but cannot be paid, added or
// made default.
bool is_supported(const cashacct::Info& info);

// The collision hash beyond the minimal one, when the minimal one is its beginning; with an
// empty minimal hash, "." and the whole hash. Empty when the minimal hash is not a prefix.
std::string hash_rest(const cashacct::Info& info, const std::string& minimal_chash);

// The group box's label of an entry (rich text, outside texts escaped): in bold the emoji and
// the account text without its ";", the rest of the hash small and italic, then a bold ";".
std::string entry_label_html(const CashAcctEntry& entry);

// The point size of an account's name in the details window, by its length in characters.
int details_name_point_size(size_t characters);

// "{n} Cash Account" / "{n} Cash Accounts".
std::string cash_accounts_count_text(size_t n);
// "Verifying {count} block please wait ..." / "... blocks ...".
std::string verifying_blocks_text(size_t n);

// The distinct block numbers, ascending.
std::vector<int> distinct_numbers(const std::vector<int>& numbers);

// The entries of (account, minimal hash) pairs with their account texts, sorted by that text
// when asked.
std::vector<CashAcctEntry>
make_entries(const std::vector<std::pair<cashacct::Info, std::string>>& pairs, bool sort);

} // namespace zelvar::qt::core
