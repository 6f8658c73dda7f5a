#pragma once
// Amounts, fees and times written for people: the active chain's display units, amounts in
// satoshis written as exact decimal texts (integer arithmetic only) with the locale's decimal
// mark, and the texts that tell how long ago a time lies.

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/base/i18n.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Display units, following the active chain (rebuilt by every set_mainnet/set_testnet/...)

// Unit name → decimal places; a copy of the active chain's BASE_UNITS.
std::map<std::string, int> base_units();
// Decimal places → unit name.
std::map<int, std::string> inv_base_units();
// Unit names ordered by decimal places, most first ("BCH", "mBCH", "bits" on the main network).
std::vector<std::string> base_unit_labels();
// Rebuilds inv_base_units and base_unit_labels from base_units.
void recalc_base_units();

// The dynamic-fee positions 0 to 4; stored untranslated, translated where shown.
inline constexpr std::array<const char*, 5> fee_levels{
    N_("Within 25 blocks"), N_("Within 10 blocks"), N_("Within 5 blocks"), N_("Within 2 blocks"),
    N_("In the next block")};

// ---------------------------------------------------------------------------------------------
// Amounts

// The decimal mark of the system locale, read once without touching the process locale; "."
// when the locale has none.
std::string locale_decimal_point();
// Replaces the mark for this process (tests use "," and multi-byte marks); absent restores the
// system's.
void set_locale_decimal_point(std::optional<std::string> mark);

// For machines and edit fields: the amount divided by 10^decimal_point, written with up to eight
// decimals (halves to even beyond them), trailing zeros and a trailing "." removed; always "."
// and no grouping. Absent gives the translated "Unknown". ValueError for a decimal_point outside
// 0..1000.
std::string format_satoshis_plain(std::optional<int64_t> x, int decimal_point = 8);

// For display: the amount divided by 10^decimal_point with `precision` decimals (default:
// decimal_point; 0 means 6; fewer than decimal_point round halves to even), "+" on positive
// values when is_diff, trailing zeros removed, the fraction padded to num_zeros digits, joined
// with the locale's decimal mark (which stays even when the fraction is empty). With
// whitespaces, the fraction is padded with blanks to decimal_point characters and the whole
// right-aligned to 15 characters. Absent gives the translated "Unknown"; parameters outside
// 0..1000 give "unknown". Results are cached.
std::string format_satoshis(std::optional<int64_t> x, int num_zeros = 0, int decimal_point = 8,
                            std::optional<int> precision = std::nullopt, bool is_diff = false,
                            bool whitespaces = false);

// A fee in whole satoshis: format_satoshis with decimal_point 0 and precision num_zeros.
std::string format_fee_satoshis(std::optional<int64_t> fee, int num_zeros = 0);

namespace detail {
// format_satoshis without the cache, with an explicit mark; absent on an arithmetic failure.
std::optional<std::string> format_satoshis_uncached(int64_t x, int num_zeros, int decimal_point,
                                                    int precision, bool is_diff, bool whitespaces,
                                                    const std::string& mark);
} // namespace detail

// ---------------------------------------------------------------------------------------------
// Times (seconds since the epoch)

// Local date and time; absent when the value cannot be converted (outside the years 1 to 9999).
std::optional<std::tm> timestamp_to_datetime(std::optional<int64_t> timestamp);

// Local "YYYY-MM-DD HH:MM"; absent, zero or unconvertible gives the translated "Unknown".
std::string format_time(std::optional<int64_t> timestamp);

// "{time} ago" when `from` lies before `since` (default: now), else "in {time}", with {time}
// from time_difference. Absent `from` gives "Unknown"; an unconvertible time gives "Error".
std::string age(std::optional<int64_t> from, std::optional<int64_t> since = std::nullopt,
                bool include_seconds = false);
// The same with `since` as a local date and time.
std::string age(std::optional<int64_t> from, const std::tm& since, bool include_seconds = false);

// The length of an interval in words ("about 1 hour", "3 days"); the sign is ignored.
std::string time_difference(int64_t seconds, bool include_seconds);

} // namespace zelvar
