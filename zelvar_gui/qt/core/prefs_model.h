#pragma once
// The Preferences dialog's rules that need no widgets: reading the custom fee rate, the zeros
// limit of a unit, and rewriting the amounts of pay-to lines when the unit changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar {
struct ChainParams;
}

namespace zelvar::qt::core {

// The rate typed in satoshis per byte as satoshis per 1000 bytes, truncated to a whole number;
// none unless the text is a positive number.
std::optional<int64_t> custom_fee_from_text(std::string_view text);

// The most zeros after the decimal point a unit with `decimal_point` places can show.
int zeros_max(int decimal_point);

// The pay-to text with the amount of every good "recipient, amount" line written again in the
// new unit ("!" kept); lines that do not parse are left as typed. A text that is one line
// without an amount is returned as it is.
std::string rewrite_payto_amounts(std::string_view text, int old_decimal_point,
                                  int new_decimal_point, const ChainParams& chain);

} // namespace zelvar::qt::core
