/*
 * Turns integer amounts and timestamps into display text. Amounts go through write_fixed, which
 * scales and rounds on the decimal digits alone; format_satoshis then adds the decimal mark and
 * padding and keeps the text in a cache, while format_satoshis_plain uses a fixed '.' and no
 * cache. The mark comes from the user's locale unless one is injected, and its id is part of the
 * cache key, so changing the mark never brings back text written with another. The unit tables are
 * filled from the active chain on first use and replaced under their mutex by a chain listener.
 * Times are rounded to coarse phrases and translated, with the untranslated text as fallback.
 */
#include "zelvar/chain/formatting.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>

#include <langinfo.h>
#include <locale.h>

#include <fmt/format.h>

#include "zelvar/base/expiring_cache.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Display units

namespace {

// base_units is the source and the other two tables are derived from it, so a change to it must be
// followed by recalc_locked under the same lock.
struct UnitTables {
    std::mutex mutex;
    std::map<std::string, int> base_units;
    std::map<int, std::string> inv_base_units;
    std::vector<std::string> base_unit_labels;

    // The caller holds the mutex, except during the first fill in unit_tables. If two names share
    // a number of places, the later name in map order wins and the other gets no label.
    void recalc_locked() {
        inv_base_units.clear();
        for (const auto& [name, places] : base_units)
            inv_base_units[places] = name;
        base_unit_labels.clear();
        // Walking the inverse map backwards lists the unit with the most decimal places first.
        for (auto it = inv_base_units.rbegin(); it != inv_base_units.rend(); ++it)
            base_unit_labels.push_back(it->second);
    }
};

// Declared ahead because the two functions refer to each other: unit_tables registers this
// listener, and the listener fetches the tables through unit_tables.
void follow_chain(const ChainParams& params);

// Built on first use from the active chain (no selection is made on the main network), then
// kept in step by the chain listener.
UnitTables& unit_tables() {
    static UnitTables tables;
    // The first fill takes no lock: other threads that arrive here wait until this static is
    // initialised, so none can see half-built tables.
    static const bool initialised = [] {
        tables.base_units = net().BASE_UNITS;
        tables.recalc_locked();
        add_chain_listener(&follow_chain);
        return true;
    }();
    (void)initialised;
    return tables;
}

void follow_chain(const ChainParams& params) {
    auto& t = unit_tables();
    // One lock covers both the new source table and the rebuild, so a reader never finds units of
    // one chain beside labels of another.
    std::lock_guard g(t.mutex);
    t.base_units = params.BASE_UNITS;
    t.recalc_locked();
}

} // namespace

// This and the next two accessors return copies made under the lock, so a chain switch cannot
// change what a caller holds. Each call locks separately, so two calls may fall on either side of
// a switch.
std::map<std::string, int> base_units() {
    auto& t = unit_tables();
    std::lock_guard g(t.mutex);
    return t.base_units;
}

std::map<int, std::string> inv_base_units() {
    auto& t = unit_tables();
    std::lock_guard g(t.mutex);
    return t.inv_base_units;
}

std::vector<std::string> base_unit_labels() {
    auto& t = unit_tables();
    std::lock_guard g(t.mutex);
    return t.base_unit_labels;
}

// Rebuilds the derived tables from the stored base_units; it does not read the chain parameters
// again.
void recalc_base_units() {
    auto& t = unit_tables();
    std::lock_guard g(t.mutex);
    t.recalc_locked();
}

// ---------------------------------------------------------------------------------------------
// The decimal mark

namespace {

// Interned marks: the cache keys on the id, which stands for the text.
struct Mark {
    std::string text;
    // 0 is the system mark; injected marks count up from 1 and keep their id for the life of the
    // process.
    uint32_t id;
};

std::string read_system_mark() {
    // LC_NUMERIC of the process stays "C"; the user's locale is looked at through its own
    // locale object only.
    locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    // newlocale fails when the environment names a locale that is not installed.
    if (loc == static_cast<locale_t>(nullptr))
        return ".";
    std::string mark;
    if (const char* radix = nl_langinfo_l(RADIXCHAR, loc))
        mark = radix;
    // The radix text belongs to the locale object, so it has to be copied into `mark` before this
    // call.
    freelocale(loc);
    return mark.empty() ? "." : mark;
}

const Mark& system_mark() {
    static const Mark mark{read_system_mark(), 0};
    return mark;
}

std::atomic<const Mark*> injected_mark{nullptr};

const Mark& current_mark() {
    // Acquire pairs with the release stores in set_locale_decimal_point, so the text and id behind
    // the pointer are fully written when seen here.
    if (const Mark* m = injected_mark.load(std::memory_order_acquire))
        return *m;
    return system_mark();
}

// Counts characters of UTF-8 text by skipping continuation bytes (10xxxxxx). A mark encoded as D9
// AB is two bytes but counts as 1, which keeps column widths right.
size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

std::string locale_decimal_point() { return current_mark().text; }

// No value returns to the system mark; the interned marks stay. A text seen before gets its old
// entry and id back, so cached amounts written with it can be found again.
void set_locale_decimal_point(std::optional<std::string> mark) {
    if (!mark) {
        injected_mark.store(nullptr, std::memory_order_release);
        return;
    }
    // Marks are never freed: a reader may still hold the previous one.
    static std::mutex mutex;
    // A deque, because push_back leaves the existing elements where they are; injected_mark and
    // its readers hold pointers into it.
    static std::deque<Mark> interned;
    std::lock_guard g(mutex);
    for (const auto& m : interned) {
        if (m.text == *mark) {
            injected_mark.store(&m, std::memory_order_release);
            return;
        }
    }
    interned.push_back(Mark{std::move(*mark), static_cast<uint32_t>(interned.size() + 1)});
    injected_mark.store(&interned.back(), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Amounts

namespace {

constexpr int MAX_PLACES = 1000; // beyond this a request is nonsense, not an amount

// |x| / 10^decimal_point with `precision` decimals, as one digit text: the integer digits
// (at least one) followed by the fraction digits. Trailing zeros of the fraction may be left
// out, since every caller strips them.
struct Fixed {
    // Taken from the amount before rounding, so a negative amount that rounds to zero keeps its
    // '-'.
    char sign = 0; // '-', '+' or none
    std::string digits;
    size_t int_len = 0;

    // Both views point into `digits`, so they last only as long as this object stays alive and
    // unchanged.
    std::string_view integer() const { return std::string_view(digits).substr(0, int_len); }
    // The fraction without its trailing zeros.
    std::string_view fraction() const {
        std::string_view f = std::string_view(digits).substr(int_len);
        const size_t end = f.find_last_not_of('0');
        return end == std::string_view::npos ? std::string_view() : f.substr(0, end + 1);
    }
};

// Integer arithmetic on the digit text, so every int64_t (INT64_MIN included) and any scale is
// exact; fewer decimals than places round halves to the even neighbour.
Fixed write_fixed(int64_t x, int decimal_point, int precision, bool is_diff) {
    Fixed out;
    // Negating in unsigned arithmetic gives 2^63 for INT64_MIN, where -x would overflow.
    const uint64_t magnitude =
        x < 0 ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    if (x < 0)
        out.sign = '-';
    else if (x > 0 && is_diff)
        out.sign = '+';

    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
    (void)ec; // 24 bytes hold any uint64_t
    const size_t n = static_cast<size_t>(end - buf);
    const size_t dp = static_cast<size_t>(decimal_point);
    const size_t prec = static_cast<size_t>(precision);
    // Left padding guarantees a digit before the mark: 1234567 with 8 places has n = 7 and len =
    // 9, giving "001234567", read as 0 and 01234567.
    const size_t len = std::max(n, dp + 1); // at least one integer digit
    // The spare byte is for the '1' that a carry may put in front.
    out.digits.reserve(len + 1);
    out.digits.assign(len - n, '0');
    out.digits.append(buf, n);

    if (prec >= dp) {
        out.int_len = len - dp; // the extra decimals would all be zeros
        return out;
    }

    const size_t cut = dp - prec;
    const std::string_view dropped = std::string_view(out.digits).substr(len - cut);
    // With 2 places and precision 1, 125 drops an exact half after the even 2 and becomes 1.2,
    // while 135 drops one after the odd 3 and becomes 1.4. The kept digit exists because len is at
    // least dp + 1 and cut at most dp.
    bool up = false;
    if (dropped[0] > '5') {
        up = true;
    } else if (dropped[0] == '5') {
        const bool exact_half = dropped.find_first_not_of('0', 1) == std::string_view::npos;
        up = !exact_half || ((out.digits[len - cut - 1] - '0') % 2 == 1);
    }
    out.digits.resize(len - cut);
    if (up) {
        // Adds one to the kept digits by hand. 999 with 2 places and precision 1 keeps "99", turns
        // to "00" and gains a leading '1', giving "100".
        size_t i = out.digits.size();
        while (i > 0 && out.digits[i - 1] == '9')
            out.digits[--i] = '0';
        if (i == 0)
            out.digits.insert(out.digits.begin(), '1');
        else
            ++out.digits[i - 1];
    }
    // Counted from the right after the carry, since the carry may have added an integer digit:
    // "100" with one decimal reads as 10 and 0.
    out.int_len = out.digits.size() - prec;
    return out;
}

// The argument tuple and the mark, packed into 16 bytes (each count fits 11 bits once checked),
// so that a list's worth of entries stays small.
struct FormatKey {
    int64_t x;
    uint64_t params;
    bool operator==(const FormatKey&) const = default;

    // Bits 0-10 hold num_zeros, 11-21 decimal_point, 22-32 precision, 33 and 34 the flags, and the
    // mark id starts at 35. Arguments must be range-checked first, or one field would spill into
    // the next. A negative num_zeros is stored as 0 because the formatter treats it as 0 too.
    static FormatKey of(int64_t x, int num_zeros, int decimal_point, int precision,
                        uint32_t mark_id, bool is_diff, bool whitespaces) {
        const uint64_t p = uint64_t(std::max(num_zeros, 0)) | uint64_t(decimal_point) << 11 |
                           uint64_t(precision) << 22 | uint64_t(is_diff) << 33 |
                           uint64_t(whitespaces) << 34 | uint64_t(mark_id) << 35;
        return {x, p};
    }
};
// 11 bits hold 0..2047, so raising MAX_PLACES past that needs a wider layout in FormatKey::of.
static_assert(MAX_PLACES < 2048);

struct FormatKeyHash {
    size_t operator()(const FormatKey& k) const noexcept {
        // splitmix64 finaliser over the amount with the parameters folded in.
        uint64_t h = static_cast<uint64_t>(k.x) ^ (k.params * 0xff51afd7ed558ccdULL);
        h += 0x9e3779b97f4a7c15ULL;
        h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<size_t>(h ^ (h >> 31));
    }
};

using FormatCache = ExpiringCache<FormatKey, std::string, FormatKeyHash>;

FormatCache& format_cache() {
    static FormatCache cache(20000, "format_satoshis cache");
    return cache;
}

} // namespace

std::optional<std::string> detail::format_satoshis_uncached(int64_t x, int num_zeros,
                                                            int decimal_point, int precision,
                                                            bool is_diff, bool whitespaces,
                                                            const std::string& mark) {
    if (decimal_point < 0 || decimal_point > MAX_PLACES || precision < 0 ||
        precision > MAX_PLACES || num_zeros > MAX_PLACES)
        return std::nullopt;
    // A precision of 0 stands for 6 decimals here, so it never rounds to whole units when
    // decimal_point is larger than 6.
    const Fixed f = write_fixed(x, decimal_point, precision == 0 ? 6 : precision, is_diff);
    const std::string_view integer = f.integer();
    const std::string_view fraction = f.fraction();
    // num_zeros is a minimum, not a limit: "5" with num_zeros 2 becomes "50", while "12345" stays
    // whole.
    const size_t frac_len = std::max(fraction.size(), static_cast<size_t>(std::max(num_zeros, 0)));
    // Padding the fraction to decimal_point with spaces lines up the marks of amounts in a
    // fixed-width column.
    const size_t frac_width =
        whitespaces ? std::max(frac_len, static_cast<size_t>(decimal_point)) : frac_len;

    std::string result;
    // Width is in characters, not bytes. 150000000 with 8 places, padded, has 1 + 1 + 8 = 10
    // characters, so 5 leading spaces bring it to 15.
    size_t width = (f.sign ? 1 : 0) + integer.size() + code_points(mark) + frac_width;
    const size_t lead = whitespaces && width < 15 ? 15 - width : 0;
    result.reserve(lead + width - code_points(mark) + mark.size());
    result.append(lead, ' ');
    if (f.sign)
        result += f.sign;
    result += integer;
    // The mark is written even when no fraction follows, so a whole amount with num_zeros 0 ends
    // in the mark.
    result += mark;
    result += fraction;
    result.append(frac_len - fraction.size(), '0');
    result.append(frac_width - frac_len, ' ');
    return result;
}

std::string format_satoshis(std::optional<int64_t> x, int num_zeros, int decimal_point,
                            std::optional<int> precision, bool is_diff, bool whitespaces) {
    if (!x)
        return _("Unknown");
    // Read once, so the id in the key and the text in the result belong to the same mark even if
    // another thread changes it meanwhile.
    const Mark& mark = current_mark();
    const int prec = precision.value_or(decimal_point);
    // Has to come before FormatKey::of, whose bit fields rely on these limits.
    if (decimal_point < 0 || decimal_point > MAX_PLACES || prec < 0 || prec > MAX_PLACES ||
        num_zeros > MAX_PLACES)
        return "unknown";
    const FormatKey key =
        FormatKey::of(*x, num_zeros, decimal_point, prec, mark.id, is_diff, whitespaces);
    auto& cache = format_cache();
    if (auto hit = cache.get(key))
        return std::move(*hit);
    auto result = detail::format_satoshis_uncached(*x, num_zeros, decimal_point, prec, is_diff,
                                                   whitespaces, mark.text);
    if (!result)
        return "unknown";
    cache.put(key, *result);
    return std::move(*result);
}

// With no decimal places the value is never rounded; num_zeros only adds zeros, so 5 with
// num_zeros 1 gives "5.0".
std::string format_fee_satoshis(std::optional<int64_t> fee, int num_zeros) {
    return format_satoshis(fee, num_zeros, 0, num_zeros);
}

// Rounds to at most 8 decimals and leaves out the '.' when no fraction remains: with 8 places,
// 150000000 gives "1.5" and 100000000 gives "1". Bad places throw here, where format_satoshis
// returns "unknown".
std::string format_satoshis_plain(std::optional<int64_t> x, int decimal_point) {
    if (!x)
        return _("Unknown");
    if (decimal_point < 0 || decimal_point > MAX_PLACES)
        throw ValueError(fmt::format("decimal_point out of range: {}", decimal_point));
    const Fixed f = write_fixed(*x, decimal_point, 8, false);
    std::string result;
    if (f.sign)
        result += f.sign;
    result += f.integer();
    if (const std::string_view fraction = f.fraction(); !fraction.empty()) {
        result += '.';
        result += fraction;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Times

namespace {

// Translates, then fills in the one named value; a translation whose placeholders do not fit
// falls back to the untranslated text.
std::string fill(const std::string& translated, const char* original, const char* name,
                 const std::string& value) {
    try {
        return fmt::format(fmt::runtime(translated), fmt::arg(name, value));
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(original), fmt::arg(name, value));
    }
}

// ngettext picks the form by the translation's own plural rule; the fallback text is picked by the
// English one, n == 1.
std::string counted(const char* one, const char* many, const char* name, uint64_t n) {
    return fill(ngettext(one, many, static_cast<unsigned long>(n)), n == 1 ? one : many, name,
                std::to_string(n));
}

// n / d rounded to the nearest whole number, halves to the even neighbour.
uint64_t div_round_half_even(uint64_t n, uint64_t d) {
    const uint64_t q = n / d;
    const uint64_t r = n % d;
    if (r * 2 > d || (r * 2 == d && q % 2 == 1))
        return q + 1;
    return q;
}

} // namespace

// Local time. No value comes back for a missing timestamp, a failed conversion or a year outside
// 1..9999, the range that fits the four-digit year in format_time.
std::optional<std::tm> timestamp_to_datetime(std::optional<int64_t> timestamp) {
    if (!timestamp)
        return std::nullopt;
    if (*timestamp < std::numeric_limits<std::time_t>::min() ||
        *timestamp > std::numeric_limits<std::time_t>::max())
        return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(*timestamp);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return std::nullopt;
    const long year = long(tm.tm_year) + 1900;
    if (year < 1 || year > 9999)
        return std::nullopt;
    return tm;
}

std::string format_time(std::optional<int64_t> timestamp) {
    // Zero counts as no time set, not as the start of 1970.
    if (!timestamp || *timestamp == 0)
        return _("Unknown");
    auto tm = timestamp_to_datetime(timestamp);
    if (!tm)
        return _("Unknown");
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm->tm_year + 1900, tm->tm_mon + 1,
                       tm->tm_mday, tm->tm_hour, tm->tm_min);
}

// The sign is dropped, so the caller adds the direction. Limits below 90 are compared in seconds,
// later ones in minutes already rounded to m.
std::string time_difference(int64_t seconds, bool include_seconds) {
    const uint64_t s =
        seconds < 0 ? uint64_t(0) - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
    const uint64_t m = div_round_half_even(s, 60);

    if (s < 60) {
        if (!include_seconds)
            return _("less than a minute");
        // The limits must ascend, as the first one above s wins: 5 seconds gives "less than 10",
        // 12 gives "less than 20".
        for (uint64_t limit : {5, 10, 20})
            if (s < limit)
                return fill(_("less than {seconds} seconds"), "less than {seconds} seconds",
                            "seconds", std::to_string(limit));
        if (s < 40)
            return _("half a minute");
        return _("about a minute");
    }
    if (s < 90)
        return _("about a minute");
    // s is at least 90 here, and 90 seconds rounds to 2 minutes, so a count of 1 does not occur.
    if (m < 45)
        return counted("{minutes} minute", "{minutes} minutes", "minutes", m);
    if (m < 90)
        return _("about 1 hour");
    if (m < 1440)
        return counted("{hours} hour", "{hours} hours", "hours", div_round_half_even(m, 60));
    // 2160 minutes is a day and a half, which rounds to 2, so the counted days start where "about
    // 1 day" stops.
    if (m < 2160)
        return _("about 1 day");
    if (m < 43220)
        return counted("{days} day", "{days} days", "days", div_round_half_even(m, 1440));
    if (m < 64830)
        return _("about 1 month");
    // Months are 30 days (43200 minutes) and years 365 days (525600 minutes). 525599 minutes still
    // reads as 12 months.
    if (m < 525600)
        return counted("{months} month", "{months} months", "months",
                       div_round_half_even(m, 43200));
    if (m < 788400)
        return _("about 1 year");
    return counted("{years} year", "{years} years", "years", div_round_half_even(m, 525600));
}

namespace {

std::string age_between(int64_t from, int64_t since, bool include_seconds) {
    // Checked before subtracting: years 1..9999 keep both values far from the int64_t limits.
    if (!timestamp_to_datetime(from) || !timestamp_to_datetime(since))
        return _("Error");
    // Both are in range, so the difference cannot overflow.
    const std::string td = time_difference(since - from, include_seconds);
    // Equal times take the other branch and read as "in less than a minute" when seconds are not
    // included.
    if (from < since)
        return fill(_("{time} ago"), "{time} ago", "time", td);
    return fill(_("in {time}"), "in {time}", "time", td);
}

} // namespace

std::string age(std::optional<int64_t> from, std::optional<int64_t> since, bool include_seconds) {
    if (!from)
        return _("Unknown");
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    return age_between(*from, since.value_or(now), include_seconds);
}

std::string age(std::optional<int64_t> from, const std::tm& since, bool include_seconds) {
    if (!from)
        return _("Unknown");
    // mktime normalises its argument in place, hence the copy. With tm_isdst at -1 it works out
    // for itself whether daylight saving applies, ignoring the caller's flag.
    std::tm copy = since;
    copy.tm_isdst = -1;
    const std::time_t t = std::mktime(&copy);
    if (t == static_cast<std::time_t>(-1))
        return _("Error");
    return age_between(*from, static_cast<int64_t>(t), include_seconds);
}

} // namespace zelvar
