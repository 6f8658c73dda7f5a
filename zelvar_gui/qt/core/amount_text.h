#pragma once
// What an amount field accepts, as plain text rules: the cleaning applied while the user types
// and the exact parse of a plain decimal into satoshis (or a rate in hundredths). Integer
// arithmetic only; no widget involved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvar/base/decimal.h"

namespace zelvar::qt::core {

// At most this many coins: more than can ever exist, so any larger text is a typing error.
inline constexpr int64_t MAX_COIN_AMOUNT = 21'000'000;

struct CleanedAmount {
    std::string text;
    // Added to the cursor position (code points): minus the characters removed before it.
    int cursor_shift = 0;
    // The trimmed text was "!", the Max shortcut; the text is then left as it was.
    bool shortcut = false;
};

// Keeps digits and, unless `integer_only`, the first point (the others are removed) followed by
// at most `decimal_point` digits. `cursor` is the cursor position in code points.
CleanedAmount clean_amount_text(std::string_view text, int decimal_point, bool integer_only,
                                int cursor = 0);

// Blanks, tabs and line ends at both ends removed.
std::string_view trim_blanks(std::string_view text);

// The trimmed text when it reads `\d+(\.\d*)?|\.\d+`: a plain decimal with no sign or exponent.
std::optional<Decimal> parse_plain_decimal(std::string_view text);

// A plain decimal times 10^decimal_point, digits beyond it truncated; none for any other text
// or for more than MAX_COIN_AMOUNT coins.
std::optional<int64_t> parse_coin_amount(std::string_view text, int decimal_point);

// A rate rounded to two decimals (ties to even) and written with at least one: "1.0", "2.25".
std::string format_rate_two_decimals(const Decimal& rate);

} // namespace zelvar::qt::core
