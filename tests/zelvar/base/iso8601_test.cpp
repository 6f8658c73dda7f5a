/*
 * Runs the ISO 8601 parser over texts with known results in milliseconds since 1970 and over
 * malformed texts that must throw ValueError.
 */
#include "zelvar/base/iso8601.h"

#include <gtest/gtest.h>

#include "zelvar/base/util.h"

namespace zelvar {
namespace {

TEST(Iso8601, ZonesFractionsAndRanges) {
    const int64_t base = utc_seconds(2019, 1, 1, 0, 0, 0) * 1000;
    struct Case {
        const char* text;
        int64_t ms;
    };
    // The zone offset is subtracted: 02:30 at +02:30 is midnight UTC, and 23:00 the day before at
    // -01:00 is the same instant. Digits beyond milliseconds are dropped, so .123456 adds 123, and
    // times before 1970 are negative.
    const Case good[] = {
        {"2019-01-01T00:00:00Z", base},
        {"2019-01-01T00:00:00.5Z", base + 500},
        {"2019-01-01T00:00:00.123456Z", base + 123},
        {"2019-01-01T02:30:00+02:30", base},
        {"2019-01-01T02:30:00+0230", base},
        {"2018-12-31T23:00:00-01:00", base},
        {"2020-02-29T00:00:00Z", utc_seconds(2020, 2, 29, 0, 0, 0) * 1000},
        {"1969-12-31T23:59:59Z", -1000},
    };
    for (const Case& c : good)
        EXPECT_EQ(parse_iso8601_ms(c.text), c.ms) << c.text;

    const char* bad[] = {
        "",
        "2019-01-01",
        "2019-01-01T00:00:00",   // no zone
        "2019-01-01 00:00:00Z",  // no "T"
        "2019-13-01T00:00:00Z",  // month
        "2019-02-29T00:00:00Z",  // not a leap year
        "2019-01-01T24:00:00Z",  // hour
        "2019-01-01T00:00:00.Z", // empty fraction
        "2019-01-01T00:00:00+2:00",
        "2019-01-01T00:00:00Zjunk",
        "19-01-01T00:00:00Z",
    };
    for (const char* text : bad)
        EXPECT_THROW(parse_iso8601_ms(text), ValueError) << text;
}

} // namespace
} // namespace zelvar
