// The pure parts of Preferences and of the window's contact and registration operations: the
// custom fee text, the pay-to amounts rewritten for a new unit, the delete question, the
// cash-address prefix and the registration message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvar/chain/networks.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar_gui/qt/core/contact_texts.h"
#include "zelvar_gui/qt/core/prefs_model.h"

namespace zelvar::qt::core {
namespace {

// Both strings must be valid MainNet addresses. The pay-to cases expect a rewritten amount behind
// them, and a line whose recipient does not parse keeps its old amount.
const std::string kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const std::string kB = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

TEST(PrefsModel, CustomFeeTextIsMilliSatoshisPerByteOnlyWhenPositive) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"1.5", 1500},        {"1", 1000},           {" 2.25 ", 2250},
        {"1.23456", 1234},    {".5", 500},           {"0.0009", std::nullopt},
        {"", std::nullopt},   {"0", std::nullopt},   {"abc", std::nullopt},
        {"-1", std::nullopt}, {"1e3", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(custom_fee_from_text(text), expected) << text;
}

// The limit equals the unit's decimal places, down to a unit with no decimals, which allows no
// padding zeros.
TEST(PrefsModel, ZerosNeverExceedTheUnitsDecimals) {
    EXPECT_EQ(zeros_max(8), 8);
    EXPECT_EQ(zeros_max(5), 5);
    EXPECT_EQ(zeros_max(0), 0);
}

TEST(PrefsModel, PayToAmountsKeepTheirSatoshisInTheNewUnit) {
    struct Case {
        std::string text;
        // Decimal places of the old and the new unit: 8 for BCH, 5 for mBCH, 2 for bits. For
        // example 0.01 at 8 places is 1,000,000 satoshis, which reads 10 at 5 places.
        int from, to;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // One recipient per line, BCH to mBCH and back; the blank after the comma stays.
        {kA + ", 0.01\n" + kB + ",0.5", 8, 5, kA + ", 10\n" + kB + ",500"},
        {kA + ", 10", 5, 8, kA + ", 0.01"},
        {kA + ", 1.5", 8, 2, kA + ", 1500000"},
        // "!" and lines that do not parse are left as typed.
        {kA + ", !\n" + kB + ", 0.01", 8, 5, kA + ", !\n" + kB + ", 10"},
        {"nonsense, 0.01\n" + kB + ", x\n" + kA + ", 0.01", 8, 5,
         "nonsense, 0.01\n" + kB + ", x\n" + kA + ", 10"},
        // A single recipient without an amount, and an empty field.
        {kA, 8, 5, kA},
        {"", 8, 5, ""},
    };
    // The whole text is compared, so line order, blanks after commas and untouched lines are
    // checked along with the amounts.
    for (const Case& c : cases)
        EXPECT_EQ(rewrite_payto_amounts(c.text, c.from, c.to, MainNet), c.expected) << c.text;
}

// An address above 20 characters keeps its first and last 10 around an ellipsis. Up to three
// contacts are named in the order given; from four on, the question gives just their number.
TEST(ContactTexts, DeleteQuestionListsUpToThreeAndShortensLongAddresses) {
    const std::string long42 = "bitcoincash:" + std::string("qpm2qsznhks23z7629mms6s4cwef74");
    ASSERT_EQ(long42.size(), 42u);
    const Contact alice{"Alice", long42, "address"};
    const Contact bob{"Bob", "short", "address"};
    // Exactly 20 characters is the longest address still shown whole.
    const Contact carol{"Carol", std::string(20, 'c'), "address"};
    const Contact dave{"Dave", kA, "address"};
    EXPECT_EQ(delete_contacts_question({alice}),
              "Remove Alice <bitcoincas…s6s4cwef74> from your contact list?");
    EXPECT_EQ(delete_contacts_question({bob, carol, alice}),
              "Remove Bob <short>, Carol <" + std::string(20, 'c') +
                  ">, Alice <bitcoincas…s6s4cwef74> from your contact list?");
    EXPECT_EQ(delete_contacts_question({alice, bob, carol, dave}),
              "Remove 4 contacts from your contact list?");
    // Code points, not bytes: a 21-letter name of two-byte letters is shortened to 10 + 10.
    std::string wide;
    // These letters take 42 bytes in UTF-8, so a cut at 10 bytes would leave five letters at each
    // end instead of ten.
    for (int i = 0; i < 21; ++i)
        wide += "é";
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "é";
    EXPECT_EQ(delete_contacts_question({{"W", wide, "address"}}),
              "Remove W <" + ten + "…" + ten + "> from your contact list?");
}

// The prefix counts only together with its colon, so a bare "bitcoincash" stays. Another chain's
// prefix also stays, and the caller can still see that the address belongs elsewhere.
TEST(ContactTexts, CashPrefixIsRemovedInEitherCaseOnlyForTheChain) {
    const std::pair<std::string, std::string> cases[] = {
        {"bitcoincash:" + kA, kA},          {"BITCOINCASH:" + kA, kA},
        {"BitcoinCash:" + kA, kA},          {kA, kA},
        {"bchtest:" + kA, "bchtest:" + kA}, {"bitcoincash", "bitcoincash"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(strip_cash_prefix(text, MainNet), expected) << text;
    EXPECT_EQ(strip_cash_prefix("BCHTEST:" + kA, TestNet), kA);
}

TEST(ContactTexts, RegistrationMessageShowsUnknownHeightsAndEscapesTheAddress) {
    const std::string unknown = registration_message(kA, 0);
    EXPECT_NE(unknown.find("<b><i>?\?\?</i></b>"), std::string::npos);
    EXPECT_NE(unknown.find("<i>AccountName</i>#?\?\?</u>"), std::string::npos);
    EXPECT_NE(unknown.find("<pre>" + kA + "</pre>"), std::string::npos);

    const int height = 700000;
    const std::string known = registration_message(kA, height);
    // A registration sent now can enter the next block at the earliest, so the number shown is one
    // past that of the given height.
    const std::string number = std::to_string(cashacct::bh2num(height) + 1);
    EXPECT_NE(known.find("<b><i>700000</i></b>"), std::string::npos);
    EXPECT_NE(known.find("<i>AccountName</i>#" + number + "</u></b>."), std::string::npos);
    EXPECT_NE(known.find("<br><br><br>Specify the <b>account name</b>"), std::string::npos);
    // Italics are closed: every <i> has its </i>.
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = known.find(s); at != std::string::npos; at = known.find(s, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("<i>"), count("</i>"));

    // Each HTML special character must come out escaped exactly once. Escaping the ampersand after
    // the others would turn "&lt;" into "&amp;lt;" and fail the second search.
    const std::string hostile = registration_message("<script>&'\"", height);
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
    EXPECT_NE(hostile.find("&lt;script&gt;&amp;&#39;&quot;"), std::string::npos);

    // Height 0 means the height is not known, so there is no number to offer, rather than one
    // computed from zero.
    EXPECT_EQ(next_registration_number(0), std::nullopt);
    EXPECT_EQ(next_registration_number(cashacct::activation_height), 101);
    EXPECT_EQ(registration_description("bob", kA), "Cash Accounts Registration: 'bob' -> " + kA);
}

} // namespace
} // namespace zelvar::qt::core
