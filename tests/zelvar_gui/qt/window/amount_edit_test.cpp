// The amount fields: what typing leaves in them, their amounts, and the fiat twin.

#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/window/amount_edit.h"

namespace zelvar::qt::test {
namespace {

TEST(AmountEdit, TypingKeepsAnAmountAndTheBangAsksForMax) {
    int decimal_point = 8;
    // The unit is asked for through the function, so changing decimal_point below takes effect on
    // the same field without rebuilding it.
    BTCAmountEdit edit([&] { return decimal_point; });
    EXPECT_EQ(edit.unit_name(), "BCH");
    QSignalSpy shortcut(&edit, &AmountEdit::shortcut);
    edit.setText("1.2.3");
    // The second point is dropped and the digits stay: 1.23 with 8 decimals is 123,000,000
    // satoshis.
    EXPECT_EQ(edit.text(), "1.23");
    EXPECT_EQ(edit.get_amount(), 123'000'000);
    EXPECT_FALSE(edit.isModified()); // written by the program, not typed
    edit.setText("!");
    EXPECT_EQ(shortcut.count(), 1);
    EXPECT_EQ(edit.text(), "!");
    // "!" stays visible as a request for the maximum but is not an amount, so callers have to
    // handle the empty result.
    EXPECT_EQ(edit.get_amount(), std::nullopt);
    decimal_point = 5;
    EXPECT_EQ(edit.unit_name(), "mBCH");
    edit.setAmount(150'000);
    // With 5 decimals, 150,000 satoshis are 1.5 mBCH.
    EXPECT_EQ(edit.text(), "1.5");
    edit.setAmount(std::nullopt);
    EXPECT_EQ(edit.get_amount(), std::nullopt);
    decimal_point = 3;
    // 3 decimals match no unit, and asking for the name throws instead of making one up.
    EXPECT_THROW(edit.unit_name(), std::logic_error);

    BTCSatsByteEdit rate;
    rate.setText("2.257");
    // Cut after two decimals, not rounded to 2.26.
    EXPECT_EQ(rate.text(), "2.25");
    EXPECT_EQ(rate.get_amount(), Decimal("2.25"));
    rate.setText("0");
    // A fee rate of zero counts as no rate.
    EXPECT_EQ(rate.get_amount(), std::nullopt);
    rate.setAmount(Decimal(int64_t(1)));
    EXPECT_EQ(rate.text(), "1.0");

    // The flag makes the field take whole numbers. The point is removed as a stray character, so
    // 12.5 becomes 125, not 12.
    AmountEdit count("n", true);
    count.setText("12.5");
    EXPECT_EQ(count.text(), "125");
    EXPECT_EQ(count.get_amount(), Decimal(int64_t(125)));
}

TEST(AmountEdit, ANegativeNeverBecomesItsOpposite) {
    BTCAmountEdit edit([] { return 8; });
    // Written by the program: no amount rather than the positive one.
    edit.setAmount(-100'000'000);
    EXPECT_EQ(edit.get_amount(), std::nullopt);
    // Trimmed first, so blanks left in the field pass as empty.
    EXPECT_TRUE(edit.text().trimmed().isEmpty()) << edit.text().toStdString();
    // Pasted or typed: the edit is refused and the amount before it stays.
    edit.setText("0.25");
    struct Case {
        const char* name;
        std::function<void()> edit;
    };
    const Case cases[] = {
        {"pasted over", [&] { edit.setText("-5"); }},
        {"sign typed in front",
         [&] {
             // Would make "-0.25" if the sign were accepted.
             edit.setCursorPosition(0);
             QTest::keyClicks(&edit, "-");
         }},
        {"sign typed after",
         [&] {
             // Moves the cursor to the end without selecting; the sign would make "0.25-".
             edit.end(false);
             QTest::keyClicks(&edit, "-");
         }},
    };
    // The cases share one field, so each also relies on the one before it having left "0.25"
    // intact.
    for (const Case& c : cases) {
        c.edit();
        EXPECT_EQ(edit.text(), "0.25") << c.name;
        EXPECT_EQ(edit.get_amount(), 25'000'000) << c.name;
    }
    // Typing goes on as before.
    edit.end(false);
    QTest::keyClicks(&edit, "5");
    EXPECT_EQ(edit.text(), "0.255");
}

TEST(AmountEdit, FrozenIsReadOnlyWithoutFrame) {
    MyLineEdit edit;
    QSignalSpy frozen(&edit, &MyLineEdit::frozen);
    edit.setFrozen(true);
    EXPECT_TRUE(edit.isReadOnly());
    EXPECT_FALSE(edit.hasFrame());
    edit.setFrozen(false);
    EXPECT_FALSE(edit.isReadOnly());
    EXPECT_TRUE(edit.hasFrame());
    // The signal is sent for freezing and for thawing, once each.
    EXPECT_EQ(frozen.count(), 2);
}

class FiatTwinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FiatRateSource source;
        // Reads the member at each call, so a test can change or reset the rate after the fields
        // are linked.
        source.rate = [this] { return rate; };
        source.amount_text = [](const Decimal& fiat) {
            return QString::fromStdString(fiat.rounded(2).to_string());
        };
        // Links the three fields once; from here on, writing one of them drives the others.
        link_amount_fields(&btc, &fiat, &fee, source, [this] { ++fee_updates; });
    }
    // 250 EUR for one BCH; empty means that no rate is known.
    std::optional<Decimal> rate = Decimal(int64_t(250));
    BTCAmountEdit btc{[] { return 8; }};
    AmountEdit fiat{"EUR"};
    BTCAmountEdit fee{[] { return 8; }};
    int fee_updates = 0;
};

TEST_F(FiatTwinTest, EachFieldWritesTheOtherInBlue) {
    const QString blue = color_scheme().BLUE.as_stylesheet();
    fiat.setText("10");
    // 10 / 250 = 0.04 BCH, which is 4,000,000 satoshis.
    EXPECT_EQ(btc.get_amount(), 4'000'000); // 0.04 BCH
    EXPECT_EQ(btc.text(), "0.04");
    EXPECT_EQ(btc.styleSheet(), blue);
    EXPECT_TRUE(fiat.is_last_edited);
    EXPECT_EQ(fiat.text(), "10"); // the written twin does not write back
    // The update that writes the BCH field must not count as a second edit, or this would be 2.
    EXPECT_EQ(fee_updates, 1);

    btc.setText("0.5");
    // 0.5 × 250, written with the two decimals that amount_text gives.
    EXPECT_EQ(fiat.text(), "125.00");
    EXPECT_EQ(fiat.styleSheet(), blue);
    // Blue marks the computed side, so the field just edited loses it.
    EXPECT_NE(btc.styleSheet(), blue);
    EXPECT_FALSE(fiat.is_last_edited);

    // A third of a satoshi is dropped, not rounded.
    fiat.setText("0.000001");
    // 0.000001 / 250 is 0.4 satoshi, cut to 0. The field then holds an amount of zero, which is
    // not the same as no amount.
    EXPECT_EQ(btc.get_amount(), 0);
}

TEST_F(FiatTwinTest, WithoutARateOrAnAmountTheOtherEmpties) {
    btc.setText("1");
    fee.setText("0.001");
    rate.reset();
    btc.setText("2");
    // Without a rate the old fiat value would be wrong for the new amount, so it is cleared, while
    // the field being edited keeps its text.
    EXPECT_EQ(fiat.text(), "");
    EXPECT_EQ(btc.text(), "2");
    fiat.setText("3");
    EXPECT_EQ(btc.text(), "");
    // An edit on the fiat side leaves no BCH amount, so the fee that belonged to it goes as well.
    EXPECT_EQ(fee.text(), "");
    EXPECT_EQ(fiat.text(), "3");
    rate = Decimal(int64_t(250));
    // There is a rate again, but a lone point is not a number, so the BCH side stays empty and the
    // typed text is kept.
    fiat.setText(".");
    EXPECT_EQ(btc.text(), "");
    EXPECT_EQ(fiat.text(), ".");
}

} // namespace
} // namespace zelvar::qt::test
