#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/fake_openalias.h"
#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"
#include "zelvar/commands/daemon.h"
#include "zelvar/commands/entry.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

using zelvar::json;

// Scripted streams: stdin text, queued answers for line and secret prompts, captured output.
class ScriptedIO : public zelvar::EntryIO {
  public:
    std::string in, out_text, err_text;
    bool terminal = false;
    std::deque<std::string> lines, secrets;
    std::vector<std::string> prompts;
    std::filesystem::path dir = "/";

    void out(std::string_view t) override { out_text += t; }
    void err(std::string_view t) override { err_text += t; }
    std::string read_all_stdin() override { return in; }
    bool stdin_is_terminal() override { return terminal; }
    std::optional<std::string> read_line(const std::string& p) override { return next(p, lines); }
    std::optional<std::string> read_secret(const std::string& p) override {
        return next(p, secrets);
    }
    std::filesystem::path cwd() override { return dir; }

  private:
    std::optional<std::string> next(const std::string& p, std::deque<std::string>& q) {
        prompts.push_back(p);
        if (q.empty())
            return std::nullopt;
        std::string v = q.front();
        q.pop_front();
        return v;
    }
};

class EntryTest : public ::testing::Test {
  protected:
    void TearDown() override { zelvar::set_mainnet(); }
    int run(std::vector<std::string> args) {
        std::vector<std::string> full = {"-D", dir.path().string()};
        full.insert(full.end(), args.begin(), args.end());
        return zelvar::run_main(full, io);
    }
    zelvar::test::TempDir dir;
    ScriptedIO io;
};

const std::string kAbandon = "abandon abandon abandon abandon abandon abandon abandon abandon "
                             "abandon abandon abandon about";
const std::string kA = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";

TEST_F(EntryTest, ArgumentWalkSubstitutions) {
    io.in = "from stdin\n";
    io.lines = {"typed"};
    io.secrets = {""};
    auto w = zelvar::prepare_arguments({"-psn_0_1", "x", "?", ":", "-", "-", "?"}, io);
    ASSERT_EQ(w.words, (std::vector<std::string>{"x", "typed", "", "from stdin", "-", "?"}));
    EXPECT_EQ(w.substituted, (std::vector<bool>{false, true, true, true, false, false}));

    auto h = zelvar::prepare_arguments({"help", "payto"}, io);
    EXPECT_EQ(h.words, (std::vector<std::string>{"payto", "-h"}));

    io.terminal = true;
    try {
        zelvar::prepare_arguments({"getbalance", "-"}, io);
        FAIL();
    } catch (const zelvar::ExitRequest& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.text, "Cannot get argument from stdin");
    }
}

TEST_F(EntryTest, OptionMap) {
    auto parser = zelvar::get_parser();
    zelvar::ArgumentWords w{{"getbalance"}, {false}};
    zelvar::insert_default_subcommand(w, parser);
    auto opts = zelvar::process_config_options(parser.parse_args(w.words), "/some/cwd", io);
    EXPECT_EQ(opts["testnet"], false);
    EXPECT_EQ(opts["cwd"], "/some/cwd");
    EXPECT_FALSE(opts.contains("wallet_path"));
    // The server option belongs to gui and daemon.
    zelvar::ArgumentWords g{{"gui", "-s", "h:1:s"}, {false, false, false}};
    auto o2 = zelvar::process_config_options(parser.parse_args(g.words), "/", io);
    EXPECT_EQ(o2["auto_connect"], false);

    zelvar::ArgumentWords url{{"bitcoincash:" + kA}, {false}};
    zelvar::insert_default_subcommand(url, parser);
    EXPECT_EQ(url.words.front(), "gui");
    EXPECT_NO_THROW(zelvar::process_config_options(parser.parse_args(url.words), "/", io));
    zelvar::ArgumentWords bare{{"gui", "word"}, {false, false}};
    EXPECT_THROW(zelvar::process_config_options(parser.parse_args(bare.words), "/", io),
                 zelvar::ExitRequest);
    EXPECT_NE(io.err_text.find("unknown command: word"), std::string::npos);
}

TEST_F(EntryTest, TwoChainsFailBeforeAnyFile) {
    EXPECT_EQ(run({"--testnet", "--scalenet", "version"}), 1);
    EXPECT_NE(io.err_text.find("Invalid combination"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Without a terminal, end of input at a password prompt is no answer: nothing is written and
// no password is removed. A password given with -W, -wp or --new_password replaces the prompt.
TEST_F(EntryTest, PasswordsWithoutTerminal) {
    const std::string w = (dir / "w").string();
    const std::string eof = "Error: no password given (end of input)";
    for (const auto& [secrets, args] :
         {std::pair{std::deque<std::string>{}, std::vector<std::string>{"-w", w, "create"}},
          {{"pw"}, {"-w", w, "create"}},
          {{}, {"-w", w, "create", "-W", ":"}},
          {{}, {"-w", w, "restore", kAbandon, "-o"}}}) {
        SCOPED_TRACE(args.at(2) + " after " + std::to_string(secrets.size()) + " answers");
        io.secrets = secrets;
        io.err_text.clear();
        EXPECT_EQ(run(args), 1);
        EXPECT_NE(io.err_text.find(eof), std::string::npos) << io.err_text;
        EXPECT_FALSE(std::filesystem::exists(w));
    }

    io.prompts.clear();
    io.err_text.clear();
    ASSERT_EQ(run({"-w", w, "create", "-W", "pw"}), 0) << io.err_text;
    EXPECT_TRUE(io.prompts.empty());
    EXPECT_NE(io.err_text.find(zelvar::secret_warning("--password")), std::string::npos);
    EXPECT_TRUE(zelvar::WalletStorage(w).is_encrypted());

    // The new password at end of input leaves the password as it was.
    EXPECT_EQ(run({"-w", w, "password", "-W", "pw"}), 1);
    EXPECT_EQ(io.prompts, std::vector<std::string>{"New password:"});
    EXPECT_TRUE(zelvar::WalletStorage(w).is_encrypted());
    io.prompts.clear();
    io.out_text.clear();
    ASSERT_EQ(run({"-w", w, "password", "-W", "pw", "--new_password", "pw2"}), 0) << io.err_text;
    EXPECT_TRUE(io.prompts.empty());
    EXPECT_NE(io.out_text.find("\"password\": true"), std::string::npos);
    EXPECT_EQ(run({"-w", w, "getseed", "-W", "pw"}), 1);
    EXPECT_EQ(run({"-w", w, "getseed", "-W", "pw2"}), 0) << io.err_text;

    for (const char* option : {"-W", "-wp"}) {
        SCOPED_TRACE(option);
        const std::string r = (dir / ("r" + std::string(option))).string();
        ASSERT_EQ(run({"-w", r, "restore", kAbandon, "-o", option, "pw"}), 0) << io.err_text;
        EXPECT_TRUE(io.prompts.empty());
        io.out_text.clear();
        ASSERT_EQ(run({"-w", r, "getseed", "-W", "pw"}), 0) << io.err_text;
        EXPECT_EQ(io.out_text, kAbandon + "\n");
    }
}

// A value read through "-" loses one trailing line break, as `echo` adds it, and nothing else.
TEST_F(EntryTest, DashDropsOneTrailingLineBreak) {
    for (const auto& [in, word] : {std::pair{"pw\n", "pw"},
                                   {"pw\r\n", "pw"},
                                   {"pw\n\n", "pw\n"},
                                   {"pw", "pw"},
                                   {"pw\r", "pw\r"},
                                   {" pw \n", " pw "},
                                   {"\n", ""}}) {
        io.in = in;
        EXPECT_EQ(zelvar::prepare_arguments({"getseed", "-W", "-"}, io).words.back(), word);
    }
    io.secrets = {"pw", "pw"};
    ASSERT_EQ(run({"restore", kAbandon, "-o"}), 0) << io.err_text;
    io.in = "pw\n";
    io.out_text.clear();
    ASSERT_EQ(run({"getseed", "-W", "-"}), 0) << io.err_text;
    EXPECT_EQ(io.out_text, kAbandon + "\n");
}

// Failures on the command line exit 1 with their texts unchanged.
TEST_F(EntryTest, FailuresExitOne) {
    EXPECT_EQ(run({"getbalance"}), 1);
    EXPECT_NE(io.err_text.find("Error: Wallet file not found."), std::string::npos);

    io.secrets = {""};
    ASSERT_EQ(run({"restore", kAbandon, "-o"}), 0) << io.err_text;
    io.out_text.clear();
    EXPECT_EQ(run({"importprivkey", "L1aW4aubDFB7yfras2S1mN3bqg9nwySY8nkoLmJebSLD5BWv3ENZ"}), 1);
    EXPECT_EQ(io.out_text, "Error: This type of wallet cannot import private keys. Try to create "
                           "a new wallet with that key.\n");

    const std::string keys = (dir / "keys").string();
    io.secrets = {""};
    ASSERT_EQ(
        run({"-w", keys, "restore", "-o", "L1aW4aubDFB7yfras2S1mN3bqg9nwySY8nkoLmJebSLD5BWv3ENZ"}),
        0)
        << io.err_text;
    io.out_text.clear();
    EXPECT_EQ(run({"-w", keys, "importprivkey", "not-a-key"}), 1);
    EXPECT_EQ(io.out_text.rfind("Error: ", 0), 0u) << io.out_text;
    io.out_text.clear();
    EXPECT_EQ(
        run({"-w", keys, "importprivkey", "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ"}),
        0)
        << io.err_text;
    EXPECT_EQ(io.out_text.rfind("Keypair imported: ", 0), 0u) << io.out_text;

    const std::string watching = (dir / "watching").string();
    ASSERT_EQ(run({"-w", watching, "restore", "-o", kA}), 0) << io.err_text;
    io.out_text.clear();
    io.err_text.clear();
    EXPECT_EQ(run({"-w", watching, "getprivatekeys", kA}), 1);
    EXPECT_EQ(io.out_text, "");
    EXPECT_NE(io.err_text.find("This wallet has no private keys to export"), std::string::npos);
}

// An address written into the wallet file is no proof that the key at its index is its key.
TEST_F(EntryTest, KeysServeOnlyTheirOwnAddress) {
    io.secrets = {""};
    ASSERT_EQ(run({"restore", kAbandon, "-o"}), 0) << io.err_text;
    const auto path = dir / "wallets" / "default_wallet";
    const zelvar::Address foreign =
        zelvar::Address::from_string("1BoatSLRHtKNngkdXEeobR76b53LETtpyT");
    std::string second;
    {
        zelvar::WalletStorage storage(path);
        json addresses = storage.get("addresses");
        second = zelvar::Address::from_string(addresses["receiving"][1].get<std::string>())
                     .to_ui_string();
        addresses["receiving"][0] = foreign.to_storage_string();
        storage.put("addresses", addresses);
        storage.write();
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"getprivatekeys", foreign.to_ui_string()},
          {"signmessage", foreign.to_ui_string(), "text"}}) {
        SCOPED_TRACE(args.front());
        io.out_text.clear();
        io.err_text.clear();
        EXPECT_EQ(run(args), 1);
        EXPECT_EQ(io.out_text, "");
        EXPECT_NE(io.err_text.find("do not belong to address " + foreign.to_ui_string()),
                  std::string::npos)
            << io.err_text;
    }
    io.out_text.clear();
    EXPECT_EQ(run({"getprivatekeys", second}), 0) << io.err_text;
    EXPECT_EQ(io.out_text.size(), 52u + 1u) << io.out_text;
}

// Restore text is capped, and a token longer than any key is refused without decoding it,
// which used to take minutes.
TEST_F(EntryTest, OverlongRestoreTextRefusedQuickly) {
    const std::string w = (dir / "w").string();
    for (size_t size : {size_t(200000), (size_t(1) << 20) + 1}) {
        SCOPED_TRACE(size);
        io.err_text.clear();
        EXPECT_EQ(run({"-w", w, "restore", "-o", std::string(size, 'z')}), 1);
        EXPECT_NE(io.err_text.find("Error: Seed or key not recognized"), std::string::npos)
            << io.err_text.substr(0, 200);
        EXPECT_FALSE(std::filesystem::exists(w));
    }
}

TEST_F(EntryTest, HelpAfterGlobalOptions) {
    const auto words = [&](std::vector<std::string> args) {
        return zelvar::prepare_arguments(std::move(args), io).words;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(words({"-D", "d", "-v", "help", "create"}), (V{"-D", "d", "-v", "create", "-h"}));
    EXPECT_EQ(words({"--testnet", "help", "create"}), (V{"--testnet", "create", "-h"}));
    EXPECT_EQ(words({"-v", "help"}), (V{"-v", "help"}));
    EXPECT_EQ(words({"-w", "help", "getbalance"}), (V{"-w", "help", "getbalance"}));

    for (const V& args :
         {V{"help", "create"}, V{"-v", "help", "create"}, V{"--testnet", "help", "create"}}) {
        SCOPED_TRACE(args.front());
        io.out_text.clear();
        io.err_text.clear();
        EXPECT_EQ(run(args), 0) << io.err_text;
        EXPECT_NE(io.out_text.find("usage:"), std::string::npos) << io.out_text;
        EXPECT_NE(io.out_text.find("create"), std::string::npos);
    }
}

TEST_F(EntryTest, InstalledChainSetStaysWithoutChainOption) {
    zelvar::ChainParams custom = zelvar::TestNet;
    custom.TITLE = "Installed";
    zelvar::install_chain_params(custom);
    EXPECT_EQ(run({"version"}), 0);
    EXPECT_EQ(zelvar::net().TITLE, "Installed");
    // A chain option still selects its own set.
    EXPECT_EQ(run({"--testnet4", "version"}), 0);
    EXPECT_EQ(&zelvar::net(), &zelvar::TestNet4);
    // Once a built-in set was selected, no option means the main network again.
    EXPECT_EQ(run({"version"}), 0);
    EXPECT_EQ(&zelvar::net(), &zelvar::MainNet);
}

TEST(EntryPassword, DecisionTable) {
    struct Row {
        bool w, p, enc, use_enc, daemon, want;
    } rows[] = {
        {true, false, false, false, false, false}, {true, false, true, false, false, true},
        {true, false, true, false, true, false},   {true, true, false, true, true, true},
        {true, true, false, false, false, false},  {false, false, true, true, false, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(zelvar::password_needed({r.w, r.p, r.enc, r.use_enc, r.daemon}), r.want);
    const auto& sign = zelvar::get_command("signtransaction");
    auto adj = zelvar::adjusted_command(sign, {{"privkey", "K"}});
    EXPECT_FALSE(adj.requires_wallet);
    EXPECT_FALSE(adj.requires_password);
    EXPECT_TRUE(sign.requires_wallet);
    auto pay = zelvar::adjusted_command(zelvar::get_command("payto"), {{"unsigned", true}});
    EXPECT_FALSE(pay.requires_password);
}

TEST(EntryPrint, ResultForms) {
    ScriptedIO io;
    zelvar::print_result(json("text"), io);
    zelvar::print_result(json{{"error", "bad"}}, io);
    zelvar::print_result(json{{"b", 1}, {"a", 2}}, io);
    zelvar::print_result(std::nullopt, io);
    EXPECT_EQ(io.out_text, "text\n{\n    \"a\": 2,\n    \"b\": 1\n}\n");
    EXPECT_EQ(io.err_text, "bad\n");
}

TEST_F(EntryTest, RestoreThenOfflineCommands) {
    io.secrets = {""};
    ASSERT_EQ(run({"restore", kAbandon, "-o"}), 0) << io.err_text;
    EXPECT_NE(io.err_text.find("the value of text was given"), std::string::npos);
    EXPECT_NE(io.out_text.find("This wallet was restored offline."), std::string::npos);
    EXPECT_NE(io.out_text.find("Wallet saved in '"), std::string::npos);

    io.out_text.clear();
    ASSERT_EQ(run({"getunusedaddress"}), 0) << io.err_text;
    EXPECT_EQ(io.out_text, kA + "\n");

    io.out_text.clear();
    io.err_text.clear();
    EXPECT_EQ(run({"restore", kAbandon, "-o"}), 1);
    EXPECT_NE(io.err_text.find("Error: Remove the existing wallet first!"), std::string::npos);

    io.err_text.clear();
    EXPECT_EQ(run({"broadcast", "00"}), 1);
    EXPECT_NE(io.err_text.find("Daemon not running; try 'zelvar daemon start'"), std::string::npos);
}

// A stored flag of 1 is no password record: the entry's prompt, the command dispatcher and
// the wallet all read "use_encryption" as the wallet writes it, the boolean true.
TEST_F(EntryTest, UseEncryptionFlagReadsAlikeEverywhere) {
    io.secrets = {""};
    ASSERT_EQ(run({"restore", kAbandon, "-o"}), 0) << io.err_text;
    const auto path = dir / "wallets" / "default_wallet";
    const auto config = zelvar::SimpleConfig::create({{"zelvar_path", dir.path().string()}});
    for (const auto& [flag, recorded] : {std::pair{json(1), false}, std::pair{json(true), true}}) {
        SCOPED_TRACE(flag.dump());
        {
            zelvar::WalletStorage storage(path);
            storage.put("use_encryption", flag);
            storage.write();
        }
        io.prompts.clear();
        io.out_text.clear();
        const int status = run({"getseed"});
        EXPECT_EQ(!io.prompts.empty(), recorded);
        EXPECT_EQ(status == 0 && io.out_text == kAbandon + "\n", !recorded) << io.err_text;

        const auto wallet = zelvar::Wallet(std::make_shared<zelvar::WalletStorage>(path));
        EXPECT_EQ(wallet->has_password(), recorded);
        zelvar::Commands commands(config, wallet, nullptr);
        const json refusal = {{"error", "Password required"}};
        EXPECT_EQ(commands.call("getseed", {}) == refusal, recorded);
    }
}

TEST_F(EntryTest, MissingWalletAndSecretWarnings) {
    EXPECT_EQ(run({"getbalance"}), 1);
    EXPECT_NE(io.err_text.find("Error: Wallet file not found."), std::string::npos);

    // An xpub restore text is no secret; a literal password is.
    io.err_text.clear();
    const std::string xpub = "xpub6ByHsPNSQXTWZ7PLESMY2FufyYWtLXagSUpMQq7Un96SiThZH2iJB1X7pwviH1W"
                             "tKVeDP6K8d6xxFzzoaFzF3s8BKCZx8oEDdDkNnp4owAZ";
    ASSERT_EQ(run({"-w", (dir / "xw").string(), "restore", xpub, "-o"}), 0) << io.err_text;
    EXPECT_EQ(io.err_text.find("Warning"), std::string::npos);
    EXPECT_TRUE(io.prompts.empty());

    io.err_text.clear();
    io.secrets = {"pw"};
    io.out_text.clear();
    EXPECT_EQ(run({"-w", (dir / "xw").string(), "getseed", "-W", ":"}), 1);
    // The password typed at the prompt draws no warning; the watching-only wallet has no seed.
    EXPECT_EQ(io.err_text, "This wallet has no seed\n");
    EXPECT_EQ(io.out_text, "");
}

TEST_F(EntryTest, CreateMismatchAndUnknownSeedType) {
    io.secrets = {"a", "b"};
    EXPECT_EQ(run({"-w", (dir / "w").string(), "create"}), 1);
    EXPECT_NE(io.err_text.find("Error: Passwords do not match."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "w"));

    io.secrets = {""};
    EXPECT_EQ(run({"-w", (dir / "w").string(), "create", "--seed_type", "foo"}), 1);
    EXPECT_NE(io.err_text.find("Unknown seed_type foo"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "w"));

    io.secrets = {""};
    io.out_text.clear();
    ASSERT_EQ(run({"-w", (dir / "w").string(), "create"}), 0) << io.err_text;
    EXPECT_NE(io.out_text.find("Wallet seed format: bip39"), std::string::npos);
    EXPECT_NE(io.out_text.find("Your wallet derivation path is: m/44'/145'/0'"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Encrypted wallets at the entry, and the standard seed kind.

TEST_F(EntryTest, EncryptedWalletNeedsItsPassword) {
    const std::string w = (dir / "enc").string();
    io.secrets = {"right", "right"};
    ASSERT_EQ(run({"-w", w, "restore", kAbandon, "-o"}), 0) << io.err_text;

    struct Case {
        std::deque<std::string> answers;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, 1, "Error: no password given (end of input)"},
        {{""}, 1, "Error: Password required"},
        {{"wrong"}, 1, "Error: This password does not decode this wallet."},
        {{"right"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers.empty() ? "<end of input>" : c.answers.front());
        io.secrets = c.answers;
        io.out_text.clear();
        io.err_text.clear();
        EXPECT_EQ(run({"-w", w, "getseed"}), c.status) << io.err_text;
        if (c.status == 0) {
            EXPECT_EQ(io.out_text, kAbandon + "\n");
        } else {
            EXPECT_NE(io.err_text.find(c.text), std::string::npos) << io.err_text;
            EXPECT_EQ(io.out_text.find("abandon"), std::string::npos);
        }
    }
}

TEST_F(EntryTest, CreateWithStandardSeedType) {
    const auto w = dir / "std";
    io.secrets = {""};
    ASSERT_EQ(run({"-w", w.string(), "create", "--seed_type", "standard"}), 0) << io.err_text;
    EXPECT_NE(io.out_text.find("Wallet saved in '"), std::string::npos);
    // "standard" names the wallet family's own phrases.
    EXPECT_NE(io.out_text.find("Wallet seed format: mavrin"), std::string::npos) << io.out_text;
    io.out_text.clear();
    ASSERT_EQ(run({"-w", w.string(), "getseed"}), 0) << io.err_text;
    EXPECT_EQ(zelvar::mnemonic::seed_type_name(io.out_text.substr(0, io.out_text.size() - 1)),
              "mavrin");
}

} // namespace

namespace {

constexpr const char* kPayee = "qpea7cycjmg05e0uyssaqq7uqs9xx9254ywfurfarr";

TEST_F(EntryTest, TransactionCommandsWithoutAWallet) {
    const std::string k1 = "02bbe7dbcdf8b2261530a867df7180b17a90b482f74f2736b8a30d3f756e42e217";
    const std::string k2 = "0262f8bf1ab1d25111c569da0133c30f8b3fa411e2f8af2565d3f0111cb34ae7f6";
    ASSERT_EQ(run({"createmultisig", "2", json::array({k1, k2}).dump()}), 0) << io.out_text;
    EXPECT_EQ(json::parse(io.out_text).at("address"), "3ApUAXNGC6SkWNN8sLNtimiYL1Xk8A6Xoc");

    const json jsontx = {{"inputs",
                          {{{"output", std::string(64, 'a') + ":0"},
                            {"privkey", "KxbEv3FeYig2afQp7QEA9R3gwqdTBFwAJJ6Ma7j1SkmZoxC9bAXZ"},
                            {"value", 100000}}}},
                         {"outputs", {{{"address", kPayee}, {"value", 90000}}}}};
    io.out_text.clear();
    ASSERT_EQ(run({"serialize", jsontx.dump()}), 0) << io.out_text;
    const json made = json::parse(io.out_text);
    EXPECT_EQ(made.at("complete"), true);

    io.out_text.clear();
    ASSERT_EQ(run({"deserialize", made.at("hex").get<std::string>()}), 0) << io.out_text;
    EXPECT_EQ(json::parse(io.out_text).at("outputs").at(0).at("value"), 90000);
}

// Wallets the command line opens get contacts whose alias look-ups stay in the process.
class OfflineContacts {
  public:
    OfflineContacts() {
        zelvar::Abstract_Wallet::contacts_factory = [this](zelvar::Abstract_Wallet& w) {
            return std::make_shared<zelvar::Contacts>(w.storage_ptr(), dns.query());
        };
    }
    ~OfflineContacts() { zelvar::Abstract_Wallet::contacts_factory = saved_; }
    zelvar::test::FakeDns dns;

  private:
    decltype(zelvar::Abstract_Wallet::contacts_factory) saved_ =
        zelvar::Abstract_Wallet::contacts_factory;
};

TEST_F(EntryTest, PaymentsOnAWalletFile) {
    OfflineContacts contacts;
    const auto funded = dir / "funded";
    {
        zelvar::test::HistoryFixture fx;
        fx.wallet->save_transactions(false);
        fx.wallet->update_password(std::nullopt, "pw");
        // A copy: the fixture keeps its own file open (and locked) while it lives.
        std::filesystem::copy_file(fx.wallet->storage().path(), funded);
    }
    const std::vector<std::string> pay = {"-w",     funded.string(), "payto",  kPayee,
                                          "0.0003", "--fee",         "0.00001"};
    auto with = [&](std::vector<std::string> extra) {
        auto args = pay;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    ASSERT_EQ(run(with({"-W", "pw"})), 0) << io.out_text << io.err_text;
    EXPECT_EQ(json::parse(io.out_text).at("complete"), true);

    io.out_text.clear();
    ASSERT_EQ(run(with({"--unsigned"})), 0) << io.out_text << io.err_text;
    const json unsigned_tx = json::parse(io.out_text);
    EXPECT_EQ(unsigned_tx.at("complete"), false);
    io.out_text.clear();
    ASSERT_EQ(run({"-w", funded.string(), "signtransaction",
                   unsigned_tx.at("hex").get<std::string>(), "-W", "pw"}),
              0)
        << io.out_text << io.err_text;
    EXPECT_EQ(json::parse(io.out_text).at("complete"), true);

    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {with({"--feerate", "1", "-W", "pw"}),
         "Cannot specify both 'fee' and 'feerate' at the same time!"},
        {{"-w", funded.string(), "payto", kPayee, "-1", "-W", "pw"},
         "Invalid amount -1: must be greater than zero"},
        {{"-w", funded.string(), "getalias", "nonsense"},
         "Invalid Bitcoin address or alias nonsense"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        io.out_text.clear();
        io.err_text.clear();
        EXPECT_EQ(run(r.args), 1);
        EXPECT_NE((io.out_text + io.err_text).find(r.error), std::string::npos)
            << io.out_text << io.err_text;
    }
}

// A request on the default wallet prints its JSON; with a requests folder its files appear.
// A stored address text damaged in the wallet file (its checksum no longer matches) counts for
// nothing: every command, those that only report coins included, answers as on the same file
// without that entry, and none of them writes the text back with a fresh checksum. The balance
// checks that the file's history is read at all.
TEST_F(EntryTest, ADamagedStoredAddressCountsForNothing) {
    const auto funded = dir / "funded";
    {
        zelvar::test::HistoryFixture fx;
        fx.wallet->save_transactions(false);
        fx.wallet->storage().write();
        std::filesystem::copy_file(fx.wallet->storage().path(), funded);
    }
    const json file = json::parse(zelvar::test::read_file(funded));
    const auto write = [&](const std::filesystem::path& path, const json& content) {
        std::ofstream(path, std::ios::trunc) << content.dump(4);
    };
    io.out_text.clear();
    ASSERT_EQ(run({"-w", funded.string(), "getbalance"}), 0) << io.err_text;
    const json balance = json::parse(io.out_text);
    EXPECT_EQ(balance.at("confirmed"), "0.00099");
    EXPECT_TRUE(balance.contains("unconfirmed")) << balance;
    // 0/1 holds the mempool coin of T3; 0/3 has no history.
    for (const size_t index : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(index);
        json damaged = file, dropped = file;
        std::string text = file.at("addresses").at("receiving").at(index).get<std::string>();
        // A character of the HASH160's digits (the last ones carry the checksum).
        char& c = text[text.size() / 2];
        c = c == '2' ? '3' : '2';
        damaged["addresses"]["receiving"][index] = text;
        dropped["addresses"]["receiving"].erase(index);
        const auto damaged_path = dir / ("damaged" + std::to_string(index));
        const auto dropped_path = dir / ("dropped" + std::to_string(index));
        write(damaged_path, damaged);
        write(dropped_path, dropped);
        for (const std::string command :
             {"getbalance", "listunspent", "listaddresses", "history"}) {
            SCOPED_TRACE(command);
            io.out_text.clear();
            ASSERT_EQ(run({"-w", dropped_path.string(), command}), 0) << io.err_text;
            const std::string expected = io.out_text;
            io.out_text.clear();
            ASSERT_EQ(run({"-w", damaged_path.string(), command}), 0) << io.err_text;
            EXPECT_EQ(io.out_text, expected);
            const json after = json::parse(zelvar::test::read_file(damaged_path));
            EXPECT_EQ(after.at("addresses").at("receiving").at(index), text);
        }
    }
}

TEST_F(EntryTest, AddrequestOnTheDefaultWallet) {
    io.secrets = {""};
    ASSERT_EQ(run({"restore", kAbandon, "-o"}), 0) << io.err_text;
    io.out_text.clear();
    ASSERT_EQ(run({"addrequest", "0.001", "-m", "test"}), 0) << io.out_text << io.err_text;
    const json request = json::parse(io.out_text);
    EXPECT_EQ(request.at("address"), kA);
    EXPECT_EQ(request.at("amount"), 100000);
    EXPECT_EQ(request.at("memo"), "test");
    EXPECT_EQ(request.at("status"), "Pending");

    const auto www = dir / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "index.html") << "<html></html>";
    ASSERT_EQ(run({"setconfig", "requests_dir", www.string()}), 0) << io.err_text;
    io.out_text.clear();
    ASSERT_EQ(run({"addrequest", "0.002"}), 0) << io.out_text << io.err_text;
    const std::string id = json::parse(io.out_text).at("id");
    const auto folder = www / "req" / id.substr(0, 1) / id.substr(1, 1) / id;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / id));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / (id + ".json")));
}

} // namespace

// Restore online: the configuration names the fixture server (restore takes no network
// options), the wallet is synchronised once, and the written file holds its histories.
class EntryOnlineTest : public EntryTest {
  protected:
    void SetUp() override {
        server = zelvar::test::serve_test_chain(chain);
        write_config();
    }
    void write_config(json extra = json::object()) {
        // A current version: upgrading an older file would turn the plain server into TLS.
        json config = {{"config_version", zelvar::FINAL_CONFIG_VERSION},
                       {"server", server->key()},
                       {"oneserver", true},
                       {"auto_connect", false}};
        config.update(extra);
        std::ofstream(dir / "config") << config.dump();
    }
    std::string xpub(uint8_t seed) {
        return *zelvar::test::fixture_bip32_keystore(seed, std::nullopt, true)
                    ->get_master_public_key();
    }
    zelvar::test::FakeChain chain;
    std::unique_ptr<zelvar::test::IndexServer> server;
};

TEST_F(EntryOnlineTest, RestoreSynchronisesUnlessOffline) {
    auto paid = zelvar::test::FixtureDeterministicWallet::create(
        {zelvar::test::fixture_bip32_keystore(7, std::nullopt, true)});
    const zelvar::Address first = paid->get_receiving_addresses().at(0);
    const std::string txid = chain.pay(first.to_script(), 12345);
    chain.mine();

    const std::string w = (dir / "paid").string();
    ASSERT_EQ(run({"-w", w, "restore", xpub(7)}), 0) << io.err_text;
    EXPECT_NE(io.out_text.find("Recovering wallet..."), std::string::npos);
    EXPECT_NE(io.out_text.find("Recovery successful"), std::string::npos) << io.out_text;
    EXPECT_NE(io.out_text.find("Server: " + server->key()), std::string::npos) << io.out_text;
    EXPECT_EQ(io.out_text.find("restored offline"), std::string::npos);
    std::ifstream in(w);
    const json file = json::parse(in);
    EXPECT_EQ(file.at("addr_history").at(first.to_storage_string()),
              json::array({json::array({txid, chain.height()})}));
    EXPECT_TRUE(file.at("transactions").contains(txid));
    EXPECT_TRUE(file.at("verified_tx3").contains(txid));

    io.out_text.clear();
    ASSERT_EQ(run({"-w", (dir / "unpaid").string(), "restore", xpub(8)}), 0) << io.err_text;
    EXPECT_NE(io.out_text.find("Found no history for this wallet"), std::string::npos);

    // Offline: the note, and no connection at all.
    io.out_text.clear();
    const size_t connections = server->requests().size();
    ASSERT_EQ(run({"-w", (dir / "offline").string(), "restore", xpub(7), "-o"}), 0);
    EXPECT_NE(io.out_text.find("This wallet was restored offline."), std::string::npos);
    EXPECT_EQ(io.out_text.find("Recovering wallet..."), std::string::npos);
    EXPECT_EQ(server->requests().size(), connections);
}

// A restore that stops moving (no server at all, or one that stops answering half-way) waits
// restore_timeout seconds without progress, then keeps what it has and says what to do.
TEST_F(EntryOnlineTest, RestoreThatStopsMovingEndsAndSaysWhy) {
    write_config({{"restore_timeout", 1}});
    const std::string ending = "No progress from the servers for 1 seconds; the restore stopped "
                               "waiting. The wallet was saved and will finish synchronizing when "
                               "it is next opened online. To restore without the network, remove "
                               "the wallet file and run 'zelvar restore -o'.";
    struct Case {
        std::string name;
        std::function<void()> fault;
        std::string progress;
    };
    const std::vector<Case> cases = {
        {"silent subscriptions", [&] { server->silence("blockchain.scripthash.subscribe"); },
         "Server: " + server->key() + ", headers: " + std::to_string(chain.height())},
        {"no server", [&] { server->stop(); }, "Server: none yet, headers: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        io.out_text.clear();
        io.err_text.clear();
        const std::filesystem::path w = dir / c.name;
        EXPECT_EQ(run({"-w", w.string(), "restore", xpub(9)}), 1);
        EXPECT_NE(io.out_text.find(c.progress), std::string::npos) << io.out_text;
        EXPECT_NE(io.out_text.find("Wallet saved in '" + zelvar::standardize_path(w).string()),
                  std::string::npos)
            << io.out_text;
        EXPECT_NE(io.err_text.find(ending), std::string::npos) << io.err_text;
        // The file is there to be opened online later.
        std::ifstream in(w);
        EXPECT_FALSE(json::parse(in).at("addresses").at("receiving").empty());
    }
}

// A command that needs no network, no DNS, no archive, no device, no TLS, no Unicode tables and
// no text interface maps none of the libraries of those features at start: they are opened by
// the first call into them (libcurl alone brings some thirty more). A command passed to a
// running daemon maps no HTTP library either.
#ifdef ZELVAR_BINARY
namespace {

// The loader's trace of every library the run maps (LD_DEBUG=files), from its standard error.
std::string mapped_libraries(const zelvar::test::TempDir& dir,
                             const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZELVAR_BINARY, "-D", (dir / "data").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"LC_ALL=C", "LD_DEBUG=files",
                                    "HOME=" + (dir / "home").string()};
    if (const char* path = std::getenv("PATH"))
        env.push_back(std::string("PATH=") + path);
    const std::filesystem::path out = dir / "stdout", err = dir / "stderr";
    const pid_t pid = zelvar::test::spawn_process(argv, out, err, env);
    if (pid < 0)
        return "";
    int status = 0;
    EXPECT_TRUE(zelvar::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(60)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zelvar::test::read_file(err);
    const std::string trace = zelvar::test::read_file(err);
    EXPECT_NE(trace.find("calling init"), std::string::npos) << "LD_DEBUG gave no trace";
    return trace;
}

TEST(StartUp, ShortCommandsMapNoLibraryOfOtherFeatures) {
    // The loader's line about each library it maps reads "file=NAME".
    const std::vector<std::string> unused = {
        "file=libcurl.so",  "file=libldns.so",      "file=libzip.so",     "file=libhidapi",
        "file=libidn2.so",  "file=libnghttp2.",     "file=libgnutls.",    "file=libssh2.",
        "file=libudev.so",  "file=libgssapi_krb5.", "file=libssl.so",     "file=libprotobuf",
        "file=libexpat.so", "file=libicuuc.so",     "file=libicudata.so", "file=libncursesw.so",
        "file=libtinfo.so", "file=libqrencode.so",  "file=libusb",        "file=libfmt.so"};
    zelvar::test::TempDir dir;
    // An offline command on a wallet file needs one.
    mapped_libraries(dir, {"restore", "-o", "-W", "",
                           "abandon abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abandon about"});
    const auto check = [&](const std::string& what, const std::string& trace) {
        for (const auto& lib : unused)
            EXPECT_EQ(trace.find(lib), std::string::npos) << what << " maps " << lib;
    };
    for (const std::string command : {"version", "help", "getbalance"})
        check(command, mapped_libraries(dir, {command}));
    // Printing the program's texts needs no cryptography either, nor does reading a balance or
    // passing a command to a running daemon: libcrypto and zlib are opened on their first use,
    // the curve library on the first use of a key. Reading a balance leaves the stored
    // addresses' checksums unhashed and draws no random byte, so the random source's self-test,
    // which compresses, waits.
    const auto check_no_crypto = [](const std::string& what, const std::string& trace) {
        for (const std::string lib : {"file=libcrypto.so", "file=libz.so", "file=libsecp256k1"})
            EXPECT_EQ(trace.find(lib), std::string::npos) << what << " maps " << lib;
    };
    for (const std::string command : {"version", "help", "getbalance"})
        check_no_crypto(command, mapped_libraries(dir, {command}));
    // Listing the addresses checks their checksums.
    EXPECT_NE(mapped_libraries(dir, {"listaddresses"}).find("file=libcrypto.so"),
              std::string::npos);
    // A command that draws random bytes has the source tested first.
    EXPECT_NE(mapped_libraries(dir, {"make_seed"}).find("file=libz.so"), std::string::npos);
    mapped_libraries(dir, {"listaddresses"});
    const std::string address =
        json::parse(zelvar::test::read_file(dir / "stdout")).at(0).get<std::string>();
    EXPECT_NE(mapped_libraries(dir, {"signmessage", address, "text"}).find("file=libsecp256k1"),
              std::string::npos);
    // Through a running daemon, the command line speaks HTTP without an HTTP library.
    mapped_libraries(dir, {"setconfig", "offline", "true"});
    mapped_libraries(dir, {"daemon", "start"});
    mapped_libraries(dir, {"daemon", "load_wallet"});
    const std::string through_daemon = mapped_libraries(dir, {"getbalance"});
    mapped_libraries(dir, {"daemon", "stop"});
    check("getbalance through the daemon", through_daemon);
    check_no_crypto("getbalance through the daemon", through_daemon);
}

} // namespace
#endif

// An interface's prepare step runs before the plug-in manager is built, so that the factories
// it adds to the table are the ones the manager calls; a failing step ends the run with its text
// and leaves no daemon lock behind.
struct PrepareProbePlugin : zelvar::BasePlugin {
    using zelvar::BasePlugin::BasePlugin;
};

struct PrepareProbeGui : zelvar::GuiBase {
    void main() override {}
};

TEST_F(EntryTest, InterfacePrepareStepFillsThePluginTable) {
    struct Case {
        const char* name;
        zelvar::GuiPrepare prepare;
        int status;
        bool plugin_loaded;
        const char* err;
    };
    const zelvar::PluginFactory factory = [](const auto& parent, const auto& config,
                                             const std::string& name) {
        return std::make_shared<PrepareProbePlugin>(parent, config, name);
    };
    const std::vector<Case> cases{
        {"test-prepare-adds",
         [&](zelvar::InternalPluginTable& table) {
             for (auto& entry : table)
                 if (entry.name == "probe")
                     entry.factories["test-prepare-adds"] = factory;
         },
         0, true, ""},
        {"test-prepare-none", {}, 0, false, ""},
        {"test-prepare-fails",
         [](zelvar::InternalPluginTable&) {
             throw zelvar::ExitRequest{1, "the module is missing"};
         },
         1, false, "the module is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelvar::test::TempDir data;
        ScriptedIO run_io;
        bool built = false, loaded = false;
        zelvar::register_gui(
            c.name,
            [&](auto, zelvar::Daemon&, std::shared_ptr<zelvar::Plugins> plugins) {
                built = true;
                loaded = std::dynamic_pointer_cast<PrepareProbePlugin>(
                             plugins->get_internal_plugin("probe")) != nullptr;
                return std::make_shared<PrepareProbeGui>();
            },
            c.prepare);
        zelvar::InternalPluginTable table{
            {"probe", json{{"available_for", json::array({c.name})}, {"default_on", true}}, {}}};
        // The command line offers only the built-in interface names; the file names any.
        zelvar::test::write_plain(data.path() / "config", json{{"gui", c.name}}.dump());
        int status = -1;
        try {
            status =
                zelvar::run_main({"-D", data.path().string(), "gui", "--offline"}, run_io, table);
        } catch (const zelvar::ExitRequest& e) {
            status = e.status;
            run_io.err_text += e.text;
        }
        EXPECT_EQ(status, c.status) << run_io.err_text;
        EXPECT_EQ(built, c.status == 0);
        EXPECT_EQ(loaded, c.plugin_loaded);
        EXPECT_NE(run_io.err_text.find(c.err), std::string::npos) << run_io.err_text;
        EXPECT_FALSE(std::filesystem::exists(data.path() / "daemon"));
    }
}
