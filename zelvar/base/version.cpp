/*
 * Parses dotted version texts into vectors of ints and supplies the seed prefix. Each parser
 * splits at the dots, trims blanks around every group and converts it strictly, throwing
 * ValueError with the caller's whole text if one fails. They differ at the end: one accepts a
 * trailing variant, and versiontuple alone keeps trailing zeros.
 */
#include "zelvar/base/version.h"

#include <charconv>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvar/base/util.h"

namespace zelvar {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The pieces are views into the caller's text. Empty text still gives one empty piece, so the
// result is never empty, and "1..2" gives an empty middle piece that whole_number rejects.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return out;
        s.remove_prefix(dot + 1);
    }
}

// A non-empty run of ASCII digits that fits an int; signs and other digits are not versions.
std::optional<int> whole_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    for (char c : s)
        if (!is_digit(c))
            return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Catches a run of digits too large for an int, such as "99999999999". Leading zeros pass:
    // "007" gives 7.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// Trailing zero groups carry no meaning: 1.4.0 is 1.4. A lone 0 stays.
void drop_trailing_zeros(std::vector<int>& numbers) {
    // {1, 0, 4, 0} becomes {1, 0, 4}, since only the end is cut, and {0, 0} becomes {0}.
    while (numbers.size() > 1 && numbers.back() == 0)
        numbers.pop_back();
}

std::vector<int> numbers_or_throw(std::string_view original, std::string_view text) {
    std::vector<int> out;
    for (std::string_view group : split_dots(text)) {
        auto n = whole_number(trim(group));
        if (!n)
            throw ValueError(fmt::format("Invalid version: \"{}\"", original));
        out.push_back(*n);
    }
    return out;
}

} // namespace

std::string seed_prefix(std::string_view seed_type) {
    if (seed_type != "standard" && seed_type != "mavrin")
        throw std::logic_error(fmt::format("seed_prefix: unknown seed type \"{}\"", seed_type));
    return SEED_PREFIX;
}

std::vector<int> normalize_version(std::string_view text) {
    std::vector<int> numbers = numbers_or_throw(text, trim(text));
    drop_trailing_zeros(numbers);
    return numbers;
}

PackageVersion parse_package_version(std::string_view text) {
    auto fail = [&]() {
        return ValueError(fmt::format("Failed to parse package version for: \"{}\"", text));
    };
    std::vector<std::string_view> pieces = split_dots(text);
    for (auto& p : pieces)
        p = trim(p);

    PackageVersion out;
    std::string_view last = pieces.back();
    size_t digits = 0;
    // Only the last group may carry a variant. For "3.2.2CS" the count stops at 1, so "CS" becomes
    // the variant and "2" stays as the group; "3.2CS.1" fails below in whole_number.
    while (digits < last.size() && is_digit(last[digits]))
        ++digits;
    // Empty text and a trailing dot, as in "1.", end up here.
    if (digits == 0)
        throw fail();
    if (digits < last.size()) {
        out.variant = std::string(trim(last.substr(digits)));
        pieces.back() = last.substr(0, digits);
    }
    for (std::string_view p : pieces) {
        auto n = whole_number(p);
        if (!n)
            throw fail();
        out.numbers.push_back(*n);
    }
    drop_trailing_zeros(out.numbers);
    return out;
}

std::vector<int> versiontuple(std::string_view text) { return numbers_or_throw(text, text); }

} // namespace zelvar
