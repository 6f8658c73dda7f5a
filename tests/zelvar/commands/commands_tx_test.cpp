// The payment, transaction, key and history commands offline: on the history fixture (99,000
// confirmed at 1/0, 1 unconfirmed at 0/1), on an empty restored wallet and without a wallet.
// Results are decoded and checked with the transaction layer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/fake_openalias.h"
#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/decimal.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/commands/commands.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

using zelvar::Address;
using zelvar::CallArgs;
using zelvar::Commands;
using zelvar::json;
using zelvar::Transaction;
using zelvar::TransactionPtr;
using zelvar::test::HistoryFixture;

// Written without the "bitcoincash:" prefix, as a user may type it. Checks therefore compare with
// address(kX), or with its to_ui_string(), and not with this text.
constexpr const char* kX = "qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr";
constexpr const char* kWif = "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ";
// Restores a wallet that holds no coins, so a payment from it can get no further than the checks
// made before coin selection.
constexpr const char* kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                               "abandon abandon abandon about";

// Fixes the caught type to std::exception, so the tests compare refusals by their message,
// whichever exception class derived from it a command throws.
std::string error_of(const std::function<void()>& fn) {
    return zelvar::test::error_of<std::exception>(fn);
}

Address address(const std::string& text) { return Address::from_string(text); }

// Adds up the outputs whose destination holds an Address equal to the given one. Other
// destinations, such as an OP_RETURN script, fail the get_if and are passed over. Several outputs
// to one address add up, and an address that isn't paid gives 0.
int64_t paid_to(const Transaction& tx, const Address& a) {
    int64_t sum = 0;
    for (const auto& out : tx.outputs())
        if (const Address* d = std::get_if<Address>(&out.destination); d && *d == a)
            sum += out.value;
    return sum;
}

// Inputs minus outputs, in satoshis. It needs the value of each input, so it is meant for unsigned
// results, which carry the values. A complete transaction must have them filled in first.
int64_t fee_of(const Transaction& tx) {
    int64_t in = 0, out = 0;
    for (const auto& i : tx.inputs())
        in += i.value.value();
    for (const auto& o : tx.outputs())
        out += o.value;
    return in - out;
}

// Records every sign_tx call.
class SignRecorder : public zelvar::BasePlugin {
  public:
    SignRecorder(const std::shared_ptr<zelvar::Plugins>& parent,
                 std::shared_ptr<zelvar::SimpleConfig> config, std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        // Registers in the constructor, so the hook is in place as soon as the factory has built
        // the plugin.
        add_hook(zelvar::hooks::sign_tx, &SignRecorder::sign_tx);
    }
    // Whether the transaction is complete has to be noted here, during the call, because signing
    // changes it afterwards. The stored Transaction pointer may outlive its object, so use it as
    // an identity and don't follow it.
    void sign_tx(zelvar::Abstract_Wallet& wallet, Transaction& tx) {
        calls.emplace_back(&wallet, &tx);
        complete_when_seen.push_back(tx.is_complete());
    }
    // Static because the plugin object is created through the factory and the test holds no
    // pointer to it. The records outlive any instance, so a test must clear both lists before it
    // counts.
    static inline std::vector<std::pair<zelvar::Abstract_Wallet*, Transaction*>> calls;
    static inline std::vector<bool> complete_when_seen;
};

// An alias answer that DNSSEC did not validate.
class UnvalidatedAlias : public zelvar::Contacts {
  public:
    // Answers for the one text "name" and hands the rest to the base class, so ordinary payee
    // texts still take the normal path.
    json resolve(const std::string& text) override {
        if (text != "name")
            return Contacts::resolve(text);
        return json{{"address", kX}, {"type", "openalias"}, {"name", "name"}, {"validated", false}};
    }
};

// Runs payment commands against the history fixture's wallet. GoogleTest builds a new fixture
// object for each test, so a transaction added to the wallet in one test is not seen by the next.
class PaymentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config = zelvar::test::temp_config(tmp);
        cmds = std::make_unique<Commands>(config, fx.wallet, nullptr);
    }
    // Calls a command by its name with positional and keyword arguments, so the argument handling
    // of call() is tested too. A command that returns no result makes value() throw, which fails
    // the test.
    json run(const std::string& name, std::vector<json> args, std::map<std::string, json> kw = {}) {
        return cmds->call(name, CallArgs(std::move(args), std::move(kw))).value();
    }
    // The decoded transaction of a result, with the inputs' values of an unsigned one.
    static TransactionPtr decoded(const json& result) {
        return std::make_shared<Transaction>(result.at("hex").get<std::string>());
    }

    zelvar::test::UtcCLocale locale;
    zelvar::test::TempDir tmp;
    HistoryFixture fx;
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::unique_ptr<Commands> cmds;
};

TEST_F(PaymentTest, UnsignedAndSignedPaymentsAreExactAndFireTheHook) {
    // The key is "use_" followed by the plugin name passed to create below. It is set first, so
    // that the plugin counts as enabled when the plugins are created.
    config->set_key("use_signrecorder", true);
    zelvar::PluginFactory factory = [](const std::shared_ptr<zelvar::Plugins>& parent,
                                       const std::shared_ptr<zelvar::SimpleConfig>& c,
                                       const std::string& n) {
        return std::make_shared<SignRecorder>(parent, c, n);
    };
    // "cmdline" has to agree in three places: this list, the second argument of create and the key
    // under which the factory is stored.
    json meta = {{"fullname", "Sign"}, {"description", "d"}, {"available_for", {"cmdline"}}};
    auto plugins = zelvar::Plugins::create(config, "cmdline",
                                           {{"signrecorder", meta, {{"cmdline", factory}}}});
    SignRecorder::calls.clear();
    SignRecorder::complete_when_seen.clear();

    // 0.0003 is 30000 exactly; as a binary fraction it would truncate to 29999.
    json unsigned_result = run("payto", {kX, "0.0003"}, {{"fee", "0.00001"}, {"unsigned", true}});
    EXPECT_FALSE(unsigned_result.at("complete").get<bool>());
    auto tx = decoded(unsigned_result);
    EXPECT_EQ(paid_to(*tx, address(kX)), 30000);
    EXPECT_EQ(fee_of(*tx), 1000);
    // An unsigned payment doesn't reach the signing step. This is checked before the signed run,
    // since the list keeps growing and the later check expects exactly one call.
    EXPECT_TRUE(SignRecorder::calls.empty());

    // Same payee, amount and fee as the unsigned run. The wallet has not changed in between, so
    // the same coins are chosen, which the copying of values below relies on.
    json signed_result = run("payto", {kX, "0.0003"}, {{"fee", "0.00001"}});
    EXPECT_TRUE(signed_result.at("complete").get<bool>());
    ASSERT_EQ(SignRecorder::calls.size(), 1u);
    EXPECT_EQ(SignRecorder::calls[0].first, fx.wallet.get());
    // The hook sees the transaction before it is signed.
    EXPECT_EQ(SignRecorder::complete_when_seen, std::vector<bool>{false});
    auto stx = decoded(signed_result);
    EXPECT_EQ(paid_to(*stx, address(kX)), 30000);
    // The complete form carries no values: take them from the unsigned twin of the same coins.
    ASSERT_EQ(stx->inputs().size(), tx->inputs().size());
    // Pairs the inputs by position, so both transactions must list their coins in the same order.
    for (size_t i = 0; i < stx->inputs().size(); ++i)
        stx->edit_inputs()[i].value = tx->inputs()[i].value;
    // The signed digest on Bitcoin Cash covers the value of the coin being spent, so the
    // signatures can be verified only after the values are restored. An empty text means that no
    // fault was found.
    EXPECT_EQ(zelvar::test::signature_faults(*stx), "");
    plugins->stop();
    plugins->join();
}

TEST_F(PaymentTest, OutputsFeesAndOptions) {
    // One of the wallet's own receiving addresses, used further down as an explicit change
    // address.
    const Address change5 = fx.wallet->get_receiving_addresses().at(5);
    // The address that holds the confirmed coin of 99,000. Naming it as the source keeps the coin
    // of 1 out of the payment.
    const std::string from = fx.change0.to_ui_string();
    struct Row {
        std::string what;
        std::vector<json> args;
        std::map<std::string, json> kw;
        std::function<void(Transaction&)> check;
    };
    // Each row asks for an unsigned transaction, either through this base or by itself, because
    // fee_of needs the input values.
    const std::map<std::string, json> base = {{"fee", "0.00001"}, {"unsigned", true}};
    // Works on a copy, so the rows don't affect each other. An extra key that is also in the base
    // replaces the base's value.
    auto with = [&](std::map<std::string, json> extra) {
        auto kw = base;
        for (auto& [k, v] : extra)
            kw[k] = v;
        return kw;
    };
    // Reads output 0, so the OP_RETURN rows also require that output to come before the payee and
    // the change.
    auto first_script = [](Transaction& tx) {
        return Transaction::pay_script(tx.outputs().at(0).destination);
    };
    // In the scripts, 6a is the OP_RETURN opcode. Raw data follows it unchanged, so 6869 gives
    // 6a6869 with no push length added. Text is pushed with its length in bytes: "hi", a space and
    // the check mark are 2 + 1 + 3 = 6 bytes, hence 6a, 06 and then the six bytes.
    const std::vector<Row> rows = {
        {"raw OP_RETURN is trimmed",
         {kX, "0.0003"},
         with({{"op_return_raw", " 6869 "}}),
         [&](Transaction& tx) { EXPECT_EQ(first_script(tx), "6a6869"); }},
        {"raw OP_RETURN in either case",
         {kX, "0.0003"},
         with({{"op_return_raw", "DEADbeef"}}),
         [&](Transaction& tx) { EXPECT_EQ(first_script(tx), "6adeadbeef"); }},
        {"text OP_RETURN pushes UTF-8",
         {kX, "0.0003"},
         with({{"op_return", "hi \u2713"}}),
         [&](Transaction& tx) { EXPECT_EQ(first_script(tx), "6a06686920e29c93"); }},
        {"fee rate of the final size",
         {kX, "!"},
         {{"feerate", "1.5"}, {"unsigned", true}, {"from_addr", from}},
         [&](Transaction& tx) {
             // All of one coin, no change: at 1 sat/byte the fee is the estimated size.
             auto at_one = decoded(run(
                 "payto", {kX, "!"}, {{"feerate", "1"}, {"unsigned", true}, {"from_addr", from}}));
             // With one input, one output and no change, both runs build a transaction of the same
             // shape, so the size read from this fee holds for the 1.5 run too.
             const int64_t size = fee_of(*at_one);
             // The helper takes satoshis per 1,000 bytes, so 1.5 sat/byte is written as 1500.
             EXPECT_EQ(fee_of(tx),
                       zelvar::SimpleConfig::estimate_fee_for_feerate(zelvar::Decimal(1500), size));
             // The same fee worked out without the helper, so that an error in the helper can't
             // hide. Integer division rounds down: a size of 201 would give 301.
             EXPECT_EQ(fee_of(tx), size * 3 / 2);
         }},
        {"everything of the source address",
         {kX, "!"},
         with({{"from_addr", " " + from + " "}}),
         [&](Transaction& tx) {
             // Exactly one input shows that the coin of 1 at the other address was left alone. The
             // spaces around the address in the arguments show that it is trimmed.
             ASSERT_EQ(tx.inputs().size(), 1u);
             EXPECT_EQ(tx.inputs()[0].value, 99000);
             ASSERT_EQ(tx.outputs().size(), 1u);
             // The fee of 0.00001 is 1,000 satoshis, and "!" pays out the rest: 99,000 - 1,000 =
             // 98,000.
             EXPECT_EQ(paid_to(tx, address(kX)), 98000);
         }},
        {"change address",
         {kX, "0.0003"},
         with({{"change_addr", change5.to_ui_string()}}),
         [&](Transaction& tx) {
             EXPECT_EQ(paid_to(tx, address(kX)), 30000);
             // The change depends on the coins chosen, so only its presence is checked. From the
             // 99,000 coin alone it would be 99,000 - 30,000 - 1,000 = 68,000.
             EXPECT_GT(paid_to(tx, change5), 0);
         }},
        {"lock time",
         {kX, "0.0003"},
         with({{"locktime", 700000}}),
         [&](Transaction& tx) { EXPECT_EQ(tx.locktime(), 700000u); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto tx = decoded(run("payto", r.args, r.kw));
        r.check(*tx);
    }

    // Two payees; "!" takes the rest, so there is no change.
    const Address y = zelvar::test::foreign_address(3);
    auto many = decoded(
        run("paytomany",
            {json::array({json::array({kX, "0.0001"}), json::array({y.to_ui_string(), "!"})})},
            {{"unsigned", true}}));
    ASSERT_EQ(many->outputs().size(), 2u);
    EXPECT_EQ(paid_to(*many, address(kX)), 10000);
    // Without from_addr both coins are spent, the unconfirmed one included: 99,000 + 1 = 99,001.
    // No fee was given, so the expected amount is worked out from the fee the command chose.
    EXPECT_EQ(paid_to(*many, y), 99001 - 10000 - fee_of(*many));
    EXPECT_GT(fee_of(*many), 0);
}

TEST_F(PaymentTest, AddtransactionShowsItInTheHistory) {
    json r = run("payto", {kX, "0.0003"}, {{"fee", "0.00001"}, {"addtransaction", true}});
    // The payment is signed, because value() needs a txid and a transaction has a final one once
    // it is complete.
    const std::string txid = Transaction(r.at("hex").get<std::string>()).txid().value();
    bool found = false;
    for (const auto& row : fx.wallet->get_history())
        found = found || row.tx_hash == txid;
    EXPECT_TRUE(found);
}

TEST_F(PaymentTest, RefusalsComeBeforeAnyCoinIsChosen) {
    // On an empty wallet a check made after coin selection would read "not enough funds".
    auto empty = zelvar::restore_wallet_from_text(kWords, tmp.path() / "empty").wallet;
    // Payee texts that are no address are looked up as aliases: here without DNS.
    zelvar::test::FakeDns dns;
    // With no records in the fake DNS, "nosuchname" ends in the alias refusal and no real lookup
    // is made.
    empty->contacts = std::make_shared<zelvar::Contacts>(empty->storage_ptr(), dns.query());
    Commands on_empty(config, empty, nullptr);
    struct Row {
        std::vector<json> args;
        std::map<std::string, json> kw;
        std::string error;
    };
    // The messages are compared in full. They repeat the amount as it was given, so "-0.5" must
    // come back as "-0.5" and not as a number of satoshis.
    const std::vector<Row> rows = {
        {{kX, "0.001"},
         {{"fee", "0.00001"}, {"feerate", "1"}},
         "Cannot specify both 'fee' and 'feerate' at the same time!"},
        {{kX, "0.001"},
         {{"op_return", "a"}, {"op_return_raw", "00"}},
         "Both op_return and op_return_raw cannot be specified together!"},
        {{kX, "-1"}, {}, "Invalid amount -1: must be greater than zero"},
        {{kX, "0"}, {}, "Invalid amount 0: must be greater than zero"},
        {{kX, "-0.5"}, {}, "Invalid amount -0.5: must be greater than zero"},
        {{kX, "0.001"}, {{"fee", "-0.001"}}, "Invalid fee -0.001: must not be negative"},
        {{kX, "0.001"}, {{"feerate", "-1"}}, "Invalid fee rate -1: must not be negative"},
        {{kX, "0.001"},
         {{"op_return_raw", "ABC"}},
         "op_return_raw must be an even number of hex digits"},
        {{"nosuchname", "0.001"}, {}, "Invalid Bitcoin address or alias nosuchname"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(error_of([&] { on_empty.call("payto", CallArgs(r.args, r.kw)); }), r.error);
    }
    EXPECT_EQ(
        error_of([&] {
            // The first payee is valid and the second is not, so the amounts of the whole list
            // must be checked before coins are chosen. The bad amount is a JSON number here and
            // gives the same message as the text "-1" above.
            const json outputs = json::array({json::array({kX, "0.001"}), json::array({kX, -1})});
            on_empty.call("paytomany", CallArgs(std::vector<json>{outputs}));
        }),
        "Invalid amount -1: must be greater than zero");
}

// An alias answer marked as not validated stops the payment unless nocheck is given. With nocheck
// the payment goes to the address from that same answer.
TEST_F(PaymentTest, UnvalidatedAliasNeedsNocheck) {
    fx.wallet->contacts = std::make_shared<UnvalidatedAlias>();
    EXPECT_EQ(error_of([&] {
                  run("payto", {"name", "0.0003"}, {{"fee", "0.00001"}});
              }),
              "cannot verify alias name");
    auto tx = decoded(run("payto", {"name", "0.0003"},
                          {{"fee", "0.00001"}, {"nocheck", true}, {"unsigned", true}}));
    EXPECT_EQ(paid_to(*tx, address(kX)), 30000);
}

TEST_F(PaymentTest, AliasPayeesResolveThroughTheContacts) {
    if (!zelvar::test::txt_reader_present())
        GTEST_SKIP() << "the TXT record reader is not built in";
    zelvar::test::FakeDns dns;
    dns.records["alice.example.test"] = {{zelvar::test::alias_record(kX)}};
    fx.wallet->contacts = std::make_shared<zelvar::Contacts>(fx.wallet->storage_ptr(), dns.query());
    const std::map<std::string, json> kw = {{"fee", "0.00001"}, {"unsigned", true}};
    auto tx = decoded(run("payto", {"alice@example.test", "0.0003"}, kw));
    EXPECT_EQ(paid_to(*tx, address(kX)), 30000);
    // One entry means that one payment makes one lookup. This has to be checked before the runs
    // below add their own.
    EXPECT_EQ(dns.asked, std::vector<std::string>{"alice.example.test"});

    // The record stays the same and only its validation changes, so the refusal below can't come
    // from a missing address. Its message gives the name Alice and not the text that was typed.
    dns.validated = false;
    EXPECT_EQ(error_of([&] {
                  run("payto", {"alice@example.test", "0.0003"}, kw);
              }),
              "cannot verify alias Alice");
    auto with_nocheck = kw;
    with_nocheck["nocheck"] = true;
    tx = decoded(run("payto", {"alice@example.test", "0.0003"}, with_nocheck));
    EXPECT_EQ(paid_to(*tx, address(kX)), 30000);
}

// Splits a payment into two commands: payto builds it unsigned, and signtransaction completes its
// hex with the wallet's keys. The signed hex then goes through deserialize.
TEST_F(PaymentTest, SignAndDeserializeWithTheWallet) {
    json unsigned_result = run("payto", {kX, "0.0003"}, {{"fee", "0.00001"}, {"unsigned", true}});
    json signed_result = run("signtransaction", {unsigned_result.at("hex")});
    EXPECT_TRUE(signed_result.at("complete").get<bool>());

    json d = run("deserialize", {signed_result.at("hex")});
    bool has_x = false;
    for (const json& out : d.at("outputs"))
        has_x = has_x || out.at("address") == address(kX).to_ui_string();
    EXPECT_TRUE(has_x);
    for (const json& in : d.at("inputs")) {
        const std::string sig = in.at("signatures").at(0).get<std::string>();
        // The last byte of a signature is its hash type. 41 hex is SIGHASH_ALL (01) combined with
        // the fork flag (40) that Bitcoin Cash requires.
        EXPECT_EQ(sig.substr(sig.size() - 2), "41");
    }
}

// ---------------------------------------------------------------------------------------------
// Keys and scripts, without a wallet

class KeyCommands : public ::testing::Test {
  protected:
    json run(const std::string& name, std::vector<json> args, std::map<std::string, json> kw = {}) {
        return cmds.call(name, CallArgs(std::move(args), std::move(kw))).value();
    }
    zelvar::test::TempDir tmp;
    // Members are initialised in the order they are declared: the config uses tmp and cmds uses
    // the config, so these three lines must keep their order.
    std::shared_ptr<zelvar::SimpleConfig> config = zelvar::test::temp_config(tmp);
    Commands cmds{config, nullptr, nullptr};
};

TEST_F(KeyCommands, SerializeSignsAndKeepsTheKeyOut) {
    // The input carries its own private key, which is why no wallet is needed. The 10,000 satoshis
    // between input and output are the fee.
    const json jsontx = {{"inputs",
                          {{{"output", std::string(64, 'a') + ":0"},
                            {"privkey", kWif},
                            {"value", 100000},
                            {"height", 5}}}},
                         {"outputs",
                          {{{"address", "bitcoincash:qp8sfdhgjlq68hlzka9lcsxtcnvuvnd0xqxugfzzc5"},
                            {"value", 90000}}}}};
    json r = run("serialize", {jsontx});
    EXPECT_TRUE(r.at("complete").get<bool>());
    // The whole result is searched as text, so the key is found wherever it might turn up.
    EXPECT_EQ(r.dump().find(kWif), std::string::npos);
    Transaction tx(r.at("hex").get<std::string>());
    // The complete form has lost the input's value, and the signature check needs it.
    tx.edit_inputs()[0].value = 100000;
    EXPECT_EQ(zelvar::test::signature_faults(tx), "");
    EXPECT_EQ(tx.outputs().at(0).value, 90000);
    // The signed form has no room for unknown keys; the input the command built keeps them.
    const auto [built, keys] = zelvar::transaction_from_json(jsontx, false);
    ASSERT_EQ(built->inputs().size(), 1u);
    // Exactly this text shows that the recognised keys, the private key among them, are not copied
    // into the extra ones.
    EXPECT_EQ(built->inputs()[0].extra.dump(), R"({"height":5})");
    EXPECT_EQ(keys.size(), 1u);

    json fractional = jsontx;
    fractional["outputs"][0]["value"] = "90000.5"; // how JSON decoding hands over 90000.5
    EXPECT_EQ(error_of([&] { run("serialize", {fractional}); }),
              "output value must be whole satoshis");
}

TEST_F(KeyCommands, SigntransactionWithOneKeyNeedsNoWallet) {
    const auto key = zelvar::deserialize_privkey(kWif);
    // The compressed flag decides how the public key is written and so which address it hashes to.
    // It has to come from the decoded key.
    const std::string pubkey = zelvar::public_key_from_private_key(key.secret, key.compressed);
    zelvar::TxInput in;
    in.prevout_hash = std::string(64, 'b');
    in.prevout_n = 1;
    in.type = zelvar::TxInType::p2pkh;
    // One public key, one signature slot and num_sig of 1 belong together for a p2pkh input. The
    // slot is filled by signing.
    in.x_pubkeys = std::vector<std::string>{pubkey};
    in.signatures = {""};
    in.num_sig = 1;
    // The unsigned form carries this value to the command, which signs over it. It has to be put
    // back by hand after decoding the signed result.
    in.value = 50000;
    auto unsigned_tx =
        Transaction::from_io({in}, {zelvar::TxOutput{zelvar::TYPE_ADDRESS, address(kX), 40000}});
    json r = run("signtransaction", {unsigned_tx->serialize()}, {{"privkey", kWif}});
    EXPECT_TRUE(r.at("complete").get<bool>());
    Transaction tx(r.at("hex").get<std::string>());
    tx.edit_inputs()[0].value = 50000;
    EXPECT_EQ(zelvar::test::signature_faults(tx), "");
}

TEST_F(KeyCommands, Createmultisig) {
    const std::string k1 = "02bbe7dbcdf8b2261530a867df7180b17a90b482f74f2736b8a30d3f756e42e217";
    const std::string k2 = "0262f8bf1ab1d25111c569da0133c30f8b3fa411e2f8af2565d3f0111cb34ae7f6";
    // The script reads 52 (two signatures), 21 and a key of 33 bytes, twice, then 52 (two keys)
    // and ae (OP_CHECKMULTISIG). k2 sorts before k1 but stays second, so the keys are kept in the
    // order given, and that order decides the address.
    EXPECT_EQ(run("createmultisig", {2, json::array({k1, k2})}),
              (json{{"address", "3ApUAXNGC6SkWNN8sLNtimiYL1Xk8A6Xoc"},
                    {"redeemScript", "5221" + k1 + "21" + k2 + "52ae"}}));
    // The object holds a valid key, so it is the container that is refused and not the key in it.
    EXPECT_EQ(error_of([&] {
                  run("createmultisig", {2, json{{"a", k1}}});
              }),
              "pubkeys must be a JSON list of hex public keys");
}

TEST(CommandNeeds, DependOnTheArguments) {
    struct Row {
        std::string command;
        std::map<std::string, json> kw;
        bool wallet, password;
    };
    // A private key in the arguments replaces the wallet, and an unsigned payment needs the wallet
    // but no password. An explicit false counts the same as leaving "unsigned" out. For getbalance
    // the argument changes nothing.
    const std::vector<Row> rows = {
        {"signtransaction", {{"privkey", kWif}}, false, false},
        {"signtransaction", {}, true, true},
        {"payto", {{"unsigned", true}}, true, false},
        {"payto", {{"unsigned", false}}, true, true},
        {"paytomany", {{"unsigned", true}}, true, false},
        {"paytomany", {}, true, true},
        {"getbalance", {{"unsigned", true}}, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command + " " + json(r.kw).dump());
        const auto& cmd = zelvar::get_command(r.command);
        CallArgs args({}, r.kw);
        EXPECT_EQ(cmd.needs_wallet(args), r.wallet);
        EXPECT_EQ(cmd.needs_password(args), r.password);
    }
    // The flags themselves stay as the table has them, for help.
    EXPECT_TRUE(zelvar::get_command("signtransaction").requires_wallet);
}

// ---------------------------------------------------------------------------------------------
// History

// A rate service whose one pass takes a second of the injected clock.
struct FakeFx : zelvar::HistoryFxService {
    // Must be set before run_once is called, since calling an empty std::function throws.
    std::function<void()> on_run;
    void run_once() override { on_run(); }
    bool is_enabled() const override { return true; }
    bool get_history_config() const override { return true; }
    // Gives the same text for any amount and time, so a row showing "1.00" must have got its value
    // from this service.
    std::string historical_value_str(std::optional<int64_t>, int64_t) const override {
        return "1.00";
    }
};

class HistoryCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // Adds the transaction fx.h4, received half an hour before the end of 2020 in UTC, which
        // the year test moves across the boundary.
        fx.add_year_end_receipt();
        cmds = std::make_unique<Commands>(config, fx.wallet, nullptr);
    }
    // The factory is a global, and the one installed below captures local variables of its test by
    // reference. Left in place, it would be called by a later test after those variables are gone.
    void TearDown() override { zelvar::history_fx_factory = nullptr; }
    // Returns a set, so the order of the rows plays no part in the comparisons, and a transaction
    // listed twice would count once.
    std::set<std::string> txids(std::map<std::string, json> kw) {
        std::set<std::string> out;
        const json rows = cmds->call("history", CallArgs({}, std::move(kw))).value();
        for (const json& row : rows)
            out.insert(row.at("txid").get<std::string>());
        return out;
    }

    zelvar::test::UtcCLocale locale;
    zelvar::test::TempDir tmp;
    HistoryFixture fx;
    std::shared_ptr<zelvar::SimpleConfig> config = zelvar::test::temp_config(tmp);
    std::unique_ptr<Commands> cmds;
};

TEST_F(HistoryCommand, YearsAreLocalTime) {
    // The wallet has four transactions here, as the time-out test counts them. The fourth belongs
    // to neither of the years asked for.
    EXPECT_EQ(txids({{"year", 2020}}), (std::set<std::string>{fx.h1, fx.h2, fx.h4}));
    // 23:30 UTC on 31 December is 00:30 on 1 January one hour east.
    setenv("TZ", "CET-1", 1);
    // Makes the C library read TZ again, as a change of the variable alone need not reach the
    // local time functions. In a POSIX zone text the sign is reversed: "CET-1" is one hour ahead
    // of UTC.
    tzset();
    EXPECT_EQ(txids({{"year", 2021}}), std::set<std::string>{fx.h4});
    EXPECT_EQ(txids({{"year", 2020}}), (std::set<std::string>{fx.h1, fx.h2}));
}

TEST_F(HistoryCommand, TimeoutAsTextOrNumber) {
    EXPECT_EQ(txids({{"timeout", "10"}}).size(), 4u);
    EXPECT_EQ(txids({{"timeout", 10}}).size(), 4u);
    EXPECT_EQ(txids({}).size(), 4u); // the table's 30.0
    // Without use_net the rate service stays offline: no rate is known, every row says so.
    const json rows = cmds->call("history", CallArgs({}, {{"show_fiat", true}})).value();
    ASSERT_EQ(rows.size(), 4u);
    for (const json& row : rows)
        EXPECT_EQ(row.at("fiat_value"), "No data");
}

// The real rate service against a local source: historical values come from its history, which
// arrives before the (slower) spot quotes, so that the first event is the history's.
TEST_F(HistoryCommand, FiatValuesFromTheRateHistory) {
    zelvar::test::CashAcctLookupServer server;
    zelvar::test::TrustLookupCa trust;
    zelvar::test::TempDir table_dir;
    zelvar::test::write_plain(table_dir / "currencies.json", R"({"CoinGecko": ["USD"]})");
    zelvar::set_currencies_path(table_dir / "currencies.json");
    config->set_key("fx_host_CoinGecko", server.base_url().substr(8), false);
    config->set_key("history_rates", true, false);
    server.set_reply("/api/v3/coins/bitcoin-cash?localization=False&sparkline=false",
                     zelvar::test::reply_with(200, R"({"market_data":{"current_price":{"usd":1}}})",
                                              std::chrono::seconds(3)));
    // 2020-09-13 and 2020-12-31, the days of the fixture's transactions.
    server.set_reply(
        "/api/v3/coins/bitcoin-cash/market_chart?vs_currency=USD&days=max",
        zelvar::test::reply_with(200, R"({"prices":[[1599955200000,200],[1609372800000,300]]})"));

    const json rows =
        cmds->call("history", CallArgs({}, {{"show_fiat", true}, {"use_net", true}})).value();
    // The path is a global. It is reset before the checks, so that a missing row, for which at()
    // throws, can't leave later tests pointing at a deleted directory.
    zelvar::set_currencies_path(std::nullopt);
    std::map<std::string, json> by_txid;
    for (const json& row : rows)
        by_txid[row.at("txid").get<std::string>()] = row;
    for (const std::string& txid : {fx.h1, fx.h4}) {
        const json& row = by_txid.at(txid);
        EXPECT_NE(row.at("fiat_value"), "No data") << row.dump();
        EXPECT_NE(row.at("fiat_balance"), "No data") << row.dump();
        EXPECT_TRUE(row.contains("fiat_fee")) << row.dump();
    }
    // 1600000000 is 2020-09-13 (UTC) and 1609457400 is 2020-12-31 23:30 UTC.
    const json& first = by_txid.at(fx.h1);
    // Goes from text to Decimal without passing through a double, so the product is exact before
    // it is rounded to cents. At a rate of 200, a value of 0.001 would be worth 0.2.
    const auto coins = zelvar::Decimal(std::string_view(first.at("value").get<std::string>()));
    EXPECT_EQ(first.at("fiat_value"),
              (coins * zelvar::Decimal(int64_t(200))).rounded(2).to_string());
}

TEST_F(HistoryCommand, FiatServiceWaitIsBoundedByTheRemainingTime) {
    using std::chrono::nanoseconds;
    // Moves only when the rate service runs or the command waits, so the expected times are exact
    // and the test doesn't sleep.
    nanoseconds clock{0};
    std::vector<nanoseconds> waits;
    std::vector<bool> had_network;
    cmds->history_timing.now = [&] { return clock; };
    cmds->history_timing.wait = [&](nanoseconds limit) {
        waits.push_back(limit);
        clock += limit;
        // Reports that no event came, after using up the whole limit. That is the longest the
        // command can spend on this wait.
        return false;
    };
    std::vector<std::chrono::duration<double>> export_timeouts;
    cmds->history_timing.exporting = [&](const zelvar::history::ExportOptions& o) {
        export_timeouts.push_back(o.fee_calc_timeout);
    };
    zelvar::history_fx_factory = [&](zelvar::SimpleConfig&,
                                     std::shared_ptr<zelvar::WalletNetwork> network) {
        had_network.push_back(network != nullptr);
        if (network) {
            EXPECT_TRUE(network->has_callbacks("on_quotes"));
            // The network passed with use_net offers the callbacks the service needs but has no
            // chain behind it, hence a height of 0.
            EXPECT_EQ(network->get_local_height(), 0);
        }
        auto f = std::make_unique<FakeFx>();
        f->on_run = [&] { clock += std::chrono::seconds(1); };
        return f;
    };
    // The rate service spends 1 s and the wait all it was given; the export gets what is left.
    struct Row {
        json timeout;
        bool use_net;
        std::optional<nanoseconds> wait;
        double export_seconds;
    };
    // At 30 s the service leaves 29; half of that exceeds the 10 s limit, so the wait is 10 and
    // the export gets 19. At 4 s it leaves 3, split into 1.5 and 1.5. At 0.0015 s the time is
    // already spent: the wait still gets 1 ms, and the export gets 0 and not a negative time.
    const std::vector<Row> rows = {
        {"30", false, std::nullopt, 29},
        {"30", true, std::chrono::seconds(10), 19},
        {"4", true, std::chrono::milliseconds(1500), 1.5},
        {"0.0015", true, std::chrono::milliseconds(1), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.timeout.dump());
        // The lists start empty for each row, but the clock runs on from the row before. The
        // command therefore has to measure from its own start and not from zero.
        waits.clear();
        had_network.clear();
        export_timeouts.clear();
        auto rows_out = cmds->call("history", CallArgs({}, {{"show_fiat", true},
                                                            {"use_net", r.use_net},
                                                            {"timeout", r.timeout}}))
                            .value();
        // Holds even where the wait reported no event: rows still take the values the service can
        // give.
        EXPECT_EQ(rows_out.at(0).at("fiat_value"), "1.00");
        EXPECT_EQ(had_network, std::vector<bool>{r.use_net});
        if (r.wait)
            EXPECT_EQ(waits, std::vector<nanoseconds>{*r.wait});
        else
            EXPECT_TRUE(waits.empty());
        // Compared exactly. The clock counts whole nanoseconds, and 29, 19, 1.5 and 0 have exact
        // values as doubles.
        EXPECT_EQ(export_timeouts, std::vector<std::chrono::duration<double>>{
                                       std::chrono::duration<double>(r.export_seconds)});
    }
    // Without the rate service no time has passed: the export gets the whole time-out.
    export_timeouts.clear();
    cmds->call("history", CallArgs({}, {{"timeout", "7"}}));
    EXPECT_EQ(export_timeouts,
              std::vector<std::chrono::duration<double>>{std::chrono::duration<double>(7)});
}

} // namespace
