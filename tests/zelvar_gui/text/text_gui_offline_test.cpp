// The text interface as a user meets it without a network: the built program in a terminal
// driven by tmux, on the "abandon" wallet and on the small history wallet.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/text/tmux_pane.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace {

namespace fs = std::filesystem;
using zelvar::test::TmuxPane;

const std::string kProgram = std::string(ZELVAR_BUILD_DIR) + "/zelvar";
const char* const kWords = "abandon abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abandon about";
const char* const kA0 = "qqyx49mu0kkn9ftfj6hje6g2wfer34yfnq5tahq3q6";
// 45 characters.
const std::string kDescription = "Rent for the workshop, paid through the agent";

class TextGuiOffline : public ::testing::Test {
  protected:
    void SetUp() override {
        ZELVAR_REQUIRE_TMUX();
        fs::create_directories(data / "wallets");
    }

    void write_abandon_wallet(const std::optional<std::string>& password = std::nullopt) {
        zelvar::RestoreWalletOptions o;
        o.password = password;
        o.encrypt_file = password.has_value();
        zelvar::restore_wallet_from_text(kWords, wallet_path, o).wallet->storage().write();
    }
    // The history wallet, its second transaction described with 45 characters and the
    // receiving address 0/2 labelled.
    void write_history_wallet() {
        zelvar::test::HistoryFixture f;
        f.wallet->set_label(f.h2, kDescription);
        f.wallet->set_label(f.recv2, std::string("savings"));
        f.wallet->storage().write();
        fs::copy_file(f.wallet->storage().path(), wallet_path);
        labelled = f.recv2.to_ui_string();
    }

    // Starts the interface in the pane and waits for its first screen.
    void open(const std::string& extra = "") {
        pane.start("LANG=C.UTF-8 TZ=UTC " + kProgram + " -D " + data.string() + " gui -o -g text" +
                   extra);
        pane.wait_for(" History ");
    }
    // What the command line prints, from a second process.
    std::string command(const std::string& args) {
        pane.start(kProgram + " -D " + data.string() + " " + args);
        EXPECT_EQ(pane.wait_done(), 0);
        return pane.screen();
    }
    std::string config_file() {
        return fs::exists(data / "config") ? zelvar::test::read_file(data / "config") : "";
    }

    zelvar::test::TempDir dir;
    fs::path data = dir / "data";
    fs::path wallet_path = data / "wallets" / "default_wallet";
    std::string labelled;
    TmuxPane pane;
};

TEST_F(TextGuiOffline, TabsShowTheWallet) {
    write_history_wallet();
    open();
    const std::string start = pane.screen(true);
    EXPECT_NE(TmuxPane::row(start, 0).find("\x1b[1m History \x1b[0m"), std::string::npos)
        << TmuxPane::row(start, 0);
    const std::string plain = pane.screen();
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(plain, 0),
                               " History  Send  Receive  Addresses  Contacts  Banner "),
              2);
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(plain, 49), "Offline"), 3);
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(plain, 49), "Settings Network Quit"), 70);

    // History, newest first: the unconfirmed receipt, then the described payment cut to 37
    // characters and "...".
    EXPECT_NE(TmuxPane::row(plain, 1).find("Date"), std::string::npos);
    EXPECT_NE(TmuxPane::row(plain, 2).find("unconfirmed"), std::string::npos) << plain;
    const std::string paid = TmuxPane::row(plain, 3);
    EXPECT_NE(paid.find("2020-09-13 12:36"), std::string::npos) << plain;
    EXPECT_NE(paid.find(kDescription.substr(0, 37) + "..."), std::string::npos) << paid;
    EXPECT_EQ(paid.find(kDescription.substr(0, 38)), std::string::npos) << paid;

    // A narrow terminal: the columns shrink (clamped at 1), the tab names are cut at the edge,
    // and the wide screen comes back.
    pane.resize(45, 50);
    const std::string narrow = pane.wait_until(
        [](const std::string& s) { return TmuxPane::column(TmuxPane::row(s, 49), "┘") == 44; });
    EXPECT_NE(TmuxPane::row(narrow, 3).find("2020-09-13 12:36"), std::string::npos) << narrow;
    pane.resize(100, 50);
    EXPECT_EQ(pane.wait_until([&](const std::string& s) { return s == plain; }), plain);

    // Ctrl-N does nothing offline: the next key still changes the tab, no dialog took it.
    pane.keys({"C-n", "Right"});
    const std::string send = pane.wait_for("Pay to");
    EXPECT_EQ(send.find("Network"), send.rfind("Network")) << send; // the bottom line's only

    pane.keys({"Right"});
    const std::string receive = pane.wait_for("Address: ");
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(receive, 2), "Address: q"), 1);
    // The QR code in black on white below row 5, drawn with full blocks.
    const std::string colours = pane.screen(true);
    for (int y : {5, 9, 20})
        EXPECT_NE(TmuxPane::row(colours, y).find("\x1b[30m\x1b[47m"), std::string::npos) << y;
    EXPECT_NE(TmuxPane::row(colours, 9).find("\u2588\u2588"), std::string::npos);
    EXPECT_EQ(TmuxPane::row(colours, 4).find("\x1b[30m"), std::string::npos);

    pane.keys({"Right"});
    const std::string addresses = pane.wait_for("Label");
    const std::string header = TmuxPane::row(addresses, 1);
    EXPECT_EQ(TmuxPane::column(header, "Address"), 1);
    EXPECT_EQ(TmuxPane::column(header, "Label"), 48);
    int rows = 0;
    for (int y = 2; y < 49; ++y)
        if (TmuxPane::row(addresses, y).find("│q") == 0)
            ++rows;
    EXPECT_EQ(rows, 40) << addresses;
    bool found = false;
    for (int y = 2; y < 49; ++y) {
        const std::string r = TmuxPane::row(addresses, y);
        if (TmuxPane::column(r, labelled) == 1) {
            found = true;
            EXPECT_EQ(TmuxPane::column(r, "savings"), 48) << r;
        }
    }
    EXPECT_TRUE(found) << labelled << "\n" << addresses;

    // Contacts: none, so Enter opens nothing and the next key still changes the tab; Banner:
    // empty offline.
    pane.keys({"Right", "Enter", "Right"});
    pane.wait_for("\x1b[1m Banner ", true);
    const std::string banner = pane.screen();
    for (int y = 1; y < 49; ++y)
        EXPECT_EQ(TmuxPane::row(banner, y), "│" + std::string(98, ' ') + "│") << y;

    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
}

TEST_F(TextGuiOffline, SettingsDialogSavesTheFeeRateOnlyOnOk) {
    write_abandon_wallet();
    open();
    // "q" leaves the dialog with what was typed, and nothing is saved.
    pane.keys({"C-s"});
    pane.wait_for("Default fee  0.00001");
    pane.type("x");
    pane.type("q");
    pane.wait_until(
        [](const std::string& s) { return s.find("Default fee") == std::string::npos; });
    EXPECT_EQ(config_file().find("fee_per_kb"), std::string::npos);

    // A value that is no decimal number is refused on ok.
    const std::vector<std::string> erase(7, "BSpace");
    pane.keys({"C-s"});
    pane.wait_for("Default fee  0.00001");
    pane.keys(erase);
    pane.type("1.2.3");
    pane.keys({"Down", "Enter"});
    pane.wait_for("Invalid Fee");
    pane.keys({"Space"});
    pane.wait_until(
        [](const std::string& s) { return s.find("Invalid Fee") == std::string::npos; });
    EXPECT_EQ(config_file().find("fee_per_kb"), std::string::npos);

    pane.keys({"C-s"});
    pane.wait_for("Default fee");
    pane.keys(erase);
    pane.type("0.00002");
    pane.wait_for("Default fee  0.00002");
    pane.keys({"Down", "Enter"});
    pane.wait_until(
        [](const std::string& s) { return s.find("Default fee") == std::string::npos; });
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
    EXPECT_FALSE(fs::exists(data / "daemon"));
    EXPECT_TRUE(pane.terminal_is_normal()) << pane.screen();
    const std::string fee = command("getconfig fee_per_kb");
    EXPECT_EQ(TmuxPane::row(fee, 0), "2000") << fee;
}

TEST_F(TextGuiOffline, SendTabChecksItsFieldsAndCannotSendOffline) {
    write_abandon_wallet();
    open();
    pane.keys({"Right"});
    pane.wait_for("Pay to");
    // A resize redraws and types nothing.
    pane.resize(90, 50);
    pane.wait_until(
        [](const std::string& s) { return TmuxPane::column(TmuxPane::row(s, 0), "┐") == 89; });
    pane.resize(100, 50);
    pane.type("nonsense");
    const std::string typed = pane.wait_for("nonsense");
    EXPECT_EQ(TmuxPane::column(TmuxPane::row(typed, 3), "nonsense "), 15) << typed;
    pane.keys({"Down", "Down", "Down", "Down", "Enter"});
    pane.wait_for("Invalid Bitcoin address");
    pane.keys({"Space"});
    pane.wait_until(
        [](const std::string& s) { return s.find("Invalid Bitcoin") == std::string::npos; });

    // Back to "Pay to": a valid address, then an amount that is no number. Amount and Fee take
    // only digits and ".".
    pane.keys({"Up", "Up", "Up", "Up"});
    pane.keys(std::vector<std::string>(8, "BSpace"));
    pane.type(kA0);
    pane.keys({"Down", "Down"});
    pane.type("0.a1.2");
    pane.wait_for("0.1.2");
    pane.keys({"Down", "Down", "Enter"});
    pane.wait_for("Invalid Amount");
    pane.keys({"Space"});

    pane.keys({"Up", "Up"});
    pane.keys({"BSpace", "BSpace"});
    pane.keys({"Down"});
    pane.type("0.00001");
    pane.keys({"Down", "Enter"});
    const std::string offline = pane.wait_for("Offline: the payment cannot be sent.");
    EXPECT_NE(offline.find(kA0), std::string::npos);
    pane.keys({"Space"});
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);
}

TEST_F(TextGuiOffline, ControlKeysEndTheInterfaceInRawMode) {
    write_abandon_wallet();
    for (const std::string key : {"C-c", "C-w", "C-x"}) {
        open();
        pane.keys({key});
        EXPECT_EQ(pane.wait_done(), 0) << key;
        EXPECT_FALSE(fs::exists(data / "daemon")) << key;
        EXPECT_TRUE(pane.terminal_is_normal()) << key << "\n" << pane.screen();
    }
    // SIGTERM and SIGHUP leave through the same path.
    for (int sig : {SIGTERM, SIGHUP}) {
        open();
        const pid_t pid = pane.foreground_child();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, sig), 0);
        EXPECT_EQ(pane.wait_done(), 0) << sig;
        EXPECT_FALSE(fs::exists(data / "daemon")) << sig;
        EXPECT_TRUE(pane.terminal_is_normal()) << sig << "\n" << pane.screen();
    }
}

TEST_F(TextGuiOffline, EndOfInputQuitsLikeTheQuitKey) {
    write_abandon_wallet();
    // The screen still goes to the terminal; the keys come from a file that has none.
    pane.start("LANG=C.UTF-8 TZ=UTC " + kProgram + " -D " + data.string() +
               " gui -o -g text < /dev/null");
    EXPECT_EQ(pane.wait_done(std::chrono::seconds(20)), 0) << pane.screen();
    EXPECT_FALSE(fs::exists(data / "daemon"));
    EXPECT_TRUE(pane.terminal_is_normal()) << pane.screen();
}

TEST_F(TextGuiOffline, EncryptedWalletAsksForItsPasswordFirst) {
    write_abandon_wallet("pw");
    pane.start("LANG=C.UTF-8 TZ=UTC " + kProgram + " -D " + data.string() + " gui -o -g text");
    pane.wait_for("Password:");
    EXPECT_EQ(pane.screen().find("History"), std::string::npos);
    pane.type("pw");
    pane.keys({"Enter"});
    pane.wait_for(" History ");
    pane.keys({"C-q"});
    EXPECT_EQ(pane.wait_done(), 0);

    pane.start("LANG=C.UTF-8 TZ=UTC " + kProgram + " -D " + data.string() + " gui -o -g text");
    pane.wait_for("Password:");
    pane.type("wrong");
    pane.keys({"Enter"});
    EXPECT_EQ(pane.wait_done(), 1);
    EXPECT_NE(pane.screen().find("Incorrect password"), std::string::npos) << pane.screen();
    EXPECT_FALSE(fs::exists(data / "daemon"));
    EXPECT_TRUE(pane.terminal_is_normal()) << pane.screen();
}

TEST_F(TextGuiOffline, MissingWalletEndsBeforeTheScreen) {
    pane.start("LANG=C.UTF-8 TZ=UTC " + kProgram + " -D " + data.string() + " gui -o -g text");
    EXPECT_EQ(pane.wait_done(), 1);
    EXPECT_NE(pane.screen().find("Wallet not found. try 'zelvar create'"), std::string::npos)
        << pane.screen();
    EXPECT_FALSE(fs::exists(data / "daemon"));
}

} // namespace
