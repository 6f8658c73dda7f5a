// The application controller over a fake daemon and fake wallet windows: which wallet a new
// window request opens or raises, a fresh start through the module's wizard, how failures reach the
// user, when the run quits, the tray, the settings that signal, the password cache, the update
// timer and the thread bridge.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QFileOpenEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/held_wallets_daemon.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "zelvar/base/qrreader.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/camera_loader.h"
#include "zelvar_gui/qt/app/password_cache.h"
#include "zelvar_gui/qt/app/update_checker.h"
#include "zelvar_gui/qt/app/wallet_window_base.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/update_announcement.h"
#include "zelvar_gui/qt/module_parts.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::TempDir;

// A real MavrinGui runs here with replaced surroundings: the daemon answers from maps, wallet
// windows write their calls to a shared log, and message boxes get scripted answers. A request
// enters through start_new_window, or is queued by new_window, and takes its wallet from those the
// daemon holds or from load_wallet. It ends in a window made by the factory in GuiParts, a wizard
// run or an error box. A closing window calls back into the controller, so windows must be closed
// before the controller is destroyed. Wallets, failures and box answers must be set up before the
// request that uses them.
const char* kXpub = "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Ru"
                    "pje8YtGqsefD265TMg7usUDFdp6W1EGMcet8";

// The same key serves each wallet made here, so tests tell wallets apart by path or by object, not
// by their addresses.
std::shared_ptr<Abstract_Wallet> make_wallet(const fs::path& path) {
    return restore_test_wallet(path, kXpub);
}

// Also loads the wallets of `loadable`, failing as `failures` says, and may be online.
class FakeDaemon : public HeldWalletsDaemon {
  public:
    // Null, the initial value, means offline.
    std::shared_ptr<Network> network() const override { return online; }
    std::pair<std::shared_ptr<Abstract_Wallet>, std::string>
    load_wallet(const fs::path& path, const std::optional<std::string>&) override {
        // The maps are keyed by standardized paths, so a test must register a wallet or a failure
        // under the standardized form or it will not be found here.
        const fs::path key = standardize_path(path);
        // Recorded before the outcome is known, so `loads` counts attempts, including those that
        // throw or find nothing.
        loads.push_back(key);
        // A registered failure is expected to throw, which leaves `held` unchanged. One that
        // returned would fall through to the normal lookup.
        if (auto f = failures.find(key); f != failures.end())
            f->second();
        auto it = loadable.find(key);
        // A missing wallet is reported by a null pointer and a message, not by an exception. That
        // keeps it distinct from the entries in `failures`.
        if (it == loadable.end())
            return {nullptr, "not found"};
        // The wallet stays in `loadable` too, so clearing `held` and loading again yields the same
        // object.
        held[key] = it->second;
        return {it->second, ""};
    }

    std::shared_ptr<Network> online;
    std::map<fs::path, std::shared_ptr<Abstract_Wallet>> loadable;
    std::map<fs::path, std::function<void()>> failures;
    std::vector<fs::path> loads;
};

using CallLog = std::shared_ptr<std::vector<std::string>>;

// Stands in for a wallet window. It is a real widget, so hiding, closing and focus behave as in
// Qt, and the calls whose order matters go to the log.
class FakeWalletWindow : public QMainWindow, public WalletWindowBase {
  public:
    // The log is shared by the fixture and all windows, which gives one sequence of calls across
    // them.
    FakeWalletWindow(MavrinGui& gui, std::shared_ptr<Abstract_Wallet> wallet, CallLog log)
        : gui_(gui), wallet_(std::move(wallet)), log_(std::move(log)) {}
    QMainWindow* widget() override { return this; }
    std::shared_ptr<Abstract_Wallet> wallet() const override { return wallet_; }
    void bring_to_top() override {
        record("bring_to_top");
        // A window hidden in the tray must be shown first, since raising a hidden window does not
        // make it appear.
        show();
        raise();
    }
    bool is_hidden() const override { return isHidden(); }
    void show_or_hide() override {
        record("show_or_hide");
        // Flips the state: a hidden window has isHidden() true, so it is set visible, and a shown
        // one is set hidden.
        setVisible(isHidden());
    }
    // The explicit QMainWindow:: is needed here and in close(), because an unqualified call would
    // find this override and recurse without end.
    void hide() override { QMainWindow::hide(); }
    void close() override { QMainWindow::close(); }
    void pay_to_URI(const QString& uri) override {
        // Logged before on_pay runs, so a nested request made by the hook appears after the call
        // that caused it.
        record("pay_to_URI " + uri.toStdString());
        if (on_pay)
            on_pay(uri);
    }
    std::string diagnostic_name() const override { return name(); }
    bool cleaned_up() const override { return cleaned_up_; }
    // The last part of the wallet's path, such as "a" for wallets/a. It prefixes the log entries.
    std::string name() const { return wallet_->storage().path().filename().string(); }

    // Runs inside pay_to_URI, as the window's own handling (an error box, say) would.
    std::function<void(const QString&)> on_pay;

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Set before the controller is told, so cleaned_up() already answers true if it is asked
        // from within close_window.
        cleaned_up_ = true;
        // Runs inside close(), so the effects of closing, such as the quit count, can be checked
        // as soon as close() returns.
        gui_.close_window(this);
        QMainWindow::closeEvent(event);
    }

  private:
    // Entries read like "a: bring_to_top", the form the tests compare against.
    void record(const std::string& what) { log_->push_back(name() + ": " + what); }
    MavrinGui& gui_;
    std::shared_ptr<Abstract_Wallet> wallet_;
    CallLog log_;
    bool cleaned_up_ = false;
};

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creates the data directory as well, being the parent. No wallet file is put in it, so
        // each test starts with fresh data.
        fs::create_directories(wallets);
        config = SimpleConfig::create({{"zelvar_path", data.string()}});
    }
    // Also called by hand between cases, so it must cope with no controller being there.
    void TearDown() override {
        if (gui)
            gui->close_all_windows_now();
        gui.reset();
        // No event loop is running here to carry out deleteLater, so pending deletions are
        // delivered by hand while the fixture's members still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Makes the wallet loadable through the fake daemon and returns the key it is filed under. A
    // second call with the same name keeps the first wallet object.
    fs::path add_wallet_file(const std::string& name) {
        const fs::path path = standardize_path(wallets / name);
        if (!daemon.loadable.count(path))
            daemon.loadable[path] = make_wallet(path);
        return path;
    }
    // Builds the controller with fake windows and a wizard that is declined at once.
    void build(GuiTimings timings = {}) {
        GuiParts parts;
        parts.make_wallet_window = [this](MavrinGui& g, std::shared_ptr<Abstract_Wallet> w) {
            return new FakeWalletWindow(g, std::move(w), log);
        };
        parts.run_install_wizard =
            [this](SimpleConfig&, MavrinGui&, const std::shared_ptr<Plugins>&,
                   std::unique_ptr<WalletStorage> storage) -> std::optional<WizardOutcome> {
            // The storage is owned by this call and dropped on return, so only its path is kept
            // for the test to inspect.
            wizard_paths.push_back(storage->path());
            // No outcome reads as a wizard the user closed, so start_new_window returns null after
            // it.
            return std::nullopt;
        };
        MavrinGuiOptions options;
        options.timings = timings;
        // Counts the request instead of ending the test process.
        options.quit = [this] { ++quits; };
        gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
    }
    // The module's own wizard, watched by `before`; fake windows.
    void build_with_wizard(std::function<void(InstallWizard&)> before,
                           MavrinGuiOptions options = {}) {
        GuiParts parts = gui_parts(config, std::move(before));
        // Replaces the window factory after gui_parts has filled the parts in. In the other order
        // the fake would be overwritten.
        parts.make_wallet_window = [this](MavrinGui& g, std::shared_ptr<Abstract_Wallet> w) {
            return new FakeWalletWindow(g, std::move(w), log);
        };
        // Overwrites whatever `quit` the caller put in `options`, so `quits` counts here too.
        options.quit = [this] { ++quits; };
        gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
    }
    // Runs `call` from a running event loop, as a menu action or a queued request does.
    template <class F> void from_event_loop(F call) {
        QEventLoop outer;
        // A zero timer fires only once exec() is running, so loops that `call` opens are nested
        // inside `outer`.
        QTimer::singleShot(0, &outer, [&] {
            call();
            outer.quit();
        });
        outer.exec();
    }
    // File names in the controller's own window order, which the tests below see as the order of
    // opening.
    std::vector<std::string> window_names() const {
        std::vector<std::string> names;
        for (WalletWindowBase* w : gui->windows())
            names.push_back(w->wallet()->storage().path().filename().string());
        return names;
    }

    // Members are built in this order and destroyed in reverse. The paths derive from `dir`, so it
    // comes first and is removed last.
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path wallets = data / "wallets";
    std::shared_ptr<SimpleConfig> config;
    FakeDaemon daemon;
    CallLog log = std::make_shared<std::vector<std::string>>();
    std::vector<fs::path> wizard_paths;
    int quits = 0;
    ScriptedScope scripted;
    // Declared last so that it is destroyed first: it uses the config, the daemon and the
    // callbacks that write to the members above.
    std::unique_ptr<MavrinGui> gui;
};

TEST_F(ControllerTest, NewWindowRequestsOpenOrRaise) {
    const fs::path a = add_wallet_file("a");
    const fs::path b = add_wallet_file("b");
    zelvar::test::write_plain(a, "{}");
    // Gives the empty request below a path to resolve to.
    config->set_key("gui_last_wallet", a.string());
    build();

    // No window: the last wallet opens.
    ASSERT_TRUE(gui->start_new_window("", ""));
    EXPECT_EQ(window_names(), (std::vector<std::string>{"a"}));
    // A path already open only raises its window, and a held wallet is not loaded again.
    gui->start_new_window(qstr(b.string()), "");
    // Opening the windows left entries behind, so both records are emptied and the checks below
    // see only the raising request.
    log->clear();
    daemon.loads.clear();
    WalletWindowBase* raised = gui->start_new_window(qstr(a.string()), "bitcoincash:qq");
    EXPECT_EQ(window_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(raised->wallet()->storage().path(), a);
    EXPECT_TRUE(daemon.loads.empty());
    // The order is exact: the window is raised before the URI is handed over and once more
    // afterwards.
    EXPECT_EQ(*log, (std::vector<std::string>{"a: bring_to_top", "a: pay_to_URI bitcoincash:qq",
                                              "a: bring_to_top"}));
    // An empty path with windows open raises the last active one (focus on b's window).
    WalletWindowBase* wb = gui->windows()[1];
    QApplication::setActiveWindow(wb->widget());
    wb->widget()->setFocus();
    // Emitted by hand so the result does not depend on the platform really giving b's window the
    // focus.
    emit qApp->focusChanged(nullptr, wb->widget());
    log->clear();
    EXPECT_EQ(gui->start_new_window("", ""), wb);
    EXPECT_EQ(log->front(), "b: bring_to_top");

    // A wallet the daemon holds already opens without a load.
    const fs::path c = standardize_path(wallets / "c");
    // Put in `held` but not in `loadable`. A load would answer "not found", so an opened window
    // proves the held wallet was used.
    daemon.held[c] = make_wallet(c);
    daemon.loads.clear();
    ASSERT_TRUE(gui->start_new_window(qstr(c.string()), ""));
    EXPECT_TRUE(daemon.loads.empty());
    EXPECT_EQ(window_names().size(), 3u);
}

TEST_F(ControllerTest, LoadFailuresReachTheUser) {
    // An empty box_title means no box is expected. box_text is only the beginning of the expected
    // text.
    struct Case {
        std::string name;
        bool window_open;
        std::function<void()> fail;
        std::string box_title, box_text;
        bool wizard;
    };
    // Each case uses the same file name, 2fa-backup. The last two therefore show that the
    // exception's type picks the two-factor message, not a "2fa" in the path or the text.
    const std::vector<Case> cases{
        {"the first wallet fails: the wizard offers a new one", false,
         [] { throw Error("broken file"); }, "", "", true},
        {"with a window open the same failure is an error box", true,
         [] { throw Error("broken file"); }, "Error", "Cannot load wallet:\nbroken file", false},
        {"a two-factor wallet", true, [] { throw UnknownWalletType("2fa"); }, "Error",
         "Two-factor wallets", false},
        {"a path with 2fa in it is an ordinary failure", true,
         [] { throw Error("cannot read ~/wallets/2fa-backup"); }, "Error",
         "Cannot load wallet:\ncannot read ~/wallets/2fa-backup", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's controller and windows. In the first case there is none yet.
        TearDown();
        scripted.prompts.boxes.clear();
        wizard_paths.clear();
        // The "ok" wallet is reused between cases, so it must leave `held` for each case to load
        // it anew.
        daemon.held.clear();
        build();
        if (c.window_open) {
            const fs::path ok = add_wallet_file("ok");
            ASSERT_TRUE(gui->start_new_window(qstr(ok.string()), ""));
        }
        const fs::path bad = standardize_path(wallets / "2fa-backup");
        // Replaces the failure left by the previous case, as the path is the same.
        daemon.failures[bad] = c.fail;
        if (!c.box_title.empty())
            scripted.prompts.answer_box(QMessageBox::Ok);
        EXPECT_EQ(gui->start_new_window(qstr(bad.string()), ""), nullptr);
        if (c.wizard) {
            ASSERT_EQ(wizard_paths.size(), 1u);
            // The wizard is offered a fresh name in the same folder, not the broken file, so a new
            // wallet cannot take the broken one's place.
            EXPECT_EQ(wizard_paths[0].parent_path(), wallets);
            EXPECT_NE(wizard_paths[0], bad);
            EXPECT_TRUE(scripted.prompts.boxes.empty());
        } else {
            EXPECT_TRUE(wizard_paths.empty());
            ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
            EXPECT_EQ(scripted.prompts.boxes[0].title.toStdString(), c.box_title);
            EXPECT_TRUE(scripted.prompts.boxes[0].text.startsWith(qstr(c.box_text)))
                << scripted.prompts.boxes[0].text.toStdString();
        }
        // A failed load neither adds a window nor costs the one already open.
        EXPECT_EQ(gui->windows().size(), c.window_open ? 1u : 0u);
    }
}

TEST_F(ControllerTest, TheLastWindowClosingQuits) {
    const fs::path a = add_wallet_file("a");
    const fs::path b = add_wallet_file("b");
    build();
    gui->start_new_window(qstr(a.string()), "");
    gui->start_new_window(qstr(b.string()), "");
    // All wallet windows hidden in the tray; another top-level window closes.
    for (WalletWindowBase* w : gui->windows())
        w->hide();
    QWidget other;
    other.show();
    other.close();
    // Gives a quit that was queued, not called directly, time to show up.
    QTest::qWait(20);
    EXPECT_EQ(quits, 0);
    // A closed window leaves the list at once, so index 0 names a in this call and b in the next
    // one.
    gui->windows()[0]->close();
    EXPECT_EQ(quits, 0);
    gui->windows()[0]->close();
    EXPECT_EQ(quits, 1);
    // b was both opened last and closed last, so it is the one remembered for the next start.
    EXPECT_EQ(config->get("gui_last_wallet"), b.string());
}

TEST_F(ControllerTest, TrayMenuAndDoubleClick) {
    build();
    gui->start_new_window(qstr(add_wallet_file("a").string()), "");
    gui->start_new_window(qstr(add_wallet_file("b").string()), "");
    // The caller owns the menu that build_tray_menu returns.
    std::unique_ptr<QMenu> menu(gui->build_tray_menu());
    std::vector<std::string> entries;
    // Flattens the menu to text: a separator becomes "-", and a submenu becomes its title with its
    // entries in brackets, such as "a [Show/Hide;Close;]".
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            entries.push_back("-");
        else if (action->menu()) {
            std::string sub = action->text().toStdString() + " [";
            for (QAction* inner : action->menu()->actions())
                sub += inner->text().toStdString() + ";";
            entries.push_back(sub + "]");
        } else
            entries.push_back(action->text().toStdString());
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"a [Show/Hide;Close;]", "b [Show/Hide;Close;]",
                                                 "Dark/Light", "-", "&Check for updates...", "-",
                                                 "Exit Zelvar"}));
    auto hidden = [&] {
        std::vector<bool> h;
        for (WalletWindowBase* w : gui->windows())
            h.push_back(w->is_hidden());
        return h;
    };
    // Starts from a mixed state. A double click does not flip each window: {true, false} becomes
    // {true, true}, and only when all are hidden does the next one give {false, false}.
    gui->windows()[0]->hide();
    emit gui->tray()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(hidden(), (std::vector<bool>{true, true}));
    emit gui->tray()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(hidden(), (std::vector<bool>{false, false}));
}

TEST_F(ControllerTest, SettingsSignalOnlyChanges) {
    build();
    QSignalSpy cashaddr(gui.get(), &MavrinGui::cashaddr_toggled_signal);
    QSignalSpy button(gui.get(), &MavrinGui::cashaddr_status_button_hidden_signal);
    // Setting the value a setting already has must not signal. Listeners would otherwise do their
    // work for nothing.
    gui->toggle_cashaddr(gui->is_cashaddr());
    gui->set_cashaddr_status_button_hidden(gui->is_cashaddr_status_button_hidden());
    EXPECT_EQ(cashaddr.count(), 0);
    EXPECT_EQ(button.count(), 0);
    // Without an argument it flips the setting, here from on to off.
    gui->toggle_cashaddr();
    gui->set_cashaddr_status_button_hidden(true);
    EXPECT_EQ(cashaddr.count(), 1);
    ASSERT_EQ(button.count(), 1);
    EXPECT_TRUE(button.at(0).at(0).toBool());
    EXPECT_FALSE(gui->is_cashaddr());
    // Puts back the value the test began with.
    gui->toggle_cashaddr(true);
}

TEST_F(ControllerTest, FileOpenEventsNeedAWindow) {
    build();
    QFileOpenEvent before(QUrl("bitcoincash:qqfirst"));
    // Whether the event counts as handled without a window is left open. What matters is that no
    // window was asked to pay.
    EXPECT_FALSE(QCoreApplication::sendEvent(qApp, &before) && before.isAccepted() &&
                 !log->empty());
    EXPECT_TRUE(log->empty());
    gui->start_new_window(qstr(add_wallet_file("a").string()), "");
    log->clear();
    QFileOpenEvent after(QUrl("bitcoincash:qqsecond"));
    EXPECT_TRUE(QCoreApplication::sendEvent(qApp, &after));
    // Exactly one call, so the URI reaches the window once and the window is not raised by this
    // route.
    EXPECT_EQ(*log, (std::vector<std::string>{"a: pay_to_URI bitcoincash:qqsecond"}));
}

// The module's own wizard factory on a fresh data directory: the opening page for the new file,
// the wallet kind, the keys and the password. Finishing hands the wallet and its password to the
// cache and opens its window; closing on the password page leaves neither a window nor a file.
TEST_F(ControllerTest, FreshStartWalksTheRealWizard) {
    // The published first key of the BIP38 non-EC vectors and its address.
    const std::string wif = "5KN7MzqK5wt2TP1fQCYyHBtDrXdJuXbUzm4A9rKAteGu3Qi5CVR";
    const Address address = Address::from_string("1Jq6MksXQVWzrznvZzxkV6oY57oWXD9TXB");
    // The name an empty request settles on when the data directory holds no wallet.
    const fs::path path = standardize_path(wallets / "default_wallet");
    const std::vector<QString> pages = {"Zelvar wallet", "Create default_wallet",
                                        "Import Bitcoin Addresses", "Enter Password"};
    // Closing first: a finished wallet would be held for the second run.
    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finished" : "closed on the password page");
        std::vector<QString> titles;
        // Lives outside the hook because the page observer still uses it after the hook has
        // returned.
        InstallWizard* wizard = nullptr;
        GuiParts parts = gui_parts(config, [&](InstallWizard& w) {
            wizard = &w;
            // One observer serves all the pages: each loop finds its widgets only on the page that
            // has them and does nothing on the others.
            w.set_page_observer([&](const PageInfo& p) {
                titles.push_back(p.title);
                for (QRadioButton* b : p.page->findChildren<QRadioButton*>())
                    if (b->text() == "Import Bitcoin Cash addresses or private keys")
                        b->click();
                for (QPlainTextEdit* e : p.page->findChildren<QPlainTextEdit*>())
                    e->setPlainText(qstr(wif));
                for (QLineEdit* e : p.page->findChildren<QLineEdit*>())
                    if (e->echoMode() == QLineEdit::Password)
                        e->setText("secret");
                if (p.title == "Enter Password" && !finish)
                    wizard->close();
                else
                    wizard->exit_loop(2);
            });
        });
        parts.make_wallet_window = [this](MavrinGui& g, std::shared_ptr<Abstract_Wallet> w) {
            return new FakeWalletWindow(g, std::move(w), log);
        };
        MavrinGuiOptions options;
        options.quit = [this] { ++quits; };
        gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
        daemon.loads.clear();

        WalletWindowBase* window = gui->start_new_window("", "");
        EXPECT_EQ(titles, pages);
        // One attempt in either round: the file is looked for before the wizard runs, and the
        // finished wallet is handed over without a second load.
        EXPECT_EQ(daemon.loads, (std::vector<fs::path>{path}));
        if (!finish) {
            EXPECT_EQ(window, nullptr);
            EXPECT_TRUE(window_names().empty());
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window_names(), (std::vector<std::string>{"default_wallet"}));
        const std::shared_ptr<Abstract_Wallet> wallet = window->wallet();
        // The same object, not an equal copy: the daemon and the window must share one wallet per
        // file.
        EXPECT_EQ(daemon.held.at(path), wallet);
        EXPECT_EQ(gui->get_cached_password(wallet), "secret");
        EXPECT_TRUE(wallet->is_mine(address));
        // Opened afresh from disk, so this checks the saved file and not the state in memory.
        EXPECT_TRUE(WalletStorage(path).is_encrypted());
        // The same order as TearDown: windows, then the controller, then the pending deletions.
        gui->close_all_windows_now();
        gui.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Every widget the user can see in the wizard belongs to its current page (or is the frame's
// own: title, buttons, logo), and the page area holds that one page.
void expect_only_the_current_page(InstallWizard& w, const PageInfo& p) {
    // The page must already be placed in its parent. That parent is the page area, and the title,
    // buttons and logo lie outside it.
    QWidget* area = p.page->parentWidget();
    int pages = 0;
    // Direct children only, otherwise the widgets inside the page would be counted as pages.
    for (QWidget* child : area->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        pages += child->isVisible() ? 1 : 0;
    EXPECT_EQ(pages, 1) << p.title.toStdString();
    for (QWidget* widget : w.findChildren<QWidget*>()) {
        // This second pass goes deeper and names the page when a visible widget in the area is not
        // part of it.
        if (widget != area && widget->isVisible() && area->isAncestorOf(widget)) {
            EXPECT_TRUE(p.page == widget || p.page->isAncestorOf(widget))
                << p.title.toStdString() << ": a widget of an earlier page is still shown";
        }
    }
}

// File > New/Restore runs the wizard from the running event loop: each page replaces the last
// (the shown seed is gone when it must be retyped), typing reaches the page's field without a
// click, and Escape ends the flow with no window and no file.
TEST_F(ControllerTest, FromTheRunningApplicationTheWizardShowsOnePageAtATime) {
    const fs::path open = add_wallet_file("open");
    const fs::path path = standardize_path(wallets / "new_one");
    std::vector<QString> titles;
    QString seed;
    bool confirmed = false;
    InstallWizard* wizard = nullptr;
    build_with_wizard([&](InstallWizard& w) {
        wizard = &w;
        w.set_page_observer([&](const PageInfo& p) {
            titles.push_back(p.title);
            expect_only_the_current_page(w, p);
            if (p.title.isEmpty()) { // the new seed
                for (QPlainTextEdit* e : p.page->findChildren<QPlainTextEdit*>())
                    seed = e->toPlainText();
            }
            // The pages before the confirmation are left with their first choices.
            if (p.title != "Confirm Seed") {
                w.exit_loop(2);
                return;
            }
            // Searches the whole wizard rather than this page, so a seed field left over from the
            // previous page is caught.
            for (QPlainTextEdit* e : w.findChildren<QPlainTextEdit*>()) {
                if (e->isVisible()) {
                    EXPECT_NE(e->toPlainText(), seed) << "the seed is still shown";
                }
            }
            ASSERT_NE(w.focusWidget(), nullptr);
            EXPECT_TRUE(p.page->isAncestorOf(w.focusWidget()));
            EXPECT_FALSE(p.next_button->isEnabled());
            // Sent to whatever has the focus, not to a chosen field, which proves the user can
            // type at once without a click.
            QTest::keyClicks(w.focusWidget(), seed);
            // Read before Escape, which ends the flow and with it this page.
            confirmed = p.next_button->isEnabled();
            QTest::keyClick(w.focusWidget(), Qt::Key_Escape);
        });
    });
    ASSERT_TRUE(gui->start_new_window(qstr(open.string()), ""));
    // A non-null marker that is never dereferenced. If the call below did not run, the check for
    // null would fail.
    WalletWindowBase* made = reinterpret_cast<WalletWindowBase*>(1);
    from_event_loop([&] { made = gui->start_new_window(qstr(path.string()), ""); });
    EXPECT_EQ(titles, (std::vector<QString>{"Zelvar wallet", "Create new_one", "Keystore", "",
                                            "Confirm Seed"}));
    EXPECT_FALSE(seed.isEmpty());
    EXPECT_TRUE(confirmed) << "the typed seed did not reach the field";
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(window_names(), (std::vector<std::string>{"open"}));
    EXPECT_FALSE(fs::exists(path));
}

// At start-up on a fresh data folder, Escape on the opening page ends `main` before the event
// loop: the run ends with no window.
TEST_F(ControllerTest, EscapeAtStartUpEndsTheRun) {
    // Set explicitly because it is used as a marker below: still true at the end shows that `main`
    // returned without getting past its first window.
    qApp->setQuitOnLastWindowClosed(true);
    build_with_wizard([&](InstallWizard& w) {
        // Escape is sent to the wizard itself as soon as a page is shown, whichever page it is.
        w.set_page_observer([&](const PageInfo&) { QTest::keyClick(&w, Qt::Key_Escape); });
    });
    // Should `main` reach its event loop, this ends it and the test fails.
    bool looped = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        looped = true;
        QCoreApplication::quit();
    });
    watchdog.start(30000);
    gui->main();
    EXPECT_FALSE(looped);
    EXPECT_TRUE(gui->windows().empty());
    EXPECT_TRUE(qApp->quitOnLastWindowClosed()) << "the run went past its first window";
}

// Two hundred URIs from second instances while the first one's error box is open: the box
// stays the only one, and the newest URI is handed over once it closes.
TEST_F(ControllerTest, ABurstOfUrisShowsOneBoxAtATime) {
    build();
    ASSERT_TRUE(gui->start_new_window(qstr(add_wallet_file("a").string()), ""));
    // on_pay belongs to the fake and not to WalletWindowBase, hence the cast.
    auto* window = dynamic_cast<FakeWalletWindow*>(gui->windows().front());
    int open_boxes = 0, most = 0;
    std::vector<QString> handed;
    window->on_pay = [&](const QString& uri) {
        handed.push_back(uri);
        ++open_boxes;
        // `most` is the greatest nesting depth. A second box opened inside the first would make it
        // 2.
        most = std::max(most, open_boxes);
        // Only the first URI starts the burst, otherwise the later one would send two hundred
        // more.
        if (handed.size() == 1) {
            std::thread senders([&] {
                for (int i = 0; i < 200; ++i)
                    gui->new_window("", QString("bitcoincash:bad%1").arg(i));
            });
            // new_window only queues its request, so the join cannot block on the GUI thread, and
            // all 200 are waiting before the box's loop starts.
            senders.join();
            // The box's own loop: every queued request arrives while it is open.
            QEventLoop box;
            QTimer::singleShot(0, &box, [&] {
                // Delivers the queued requests while open_boxes is 1, the moment at which a
                // careless handler would open another box.
                QCoreApplication::processEvents();
                box.quit();
            });
            box.exec();
        }
        --open_boxes;
    };
    from_event_loop([&] { gui->start_new_window("", "bitcoincash:first"); });
    QCoreApplication::processEvents();
    EXPECT_EQ(most, 1);
    // The requests bad0 to bad199 collapse into the newest, so 201 URIs lead to two handovers.
    EXPECT_EQ(handed, (std::vector<QString>{"bitcoincash:first", "bitcoincash:bad199"}));
}

TEST_F(ControllerTest, AMissingQrDecoderIsTold) {
    MavrinGuiOptions options;
    // Points at a library that does not exist, so the failure is the same on machines that have
    // the decoder.
    options.qr_library = [] { return load_zbar_library({"/nonexistent/libzbar.so.0"}); };
    options.quit = [] {};
    GuiParts parts;
    gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
    scripted.prompts.answer_box(QMessageBox::Ok);
    // True means the decoder cannot be used.
    EXPECT_TRUE(gui->warn_if_cant_import_qrreader(nullptr));
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "QR Reader Error");
    EXPECT_NE(scripted.prompts.boxes[0].text.indexOf("Detailed error: "), -1);
    // Asked quietly, it only answers.
    EXPECT_TRUE(gui->warn_if_cant_import_qrreader(nullptr, false));
    EXPECT_EQ(scripted.prompts.boxes.size(), 1u);

    gui.reset();
    // The rest needs the real library, so it is skipped where there is none.
    if (!zbar_library())
        GTEST_SKIP() << "no zbar library on this system";
    gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, MavrinGuiOptions{});
    EXPECT_FALSE(gui->warn_if_cant_import_qrreader(nullptr));
    // Still the one box from before: a working decoder brings up no message.
    EXPECT_EQ(scripted.prompts.boxes.size(), 1u);
}

// A camera module that cannot be mapped (its multimedia libraries missing) is told with the
// loader's reason before any decoder is looked for, and a scan asked for then opens nothing.
TEST_F(ControllerTest, ACameraModuleThatCannotLoadIsTold) {
    MavrinGuiOptions options;
    const std::string why =
        "The camera module could not be loaded: libQt5Multimedia.so.5: cannot open shared "
        "object file: No such file or directory";
    options.camera = [why]() -> const CameraModule& { throw CameraModuleError(why); };
    // The decoder is missing as well, so the reason in the box shows which of the two was tried
    // first.
    options.qr_library = [] { return load_zbar_library({"/nonexistent/libzbar.so.0"}); };
    options.quit = [] {};
    GuiParts parts;
    gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
    scripted.prompts.answer_box(QMessageBox::Ok);
    // Null until a dialog is opened, and it must still be null after the failed scan.
    QPointer<QrCameraDialog> slot;
    QStringList results, errors;
    run_qr_scan(
        gui.get(), nullptr, slot, {}, "test", [&](const QString& r) { results << r; },
        [&](const QString& e) { errors << e; });
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "QR Reader Error");
    EXPECT_NE(scripted.prompts.boxes[0].text.indexOf(qstr("Detailed error: " + why)), -1)
        << scripted.prompts.boxes[0].text.toStdString();
    // The box is the only report: neither callback runs, so the caller does not show the same
    // failure twice.
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(results.isEmpty());
    EXPECT_TRUE(errors.isEmpty());
}

// Help > Check for Updates in an installation that cannot check says so, without a retry; a
// configured one checks.
TEST_F(ControllerTest, UpdateChecksSayWhenTheyAreNotConfigured) {
    const std::vector<Address> real_signer = {Address::from_P2PKH_hash(bytes(20, 0x42))};
    EXPECT_TRUE(only_placeholder_signers(VERSION_ANNOUNCEMENT_SIGNING_ADDRESSES()));
    EXPECT_FALSE(only_placeholder_signers(real_signer));
    // An absent `url` or `signers` leaves the built-in default in force.
    struct Case {
        std::string name;
        std::optional<std::string> url;
        std::optional<std::vector<Address>> signers;
        bool configured;
        const char* detail; // a part of the text shown
    };
    const Case cases[] = {
        {"the default address", std::nullopt, real_signer, false, "update_check_url"},
        {"an address but the placeholder signers", "https://127.0.0.1:1/a.json", std::nullopt,
         false, "signing addresses"},
        {"an address and a signer", "https://127.0.0.1:1/a.json", real_signer, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gui.reset();
        // The setting stays in the shared config for the following cases, so the case that relies
        // on the default address has to come first.
        if (c.url)
            config->set_key("update_check_url", *c.url);
        MavrinGuiOptions options;
        options.update_signers = c.signers;
        options.quit = [] {};
        gui = std::make_unique<MavrinGui>(config, daemon, nullptr, GuiParts{}, options);
        UpdateChecker* checker = gui->update_checker();
        checker->do_check();
        const bool said = checker->heading_text().contains("Update checks are not configured");
        EXPECT_EQ(said, !c.configured) << checker->heading_text().toStdString();
        // A refused check must not leave the checker active, while a configured one is under way
        // as soon as do_check returns.
        EXPECT_EQ(checker->is_active(), c.configured);
        if (!c.configured) {
            EXPECT_TRUE(checker->detail_text().contains(c.detail))
                << checker->detail_text().toStdString();
            EXPECT_FALSE(checker->button_enabled());
        }
        // The configured case has a request running, which is stopped before its controller goes.
        checker->cancel_active();
    }
}

// The application object is built from the process's command line: this test binary's, whose
// arguments the toolkit got (less the test framework's own, which it removed first).
TEST(ProcessArguments, AreTheCommandLineOfTheProcess) {
    const std::vector<std::string> args = process_arguments();
    const QStringList seen = QCoreApplication::arguments();
    ASSERT_FALSE(args.empty());
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(args.front(), seen.front().toStdString());
    // `at` only moves forward, so the toolkit's arguments must occur in the same order. With {t,
    // x, v} against {t, v}, t matches at 0, x is passed over and v matches at 2.
    size_t at = 0;
    for (const QString& arg : seen) {
        while (at < args.size() && args[at] != arg.toStdString())
            ++at;
        EXPECT_LT(at, args.size()) << arg.toStdString() << " is not on the command line";
        ++at;
    }
}

TEST(PasswordCache, EntriesExpireAndDieWithTheirWallet) {
    TempDir dir;
    QObject context;
    PasswordCache cache(&context, std::chrono::milliseconds(50));
    auto a = make_wallet(dir / "a");
    auto b = make_wallet(dir / "b");
    // Caching none for a wallet without an entry must not create an empty one.
    cache.cache_password(a, std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
    cache.cache_password(a, "secret a");
    cache.cache_password(b, "secret b");
    EXPECT_EQ(cache.get_cached_password(a), "secret a");
    // Caching none drops the entry.
    cache.cache_password(b, std::nullopt);
    EXPECT_EQ(cache.get_cached_password(b), std::nullopt);
    // Polls for up to two seconds, well over the 50 ms lifetime, so a slow machine does not fail
    // the test.
    ASSERT_TRUE(wait_until([&] { return !cache.get_cached_password(a); }, 2000));
    cache.cache_password(b, "again");
    // Drops the last reference. The entry goes at once rather than on expiry, so the cache must
    // not keep the wallet alive itself.
    b.reset();
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ControllerTest, AutomaticUpdateChecks) {
    GuiTimings t;
    t.first_update_check = std::chrono::milliseconds(30);
    t.update_period = std::chrono::milliseconds(5000);
    build(t);
    QTimer* timer = gui->update_checker_timer();
    EXPECT_TRUE(timer->isActive());
    // The timer starts with the short first delay and moves to the long period after it has fired
    // once.
    EXPECT_EQ(timer->interval(), 30);
    ::testing::internal::CaptureStderr();
    // The messages checked below are printed only in verbose mode. The old value is kept and put
    // back, as the flag is global.
    const bool verbose = is_verbose.exchange(true);
    // Offline: skipped; then the long period.
    ASSERT_TRUE(wait_until([&] { return timer->interval() == 5000; }));
    EXPECT_FALSE(gui->update_checker()->is_active());
    // Online with the default address: nothing is sent.
    // A stand-in that owns nothing and is never read: where Network's definition is visible, the
    // owning constructor would write to its enable_shared_from_this part.
    daemon.online =
        std::shared_ptr<Network>(std::shared_ptr<void>(), reinterpret_cast<Network*>(0x1));
    // Fires the timer's signal by hand, so the test need not wait out the 5000 ms period.
    QMetaObject::invokeMethod(timer, "timeout");
    EXPECT_FALSE(gui->update_checker()->is_active());
    // A check started just before is not repeated.
    QMetaObject::invokeMethod(timer, "timeout");
    daemon.online.reset();
    is_verbose = verbose;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Offline mode; update check skipped"), std::string::npos) << err;
    EXPECT_NE(err.find("update check skipped: not configured"), std::string::npos) << err;
    size_t skipped = 0;
    for (size_t at = err.find("skipped: not configured"); at != std::string::npos;
         at = err.find("skipped: not configured", at + 1))
        ++skipped;
    // Two timeouts came while online but only one message was printed, so the second was held
    // back.
    EXPECT_EQ(skipped, 1u);
    gui->set_auto_update_check(false);
    EXPECT_FALSE(timer->isActive());
}

TEST_F(ControllerTest, OtherThreadsReachTheGuiThreadInOrder) {
    build();
    std::vector<int> seen;
    bool off_thread = false;
    std::thread t([&] {
        for (int i = 0; i < 100; ++i)
            do_in_main_thread([&, i] {
                off_thread = off_thread || QThread::currentThread() != qApp->thread();
                seen.push_back(i);
            });
    });
    // Joining without handling events works only because do_in_main_thread queues the call and
    // does not wait for it.
    t.join();
    ASSERT_TRUE(wait_until([&] { return seen.size() == 100; }));
    EXPECT_FALSE(off_thread);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // A window request from another thread is queued to the GUI thread.
    const fs::path a = add_wallet_file("a");
    std::thread rpc([&] { gui->new_window(qstr(a.string())); });
    rpc.join();
    // Nothing has handled events since the request was queued, so no window may exist yet. It
    // appears once wait_until lets them run.
    EXPECT_TRUE(gui->windows().empty());
    ASSERT_TRUE(wait_until([&] { return gui->windows().size() == 1; }));

    // Once the controller is gone a late call runs through the previous handler.
    gui->close_all_windows_now();
    gui.reset();
    std::atomic<bool> ran{false};
    std::thread late([&] { do_in_main_thread([&] { ran = true; }); });
    late.join();
    // Checked straight after the join with no events handled in between, so the call must have run
    // before the thread ended.
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace zelvar::qt::test
