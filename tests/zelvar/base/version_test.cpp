/*
 * Feeds version strings through the parsers and compares the results with expected numbers, naming
 * the input in most failure messages so that a bad table row can be found. The package and
 * protocol parsers cut trailing zeros, while the exact tuple form keeps them, and malformed text
 * has to end in a ValueError. The release number is also spelled out here, so a version bump must
 * change these expectations too. Seed type strings map to a prefix or end in std::logic_error.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvar/base/util.h"
#include "zelvar/base/version.h"

namespace {

using Numbers = std::vector<int>;

TEST(VersionParsing, PackageVersions) {
    struct Case {
        const char* text;
        Numbers numbers;
        const char* variant;
    };
    // Trailing zero parts are cut, so 3.5.0.0.0 gives {3, 5}, but inner zeros stay, as in 3.0.10,
    // and a lone 0 keeps its one part. Spaces at the ends and before the variant are dropped,
    // while the underscore in _iOS belongs to the variant.
    const std::vector<Case> cases = {
        {"3.3.0", {3, 3}, ""},
        {"3.3", {3, 3}, ""},
        {"3.2.2CS", {3, 2, 2}, "CS"},
        {"3.4.5_iOS", {3, 4, 5}, "_iOS"},
        {" 3.2.2.0 ILikeSpaces ", {3, 2, 2}, "ILikeSpaces"},
        {"3.5.0.0.0_iOS", {3, 5}, "_iOS"},
        {"3.2.2b2", {3, 2, 2}, "b2"},
        {"3.0.10", {3, 0, 10}, ""},
        {"0", {0}, ""},
        {"4.2.7", {4, 2, 7}, ""},
    };
    for (const auto& c : cases) {
        zelvar::PackageVersion v = zelvar::parse_package_version(c.text);
        EXPECT_EQ(v.numbers, c.numbers) << c.text;
        EXPECT_EQ(v.variant, c.variant) << c.text;
    }
    // The program's own version text is exactly the release number, with no variant.
    EXPECT_STREQ(zelvar::PACKAGE_VERSION, "4.2.7");
    EXPECT_EQ(zelvar::parse_package_version(zelvar::PACKAGE_VERSION).numbers, (Numbers{4, 2, 7}));
}

TEST(VersionParsing, BadPackageVersionsFail) {
    // 99999999999 does not fit in a 32-bit int, so overflow has to be reported like any other
    // malformed text.
    const std::vector<std::string> texts = {
        "x.1", "3.x.1", "3.2.CS", "3.",   "",     " ",
        ".3",  "3..1",  "-3.1",   "3.+1", "3.1.", "99999999999.1",
    };
    for (const auto& t : texts) {
        try {
            zelvar::parse_package_version(t);
            ADD_FAILURE() << "accepted \"" << t << "\"";
        } catch (const zelvar::ValueError& e) {
            // The message quotes the input untrimmed, so the single space must reappear between
            // the quotes.
            EXPECT_EQ(std::string(e.what()), "Failed to parse package version for: \"" + t + "\"");
        }
    }
}

TEST(VersionParsing, NormalizeVersion) {
    struct Case {
        const char* text;
        Numbers numbers;
    };
    const std::vector<Case> cases = {
        {"1.4.0", {1, 4}}, {"1.4", {1, 4}},   {" 1.4 ", {1, 4}},
        {"1.0.00", {1}},   {"1.10", {1, 10}}, {"1.0.1", {1, 0, 1}},
        {"2", {2}},        {"0.0", {0}},      {"1.4.2", {1, 4, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelvar::normalize_version(c.text), c.numbers) << c.text;
    // Server filtering compares these: a newer protocol must sort after ours.
    EXPECT_LT(zelvar::normalize_version(zelvar::PROTOCOL_VERSION),
              zelvar::normalize_version("1.4.2"));
    // Both sides reduce to {1, 4}. Vectors compare lexicographically, so this prefix sorts before
    // {1, 4, 2}.
    EXPECT_EQ(zelvar::normalize_version(zelvar::PROTOCOL_VERSION),
              zelvar::normalize_version("1.4.0"));
    for (const char* bad : {"", "1.x", "1.4a", "1..4", "v1.4"})
        EXPECT_THROW(zelvar::normalize_version(bad), zelvar::ValueError) << bad;
}

TEST(VersionParsing, VersionTupleIsExact) {
    EXPECT_EQ(zelvar::versiontuple("1.2.3"), (Numbers{1, 2, 3}));
    EXPECT_EQ(zelvar::versiontuple("1.2.0"), (Numbers{1, 2, 0}));
    for (const char* bad : {"1.2.3a", "1.2.", "", "x"})
        EXPECT_THROW(zelvar::versiontuple(bad), zelvar::ValueError) << bad;
}

TEST(VersionParsing, SeedPrefix) {
    EXPECT_EQ(zelvar::seed_prefix("standard"), "01");
    EXPECT_EQ(zelvar::seed_prefix("mavrin"), "01");
    EXPECT_THROW(zelvar::seed_prefix("segwit"), std::logic_error);
    EXPECT_THROW(zelvar::seed_prefix(""), std::logic_error);
}

} // namespace
