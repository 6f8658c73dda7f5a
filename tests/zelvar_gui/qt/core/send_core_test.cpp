// The Send tab's pure parts, without a widget: amount texts, the pay-to syntax, the fee slider's
// state, the trial transaction of the fee preview and the completion texts.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar_gui/qt/core/amount_text.h"
#include "zelvar_gui/qt/core/fee_preview.h"
#include "zelvar_gui/qt/core/fee_slider_model.h"
#include "zelvar_gui/qt/core/payto_parse.h"
#include "zelvar_gui/qt/core/payto_resolve.h"
#include "zelvar_gui/qt/core/send_texts.h"

namespace zelvar::qt::core {
namespace {

using zelvar::test::TempDir;

// Characters that do not belong are dropped instead of the whole text being refused. In "1.2.3"
// the second point goes and the digits close up to "1.23". Digits beyond the unit's decimals are
// cut, so "1.2345" with 2 places also becomes "1.23". With integer_only the point itself goes, and
// "12.5" becomes "125".
TEST(AmountText, CleaningKeepsOneBoundedFractionAndMovesTheCursor) {
    struct Case {
        const char* text;
        int decimal_point;
        bool integer_only;
        // Cursor position in code points, not bytes, before the cleaning.
        int cursor;
        const char* cleaned;
        // Minus the number of characters removed before the cursor. " 3,5 " with the cursor at 5
        // loses two blanks and the comma, giving -3. "1.2345" with the cursor at 0 loses
        // characters behind it, giving 0.
        int shift;
    };
    const Case cases[] = {
        {"1.2.3", 8, false, 5, "1.23", -1},
        {"1.123456789", 8, false, 11, "1.12345678", -1},
        {"1.2345", 2, false, 0, "1.23", 0},
        {"12.5", 8, true, 4, "125", -1},
        {"1a2", 8, false, 2, "12", -1},
        // An emoji is one code point, whatever its UTF-8 length.
        {"1\xF0\x9F\x98\x80"
         "2",
         8, false, 2, "12", -1},
        {" 3,5 ", 8, false, 5, "35", -3},
        {"-1e3", 8, false, 0, "13", 0},
    };
    for (const Case& c : cases) {
        const CleanedAmount out =
            clean_amount_text(c.text, c.decimal_point, c.integer_only, c.cursor);
        EXPECT_EQ(out.text, c.cleaned) << c.text;
        EXPECT_EQ(out.cursor_shift, c.shift) << c.text;
        EXPECT_FALSE(out.shortcut) << c.text;
    }
    // "!" asks for the maximum. The text comes back unchanged, blanks included, and the flag tells
    // the caller not to treat it as a number.
    const CleanedAmount max = clean_amount_text(" ! ", 8, false);
    EXPECT_TRUE(max.shortcut);
    EXPECT_EQ(max.text, " ! ");
}

// Amounts are turned into satoshis and held to the 21 million coin supply, whatever the unit.
// "21000000001" in mBCH is 2,100,000,000,100,000 satoshis, 100,000 above the limit, so there is no
// value. Signs, exponents, commas and inner blanks are refused too, as is a point without digits.
TEST(AmountText, CoinAmountsArePlainBoundedDecimals) {
    struct Case {
        const char* text;
        int decimal_point;
        std::optional<int64_t> satoshis;
    };
    const Case cases[] = {
        {"0.5", 8, 50'000'000},
        {" 1 ", 8, 100'000'000},
        {"0.123456789", 8, 12'345'678}, // truncated, not rounded
        {".5", 8, 50'000'000},
        {"5.", 8, 500'000'000},
        {"1.5", 5, 150'000}, // mBCH
        {"2.999", 2, 299},   // bits
        {"21000000", 8, 2'100'000'000'000'000},
        {"21000000.00000001", 8, std::nullopt},
        {"21000000001", 5, std::nullopt},
        {"0000000000000000000000000001", 8, 100'000'000},
        {"", 8, std::nullopt},
        {".", 8, std::nullopt},
        {"-1", 8, std::nullopt},
        {"+1", 8, std::nullopt},
        {"1e3", 8, std::nullopt},
        {"99999999999", 8, std::nullopt},
        {"99999999999999999999999", 8, std::nullopt},
        {"1,5", 8, std::nullopt},
        {"1 5", 8, std::nullopt},
    };
    // The limit is on the value, not the length: 27 zeros before a 1 still give one coin. A number
    // too large for 64 bits must give no value, not one that has wrapped round.
    for (const Case& c : cases)
        EXPECT_EQ(parse_coin_amount(c.text, c.decimal_point), c.satoshis) << c.text;
}

// At most two decimals are kept, then trailing zeros are dropped until one decimal is left. So
// 1.505 prints as 1.5, while 0.001 falls below the last place and prints as 0.0.
TEST(AmountText, RatesShowTwoDecimalsAndAtLeastOne) {
    EXPECT_EQ(format_rate_two_decimals(Decimal(int64_t(1))), "1.0");
    EXPECT_EQ(format_rate_two_decimals(Decimal("2.25")), "2.25");
    EXPECT_EQ(format_rate_two_decimals(Decimal("1.505")), "1.5");
    EXPECT_EQ(format_rate_two_decimals(Decimal("0.001")), "0.0");
}

// Two valid addresses, without prefix, from the standard's own examples.
const std::string kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const std::string kB = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

// Builds an expected destination on the active network, the same one that check() passes to the
// parser.
Destination addr(const std::string& text) { return Address::from_string(text, net()); }

// What a parse should give. The defaults describe a result without recipients, so a URI line needs
// just its kind, and a bad line its kind and its error.
struct Expect {
    using Outputs = std::vector<std::pair<Destination, std::optional<int64_t>>>; // none: "!"
    Expect(PayToParse::Kind kind, Outputs outputs = {}, std::vector<PayToError> errors = {},
           bool any_max = false, int64_t sum = 0, bool freeze = false)
        : kind(kind), outputs(std::move(outputs)), errors(std::move(errors)), any_max(any_max),
          sum(sum), freeze(freeze) {}
    PayToParse::Kind kind;
    Outputs outputs;
    std::vector<PayToError> errors;
    bool any_max;
    // Total in satoshis. It is 0 as soon as one line asks for the maximum, even when other lines
    // carry fixed amounts.
    int64_t sum;
    // Whether the pay-to text takes control of the amount field. Recipients with amounts do; a
    // lone "!" does not.
    bool freeze;
};

// Parses with 8 decimal places, so amounts in the table are in BCH. A failed ASSERT leaves this
// helper alone, and the calling test goes on with its next text; the trace then names the text
// that failed.
void check(const std::string& text, const Expect& e) {
    SCOPED_TRACE(text);
    const PayToParse p = parse_payto(text, 8, net());
    EXPECT_EQ(p.kind, e.kind);
    // The sizes must agree first, since the loop indexes the parsed list by the length of the
    // expected one.
    ASSERT_EQ(p.outputs.size(), e.outputs.size());
    for (size_t i = 0; i < e.outputs.size(); ++i) {
        EXPECT_TRUE(p.outputs[i].destination == e.outputs[i].first);
        // An expected amount that is absent stands for "!", so the parsed value must hold SpendMax
        // and not a number.
        if (e.outputs[i].second)
            EXPECT_EQ(std::get<int64_t>(p.outputs[i].value), *e.outputs[i].second);
        else
            EXPECT_TRUE(std::holds_alternative<SpendMax>(p.outputs[i].value));
    }
    ASSERT_EQ(p.errors.size(), e.errors.size());
    for (size_t i = 0; i < e.errors.size(); ++i) {
        EXPECT_EQ(p.errors[i].index, e.errors[i].index);
        EXPECT_EQ(p.errors[i].text, e.errors[i].text);
    }
    EXPECT_EQ(p.any_max, e.any_max);
    EXPECT_EQ(p.sum, e.sum);
    EXPECT_EQ(p.freeze_amount, e.freeze);
}

TEST(PayToParse, TheSyntaxTable) {
    using K = PayToParse::Kind;
    const Expect empty{K::multi, {}, {}, false, 0, false};
    check("", empty);
    check("\n\n\n", empty);
    // A second comma makes the line an error as a whole; no part of it is taken as an amount. The
    // error carries the line as typed.
    check("a, 1, 2", {K::multi, {}, {{0, "a, 1, 2"}}});
    check("Alice <1abc>", {K::multi, {}, {{0, "Alice <1abc>"}}});
    check(kA + ", 0.5", {K::multi, {{addr(kA), 50'000'000}}, {}, false, 50'000'000, true});
    check(kA + ", 0.123456789", {K::multi, {{addr(kA), 12'345'678}}, {}, false, 12'345'678, true});
    // The first line pays 100,000,000 satoshis, yet the sum is 0, because the total is unknown
    // while another line takes the rest. With two recipients the amount field is frozen even
    // though "!" is used.
    check(kA + ", 1\n" + kB + ", !",
          {K::multi, {{addr(kA), 100'000'000}, {addr(kB), std::nullopt}}, {}, true, 0, true});
    // Empty lines are dropped before the lines are numbered, so the error on "xyz" has index 1,
    // not 2. The good line above it is still parsed and counted in the sum.
    check(kA + ", 1\n\nxyz",
          {K::multi, {{addr(kA), 100'000'000}}, {{1, "xyz"}}, false, 100'000'000, true});
    // A line of blanks is no recipient, and no error either; it still counts as a line.
    check("   ", {K::multi, {}, {}, false, 0, false});
    check(kA + ", 1\n   ", {K::multi, {{addr(kA), 100'000'000}}, {}, false, 100'000'000, true});
    // The carriage returns of Windows line ends must not become part of the amounts, and the final
    // line break adds no third line.
    check(kA + ", 1\r\n" + kB + ", 2\r\n", {K::multi,
                                            {{addr(kA), 100'000'000}, {addr(kB), 200'000'000}},
                                            {},
                                            false,
                                            300'000'000,
                                            true});
    // A valid address does not save a line with a bad amount: no recipient is produced, and the
    // error text is the trimmed line. "99999999999" fails for being above the coin supply.
    for (const char* amount : {"-1", "1e3", "99999999999", "", " ! x"}) {
        const std::string line = kA + ", " + amount;
        check(line, {K::multi, {}, {{0, std::string(trim_line(line))}}});
    }
    // "!" alone on one line leaves the amount field free.
    check(kA + ", !", {K::multi, {{addr(kA), std::nullopt}}, {}, true, 0, false});

    // A URI line gives its kind and nothing else: no recipients, no errors and no sum, since its
    // contents are left to the URI handling.
    check("bitcoincash:" + kA + "?amount=1", {K::uri});
    // Without the URI path, a prefixed address is one recipient.
    const PayToParse prefixed = parse_payto("bitcoincash:" + kA, 8, net(), false);
    EXPECT_EQ(prefixed.kind, K::single);
}

// Which URI lines the window's URI handling takes: every one it fills the form from or refuses
// with a reason of its own; a prefixed address still being typed stays with the syntax.
TEST(PayToParse, UriLinesGoToTheWindowUnlessTheirAddressIsUnfinished) {
    const std::string uri = "bitcoincash:" + kA;
    // For a known scheme, any query is enough, even one whose amount is empty, negative or
    // repeated. Without a query the address must be complete. An unknown scheme and a bare address
    // are not taken.
    const std::pair<std::string, bool> cases[] = {
        {uri, true},
        {uri + "?amount=1\r", true},
        {uri + "?amount=-1", true},
        {uri + "?amount=1e-3", true},
        {uri + "?amount=", true},
        {uri + "?amount=1&amount=2", true},
        {uri + "?message=a&memo=b", true},
        {uri + "?other=1", true},
        {"bitcoincash:?r=https://example.invalid/x", true},
        {"cashacct:Alice#101?r=https://example.invalid/x", true},
        // A finished URI whose address is wrong: its query shows the address was done.
        {"bitcoincash:" + kA.substr(0, 20) + "?amount=1", true},
        {"bitcoincash:?amount=1", true},
        {"bitcoincash:" + kA.substr(0, 20), false},
        {"bitcoincash:", false},
        {"cashacct:", false},
        {"BITCOINCASH:qpm2", false},
        {"cashacct:Ali", false},
        {kA, false},
        {"othercoin:" + kA, false},
    };
    for (const auto& [line, taken] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(is_uri_for_window(line, net()), taken);
        // Both functions must give the same answer. Otherwise the parser could leave a line to the
        // window that the window does not take, and the text would be neither a recipient nor a
        // URI.
        EXPECT_EQ(parse_payto(line, 8, net()).kind == PayToParse::Kind::uri, taken);
    }
}

// A lone recipient without an amount has its own kind, and its destination is in "single". Blanks
// around the address, also inside the angle brackets, are ignored, and a name in front does not
// matter.
TEST(PayToParse, SingleRecipients) {
    struct Case {
        std::string text;
        int type;
        // The full script expected for an OP_RETURN line. 6a is the opcode and 05 pushes the five
        // data bytes that follow, so the parser has to add the length itself.
        std::string script_hex; // for scripts
    };
    const Case cases[] = {
        {kA, TYPE_ADDRESS, ""},
        {"  " + kA + "  ", TYPE_ADDRESS, ""},
        {"Alice  <bitcoincash:" + kA + ">", TYPE_ADDRESS, ""},
        {"Alice <  " + kA + " >", TYPE_ADDRESS, ""},
        {"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu", TYPE_ADDRESS, ""},
        {"OP_RETURN 68656c6c6f", TYPE_SCRIPT, "6a0568656c6c6f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PayToParse p = parse_payto(c.text, 8, net());
        ASSERT_EQ(p.kind, PayToParse::Kind::single);
        ASSERT_TRUE(p.single);
        EXPECT_EQ(p.single->type, c.type);
        if (c.type == TYPE_ADDRESS)
            EXPECT_TRUE(p.single->destination == addr(kA) ||
                        p.single->destination == addr("1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu"));
        else
            EXPECT_EQ(bh2u(to_script(p.single->destination)), c.script_hex);
    }
    // Blank text is simply no recipient; tabs and carriage returns count as blanks.
    EXPECT_FALSE(parse_recipient("", net()));
    EXPECT_FALSE(parse_recipient(" \t\r", net()));
}

TEST(PayToParse, AddressFormsOfTheVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    int checked = 0;
    for (const auto& row : v["legacy_translation"]) {
        const std::string full = row["cashaddr"];
        const Address expected = Address::from_string(full, net());
        // Keeps what follows the colon. Without a colon find() gives npos, and adding 1 wraps to
        // 0, so the whole text would be kept.
        const std::string bare = full.substr(full.find(':') + 1);
        std::string upper = full;
        // The cast matters because toupper is undefined for a negative char.
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        // Each address is tried with prefix, without it, in upper case, in legacy form and behind
        // a name. The five texts must lead to the same destination as the full form.
        for (const std::string& form :
             {full, bare, upper, std::string(row["legacy"]), "Bob <" + full + ">"}) {
            // A prefixed line is the URI handling's first (see parse_payto's allow_uri).
            const PayToParse p = parse_payto(form + ", 0.1", 8, net(), false);
            ASSERT_EQ(p.outputs.size(), 1u) << form;
            EXPECT_TRUE(p.outputs[0].destination == Destination(expected)) << form;
        }
        ++checked;
    }
    // An empty vector list would skip the loop and pass without testing anything.
    EXPECT_GT(checked, 0);
}

// The slider has ten positions, 0 to 9, from 1000 to 10000 satoshis per kilobyte. A rate between
// two steps takes the lower one, so 1500 sits at 0. Rates outside the range stay at the nearest
// end: 500 at 0 and 20000 at 9.
TEST(FeeSliderModel, PositionsAndTooltips) {
    // The window's own formatter, with the default of no extra zeros.
    auto fmt = [](int64_t r) { return fee_rate_text(r, 0); };
    const std::pair<int64_t, int> positions[] = {{1500, 0}, {5000, 4},  {20000, 9}, {500, 0},
                                                 {1000, 0}, {10000, 9}, {0, 0}};
    for (const auto& [rate, pos] : positions) {
        const SliderState s = slider_state(rate, std::nullopt, fmt);
        EXPECT_EQ(s.position, pos) << rate;
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.maximum, 9);
    }
    EXPECT_EQ(slider_state(5000, std::nullopt, fmt).tooltip, "Fixed rate: 5.0 sat/byte");
    // A rate of 0 means that none is known, so the tooltip says so rather than showing 0.0.
    EXPECT_EQ(slider_state(0, std::nullopt, fmt).tooltip, "Fixed rate: unknown");
    // A custom rate switches the slider off and parks it at 0 of 1, because the rate no longer
    // comes from a position.
    const SliderState custom = slider_state(3000, 3000, fmt);
    EXPECT_FALSE(custom.enabled);
    EXPECT_EQ(custom.maximum, 1);
    EXPECT_EQ(custom.position, 0);
    EXPECT_EQ(custom.tooltip, "Custom rate: 3.0 sat/byte");
    EXPECT_EQ(position_rate(0), 1000);
    EXPECT_EQ(position_rate(9), 10000);
    EXPECT_EQ(slider_state(1500, std::nullopt, fmt).tooltip, "Fixed rate: 1.5 sat/byte");
    // The tooltip shows the custom 1234 and not the 3000 passed with it, rounded to one decimal.
    EXPECT_EQ(slider_state(3000, 1234, fmt).tooltip, "Custom rate: 1.2 sat/byte");
}

// The rate per thousand bytes is divided by 1000 and rounded to one decimal, with ties going to
// the even digit: 1250 gives 1.2 and 1350 gives 1.4. 999 rounds up to 1.0.
TEST(FeeSliderModel, RatesKeepTheirFractionOfASatoshiPerByte) {
    struct Case {
        int64_t sats_per_kb;
        // Number of decimals to keep, with one as the least. With 2, 1500 is padded to 1.50; with
        // 3, 1234 keeps its full 1.234.
        int num_zeros;
        const char* text;
    };
    const Case cases[] = {
        {1500, 0, "1.5 sat/byte"},   {1000, 0, "1.0 sat/byte"},   {1250, 0, "1.2 sat/byte"},
        {1350, 0, "1.4 sat/byte"},   {999, 0, "1.0 sat/byte"},    {1501, 0, "1.5 sat/byte"},
        {2340, 0, "2.3 sat/byte"},   {500, 0, "0.5 sat/byte"},    {1500, 2, "1.50 sat/byte"},
        {1234, 3, "1.234 sat/byte"}, {20000, 1, "20.0 sat/byte"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fee_rate_text(c.sats_per_kb, c.num_zeros), c.text)
            << c.sats_per_kb << " with " << c.num_zeros << " zeros";
}

class FeePreviewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        // Two coins of 0.6 and 0.4 BCH. The tests rely on the total of 100,000,000 satoshis and on
        // being able to freeze one of the coins.
        wallet = qt::test::funded_wallet(dir.path() / "w", {60'000'000, 40'000'000});
    }
    FeePreviewInput to_dummy(PaymentValue value) {
        FeePreviewInput in;
        in.outputs.push_back({TYPE_ADDRESS, *wallet->dummy_address(), value});
        // Derived from the value, so the flag and the output can't disagree about a spend of
        // everything.
        in.max = std::holds_alternative<SpendMax>(value);
        // The coins are read at the time of this call, so a change to what is frozen has to come
        // before it to have an effect.
        in.coins = wallet->get_spendable_coins(std::nullopt, *config);
        return in;
    }
    // Declared first and so destroyed last, after the wallet and the configuration that use paths
    // inside it.
    TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Abstract_Wallet> wallet;
};

// One wallet goes through four previews: a fixed amount, the maximum, a typed fee and too little
// money. The order matters, because the freeze before the last one lowers what can be spent.
TEST_F(FeePreviewTest, FeesMaxAndMissingFunds) {
    const FeePreviewResult paid = run_fee_preview(to_dummy(int64_t(50'000'000)), *wallet, *config);
    ASSERT_TRUE(paid.built);
    EXPECT_GT(*paid.fee, 0);
    // The user gave the amount, so the preview has none to fill in. Only the spend of everything
    // below returns one.
    EXPECT_FALSE(paid.shown_amount);
    ASSERT_TRUE(paid.rate);
    EXPECT_GE(*paid.rate, Decimal(int64_t(1)));

    const FeePreviewResult max = run_fee_preview(to_dummy(SpendMax{}), *wallet, *config);
    ASSERT_TRUE(max.built);
    // Spending everything uses both coins and leaves no change, so the amount is their total less
    // the fee.
    EXPECT_EQ(*max.shown_amount, 100'000'000 - *max.fee);

    // A fee the user typed is what the spend pays (plus what rounding the change leaves).
    FeePreviewInput typed = to_dummy(int64_t(50'000'000));
    typed.fee_frozen = true;
    typed.frozen_fee = 777;
    const int64_t typed_fee = *run_fee_preview(typed, *wallet, *config).fee;
    EXPECT_GE(typed_fee, 777);
    EXPECT_LT(typed_fee, 777 + 1000);
    // Shows that the typed fee was used, since the same payment got a different fee when the
    // preview chose it.
    EXPECT_NE(typed_fee, *paid.fee);

    wallet->set_frozen_state({wallet->get_receiving_addresses()[1]}, true); // the 0.4 coin
    // 0.8 BCH is below the wallet's total of 1.0 but above the 0.6 left after the freeze. The
    // spend fails for the frozen coin alone, which is what the status text must explain.
    FeePreviewInput short_of = to_dummy(int64_t(80'000'000));
    short_of.coins = wallet->get_spendable_coins(std::nullopt, *config);
    const FeePreviewResult r = run_fee_preview(short_of, *wallet, *config);
    EXPECT_FALSE(r.built);
    EXPECT_TRUE(r.not_enough_funds);
    const Balance frozen = wallet->get_frozen_balance();
    PreviewStatusInput st;
    st.not_enough_funds = true;
    // The frozen coin may be in any of the three states, so they are added up before the text is
    // made.
    st.frozen_balance = frozen.confirmed + frozen.unconfirmed + frozen.unmatured;
    const PreviewStatus s =
        preview_status(st, "BCH", [](int64_t v) { return format_satoshis_plain(v, 8); });
    EXPECT_EQ(s.text, "Not enough funds (0.4 BCH are frozen)");
    EXPECT_EQ(s.amount, FieldColour::red);
    EXPECT_EQ(s.fee, FieldColour::red);
}

// A text message may hold 220 bytes: 220 letters fit and one more is refused. The failure is
// returned as a flag, apart from the one for missing funds.
TEST_F(FeePreviewTest, OpReturnLimits) {
    auto with = [&](std::string text, bool raw) {
        FeePreviewInput in = to_dummy(int64_t(10'000'000));
        in.op_return = OpReturnInput{std::move(text), raw};
        return run_fee_preview(in, *wallet, *config);
    };
    const FeePreviewResult fits = with(std::string(220, 'x'), false);
    EXPECT_TRUE(fits.built);
    EXPECT_FALSE(fits.op_return_toolong);
    const FeePreviewResult text = with(std::string(221, 'x'), false);
    EXPECT_TRUE(text.op_return_toolong);
    // Plain text leaves this empty, and the status line then uses its standard sentence about 220
    // bytes.
    EXPECT_EQ(text.op_return_toolong_text, "");
    PreviewStatusInput st;
    st.op_return_toolong = true;
    EXPECT_EQ(preview_status(st, "BCH", {}).text,
              "OP_RETURN message too large, needs to be no longer than 220 bytes");
    // A raw script has its own limit, and its error says which.
    std::string script;
    // Each "51" is one byte in hex, so the script is 224 bytes long, just enough to be too large.
    for (int i = 0; i < 224; ++i)
        script += "51";
    const FeePreviewResult raw = with(script, true);
    EXPECT_TRUE(raw.op_return_toolong);
    EXPECT_NE(raw.op_return_toolong_text, "");
    st.op_return_toolong_text = raw.op_return_toolong_text;
    st.not_enough_funds = true;
    // Several problems share one line: the OP_RETURN error comes first and the missing funds
    // follow after a comma.
    EXPECT_EQ(preview_status(st, "BCH", {}).text,
              raw.op_return_toolong_text + ", Not enough funds");
    // Text that is not hex is neither too long nor short of funds, so its reason arrives in
    // status_text.
    const FeePreviewResult bad = with("zz", true);
    EXPECT_FALSE(bad.built);
    EXPECT_NE(bad.status_text, "");
}

// Blue marks a value that the user did not type. The edits build up on one input: once the amount
// is edited it turns normal while the fee is still blue, then the fee follows. Missing funds are
// added last.
TEST(PreviewStatus, ColoursFollowWhatTheUserEdited) {
    PreviewStatusInput in;
    EXPECT_EQ(preview_status(in, "BCH", {}).amount, FieldColour::blue);
    in.amount_edited = true;
    PreviewStatus s = preview_status(in, "BCH", {});
    EXPECT_EQ(s.amount, FieldColour::normal);
    EXPECT_EQ(s.fee, FieldColour::blue);
    in.fee_edited = true;
    s = preview_status(in, "BCH", {});
    EXPECT_EQ(s.fee, FieldColour::normal);
    in.not_enough_funds = true;
    // Extra text goes in brackets after the funds message, where the frozen balance is shown in
    // the other test.
    in.extra = "more";
    EXPECT_EQ(preview_status(in, "BCH", {}).text, "Not enough funds (more)");
}

// The contact's type decides the text. A plain address gets its name in front, and an openalias
// contact gives its alias alone. The cash account types also need the account's info, for the
// emoji.
TEST(SendTexts, ContactCompletions) {
    const cashacct::Info info("Alice", Address::from_string(kA, net()), 101, "1234567890",
                              "\xF0\x9F\x90\xB8", std::string(64, 'a'));
    const std::string full = Address::from_string(kA, net()).to_ui_string();
    EXPECT_EQ(contact_payto_text({"Bob", kA, "address"}, std::nullopt), "Bob  <" + kA + ">");
    EXPECT_EQ(contact_payto_text({"Carol", "carol.example.com", "openalias"}, std::nullopt),
              "carol.example.com");
    EXPECT_EQ(contact_payto_text({"Alice#101;", full, "cashacct"}, info),
              "Alice#101;  \xF0\x9F\x90\xB8  <" + full + ">");
    EXPECT_EQ(contact_payto_text({"Alice#101;", full, "cashacct_W"}, info),
              "Alice#101;  \xF0\x9F\x90\xB8   [Mine] <" + full + ">");
    // Without the info there is no completion, and the last type gives none even when the info is
    // there.
    EXPECT_EQ(contact_payto_text({"Alice#101;", full, "cashacct"}, std::nullopt), std::nullopt);
    EXPECT_EQ(contact_payto_text({"Alice#101;", full, "cashacct_T"}, info), std::nullopt);
}

TEST(SendTexts, SpendFromRow) {
    const Coin c{Address::from_string(kA, net()),
                 1000,
                 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                 3,
                 50,
                 false,
                 false,
                 std::nullopt};
    // The visible text shortens the hash to its first and last 10 characters, which may not be
    // unique. The name keeps the whole hash and the output index, so it still identifies the coin.
    const SpendFromRow row = spend_from_row(c);
    EXPECT_EQ(row.text, "0123456789...6789abcdef:3\t" + c.address.to_ui_string());
    EXPECT_EQ(row.name, c.prevout_hash + ":3");
}

TEST(PayToResolve, OpenAliasKeysAndCashAccountLines) {
    // A key needs a dot and no blank inside; blanks around it are trimmed. Text in the form of a
    // name with angle brackets gives no key.
    EXPECT_EQ(openalias_key("  alice.example.com ", net()), "alice.example.com");
    for (const char* no : {"alice", "alice example.com", "Alice <alice.example.com>", ""})
        EXPECT_EQ(openalias_key(no, net()), std::nullopt) << no;
    // Beginning with a valid address does not rule out a key, as the text as a whole is not an
    // address.
    EXPECT_EQ(openalias_key(kA + ".x", net()), kA + ".x");
    EXPECT_EQ(openalias_key("bitcoincash:" + kA + ", 1.5", net()), std::nullopt);

    struct Case {
        const char* line;
        const char* name;
        // Text after the first comma, trimmed. A line with a second comma has no amount, and the
        // rewritten line drops what followed the name.
        std::optional<std::string> amount;
        const char* rewritten;
    };
    // The rewritten line takes name, emoji and address from here, not from what was typed. That is
    // why the emoji typed in front of the name in the last case does not appear twice.
    const ResolvedAccount acct{"Alice#101;", "\xF0\x9F\x90\xB8", "bitcoincash:qq"};
    const Case cases[] = {
        {"Alice#101", "Alice#101", std::nullopt, "Alice#101; \xF0\x9F\x90\xB8 <bitcoincash:qq>"},
        {" Alice#101, 0.5 ", "Alice#101", "0.5",
         "Alice#101; \xF0\x9F\x90\xB8 <bitcoincash:qq>, 0.5"},
        {"Alice#101 ,0.5", "Alice#101", "0.5", "Alice#101; \xF0\x9F\x90\xB8 <bitcoincash:qq>, 0.5"},
        {"\xF0\x9F\x90\xB8"
         "Alice#101,, x",
         "\xF0\x9F\x90\xB8"
         "Alice#101",
         std::nullopt, "Alice#101; \xF0\x9F\x90\xB8 <bitcoincash:qq>"},
    };
    for (const Case& c : cases) {
        const CashAcctLine split = cashacct_split_line(c.line);
        EXPECT_EQ(split.name, c.name) << c.line;
        EXPECT_EQ(split.amount, c.amount) << c.line;
        // The typed amount is put back behind the resolved address, always as ", 0.5" however the
        // blanks stood around the comma.
        EXPECT_EQ(cashacct_rewrite_line(split, acct), c.rewritten) << c.line;
    }
}

} // namespace
} // namespace zelvar::qt::core
