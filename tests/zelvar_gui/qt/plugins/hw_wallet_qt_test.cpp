// The desktop half of the hardware-wallet plug-ins: device prompts reach the GUI thread from
// any thread (and never deadlock on it), the "act on your device" pop-up never blocks, device
// steps run off the GUI thread, and the device dialogs answer as the device expects.

#include <atomic>
#include <chrono>
#include <thread>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/storage.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"
#include "zelvar_plugins/hw_wallet/qt/dialogs.h"
#include "zelvar_plugins/hw_wallet/qt/handler_qt.h"
#include "zelvar_plugins/hw_wallet/qt/init_settings.h"
#include "zelvar_plugins/qt_plugin_factories.h"
#include "zelvar_plugins/trezor/device/library.h"
#include "zelvar_plugins/trezor/qt/plugin_qt.h"

namespace zelvar::qt::test {
namespace {

namespace hw = zelvar::plugins::hw_wallet;
namespace hwqt = zelvar::plugins::hw_wallet::qt;

// Answers the device dialogs and records whether each ran on the GUI thread.
class ScriptedHwDialogs : public hwqt::HwDialogs {
  public:
    // Returns at once without opening anything, so neither thread waits on a user. The fixed
    // answer lets a test see that the handler carried it back unchanged.
    std::string pin(QWidget*, const std::string& text) override {
        note(text);
        return "735";
    }
    // The text picks the outcome: "absent" acts like a cancelled dialog whatever on_device says.
    // Otherwise on_device chooses between the marker and typed words.
    std::optional<hw::PassphraseAnswer> passphrase(QWidget*, const std::string& text, bool,
                                                   bool on_device) override {
        note(text);
        if (text == "absent")
            return std::nullopt;
        if (on_device)
            return hw::PassphraseAnswer(hw::PASSPHRASE_ON_DEVICE);
        return hw::PassphraseAnswer(std::string("secret words"));
    }
    std::string word(QWidget*, const std::string& text) override {
        note(text);
        return "abandon";
    }
    // The answer depends on the grid size, 9 giving '8' and the rest '4', so a test can tell that
    // the argument reached the dialog intact.
    char matrix(QWidget*, int positions) override {
        note(std::to_string(positions));
        return positions == 9 ? '8' : '4';
    }
    std::vector<std::string> asked;
    // Atomic because the count goes up exactly when a call arrives on some thread other than the
    // GUI's.
    std::atomic<int> off_gui_thread{0};

  private:
    // The application object lives in the GUI thread, so comparing with its thread tells where a
    // dialog was really asked.
    void note(const std::string& what) {
        if (QThread::currentThread() != qApp->thread())
            ++off_gui_thread;
        asked.push_back(what);
    }
};

// Runs `f` on a worker while the GUI thread keeps its loop; the worker's answer.
template <class F> auto from_worker(F f) {
    using R = decltype(f());
    // An optional lets R be a type without a default constructor. The worker fills it in place.
    std::optional<R> result;
    // Set only after the result is stored, so whoever reads true here also sees the finished
    // result.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(f());
        done = true;
    });
    // The wait keeps the event loop running, which a prompt from the worker needs. A plain join at
    // this point would deadlock, with the worker waiting for the GUI thread and the GUI thread for
    // the worker.
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 20000));
    worker.join();
    return *result;
}

TEST(HwQtHandler, PromptsAnswerFromTheGuiThreadAndFromAWorker) {
    // The scope below takes ownership. The raw pointer is kept only to read the records and is
    // valid as long as that scope lives.
    auto* scripted = new ScriptedHwDialogs();
    hwqt::ScopedHwDialogs dialogs{std::unique_ptr<hwqt::HwDialogs>(scripted)};
    ScriptedScope scope;
    hwqt::QtHandler handler(nullptr, "Trezor");
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string answer;
    };
    auto passphrase_text = [&](const std::string& text, bool on_device) {
        // Set on every call because one handler serves all the cases: a true left over from the
        // marker case would change the answer of the next.
        handler.passphrase_on_device = on_device;
        const auto a = handler.get_passphrase(text, false);
        if (!a)
            return std::string("absent");
        if (std::holds_alternative<hw::PassphraseOnDevice>(*a))
            return std::string("on device");
        return std::get<std::string>(*a);
    };
    const std::vector<Case> cases{
        {"pin", [&] { return handler.get_pin("Enter your current Trezor PIN:"); }, "735"},
        {"passphrase", [&] { return passphrase_text("typed", false); }, "secret words"},
        {"passphrase marker", [&] { return passphrase_text("typed", true); }, "on device"},
        {"passphrase absent", [&] { return passphrase_text("absent", false); }, "absent"},
        {"word", [&] { return handler.get_word("Step 1/24."); }, "abandon"},
        {"matrix 9", [&] { return std::string(1, handler.get_matrix(9)); }, "8"},
        {"matrix 6", [&] { return std::string(1, handler.get_matrix(6)); }, "4"},
        {"yes",
         [&] {
             // Queued inside the call, since each case runs twice and each run uses up one answer.
             scope.prompts.answer_box(QMessageBox::Yes);
             return std::string(handler.yes_no_question("Try to connect again?") ? "yes" : "no");
         },
         "yes"},
        {"no",
         [&] {
             scope.prompts.answer_box(QMessageBox::No);
             return std::string(handler.yes_no_question("Try to connect again?") ? "yes" : "no");
         },
         "no"},
        {"choice",
         [&] {
             scope.prompts.answer_choice(1);
             const auto c = handler.query_choice("Please select", {"a", "b"});
             return c ? std::to_string(*c) : std::string("none");
         },
         "1"},
        {"no choice",
         [&] {
             scope.prompts.answer_choice(std::nullopt);
             const auto c = handler.query_choice("Please select", {"a", "b"});
             return c ? std::to_string(*c) : std::string("none");
         },
         "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the GUI thread the handler has to ask directly, as waiting for its own thread would
        // never end. From the worker the same call has to cross over and bring the answer back.
        EXPECT_EQ(c.call(), c.answer);
        EXPECT_EQ(from_worker(c.call), c.answer);
    }
    // Every dialog ran on the GUI thread, wherever it was asked from.
    EXPECT_EQ(scripted->off_gui_thread.load(), 0);
    // Seven cases reach the scripted dialogs: pin, three passphrases, word and two matrices. Run
    // twice each, they make 14; questions and choices go through the scope's prompts instead.
    EXPECT_EQ(scripted->asked.size(), 14u);
    // Two question cases, each run on both threads.
    ASSERT_EQ(scope.prompts.boxes.size(), 4u);
    EXPECT_EQ(scope.prompts.boxes[0].text, "Try to connect again?");
}

// A key store may be announced on a worker: its handler still serves prompts on the GUI thread,
// and letting go of it there deletes it on the GUI thread.
TEST(HwQtHandler, AHandlerMadeOnAWorkerLivesOnTheGuiThread) {
    auto* scripted = new ScriptedHwDialogs();
    hwqt::ScopedHwDialogs dialogs{std::unique_ptr<hwqt::HwDialogs>(scripted)};
    // A QPointer turns null when its object is deleted and does not keep it alive, so it can show
    // the deletion.
    QPointer<hwqt::QtHandler> watched;
    const std::string pin = from_worker([&] {
        // The only owning pointer is local to the worker, so the last reference is dropped there
        // when the lambda returns.
        std::shared_ptr<hwqt::QtHandler> handler = hwqt::QtHandler::create(nullptr, "Trezor");
        watched = handler.get();
        // The handler already belongs to the GUI thread when create returns, although a worker
        // called it.
        EXPECT_EQ(handler->thread(), qApp->thread());
        return handler->get_pin("Enter your current Trezor PIN:");
    });
    EXPECT_EQ(pin, "735");
    EXPECT_EQ(scripted->off_gui_thread.load(), 0);
    // The deletion happens on a later turn of the GUI thread's event loop, so it has to be
    // awaited.
    EXPECT_TRUE(wait_until([&] { return watched.isNull(); }));
}

TEST(HwQtHandler, TheDeviceMessageIsPostedAndItsCancelRunsTheAction) {
    hwqt::QtHandler handler(nullptr, "Trezor");
    std::atomic<int> cancels{0};
    // From a worker the call returns at once, before the GUI thread shows anything.
    std::thread worker(
        [&] { handler.show_message("Confirm on your Trezor device", [&] { ++cancels; }); });
    // The GUI thread runs no events while it joins, so this would hang if show_message waited for
    // the pop-up to appear.
    worker.join();
    ASSERT_TRUE(wait_until([&] { return handler.popup() && handler.popup()->isVisible(); }));
    EXPECT_EQ(handler.popup()->label()->text(), "Confirm on your Trezor device");
    ASSERT_TRUE(handler.popup()->cancel_button());
    handler.popup()->cancel_button()->click();
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_TRUE(handler.cancel_device()); // the same action, still offered until finished
    EXPECT_EQ(cancels.load(), 2);
    handler.finished();
    // Finishing is carried out through the event loop as well, so the pop-up goes a little after
    // the call.
    ASSERT_TRUE(wait_until([&] { return !handler.popup(); }));
    // The cancel action went with the finished message, so there is nothing left to run and the
    // result is false.
    EXPECT_FALSE(handler.cancel_device());
    // Without a cancel action there is no button.
    handler.show_message("Check your Trezor device to continue");
    ASSERT_TRUE(wait_until([&] { return handler.popup() != nullptr; }));
    EXPECT_EQ(handler.popup()->cancel_button(), nullptr);
    handler.finished();
    ASSERT_TRUE(wait_until([&] { return !handler.popup(); }));
}

TEST(HwQtHandler, DeviceStepsRunOnAWorkerWhileTheGuiRuns) {
    std::atomic<bool> worker_thread{false}, timer_fired{false};
    // The timer can fire only if the GUI thread's event loop turns while the step below is
    // working.
    QTimer::singleShot(10, [&] { timer_fired = true; });
    hwqt::run_device_step([&] {
        worker_thread = QThread::currentThread() != qApp->thread();
        // The deadline makes a blocked event loop show up as a timer that never fired, after ten
        // seconds, and not as a test that hangs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!timer_fired && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_TRUE(worker_thread);
    EXPECT_TRUE(timer_fired); // the GUI thread ran its loop meanwhile
    // An exception that escapes a thread ends the program, so the step has to catch it on its
    // worker and throw it again in the caller, with type and text kept.
    try {
        hwqt::run_device_step([] { throw std::runtime_error("device went away"); });
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device went away");
    }
    // A loop that is gone is not ended.
    auto loop = std::make_unique<QEventLoop>();
    hwqt::QtWizardLoop ender(loop.get());
    // The loop exists but was never started, so it does not count as running.
    EXPECT_FALSE(ender.is_running());
    loop.reset();
    // The loop is already destroyed here, so the ender has to notice that and leave the call
    // without effect. A plain stored pointer would reach into freed memory.
    ender.exit(3);
    EXPECT_FALSE(ender.is_running());
}

TEST(HwQtDialogs, PinKeypadAnswersPositions) {
    hwqt::PinDialog dialog(nullptr, "Enter your current Trezor PIN:");
    hwqt::PinMatrixWidget* m = dialog.matrix();
    // Top row 7 8 9: the first button laid out is position 7.
    for (int digit : {7, 3, 5, 5})
        m->button(digit)->click();
    // Buttons are addressed by position and the value lists the clicks in order, so pressing 5
    // twice gives two fives.
    EXPECT_EQ(m->get_value(), "7355");
    // 0x2022 is the bullet character: four clicks show four bullets and never the digits.
    EXPECT_EQ(m->line()->text(), QString(4, QChar(0x2022)));
    m->backspace()->click();
    EXPECT_EQ(m->get_value(), "735");
    // The keys carry no digits because the device itself shows which digit sits where.
    EXPECT_EQ(m->button(1)->text(), "?");
    dialog.accept();
    EXPECT_EQ(dialog.pin(), "735");
    // Rejecting drops even a PIN that was accepted before, and an empty string stands for no PIN.
    dialog.reject();
    EXPECT_EQ(dialog.pin(), "");
}

TEST(HwQtDialogs, PassphraseMatchesItsRepeatAndOffersTheDevice) {
    {
        hwqt::PassphraseDialog d(nullptr, "Enter a passphrase", /*creating=*/true, false);
        // The second field exists only while a passphrase is being created, when a typing mistake
        // could not be noticed otherwise.
        ASSERT_TRUE(d.repeat());
        EXPECT_EQ(d.on_device_button(), nullptr);
        d.line()->setText("one");
        // One filled field is not enough: OK becomes available only when both texts match.
        EXPECT_FALSE(d.ok_button()->isEnabled());
        d.repeat()->setText("one");
        EXPECT_TRUE(d.ok_button()->isEnabled());
        EXPECT_EQ(d.line()->echoMode(), QLineEdit::Password);
        d.show_toggle()->setChecked(true);
        EXPECT_EQ(d.line()->echoMode(), QLineEdit::Normal);
        d.accept();
        EXPECT_EQ(d.answer(), hw::PassphraseAnswer(std::string("one")));
    }
    {
        hwqt::PassphraseDialog d(nullptr, "Enter the passphrase", false, /*on_device=*/true);
        EXPECT_EQ(d.repeat(), nullptr);
        ASSERT_TRUE(d.on_device_button());
        // The click alone settles the answer, and no accept() is needed after it.
        d.on_device_button()->click();
        EXPECT_EQ(d.answer(), hw::PassphraseAnswer(hw::PASSPHRASE_ON_DEVICE));
    }
    {
        hwqt::PassphraseDialog d(nullptr, "Enter the passphrase", false, false);
        d.line()->setText("typed");
        d.reject();
        // Typed text is discarded on reject. The result is an empty optional, which differs from
        // an empty passphrase.
        EXPECT_FALSE(d.answer());
    }
}

TEST(HwQtDialogs, MatrixAndWordAnswers) {
    for (int positions : {9, 6}) {
        SCOPED_TRACE(positions);
        hwqt::MatrixDialog d(nullptr, positions);
        for (int digit = 1; digit <= 9; ++digit) {
            // The digits are laid out as on a number pad with 7 8 9 on top, so 8, 5 and 2 form the
            // middle column. The grid of six positions uses only the outer two columns.
            const bool middle = digit == 8 || digit == 5 || digit == 2;
            EXPECT_EQ(d.button(digit)->isEnabled(), positions == 9 || !middle) << digit;
        }
        // Position 4 lies in the left column and is therefore enabled in both grids.
        d.button(4)->click();
        EXPECT_EQ(d.get_matrix(), '4');
        // A second dialog is needed because the click above has already given the first its
        // answer. Closing without a choice reads as 'x'.
        hwqt::MatrixDialog closed(nullptr, positions);
        closed.reject();
        EXPECT_EQ(closed.get_matrix(), 'x');
    }
    hwqt::WordDialog w(nullptr, "Step 3/24.  Enter seed word as explained on your Trezor:");
    ASSERT_TRUE(w.line()->completer());
    // Outer spaces and capitals are evened out: "  Abandon " comes back as "abandon".
    w.line()->setText("  Abandon ");
    w.accept();
    EXPECT_EQ(w.word(), "abandon");
    w.reject();
    EXPECT_EQ(w.word(), "");
}

TEST(HwQtDialogs, InitialisationSettings) {
    struct Case {
        int method;
        const char* model;
        bool recovery_types;
    };
    // The recovery types appear only for method 1 on model "1". The other two rows each change one
    // of those values, so neither is enough alone.
    for (const Case& c : {Case{0, "1", false}, Case{1, "1", true}, Case{1, "T", false}}) {
        SCOPED_TRACE(std::to_string(c.method) + c.model);
        hwqt::InitSettingsDialog d(nullptr, c.method, c.model, 32);
        EXPECT_EQ(d.recovery_types() != nullptr, c.recovery_types);
        // Read before anything is touched, so these are the dialog's defaults.
        hw::TrezorInitSettings s = d.settings();
        EXPECT_EQ(s.item, 0);
        EXPECT_TRUE(s.pin_protection);
        EXPECT_FALSE(s.passphrase_protection);
        EXPECT_EQ(s.recovery_type.has_value(), c.recovery_types);
        // The dialog is never shown, so isVisible would be false in any case. isVisibleTo asks
        // whether the label would appear if the dialog did.
        EXPECT_FALSE(d.passphrase_warning()->isVisibleTo(&d));
        d.passphrase_box()->setChecked(true);
        EXPECT_TRUE(d.passphrase_warning()->isVisibleTo(&d));
        d.lengths()->button(1)->click();
        // Longer than the limit of 32 given to the constructor: of the 40 letters typed,
        // settings() returns the first 32.
        d.label_line()->setText(QString(40, 'a'));
        d.pin_box()->setChecked(false);
        if (d.recovery_types())
            d.recovery_types()->button(int(hw::RecoveryDeviceType::Matrix))->click();
        // settings() returns a copy of the state at the time of the call, so it has to be read
        // again after the changes.
        s = d.settings();
        EXPECT_EQ(s.item, 1);
        EXPECT_EQ(s.label, std::string(32, 'a'));
        EXPECT_FALSE(s.pin_protection);
        EXPECT_TRUE(s.passphrase_protection);
        if (c.recovery_types) {
            EXPECT_EQ(s.recovery_type, hw::RecoveryDeviceType::Matrix);
        }
    }
}

// Brings run_init_loop into the public part so that the test can drive the wait directly, and
// inherits the constructors unchanged.
class InitLoopPlugin : public zelvar::plugins::trezor::qt::TrezorPluginQt {
  public:
    using TrezorPluginQt::run_init_loop;
    using TrezorPluginQt::TrezorPluginQt;
};

// The initialisation worker is the step's own thread: whether the wizard is closed or the
// device is cancelled while it works, the step ends its wait, waits for the worker (which
// still reads the device's late answer) and only then returns.
TEST(HwQtPlugins, TheInitialisationWorkerNeverOutlivesItsStep) {
    zelvar::test::TempDir dir;
    auto config = zelvar::test::temp_config(dir);
    // With WebUSB off and no UDP ports, the library is given neither of these ways to look for
    // devices on the test machine.
    zelvar::plugins::trezor::TrezorLibrary::Options options;
    options.webusb = false;
    options.udp_ports.clear();
    InitLoopPlugin plugin(nullptr, config, "trezor",
                          std::make_shared<zelvar::plugins::trezor::TrezorLibrary>(options));
    struct Case {
        const char* name;
        int code;
    };
    for (const Case& c : {Case{"wizard closed", 2}, Case{"device cancelled", 3}}) {
        SCOPED_TRACE(c.name);
        auto wizard = std::make_unique<InstallWizard>(
            config, nullptr, std::make_shared<WalletStorage>(dir / c.name, true));
        wizard->show();
        // Declared after the wizard it refers to, and so destroyed before it.
        hwqt::QtHandler handler(wizard.get(), "Trezor");
        std::atomic<bool> answered{false}, worker_ended{false};
        // The wait ends at 30 ms and the device answers at 300 ms, so the worker is sure to be
        // busy when the step is told to stop. The timers run inside the step's own event loop,
        // which it has entered in handler.loops by then.
        QTimer::singleShot(30, [&] {
            if (c.code == 2)
                wizard->reject();
            else
                handler.loops.at(0)->exit(3); // what the device's Cancel does
        });
        // The device answers its failure well after the wait ended.
        QTimer::singleShot(300, [&] { answered = true; });
        // The step returns the code that ended its wait, but only after the worker function has
        // returned.
        const int code = plugin.run_init_loop(*wizard->flow(), handler, [&](hw::WizardLoop& loop) {
            while (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // This arrives after the wait is over. In the cancelled case the late 2 must not
            // replace the 3 already given.
            loop.exit(2);
            worker_ended = true;
        });
        EXPECT_EQ(code, c.code);
        // Setting this flag is the last thing the worker does. Finding it true right after the
        // call, with no further wait, shows that the step stayed for it.
        EXPECT_TRUE(worker_ended);
        // The finished loop has been taken off the list, so a later cancel on the device cannot
        // reach it.
        EXPECT_TRUE(handler.loops.empty());
    }
}

TEST(HwQtPlugins, TheModuleTableGivesTheTrezorEntryItsDesktopFactory) {
    InternalPluginTable table{{"trezor", json::object(), {}}, {"other", json::object(), {}}};
    zelvar::plugins::add_qt_plugin_factories(table);
    // Only the entry named "trezor" is given a "qt" factory, and the other one stays empty.
    EXPECT_EQ(table[0].factories.count("qt"), 1u);
    EXPECT_TRUE(table[1].factories.empty());
    // A name that is not in the table is reported with false and not by an exception.
    EXPECT_FALSE(zelvar::plugins::add_plugin_factory(table, "absent", "qt", {}));
}

} // namespace
} // namespace zelvar::qt::test
