#pragma once
// The text side of name resolution in the pay-to field: which texts are OpenAlias keys, how a
// line names a Cash Account (with an optional amount), and the line that replaces it once the
// account is known.

#include <optional>
#include <string>
#include <string_view>

namespace zelvar {
struct ChainParams;
}

namespace zelvar::qt::core {

// The trimmed text when it may be an OpenAlias name: it has a ".", no "<" and no blank, and its
// part before the first comma is no address.
std::optional<std::string> openalias_key(std::string_view text, const ChainParams& chain);

// A line split into its candidate account name and, when it ends in a comma and an amount,
// that amount.
struct CashAcctLine {
    std::string name;
    std::optional<std::string> amount;
};
CashAcctLine cashacct_split_line(std::string_view line);

// What the line becomes for a verified account: "<formatted name> <emoji> <<address>>", then
// ", amount" when the line had one.
struct ResolvedAccount {
    std::string formatted_name;
    std::string emoji;
    std::string address; // display form
};
std::string cashacct_rewrite_line(const CashAcctLine& line, const ResolvedAccount& account);

} // namespace zelvar::qt::core
