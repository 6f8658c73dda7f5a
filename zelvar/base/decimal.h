#pragma once
// Exact decimal numbers for amounts and rates that arrive as text (command arguments, JSON
// numbers with a fraction, payment URIs). No binary floating point is involved anywhere: the
// value is a sign, a string of decimal digits and a power-of-ten exponent.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelvar {

class Decimal {
  public:
    // Exponents beyond this magnitude are refused, so that no operation can be asked to write
    // out billions of zeros.
    static constexpr int64_t MAX_EXPONENT = 999'999'999;

    Decimal() = default; // 0
    explicit Decimal(int64_t value);
    // Parses the text (see parse); throws ValueError when it is not a decimal number.
    explicit Decimal(std::string_view text);

    // Decimal number text: optional blanks, an optional sign, digits with an optional point
    // (at least one digit), an optional exponent "e"/"E" with optional sign, optional blanks.
    // The digits are kept as written, so "1.10" keeps its two places. Absent when malformed.
    static std::optional<Decimal> parse(std::string_view text);

    // The to-scientific-string form of the General Decimal Arithmetic specification:
    // positional notation when the exponent is at most 0 and the adjusted exponent is at least
    // -6, otherwise one digit, the other digits after a point, and "E" with the signed adjusted
    // exponent ("1.10", "100", "0.000001", "1E-7", "1.5E+3", "-0.0").
    std::string to_string() const;

    bool is_zero() const { return digits_ == "0"; }
    bool is_negative() const { return negative_ && !is_zero(); }
    // The value is (-1)^sign × coefficient × 10^exponent; the coefficient has no leading zeros.
    const std::string& coefficient() const { return digits_; }
    int64_t exponent() const { return exponent_; }

    // The value times 10^n, exactly. Throws ValueError when the exponent leaves its range.
    Decimal scaled(int64_t n) const;
    // The same value with trailing zeros of the fraction removed; integer digits are never
    // turned into an exponent (1.50 → 1.5, 2.00 → 2, 100 → 100, 0.00 → 0).
    Decimal without_trailing_zeros() const;
    // The value truncated towards zero. Throws ValueError when that is outside int64_t.
    int64_t to_int64() const;

    // The value rounded to `places` decimals, ties to even, written with exactly that many
    // (exponent -places): what money is shown with.
    Decimal rounded(int64_t places) const;
    // The quotient truncated toward zero at `places` decimals (exponent -places). ValueError
    // for a zero divisor, or when the operands' scales are too far apart to divide in memory.
    Decimal divided(const Decimal& divisor, int64_t places) const;

    // Exact product; throws ValueError when the exponent leaves its range.
    friend Decimal operator*(const Decimal& a, const Decimal& b);

    // Numeric comparison: 1.1 == 1.10 and -0 == 0, although their texts differ.
    friend bool operator==(const Decimal& a, const Decimal& b);
    friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b);

  private:
    bool negative_ = false;
    std::string digits_ = "0";
    int64_t exponent_ = 0;
};

// A Decimal is written to JSON as its text (a JSON string), the same form json_decode gives
// numbers with a fraction or an exponent.
void to_json(nlohmann::json& j, const Decimal& d);
// The decimal held by a JSON value: an integer, or a string with a decimal number text (which
// includes what json_decode made of a number with a fraction). Absent otherwise; a binary
// floating-point JSON number is refused, since its exact decimal value is not known.
std::optional<Decimal> decimal_from_json(const nlohmann::json& j);

} // namespace zelvar
