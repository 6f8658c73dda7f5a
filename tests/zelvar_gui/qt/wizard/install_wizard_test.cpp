// The wallet wizard's dialog: the opening page over files in each state, the split and upgrade
// questions declined, a half-created file, the outcome of Back, Next and closing, the multisig
// sliders, a page ended from another thread, the BIP38 prompt and the derivation page's scan.

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTableWidget>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "tests/zelvar_gui/qt/fixtures/test_seed.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_file_lock.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/wizard/derivation_dialog.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using zelvar::test::TempDir;

const std::string kAddress = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";

// Joins the visible labels, each followed by a newline. isVisibleTo(page) leaves out labels hidden
// within the page, even if the page itself is not on screen, so a hidden note does not count as a
// message.
QString page_text(QWidget* page) {
    QString all;
    for (QLabel* label : page->findChildren<QLabel*>())
        if (label->isVisibleTo(page))
            all += label->text() + "\n";
    return all;
}

// A watching-only wallet file, encrypted when a password is given.
void make_wallet(const fs::path& path, const std::optional<std::string>& password) {
    // Without a password the option stays empty, and the file is written unencrypted.
    RestoreWalletOptions o;
    o.password = password;
    restore_wallet_from_text(kAddress, path, o);
}

// The folder comes first because the configuration is built from it; the wizard of a test uses
// both and must not outlive the fixture.
struct Fixture {
    TempDir dir;
    std::shared_ptr<SimpleConfig> config = zelvar::test::temp_config(dir);
    std::vector<PageInfo> pages;
    std::vector<QString> texts;

    // Passes no plugins. The last argument is the tracker address that the no-device page shows.
    std::unique_ptr<InstallWizard> wizard(const fs::path& path) {
        return std::make_unique<InstallWizard>(
            config, nullptr, std::make_shared<WalletStorage>(path, true), "https://tracker");
    }
};

TEST(InstallWizardOpening, FilesInEachState) {
    struct Case {
        const char* name;
        std::optional<std::string> file_password; // a wallet on disk, with this password
        std::vector<std::string> typed;           // passwords typed on the opening page
        bool folder = false;
        const char* message; // the opening page's message, empty when it is never shown
        bool reaches_flow;   // the first flow page appears
        int errors;          // error boxes
        bool returns_wallet;
    };
    // In "encrypted" the first round types "wrong", which raises the one error box and brings the
    // page back; the second types "pw" and opens the wallet. "plain" opens without showing the
    // page at all, hence its empty message.
    const Case cases[] = {
        {"missing", std::nullopt, {}, false, "This file does not exist.", true, 0, false},
        {"plain", std::string(), {}, false, "", false, 0, true},
        {"encrypted",
         std::string("pw"),
         {"wrong", "pw"},
         false,
         "This file is encrypted.",
         false,
         1,
         true},
        {"folder", std::nullopt, {}, true, "Cannot read file", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ScriptedScope scope;
        const fs::path path = f.dir / "w";
        if (c.folder)
            fs::create_directories(path);
        else if (c.file_password)
            make_wallet(path, c.file_password->empty() ? std::nullopt : c.file_password);
        // The answers are queued before the run, because a message box blocks the wizard until
        // something answers it.
        for (int i = 0; i < c.errors; ++i)
            scope.prompts.answer_box(QMessageBox::Ok);
        // A folder is typed into the field of a page opened on a new file beside it.
        auto w = f.wizard(c.folder ? f.dir / "other" : path);
        size_t typed = 0;
        bool renamed = false;
        // next_enabled starts true, so the folder case passes only if the page really turned Next
        // off.
        bool opening_seen = false, flow_seen = false, next_enabled = true;
        // The observer runs each time a page comes up and has to end that page, or the wizard
        // would go on waiting. exit_loop(2) acts as Next, 1 as Back and 0 gives up.
        w->set_page_observer([&](const PageInfo& p) {
            if (p.title == "Zelvar wallet") {
                opening_seen = true;
                // Done once, on the first showing. The name "w" is that of the folder made above,
                // so the page now looks at a directory instead of the new file.
                if (c.folder && !renamed) {
                    renamed = true;
                    p.page->findChildren<QLineEdit*>().front()->setText("w");
                }
                EXPECT_NE(page_text(p.page).indexOf(c.message), -1)
                    << page_text(p.page).toStdString();
                next_enabled = p.next_button->isEnabled();
                // Reached when Next is off or no password is left to type. A missing file goes on
                // with 2 into the flow; the folder case, or an encrypted file whose passwords are
                // used up, ends with 0 instead of looping.
                if (!next_enabled || typed >= c.typed.size()) {
                    w->exit_loop(c.typed.empty() && !c.folder ? 2 : 0);
                    return;
                }
                // The page has a name field too, so the password field is told apart by its echo
                // mode.
                for (QLineEdit* e : p.page->findChildren<QLineEdit*>())
                    if (e->echoMode() == QLineEdit::Password)
                        e->setText(QString::fromStdString(c.typed[typed]));
                ++typed;
                w->exit_loop(2);
                return;
            }
            flow_seen = true;
            w->exit_loop(0);
        });
        const auto outcome = w->run_and_get_wallet();
        // Tests the first character: an empty message means that the opening page must not appear.
        EXPECT_EQ(opening_seen, *c.message != 0);
        EXPECT_EQ(flow_seen, c.reaches_flow);
        EXPECT_EQ(static_cast<int>(scope.prompts.boxes.size()), c.errors);
        // Both an empty outcome and an outcome without a wallet count as "no wallet".
        EXPECT_EQ(outcome && outcome->wallet, c.returns_wallet);
        if (c.folder) {
            EXPECT_FALSE(next_enabled);
            EXPECT_FALSE(outcome);
        }
        // The outcome must carry the password that worked, "pw", not the first one typed. For the
        // plain file there is nothing to compare.
        if (c.returns_wallet && c.file_password && !c.file_password->empty()) {
            EXPECT_EQ(outcome->password, c.file_password);
        }
    }
}

TEST(InstallWizardPages, BackReadsCancelWhereTheFlowCannotGoBack) {
    Fixture f;
    auto w = f.wizard(f.dir / "new_wallet");
    std::vector<QString> back_texts;
    int page_no = 0;
    // The first page goes on with Next and the second goes back, so the third is the first page
    // again. Its button must read "Cancel" once more, which shows that the label follows the
    // flow's current depth and not the number of pages shown.
    w->set_page_observer([&](const PageInfo& p) {
        back_texts.push_back(p.back_button->text());
        if (++page_no == 1) {
            w->exit_loop(2); // Standard wallet
        } else if (page_no == 2) {
            w->exit_loop(1); // Back to the kind choice
        } else {
            w->close();
        }
    });
    // Starts the flow directly, without the opening page.
    w->flow()->run("new");
    ASSERT_EQ(back_texts.size(), 3u);
    EXPECT_EQ(back_texts[0], "Cancel");
    EXPECT_EQ(back_texts[1], "Back");
    EXPECT_EQ(back_texts[2], "Cancel");
    EXPECT_FALSE(w->flow()->wallet);
}

TEST(InstallWizardPages, MultisigSlidersKeepMAtMostN) {
    Fixture f;
    auto w = f.wizard(f.dir / "ms");
    WizardArgs answer;
    w->set_page_observer([&](const PageInfo& p) {
        auto sliders = p.page->findChildren<QSlider*>();
        ASSERT_EQ(sliders.size(), 2);
        // n runs to 15 cosigners; m starts bounded by n's 2.
        QSlider* n = sliders[0]->maximum() == 15 ? sliders[0] : sliders[1];
        QSlider* m = n == sliders[0] ? sliders[1] : sliders[0];
        // m is pushed to its limit before each change of n. When n drops from 15 to 3, m's maximum
        // becomes 3 and its value of 15 falls to 3; with n at 1, m has to be 1. The last step, up
        // to 7, shows that the bound also widens again.
        for (int nv : {15, 3, 1, 7}) {
            m->setValue(15);
            n->setValue(nv);
            EXPECT_LE(m->value(), n->value());
            EXPECT_EQ(m->maximum(), nv);
        }
        w->exit_loop(2);
    });
    w->pages().multisig_dialog([&](WizardArgs a) { answer = std::move(a); });
    // The answer holds m first and n second.
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_LE(std::get<int64_t>(answer[0]), std::get<int64_t>(answer[1]));
}

TEST(InstallWizardPages, WorkerThreadEndsAWaitingPage) {
    Fixture f;
    // The page is ended from a second thread while this one waits in exec_layout(), so exit_loop()
    // has to work across threads.
    auto w = f.wizard(f.dir / "hw");
    std::thread worker;
    w->set_page_observer([&](const PageInfo&) { worker = std::thread([&] { w->exit_loop(0); }); });
    auto* layout = new QVBoxLayout();
    EXPECT_EQ(w->exec_layout(layout, "Device", false), 0);
    // Joined after the page has ended, not in the observer, so this thread stays free to run the
    // page while the worker ends it. A thread left unjoined would terminate the program on
    // destruction.
    worker.join();
}

// Declining the split or the upgrade ends the wizard with nothing and leaves the file as it was.
TEST(InstallWizardOpening, DecliningTheSplitOrTheUpgradeLeavesTheFile) {
    const fs::path fixtures = fs::path(ZELVAR_TEST_SOURCE_DIR) / "fixtures/wallets";
    struct Case {
        const char* name;
        std::string content;
        const char* question;
    };
    // The upgrade input is taken out of a larger JSON file and written out again with dump(4); the
    // final comparison is against that same text.
    const Case cases[] = {
        {"split", zelvar::test::read_file(fixtures / "split_bip44.json"),
         "contains multiple accounts"},
        {"upgrade",
         json::parse(zelvar::test::read_file(fixtures / "upgrades.json"))["cases"][0]["input"].dump(
             4),
         "must be upgraded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ScriptedScope scope;
        const fs::path path = f.dir / "old_wallet";
        zelvar::test::write_plain(path, c.content);
        // One No is queued, and exactly one box is expected below, so a second question would show
        // up as a failure.
        scope.prompts.answer_box(QMessageBox::No);
        auto w = f.wizard(path);
        bool page_seen = false;
        // No page should come; if one does, it is recorded and ended, so the test fails instead of
        // waiting forever.
        w->set_page_observer([&](const PageInfo&) {
            page_seen = true;
            w->exit_loop(0);
        });
        EXPECT_FALSE(w->run_and_get_wallet());
        EXPECT_FALSE(page_seen) << "the question comes without the opening page";
        ASSERT_EQ(scope.prompts.boxes.size(), 1u);
        EXPECT_NE(scope.prompts.boxes[0].text.indexOf(c.question), -1)
            << scope.prompts.boxes[0].text.toStdString();
        // Compares the whole text, so even a harmless rewrite of the file would be noticed.
        EXPECT_EQ(zelvar::test::read_file(path), c.content);
    }
}

// Finds a set-up step still to do in a standard wallet file without its key store.
class PendingSetup : public BasePlugin {
  public:
    PendingSetup(const std::shared_ptr<Plugins>& parent, std::shared_ptr<SimpleConfig> config,
                 std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        // Registers the method below under the get_action hook, through which the wizard learns
        // that a file is incomplete.
        add_hook(zelvar::hooks::get_action, &PendingSetup::get_action);
    }
    // Returns the name of the flow step to resume at, or nothing when the file is complete. The
    // test's file has a wallet type but no "keystore" entry, so it yields "choose_keystore", which
    // opens the "Keystore" page.
    std::optional<std::string> get_action(WalletStorage& storage) {
        if (storage.get("wallet_type") == "standard" && storage.get("keystore").is_null())
            return std::string("choose_keystore");
        return std::nullopt;
    }
};

// A half-created file: refusing its completion and its deletion leaves it as it was; agreeing
// to the deletion removes it; agreeing to complete it resumes the flow at the pending step.
TEST(InstallWizardOpening, AHalfCreatedFileIsCompletedDeletedOrLeft) {
    struct Case {
        const char* name;
        std::vector<int> answers; // to the questions, in order
        bool removed;
        const char* flow_page; // the flow's first page, empty when it never comes
    };
    // The first answer is to completing the file, the second to deleting it. "deleted" needs a
    // third, Ok, for the box that reports the removal; "completed" is asked nothing more.
    const Case cases[] = {
        {"left", {QMessageBox::No, QMessageBox::No}, false, ""},
        {"deleted", {QMessageBox::No, QMessageBox::Yes, QMessageBox::Ok}, true, ""},
        {"completed", {QMessageBox::Yes}, false, "Keystore"},
    };
    const std::string content = R"({"seed_version": 17, "wallet_type": "standard"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Switches on the plugin that is registered below as "pending".
        f.config->set_key("use_pending", true);
        PluginFactory factory =
            [](const std::shared_ptr<Plugins>& parent, const std::shared_ptr<SimpleConfig>& config,
               const std::string& n) { return std::make_shared<PendingSetup>(parent, config, n); };
        // The interface name "qt" has to agree in three places: here, in the name given to
        // create() and in the key of the factory.
        const json meta = {
            {"fullname", "Pending"}, {"description", "d"}, {"available_for", {"qt"}}};
        auto plugins = Plugins::create(f.config, "qt", {{"pending", meta, {{"qt", factory}}}});
        ScriptedScope scope;
        const fs::path path = f.dir / "half";
        zelvar::test::write_plain(path, content);
        for (int answer : c.answers)
            scope.prompts.answer_box(answer);
        auto w = std::make_unique<InstallWizard>(
            f.config, plugins, std::make_shared<WalletStorage>(path, true), "https://tracker");
        std::vector<QString> titles;
        w->set_page_observer([&](const PageInfo& p) {
            titles.push_back(p.title);
            w->exit_loop(0);
        });
        const auto outcome = w->run_and_get_wallet();
        EXPECT_TRUE(!outcome || !outcome->wallet);
        // An empty flow_page stands for no page at all, so an unexpected page fails the comparison
        // as well.
        EXPECT_EQ(titles,
                  *c.flow_page ? std::vector<QString>{c.flow_page} : std::vector<QString>{});
        const std::vector<QString> texts = scope.prompts.box_texts();
        // As many boxes as answers: no question was skipped and none was added.
        ASSERT_EQ(texts.size(), c.answers.size());
        EXPECT_NE(texts[0].indexOf("contains an incompletely created wallet"), -1)
            << texts[0].toStdString();
        if (texts.size() > 1) {
            EXPECT_NE(texts[1].indexOf("Do you want to delete"), -1) << texts[1].toStdString();
        }
        if (c.removed) {
            EXPECT_EQ(texts.back(), "The file was removed");
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_EQ(zelvar::test::read_file(path), content);
        }
        // The wizard holds the plugins, so it goes first; after that their thread is stopped and
        // joined.
        w.reset();
        plugins->stop();
        plugins->join();
    }
}

TEST(InstallWizardPages, ClosingTheDialogDuringAPageEndsWithNothing) {
    Fixture f;
    const fs::path path = f.dir / "new_wallet";
    auto w = f.wizard(path);
    int pages = 0;
    w->set_page_observer([&](const PageInfo& p) {
        ++pages;
        if (p.title == "Zelvar wallet")
            w->exit_loop(2); // create the missing file
        else
            w->close(); // on the wallet-kind page
    });
    const auto outcome = w->run_and_get_wallet();
    EXPECT_EQ(pages, 2);
    EXPECT_TRUE(!outcome || !outcome->wallet);
    // Next on the opening page must not create the file yet; closing on the following page leaves
    // nothing on disk.
    EXPECT_FALSE(fs::exists(path));
}

// The lock files in the folder, by name.
std::vector<std::string> lock_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".lock")
            out.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no set order, so the names are sorted to compare
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// A child process that holds the wallet's lock until killed.
pid_t hold_lock_elsewhere(const fs::path& wallet) {
    // The lock lies beside the wallet under its full name plus ".lock", so "held" gives
    // "held.lock".
    const std::string lock = wallet.string() + ".lock";
    // The child writes one byte once it has the lock. The parent waits for that byte, so it cannot
    // go on before the wallet is really held.
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        // An flock() lock belongs to the open descriptor, so it lasts while the child lives and
        // ends when the child is killed.
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(ready[1], &byte, 1);
        }
        // pause() returns after a handled signal, hence the loop.
        for (;;)
            ::pause();
    }
    // Stays 0 if nothing can be read, which makes the function return -1.
    char byte = 0;
    ::close(ready[1]);
    [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return byte == 1 ? pid : -1;
}

// Typing a name on the opening page only looks at the file: no lock file is made for the names
// passed on the way, a wallet another process holds is reported at once, and the button gives
// up the page ("Cancel": there is nothing to go back to).
TEST(InstallWizardOpening, TypingANameLeavesNoLockFile) {
    Fixture f;
    make_wallet(f.dir / "held", std::nullopt);
    // Removes the lock file left from making the wallet, so the "held.lock" found at the end comes
    // from the holder.
    fs::remove(f.dir / "held.lock");
    const pid_t holder = hold_lock_elsewhere(f.dir / "held");
    ASSERT_GT(holder, 0);
    // Shortens the wait for a held lock, so the refusal comes after 100 ms; the longer wait is put
    // back after the run.
    zelvar::detail::set_wallet_lock_wait(std::chrono::milliseconds(100));
    ScriptedScope scope;
    scope.prompts.answer_box(QMessageBox::Ok);
    auto w = f.wizard(f.dir / "default_wallet");
    std::vector<QString> messages;
    int rounds = 0;
    w->set_page_observer([&](const PageInfo& p) {
        auto* name = p.page->findChildren<QLineEdit*>().front();
        // The first round types both names and presses Next on the held wallet. The refusal raises
        // the queued box and brings the page back for the second round, which gives up.
        if (++rounds == 1) {
            EXPECT_EQ(p.back_button->text(), "Cancel");
            // With the old name selected, the typed keys replace it instead of adding to it.
            name->selectAll();
            QTest::keyClicks(name, "restored_seed");
            // Each key passes through a shorter name, such as "r" and "re", and none of these may
            // leave a lock file either.
            messages.push_back(page_text(p.page));
            name->selectAll();
            QTest::keyClicks(name, "held");
            messages.push_back(page_text(p.page));
            w->exit_loop(2); // Next: the holder keeps it
            return;
        }
        messages.push_back(page_text(p.page));
        w->exit_loop(0);
    });
    EXPECT_FALSE(w->run_and_get_wallet());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The setting is global to the process, so it is restored for the tests that follow.
    zelvar::detail::set_wallet_lock_wait(std::chrono::milliseconds(10000));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].indexOf("This file does not exist."), -1) << messages[0].toStdString();
    EXPECT_NE(messages[1].indexOf("Press 'Next' to open this wallet."), -1)
        << messages[1].toStdString();
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_NE(scope.prompts.boxes[0].text.indexOf("in use by another process"), -1);
    EXPECT_EQ(rounds, 2);
    // "default_wallet.lock" comes from the path that the wizard was opened on and "held.lock" from
    // the child process; "restored_seed" must not have one.
    EXPECT_EQ(lock_files(f.dir.path()),
              (std::vector<std::string>{"default_wallet.lock", "held.lock"}));
}

// With no device the page ends with the issue tracker's address, also when the opening page
// started the flow, and its "Hardware Wallet Support..." opens the device-rules installer.
TEST(InstallWizardPages, TheNoDevicePageNamesTheTrackerAndOpensTheRulesTool) {
    Fixture f;
    auto w = f.wizard(f.dir / "device_wallet");
    QString no_device;
    QString tool_title;
    w->set_page_observer([&](const PageInfo& p) {
        // Every page before the device page is passed with Next on its default choice, except
        // here, where the hardware option is picked first.
        if (p.title == "Keystore") {
            for (QRadioButton* b : p.page->findChildren<QRadioButton*>())
                if (b->text() == "Use a hardware device")
                    b->click();
        }
        if (p.title != "Hardware Keystore") {
            w->exit_loop(2);
            return;
        }
        no_device = page_text(p.page);
#ifdef __linux__
        // Set up before the click, because the button opens a modal dialog and click() does not
        // return until that dialog is closed.
        when_modal([&](QWidget* modal) {
            tool_title = modal->windowTitle();
            static_cast<QDialog*>(modal)->reject();
        });
        for (QPushButton* b : p.page->findChildren<QPushButton*>())
            if (b->text() == "Hardware Wallet Support...")
                b->click();
#endif
        w->close();
    });
    // An empty outcome is replaced by a default one, so both ways of returning no wallet pass.
    EXPECT_FALSE(w->run_and_get_wallet().value_or(WizardOutcome{}).wallet);
    // The final newline is the one page_text() adds after each label, so the tracker's address has
    // to end the last visible label.
    EXPECT_TRUE(no_device.endsWith("If this problem persists, please visit:\n\nhttps://tracker\n"))
        << no_device.toStdString();
#ifdef __linux__
    EXPECT_EQ(tool_title, "Hardware Wallet Support");
#endif
}

// Escape is a cancel like the window's close button: the server question answers false.
TEST(InstallWizardPages, EscapeCancelsTheServerQuestion) {
    Fixture f;
    InstallWizard w(f.config, nullptr, nullptr);
    int pages = 0;
    // The observer never calls exit_loop(), so the key press alone has to end the page. A count of
    // 1 shows that the question was not asked again.
    w.set_page_observer([&](const PageInfo&) {
        ++pages;
        QTest::keyClick(&w, Qt::Key_Escape);
    });
    EXPECT_FALSE(w.init_network(nullptr));
    EXPECT_EQ(pages, 1);
    // A cancel must not store a choice, so a later start can still ask.
    EXPECT_TRUE(f.config->get("auto_connect").is_null());
}

// The pages whose Next starts disabled take what is typed at once: their field has the focus.
TEST(InstallWizardPages, TypingReachesTheFieldOfEveryEntryPage) {
    // Accepts nothing but the whole text, so Next has to stay off until the last character is
    // typed.
    const auto valid = [](const std::string& s) { return s == "valid text"; };
    struct Case {
        const char* title;
        std::function<void(WizardUi&, RunNext)> show;
    };
    const Case cases[] = {
        {"Enter Seed", [&](WizardUi& ui, RunNext next) { ui.restore_seed_dialog(next, valid); }},
        {"Confirm Seed", [&](WizardUi& ui, RunNext next) { ui.confirm_seed_dialog(next, valid); }},
        {"Import Bitcoin Addresses",
         [&](WizardUi& ui, RunNext next) {
             ui.add_xpub_dialog("Import Bitcoin Addresses", "Enter a list", valid, next, true);
         }},
        {"Add Cosigner 2",
         [&](WizardUi& ui, RunNext next) { ui.add_cosigner_dialog(next, 2, valid); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Fixture f;
        auto w = f.wizard(f.dir / "typed");
        w->show();
        // An application has no focus widget until one of its windows is active, so the check in
        // the observer would fail without this wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        // Both start at the opposite of the expected value, so the checks fail if the observer
        // never ran.
        bool enabled_before = true, enabled_after = false;
        w->set_page_observer([&](const PageInfo& p) {
            EXPECT_EQ(p.title, c.title);
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            EXPECT_TRUE(p.page->isAncestorOf(focus));
            enabled_before = p.next_button->isEnabled();
            // The keys go to whatever widget has the focus, not to a field looked up on the page;
            // otherwise the test would pass without the initial focus that it is about.
            QTest::keyClicks(focus, "valid text");
            enabled_after = p.next_button->isEnabled();
            w->exit_loop(2);
        });
        WizardArgs answer;
        c.show(w->pages(), [&](WizardArgs a) { answer = std::move(a); });
        EXPECT_FALSE(enabled_before);
        EXPECT_TRUE(enabled_after);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(std::get<std::string>(answer[0]), "valid text");
    }
}

// Two passwords that differ keep Next off and say so; equal ones clear the note.
TEST(InstallWizardPages, APasswordMismatchIsExplained) {
    Fixture f;
    auto w = f.wizard(f.dir / "pw");
    w->set_page_observer([&](const PageInfo& p) {
        // The page's other line edits are left out by their echo mode, which leaves the password
        // and its repetition.
        std::vector<QLineEdit*> fields;
        for (QLineEdit* e : p.page->findChildren<QLineEdit*>())
            if (e->echoMode() == QLineEdit::Password)
                fields.push_back(e);
        ASSERT_EQ(fields.size(), 2u);
        // Finds the note by its text and asks whether it is shown, so a label that is hidden or
        // not there at all gives false.
        const auto note_shown = [&] {
            for (QLabel* l : p.page->findChildren<QLabel*>())
                if (l->text() == "Passwords do not match")
                    return l->isVisibleTo(p.page);
            return false;
        };
        QTest::keyClicks(fields[0], "secret");
        // Same length, with the last letter different, so a comparison of lengths alone would not
        // be enough.
        QTest::keyClicks(fields[1], "secrex");
        EXPECT_FALSE(p.next_button->isEnabled());
        EXPECT_TRUE(note_shown());
        fields[1]->clear();
        QTest::keyClicks(fields[1], "secret");
        EXPECT_TRUE(p.next_button->isEnabled());
        EXPECT_FALSE(note_shown());
        w->exit_loop(0);
    });
    w->pages().request_password([](WizardArgs) {});
}

// The server settings of the first run fit the wizard, or scroll to what does not: the
// server list's last column and the help buttons are never cut off.
TEST(InstallWizardPages, TheServerSettingsPageFitsOrScrolls) {
    Fixture f;
    InstallWizard w(f.config, nullptr, nullptr);
    bool checked = false;
    w.set_page_observer([&](const PageInfo& p) {
        // Lets pending layout work finish first; the widths measured below would otherwise be out
        // of date.
        QCoreApplication::processEvents();
        auto* scroll = w.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        QWidget* inner = scroll->widget();
        const int viewport = scroll->viewport()->width();
        // The furthest x that can be brought into view. With a viewport of 600 and a scroll bar
        // that runs to 80 this is 680; with the scroll bar switched off the user cannot scroll, so
        // it stays 600.
        const int reach = viewport + (scroll->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
                                          ? 0
                                          : scroll->horizontalScrollBar()->maximum());
        int right = 0;
        // Takes the right edge of each visible child in the coordinates of the scrolled widget, so
        // nested widgets can be compared with one another and with the reach.
        for (QWidget* child : p.page->findChildren<QWidget*>())
            if (child->isVisibleTo(p.page))
                right = std::max(right, child->mapTo(inner, QPoint(child->width(), 0)).x());
        EXPECT_LE(right, reach) << "viewport " << viewport;
        checked = true;
        w.exit_loop(0);
    });
    EXPECT_FALSE(w.server_settings_page(std::make_shared<FakeNetworkView>()));
    EXPECT_TRUE(checked);
}

// The published first key without EC multiplication.
const char* const kBip38Key = "6PRVWUbkzzsbcVac2qwfssoUJAN1Xhrg6bNk8J7Nzm5H7kxEbn2Nh2ZoGg";

TEST(InstallWizardPages, TheBip38PromptDecryptsOrCancels) {
    // The decryption rests on scrypt, which is costly by design, so the test is skipped where no
    // fast version is at hand.
    if (!is_bip38_available())
        GTEST_SKIP() << "no fast scrypt";
    Fixture f;
    auto w = f.wizard(f.dir / "imported");
    // Arranged before the prompt is opened, because bip38_prompt_for_pw() blocks until its dialog
    // is closed.
    when_modal([](QWidget* modal) {
        QTest::keyClicks(modal->findChild<QLineEdit*>("password"), "TestingOneTwoThree");
        auto* ok = modal->findChild<QPushButton*>("ok");
        // OK is enabled some time after the password is typed, so the click has to wait for it,
        // here for up to 60 seconds.
        ASSERT_TRUE(wait_until([&] { return ok->isEnabled(); }, 60000));
        ok->click();
    });
    const auto decoded = w->pages().bip38_prompt_for_pw({kBip38Key});
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ(decoded->at(kBip38Key).first, "5KN7MzqK5wt2TP1fQCYyHBtDrXdJuXbUzm4A9rKAteGu3Qi5CVR");
    // The result pairs the decrypted key with its address. The expected address goes through
    // to_ui_string(), so the check holds whichever address format the interface uses.
    EXPECT_EQ(decoded->at(kBip38Key).second,
              Address::from_string("1Jq6MksXQVWzrznvZzxkV6oY57oWXD9TXB").to_ui_string());

    // The same key again, now cancelled: the answer is empty, not a map without entries.
    when_modal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    EXPECT_FALSE(w->pages().bip38_prompt_for_pw({kBip38Key}));
}

// "Scan Derivation Paths..." opens the scanner for the seed (offline here) and puts the path
// chosen there into the field, which the page then answers.
TEST(InstallWizardPages, TheDerivationScanFillsTheChosenPath) {
    Fixture f;
    auto w = f.wizard(f.dir / "bip39");
    BaseWizard& flow = *w->flow();
    // Set by hand, because the pages that would choose the wallet type and the seed type are not
    // run here.
    flow.wallet_type = "standard";
    flow.seed_type = "bip39";
    std::string scanned_with;
    // Called with the dialog before it blocks, which leaves room to arrange for the modal step
    // below.
    w->set_derivation_dialog_observer([&](DerivationDialog& d) {
        scanned_with = d.windowTitle().toStdString();
        when_modal([&d](QWidget*) {
            // Row 15 is the last one, so once it has its result no later one can move the
            // selection made here.
            ASSERT_TRUE(wait_until([&] { return d.table()->item(15, 1)->text() == "Offline"; }));
            d.table()->selectRow(3);
            d.accept();
        });
    });
    bool had_button = false;
    w->set_page_observer([&](const PageInfo& p) {
        for (QPushButton* b : p.page->findChildren<QPushButton*>())
            if (b->text() == "Scan Derivation Paths...") {
                had_button = true;
                // Returns when the scanner is closed, so the chosen path is in the field before
                // Next is pressed.
                b->click();
            }
        w->exit_loop(2);
    });
    std::string answer;
    // The field starts with the path of row 0, so an answer equal to row 3 shows that the
    // scanner's choice replaced it.
    flow.derivation_dialog([&](const std::string& path) { answer = path; }, "m/44'/145'/0'",
                           std::string(kTestSeed), "");
    EXPECT_TRUE(had_button);
    EXPECT_EQ(scanned_with, "Select Derivation Path");
    EXPECT_EQ(answer, derivation_paths()[3]);
}

} // namespace
} // namespace zelvar::qt::test
