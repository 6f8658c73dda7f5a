#include "zelvar/base/iso8601.h"

#include <string>

#include "zelvar/base/util.h"

namespace zelvar {

int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    // Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm), so no
    // time zone or 32-bit time_t enters.
    const int64_t y = int64_t(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (month + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads the text left to right; every failure is the same ValueError naming the whole text.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    [[noreturn]] void fail() const {
        throw ValueError("invalid ISO 8601 date-time: '" + std::string(text_) + "'");
    }
    bool at_end() const { return pos_ == text_.size(); }
    bool peek_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
    bool take(char c) {
        if (at_end() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }
    void expect(char c) {
        if (!take(c))
            fail();
    }
    int number(size_t digits, int min, int max) {
        int v = 0;
        for (size_t i = 0; i < digits; ++i) {
            if (!peek_digit())
                fail();
            v = v * 10 + (text_[pos_++] - '0');
        }
        if (v < min || v > max)
            fail();
        return v;
    }
    // The fraction after the decimal mark, as milliseconds: at least one digit.
    int fraction_ms() {
        if (!peek_digit())
            fail();
        int ms = 0;
        // Digits below a millisecond are read and dropped.
        for (int scale = 100; peek_digit(); scale /= 10)
            ms += (text_[pos_++] - '0') * scale;
        return ms;
    }
    // The offset east of UTC, in seconds.
    int64_t zone() {
        if (take('Z'))
            return 0;
        int sign = 0;
        if (take('+'))
            sign = 1;
        else if (take('-'))
            sign = -1;
        else
            fail();
        const int hours = number(2, 0, 23);
        take(':');
        const int minutes = number(2, 0, 59);
        return sign * (hours * 3600 + minutes * 60);
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

} // namespace

int64_t parse_iso8601_ms(std::string_view text) {
    Reader r(text);
    const int year = r.number(4, 0, 9999);
    r.expect('-');
    const int month = r.number(2, 1, 12);
    r.expect('-');
    const int day = r.number(2, 1, days_in_month(year, month));
    r.expect('T');
    const int hour = r.number(2, 0, 23);
    r.expect(':');
    const int minute = r.number(2, 0, 59);
    r.expect(':');
    const int second = r.number(2, 0, 59);
    const int ms = r.take('.') ? r.fraction_ms() : 0;
    const int64_t offset = r.zone();
    if (!r.at_end())
        r.fail();
    return (utc_seconds(year, month, day, hour, minute, second) - offset) * 1000 + ms;
}

} // namespace zelvar
