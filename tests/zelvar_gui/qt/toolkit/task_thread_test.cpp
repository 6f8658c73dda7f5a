// Task threads and the please-wait dialog: tasks in order on one worker, callbacks on the GUI
// thread, failures delivered, and a dialog closed early while its task runs on.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QProgressBar>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

namespace zelvar::qt::test {
namespace {

// Blocks a task until released.
struct Gate {
    // Atomic because the GUI thread sets it while the worker polls it.
    std::atomic<bool> open{false};
    // Polls every 2 ms and has no time limit: a test that never opens the gate leaves its task
    // running for good.
    void wait() const {
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

TEST(TaskThread, RunsTasksInOrderOnOneWorkerWithCallbacksOnTheGuiThread) {
    const auto gui = std::this_thread::get_id();
    // Filled on the worker without a lock, so it is read only after the block that holds the
    // TaskThread has closed.
    std::vector<std::thread::id> workers;
    std::vector<std::string> events;
    {
        TaskThread thread(nullptr, {}, "orders");
        EXPECT_EQ(thread.diagnostic_name(), "TaskThread/orders");
        // The task captures i by value, as it runs later on another thread when the loop variable
        // may have moved on or gone.
        for (int i = 0; i < 3; ++i)
            thread.add(
                [&workers, i] {
                    workers.push_back(std::this_thread::get_id());
                    return i * 10;
                },
                [&events, gui](int v) {
                    EXPECT_EQ(std::this_thread::get_id(), gui);
                    events.push_back("success " + std::to_string(v));
                },
                [&events, gui] {
                    EXPECT_EQ(std::this_thread::get_id(), gui);
                    events.push_back("done");
                });
        // Three tasks with two callbacks each make six events.
        ASSERT_TRUE(wait_until([&] { return events.size() == 6; }));
    }
    ASSERT_EQ(workers.size(), 3u);
    EXPECT_NE(workers[0], gui);
    EXPECT_EQ(workers[1], workers[0]);
    EXPECT_EQ(workers[2], workers[0]);
    // For each task the done callback comes before the success callback, and one task's pair is
    // complete before the next begins.
    EXPECT_EQ(events, (std::vector<std::string>{"done", "success 0", "done", "success 10", "done",
                                                "success 20"}));
}

TEST(TaskThread, FailuresReachTheErrorCallbackOrTheThreadsDefault) {
    std::vector<std::string> errors;
    // The default handler, for failures of tasks that bring no error callback of their own.
    TaskThread thread(nullptr, [&](const CapturedFailure& f) {
        errors.push_back("default " + f.type_name + ": " + f.what);
    });
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not fit a success callback taking an int.
    thread.add([]() -> int { throw std::runtime_error("no coins"); },
               [](int) { ADD_FAILURE() << "success after a failure"; }, {},
               [&](const CapturedFailure& f) {
                   EXPECT_TRUE(f.error);
                   errors.push_back(f.type_name + ": " + f.what);
               });
    // Added without callbacks, so its failure lands in the default handler, as the prefix in
    // errors[1] shows.
    thread.add([] { throw std::invalid_argument("bad"); });
    ASSERT_TRUE(wait_until([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors[0], "std::runtime_error: no coins");
    EXPECT_EQ(errors[1], "default std::invalid_argument: bad");
}

TEST(TaskThread, StopWithAWaitTimeLogsTheTimeOut) {
    Gate gate;
    TaskThread thread(nullptr);
    // The closed gate keeps the task busy for longer than the 0.1 s that stop() is given.
    thread.add([&] { gate.wait(); });
    zelvar::test::VerboseCapture capture;
    thread.stop(0.1);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("wait timed out after 0.1 seconds"), std::string::npos) << log;
    // Opened so that the worker can finish before thread is destroyed. The gate is declared first
    // and so outlives the thread whose task refers to it.
    gate.open = true;
    EXPECT_TRUE(thread.wait(5000));
}

// A visible parent for the dialogs under test.
struct Window : QWidget {
    Window() { show(); }
};

TEST(WaitingDialog, TheResultReachesOnSuccessAndTheDialogGoes) {
    Window window;
    std::optional<int> got;
    // The dialog deletes itself when done; QPointer turns null at that moment, where a plain
    // pointer would dangle.
    QPointer<WaitingDialog> dialog = new WaitingDialog(
        &window, "Working", [] { return 42; }, [&](int v) { got = v; }, {});
    EXPECT_EQ(dialog->windowTitle(), "Please wait");
    // Waits for both the result and the deletion, so the test does not depend on which comes
    // first.
    ASSERT_TRUE(wait_until([&] { return got.has_value() && !dialog; }));
    EXPECT_EQ(*got, 42);
}

TEST(WaitingDialog, AThrowingTaskReachesOnError) {
    Window window;
    std::string error;
    new WaitingDialog(
        &window, "Working", []() -> int { throw std::out_of_range("too far"); },
        [](int) { ADD_FAILURE() << "success"; },
        [&](const CapturedFailure& f) { error = f.type_name + ": " + f.what; });
    ASSERT_TRUE(wait_until([&] { return !error.empty(); }));
    EXPECT_EQ(error, "std::out_of_range: too far");
}

TEST(WaitingDialog, EscapeClosesItWhileTheTaskRunsOn) {
    Window window;
    Gate gate;
    bool succeeded = false;
    QPointer<WaitingDialog> dialog = new WaitingDialog(
        &window, "Working", [&] { gate.wait(); }, [&] { succeeded = true; }, {});
    ASSERT_TRUE(dialog->isVisible());
    // The gate is still closed, so the dialog goes away while its task is in the middle of its
    // work.
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return dialog.isNull(); }));
    // Closing the dialog neither ends the task nor counts as success.
    EXPECT_FALSE(succeeded);
    gate.open = true;
    // The success callback still arrives after the dialog is gone, so callbacks must not rely on
    // the dialog being alive.
    EXPECT_TRUE(wait_until([&] { return succeeded; }));
}

TEST(WaitingDialog, WithEscapeDisabledItStaysAndTheBarFollowsTheWorker) {
    Window window;
    Gate gate;
    // The worker may start before the constructor has returned the pointer, so the pointer is
    // handed over through an atomic.
    std::atomic<WaitingDialog*> self{nullptr};
    WaitingOptions o;
    o.disable_escape_key = true;
    o.progress_bar = true;
    o.progress_max = 100;
    o.title = "Scanning";
    QPointer<WaitingDialog> dialog = new WaitingDialog(
        &window, "Working",
        [&] {
            // Spins until the GUI thread has stored the pointer below.
            while (!self.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            self.load()->update_progress(60);
            gate.wait();
        },
        {}, {}, true, o);
    self = dialog.data();
    EXPECT_EQ(dialog->windowTitle(), "Scanning");
    // The worker asks for 60 and the bar is read here on the GUI thread, so the value may take a
    // moment to arrive.
    ASSERT_TRUE(wait_until([&] { return dialog->progress_bar()->value() == 60; }));
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Lets queued events run first, so that a close triggered by the key would show in the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog && dialog->isVisible());
    gate.open = true;
    // With Escape disabled, it is the end of the task that closes the dialog.
    EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
}

TEST(ThreadedButton, DisablesItselfWhileItsTaskRuns) {
    Gate gate;
    bool done = false;
    ThreadedButton button(
        "Scan", [&] { gate.wait(); }, [&] { done = true; });
    button.click();
    // Checked straight after click(): the button is off before the task has had a chance to
    // finish, which prevents a second start.
    EXPECT_FALSE(button.isEnabled());
    gate.open = true;
    ASSERT_TRUE(wait_until([&] { return done; }));
    // By the time the success callback has been seen the button is usable again.
    EXPECT_TRUE(button.isEnabled());
}

} // namespace
} // namespace zelvar::qt::test
