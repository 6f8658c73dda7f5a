// The wallet window over a real wallet file, opened by the controller as the program does: what
// it shows, how closing lets go of the wallet and the network, the one-window-per-wallet rule,
// the password gate and the backup copy that must never eat the wallet file.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QTabWidget>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fake_network_view.h"
#include "tests/zelvar_gui/qt/gui_test_support.h"
#include "tests/zelvar_gui/qt/offline_daemon.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/application.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/text.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::TempDir;

// Each wallet these tests open is restored from this one phrase, so two of them differ only in
// path and password.
const char* kSeed = "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                    "abandon abandon about";

using zelvar::test::read_file;

// Counts Qt's warnings about resources it could not open while in scope.
class MissingResourceWarnings {
  public:
    // Qt keeps one message handler for the whole process, so the one replaced here is kept for the
    // destructor to put back.
    MissingResourceWarnings() { previous_ = qInstallMessageHandler(&MissingResourceWarnings::on); }
    ~MissingResourceWarnings() { qInstallMessageHandler(previous_); }
    // A copy's destructor would put the earlier handler back while the original is still in scope,
    // ending the count early.
    MissingResourceWarnings(const MissingResourceWarnings&) = delete;
    MissingResourceWarnings& operator=(const MissingResourceWarnings&) = delete;
    // Static because Qt takes a plain function pointer and `on` has no object to write to. The
    // constructor does not reset it, so a test sets it to 0 itself.
    static inline int count = 0;

  private:
    // Messages are not passed on to the earlier handler, so nothing Qt logs in this scope is
    // printed by it. The pattern includes `:/`, the prefix of resource paths: a failure on
    // ':/icons/a.png' counts, one on '/tmp/a.png' does not.
    static void on(QtMsgType, const QMessageLogContext&, const QString& msg) {
        if (msg.contains("Cannot open file ':/"))
            ++count;
    }
    QtMessageHandler previous_;
};

// Runs a real controller whose windows get a fake network and a recording stop action. Tests open
// wallets through the controller and then read what reached `network`, `stopped` and `scripted`.
class MainWindowTest : public ::testing::Test {
  protected:
    // The controller takes the config and the window factory when it is built, so both are
    // prepared first.
    void SetUp() override {
        fs::create_directories(wallets);
        config = SimpleConfig::create({{"zelvar_path", data.string()}});
        GuiParts parts;
        // Runs for each window the controller opens. It reads `network` and writes `stopped`
        // through `this`, which holds because TearDown destroys the controller before the
        // fixture's members go.
        parts.make_wallet_window = [this](MavrinGui& g,
                                          std::shared_ptr<Abstract_Wallet> w) -> WalletWindowBase* {
            MavrinWindow::Services services;
            services.network = network;
            // Only notes the path and stops nothing, so the length of `stopped` tells how many
            // times windows have cleaned up.
            services.stop_wallet = [this](const fs::path& p) { stopped.push_back(p); };
            // Returned without a smart pointer because the window is deleted when it closes, as
            // the closing test checks.
            return new MavrinWindow(g, std::move(w), std::move(services));
        };
        MavrinGuiOptions options;
        // An empty quit action keeps the controller from ending the application that the remaining
        // tests share.
        options.quit = [] {};
        gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
    }
    // The windows are closed while their controller still exists. Their deletion is only posted,
    // and no event loop runs between tests, so the deferred deletes are sent by hand; otherwise a
    // window could live on into the next test.
    void TearDown() override {
        gui->close_all_windows_now();
        gui.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Returns the standardized path, the form in which later checks compare it with the entries of
    // `stopped`. The wallet file stays unencrypted even when a password is given, and the daemon
    // holds the wallet before a window asks for it.
    fs::path add_wallet(const std::string& name, std::optional<std::string> password = {}) {
        const fs::path path = standardize_path(wallets / name);
        RestoreWalletOptions o;
        o.encrypt_file = false;
        o.password = std::move(password);
        daemon.add_wallet(restore_wallet_from_text(kSeed, path, o).wallet);
        return path;
    }
    MavrinWindow* open(const fs::path& path) {
        // A null result or a window of another type both come out as null here. The expectation
        // records that without stopping the test, so callers assert the pointer before using it.
        auto* w = dynamic_cast<MavrinWindow*>(gui->start_new_window(qstr(path.string()), ""));
        EXPECT_NE(w, nullptr);
        return w;
    }
    // Reads the tabs from left to right, so a comparison checks their order as well as their
    // names.
    static QStringList captions(const MavrinWindow& w) {
        QStringList out;
        for (int i = 0; i < w.tabs->count(); ++i)
            out << w.tabs->tabText(i);
        return out;
    }

    TempDir dir;
    // Members are initialised in the order they are declared, so `data` must follow `dir`, and
    // `wallets` must follow `data`.
    fs::path data = dir.path() / "data";
    fs::path wallets = data / "wallets";
    std::shared_ptr<SimpleConfig> config;
    OfflineDaemon daemon;
    // One network serves all windows of a test, so an empty `callbacks` means that no window is
    // still registered.
    std::shared_ptr<FakeNetworkView> network = std::make_shared<FakeNetworkView>();
    std::vector<fs::path> stopped;
    // Supplies the answers to password, path and message prompts, and records what was shown.
    ScriptedScope scripted;
    std::unique_ptr<MavrinGui> gui;
};

TEST_F(MainWindowTest, OpensWithItsTabsTitleAndStatus) {
    const fs::path path = add_wallet("default_wallet");
    MissingResourceWarnings warnings;
    // The counter outlives each scope, so it starts from 0 here. The handler goes in before the
    // window is built, which lets lookups made during construction count too.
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
    // The wallet refers to its window only through a weak pointer to the event sink, so it does
    // not keep a closed window's sink alive.
    EXPECT_EQ(w->wallet()->weak_window().lock(), w->event_sink());

    // The status line follows the network as the GUI timer sees it.
    struct Case {
        const char* what;
        bool running;
        // The server in use as host:port:protocol; empty means that there is none.
        std::string main;
        QString text;
    };
    const std::vector<Case> cases = {
        {"connected, wallet not synchronized", true, "bravo.example:50002:s", "Synchronizing..."},
        {"no server", true, "", "Not connected"},
        {"network stopped", false, "", "Offline"},
    };
    // All cases run on the same window, so each one also shows that the text of the case before is
    // replaced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        network->running = c.running;
        network->main = c.main;
        // The changed fake is noticed only when the window looks again, so the refresh and the
        // timer step are called by hand before the label is read.
        w->update_wallet();
        w->timer_actions();
        EXPECT_EQ(w->balance_label->text(), c.text);
    }
}

TEST_F(MainWindowTest, ClosingCleansUpOnceAndLetsGoOfTheWallet) {
    const fs::path path = add_wallet("w1");
    // A QPointer turns null when its object is destroyed, which allows the check for deletion
    // below without touching freed memory.
    QPointer<MavrinWindow> w = open(path);
    ASSERT_TRUE(w);
    // Holding the wallet here keeps it alive past the window, so its link to the window can still
    // be examined afterwards.
    std::shared_ptr<Abstract_Wallet> wallet = w->wallet();
    EXPECT_FALSE(network->callbacks.empty());

    // A programmatic clean-up, then the close event: the steps run once.
    w->clean_up();
    w->close();
    // Closing only posts the deletion, so the window is still there until this call delivers it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w) << "the window is deleted on close";
    // One entry after both clean_up() and close() shows that the second pass did not stop the
    // wallet again.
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
    // A direct delete sends no close event, so the clean-up has to come from the destructor.
    delete deleted;
    EXPECT_EQ(stopped, (std::vector<fs::path>{path, path, path}));
    EXPECT_TRUE(gui->windows().empty());
    EXPECT_TRUE(wallet->weak_window().expired());
    EXPECT_TRUE(network->callbacks.empty());
}

// Lists and dialogs listen to the window through its host interface: each of the window's four
// shared signals reaches them there, and none does once the window has cleaned up.
TEST_F(MainWindowTest, TheHostInterfaceRelaysTheWindowSignals) {
    const fs::path path = add_wallet("w1");
    MavrinWindow* w = open(path);
    ASSERT_NE(w, nullptr);
    // The tests go through the base type, as lists and dialogs do, and do not use the window's own
    // signals to listen.
    WalletTabsHost& host = *w;
    ASSERT_NE(host.window_signals(), nullptr);
    EXPECT_EQ(host.wallet(), w->wallet());
    EXPECT_EQ(host.gui_object(), gui.get());

    std::vector<std::string> heard;
    WindowSignals* s = host.window_signals();
    // These lambdas are connected without a context object, so they last as long as the sender and
    // hold `heard` by reference. The clean-up below cuts the relay before `heard` leaves scope.
    QObject::connect(s, &WindowSignals::history_updated_signal, [&] { heard.push_back("h"); });
    QObject::connect(s, &WindowSignals::labels_updated_signal, [&] { heard.push_back("l"); });
    QObject::connect(s, &WindowSignals::network_signal,
                     [&](const QString& e, const EventArgs&) { heard.push_back(e.toStdString()); });
    QObject::connect(s, &WindowSignals::ca_address_default_changed_signal,
                     [&](const cashacct::Info& i) { heard.push_back(i.name()); });
    // Emitted on the window, not on `s`, so an entry in `heard` proves that the relay passed it
    // on.
    emit w->history_updated_signal();
    emit w->labels_updated_signal();
    emit w->network_signal("status", {});
    emit w->ca_address_default_changed_signal(
        cashacct::Info("alice", UnknownAddress{}, 100, "", "", ""));
    // All objects live on one thread, so the connections deliver at once and no events need
    // processing before this check.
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
        // Built directly instead of through the controller, so the refusal tested is the
        // constructor's own.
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
        // The operation hands back the password it was given, so the outer optional tells whether
        // it ran and the inner one what it received.
        return w->with_password([](const std::optional<std::string>& pw) { return pw; },
                                [cancelled] { *cancelled = true; });
    };

    // A wrong password is refused and asked again.
    scripted.prompts.answer_password(QString("wrong"));
    // Answers the message box that reports the refusal, which comes between the two password
    // prompts.
    scripted.prompts.answer_box(QMessageBox::Ok);
    scripted.prompts.answer_password(QString("right"));
    bool cancelled = false;
    auto result = gate(&cancelled);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::optional<std::string>("right"));
    // One prompt for "wrong" and one for "right".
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
    // This operation returns nothing, yet the result still has a value when it ran, so callers can
    // tell that from a cancel.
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
    // Saved first so that there is a file on disk to compare with.
    w->wallet()->storage().write();
    const std::string original = read_file(path);
    ASSERT_FALSE(original.empty());
    fs::create_symlink(path, wallets / "link");

    // Each spelling names the wallet file itself: nothing happens, no box is shown.
    for (const QString& target : {QString("w1"), QString("./w1"), qstr((wallets / "link").string()),
                                  qstr((wallets / ".." / "wallets" / "w1").string())}) {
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
        // For a target in the wallet folder only the file name is typed, so the window must add
        // the folder; the other target is given in full.
        const bool relative = c.target.parent_path() == wallets;
        scripted.prompts.answer_path(relative ? qstr(c.target.filename().string())
                                              : qstr(c.target.string()));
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
        // The mask 07777 keeps the permission bits and drops the file type, so a wallet with mode
        // 0600 must give a copy with mode 0600.
        EXPECT_EQ(to.st_mode & 07777, from.st_mode & 07777);
    }
    // No temporary file is left behind.
    for (const fs::path& folder : {wallets, other})
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind(".zelvar-backup", 0),
                      std::string::npos)
                << entry.path();
}

} // namespace
} // namespace zelvar::qt::test
