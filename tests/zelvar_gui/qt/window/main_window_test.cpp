// The wallet window over a real wallet file, opened by the controller as the program does: what
// it shows, how closing lets go of the wallet and the network, the one-window-per-wallet rule,
// the password gate and the backup copy that must never eat the wallet file.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QCloseEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/held_wallets_daemon.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/appearance.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/console.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/wallet_list.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"
#include "zelvar_gui/qt/window/tx_update_mgr.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::TempDir;

// BIP32 test vector 1, the master public key.
const char* kXpub = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje"
                    "8YtGqsefD265TMg7usUDFdp6W1EGMcet8";

using zelvar::test::read_file;

// Counts Qt's warnings about resources it could not open while in scope.
class MissingResourceWarnings {
  public:
    MissingResourceWarnings() { previous_ = qInstallMessageHandler(&MissingResourceWarnings::on); }
    ~MissingResourceWarnings() { qInstallMessageHandler(previous_); }
    MissingResourceWarnings(const MissingResourceWarnings&) = delete;
    MissingResourceWarnings& operator=(const MissingResourceWarnings&) = delete;
    static inline int count = 0;

  private:
    static void on(QtMsgType, const QMessageLogContext&, const QString& msg) {
        if (msg.contains("Cannot open file ':/"))
            ++count;
    }
    QtMessageHandler previous_;
};

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(wallets);
        config = SimpleConfig::create({{"zelvar_path", data.string()}});
        MavrinGuiOptions options;
        options.quit = [] {};
        options.notify = [this](const QString& m) { notices.push_back(m); };
        harness = std::make_unique<WindowHarness>(config, MavrinWindow::Services{}, nullptr,
                                                  std::move(options));
        harness->make_window = [this](MavrinGui& g, std::shared_ptr<Abstract_Wallet> w,
                                      MavrinWindow::Services services) {
            services.network = network;
            services.seams = {
                [this] { return clock_seconds; },
                [this](int, std::function<void()> f) { scheduled.push_back(std::move(f)); }};
            services.task_thread_stop_seconds = task_thread_stop_seconds;
            services.stop_wallet = [this](const fs::path& p) { stopped.push_back(p); };
            services.delete_wallet = [this](const fs::path& p) {
                return deleter ? deleter(p) : false;
            };
            return new MavrinWindow(g, std::move(w), std::move(services));
        };
        gui = &harness->gui();
    }
    void TearDown() override {
        gui = nullptr;
        harness.reset();
    }

    HeldWalletsDaemon& daemon() { return harness->daemon(); }
    fs::path add_wallet(const std::string& name, std::optional<std::string> password = {}) {
        const fs::path path = standardize_path(wallets / name);
        daemon().add_wallet(restore_test_wallet(path, kTestSeed, std::move(password)));
        return path;
    }
    MavrinWindow* open(const fs::path& path) {
        MavrinWindow* w = harness->open_path(path);
        EXPECT_NE(w, nullptr);
        return w;
    }
    // A window over a wallet of the master public key alone, its watching-only box answered.
    MavrinWindow* open_watching_only() {
        const fs::path path = standardize_path(wallets / "watch");
        daemon().add_wallet(restore_test_wallet(path, kXpub));
        scripted.prompts.answer_box(QMessageBox::Ok);
        return open(path);
    }
    // Moves the clock past every limit and runs the deferred calls that are due.
    void run_scheduled() {
        clock_seconds += 10;
        auto due = std::move(scheduled);
        scheduled.clear();
        for (auto& f : due)
            f();
    }
    // What a file dialog answers for `p`: an absolute path, even when the test's temporary
    // folder is given as a relative one.
    static QString dialog_path(const fs::path& p) { return qstr(fs::absolute(p).string()); }
    static QStringList captions(const MavrinWindow& w) {
        QStringList out;
        for (int i = 0; i < w.tabs->count(); ++i)
            out << w.tabs->tabText(i);
        return out;
    }

    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path wallets = data / "wallets";
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<FakeNetworkView> network = std::make_shared<FakeNetworkView>();
    std::vector<fs::path> stopped;
    std::function<bool(const fs::path&)> deleter;
    // The window's rate limits run on this clock; their deferred runs wait here for the test.
    double clock_seconds = 1000;
    std::vector<std::function<void()>> scheduled;
    double task_thread_stop_seconds = 5.0;
    QStringList notices; // the controller's notifications
    ScriptedScope scripted;
    // Holds the wallets the test made; nothing is loaded from disk and there is no network.
    std::unique_ptr<WindowHarness> harness;
    MavrinGui* gui = nullptr;
};

TEST_F(MainWindowTest, OpensWithItsTabsTitleAndStatus) {
    const fs::path path = add_wallet("default_wallet");
    MissingResourceWarnings warnings;
    MissingResourceWarnings::count = 0;
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    // Icons this build lacks are left out quietly, not looked for on every paint.
    QCoreApplication::processEvents();
    EXPECT_EQ(MissingResourceWarnings::count, 0);
    EXPECT_EQ(captions(*w), (QStringList{"History", "Send", "Receive", "Addresses", "Coins",
                                         "Contacts", "Address Converter"}));
    EXPECT_TRUE(w->windowTitle().contains("default_wallet")) << w->windowTitle().toStdString();
    EXPECT_TRUE(w->windowTitle().endsWith("[standard]")) << w->windowTitle().toStdString();
    EXPECT_EQ(w->wallet()->weak_window().lock(), w->event_sink());

    // The status line follows the network as the GUI timer sees it.
    struct Case {
        const char* what;
        bool running;
        std::string main;
        QString text;
    };
    const std::vector<Case> cases = {
        {"connected, wallet not synchronized", true, "bravo.example:50002:s", "Synchronizing..."},
        {"no server", true, "", "Not connected"},
        {"network stopped", false, "", "Offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        network->running = c.running;
        network->main = c.main;
        w->update_wallet();
        w->timer_actions();
        EXPECT_EQ(w->balance_label->text(), c.text);
    }
}

// The status bar's buttons are shown inside the bar from the start: one shown before the bar
// took it is a top-level window of its own for an instant.
TEST_F(MainWindowTest, NoStatusBarButtonIsShownAsAWindowOfItsOwn) {
    struct WindowShows : QObject {
        bool eventFilter(QObject* object, QEvent* event) override {
            if (event->type() == QEvent::Show)
                if (auto* w = qobject_cast<QWidget*>(object); w && w->isWindow())
                    if (w->inherits("zelvar::qt::StatusBarButton"))
                        shown.push_back(w->toolTip().toStdString());
            return false;
        }
        std::vector<std::string> shown;
    };
    for (const bool update_known : {false, true}) {
        SCOPED_TRACE(update_known ? "an update is known" : "no update known");
        if (update_known)
            gui->on_new_version("99.0.0"); // the update button is shown too
        WindowShows shows;
        QCoreApplication::instance()->installEventFilter(&shows);
        QPointer<MavrinWindow> w = open(add_wallet(update_known ? "w2" : "w1"));
        QCoreApplication::processEvents();
        QCoreApplication::instance()->removeEventFilter(&shows);
        ASSERT_TRUE(w);
        EXPECT_EQ(shows.shown, std::vector<std::string>{});
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// In the dark theme each tab's icon reads on its own tab: nearly every colour it draws in, down
// to its faint edges, stands clearly lighter or darker than the tab as the style sheet draws it.
TEST_F(MainWindowTest, InTheDarkThemeEveryTabIconStandsOutFromItsTab) {
    struct LightTheme {
        ~LightTheme() { apply_light_theme(*qApp); }
    } restore;
    config->set_key("qt_gui_color_theme", "dark", false);
    ASSERT_TRUE(apply_colour_theme(*config, current_platform(), *qApp));
    config->set_key("show_console_tab", true, false);
    MavrinWindow* w = open(add_wallet("default_wallet"));
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    // Every tab on the bar, none behind its scroll buttons.
    w->resize(1400, 700);
    QCoreApplication::processEvents();
    QTabBar* bar = w->tabs->tabBar();
    ASSERT_GE(bar->count(), 3);
    for (int i = 0; i < bar->count(); ++i) {
        SCOPED_TRACE(sstr(bar->tabText(i)));
        const IconContrast c =
            icon_contrast(bar->tabIcon(i), bar->iconSize(), bar->grab(bar->tabRect(i)).toImage());
        ASSERT_GT(c.painted, 0);
        EXPECT_GE(c.clear * 10, c.painted * 9) << c.clear << " of " << c.painted << " pixels";
    }
}

TEST_F(MainWindowTest, ClosingCleansUpOnceAndLetsGoOfTheWallet) {
    const fs::path path = add_wallet("w1");
    QPointer<MavrinWindow> w = open(path);
    ASSERT_TRUE(w);
    std::shared_ptr<Abstract_Wallet> wallet = w->wallet();
    EXPECT_FALSE(network->callbacks.empty());

    // A programmatic clean-up, then the close event: the steps run once.
    w->clean_up();
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w) << "the window is deleted on close";
    EXPECT_EQ(stopped, (std::vector<fs::path>{path}));
    EXPECT_TRUE(gui->windows().empty());
    EXPECT_TRUE(wallet->weak_window().expired());
    EXPECT_TRUE(network->callbacks.empty());
    // Events after the close reach nothing.
    network->fire("status");
    QCoreApplication::processEvents();

    // The wallet may be shown again.
    MavrinWindow* again = open(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(wallet->weak_window().lock(), again->event_sink());
    again->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stopped, (std::vector<fs::path>{path, path}));

    // Deleted without a close event, a window still cleans up once.
    MavrinWindow* deleted = open(path);
    ASSERT_NE(deleted, nullptr);
    delete deleted;
    EXPECT_EQ(stopped, (std::vector<fs::path>{path, path, path}));
    EXPECT_TRUE(gui->windows().empty());
    EXPECT_TRUE(wallet->weak_window().expired());
    EXPECT_TRUE(network->callbacks.empty());
}

// File > Quit closes the window's transaction dialogs with it, also one holding a transaction
// that was never saved: the window no longer asks, since a dialog kept open would be orphaned.
TEST_F(MainWindowTest, QuitClosesTheTransactionDialogsWithoutAskingAboutUnsavedOnes) {
    QPointer<MavrinWindow> w = open(add_wallet("w1"));
    ASSERT_TRUE(w);
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'd'), 0, zelvar::test::test_pubkey(5));
    b.add_output(w->wallet()->get_receiving_addresses().at(0), 12'000);
    w->show_transaction(b.build(), "unsaved");
    std::vector<QPointer<TxDialog>> dialogs;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<TxDialog*>(top); d && d->isVisible()) {
            d->prompt_if_unsaved = true; // as after signing only part of it
            dialogs.emplace_back(d);
        }
    ASSERT_EQ(dialogs.size(), 1u);

    QAction* quit = menu_action(*w, "&Quit");
    ASSERT_NE(quit, nullptr);
    quit->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w);
    EXPECT_TRUE(scripted.prompts.boxes.empty()) << scripted.prompts.boxes[0].text.toStdString();
    EXPECT_TRUE(!dialogs[0] || !dialogs[0]->isVisible());
}

// The console runs the window's commands; a line that prints while a key and a close arrive
// runs once to its end, then the window closes, and the saved history leaves out the key.
TEST_F(MainWindowTest, AConsoleLineRunsToItsEndBeforeTheWindowCloses) {
    const fs::path path = add_wallet("w1");
    QPointer<MavrinWindow> w = open(path);
    ASSERT_TRUE(w);
    Console* console = w->console;
    ASSERT_NE(console->warning_overlay(), nullptr);
    console->warning_overlay()->input()->setText(ConsoleWarningOverlay::CONFIRM_TEXT());
    console->warning_overlay()->confirm_button()->click();
    auto run = [&](const QString& line) {
        console->setCommand(line);
        console->runCommand();
        return console->editor()->toPlainText();
    };
    const QString balance = run("getbalance()");
    EXPECT_TRUE(balance.contains("\"confirmed\": \"0\"")) << balance.toStdString();
    EXPECT_TRUE(run("#wallet.get_receiving_addresses()").endsWith("20\n>> "));
    const std::string wif = serialize_privkey(bytes(32, 0x11), true, "p2pkh");
    run(qstr("k = '" + wif + "'"));

    const QString printing = "runs = (runs or 0) + 1; for i = 1, 1000 do print(i) end";
    console->setCommand(printing);
    QCoreApplication::postEvent(console->editor(),
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    QCoreApplication::postEvent(w, new QCloseEvent);
    console->runCommand();
    ASSERT_TRUE(w) << "the close waited for the line";
    EXPECT_EQ(console->engine().run("runs").text, "1");
    EXPECT_TRUE(console->editor()->toPlainText().endsWith("999\n1000\n>> "));
    EXPECT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !w;
    }));
    EXPECT_EQ(stopped, (std::vector<fs::path>{path}));
    EXPECT_EQ(
        config->get("console-history"),
        json::array({"getbalance()", "#wallet.get_receiving_addresses()", printing.toStdString()}));
}

// Lists and dialogs listen to the window through its host interface: each of the window's four
// shared signals reaches them there, and none does once the window has cleaned up.
TEST_F(MainWindowTest, TheHostInterfaceRelaysTheWindowSignals) {
    const fs::path path = add_wallet("w1");
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    WalletTabsHost& host = *w;
    ASSERT_NE(host.window_signals(), nullptr);
    EXPECT_EQ(host.wallet(), w->wallet());
    EXPECT_EQ(host.gui_object(), gui);

    std::vector<std::string> heard;
    WindowSignals* s = host.window_signals();
    QObject::connect(s, &WindowSignals::history_updated_signal, [&] { heard.push_back("h"); });
    QObject::connect(s, &WindowSignals::labels_updated_signal, [&] { heard.push_back("l"); });
    QObject::connect(s, &WindowSignals::network_signal,
                     [&](const QString& e, const EventArgs&) { heard.push_back(e.toStdString()); });
    QObject::connect(s, &WindowSignals::ca_address_default_changed_signal,
                     [&](const cashacct::Info& i) { heard.push_back(i.name()); });
    emit w->history_updated_signal();
    emit w->labels_updated_signal();
    emit w->network_signal("status", {});
    emit w->ca_address_default_changed_signal(
        cashacct::Info("alice", UnknownAddress{}, 100, "", "", ""));
    EXPECT_EQ(heard, (std::vector<std::string>{"h", "l", "status", "alice"}));

    heard.clear();
    w->clean_up();
    emit w->history_updated_signal();
    EXPECT_TRUE(heard.empty());
    w->close();
}

TEST_F(MainWindowTest, SecondWindowForTheSameWalletIsRefused) {
    const fs::path path = add_wallet("w1");
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    try {
        MavrinWindow second(*gui, w->wallet(), {});
        FAIL() << "a second window was built";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "wallet already has a window");
    }
    // The refusal left the first window in place.
    EXPECT_EQ(w->wallet()->weak_window().lock(), w->event_sink());
    EXPECT_EQ(gui->windows().size(), 1u);
}

TEST_F(MainWindowTest, PasswordGate) {
    const fs::path locked = add_wallet("locked", "right");
    MavrinWindow* w = open(locked);
    ASSERT_NE(w, nullptr);
    auto gate = [w](bool* cancelled) {
        return w->with_password([](const std::optional<std::string>& pw) { return pw; },
                                [cancelled] { *cancelled = true; });
    };

    // A wrong password is refused and asked again.
    scripted.prompts.answer_password(QString("wrong"));
    scripted.prompts.answer_box(QMessageBox::Ok);
    scripted.prompts.answer_password(QString("right"));
    bool cancelled = false;
    auto result = gate(&cancelled);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::optional<std::string>("right"));
    EXPECT_EQ(scripted.prompts.password_messages.size(), 2u);
    EXPECT_FALSE(cancelled);

    // Cancel runs the cancel action and the operation does not run.
    scripted.prompts.answer_password(std::nullopt);
    EXPECT_FALSE(gate(&cancelled).has_value());
    EXPECT_TRUE(cancelled);

    // Without a password nothing is asked.
    MavrinWindow* open_one = open(add_wallet("open"));
    ASSERT_NE(open_one, nullptr);
    const size_t asked = scripted.prompts.password_messages.size();
    int runs = 0;
    auto plain = open_one->with_password([&runs](const std::optional<std::string>& pw) {
        ++runs;
        EXPECT_FALSE(pw.has_value());
    });
    EXPECT_TRUE(plain.has_value());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(scripted.prompts.password_messages.size(), asked);
}

TEST_F(MainWindowTest, BackupNeverCopiesOntoItself) {
    const fs::path path = add_wallet("w1");
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    w->wallet()->storage().write();
    const std::string original = read_file(path);
    ASSERT_FALSE(original.empty());
    fs::create_symlink(path, wallets / "link");

    // Each spelling names the wallet file itself: nothing happens, no box is shown.
    for (const QString& target : {QString("w1"), QString("./w1"), dialog_path(wallets / "link"),
                                  dialog_path(wallets / ".." / "wallets" / "w1")}) {
        SCOPED_TRACE(target.toStdString());
        scripted.prompts.answer_path(target);
        w->backup_wallet();
        EXPECT_EQ(read_file(path), original);
        EXPECT_TRUE(scripted.prompts.boxes.empty());
    }
}

TEST_F(MainWindowTest, BackupWritesAByteIdenticalCopy) {
    const fs::path path = add_wallet("w1");
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    w->wallet()->storage().write();
    const std::string original = read_file(path);
    const fs::path other = dir.path() / "elsewhere";
    fs::create_directories(other);
    zelvar::test::write_plain(other / "old", "an older copy, longer than nothing at all");

    struct Case {
        const char* what;
        fs::path target;
    };
    for (const Case& c : {Case{"new file, relative name", wallets / "copy"},
                          Case{"over an existing file", other / "old"}}) {
        SCOPED_TRACE(c.what);
        scripted.prompts.boxes.clear();
        const bool relative = c.target.parent_path() == wallets;
        scripted.prompts.answer_path(relative ? qstr(c.target.filename().string())
                                              : dialog_path(c.target));
        scripted.prompts.answer_box(QMessageBox::Ok);
        w->backup_wallet();
        EXPECT_EQ(read_file(c.target), original);
        EXPECT_EQ(read_file(path), original);
        ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
        EXPECT_EQ(scripted.prompts.boxes[0].title, "Wallet backup created");
        struct stat from {
        }, to{};
        ASSERT_EQ(::stat(path.c_str(), &from), 0);
        ASSERT_EQ(::stat(c.target.c_str(), &to), 0);
        EXPECT_EQ(to.st_mode & 07777, from.st_mode & 07777);
    }
    // No temporary file is left behind.
    for (const fs::path& folder : {wallets, other})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind(".zelvar-backup", 0),
                      std::string::npos)
                << entry.path();
}

// File > Save Copy As when the wallet cannot be written first: the user is told why, no success
// is claimed, and no copy of the older file is made.
TEST_F(MainWindowTest, ABackupStopsWhenTheWalletCannotBeWritten) {
    const fs::path path = add_wallet("w1");
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    w->wallet()->storage().write();
    const std::string original = read_file(path);
    QAction* save_copy = nullptr;
    for (QAction* a : w->findChildren<QAction*>())
        if (a->text() == "&Save Copy As...")
            save_copy = a;
    ASSERT_NE(save_copy, nullptr);

    w->wallet()->storage().put("labels", {{"a", "new label"}});
    zelvar::detail::set_storage_write_fault(
        [](const fs::path&) { throw std::runtime_error("No space left on device"); });
    scripted.prompts.answer_box(QMessageBox::Ok);
    save_copy->trigger();
    zelvar::detail::set_storage_write_fault(nullptr);
    EXPECT_TRUE(scripted.prompts.choosers.empty());
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Unable to create backup");
    EXPECT_TRUE(scripted.prompts.boxes[0].text.contains("No space left on device"))
        << sstr(scripted.prompts.boxes[0].text);
    EXPECT_EQ(std::get<QMessageBox::Icon>(scripted.prompts.boxes[0].icon), QMessageBox::Critical);
    EXPECT_EQ(read_file(path), original);

    // Once the wallet can be written, the copy holds what it holds now.
    const fs::path copy = dir.path() / "copy";
    scripted.prompts.answer_path(dialog_path(copy));
    scripted.prompts.answer_box(QMessageBox::Ok);
    save_copy->trigger();
    ASSERT_EQ(scripted.prompts.boxes.size(), 2u);
    EXPECT_EQ(scripted.prompts.boxes[1].title, "Wallet backup created");
    EXPECT_NE(read_file(copy).find("new label"), std::string::npos);
}

// Removing the address the Receive tab shows (an imported-address wallet whose addresses have
// all been used, from the Addresses tab's menu): the wallet lets it go and the form moves to one
// it still holds.
TEST_F(MainWindowTest, RemovingTheShownAddressResetsTheReceiveForm) {
    const Address first = Address::from_pubkey(zelvar::test::test_pubkey(1));
    const Address second = Address::from_pubkey(zelvar::test::test_pubkey(2));
    const fs::path path = standardize_path(wallets / "watch");
    std::shared_ptr<Abstract_Wallet> wallet =
        restore_test_wallet(path, first.to_ui_string() + " " + second.to_ui_string());
    // Both have been paid: no fresh address stands in for the removed one.
    fund_coin(*wallet, first, 10'000, 1);
    fund_coin(*wallet, second, 10'000, 2);
    ASSERT_FALSE(wallet->get_unused_address().has_value());
    daemon().add_wallet(wallet);
    scripted.prompts.answer_box(QMessageBox::Ok); // watching-only
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    const std::optional<Address> shown = w->receive_address;
    ASSERT_TRUE(shown.has_value());
    const Address other = *shown == first ? second : first;

    w->address_list->on_update();
    SortableTreeWidgetItem* item = w->address_list->item_of(*shown);
    ASSERT_NE(item, nullptr);
    w->address_list->selectionModel()->clearSelection();
    w->address_list->setCurrentItem(item);
    w->address_list->selectionModel()->select(w->address_list->view_index(item),
                                              QItemSelectionModel::ClearAndSelect |
                                                  QItemSelectionModel::Rows);
    std::unique_ptr<QMenu> menu(w->address_list->menu_for(item, 0));
    ASSERT_NE(menu, nullptr);
    QAction* remove = entry_of(*menu, "Remove from wallet");
    ASSERT_NE(remove, nullptr);
    scripted.prompts.answer_box(QMessageBox::Yes);
    remove->trigger();

    const std::vector<Address> held = w->wallet()->get_addresses();
    EXPECT_EQ(held, std::vector<Address>{other});
    EXPECT_EQ(w->receive_address, other);
    EXPECT_EQ(w->receive_address_e->text(), qstr(other.to_full_ui_string()));
    ASSERT_TRUE(w->receive_qr->data().has_value());
    EXPECT_FALSE(w->receive_qr->data()->contains(qstr(shown->to_ui_string())));
}

// The Alt+n keys are made for the tabs present at construction: seven here, so there is no Alt+8,
// not even once the Console tab is shown.
TEST_F(MainWindowTest, AltKeysCoverTheTabsPresentAtConstruction) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    auto alt_keys = [w] {
        std::map<QString, QShortcut*> keys;
        for (QShortcut* sc : w->findChildren<QShortcut*>())
            if (sc->key().toString().startsWith("Alt+"))
                keys[sc->key().toString()] = sc;
        return keys;
    };
    auto keys = alt_keys();
    EXPECT_EQ(keys.size(), 7u);
    EXPECT_FALSE(keys.count("Alt+8"));
    w->toggle_tab(w->console_tab);
    ASSERT_EQ(w->tabs->count(), 8);
    EXPECT_EQ(w->tabs->indexOf(w->console_tab), 7);
    EXPECT_FALSE(alt_keys().count("Alt+8"));
    // The seventh still selects the seventh tab.
    emit keys.at("Alt+7")->activated();
    EXPECT_EQ(w->tabs->currentIndex(), 6);
}

TEST_F(MainWindowTest, AStoredPositionOffTheScreenFallsBackToTheDefault) {
    const fs::path path = add_wallet("w1");
    daemon().get_wallet(path)->storage().put("winpos-qt", json::array({20000, 20000, 800, 600}));
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), QRect(100, 100, 840, 400));
}

TEST_F(MainWindowTest, AWatchingOnlyWalletSaysSoInTitleAndBox) {
    MavrinWindow* w = open_watching_only();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->windowTitle().endsWith("[standard, watching only]"))
        << w->windowTitle().toStdString();
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_TRUE(scripted.prompts.boxes[0].text.startsWith("This wallet is watching-only."));
}

TEST_F(MainWindowTest, AWatchingOnlyWalletOffersPreviewButNoSend) {
    MavrinWindow* watching = open_watching_only();
    ASSERT_NE(watching, nullptr);
    // It cannot sign: its Send would only clear the form. Preview hands the transaction on.
    EXPECT_TRUE(watching->send_button->isHidden());
    EXPECT_FALSE(watching->preview_button->isHidden());
    // The buttons are looked at again on every pay-to edit.
    watching->payto_e->setText("qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a");
    EXPECT_TRUE(watching->send_button->isHidden());
    EXPECT_FALSE(watching->preview_button->isHidden());

    MavrinWindow* spending = open(add_wallet("spend"));
    ASSERT_NE(spending, nullptr);
    EXPECT_FALSE(spending->send_button->isHidden());
}

// A testnet wallet whose master public key carries a header testnet does not know: the wallet
// is stopped, Rebuild History is disabled and the user is told why.
TEST_F(MainWindowTest, ATestnetWalletWithAnUnknownKeyHeaderIsStopped) {
    const fs::path path = standardize_path(wallets / "old_testnet");
    daemon().add_wallet(restore_test_wallet(path, kXpub));
    struct BackToMainnet {
        ~BackToMainnet() { set_mainnet(); }
    } back;
    set_testnet();
    scripted.prompts.answer_box(QMessageBox::Ok); // the key box
    scripted.prompts.answer_box(QMessageBox::Ok); // the watching-only box
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(stopped, (std::vector<fs::path>{path}));
    ASSERT_NE(w->rebuild_history_action, nullptr);
    EXPECT_FALSE(w->rebuild_history_action->isEnabled());
    ASSERT_FALSE(scripted.prompts.boxes.empty());
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Invalid Master Key");
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Counts the window's full rebuilds.
struct RebuildSpy {
    explicit RebuildSpy(MavrinWindow* w) {
        QObject::connect(w, &MavrinWindow::history_updated_signal, w, [this] { ++count; });
    }
    int count = 0;
};

// Lets pending timers run for a while, so that a rebuild that should not come has its chance.
void settle(int ms = 1500) {
    wait_until([] { return false; }, ms);
}

TEST_F(MainWindowTest, WhileTheWalletSynchronizesOnlyTheStatusChanges) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    const auto wallet = w->wallet();
    wallet->set_up_to_date(false);
    RebuildSpy spy(w);
    network->fire("wallet_updated", {wallet});
    EXPECT_TRUE(w->event_sink()->need_update);
    for (int i = 0; i < 3; ++i)
        w->timer_actions();
    settle();
    EXPECT_EQ(spy.count, 0);
    EXPECT_EQ(w->balance_label->text(), "Synchronizing...");
    // Up to date, the next tick rebuilds once.
    wallet->set_up_to_date(true);
    w->timer_actions();
    ASSERT_TRUE(wait_until([&] { return spy.count > 0; }));
    w->timer_actions();
    settle();
    EXPECT_EQ(spy.count, 1);
    EXPECT_FALSE(w->event_sink()->need_update);
    // Another wallet's update is not this window's.
    network->fire("wallet_updated", {std::shared_ptr<Abstract_Wallet>()});
    EXPECT_FALSE(w->event_sink()->need_update);
}

// Offline there is nothing to wait for: a flagged update rebuilds within the second. Two
// windows share the class's limit, and each gets its own one rebuild.
TEST_F(MainWindowTest, OfflineEachWindowRebuildsOnceForABurst) {
    network->main.clear(); // not connected
    MavrinWindow* a = open(add_wallet("a"));
    MavrinWindow* b = open(add_wallet("b"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->wallet()->set_up_to_date(false);
    b->wallet()->set_up_to_date(false);
    RebuildSpy spy_a(a), spy_b(b);
    // The burst, then the GUI timer's ticks: one window's rebuild may wait for the other's
    // second, and neither is rebuilt twice.
    for (int i = 0; i < 5; ++i) {
        network->fire("wallet_updated", {a->wallet()});
        network->fire("wallet_updated", {b->wallet()});
        network->fire("blockchain_updated");
    }
    for (int i = 0; i < 5; ++i) {
        a->timer_actions();
        b->timer_actions();
    }
    ASSERT_TRUE(wait_until([&] { return spy_a.count > 0 && spy_b.count > 0; }));
    settle();
    EXPECT_EQ(spy_a.count, 1);
    EXPECT_EQ(spy_b.count, 1);
}

// Events keep arriving from another thread while the window closes: nothing reaches the dead
// window, and nothing crashes.
TEST_F(MainWindowTest, EventsFromTheNetworkThreadWhileTheWindowCloses) {
    QPointer<MavrinWindow> w = open(add_wallet("w1"));
    ASSERT_TRUE(w);
    const std::shared_ptr<Abstract_Wallet> wallet = w->wallet();
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::thread network_thread([&] {
        while (!stop) {
            network->fire("wallet_updated", {wallet});
            network->fire("status");
            network->fire("banner", {std::string("<b>hello</b>")});
            ++fired;
        }
    });
    ASSERT_TRUE(wait_until([&] { return fired > 50; }));
    w->timer_actions();
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w);
    const int at_close = fired;
    ASSERT_TRUE(wait_until([&] { return fired > at_close + 50; }));
    stop = true;
    network_thread.join();
    settle(200);
    EXPECT_TRUE(network->callbacks.empty());
    EXPECT_TRUE(wallet->weak_window().expired());
}

// Ctrl+F swaps the balance for the search box and filters every list; hiding it clears the
// filters, showing it again applies the text again.
TEST_F(MainWindowTest, SearchFiltersEveryListAndHidingClearsThem) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    QAction* find = nullptr;
    for (QAction* a : w->findChildren<QAction*>())
        if (a->shortcut() == QKeySequence("Ctrl+F"))
            find = a;
    ASSERT_NE(find, nullptr);
    // Each searchable tab records what it is asked to filter by (the lists are not this test's).
    std::map<QWidget*, QString> filters;
    for (auto it = w->tab_info.begin(); it != w->tab_info.end(); ++it)
        if (it->searchable_list) {
            QWidget* tab = it.key();
            it->searchable_list = [&filters, tab](const QString& t) { filters[tab] = t; };
            filters[tab] = "unset";
        }
    ASSERT_GE(filters.size(), 3u);
    auto all_read = [&filters](const QString& text) {
        return std::all_of(filters.begin(), filters.end(),
                           [&text](const auto& f) { return f.second == text; });
    };
    find->trigger();
    EXPECT_TRUE(w->balance_label->isHidden());
    EXPECT_FALSE(w->search_box->isHidden());
    w->search_box->setText("coffee");
    EXPECT_TRUE(all_read("coffee"));
    find->trigger();
    EXPECT_FALSE(w->balance_label->isHidden());
    EXPECT_TRUE(w->search_box->isHidden());
    EXPECT_TRUE(all_read(""));
    find->trigger();
    EXPECT_TRUE(all_read("coffee"));
}

// A search on the Addresses tab hides the groups without a match and gives them back, after a
// rebuild too, folded as the user left them; each group shows the arrow that folds it.
TEST_F(MainWindowTest, SearchGivesBackTheAddressGroupsAsTheUserFoldedThem) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    w->resize(900, 560);
    w->tabs->setCurrentWidget(w->addresses_tab);
    AddressList* list = w->address_list;
    // Settled: no build of the rows still on its way, which would lay the list out again.
    ASSERT_TRUE(wait_until([&] {
        return list->topLevelItemCount() == 2 && !list->building() && !list->pending_update();
    }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    const auto group = [list](int row) { return list->topLevelItem(row); };
    const auto unfolded = [list](SortableTreeWidgetItem* item) {
        const QModelIndex index = list->view_index(item);
        return index.isValid() && list->isExpanded(index);
    };
    // A click on the arrow left of a group's title, as the user folds it.
    const auto click_arrow = [list](SortableTreeWidgetItem* item) {
        list->scrollToItem(item);
        QCoreApplication::processEvents();
        // The view lays its items out on a timer; the click must meet the laid-out arrow.
        list->doItemsLayout();
        const QRect r = list->visualRect(list->view_index(item));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          QPoint(r.left() - list->indentation() / 2, r.center().y()));
    };
    ASSERT_EQ(group(0)->text(0), "Receiving");
    ASSERT_EQ(group(1)->text(0), "Change");
    EXPECT_TRUE(unfolded(group(0)));
    EXPECT_TRUE(unfolded(group(1)));
    click_arrow(group(1));
    ASSERT_FALSE(unfolded(group(1)));

    QAction* find = menu_action(*w, "&Find");
    ASSERT_NE(find, nullptr);
    find->trigger();
    const Address target = w->wallet()->get_receiving_addresses().at(3);
    QTest::keyClicks(w->search_box, qstr(target.to_ui_string()));
    // Only the match and its group are left, unfolded.
    EXPECT_TRUE(list->is_shown(list->item_of(target)));
    EXPECT_FALSE(list->is_shown(group(1)));
    EXPECT_TRUE(unfolded(group(0)));
    // A rebuild while searching.
    const int rebuilds = list->rebuild_count();
    list->update();
    ASSERT_TRUE(wait_until([&] { return list->rebuild_count() > rebuilds; }));
    EXPECT_TRUE(unfolded(group(0)));

    find->trigger();
    ASSERT_TRUE(list->current_filter().isEmpty());
    EXPECT_TRUE(unfolded(group(0)));
    EXPECT_TRUE(list->is_shown(group(1)));
    EXPECT_FALSE(unfolded(group(1)));
    click_arrow(group(1));
    EXPECT_TRUE(unfolded(group(1)));
    click_arrow(group(0));
    EXPECT_FALSE(unfolded(group(0)));
}

// A registration of the wallet's own address shows the Addresses and Contacts tabs that no user
// choice hides, even with transaction notices turned off, and stores that they are shown.
TEST_F(MainWindowTest, AnOwnRegistrationShowsTheTabsEvenWithoutNotices) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    w->wallet()->storage().put("gui_notify_tx", false);
    w->toggle_tab(w->addresses_tab);
    config->set_key("show_addresses_tab", json(), true); // hidden, but no choice on record
    ASSERT_EQ(w->tabs->indexOf(w->addresses_tab), -1);
    ASSERT_GE(w->tabs->indexOf(w->contacts_tab), 0);

    const Address mine = w->wallet()->get_receiving_addresses().at(0);
    const auto registration = cashacct::create_registration("alice", mine);
    const std::shared_ptr<const Transaction> tx =
        zelvar::test::TxBuilder()
            .add_p2pkh_input(std::string(64, 'a'), 0, zelvar::test::test_pubkey(1))
            .add_script_output(registration->script())
            .add_output(mine, 1000)
            .build();
    network->fire("new_transaction", {tx, w->wallet()});
    // The notices are collated at most every 5 s, across windows.
    ASSERT_TRUE(wait_until(
        [&] {
            w->timer_actions();
            return w->tabs->indexOf(w->addresses_tab) >= 0;
        },
        15000));
    EXPECT_GE(w->tabs->indexOf(w->contacts_tab), 0);
    EXPECT_EQ(config->get("show_addresses_tab"), json(true));
    EXPECT_EQ(config->get("show_contacts_tab"), json(true));
    // The batch that showed the tabs also had an incoming amount, and told nobody.
    EXPECT_TRUE(notices.isEmpty()) << notices.join("; ").toStdString();
}

// With notices on (the default), an incoming transaction reaches the controller's notify once,
// whatever the number of events that reported it.
TEST_F(MainWindowTest, AnIncomingTransactionIsNotifiedOnce) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    const Address mine = w->wallet()->get_receiving_addresses().at(0);
    const std::shared_ptr<const Transaction> tx =
        zelvar::test::TxBuilder()
            .add_p2pkh_input(std::string(64, 'b'), 0, zelvar::test::test_pubkey(1))
            .add_output(mine, 10000)
            .build();
    network->fire("new_transaction", {tx, w->wallet()});
    ASSERT_TRUE(wait_until(
        [&] {
            w->timer_actions();
            return !notices.isEmpty();
        },
        15000));
    settle();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith("New transaction: +")) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains("0.0001")) << notices[0].toStdString();
}

// Counts the diagnostics of in-place history row updates while `action` runs.
int row_updates_during(const std::function<void()>& action) {
    zelvar::test::VerboseCapture capture;
    action();
    const std::string out = capture.finish();
    int n = 0;
    for (size_t at = out.find("verified txs in GUI"); at != std::string::npos;
         at = out.find("verified txs in GUI", at + 1))
        ++n;
    return n;
}

// A verification is a row update; a full rebuild that comes before the deferred update runs
// makes it pointless, and it is dropped.
TEST_F(MainWindowTest, AVerificationBeforeARebuildWithinTheSecondUpdatesNoRow) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    const auto wallet = w->wallet();
    wallet->set_up_to_date(false); // connected and synchronizing: the GUI timer rebuilds nothing
    RebuildSpy spy(w);
    auto verified = [&](const std::string& txid) {
        network->fire("verified2", {wallet, txid, 700, 1, int64_t(1700000000)});
        w->timer_actions();
    };
    // The first runs at once.
    EXPECT_EQ(row_updates_during([&] { verified(std::string(64, '1')); }), 1);
    // Within the second it waits; the rebuild comes first.
    EXPECT_EQ(row_updates_during([&] {
                  verified(std::string(64, '2'));
                  ASSERT_FALSE(scheduled.empty());
                  w->update_tabs();
                  ASSERT_TRUE(wait_until([&] { return spy.count > 0; }));
                  run_scheduled();
              }),
              0);
    // Without a rebuild, the deferred update runs.
    const int rebuilds = spy.count;
    EXPECT_EQ(row_updates_during([&] {
                  verified(std::string(64, '3'));
                  ASSERT_FALSE(scheduled.empty());
                  run_scheduled();
              }),
              1);
    EXPECT_EQ(spy.count, rebuilds);
}

// A wallet task that outlives the stop bound neither hangs the clean-up nor the window's
// deletion; the thread goes once its task ends.
TEST_F(MainWindowTest, AStuckWalletTaskDoesNotHangTheClose) {
    task_thread_stop_seconds = 0.2;
    QPointer<MavrinWindow> w = open(add_wallet("w1"));
    ASSERT_TRUE(w);
    QPointer<TaskThread> thread = w->wallet_thread();
    ASSERT_TRUE(thread);
    std::atomic<bool> started{false}, release{false};
    thread->add([&] {
        started = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    zelvar::test::VerboseCapture capture;
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const std::string out = capture.finish();
    EXPECT_FALSE(w);
    EXPECT_NE(out.find("wallet task thread did not stop in time"), std::string::npos) << out;
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->isRunning());
    release = true;
    EXPECT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return thread.isNull();
    }));
}

// The server writes the banner: markup in it is shown as the characters it is.
TEST_F(MainWindowTest, TheServerBannerStaysPlainText) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    network->fire("banner", {std::string("<b>Welcome</b> <a href=\"x\">here</a>")});
    ASSERT_TRUE(
        wait_until([&] { return w->console->editor()->toPlainText().contains("<b>Welcome</b>"); }));
    EXPECT_TRUE(w->console->editor()->toPlainText().contains("<a href=\"x\">here</a>"));
}

// A banner the server sent before the window opened is in the console from the start.
TEST_F(MainWindowTest, TheBannerKnownAtOpenIsInTheConsole) {
    network->banner_text = "Welcome to this server";
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->console->editor()->toPlainText().contains("Welcome to this server"));
}

// The console tab, shown from the View menu and opened for the first time, shows the risk
// warning's text on the screen, and keeps it there when the editor under it repaints a part.
TEST_F(MainWindowTest, TheConsoleTabShowsItsWarningFromTheFirstShow) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    w->resize(900, 560);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    QAction* show_console = w->tab_toggle_actions.value(w->console_tab);
    ASSERT_NE(show_console, nullptr);
    show_console->trigger();
    w->tabs->setCurrentWidget(w->console_tab);
    ConsoleWarningOverlay* overlay = w->console->warning_overlay();
    ASSERT_NE(overlay, nullptr);
    QLabel* label = overlay->text_label();
    ASSERT_TRUE(wait_until([&] { return label->isVisible(); }));
    const size_t written = ink_pixels(label->grab().toImage(), label->rect());
    ASSERT_GT(written, 1000u);

    for (const bool repaint : {false, true}) {
        SCOPED_TRACE(repaint ? "after a partial repaint of the editor" : "first show");
        if (repaint)
            w->console->editor()->viewport()->update(QRect(0, 0, 40, 40));
        QTest::qWait(100);
        const QImage screen = w->screen()->grabWindow(w->winId()).toImage();
        const QRect on_screen(label->mapTo(w, QPoint()), label->size());
        EXPECT_GT(ink_pixels(screen, on_screen), written / 2);
    }
}

// Open hands a ".txn" file of any case to the transaction path, anything else to the controller.
TEST_F(MainWindowTest, OpenTellsTransactionFilesFromWallets) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    const std::string hex =
        zelvar::test::TxBuilder()
            .add_p2pkh_input(std::string(64, 'a'), 0, zelvar::test::test_pubkey(1))
            .add_output(w->wallet()->get_receiving_addresses().at(0), 1000)
            .hex();
    zelvar::test::write_plain(dir.path() / "X.TXN", R"({"hex": ")" + hex + R"("})");
    scripted.prompts.answer_path(qstr((dir.path() / "X.TXN").string()));
    w->open_wallet();
    EXPECT_TRUE(scripted.prompts.boxes.empty()); // no wallet was looked for
    EXPECT_EQ(gui->windows().size(), 1u);

    // A second wallet opens in a window of its own.
    const fs::path other = add_wallet("other");
    scripted.prompts.answer_path(qstr(other.string()));
    w->open_wallet();
    EXPECT_EQ(gui->windows().size(), 2u);
}

TEST_F(MainWindowTest, DeleteDropsTheWalletFromTheRecentListAndCloses) {
    const fs::path keep = add_wallet("keep");
    const fs::path path = add_wallet("doomed");
    daemon().get_wallet(keep)->storage().write();
    daemon().get_wallet(path)->storage().write();
    open(keep);
    QPointer<MavrinWindow> w = open(path);
    ASSERT_TRUE(w);
    json recent = config->get("recently_open");
    ASSERT_TRUE(recent.is_array());
    EXPECT_EQ(std::count(recent.begin(), recent.end(), json(path.string())), 1);

    deleter = [](const fs::path& p) { return fs::remove(p); };
    scripted.prompts.answer_box(QMessageBox::Yes); // "Delete wallet file?"
    scripted.prompts.answer_box(QMessageBox::Ok);  // "Wallet removed: doomed"
    w->remove_wallet();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(scripted.prompts.boxes.size(), 2u);
    EXPECT_EQ(scripted.prompts.boxes[1].text, "Wallet removed: doomed");
    recent = config->get("recently_open");
    EXPECT_EQ(std::count(recent.begin(), recent.end(), json(path.string())), 0);
    EXPECT_EQ(std::count(recent.begin(), recent.end(), json(keep.string())), 1);
}

} // namespace
} // namespace zelvar::qt::test

namespace zelvar::qt::test {
namespace {

// History rows of unknown value start the full-refresh timer; while they stay unknown it
// keeps asking for a rebuild, and gives up after a minute's ticks.
TEST_F(MainWindowTest, TheFullRefreshTimerGivesUpAfterSixtyTicks) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    const auto wallet = w->wallet();
    wallet->set_up_to_date(false);
    // Spends an own coin whose funding transaction the wallet never saw: its value is unknown.
    const Address mine = wallet->get_receiving_addresses().at(0);
    const auto tx =
        zelvar::test::TxBuilder()
            .add_p2pkh_input(std::string(64, '9'), 0, bfh(wallet->get_public_keys(mine).at(0)))
            .add_output(wallet->get_receiving_addresses().at(1), 1000)
            .build();
    const std::string txid = *tx->txid();
    auto hist = wallet->get_address_history(mine);
    hist.emplace_back(txid, 700);
    wallet->receive_history_callback(mine, hist, {});
    wallet->receive_tx_callback(txid, tx, 700);
    w->update_tabs();
    ASSERT_TRUE(wait_until([&] { return w->history_list->has_unknown_balances(); }));

    QTimer* timer = w->tx_update_mgr->full_hist_refresh_timer();
    ASSERT_FALSE(timer->isActive());
    network->fire("verified2", {wallet, txid, 700, 1, int64_t(1700000000)});
    w->timer_actions();
    ASSERT_TRUE(timer->isActive());
    EXPECT_EQ(w->tx_update_mgr->full_hist_refresh_count(), 0);
    timer->setInterval(1); // a minute of ticks without the minute
    zelvar::test::VerboseCapture capture;
    ASSERT_TRUE(wait_until([&] { return !timer->isActive(); }, 30000));
    const std::string out = capture.finish();
    EXPECT_EQ(w->tx_update_mgr->full_hist_refresh_count(), 61);
    EXPECT_NE(out.find("wallet has not settled in 1 minute"), std::string::npos) << out;
}

// After clean-up nothing deferred runs: the window's limits hold nothing pending, the deferred
// calls they had started do nothing when their time comes, and no event or tick gets through.
TEST_F(MainWindowTest, AfterCleanUpNoLimiterOrTimerFires) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    const auto wallet = w->wallet();
    wallet->set_up_to_date(false);
    const std::string txid(64, '4');
    auto pending = [w] {
        int n = w->tx_update_mgr->verifs_limiter().pending() ? 1 : 0;
        for (const detail::RateLimiterCore* limiter : w->rate_limiters())
            n += limiter->pending() ? 1 : 0;
        return n;
    };
    // Two of each within the second: the second waits.
    for (int i = 0; i < 2; ++i) {
        network->fire("verified2", {wallet, txid, 700, 1, int64_t(1700000000)});
        network->fire("on_quotes");
        network->fire("on_history", {wallet});
        w->update_labels();
        w->timer_actions();
        QCoreApplication::processEvents();
    }
    w->update_tabs();
    w->update_tabs();
    ASSERT_TRUE(wait_until([&] { return pending() >= 4; })) << pending();
    const int rebuilds = w->history_list->rebuild_count();

    zelvar::test::VerboseCapture capture;
    w->clean_up();
    EXPECT_EQ(pending(), 0);
    EXPECT_FALSE(w->tx_update_mgr->full_hist_refresh_timer()->isActive());
    EXPECT_TRUE(network->callbacks.empty());
    run_scheduled();
    w->timer_actions();
    settle(1000);
    const std::string out = capture.finish();
    EXPECT_EQ(pending(), 0);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(w->history_list->rebuild_count(), rebuilds);
    EXPECT_EQ(out.find("verified txs in GUI"), std::string::npos) << out;
    // A close after the programmatic clean-up only lets the window go.
    QPointer<MavrinWindow> gone(w);
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(gone);
}

// Each list of the window rebuilds at its update(), a collated one when its limit is past, and
// after the window's clean-up none does: not at its own update, not at one still due, not when
// its tab is shown again.
TEST_F(MainWindowTest, AfterCleanUpNoListRebuilds) {
    MavrinWindow* w = open(add_wallet("w1"));
    ASSERT_NE(w, nullptr);
    w->show();
    // The invoice and request lists rebuild with a model reset.
    int invoice_resets = 0, request_resets = 0;
    QObject::connect(w->invoice_list->tree_model(), &QAbstractItemModel::modelReset, w,
                     [&] { ++invoice_resets; });
    QObject::connect(w->request_list->tree_model(), &QAbstractItemModel::modelReset, w,
                     [&] { ++request_resets; });
    struct Case {
        const char* name;
        WalletList* list;
        std::function<int()> rebuilds;
    };
    const std::vector<Case> cases{
        {"History", w->history_list, [w] { return w->history_list->rebuild_count(); }},
        {"Addresses", w->address_list, [w] { return w->address_list->rebuild_count(); }},
        {"Coins", w->utxo_list, [w] { return w->utxo_list->rebuild_count(); }},
        {"Contacts", w->contact_list, [w] { return w->contact_list->rebuild_count(); }},
        {"Invoices", w->invoice_list, [&] { return invoice_resets; }},
        {"Requests", w->request_list, [&] { return request_resets; }},
    };
    // A list hidden in another tab waits for its tab to rebuild.
    auto show_tab_of = [w](const QWidget* list) {
        for (int i = 0; i < w->tabs->count(); ++i)
            if (w->tabs->widget(i)->isAncestorOf(list))
                w->tabs->setCurrentIndex(i);
    };
    // Two updates: the second within the limit of the first waits for it.
    auto update_twice = [&](const Case& c) {
        show_tab_of(c.list);
        c.list->update();
        c.list->update();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = c.rebuilds();
        update_twice(c);
        EXPECT_TRUE(wait_until([&] { return c.rebuilds() > before; }));
    }

    // Updates still due at the clean-up, and updates after it.
    for (const Case& c : cases)
        update_twice(c);
    std::vector<int> at_clean_up;
    for (const Case& c : cases)
        at_clean_up.push_back(c.rebuilds());
    w->clean_up();
    for (const Case& c : cases)
        update_twice(c);
    run_scheduled();
    settle();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(cases[i].list->cleaned_up());
        EXPECT_EQ(cases[i].rebuilds(), at_clean_up[i]);
    }
}

} // namespace
} // namespace zelvar::qt::test
