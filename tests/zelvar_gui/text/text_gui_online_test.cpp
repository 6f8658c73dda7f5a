// The text interface on the test chain: the program (zelvar_testchain) in a tmux terminal,
// connected to an index server in this process that paid 1 BCH to the "abandon" wallet's
// first address. The server's requests, replies and banner are under the test's control.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/text/tmux_pane.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/cashaddr.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvar::json;
using zelvar::test::TmuxPane;

const std::string kProgram = std::string(ZELVAR_BUILD_DIR) + "/tests/zelvar_testchain";
const char* const kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abandon about";
const std::string kBanner = "Welcome to the test server\nsecond line \x1b[2J\x1b]2;taken\x07 end";

class TextGuiOnline : public ::testing::Test {
  protected:
    void SetUp() override {
        ZELVAR_REQUIRE_TMUX();
        fs::create_directories(data / "wallets");
    }
    void TearDown() override { zelvar::set_mainnet(); }

    // The wallet under the test chain's addresses, its first address paid 1 BCH in a mined
    // block; then the server (absent for the offline rows) and the parameter file.
    void prepare(bool with_server, const std::optional<std::string>& password = std::nullopt) {
        zelvar::install_chain_params(zelvar::test::make_test_params(chain, {}));
        zelvar::RestoreWalletOptions o;
        o.password = password;
        o.encrypt_file = false; // the keys are encrypted; the file stays readable for checks
        auto wallet = zelvar::restore_wallet_from_text(kWords, wallet_path, o).wallet;
        wallet->storage().write();
        script = wallet->get_receiving_addresses().at(0).to_script();
        prefix = zelvar::net().CASHADDR_PREFIX;
        recipient = zelvar::cashaddr::encode_full(prefix, 0, zelvar::bytes(20, 7));
        chain.pay(script, 100000000);
        chain.mine();
        zelvar::Hostmap servers;
        if (with_server) {
            zelvar::test::IndexServerOptions options;
            options.host = "127.0.0.1";
            options.banner = kBanner;
            server.emplace(chain, options);
            servers = {{"127.0.0.1", {{"t", std::to_string(server->port())}}}};
        }
        zelvar::test::write_plain(
            chain_file,
            zelvar::test::to_json(zelvar::test::make_test_params(chain, servers)).dump());
    }

    std::string env() const {
        return "LANG=C.UTF-8 TZ=UTC HOME=" + (dir / "home").string() +
               " ZELVAR_TEST_CHAIN=" + chain_file.string();
    }
    std::string server_option() const {
        return "-1 -s 127.0.0.1:" + std::to_string(server->port()) + ":t";
    }
    void open(const std::string& options, const std::string& extra_env = "") {
        pane.start(env() + extra_env + " " + kProgram + " -D " + data.string() + " gui " + options +
                   " -g text");
        pane.wait_for(" History ");
    }
    // A command-line client beside the interface, as a process of its own.
    std::string client(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kProgram, "-D", data.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path out = dir / "client.out";
        const pid_t pid = zelvar::test::spawn_process(
            argv, out, dir / "client.err",
            std::vector<std::string>{"HOME=" + (dir / "home").string(),
                                     "ZELVAR_TEST_CHAIN=" + chain_file.string(), "LC_ALL=C"});
        int status = 0;
        ::waitpid(pid, &status, 0);
        return zelvar::test::read_file(out);
    }
    json wallet_file() { return json::parse(zelvar::test::read_file(wallet_path)); }
    // The broadcasts the server received, as transactions.
    std::vector<zelvar::TransactionPtr> broadcasts() const {
        std::vector<zelvar::TransactionPtr> txs;
        for (const auto& conn : server->requests())
            for (const json& r : conn)
                if (r.is_object() && r.value("method", "") == "blockchain.transaction.broadcast")
                    txs.push_back(
                        std::make_shared<zelvar::Transaction>(r["params"][0].get<std::string>()));
        return txs;
    }
    // Fills the Send tab from its first field and presses "[Send]".
    void send_form(const std::string& description) {
        pane.type(recipient);
        pane.keys({"Down"});
        pane.type(description);
        pane.keys({"Down"});
        pane.type("0.1");
        pane.keys({"Down"});
        pane.type("0.00001");
        pane.wait_for("0.00001");
        pane.keys({"Down", "Enter"});
    }

    zelvar::test::TempDir dir;
    fs::path data = dir / "data";
    fs::path wallet_path = data / "wallets" / "default_wallet";
    fs::path chain_file = dir / "chain.json";
    zelvar::test::FakeChain chain;
    std::optional<zelvar::test::IndexServer> server;
    zelvar::bytes script;
    std::string prefix, recipient;
    TmuxPane pane;
};

TEST_F(TextGuiOnline, StatusBannerAndTheWalletSharedWithTheCommandLine) {
    prepare(true);
    // Histories come late, so that the synchronising state lasts to be seen.
    server->delay("blockchain.scripthash.get_history", 1500ms);
    open(server_option());
    pane.wait_for("Synchronizing...");
    pane.wait_for("Balance: 1.000000", false, 30s);

    // The interface's wallet is the daemon's: the command line reaches it, and loading the
    // same path answers with it instead of opening the file again.
    const std::string balance = client({"getbalance"});
    EXPECT_NE(balance.find(R"("confirmed": "1")"), std::string::npos) << balance;
    EXPECT_EQ(balance.find("is not loaded"), std::string::npos) << balance;
    EXPECT_EQ(client({"daemon", "load_wallet"}), "true\n")
        << zelvar::test::read_file(dir / "client.err");
    EXPECT_NE(client({"getbalance"}).find(R"("confirmed": "1")"), std::string::npos);

    // An unconfirmed receipt joins the status line.
    chain.pay(script, 100);
    pane.wait_for("Balance: 1.000000    [0.000001 unconfirmed]", false, 30s);
    // The History tab was first drawn before the wallet knew anything; the network's events
    // had its lines rebuilt: the receipt in the mempool first, then the mined one.
    const std::string history = pane.wait_until(
        [](const std::string& screen) {
            // The mempool row first shows its history entry alone; its amount follows once the
            // transaction itself has arrived.
            return TmuxPane::row(screen, 2).find("unconfirmed") != std::string::npos &&
                   TmuxPane::row(screen, 2).find("0.000001") != std::string::npos &&
                   TmuxPane::row(screen, 3).find(" 1.") != std::string::npos;
        },
        30s);
    EXPECT_NE(TmuxPane::row(history, 2).find("0.000001"), std::string::npos) << history;
    EXPECT_NE(TmuxPane::row(history, 3).find(" 1."), std::string::npos) << history;

    // The banner, one line per row; its escape sequences drawn as visible characters.
    pane.keys({"Left"});
    const std::string banner = pane.wait_for("Welcome to the test server");
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(banner, 2), "Welcome to the test server"), 1);
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(banner, 3), "second line ^[[2J^[]2;taken^G end"), 1)
        << banner;
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
    EXPECT_TRUE(pane.terminal_is_normal());
    // The daemon's shutdown stopped and saved the interface's wallet.
    EXPECT_EQ(wallet_file().value("stored_height", 0), 400);
    EXPECT_FALSE(fs::exists(data / "daemon"));
}

TEST_F(TextGuiOnline, PaymentIsSignedWithThePasswordAndBroadcast) {
    prepare(true, "pw");
    // A slow broadcast, so that the waiting message can be seen.
    server->delay("blockchain.transaction.broadcast", 700ms);
    open(server_option());
    pane.wait_for("Balance: 1.000000", false, 30s);
    pane.keys({"Right"});
    pane.wait_for("Pay to");
    send_form("workshop rent");
    // Leaving the password dialog with "q" ends the send silently, the form kept.
    pane.wait_for("Password");
    pane.type("pwq");
    pane.wait_until([](const std::string& s) { return s.find("Password") == std::string::npos; });
    EXPECT_NE(pane.screen().find("workshop rent"), std::string::npos);
    pane.keys({"Enter"});
    pane.wait_for("Password");
    pane.type("pw");
    pane.keys({"Down", "Enter"});
    pane.wait_for("Please wait...");
    pane.wait_for("Payment sent.", false, 30s);
    pane.keys({"Space"});
    const std::string cleared = pane.wait_until(
        [](const std::string& s) { return s.find("Payment sent.") == std::string::npos; });
    EXPECT_EQ(cleared.find(recipient), std::string::npos) << cleared;

    const std::vector<zelvar::TransactionPtr> sent = broadcasts();
    ASSERT_EQ(sent.size(), 1u);
    int64_t to_recipient = 0, total = 0;
    for (const auto& [dest, value] : sent[0]->get_outputs()) {
        total += value;
        if (const auto* a = std::get_if<zelvar::Address>(&dest))
            if (a->to_full_ui_string() == recipient)
                to_recipient += value;
    }
    EXPECT_EQ(to_recipient, 10000000);
    EXPECT_EQ(100000000 - total, 1000); // the one coin spent, less the outputs
    const std::string txid = sent[0]->txid().value_or("");

    // A broadcast the server refuses shows "Error", and its description labels nothing.
    server->override_reply("blockchain.transaction.broadcast",
                           json{{"error", {{"code", 1}, {"message", "refused"}}}});
    pane.keys({"Up", "Up", "Up", "Up"});
    send_form("never sent");
    pane.wait_for("Password");
    pane.type("pw");
    pane.keys({"Down", "Enter"});
    pane.wait_for("Error", false, 30s);
    pane.keys({"Space"});
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
    const json labels = wallet_file()["labels"];
    EXPECT_EQ(labels.value(txid, ""), "workshop rent");
    const std::vector<zelvar::TransactionPtr> tried = broadcasts();
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_FALSE(labels.contains(tried[1]->txid().value_or(""))) << labels.dump();
    for (const auto& [key, label] : labels.items())
        EXPECT_NE(label, "never sent") << key;
}

TEST_F(TextGuiOnline, NetworkDialogMasksTheProxyPasswordAndChecksTheServer) {
    prepare(true);
    // In the configuration rather than on the command line, which would win over the dialog.
    const std::string srv = "127.0.0.1:" + std::to_string(server->port()) + ":t";
    zelvar::test::write_plain(
        data / "config",
        json{{"proxy", "socks5:127.0.0.1:1080:u:secret"}, {"server", srv}, {"auto_connect", false}}
            .dump());
    open("");
    // The network keeps its own protocol letter; the host and port are the configured ones.
    const std::string shown = srv.substr(0, srv.size() - 1);
    const std::vector<std::string> erase(srv.size(), "BSpace");
    pane.keys({"C-n"});
    const std::string dialog = pane.wait_for("socks5:127.0.0.1:1080:u ");
    EXPECT_NE(dialog.find("server       " + shown), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("password     ******  "), std::string::npos) << dialog;
    EXPECT_EQ(dialog.find("secret"), std::string::npos);
    EXPECT_EQ(pane.screen(true).find("secret"), std::string::npos);

    // "q" in the server field closes the dialog with what was typed; nothing changes.
    pane.type("x");
    pane.type("q");
    pane.wait_until([](const std::string& s) { return s.find("socks5") == std::string::npos; });

    // A server without two colons is refused with the hint; the server stays.
    pane.keys({"C-n"});
    pane.wait_for(shown);
    pane.keys(erase);
    pane.type("127.0.0.1");
    pane.keys({"Down", "Down", "Down", "Enter"});
    // Its last line: a busy machine may show the box half drawn.
    const std::string refused = pane.wait_for("In doubt, type \"auto-connect\"");
    EXPECT_NE(refused.find("Error:127.0.0.1"), std::string::npos) << refused;
    pane.keys({"Space"});
    pane.keys({"C-n"});
    pane.wait_for(shown);

    pane.keys(erase);
    pane.type("auto-connect");
    pane.keys({"Down", "Down", "Down", "Enter"});
    pane.wait_until([](const std::string& s) { return s.find("socks5") == std::string::npos; });
    pane.keys({"C-n"});
    const std::string after = pane.wait_for("auto-connect");
    EXPECT_EQ(after.find(shown), std::string::npos) << after;
    pane.keys({"Escape"});
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
    EXPECT_NE(zelvar::test::read_file(data / "config").find(R"("auto_connect": true)"),
              std::string::npos)
        << zelvar::test::read_file(data / "config");
}

TEST_F(TextGuiOnline, ContactsPayToAndEditLabel) {
    prepare(false);
    const std::string alice = zelvar::cashaddr::encode_full(prefix, 0, zelvar::bytes(20, 1));
    const std::string bob = zelvar::cashaddr::encode_full(prefix, 0, zelvar::bytes(20, 2));
    const std::string storage_key = zelvar::Address::from_string(bob).to_storage_string();
    const json contacts = json::array({{{"name", "Alice"}, {"address", alice}, {"type", "address"}},
                                       {{"name", "Bob"}, {"address", bob}, {"type", "address"}}});
    open("-o", " ZELVAR_TEST_CONTACTS='" + contacts.dump() + "'");
    pane.keys({"Left", "Left"});
    const std::string list = pane.wait_for("Alice");
    EXPECT_NE(TmuxPane::row(list, 1).find("Name                   Address"), std::string::npos)
        << list;
    EXPECT_NE(TmuxPane::row(list, 3).find("Bob                    " + bob), std::string::npos)
        << list;

    // Enter opens the popup; "Pay to" fills the Send tab and selects "Amount".
    pane.keys({"Enter"});
    pane.wait_for("Edit label");
    pane.keys({"Down", "Enter"});
    const std::string send = pane.wait_for("Pay to");
    EXPECT_NE(TmuxPane::row(send, 3).find(alice), std::string::npos) << send;
    EXPECT_NE(TmuxPane::row(pane.screen(true), 7).find("\x1b[7m"), std::string::npos);

    // "Edit label" on the second contact stores the label under the address's storage text.
    pane.keys({"Right", "Right", "Right", "Down"});
    pane.wait_for("Bob");
    pane.keys({"Down"});
    pane.keys({"Enter"});
    pane.wait_for("Edit label");
    pane.keys({"Down", "Down", "Enter"});
    pane.type("shop");
    pane.keys({"Enter"});
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
    EXPECT_EQ(wallet_file()["labels"].value(storage_key, ""), "shop") << wallet_file()["labels"];
}

} // namespace
