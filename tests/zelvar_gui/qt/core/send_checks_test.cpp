// The send flow's pure parts: the recipient checks, the list of bad pay-to lines, the
// confirmation lines, the refusal text and the donation choices with their URI.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/tx_builder.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar_gui/qt/core/donation.h"
#include "zelvar_gui/qt/core/send_checks.h"

namespace zelvar::qt::core {
namespace {

// The hash is 20 copies of one byte: different fills give different addresses, and the same fill
// in p2sh and p2pkh gives two kinds of address over one hash.
Address p2sh(uint8_t fill) { return Address(bytes(20, fill), Address::ADDR_P2SH); }
Address p2pkh(uint8_t fill) { return Address(bytes(20, fill), Address::ADDR_P2PKH); }
std::string legacy(const Address& a, const ChainParams& chain) {
    return a.to_string(Address::FMT_LEGACY, chain);
}

// A legacy script address has the same form on Bitcoin, where it may wrap a segwit script, so
// these are the ones picked out. The cash form of the same hash is not reported, and neither is a
// legacy public key hash address. The text returned is the bare address, without blanks, prefix,
// name or amount.
TEST(SendChecks, SegwitSuspectsAreLegacyScriptAddressesOfTheLine) {
    const std::string main3 = legacy(p2sh(7), MainNet);
    const std::string test2 = legacy(p2sh(7), TestNet);
    const std::string cash_p2sh = p2sh(7).to_cashaddr(MainNet);
    const std::string main1 = legacy(p2pkh(7), MainNet);
    // The cases below depend on these leading characters: "3" for the main network and "2" for the
    // test network. If the encoding changed, the test stops here instead of failing in a less
    // clear way.
    ASSERT_EQ(main3.front(), '3');
    ASSERT_EQ(test2.front(), '2');
    struct Case {
        std::vector<std::string> lines;
        const ChainParams* chain;
        std::vector<std::string> suspects;
    };
    const Case cases[] = {
        {{main3}, &MainNet, {main3}},
        {{"  " + main3 + "  "}, &MainNet, {main3}},
        // Prefix (any case) and amount are cut before the test.
        {{"BitcoinCash:" + main3 + ", 0.5"}, &MainNet, {main3}},
        // A completion's name does not hide the address it pays.
        {{"Shop  <" + main3 + ">"}, &MainNet, {main3}},
        {{"Shop  <" + main3 + ">, 1"}, &MainNet, {main3}},
        {{test2}, &TestNet, {test2}},
        // A test-network "2…" on the main network is no address; nor is "3…" garbage.
        {{test2}, &MainNet, {}},
        {{"3notanaddress"}, &MainNet, {}},
        {{cash_p2sh}, &MainNet, {}},
        {{main1}, &MainNet, {}},
        {{main3 + ", 1", main1 + ", 2", main3 + ", 3"}, &MainNet, {main3, main3}},
    };
    // Results follow the order of the lines and keep duplicates: in the last case the address on
    // lines one and three is returned twice, and the line between them is skipped.
    for (const Case& c : cases)
        EXPECT_EQ(segwit_suspects(c.lines, *c.chain), c.suspects) << c.lines.front();
}

// The order of the lines decides, not the kind of address: a script address on the first line wins
// over a public key hash address on the second. Cash addresses and text that does not parse are
// passed over, and with nothing legacy left the result is empty.
TEST(SendChecks, FirstLegacyFindsTheFirstLegacyAddressOfAnyKind) {
    const std::string main1 = legacy(p2pkh(1), MainNet);
    const std::string main3 = legacy(p2sh(2), MainNet);
    const std::string cash = p2pkh(1).to_cashaddr(MainNet);
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> first;
    };
    const Case cases[] = {
        {{cash}, std::nullopt},
        {{cash + ", 1", main1 + ", 2"}, main1},
        {{main3 + ", 1", main1 + ", 2"}, main3},
        {{"Name  <" + main1 + ">"}, main1},
        {{"bitcoincash:" + cash}, std::nullopt},
        {{"nonsense"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_legacy(c.lines, MainNet), c.first) << c.lines.front();
}

TEST(SendChecks, InvalidLinesAreNumberedFromOne) {
    // The stored indexes count from zero, so 0 prints as #1 and 2 as #3. The last entry also ends
    // with a line break.
    EXPECT_EQ(invalid_lines_text({{0, "foo"}, {2, "bar, x"}}),
              "Invalid lines found:\n\nLine #1: foo\nLine #3: bar, x\n");
}

// Prints raw satoshis, so the expected lines do not depend on a display unit.
std::string units(int64_t v) { return std::to_string(v) + " sat"; }

// The parameter type makes the braces a list of outputs, so a case with a single output gives a
// vector of one element.
std::vector<TxOutput> outputs_of(std::initializer_list<TxOutput> list) { return list; }

// The amount and the fee come first, in that order, and warnings follow. Each case compares the
// complete list, so an extra or missing warning fails as well as a wrong text.
TEST(SendChecks, ConfirmationLines) {
    const TxOutput to_a{TYPE_ADDRESS, p2pkh(1), 50'000'000};
    const TxOutput change{TYPE_ADDRESS, p2pkh(2), 9'000'000};
    const TxOutput op_return = OPReturn::output_for_stringdata("hello");
    const TxOutput raw_with_value{TYPE_SCRIPT, ScriptOutput::from_string("cafe"), 1234};
    const std::string low = "Warning: You're using a fee of less than 1.0 sats/B. It may take a "
                            "very long time to confirm.";
    const std::string opr = "You are using an OP_RETURN message. This gets permanently written to "
                            "the blockchain.";
    struct Case {
        const char* name;
        // Chooses the source of the first line. With it set, the sum of the transaction's outputs
        // is printed: 50,000,000 + 9,000,000 = 59,000,000, although the form holds 1. Without it,
        // the typed 50,000,000 is printed and the change is left out.
        bool max;
        int64_t form_amount;
        int64_t fee;
        size_t size;
        // An additional fee gets its own line after the mining fee and is not added to it: the
        // case with 777 still shows a mining fee of 500.
        std::optional<int64_t> extra;
        std::vector<TxOutput> outputs;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"plain",
         false,
         50'000'000,
         226,
         226,
         std::nullopt,
         outputs_of({to_a, change}),
         {"Amount to be sent: 50000000 sat", "Mining fee: 226 sat"}},
        // Max names what the transaction pays out, not the typed amount.
        {"max",
         true,
         1,
         300,
         226,
         std::nullopt,
         outputs_of({to_a, change}),
         {"Amount to be sent: 59000000 sat", "Mining fee: 300 sat"}},
        {"low fee",
         false,
         50'000'000,
         225,
         226,
         std::nullopt,
         outputs_of({to_a}),
         {"Amount to be sent: 50000000 sat", "Mining fee: 225 sat", low}},
        {"extra fee",
         false,
         50'000'000,
         500,
         226,
         777,
         outputs_of({to_a}),
         {"Amount to be sent: 50000000 sat", "Mining fee: 500 sat", "Additional fees: 777 sat"}},
        // Any OP_RETURN output is confirmed, whatever the setting.
        {"op_return",
         false,
         50'000'000,
         500,
         226,
         std::nullopt,
         outputs_of({to_a, op_return}),
         {"Amount to be sent: 50000000 sat", "Mining fee: 500 sat", opr}},
        {"raw script",
         false,
         1234,
         500,
         226,
         std::nullopt,
         outputs_of({raw_with_value}),
         {"Amount to be sent: 1234 sat", "Mining fee: 500 sat",
          "You are sending 1234 sat to a raw script that is not an address; these coins may be "
          "unspendable or spendable by anyone."}},
    };
    for (const Case& c : cases) {
        ConfirmInputs in;
        in.max = c.max;
        in.form_outputs = {{TYPE_ADDRESS, p2pkh(1), PaymentValue(c.form_amount)}};
        // In the plain and max cases this total differs from the typed amount, which is how those
        // two cases tell the sources apart.
        int64_t total = 0;
        for (const TxOutput& o : c.outputs)
            total += o.value;
        in.output_value = total;
        in.fee = c.fee;
        in.size = c.size;
        in.extra_fee = c.extra;
        in.outputs = c.outputs;
        in.amount_and_units = units;
        EXPECT_EQ(confirmation_lines(in), c.lines) << c.name;
    }
    // An OP_RETURN that burns coins gets both lines.
    TxOutput burning = op_return;
    // A value above zero on an OP_RETURN output means coins that can't be spent again, so the raw
    // script warning joins the message warning.
    burning.value = 5;
    ConfirmInputs in;
    in.outputs = {burning};
    // With a fee of 100 for 10 bytes the rate is 10 satoshis per byte. That keeps the low fee
    // warning out, so the two warnings sit at indexes 2 and 3.
    in.size = 10;
    in.fee = 100;
    in.amount_and_units = units;
    const auto lines = confirmation_lines(in);
    // Stops the test before the indexes below could run past the end.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], opr);
    EXPECT_NE(lines[3].find("You are sending 5 sat to a raw script"), std::string::npos);
}

// Exactly one satoshi per byte is not low: 226 for 226 bytes passes, 225 does not. A zero fee
// counts as low.
TEST(SendChecks, LowFeeIsBelowOneSatoshiPerByte) {
    EXPECT_TRUE(is_low_fee(225, 226));
    EXPECT_FALSE(is_low_fee(226, 226));
    EXPECT_TRUE(is_low_fee(0, 1));
}

TEST(SendChecks, StripErrorPrefixOnlyAtTheStart) {
    // The match is case-sensitive and removes one prefix at most, so "error: error: x" keeps its
    // second one.
    const std::pair<const char*, const char*> cases[] = {
        {"error: x", "x"},
        {"error: error: x", "error: x"},
        {"x error: y", "x error: y"},
        {"Error: x", "Error: x"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(strip_error_prefix(in), out) << in;
}

TEST(SendChecks, SpendShapeIsSharedByCopiesAndFollowsTheOutputs) {
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'c'), 1, zelvar::test::test_pubkey(3));
    b.add_output(p2pkh(4), 1000);
    // The reference taken next points into this object, so the pointer has to stay in scope until
    // the end of the test.
    const TransactionPtr built = b.build();
    Transaction& a = *built;
    // The shape is read from the lists, so two copies of one transaction agree.
    const TransactionPtr copy = a.clone();
    EXPECT_EQ(spend_shape(a), spend_shape(*copy));
    // The output goes into one of the two transactions. If the clone shared its output list with
    // the original, both shapes would change together and the comparison below would fail.
    a.edit_outputs().push_back({TYPE_ADDRESS, p2pkh(1), 5});
    EXPECT_NE(spend_shape(a), spend_shape(*copy));
}

// A server choice needs a text that parses as an address; otherwise it is left out without an
// error. Plug-in choices follow it in their given order. The descriptions are what must be unique,
// since one address may serve several choices.
TEST(Donation, ChoicesFromTheServerAndPlugins) {
    const Address server = p2pkh(9);
    const Address plugin = p2pkh(8);
    const std::string server_text = server.to_ui_string(MainNet);
    struct Case {
        const char* name;
        std::optional<std::string> server_address;
        // In the long case the entry without a name is dropped, and so is the second "Fusion",
        // although its address differs. Names that begin with "Blockchain Server" in either case
        // are dropped too, so a plug-in can't pass for the server. "Pool" stays even though it
        // pays the server's address.
        std::vector<std::pair<std::string, Address>> plugins;
        std::vector<std::string> descriptions;
    };
    const Case cases[] = {
        {"none", std::nullopt, {}, {}},
        {"server only", server_text, {}, {"Blockchain Server: host.example"}},
        {"a server text that is no address", std::string("nonsense&amount=5"), {}, {}},
        {"plug-ins",
         server_text,
         {{"Fusion", plugin},
          {"", plugin},
          {"Fusion", server},
          {"BLOCKCHAIN SERVER: other", plugin},
          {"blockchain server", plugin},
          {"Pool", server}},
         {"Blockchain Server: host.example", "Fusion", "Pool"}},
    };
    for (const Case& c : cases) {
        const auto choices =
            collect_donation_choices("host.example", c.server_address, c.plugins, MainNet);
        std::vector<std::string> descriptions;
        for (const DonationChoice& d : choices)
            descriptions.push_back(d.description);
        EXPECT_EQ(descriptions, c.descriptions) << c.name;
    }
    // The cases above compare descriptions alone; here the addresses are matched to their
    // positions, server first.
    const auto choices = collect_donation_choices("h", server_text, {{"Fusion", plugin}}, MainNet);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_EQ(choices[0].address, server);
    EXPECT_EQ(choices[1].address, plugin);
}

// The description holds characters with a meaning in a URI. Unescaped, "&amount=5" would become an
// amount parameter and "#" would start a fragment. Reading the URI back must give the same
// message, no amount and no left-over parameters.
TEST(Donation, TheDescriptionStaysInsideTheMessage) {
    const Address a = p2pkh(9);
    const std::string uri = donation_uri(a, "evil.example&amount=5#x%", MainNet);
    const parsed_uri parsed = parse_URI(uri, {}, &MainNet, true);
    EXPECT_FALSE(parsed.amount);
    EXPECT_EQ(parsed.address, a.to_ui_string(MainNet));
    EXPECT_EQ(parsed.message, "Donation for evil.example&amount=5#x%");
    EXPECT_TRUE(parsed.extra.empty());
}

} // namespace
} // namespace zelvar::qt::core
