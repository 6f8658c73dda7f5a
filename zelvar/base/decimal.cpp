/*
 * Exact decimal arithmetic on a sign, a string of coefficient digits and a power-of-ten exponent,
 * so that 1.50 is held as "150" with exponent -2. Text is parsed into that form, and arithmetic
 * returns new values without changing its operands. Rounding and multiplication take a 128-bit
 * path for short coefficients and a slower one for long ones, while division always uses big
 * integers. Trailing zeros are kept until asked away, yet comparison goes by value. Coefficients
 * carry no leading zeros, which the length-based digit positions and the big-integer conversion
 * both rely on.
 */
#include "zelvar/base/decimal.h"

#include <algorithm>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "zelvar/base/util.h"

namespace zelvar {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void check_exponent(int64_t e) {
    if (e > Decimal::MAX_EXPONENT || e < -Decimal::MAX_EXPONENT)
        throw ValueError("Decimal exponent out of range");
}

// "007" becomes "7", while "000" keeps one zero so that a coefficient is never empty.
std::string strip_leading_zeros(std::string digits) {
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return "0";
    digits.erase(0, first);
    return digits;
}

// Magnitude comparison of two non-zero coefficients with their exponents.
using boost::multiprecision::cpp_int;

// Rounding and division work on integers scaled by powers of ten; beyond this many digits of
// scale the operands could not be meant as amounts or rates.
constexpr int64_t MAX_SCALE_DIGITS = 4096;

// The bound also caps the cost: a huge exponent raises ValueError here instead of building an
// enormous integer.
cpp_int pow10(int64_t n) {
    if (n < 0 || n > MAX_SCALE_DIGITS)
        throw ValueError("Decimal scale out of range");
    return boost::multiprecision::pow(cpp_int(10), unsigned(n));
}

std::weak_ordering compare_magnitude(const std::string& da, int64_t ea, const std::string& db,
                                     int64_t eb) {
    // Adjusted exponents (position of the leading digit) decide unless they are equal; only
    // then are the digits aligned, which needs no padding beyond the longer coefficient.
    int64_t adj_a = ea + int64_t(da.size()) - 1;
    int64_t adj_b = eb + int64_t(db.size()) - 1;
    if (adj_a != adj_b)
        return adj_a <=> adj_b;
    // The shorter coefficient reads as if zeros followed it: 1.50 ("150", -2) and 1.5 ("15", -1)
    // both lead at position 0 and compare as 150 against 150.
    size_t n = std::max(da.size(), db.size());
    for (size_t i = 0; i < n; ++i) {
        char ca = i < da.size() ? da[i] : '0';
        char cb = i < db.size() ? db[i] : '0';
        if (ca != cb)
            return ca <=> cb;
    }
    return std::weak_ordering::equivalent;
}

// Amounts times rates and their rounding are short: up to 38 digits they are done in one
// machine integer, which a history of a hundred thousand rows needs; longer values take the
// arbitrary-precision path.
__extension__ typedef unsigned __int128 u128;
constexpr size_t U128_DIGITS = 38; // 10^38 < 2^128

// The power fits for n up to 38, and the callers check that bound first.
u128 u128_pow10(size_t n) {
    u128 p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

u128 u128_from_digits(const std::string& digits) {
    u128 v = 0;
    for (char c : digits)
        v = v * 10 + unsigned(c - '0');
    return v;
}

// A 128-bit division is a library call: the digits are written from at most two 64-bit halves.
std::string u128_digits(u128 v) {
    // Callers pass values below 10^38, so the quotient by 10^19 fits 64 bits. The low half is
    // written from the right over 19 zeros, which keeps its own leading zeros: 5·10^19 + 7 gives
    // "5", eighteen zeros and "7".
    constexpr uint64_t TEN_19 = 10'000'000'000'000'000'000ULL;
    if (v <= std::numeric_limits<uint64_t>::max())
        return std::to_string(uint64_t(v));
    uint64_t low = uint64_t(v % TEN_19);
    std::string text = std::to_string(uint64_t(v / TEN_19)) + std::string(19, '0');
    for (size_t i = text.size(); low != 0; low /= 10)
        text[--i] = char('0' + low % 10);
    return text;
}

} // namespace

Decimal::Decimal(int64_t value) {
    negative_ = value < 0;
    // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude 2^63 has
    // no signed counterpart.
    uint64_t magnitude = negative_ ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    digits_ = std::to_string(magnitude);
}

Decimal::Decimal(std::string_view text) {
    auto d = parse(text);
    if (!d)
        throw ValueError("Invalid decimal number: " + std::string(text));
    *this = std::move(*d);
}

// Accepts blanks at either end, a sign, digits with at most one point, and an exponent; anything
// else gives nullopt. "-12.50e1" collects the digits 1250 with two fraction digits, so the
// exponent is 1 - 2 = -1 and the value -125.0. ".5" and "5." pass, "." does not.
std::optional<Decimal> Decimal::parse(std::string_view text) {
    size_t i = 0, n = text.size();
    while (i < n && is_blank(text[i]))
        ++i;
    while (n > i && is_blank(text[n - 1]))
        --n;

    Decimal out;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        out.negative_ = text[i] == '-';
        ++i;
    }
    std::string digits;
    int64_t fraction_digits = 0;
    bool seen_point = false;
    for (; i < n; ++i) {
        char c = text[i];
        if (is_digit(c)) {
            digits += c;
            if (seen_point)
                ++fraction_digits;
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            // A second point or a stray character stops the scan; unless it starts an exponent,
            // the end check below refuses the text.
            break;
        }
    }
    if (digits.empty())
        return std::nullopt;

    int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        if (i == n)
            return std::nullopt;
        for (; i < n && is_digit(text[i]); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            // Stops a long run of exponent digits before the number can grow without limit. The
            // exact range is checked later, once the fraction digits are subtracted.
            if (exponent > 10 * MAX_EXPONENT)
                return std::nullopt;
        }
        if (exp_negative)
            exponent = -exponent;
    }
    if (i != n)
        return std::nullopt;
    // The fraction digits count is bounded by the text length, so this cannot overflow.
    exponent -= fraction_digits;
    if (exponent > MAX_EXPONENT || exponent < -MAX_EXPONENT)
        return std::nullopt;
    out.digits_ = strip_leading_zeros(std::move(digits));
    out.exponent_ = exponent;
    return out;
}

std::string Decimal::to_string() const {
    std::string out = negative_ ? "-" : "";
    const int64_t len = int64_t(digits_.size());
    // The power of ten of the leading digit, which chooses the notation: "5" with exponent -3
    // prints as 0.005, with -8 as 5E-8, and "15" with exponent 3 as 1.5E+4.
    const int64_t adjusted = exponent_ + len - 1;
    if (exponent_ <= 0 && adjusted >= -6) {
        if (exponent_ == 0) {
            out += digits_;
        } else if (len > -exponent_) {
            out.append(digits_, 0, size_t(len + exponent_));
            out += '.';
            out.append(digits_, size_t(len + exponent_));
        } else {
            out += "0.";
            // Fills the gap between the point and the first digit: "5" with exponent -3 needs 3 -
            // 1 = 2 zeros.
            out.append(size_t(-exponent_ - len), '0');
            out += digits_;
        }
        return out;
    }
    out += digits_[0];
    if (len > 1) {
        out += '.';
        out.append(digits_, 1);
    }
    out += 'E';
    out += adjusted >= 0 ? '+' : '-';
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    return out;
}

Decimal Decimal::scaled(int64_t n) const {
    // Twice the limit is the longest possible move, from one end of the exponent range to the
    // other. Checking n first keeps the sum below small.
    if (n > 2 * MAX_EXPONENT || n < -2 * MAX_EXPONENT)
        throw ValueError("Decimal exponent out of range");
    check_exponent(exponent_ + n);
    Decimal out = *this;
    out.exponent_ += n;
    return out;
}

Decimal Decimal::without_trailing_zeros() const {
    Decimal out = *this;
    if (out.is_zero()) {
        // Zero is handled apart, since the loop below would strip its only digit. 0.00 becomes 0,
        // and a positive exponent stays.
        out.exponent_ = std::max<int64_t>(out.exponent_, 0);
        return out;
    }
    size_t keep = out.digits_.size();
    // Only fraction zeros go: 1.500 becomes 1.5, but 100 keeps its zeros. A non-zero digit ends
    // the loop before the coefficient runs out.
    while (out.exponent_ < 0 && out.digits_[keep - 1] == '0') {
        --keep;
        ++out.exponent_;
    }
    out.digits_.resize(keep);
    return out;
}

// Cuts the fraction off towards zero, so 12.9 gives 12 and -0.5 gives 0; a value that does not fit
// raises ValueError.
int64_t Decimal::to_int64() const {
    if (is_zero())
        return 0;
    const int64_t len = int64_t(digits_.size());
    // Digits of the integer part: the coefficient without its fraction, then exponent zeros.
    int64_t integer_len = len + exponent_;
    if (integer_len <= 0)
        return 0;
    if (integer_len > 19)
        throw ValueError("Decimal out of range for a 64-bit integer: " + to_string());
    // Negative values reach one further, to 2^63.
    const uint64_t limit = negative_ ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                     : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    for (int64_t k = 0; k < integer_len; ++k) {
        unsigned digit = k < len ? unsigned(digits_[size_t(k)] - '0') : 0;
        // Tested before multiplying, so the step cannot pass the limit. After 922337203685477580 a
        // digit 8 is refused for a positive value but accepted for a negative one.
        if (magnitude > (limit - digit) / 10)
            throw ValueError("Decimal out of range for a 64-bit integer: " + to_string());
        magnitude = magnitude * 10 + digit;
    }
    return negative_ ? int64_t(uint64_t(0) - magnitude) : int64_t(magnitude);
}

// Rounds half to even and always returns exponent -places, so 2.5 to two places is 2.50; negative
// places round to tens, hundreds and so on.
Decimal Decimal::rounded(int64_t places) const {
    check_exponent(-places);
    Decimal out;
    out.exponent_ = -places;
    const int64_t shift = exponent_ + places;
    if (digits_.size() <= U128_DIGITS && shift >= 0 &&
        digits_.size() + uint64_t(shift) <= U128_DIGITS) {
        // A non-negative shift only appends zeros, so nothing is rounded; the digit count checked
        // above keeps the product below 10^38.
        const u128 magnitude = u128_from_digits(digits_) * u128_pow10(size_t(shift));
        out.digits_ = u128_digits(magnitude);
        out.negative_ = negative_ && magnitude != 0;
        return out;
    }
    if (digits_.size() <= U128_DIGITS && shift < 0 && -shift <= int64_t(U128_DIGITS)) {
        const u128 coefficient = u128_from_digits(digits_);
        const u128 unit = u128_pow10(size_t(-shift));
        u128 magnitude = coefficient / unit;
        // The rest is below 10^38, so twice it still fits.
        const u128 twice_rest = (coefficient % unit) * 2;
        // An exact half goes to the even neighbour: to two places, 2.345 leaves 234 rest 5 and
        // stays 2.34, while 2.355 leaves 235 rest 5 and becomes 2.36.
        if (twice_rest > unit || (twice_rest == unit && (magnitude & 1) != 0))
            ++magnitude;
        out.digits_ = u128_digits(magnitude);
        // A result of zero drops the minus sign: -0.001 to two places is 0.00.
        out.negative_ = negative_ && magnitude != 0;
        return out;
    }
    // Values too long for 128 bits follow the same rule here. The string constructor would read a
    // leading zero as an octal prefix, so the coefficient must not have one.
    const cpp_int coefficient(digits_);
    cpp_int magnitude;
    if (exponent_ >= -places) {
        magnitude = coefficient * pow10(exponent_ + places);
    } else {
        const cpp_int unit = pow10(-places - exponent_);
        magnitude = coefficient / unit;
        const cpp_int twice_rest = (coefficient % unit) * 2;
        if (twice_rest > unit || (twice_rest == unit && (magnitude & 1) != 0))
            ++magnitude;
    }
    out.digits_ = magnitude.str();
    out.negative_ = negative_ && magnitude != 0;
    return out;
}

// Truncates towards zero instead of rounding: 1 / 3 to two places computes 100 / 3 = 33, giving
// 0.33, and -2 / 3 gives -0.66.
Decimal Decimal::divided(const Decimal& divisor, int64_t places) const {
    if (divisor.is_zero())
        throw ValueError("Decimal division by zero");
    check_exponent(-places);
    // a/b at 10^-places: ca·10^(ea - eb + places) / cb, the power moved to whichever side keeps
    // it whole.
    const int64_t shift = exponent_ - divisor.exponent_ + places;
    cpp_int numerator(digits_), denominator(divisor.digits_);
    if (shift >= 0)
        numerator *= pow10(shift);
    else
        denominator *= pow10(-shift);
    const cpp_int magnitude = numerator / denominator;
    Decimal out;
    out.digits_ = magnitude.str();
    out.negative_ = (negative_ != divisor.negative_) && magnitude != 0;
    out.exponent_ = -places;
    return out;
}

// The product is exact and keeps its trailing zeros: 1.50 × 2.0 is 150 × 20 with exponent -3, or
// 3.000.
Decimal operator*(const Decimal& a, const Decimal& b) {
    const int64_t exponent = a.exponent_ + b.exponent_;
    check_exponent(exponent);
    Decimal out;
    out.negative_ = a.negative_ != b.negative_;
    out.exponent_ = exponent;
    // A product has at most as many digits as its factors together, so this sum is enough to rule
    // out overflow.
    if (a.digits_.size() + b.digits_.size() <= U128_DIGITS) {
        out.digits_ = u128_digits(u128_from_digits(a.digits_) * u128_from_digits(b.digits_));
        return out;
    }
    // Schoolbook product on little-endian digit vectors; operands are short texts.
    std::vector<uint32_t> acc(a.digits_.size() + b.digits_.size(), 0);
    for (size_t i = 0; i < a.digits_.size(); ++i) {
        uint32_t da = uint32_t(a.digits_[a.digits_.size() - 1 - i] - '0');
        for (size_t j = 0; j < b.digits_.size(); ++j)
            acc[i + j] += da * uint32_t(b.digits_[b.digits_.size() - 1 - j] - '0');
        // Carry after each row keeps every cell below 10 + 81 × 1.
        for (size_t k = i; k + 1 < acc.size(); ++k) {
            acc[k + 1] += acc[k] / 10;
            acc[k] %= 10;
        }
    }
    // The carry loop never reduces the top cell, but the product has no more digits than there are
    // cells, so that cell holds a single digit.
    std::string digits;
    digits.reserve(acc.size());
    for (auto it = acc.rbegin(); it != acc.rend(); ++it)
        digits += char('0' + *it);
    out.digits_ = strip_leading_zeros(std::move(digits));
    return out;
}

// Equal values may still print differently, as 1.5 and 1.50 do.
bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) {
    // Zero ranks as 0 whatever its sign or exponent, which also keeps zeros away from
    // compare_magnitude.
    const int sa = a.is_zero() ? 0 : (a.negative_ ? -1 : 1);
    const int sb = b.is_zero() ? 0 : (b.negative_ ? -1 : 1);
    if (sa != sb)
        return sa <=> sb;
    if (sa == 0)
        return std::weak_ordering::equivalent;
    auto magnitude = compare_magnitude(a.digits_, a.exponent_, b.digits_, b.exponent_);
    // Between negatives the larger magnitude is the smaller value, so the order is reversed: -2 is
    // less than -1.
    return sa > 0 ? magnitude : 0 <=> magnitude;
}

// Written as a string, so readers that hold numbers as doubles lose neither digits nor trailing
// zeros.
void to_json(nlohmann::json& j, const Decimal& d) { j = d.to_string(); }

std::optional<Decimal> decimal_from_json(const nlohmann::json& j) {
    // Must come before the integer test, which is also true for unsigned numbers: values above the
    // int64_t maximum would not survive that branch.
    if (j.is_number_unsigned())
        return Decimal::parse(std::to_string(j.get<uint64_t>()));
    if (j.is_number_integer())
        return Decimal(j.get<int64_t>());
    if (j.is_string())
        return Decimal::parse(j.get_ref<const std::string&>());
    // Floating-point numbers end here too: a double may no longer hold the decimal that was
    // written.
    return std::nullopt;
}

} // namespace zelvar
