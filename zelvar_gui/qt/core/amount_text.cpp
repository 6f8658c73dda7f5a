/*
 * Filters typed amount text and converts it to satoshis or a rounded rate text. clean_amount_text
 * repairs the text byte by byte and reports how far the cursor moves, while the parsers refuse a
 * bad text outright. parse_coin_amount uses parse_plain_decimal only as a check, then reads the
 * digits again in int64_t.
 */
#include "zelvar_gui/qt/core/amount_text.h"

namespace zelvar::qt::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// UTF-8 continuation bytes do not start a code point.
bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

int64_t pow10(int n) {
    int64_t v = 1;
    for (int i = 0; i < n; ++i)
        v *= 10;
    return v;
}

} // namespace

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

CleanedAmount clean_amount_text(std::string_view text, int decimal_point, bool integer_only,
                                int cursor) {
    CleanedAmount out;
    if (trim_blanks(text) == "!") {
        out.text = std::string(text);
        out.shortcut = true;
        return out;
    }
    // Starts at -1 so that the first character gets index 0. A removed character of several bytes
    // lowers the shift once, at its leading byte. With two decimals and the cursor at 7, "1a2.345"
    // becomes "12.34" with a shift of -2.
    int code_point = -1;
    bool seen_point = false;
    int fraction_digits = 0;
    for (char c : text) {
        if (starts_code_point(c))
            ++code_point;
        bool keep = false;
        if (is_digit(c)) {
            keep = !seen_point || fraction_digits < decimal_point;
            if (keep && seen_point)
                ++fraction_digits;
        } else if (c == '.' && !integer_only && !seen_point) {
            keep = seen_point = true;
        }
        if (keep)
            out.text += c;
        else if (starts_code_point(c) && code_point < cursor)
            --out.cursor_shift;
    }
    return out;
}

std::optional<Decimal> parse_plain_decimal(std::string_view text) {
    const std::string_view t = trim_blanks(text);
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i]))
        ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i]))
            ++i, ++frac_digits;
    }
    // A sign, a letter or a second point stops the scan early; the digit count refuses a lone "."
    // but lets "5." and ".5" through.
    if (i != t.size() || int_digits + frac_digits == 0)
        return std::nullopt;
    return Decimal::parse(t);
}

std::optional<int64_t> parse_coin_amount(std::string_view text, int decimal_point) {
    if (decimal_point < 0 || decimal_point > 8 || !parse_plain_decimal(text))
        return std::nullopt;
    const std::string_view t = trim_blanks(text);
    const int64_t scale = pow10(decimal_point);
    // The result is in satoshis whatever the unit, so the bound is too.
    const int64_t limit = MAX_COIN_AMOUNT * pow10(8);
    int64_t whole = 0;
    size_t i = 0;
    for (; i < t.size() && t[i] != '.'; ++i) {
        whole = whole * 10 + (t[i] - '0');
        if (whole > limit / scale)
            return std::nullopt; // also keeps the sums below inside int64_t
    }
    int64_t fraction = 0;
    int places = 0;
    // The first ++i steps over the point, or past the end when there is none. "0.5" with 8
    // decimals reads 5 in one place, then scales it by 10^7 to 50000000.
    for (++i; i < t.size() && places < decimal_point; ++i, ++places)
        fraction = fraction * 10 + (t[i] - '0');
    fraction *= pow10(decimal_point - places);
    const int64_t amount = whole * scale + fraction;
    // The whole part alone may equal the bound, so "21000000.00000001" is refused only here.
    if (amount > limit)
        return std::nullopt;
    return amount;
}

std::string format_rate_two_decimals(const Decimal& rate) {
    std::string text = rate.rounded(2).to_string();
    // Drops one zero at most, and not the one right after the point: "2.50" becomes "2.5", "1.0"
    // stays.
    if (text.size() >= 2 && text.back() == '0' && text[text.size() - 2] != '.')
        text.pop_back();
    return text;
}

} // namespace zelvar::qt::core
