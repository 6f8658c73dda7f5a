/*
 * Checks how amounts, base unit names, times and time spans are turned into text for display. The
 * results depend on process-wide settings: the decimal mark, the selected network, the TZ variable
 * and the message catalogue. Fixtures and a small guard object therefore set a known state before
 * a test and put the former or default one back afterwards. Most expectations sit in tables whose
 * rows lie on either side of a rounding or wording threshold. The last fixture builds a real
 * catalogue in a temporary directory to show that the same functions translate their output.
 */
#include "zelvar/chain/formatting.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t COIN = 100'000'000;
// Has no positive counterpart in int64_t, so it exposes code that takes the absolute value by
// plain negation.
constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();
constexpr int64_t MAX64 = std::numeric_limits<int64_t>::max();

// Every amount test runs with a known decimal mark; the system's comes back afterwards.
class FormatSatoshis : public ::testing::Test {
  protected:
    void SetUp() override { zelvar::set_locale_decimal_point("."); }
    void TearDown() override { zelvar::set_locale_decimal_point(std::nullopt); }
};

// Counts the bytes that do not continue a UTF-8 sequence, those not of the form 10xxxxxx. U+066B
// is the bytes D9 AB: D9 counts and AB does not, which gives 1.
size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST_F(FormatSatoshis, Cases) {
    struct Row {
        int64_t x;
        int num_zeros;
        int decimal_point;
        std::optional<int> precision;
        bool is_diff;
        const char* expected;
    };
    // num_zeros is the least number of decimals kept and precision the most. 125 with two places
    // is 1.25, which at one decimal goes to the even 1.2, while 1.35 goes to 1.4. 9.99 rounds to
    // 10.0 and loses its trailing zero but not the mark. The sign of -1 survives rounding to zero,
    // giving "-0.".
    const Row rows[] = {
        {0, 0, 8, {}, false, "0."},
        {1, 0, 8, {}, false, "0.00000001"},
        {123456789, 2, 8, {}, false, "1.23456789"},
        {150000000, 0, 8, {}, false, "1.5"},
        {100000000, 0, 8, {}, false, "1."},
        {100000000, 2, 8, {}, false, "1.00"},
        {150000000, 0, 8, {}, true, "+1.5"},
        {-150000000, 0, 8, {}, true, "-1.5"},
        {-150000000, 0, 8, {}, false, "-1.5"},
        {0, 0, 8, {}, true, "0."},
        {MIN64, 0, 8, {}, false, "-92233720368.54775808"},
        {MAX64, 0, 8, {}, false, "92233720368.54775807"},
        {MIN64, 0, 0, {}, false, "-9223372036854775808."},
        // Fewer decimals than places: halves go to the even neighbour, carries ripple.
        {125, 0, 2, 1, false, "1.2"},
        {135, 0, 2, 1, false, "1.4"},
        {126, 0, 2, 1, false, "1.3"},
        {-125, 0, 2, 1, false, "-1.2"},
        {999, 0, 2, 1, false, "10."},
        {12500001, 0, 8, 1, false, "0.1"},
        {-1, 0, 8, 2, false, "-0."},
        // More decimals than places, and precision 0 meaning six decimals.
        {15, 3, 1, 4, false, "1.500"},
        {123456789, 0, 8, 0, false, "1.234568"},
        {1, 0, 30, {}, false, "0.000000000000000000000000000001"},
        // Parameters no amount can have.
        {1, 0, -1, {}, false, "unknown"},
        {1, 0, 8, -2, false, "unknown"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(
            zelvar::format_satoshis(r.x, r.num_zeros, r.decimal_point, r.precision, r.is_diff),
            r.expected)
            << r.x << " nz=" << r.num_zeros << " dp=" << r.decimal_point
            << " prec=" << r.precision.value_or(-1);
        // The cached answer is the same as the first.
        EXPECT_EQ(
            zelvar::format_satoshis(r.x, r.num_zeros, r.decimal_point, r.precision, r.is_diff),
            r.expected);
    }
    // A missing amount gives "Unknown" with a capital, unlike the lower-case "unknown" for
    // parameters that make no sense.
    EXPECT_EQ(zelvar::format_satoshis(std::nullopt), "Unknown");
}

TEST_F(FormatSatoshis, WhitespacesAlignColumns) {
    // The column is 15 characters wide. Missing decimals are filled with blanks on the right up to
    // eight, and the rest goes on the left, so the marks line up: 5 blanks, "1." and 8 blanks
    // here.
    EXPECT_EQ(zelvar::format_satoshis(COIN, 0, 8, {}, false, true), "     1.        ");
    EXPECT_EQ(zelvar::format_satoshis(150000000, 0, 8, {}, false, true), "     1.5       ");
    EXPECT_EQ(zelvar::format_satoshis(-123456789, 0, 8, {}, false, true), "    -1.23456789");
    // Wider than the column: nothing is cut.
    EXPECT_EQ(zelvar::format_satoshis(MIN64, 0, 8, {}, false, true), "-92233720368.54775808");
}

TEST_F(FormatSatoshis, DecimalMarkIsInjectableAndPartOfTheCacheKey) {
    // Puts the "." form in the cache first. Without the mark in the key, the same amount would
    // still read "1.5" after the change to a comma.
    EXPECT_EQ(zelvar::format_satoshis(150000000), "1.5");
    zelvar::set_locale_decimal_point(",");
    EXPECT_EQ(zelvar::locale_decimal_point(), ",");
    EXPECT_EQ(zelvar::format_satoshis(150000000), "1,5");
    EXPECT_EQ(zelvar::format_fee_satoshis(1500), "1500,");
    // The plain form is for machines: always ".".
    EXPECT_EQ(zelvar::format_satoshis_plain(150000000), "1.5");

    // A two-byte mark counts as one character of the 15.
    const std::string momayyez = "\u066B";
    zelvar::set_locale_decimal_point(momayyez);
    const std::string one = zelvar::format_satoshis(COIN, 0, 8, {}, false, true);
    EXPECT_EQ(one, "     1" + momayyez + "        ");
    // The string is 16 bytes long but 15 characters, so padding by byte length would come out one
    // blank short.
    EXPECT_EQ(code_points(one), 15u);

    zelvar::set_locale_decimal_point(".");
    // Going back to the first mark must give the first text again, not the one cached last.
    EXPECT_EQ(zelvar::format_satoshis(150000000), "1.5");
}

// What the system supplies depends on the machine, so only its presence is checked.
TEST(DecimalMark, SystemMarkIsNonEmpty) {
    zelvar::set_locale_decimal_point(std::nullopt);
    EXPECT_FALSE(zelvar::locale_decimal_point().empty());
}

TEST_F(FormatSatoshis, FeeSatoshis) {
    // Fees have no decimal places, yet the mark is kept. The second argument asks for a least
    // number of zeros after it.
    EXPECT_EQ(zelvar::format_fee_satoshis(1500), "1500.");
    EXPECT_EQ(zelvar::format_fee_satoshis(1500, 1), "1500.0");
    EXPECT_EQ(zelvar::format_fee_satoshis(0), "0.");
    EXPECT_EQ(zelvar::format_fee_satoshis(std::nullopt), "Unknown");
}

// Needs no decimal mark fixture, since the plain form does not follow the locale.
TEST(FormatSatoshisPlain, Cases) {
    struct Row {
        int64_t x;
        int decimal_point;
        const char* expected;
    };
    // No mark is left behind a whole number: "1", not "1.". With ten places, 150 is 1.5 units of
    // the eighth decimal and goes to 2, 250 is 2.5 and also goes to 2, while 251 lies past the
    // half and goes to 3.
    const Row rows[] = {
        {150000000, 8, "1.5"},
        {100000000, 8, "1"},
        {0, 8, "0"},
        {1, 8, "0.00000001"},
        {-150000000, 8, "-1.5"},
        {MIN64, 8, "-92233720368.54775808"},
        {123456, 2, "1234.56"},
        {1500, 0, "1500"},
        // Eight decimals at most; beyond them halves go to even.
        {150, 10, "0.00000002"},
        {250, 10, "0.00000002"},
        {251, 10, "0.00000003"},
        {49, 10, "0"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(zelvar::format_satoshis_plain(r.x, r.decimal_point), r.expected)
            << r.x << " dp=" << r.decimal_point;
    EXPECT_EQ(zelvar::format_satoshis_plain(std::nullopt), "Unknown");
    // Negative places throw here, whereas format_satoshis answers "unknown".
    EXPECT_THROW(zelvar::format_satoshis_plain(1, -1), zelvar::ValueError);
}

// ---------------------------------------------------------------------------------------------

// Puts the main network back whatever a test selected.
struct MainNetAfterwards {
    // A destructor also runs when a failed ASSERT returns from the test early.
    ~MainNetAfterwards() { zelvar::set_mainnet(); }
};

TEST(BaseUnits, FollowTheSelectedChain) {
    MainNetAfterwards restore;
    zelvar::set_mainnet();
    EXPECT_EQ(zelvar::base_units(),
              (std::map<std::string, int>{{"BCH", 8}, {"mBCH", 5}, {"bits", 2}}));
    EXPECT_EQ(zelvar::inv_base_units(),
              (std::map<int, std::string>{{8, "BCH"}, {5, "mBCH"}, {2, "bits"}}));
    // The labels are a list because their order matters, largest unit first, and a map would sort
    // them by name.
    EXPECT_EQ(zelvar::base_unit_labels(), (std::vector<std::string>{"BCH", "mBCH", "bits"}));

    // Selecting a network is enough: the unit tables follow without a call to recalc_base_units.
    zelvar::set_scalenet();
    EXPECT_EQ(zelvar::base_unit_labels(), (std::vector<std::string>{"sBCH", "msBCH", "sbits"}));
    EXPECT_EQ(zelvar::base_units().at("msBCH"), 5);
    EXPECT_EQ(zelvar::inv_base_units().at(2), "sbits");

    zelvar::set_testnet4();
    EXPECT_EQ(zelvar::base_unit_labels(), (std::vector<std::string>{"tBCH", "mtBCH", "tbits"}));
    zelvar::recalc_base_units(); // rebuilding from the same table changes nothing
    EXPECT_EQ(zelvar::base_unit_labels(), (std::vector<std::string>{"tBCH", "mtBCH", "tbits"}));

    zelvar::set_mainnet();
    EXPECT_EQ(zelvar::base_unit_labels(), (std::vector<std::string>{"BCH", "mBCH", "bits"}));
}

// ---------------------------------------------------------------------------------------------

// Runs under TZ=UTC and puts the previous zone back.
class FormatTimes : public ::testing::Test {
  protected:
    // The old value is copied into a string because the pointer from getenv may not survive
    // setenv. tzset makes the C library take up the new zone.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // An unset TZ differs from one with a value, so it is removed again rather than given some
        // text.
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

// Zero counts as no time at all, while a negative time is a real date before 1970. The last second
// of year 9999 is accepted and the next one is not, which keeps the year at four digits.
TEST_F(FormatTimes, FormatTime) {
    EXPECT_EQ(zelvar::format_time(1700000000), "2023-11-14 22:13");
    EXPECT_EQ(zelvar::format_time(-86400), "1969-12-31 00:00");
    EXPECT_EQ(zelvar::format_time(253402300799), "9999-12-31 23:59");
    EXPECT_EQ(zelvar::format_time(0), "Unknown");
    EXPECT_EQ(zelvar::format_time(std::nullopt), "Unknown");
    EXPECT_EQ(zelvar::format_time(253402300800), "Unknown"); // year 10000
    EXPECT_EQ(zelvar::format_time(MAX64), "Unknown");
    EXPECT_EQ(zelvar::format_time(MIN64), "Unknown");

    auto tm = zelvar::timestamp_to_datetime(1700000000);
    ASSERT_TRUE(tm);
    // tm_year counts from 1900, so 123 is 2023. The seconds are present here although format_time
    // leaves them out.
    EXPECT_EQ(tm->tm_year, 123);
    EXPECT_EQ(tm->tm_sec, 20);
    EXPECT_FALSE(zelvar::timestamp_to_datetime(MAX64));
}

TEST(TimeDifference, Thresholds) {
    struct Row {
        int64_t seconds;
        bool include_seconds;
        const char* expected;
    };
    // Seconds are rounded to whole minutes first, halves to even, and the wording is chosen from
    // the minutes: 2670 s is 44.5 and stays at 44, while 2671 s rounds to 45 and becomes an hour.
    // Larger units round the same way. Months are counted as 43220 minutes, so 64830 is 1.5 and
    // gives 2. The sign is ignored, even for the lowest int64_t.
    const Row rows[] = {
        {0, false, "less than a minute"},
        {59, false, "less than a minute"},
        {0, true, "less than 5 seconds"},
        {4, true, "less than 5 seconds"},
        {5, true, "less than 10 seconds"},
        {19, true, "less than 20 seconds"},
        {20, true, "half a minute"},
        {39, true, "half a minute"},
        {40, true, "about a minute"},
        {60, true, "about a minute"},
        {89, false, "about a minute"},
        {90, false, "2 minutes"}, // 1.5 goes to 2
        {-90, false, "2 minutes"},
        {2669, false, "44 minutes"},
        {2670, false, "44 minutes"}, // 44.5 goes to 44
        {2671, false, "about 1 hour"},
        {5369, false, "about 1 hour"},
        {5400, false, "2 hours"},
        {150 * 60, false, "2 hours"}, // 2.5 goes to 2
        {1439 * 60, false, "24 hours"},
        {1440 * 60, false, "about 1 day"},
        {2160 * 60, false, "2 days"},
        {3600 * 60, false, "2 days"}, // 2.5 days
        {43219 * 60, false, "30 days"},
        {43220 * 60, false, "about 1 month"},
        {64830 * 60, false, "2 months"},
        {525599 * 60, false, "12 months"},
        {525600 * 60, false, "about 1 year"},
        {788400 * 60, false, "2 years"},
        {1314000 * 60, false, "2 years"}, // 2.5 years
        {MIN64, false, "292471208678 years"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(zelvar::time_difference(r.seconds, r.include_seconds), r.expected) << r.seconds;
}

TEST_F(FormatTimes, Age) {
    EXPECT_EQ(zelvar::age(1000, 1000 + 3600), "about 1 hour ago");
    EXPECT_EQ(zelvar::age(5000, 1000), "in about 1 hour");
    // Equal times take the "in" form; "ago" needs the first time to be strictly earlier.
    EXPECT_EQ(zelvar::age(1000, 1000), "in less than a minute");
    EXPECT_EQ(zelvar::age(1000, 1010, true), "less than 20 seconds ago");
    EXPECT_EQ(zelvar::age(std::nullopt, 1000), "Unknown");
    // A time outside the calendar range gives "Error" in either argument, which sets it apart from
    // a missing one.
    EXPECT_EQ(zelvar::age(MAX64, 1000), "Error");
    EXPECT_EQ(zelvar::age(1000, MIN64), "Error");

    // The reference may also be a broken-down time. It is read in the local zone, which the
    // fixture fixes to UTC.
    auto since = zelvar::timestamp_to_datetime(1000 + 3 * 86400);
    ASSERT_TRUE(since);
    EXPECT_EQ(zelvar::age(1000, *since), "3 days ago");

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // With no reference the current clock is used. A second passing between the two readings does
    // not matter, since 7201 s still rounds to 120 minutes.
    EXPECT_EQ(zelvar::age(now - 7200), "2 hours ago");
}

// A catalogue built for the test: translated texts, a plural rule, and a translation whose
// placeholder is broken (the untranslated text is used instead).
class TranslatedFormatting : public FormatTimes {
  protected:
    void SetUp() override {
        FormatTimes::SetUp();
        // gettext looks for a catalogue under language/LC_MESSAGES inside the locale directory.
        const fs::path dir = tmp_.path() / "fr_FR/LC_MESSAGES";
        fs::create_directories(dir);
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before msgfmt reads it.
        std::ofstream(dir / "zelvar.po") << R"po(msgid ""
msgstr ""
"Language: fr_FR\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n > 1);\n"

msgid "Unknown"
msgstr "Inconnu"

msgid "{time} ago"
msgstr "il y a {time}"

msgid "{minutes} minute"
msgid_plural "{minutes} minutes"
msgstr[0] "{minutes} minute (fr)"
msgstr[1] "{minutes} minutes (fr)"

msgid "{hours} hour"
msgid_plural "{hours} hours"
msgstr[0] "{heures} heure"
msgstr[1] "{heures} heures"
)po";
        const std::string cmd = "msgfmt -o '" + (dir / "zelvar.mo").string() + "' '" +
                                (dir / "zelvar.po").string() + "'";
        // A skip here leaves out the test body but TearDown still runs. saved_dir_ is then empty,
        // which tells it that the language and directory were not touched.
        if (std::system(cmd.c_str()) != 0)
            GTEST_SKIP() << "msgfmt is not available";
        // Has to be read before the directory is replaced, or TearDown would restore the temporary
        // one.
        saved_dir_ = zelvar::locale_dir();
        zelvar::set_locale_dir(tmp_.path());
        ASSERT_EQ(zelvar::set_language("fr_FR"), "fr_FR");
    }
    void TearDown() override {
        if (!saved_dir_.empty()) {
            zelvar::set_language("de_DE"); // no catalogue here: the identity translation
            zelvar::set_locale_dir(saved_dir_);
        }
        // Comes last, undoing SetUp in reverse, and runs after a skip too, so TZ is put back in
        // either case.
        FormatTimes::TearDown();
    }

  private:
    zelvar::test::TempDir tmp_;
    fs::path saved_dir_;
};

TEST_F(TranslatedFormatting, TextsGoThroughTheCatalogue) {
    EXPECT_EQ(zelvar::format_time(0), "Inconnu");
    EXPECT_EQ(zelvar::format_satoshis(std::nullopt), "Inconnu");
    EXPECT_EQ(zelvar::format_satoshis_plain(std::nullopt), "Inconnu");
    EXPECT_EQ(zelvar::age(std::nullopt), "Inconnu");
    // 600 s is 10 minutes, and the catalogue's rule n > 1 picks the second plural form.
    EXPECT_EQ(zelvar::time_difference(600, false), "10 minutes (fr)");
    // Two lookups are nested: the translated span is placed into the translated "{time} ago".
    EXPECT_EQ(zelvar::age(1000, 1600), "il y a 10 minutes (fr)");
    // Broken placeholder in the translation: the untranslated plural.
    EXPECT_EQ(zelvar::time_difference(3 * 3600, false), "3 hours");
}

} // namespace
