// Exact decimal numbers: parsing, text, comparison, scaling, truncation.

#include "zelvar/base/decimal.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelvar/base/util.h"

namespace {

using zelvar::Decimal;

TEST(Decimal, ParseAndText) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    // Text is plain while the exponent is not above 0 and the first digit stands no lower than the
    // sixth decimal place, otherwise scientific. "12e2" is 12 with exponent 2, hence "1.2E+3";
    // "1.000e3" is 1000 with exponent 0, hence plain "1000"; "0.000001" is just plain and
    // "0.0000001" becomes "1E-7". Trailing zeros and the sign of a zero survive.
    const Case cases[] = {
        {"1.10", "1.10"},
        {"0", "0"},
        {"-0", "-0"},
        {"-0.0", "-0.0"},
        {"007.50", "7.50"},
        {".5", "0.5"},
        {"1.", "1"},
        {"+3", "3"},
        {"  2.5\t", "2.5"},
        {"100", "100"},
        {"1e0", "1"},
        {"1e-8", "1E-8"},
        {"1E+2", "1E+2"},
        {"12e2", "1.2E+3"},
        {"1.000e3", "1000"},
        {"0.000001", "0.000001"},
        {"0.0000001", "1E-7"},
        {"-1.23e-2", "-0.0123"},
        {"123.456e-10", "1.23456E-8"},
        {"0E-8", "0E-8"},
        {"1e0000000000000000000005", "1E+5"},
        {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
    };
    for (const auto& c : cases) {
        auto d = Decimal::parse(c.text);
        // Fatal, because the lines below read through the optional.
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->to_string(), c.canonical) << c.text;
        EXPECT_EQ(Decimal(c.text).to_string(), c.canonical) << c.text;
        // The canonical text reads back as the same coefficient and exponent.
        auto again = Decimal::parse(d->to_string());
        ASSERT_TRUE(again) << c.text;
        // Equality of the numbers would not be enough here: 1.1 and 1.10 are equal but have the
        // coefficients 11 and 110.
        EXPECT_EQ(again->coefficient(), d->coefficient()) << c.text;
        EXPECT_EQ(again->exponent(), d->exponent()) << c.text;
    }
}

TEST(Decimal, RejectsMalformed) {
    // Refused input gives nullopt from parse and a ValueError from the constructor. The exponent
    // is limited by its value, not by its number of digits: the long run of zeros in the test
    // above is accepted, 99999999999 is not. Blanks are allowed around a number but not inside it,
    // and blanks alone are no number.
    for (const char* bad : {"",
                            " ",
                            "abc",
                            ".",
                            "-",
                            "+",
                            "1e",
                            "1e+",
                            "1.2.3",
                            "1,5",
                            "NaN",
                            "Infinity",
                            "0x10",
                            "1 2",
                            "1_000",
                            "--1",
                            "1e5.0",
                            "e5",
                            "1e99999999999",
                            "1e-99999999999",
                            "\xd9\xa3"}) {
        EXPECT_FALSE(Decimal::parse(bad)) << bad;
        EXPECT_THROW(Decimal{std::string_view(bad)}, zelvar::ValueError) << bad;
    }
}

TEST(Decimal, Comparison) {
    auto d = [](const char* t) { return Decimal(std::string_view(t)); };
    // Comparison goes by value, so different spellings are equal, and so are the two zeros in
    // spite of the sign.
    EXPECT_EQ(d("1.1"), d("1.10"));
    EXPECT_EQ(d("-0"), d("0.000"));
    EXPECT_EQ(d("1E+2"), d("100"));
    EXPECT_EQ(Decimal(int64_t(150)), d("1.5e2"));
    EXPECT_LT(d("0.1"), d("1"));
    EXPECT_LT(d("-2"), d("-1"));
    EXPECT_LT(d("-0.5"), d("0"));
    EXPECT_LT(d("0"), d("1E-8"));
    EXPECT_LT(d("1e-8"), d("1e-7"));
    EXPECT_GT(d("10"), d("9.99"));
    EXPECT_GT(d("1.0000001"), d("1"));
    EXPECT_LT(d("-1.0000001"), d("-1"));
    // Far-apart exponents compare without writing out their zeros.
    EXPECT_GT(d("1e900000000"), d("9e-900000000"));
    EXPECT_LT(d("-1e900000000"), d("1e-900000000"));
}

TEST(Decimal, ScaledAndTruncated) {
    auto d = [](const char* t) { return Decimal(std::string_view(t)); };
    // Scaling adds to the exponent and leaves the coefficient alone: 15 with exponent -1 becomes
    // 15 with exponent 7, which is 150000000. No digit is lost until to_int64 drops the fraction,
    // as with 0.000000019, which becomes 1.9 and then 1.
    EXPECT_EQ(d("1.5").scaled(8).to_int64(), 150000000);
    EXPECT_EQ(d("0.00000001").scaled(8).to_int64(), 1);
    EXPECT_EQ(d("0.000000019").scaled(8).to_int64(), 1);
    EXPECT_EQ(d("21000000").scaled(8).to_int64(), 2100000000000000);
    EXPECT_EQ(d("1.23").scaled(-2).to_string(), "0.0123");
    EXPECT_THROW(d("1").scaled(Decimal::MAX_EXPONENT + 1), zelvar::ValueError);
    // 999999999 still parses as an exponent; one more is out of range.
    EXPECT_THROW(d("1e999999999").scaled(1), zelvar::ValueError);
    // The smallest int64 has no positive counterpart, so a shift by it must be refused without
    // negating it.
    EXPECT_THROW(d("1").scaled(std::numeric_limits<int64_t>::min()), zelvar::ValueError);

    struct Case {
        const char* text;
        int64_t expected;
    };
    // Truncation goes toward zero on both sides. The fraction is dropped before the range is
    // judged, so 9223372036854775807.999 still fits. "92233720368547758.07e2" has exponent 0 once
    // its point is counted, so it is the largest int64 itself, and a zero is accepted however
    // large its exponent.
    const Case cases[] = {
        {"1.99", 1},
        {"-1.99", -1},
        {"0.5", 0},
        {"-0.9", 0},
        {"1e-1000", 0},
        {"0e999999999", 0},
        {"1e18", 1000000000000000000},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"92233720368547758.07e2", std::numeric_limits<int64_t>::max()},
        {"9223372036854775807.999", std::numeric_limits<int64_t>::max()},
        {"000000000000000000000042", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d(c.text).to_int64(), c.expected) << c.text;
    // The first two lie one step outside the range at either end. 1e999999999 must be refused by
    // its size, since writing out its digits would take a billion characters.
    for (const char* big : {"9223372036854775808", "-9223372036854775809", "1e19", "1e999999999",
                            "99999999999999999999"})
        EXPECT_THROW(d(big).to_int64(), zelvar::ValueError) << big;
}

TEST(Decimal, IntegerConstruction) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    // The magnitude, 2^63, does not fit an int64, so negating the argument in its own type would
    // overflow.
    EXPECT_EQ(Decimal(lo).to_string(), "-9223372036854775808");
    EXPECT_EQ(Decimal(lo).to_int64(), lo);
    EXPECT_EQ(Decimal(int64_t(0)).to_string(), "0");
    EXPECT_TRUE(Decimal().is_zero());
    // A negative zero keeps its sign in the text, "-0", but does not count as negative.
    EXPECT_FALSE(Decimal("-0").is_negative());
    EXPECT_TRUE(Decimal("-0.1").is_negative());
}

// Satoshi amounts written as coins: exact, no trailing zeros, no exponent for integers.
TEST(Decimal, CoinText) {
    struct Case {
        int64_t sats;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1E-8"},
        {100, "0.000001"},
        {150000000, "1.5"},
        {100000000, "1"},
        {10000000000, "100"},
        {-150000000, "-1.5"},
        {2100000000000000, "21000000"},
        {123456789, "1.23456789"},
    };
    // 150000000 becomes 1.50000000 and is trimmed to 1.5. Trimming stops at the decimal point:
    // 10000000000 gives 100.00000000 and then "100", not "1E+2".
    for (const auto& c : cases)
        EXPECT_EQ(Decimal(c.sats).scaled(-8).without_trailing_zeros().to_string(), c.text)
            << c.sats;
    EXPECT_EQ(Decimal("0.00").without_trailing_zeros().to_string(), "0");
    // A zero whose exponent is already positive is left as it is, while 0.00 is cut back to 0.
    EXPECT_EQ(Decimal("0E+3").without_trailing_zeros().to_string(), "0E+3");
}

TEST(Decimal, Product) {
    auto d = [](const char* t) { return Decimal(std::string_view(t)); };
    struct Case {
        const char* a;
        const char* b;
        const char* product;
    };
    // Coefficients multiply and exponents add, so trailing zeros remain: 15 and 2 with exponents
    // -1 and 0 give 30 with exponent -1, "3.0". Signs combine even for a zero, which makes 0 times
    // -5 "-0".
    const Case cases[] = {
        {"1.5", "2", "3.0"},
        {"0.1", "0.1", "0.01"},
        {"-2.5", "4", "-10.0"},
        {"-2", "-3", "6"},
        {"0", "-5", "-0"},
        {"1.5", "226", "339.0"},
        {"99999999999999999999", "99999999999999999999",
         "9999999999999999999800000000000000000001"},
        // Products of up to 38 digits take the machine-integer path: across 2^64, a low half
        // with leading zeros, the longest, and one digit more (beyond 2^128).
        {"4294967296", "4294967296", "18446744073709551616"},
        {"10000000000", "10000000000", "100000000000000000000"},
        {"99999999999999999999", "999999999999999999", "99999999999999999899000000000000000001"},
        {"-9999999999999999999", "999999999999999999.9",
         "-9999999999999999998000000000000000000.1"},
        {"99999999999999999999", "9999999999999999999", "999999999999999999890000000000000000001"},
        {"1e5", "1e-3", "1E+2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((d(c.a) * d(c.b)).to_string(), c.product) << c.a << " * " << c.b;
    // A fee rate per kB times a size, truncated to whole satoshis.
    EXPECT_EQ((d("1.5") * Decimal(int64_t(1000)) * Decimal(int64_t(227))).scaled(-3).to_int64(),
              340);
    // The exponents add up to 1000000000, one past the limit that 1e999999999 just meets.
    EXPECT_THROW(d("1e999999999") * d("1e1"), zelvar::ValueError);
}

TEST(Decimal, RoundedAndDivided) {
    auto d = [](const char* t) { return Decimal(std::string_view(t)); };
    struct Rounding {
        const char* value;
        int64_t places;
        const char* text;
    };
    // An exact half goes to the even neighbour: 0.125 to 0.12 but 0.135 to 0.14, and 30000.5 down
    // but 30001.5 up. Anything beyond the half goes up, as 0.1251 does. The result has exactly the
    // asked number of places, padded with zeros if needed, and a result of zero loses its minus
    // sign.
    const Rounding roundings[] = {
        {"0.125", 2, "0.12"},
        {"0.135", 2, "0.14"},
        {"-0.125", 2, "-0.12"},
        {"-0.135", 2, "-0.14"},
        {"30000.5", 0, "30000"},
        {"30001.5", 0, "30002"},
        {"0.1251", 2, "0.13"},
        {"2", 2, "2.00"},
        {"1E+3", 1, "1000.0"},
        {"-0.001", 2, "0.00"},
        {"75.12345", 3, "75.123"},
        // Either side of the 38 digits done in one machine integer.
        {"12345678901234567890123456789012345.675", 2, "12345678901234567890123456789012345.68"},
        {"999999999999999999999999999999999999.785", 2, "999999999999999999999999999999999999.78"},
        {"1E+29", 8, "100000000000000000000000000000.00000000"},
        {"1E+30", 8, "1000000000000000000000000000000.00000000"},
        {"0.50000000000000000000000000000000000001", 0, "1"},
        {"-0.50000000000000000000000000000000000000", 0, "0"},
    };
    for (const auto& r : roundings)
        EXPECT_EQ(d(r.value).rounded(r.places).to_string(), r.text) << r.value;

    struct Division {
        const char* a;
        const char* b;
        int64_t places;
        const char* quotient;
    };
    // Division cuts off and does not round: 2 / 3 to four places is 0.6666, and -1000000000 / 300
    // is -3333333, toward zero. The quotient too carries exactly the asked places, so 1.5 / -0.5
    // to two places is "-3.00".
    const Division divisions[] = {
        {"1000000000", "300", 0, "3333333"},
        {"-1000000000", "300", 0, "-3333333"},
        {"2", "3", 4, "0.6666"},
        {"30000", "0.001", 0, "30000000"},
        {"1.5", "-0.5", 2, "-3.00"},
        {"1", "3", 0, "0"},
    };
    for (const auto& c : divisions)
        EXPECT_EQ(d(c.a).divided(d(c.b), c.places).to_string(), c.quotient) << c.a << " / " << c.b;
    EXPECT_THROW(d("1").divided(d("0"), 2), zelvar::ValueError);
    // The exponents differ by 1800000000, which is refused, although the quotient cut to two
    // places would be zero.
    EXPECT_THROW(d("1e-900000000").divided(d("1e900000000"), 2), zelvar::ValueError);
}

TEST(Decimal, Json) {
    using nlohmann::json;
    // Written as a JSON string, which keeps the trailing zero that a JSON number would lose.
    EXPECT_EQ(json(Decimal("1.10")), json("1.10"));
    struct Case {
        json value;
        std::optional<std::string> text;
    };
    // Integers and numeric strings convert. A floating-point 1.5 does not, since such values are
    // binary and in general not the exact decimal that was written. The largest uint64 lies above
    // the int64 range, so it must not pass through the signed constructor.
    const Case cases[] = {
        {json(5), "5"},
        {json(-5), "-5"},
        {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {json("1.10"), "1.10"},
        {json("1e-8"), "1E-8"},
        {json(1.5), std::nullopt},
        {json(true), std::nullopt},
        {json("abc"), std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = zelvar::decimal_from_json(c.value);
        EXPECT_EQ(d.has_value(), c.text.has_value()) << c.value.dump();
        // The expectation before this is non-fatal, so both optionals are tested again before they
        // are read.
        if (d && c.text) {
            EXPECT_EQ(d->to_string(), *c.text) << c.value.dump();
        }
    }
}

} // namespace
