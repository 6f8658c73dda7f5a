// The command bodies against real wallets in temporary folders: the BIP39 "abandon … about"
// wallet (m/44'/145'/0') and the funded history fixture.

#include <gtest/gtest.h>

#include "tests/fixtures/fake_openalias.h"
#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/commands/commands.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

using zelvar::CallArgs;
using zelvar::Commands;
using zelvar::json;

// The expected values below all hang on these words: another phrase would change the addresses,
// keys and signatures together.
constexpr const char* kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                               "abandon abandon abandon about";
// These are the first two receiving addresses of the wallet, written without the "bitcoincash:"
// prefix. kA0Legacy is the first one again in its older spelling.
constexpr const char* kA0 = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
constexpr const char* kA1 = "qp8sfdhgjlq68hlzka9lcsxtcnvuvnd0xqxugfzzc5";
constexpr const char* kA0Legacy = "1mW6fDEMjKrDHvLvoEsaeLxSCzZBf3Bfg";
// This is a valid address that the wallet does not own, for the cases where the two must be told
// apart.
constexpr const char* kForeign = "qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr";
// This is the signature of "hello" under the key of kA0. A test compares it character by character
// with a new signature, so signing has to give the same result on each run.
constexpr const char* kSigHello =
    "IPoTLontZDVeodWuiJRx+6uURu+vgJgbmlOsUfS+8rHrBzWQZ3FzxDy9jXu6TQgrd/2noDaXRXGtY22VgUH3q8U=";

// The text is copied into the returned string before the exception goes away. If nothing was
// thrown, the marker "(no error)" comes back, so that the comparison fails with a readable
// difference.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The wallet has no password and there is no network object. Commands that need secrets therefore
// run without asking, and a command that needs the network would be refused.
class SeedWalletCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = zelvar::test::temp_config(tmp_);
        wallet_ = zelvar::restore_wallet_from_text(kWords, tmp_.path() / "w1").wallet;
        cmds_ = std::make_unique<Commands>(config_, wallet_, nullptr);
    }
    // The call goes by name through the dispatcher, so its checks, binding and defaults are part
    // of these tests. An empty optional as the result means that the command had nothing to
    // report.
    std::optional<json> run(const std::string& name, std::vector<json> args = {},
                            std::map<std::string, json> kwargs = {}) {
        return cmds_->call(name, CallArgs(std::move(args), std::move(kwargs)));
    }

    zelvar::test::UtcCLocale locale_;
    zelvar::test::TempDir tmp_;
    std::shared_ptr<zelvar::SimpleConfig> config_;
    std::shared_ptr<zelvar::Abstract_Wallet> wallet_;
    std::unique_ptr<Commands> cmds_;
};

// The cases run one after another on the same wallet, so their order counts. The frozen kA0 is
// released again by the unfreeze case right after it, and kForeign cannot be frozen because it is
// not in the wallet.
TEST_F(SeedWalletCommands, ExactResults) {
    struct Case {
        std::string name;
        std::vector<json> args;
        // Absence is a result of its own: a key that is not found gives an empty optional and not
        // a JSON null.
        std::optional<json> expected;
    };
    // The shape of a result can follow the shape of the argument. getprivatekeys gives a plain
    // string for one address and a list for a list, while getpubkeys gives a list even for one
    // key. The importprivkey and dumpprivkeys cases show refusals that come back as ordinary text
    // and are not thrown.
    const std::vector<Case> cases = {
        {"version", {}, json("4.2.7")},
        {"addressconvert",
         {kA0Legacy},
         json{{"cashaddr", std::string("bitcoincash:") + kA0}, {"legacy", kA0Legacy}}},
        {"addressconvert",
         {kA0},
         json{{"cashaddr", std::string("bitcoincash:") + kA0}, {"legacy", kA0Legacy}}},
        {"getconfig", {"no_such_key"}, std::nullopt},
        {"ismine", {kA0}, json(true)},
        {"ismine", {kForeign}, json(false)},
        {"validateaddress", {kA0}, json(true)},
        {"validateaddress", {"nonsense"}, json(false)},
        {"getpubkeys",
         {kA0},
         json::array({"02bbe7dbcdf8b2261530a867df7180b17a90b482f74f2736b8a30d3f756e42e217"})},
        {"getunusedaddress", {}, json(kA0)},
        {"getmpk",
         {},
         json("xpub6ByHsPNSQXTWZ7PLESMY2FufyYWtLXagSUpMQq7Un96SiThZH2iJB1X7pwviH1WtKVeDP6K8d6xxFzz"
              "oaFzF3s8BKCZx8oEDdDkNnp4owAZ")},
        {"getmasterprivate",
         {},
         json("xprv9xywTsqYa9uDLdJs8QpXf7xwRWgPw4rq5FtkcShsDoZTqfNQjVQ3dDCdyedXX3FqB18U8e8PfVMeFq"
              "khzPGseKVMDjGe5rPdiUXMxy7BQNJ")},
        {"getseed", {}, json(kWords)},
        {"getprivatekeys", {kA0}, json("KxeXf2DmFcm6svEc9WQO9A7zrpnDKWaRMS5Wx7n5JxgSnbC8oZMZ")},
        {"getprivatekeys",
         {json::array({kA0, kA1})},
         json::array({"KxeXf2DmFcm6svEc9WQO9A7zrpnDKWaRMS5Wx7n5JxgSnbC8oZMZ",
                      "L2pVLGemH51g7BCgofKYxKJJThh1GBbwfNMCje2WjDBQwRqaKau5"})},
        {"signmessage", {kA0, "hello"}, json(kSigHello)},
        {"verifymessage", {kA0, kSigHello, "hello"}, json(true)},
        {"verifymessage", {kA0, kSigHello, "hellx"}, json(false)},
        {"getbalance", {}, json{{"confirmed", "0"}}},
        {"freeze", {kForeign}, json(false)},
        {"freeze", {kA0}, json(true)},
        {"unfreeze", {kA0}, json(true)},
        {"importprivkey",
         {"KxeXf2DmFcm6svEc9WQO9A7zrpnDKWaRMS5Wx7n5JxgSnbC8oZMZ"},
         json("Error: This type of wallet cannot import private keys. Try to create a new "
              "wallet with that key.")},
        {"dumpprivkeys",
         {},
         json("This command is deprecated. Use a pipe instead: 'zelvar listaddresses | zelvar "
              "getprivatekeys - '")},
        {"get", {"seed_version"}, json(17)},
        {"get", {"no_such_key"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.name, c.args), c.expected) << c.name << " " << json(c.args).dump();
}

TEST_F(SeedWalletCommands, ErrorTexts) {
    EXPECT_EQ(error_of([&] { run("addressconvert", {"x"}); }), "Invalid address: x");
    EXPECT_EQ(error_of([&] { run("check_seed", {kWords}); }),
              "check_seed has been removed.  Use check_mavrin_seed instead.");
    EXPECT_EQ(error_of([&] {
                  // The text is as long as a real signature in base64, 88 characters, but without
                  // padding it stands for 66 bytes and not 65. Such input throws, while a proper
                  // signature that belongs to another message gives false.
                  run("verifymessage", {kA0, std::string(88, 'A'), "hello"});
              }),
              "Wrong encoding");
    EXPECT_EQ(error_of([&] {
                  // A number is refused here although it could be written as text, so a caller
                  // learns of the wrong type and does not get a message that was converted
                  // unnoticed.
                  run("encrypt", {"02bb", 123});
              }),
              "pubkey and message text must both be strings");
    EXPECT_EQ(error_of([&] {
                  run("decrypt", {1, "x"});
              }),
              "pubkey and encrypted text must both be strings");
}

TEST_F(SeedWalletCommands, TextParametersStayText) {
    // The command line hands these parameters as text; the number-looking words stay text.
    json options = {{"key", "ab12"}, {"label", "2021"}, {"address", kA0}, {"message", "123"}};
    auto config = zelvar::test::temp_config(tmp_, options);
    const auto& table = zelvar::known_commands();
    // This is the path of a command-line call: the option map is turned into arguments according
    // to the declaration, and then the dispatcher runs the command.
    cmds_->call(table.at("setlabel"),
                zelvar::cmdline_call_args(table.at("setlabel"), options, *config));
    EXPECT_EQ(wallet_->get_label_text("ab12"), "2021");
    const auto sig =
        cmds_->call(table.at("signmessage"),
                    zelvar::cmdline_call_args(table.at("signmessage"), options, *config));
    // The signature was made over the text "123". Had the word become a number on the way, this
    // comparison would be the place to notice it.
    EXPECT_EQ(run("verifymessage", {kA0, *sig, "123"}), json(true));
    // A JSON true from RPC is checked as the text "true".
    const auto sig_true = run("signmessage", {kA0, "true"});
    EXPECT_EQ(run("verifymessage", {kA0, *sig_true, true}), json(true));
}

TEST_F(SeedWalletCommands, ListAddressesWithFiltersLabelsAndBalances) {
    auto all = run("listaddresses");
    // The wallet has 20 receiving and 20 change addresses. The receiving ones come first, so
    // position 20, checked below, is the first change address.
    ASSERT_EQ(all->size(), 40u);
    EXPECT_EQ((*all)[0], kA0);
    EXPECT_EQ((*all)[1], kA1);
    EXPECT_EQ((*all)[20], "qr8aeharupyrmhfu0d4tdmsnc5y8cfk47y6qrsjsrx");
    EXPECT_EQ(run("listaddresses", {}, {{"receiving", true}})->size(), 20u);
    EXPECT_EQ(run("listaddresses", {}, {{"change", true}})->size(), 20u);

    run("setlabel", {kA0, "shop"});
    // The label was set under the cash address and is found under the legacy spelling, so both
    // forms have to lead to the same entry.
    EXPECT_EQ(wallet_->get_label_text(kA0Legacy), "shop");
    auto rows = run("listaddresses", {}, {{"labels", true}, {"balance", true}});
    // With both extras a row is address, balance, label. With labels alone the balance drops out
    // and the label moves to position 1, where the loop below reads it. The empty balance is
    // written "0." here, while getbalance writes "0".
    EXPECT_EQ((*rows)[0], (json::array({kA0, "0.", "'shop'"})));
    EXPECT_EQ((*rows)[1], (json::array({kA1, "0.", "''"})));
    rows = run("listaddresses", {}, {{"labels", true}});
    EXPECT_EQ((*rows)[0], json::array({kA0, "'shop'"}));

    // Labels are shown in quotes. Single quotes are usual; a label with just a single quote in it
    // switches to double ones, so it's becomes "it's"; with both kinds inside, single quotes stay
    // and the inner one gets a backslash. Tabs and backslashes are written as escapes.
    const std::vector<std::pair<std::string, std::string>> quoting = {
        {"it's", "\"it's\""}, {"a'b\"c", "'a\\'b\"c'"}, {"a\tb", "'a\\tb'"}, {"a\\b", "'a\\\\b'"},
        {"", "''"},
    };
    for (const auto& [label, shown] : quoting) {
        // Setting a label again replaces the old one, so the cases do not disturb each other. The
        // last one sets an empty text and must show two quotes with nothing between them.
        run("setlabel", {kA0, label});
        EXPECT_EQ((*run("listaddresses", {}, {{"labels", true}}))[0][1], shown) << label;
    }
}

TEST_F(SeedWalletCommands, ContactsAndAliases) {
    zelvar::test::FakeDns dns;
    dns.records["alice.example.test"] = {{zelvar::test::alias_record(kForeign)}};
    // The contacts get their lookups from the prepared records, so the alias below is answered
    // from this table.
    auto contacts = std::make_shared<zelvar::Contacts>(wallet_->storage_ptr(), dns.query());
    wallet_->contacts = contacts;
    contacts->add({"Alice", kA1, "address"});
    contacts->add({"Shop", kForeign, "address"});
    contacts->add({"Malik", "malik@example.test", "openalias"});
    contacts->add({"\u00c9mile", kA0, "address"});
    // The list is in the order in which the contacts were added, and the searches below refer to
    // it by position.
    const json all = json::array({json::array({"Alice", kA1, "address"}),
                                  json::array({"Shop", kForeign, "address"}),
                                  json::array({"Malik", "malik@example.test", "openalias"}),
                                  json::array({"\u00c9mile", kA0, "address"})});
    EXPECT_EQ(run("listcontacts"), all);
    // Names and addresses are compared in lower case, beyond ASCII too.
    const std::vector<std::pair<std::string, json>> searches = {
        {"ALI", json::array({all[0], all[2]})},
        {"QPEA7", json::array({all[1]})},
        {"\u00e9MI", json::array({all[3]})},
        {"nobody", json::array()},
    };
    for (const auto& [query, expected] : searches)
        EXPECT_EQ(run("searchcontacts", {query}), expected) << query;

    // A plain address is returned as it is, with no name and no validated entry. Those two belong
    // to a resolved alias, as the case further down shows.
    EXPECT_EQ(run("getalias", {kForeign}), (json{{"address", kForeign}, {"type", "address"}}));
    EXPECT_EQ(error_of([&] { run("getalias", {"nonsense"}); }),
              "Invalid Bitcoin address or alias nonsense");
    if (zelvar::test::txt_reader_present()) {
        EXPECT_EQ(run("getalias", {"alice@example.test"}), (json{{"address", kForeign},
                                                                 {"name", "Alice"},
                                                                 {"type", "openalias"},
                                                                 {"validated", true}}));
        // The name and address stay the same, and just the validation of the answer is withdrawn.
        // The result has to report that and not refuse the alias.
        dns.validated = false;
        EXPECT_EQ(run("getalias", {"alice@example.test"})->at("validated"), false);
    }
    // The first name looked up was "nonsense", although the query for kForeign came before it. So
    // an address is recognised without a lookup.
    EXPECT_EQ(dns.asked.front(), "nonsense");
}

TEST_F(SeedWalletCommands, CreateNewAddressExtendsTheReceivingChain) {
    // The wallet starts with 20 receiving addresses, the first still unused. The command does not
    // hand that one out but adds a new one at the end, which makes 21.
    EXPECT_EQ(run("createnewaddress"), json("qza6tewv6w5rfvwxtnvnzrhxpvye9cggjyf93pfc73"));
    EXPECT_EQ(run("listaddresses", {}, {{"receiving", true}})->size(), 21u);
}

TEST_F(SeedWalletCommands, EncryptThenDecrypt) {
    // The public key is one of the wallet's own. Encrypting needs just that key, but decrypting
    // needs the private key that goes with it.
    const std::string pubkey = wallet_->get_public_keys(zelvar::Address::from_string(kA0)).at(0);
    auto encrypted = run("encrypt", {pubkey, "hello"});
    ASSERT_TRUE(encrypted && encrypted->is_string());
    EXPECT_EQ(run("decrypt", {pubkey, *encrypted}), json("hello"));
}

// The steps build on each other: set a password, fail without it, fail with a wrong one, succeed,
// remove it, and read the seed again with none.
TEST_F(SeedWalletCommands, PasswordChangeAndRemoval) {
    // The result tells whether the wallet has a password after the change. Removing it below, with
    // an empty new password, therefore gives false.
    EXPECT_EQ(run("password", {}, {{"new_password", "secret"}}), (json{{"password", true}}));
    EXPECT_EQ(run("getseed"), (json{{"error", "Password required"}}));
    // Without a password the dispatcher returns an error object, as on the line above. A wrong one
    // gets past that check and ends in an exception.
    EXPECT_EQ(error_of([&] { run("getseed", {}, {{"password", "wrong"}}); }), "Incorrect password");
    EXPECT_EQ(run("getseed", {}, {{"password", "secret"}}), json(kWords));
    EXPECT_EQ(run("password", {}, {{"password", "secret"}, {"new_password", ""}}),
              (json{{"password", false}}));
    EXPECT_EQ(run("getseed"), json(kWords));
}

TEST(ImportedKeyCommands, ImportprivkeyReportsItsResult) {
    zelvar::test::TempDir tmp;
    auto config = zelvar::test::temp_config(tmp);
    // The wallet starts with the key of kA1 and then receives the key of kA0, so the message below
    // has to name the newly added address.
    auto wallet = zelvar::restore_wallet_from_text(
                      "L2pVLGemH51g7BCgofKYxKJJThh1GBbwfNMCje2WjDBQwRqaKau5", tmp.path() / "k")
                      .wallet;
    Commands cmds(config, wallet, nullptr);
    EXPECT_EQ(cmds.call("importprivkey",
                        CallArgs({"KxeXf2DmFcm6svEc9WQO9A7zrpnDKWaRMS5Wx7n5JxgSnbC8oZMZ"})),
              json(std::string("Keypair imported: ") + kA0));
    auto bad = cmds.call("importprivkey", CallArgs({"notakey"}));
    ASSERT_TRUE(bad && bad->is_string());
    // A bad key is reported as text and not thrown. "Error: " has seven characters, so the next
    // line demands that a reason follows it.
    EXPECT_EQ(bad->get<std::string>().rfind("Error: ", 0), 0u) << *bad;
    EXPECT_GT(bad->get<std::string>().size(), 7u);
    // A wallet of imported keys cannot produce a new address.
    EXPECT_THROW(cmds.call("createnewaddress", {}), zelvar::Error);
}

TEST(FundedWalletCommands, BalancesCoinsAndFilters) {
    zelvar::test::UtcCLocale locale;
    zelvar::test::HistoryFixture f;
    zelvar::test::TempDir tmp;
    Commands cmds(zelvar::test::temp_config(tmp), f.wallet, nullptr);
    // The named arguments come first here, because most calls below use nothing else. This is the
    // reverse of the order in the fixture's run() above.
    auto run = [&](const std::string& name, std::map<std::string, json> kw = {},
                   std::vector<json> args = {}) { return cmds.call(name, CallArgs(args, kw)); };

    // The confirmed 99000 satoshis are 0.00099 and the single unconfirmed one is 1E-8. The
    // unconfirmed entry appears when there is something to show; the empty wallet above reported
    // just the confirmed one.
    EXPECT_EQ(run("getbalance"), (json{{"confirmed", "0.00099"}, {"unconfirmed", "1E-8"}}));
    auto coins = run("listunspent");
    ASSERT_EQ(coins->size(), 2u);
    // A set is used because the order of the coins is not part of the check.
    std::set<std::string> values;
    for (const auto& c : *coins) {
        values.insert(c.at("value").get<std::string>());
        EXPECT_TRUE(c.at("slp_token").is_null());
        EXPECT_TRUE(
            f.wallet->is_mine(zelvar::Address::from_string(c.at("address").get<std::string>())));
    }
    EXPECT_EQ(values, (std::set<std::string>{"0.00099", "1E-8"}));

    const std::string r0 = f.recv0.to_ui_string(), r1 = f.recv1.to_ui_string(),
                      c0 = f.change0.to_ui_string();
    // The address r0 is in neither list: it holds no funds, and the check below shows that it does
    // not count as unused either.
    EXPECT_EQ(run("listaddresses", {{"funded", true}}), json::array({r1, c0}));
    auto unused = run("listaddresses", {{"unused", true}});
    EXPECT_EQ(unused->size(), 39u);
    EXPECT_EQ(std::find(unused->begin(), unused->end(), json(r0)), unused->end());
    EXPECT_EQ(run("getunusedaddress"), json("qqkuy34ntrye9a2h4xpdstcu4aq5wfrwscjtaphenr"));

    EXPECT_EQ(run("listaddresses", {{"frozen", true}}), json::array());
    // The frozen list was empty one line earlier, so the single entry that follows comes from this
    // call.
    EXPECT_EQ(run("freeze", {}, {c0}), json(true));
    EXPECT_EQ(run("listaddresses", {{"frozen", true}}), json::array({c0}));
    EXPECT_EQ(run("listaddresses", {{"frozen", true}, {"balance", true}}),
              json::array({json::array({c0, "0.00099"})}));
}

TEST(ConfigCommands, SetconfigNormalisesValues) {
    zelvar::test::TempDir tmp;
    auto config = zelvar::test::temp_config(tmp);
    Commands cmds(config, nullptr, nullptr);
    struct Case {
        std::string key, value;
        json stored;
    };
    // The text is read as a literal where that is possible, in JSON or in Python spelling: True
    // becomes true, and a tuple in round brackets becomes a list. It is not calculated, so "1+1"
    // stays text. For rpcuser and rpcpassword nothing is converted, because a password of digits
    // must remain a string.
    const std::vector<Case> cases = {
        {"fee_per_kb", "2000", 2000},
        {"auto_connect", "true", true},
        {"auto_connect", "True", true},
        {"rpcpassword", "12345", "12345"},
        {"rpcuser", "[1]", "[1]"},
        {"url_rewrite", "('a', 'b')", json::array({"a", "b"})},
        {"x", "{'k': [1, 2.5]}", json{{"k", json::array({1, 2.5})}}},
        {"x", "1+1", "1+1"},
        {"x", "plain words", "plain words"},
        {"x", "\"quoted\"", "quoted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmds.call("setconfig", CallArgs({c.key, c.value})), json(true)) << c.value;
        EXPECT_EQ(cmds.call("getconfig", CallArgs({c.key})), c.stored) << c.value;
    }
    for (const char* none : {"null", "None"}) {
        // A value is stored first, so that the empty result below shows a removal and not a key
        // that was never there.
        cmds.call("setconfig", CallArgs({"x", "1"}));
        cmds.call("setconfig", CallArgs({"x", none}));
        EXPECT_EQ(cmds.call("getconfig", CallArgs({"x"})), std::nullopt) << none;
    }
}

TEST(ConfigCommands, KeyFromTheCommandLineIsKept) {
    zelvar::test::TempDir tmp;
    auto config = zelvar::test::temp_config(tmp, {{"fee_per_kb", 1000}});
    Commands cmds(config, nullptr, nullptr);
    // The command answers true although the value given at start-up stays in force. The checks
    // after it show that 1000 is still read and that 2000 has not reached the config file.
    EXPECT_EQ(cmds.call("setconfig", CallArgs({"fee_per_kb", "2000"})), json(true));
    EXPECT_EQ(cmds.call("getconfig", CallArgs({"fee_per_kb"})), json(1000));
    // The file need not exist at all, and it is read just when it does.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data" / "config") &&
                 zelvar::read_user_config(tmp.path() / "data").contains("fee_per_kb"));
}

TEST(SeedCommands, MakeAndCheckSeeds) {
    zelvar::test::TempDir tmp;
    Commands cmds(zelvar::test::temp_config(tmp), nullptr, nullptr);
    // Words are counted by the spaces between them, which is why 1 is added. An extra space would
    // be counted as a word.
    auto words = [](const json& phrase) {
        std::string s = phrase.get<std::string>();
        return 1 + std::count(s.begin(), s.end(), ' ');
    };
    // The default is 128 bits. With 4 bits of checksum that makes 132, and at 11 bits a word this
    // gives 12 words. For 256 bits the checksum has 8 bits, and 264 bits make 24 words.
    auto s12 = *cmds.call("make_seed", {});
    EXPECT_EQ(words(s12), 12);
    EXPECT_TRUE(zelvar::Mnemonic().is_checksum_valid(s12.get<std::string>()).first);
    auto s24 = *cmds.call("make_seed", CallArgs({}, {{"nbits", 256}}));
    EXPECT_EQ(words(s24), 24);
    EXPECT_TRUE(zelvar::Mnemonic().is_checksum_valid(s24.get<std::string>()).first);

    auto m = *cmds.call("make_mavrin_seed", {});
    EXPECT_TRUE(zelvar::mnemonic::is_mavrin_seed(m.get<std::string>()));
    EXPECT_EQ(cmds.call("check_mavrin_seed", CallArgs(std::vector<json>{m})), json(true));
    // A family-format phrase made elsewhere passes with the default entropy factor.
    EXPECT_EQ(cmds.call("check_mavrin_seed",
                        CallArgs(std::vector<json>{"wild father tree among universe such mobile "
                                                   "favorite target dynamic credit away"})),
              json(true));
    // The entropy factor is not read from the phrase, so the check receives the same 7 that was
    // used to make it.
    auto m7 = *cmds.call("make_mavrin_seed", CallArgs({}, {{"entropy", 7}}));
    EXPECT_EQ(cmds.call("check_mavrin_seed", CallArgs(std::vector<json>{m7}, {{"entropy", 7}})),
              json(true));
}

TEST(WalletFileCommands, CreateAndRestore) {
    zelvar::test::TempDir tmp;
    // There is no wallet and no network object here. Creating and restoring have to work in that
    // state, since they are how a wallet comes into being.
    Commands cmds(zelvar::test::temp_config(tmp), nullptr, nullptr);
    const auto created_path = (tmp.path() / "created").string();
    auto created = *cmds.call("create", CallArgs({}, {{"wallet_path", created_path}}));
    EXPECT_EQ(created.at("path"), created_path);
    EXPECT_TRUE(zelvar::mnemonic::is_bip39_seed(created.at("seed").get<std::string>()));
    EXPECT_TRUE(created.at("msg").is_string());
    EXPECT_TRUE(std::filesystem::exists(created_path));

    const auto restored_path = (tmp.path() / "restored").string();
    auto restored = *cmds.call("restore", CallArgs({kWords}, {{"wallet_path", restored_path}}));
    // Exactly two entries come back, path and msg. Unlike create, restore does not repeat the
    // seed, which the caller already has.
    EXPECT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored.at("path"), restored_path);
    EXPECT_TRUE(restored.at("msg").is_string());
    // The file from the restore above is still there, so a second one to the same path must refuse
    // and not overwrite it.
    EXPECT_EQ(error_of([&] {
                  cmds.call("restore", CallArgs({kWords}, {{"wallet_path", restored_path}}));
              }),
              "Remove the existing wallet first!");
}

TEST(GeneralCommands, CommandsAndHelpListTheTable) {
    zelvar::test::TempDir tmp;
    Commands cmds(zelvar::test::temp_config(tmp), nullptr, nullptr);
    // Without an argument, help gives the names as a list, while commands gives the same names in
    // one line. The loop below joins the list with single spaces to compare the two.
    auto names = cmds.call("help", {});
    ASSERT_EQ(names->size(), 62u);
    EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
    std::string joined;
    for (const auto& n : *names)
        joined += (joined.empty() ? "" : " ") + n.get<std::string>();
    EXPECT_EQ(cmds.call("commands", {}), json(joined));
}

} // namespace
