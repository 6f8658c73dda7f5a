// Stoppable threads and their jobs, the thread starter and its error hook, the end-of-main stop,
// and main-thread dispatch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"

namespace {

using namespace std::chrono_literals;
using zelvar::DaemonThread;
using zelvar::ThreadJob;

// Waits (without asserting any duration) until `pred` holds or a generous limit passes.
template <class Pred> bool eventually(Pred pred) {
    // The steady clock is not moved by wall-clock changes. The 20 seconds are spent only when the
    // condition does not come true; otherwise the call returns within about a millisecond of it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The predicate is asked before the deadline is looked at, so a condition that already holds
    // succeeds without any sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A job that counts its runs and then performs an optional action. The tests read the count to see
// how many turns reached the job.
class CountingJob : public ThreadJob {
  public:
    explicit CountingJob(std::string name, std::function<void()> action = {})
        : name_(std::move(name)), action_(std::move(action)) {}
    void run() override {
        // Counted before the action, so a run whose action throws still counts; the test with the
        // throwing job relies on this.
        ++runs;
        if (action_)
            action_();
    }
    std::string diagnostic_name() const override { return name_; }
    // Atomic because tests read it while the loop's thread increments it.
    std::atomic<int> runs{0};

  private:
    std::string name_;
    std::function<void()> action_;
};

// A loop with a chosen turn length that also counts how often that length was asked for. A short
// interval gives many turns; an hour gives a loop that stays in its first wait until something
// wakes it.
class TestThread : public DaemonThread {
  public:
    explicit TestThread(std::chrono::milliseconds interval = 1ms) : interval_(interval) {}
    std::string diagnostic_name() const override { return "TestThread"; }
    // Mutable because the const turn_interval() counts here, and atomic because settle() polls it
    // from another thread.
    mutable std::atomic<int> waits{0};

  protected:
    std::chrono::milliseconds turn_interval() const override {
        ++waits; // asked right before each wait
        return interval_;
    }

  private:
    std::chrono::milliseconds interval_;
};

// Lets a started loop settle into its wait, so that only a wake-up can end it early.
void settle(const TestThread& t) {
    // A count above zero proves the loop has come as far as asking for its interval, which happens
    // just before the wait. The short sleep afterwards gives it time to enter the wait itself.
    eventually([&] { return t.waits > 0; });
    std::this_thread::sleep_for(20ms);
}

// Diagnostics on while a test captures them; the previous flags come back afterwards.
class ThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        verbose_ = zelvar::is_verbose;
        // Several tests search the captured standard error for diagnostic lines, which would be
        // missing with the flag off.
        zelvar::is_verbose = true;
    }
    void TearDown() override { zelvar::is_verbose = verbose_; }

  private:
    bool verbose_ = true;
};

// --- Job list, driven by run_jobs on the test thread (the thread that runs the jobs counts as
// the thread itself, like the loop's own thread) --------------------------------------------

using DaemonThreadJobs = ThreadsTest;

// Two separate calls hand over the same pointer. The second is reported and dropped, so one turn
// runs the job once, not twice.
TEST_F(DaemonThreadJobs, SameJobAddedTwiceFromAnotherThreadKeepsOneEntry) {
    auto t = std::make_shared<TestThread>();
    auto job = std::make_shared<CountingJob>("Counter");
    testing::internal::CaptureStderr();
    t->add_jobs({job});
    t->add_jobs({job});
    std::string out = testing::internal::GetCapturedStderr();
    t->run_jobs();
    EXPECT_EQ(job->runs, 1);
    EXPECT_NE(out.find("[TestThread] Job added Counter"), std::string::npos) << out;
    EXPECT_NE(out.find("[TestThread] add_jobs: FIXME job already added Counter"), std::string::npos)
        << out;
}

TEST_F(DaemonThreadJobs, RemoveFromAnotherThreadTakesEffectAtOnce) {
    auto t = std::make_shared<TestThread>();
    auto a = std::make_shared<CountingJob>("A");
    auto b = std::make_shared<CountingJob>("B");
    t->add_jobs({a, b});
    testing::internal::CaptureStderr();
    // The first call removes the job before any turn has run, so its count stays 0. The second
    // finds nothing and must report that instead of failing.
    t->remove_jobs({a});
    t->remove_jobs({a});
    std::string out = testing::internal::GetCapturedStderr();
    t->run_jobs();
    EXPECT_EQ(a->runs, 0);
    EXPECT_EQ(b->runs, 1);
    EXPECT_NE(out.find("[TestThread] Job removed A"), std::string::npos) << out;
    EXPECT_NE(out.find("[TestThread] remove_jobs: FIXME job not found A"), std::string::npos)
        << out;
}

TEST_F(DaemonThreadJobs, JobRemovingItselfIsGoneNextTurnAndTheTurnCompletes) {
    auto t = std::make_shared<TestThread>();
    // Declared before the job exists because the action refers to it. The lambda captures the
    // variable by reference and reads it only when run, by which time it is set; a captured copy
    // would still be null.
    std::shared_ptr<CountingJob> self_remover;
    self_remover =
        std::make_shared<CountingJob>("SelfRemover", [&] { t->remove_jobs({self_remover}); });
    auto before = std::make_shared<CountingJob>("Before");
    auto after = std::make_shared<CountingJob>("After");
    t->add_jobs({before, self_remover, after});

    t->run_jobs();
    EXPECT_EQ(before->runs, 1);
    EXPECT_EQ(self_remover->runs, 1);
    // The remover stands between the two others, so this count shows that a removal in mid-turn
    // does not cut short the walk over the list.
    EXPECT_EQ(after->runs, 1) << "the rest of the turn must still run";

    t->run_jobs();
    t->run_jobs();
    EXPECT_EQ(self_remover->runs, 1);
    // One turn before and two after this point make three runs for the neighbours, while the
    // remover stays at its single run from the first turn.
    EXPECT_EQ(before->runs, 3);
    EXPECT_EQ(after->runs, 3);
}

TEST_F(DaemonThreadJobs, JobAddedDuringTurnRunsFromNextTurnOnce) {
    auto t = std::make_shared<TestThread>();
    auto added = std::make_shared<CountingJob>("Added");
    // Limits the adding to the first turn, so the second turn shows just the effect of that one
    // double request.
    bool done = false;
    auto adder = std::make_shared<CountingJob>("Adder", [&] {
        if (!done) {
            // Twice, and also re-adding a job already present: one entry each.
            t->add_jobs({added, added});
            done = true;
        }
    });
    t->add_jobs({adder});
    t->run_jobs();
    // The new job was added while the first turn was under way, so that turn leaves it out. The
    // second turn runs it once although it was listed twice, which gives 0, then 1.
    EXPECT_EQ(added->runs, 0);
    t->run_jobs();
    EXPECT_EQ(added->runs, 1);
    EXPECT_EQ(adder->runs, 2);
}

TEST_F(DaemonThreadJobs, AddThenRemoveWithinOneTurnCancels) {
    auto t = std::make_shared<TestThread>();
    auto other = std::make_shared<CountingJob>("Other");
    auto job = std::make_shared<CountingJob>("Job", [&] {
        // Both requests are made from inside a running job and concern the same target. Their
        // order must be kept: the removal cancels the addition before the next turn, so two turns
        // leave the count at 0.
        t->add_jobs({other});
        t->remove_jobs({other});
    });
    t->add_jobs({job});
    t->run_jobs();
    t->run_jobs();
    EXPECT_EQ(other->runs, 0);
}

// --- Running threads -------------------------------------------------------------------------

using DaemonThreadLife = ThreadsTest;

TEST_F(DaemonThreadLife, JobThatRaisesEveryTurnStopsNeitherOtherJobsNorThread) {
    auto t = std::make_shared<TestThread>();
    // Placed ahead of the counter in the list, so the counter can advance only if the exception is
    // contained within the throwing job's own run.
    auto thrower = std::make_shared<CountingJob>(
        "Thrower", [] { throw zelvar::ValueError("job failed on purpose"); });
    auto counter = std::make_shared<CountingJob>("Counter");
    t->add_jobs({thrower, counter});
    testing::internal::CaptureStderr();
    t->start();
    // Three runs of each job mean that the loop went on after at least two turns with an
    // exception.
    bool progressed = eventually([&] { return thrower->runs >= 3 && counter->runs >= 3; });
    // Sampled before stop(), which makes is_running() false.
    bool running = t->is_running();
    t->stop();
    // The join comes before the capture ends, so the loop's closing "stopped" line has been
    // written by the time the text is collected.
    bool joined = t->join_for(20s);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(progressed);
    EXPECT_TRUE(running);
    EXPECT_TRUE(joined);
    EXPECT_NE(out.find("job failed on purpose"), std::string::npos);
    EXPECT_NE(out.find("[TestThread] stopped"), std::string::npos);
}

TEST_F(DaemonThreadLife, StopWakesAWaitingLoop) {
    // A turn this long would outlast the test: only the wake-up on stop can end the loop.
    auto t = std::make_shared<TestThread>(std::chrono::hours(1));
    t->start();
    // Without this, stop() could arrive before the loop reaches its wait, and the test would pass
    // without a wake-up ever being needed.
    settle(*t);
    EXPECT_TRUE(t->is_running());
    t->stop();
    // The state changes as soon as stop() has been called, without waiting for the loop. The join
    // below checks separately that the thread has ended.
    EXPECT_FALSE(t->is_running());
    EXPECT_TRUE(t->join_for(20s));
}

TEST_F(DaemonThreadLife, EndsSoonAfterTheThreadThatCreatedItEnds) {
    // Held outside the creating thread, so the object outlives its creator and the loop ends
    // because of the creator's end, not because its owner is gone.
    std::shared_ptr<TestThread> t;
    bool running_while_parent_lived = false;
    zelvar::start_thread("short-lived", [&] {
        t = std::make_shared<TestThread>(std::chrono::hours(1));
        t->start();
        // A plain bool is enough: the join below orders this write before the main thread reads
        // it.
        running_while_parent_lived = t->is_running();
        // The creator stays until the loop is waiting, so the hour-long wait has begun when the
        // creator ends and has to be broken off.
        settle(*t);
    }).join();
    EXPECT_TRUE(running_while_parent_lived);
    // Nobody called stop(); the end of the creating thread alone turns the state to false.
    EXPECT_FALSE(t->is_running());
    EXPECT_TRUE(t->join_for(20s)) << "the loop must notice its parent's end without stop()";
}

TEST_F(DaemonThreadLife, StartNeedsSharedOwnershipAndHappensOnce) {
    // An object on the stack has no shared_ptr owner, so start() has no shared reference to hand
    // to the new thread and throws instead.
    TestThread unowned;
    EXPECT_THROW(unowned.start(), std::logic_error);
    auto t = std::make_shared<TestThread>();
    t->start();
    // The refused second start leaves the first loop in place, so it still has to be stopped and
    // joined.
    EXPECT_THROW(t->start(), std::logic_error);
    t->stop();
    EXPECT_TRUE(t->join_for(20s));
}

TEST_F(DaemonThreadLife, EndOfMainGuardStopsAndJoinsRunningThreads) {
    // The two loops cover both situations the stop must handle: one deep in an hour-long wait and
    // one that keeps turning every millisecond.
    auto a = std::make_shared<TestThread>(std::chrono::hours(1));
    auto b = std::make_shared<TestThread>(1ms);
    auto job = std::make_shared<CountingJob>("Counter");
    b->add_jobs({job});
    a->start();
    b->start();
    ASSERT_TRUE(eventually([&] { return job->runs > 0; }));
    settle(*a);
    // True means that the running threads ended within the given time, not merely that they were
    // asked to stop.
    EXPECT_TRUE(zelvar::stop_all_daemon_threads(20s));
    EXPECT_FALSE(a->is_running());
    EXPECT_FALSE(b->is_running());
    // Already joined by the guard: these return at once.
    EXPECT_TRUE(a->join_for(0ms));
    EXPECT_TRUE(b->join_for(0ms));
}

TEST_F(DaemonThreadLife, EndOfMainGuardReportsAThreadThatWillNotEnd) {
    // The two promises fix the order of events: the first tells the test that the job is inside
    // its run, the second lets the job go on.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Limits the blocking to the first turn. Later turns pass straight through, which matters
    // because setting the same promise twice would throw.
    bool first = true;
    auto t = std::make_shared<TestThread>(1ms);
    t->add_jobs({std::make_shared<CountingJob>("Stuck", [&] {
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
        }
    })});
    t->start();
    // Makes sure the stop meets a job in mid-run; an idle loop could end within the millisecond
    // and give the opposite result.
    entered.get_future().wait();
    EXPECT_FALSE(zelvar::stop_all_daemon_threads(1ms));
    // Must come before the join, since the loop cannot end while its job is blocked. The join in
    // turn must precede the return, because the job uses locals of this test by reference.
    release.set_value();
    EXPECT_TRUE(t->join_for(20s));
}

// Detached workers are stopped and waited for too, so that none runs into static destruction;
// one that ignores its stop makes the guard report failure.
TEST_F(DaemonThreadLife, EndOfMainGuardStopsRegisteredDetachedThreads) {
    // State shared by the worker's body and its stop callback. Both capture the shared_ptr by
    // value, so the state lives as long as either of them, although the thread is detached.
    struct Worker {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
        std::atomic<bool> done{false};
    };
    auto obeying = std::make_shared<Worker>();
    zelvar::start_stoppable_thread(
        "obeying",
        [obeying] {
            std::unique_lock lock(obeying->mutex);
            // The predicate covers a stop that is set before the wait begins: the wait then
            // returns at once and no notification is missed.
            obeying->cv.wait(lock, [&] { return obeying->stop; });
            obeying->done = true;
        },
        [obeying] {
            // The flag is changed under the mutex the waiter uses, so the change cannot fall
            // between the waiter's check and its sleep.
            std::lock_guard g(obeying->mutex);
            obeying->stop = true;
            obeying->cv.notify_all();
        })
        .detach();
    EXPECT_TRUE(zelvar::stop_all_daemon_threads(20s));
    EXPECT_TRUE(obeying->done);

    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    // The empty stop callback has no effect on the thread, so the guard can do no more than wait
    // for it.
    const auto deaf = zelvar::register_detached_thread([] {});
    // The future and the registration are captured by value. The promise is captured by reference,
    // which holds because the test waits for it before leaving its scope.
    std::thread([released, deaf, &finished] {
        released.wait();
        // The registration ends before the test is told that the thread is done; in the other
        // order the last check below could still find it registered.
        zelvar::detached_thread_finished(deaf);
        finished.set_value();
    }).detach();
    EXPECT_FALSE(zelvar::stop_all_daemon_threads(1ms));
    release.set_value();
    finished.get_future().wait();
    // With no waiting time at all, success means that no thread is left to wait for.
    EXPECT_TRUE(zelvar::stop_all_daemon_threads(0ms));
}

// A thread that keeps no process alive is detached at once, and the end-of-main guard waits for
// it like a registered one: failure while it runs, success once it has ended.
TEST_F(DaemonThreadLife, ThreadsKeepingNoProcessAliveAreWaitedForWhileTheyRun) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // Starts as true so that the false expected at the end can only have been written by the
    // thread itself.
    std::atomic<bool> may_write{true};
    std::atomic<bool> done{false};
    zelvar::ThreadOptions options;
    // This option makes start_thread() hand back a std::thread that is already detached, so the
    // test cannot join it and relies on the guard instead.
    options.keeps_process_alive = false;
    options.may_write_wallet = false;
    std::thread t = zelvar::start_thread(
        "short-lived",
        [released, &done, &may_write] {
            may_write = zelvar::this_thread_may_write_wallet();
            released.wait();
            done = true;
        },
        options);
    EXPECT_FALSE(t.joinable());
    // The thread is blocked on the promise, so the 50 ms run out and the guard reports failure.
    EXPECT_FALSE(zelvar::stop_all_daemon_threads(50ms));
    EXPECT_FALSE(done);
    release.set_value();
    // Besides being checked, this wait protects the test's own locals: the thread writes to them
    // by reference and must have ended before they go out of scope.
    EXPECT_TRUE(zelvar::stop_all_daemon_threads(20s));
    EXPECT_TRUE(done);
    EXPECT_FALSE(may_write);
}

TEST_F(DaemonThreadLife, ThreadDroppedByEveryOwnerEndsCleanly) {
    // Watches the object without owning it, so the test does not itself keep it alive.
    std::weak_ptr<TestThread> w;
    {
        auto t = std::make_shared<TestThread>(1ms);
        w = t;
        t->start();
        // Stops without joining. The local owner then goes away while the loop may still be
        // winding down, so the object's last release can fall to the loop's own thread.
        t->stop();
    }
    // The running thread held the last reference and let itself go.
    EXPECT_TRUE(eventually([&] { return w.expired(); }));
}

// --- start_thread ----------------------------------------------------------------------------

TEST(StartThread, EscapingExceptionReachesTheProcessHandler) {
    std::mutex m;
    std::exception_ptr seen;
    std::string seen_on;
    // The hook runs on the failing thread, which is why it can ask for that thread's name. It
    // returns nothing; the setter gives back the former hook so that it can be restored.
    auto previous = zelvar::set_thread_excepthook([&](std::exception_ptr e) {
        std::lock_guard g(m);
        seen = e;
        seen_on = zelvar::current_thread_name();
    });
    zelvar::start_thread("boom", [] { throw zelvar::ValueError("bad value"); }).join();
    // The hook refers to locals of this test, so it must be replaced before they go out of scope.
    zelvar::set_thread_excepthook(previous);

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen_on, "boom");
    try {
        // Rethrowing shows that the exception kept its real type on the way to the hook, not just
        // its text.
        std::rethrow_exception(seen);
    } catch (const zelvar::ValueError& e) {
        EXPECT_STREQ(e.what(), "bad value");
    } catch (...) {
        ADD_FAILURE() << "wrong exception type";
    }
}

TEST(StartThread, DefaultHandlerWritesTheErrorToStandardError) {
    // A null hook selects the built-in handler.
    zelvar::set_thread_excepthook(nullptr);
    testing::internal::CaptureStderr();
    zelvar::start_thread("quiet", [] { throw std::runtime_error("kaput"); }).join();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Exception in thread quiet:"), std::string::npos) << out;
    EXPECT_NE(out.find("kaput"), std::string::npos) << out;
}

TEST(StartThread, NamesTheThreadWithinTheSystemLimit) {
    // Pairs the name given with the name the system should show. Linux keeps at most 15 bytes plus
    // a terminator, so "a-much-longer-thread-name" is cut after the 15th byte, its second "t".
    struct Case {
        std::string name;
        std::string system_name;
    };
    const std::vector<Case> cases = {
        {"net", "net"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
        // Seven two-byte letters fit in 15 bytes; the eighth would be cut in half.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::string own, sys;
        zelvar::start_thread(c.name, [&] {
            // The library's own name stays complete; the shortening concerns just the name read
            // back from the system below.
            own = zelvar::current_thread_name();
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            sys = buf;
        }).join();
        EXPECT_EQ(own, c.name);
        EXPECT_EQ(sys, c.system_name);
    }
}

TEST(StartThread, LivenessTokenExpiresWhenTheThreadEnds) {
    std::weak_ptr<void> token;
    bool alive_inside = false;
    zelvar::start_thread("token", [&] {
        // Stored as a weak reference, so the test does not prolong the token's life beyond that of
        // the thread.
        token = zelvar::current_thread_token();
        alive_inside = !token.expired();
    }).join();
    EXPECT_TRUE(alive_inside);
    EXPECT_TRUE(token.expired());
    EXPECT_FALSE(zelvar::current_thread_token().expired()) << "the main token lives";
}

// --- do_in_main_thread -----------------------------------------------------------------------

TEST(MainThreadDispatch, OnTheMainThreadRunsAtOnceWithoutTheHandler) {
    // The rest depends on this: on another thread both calls would go to the handler and neither
    // count would match.
    ASSERT_TRUE(zelvar::is_main_thread());
    int handled = 0;
    auto previous =
        zelvar::Handlers::set_do_in_main_thread([&](std::function<void()>) { ++handled; });
    int ran = 0;
    zelvar::do_in_main_thread([&] { ++ran; });
    // Arguments after the callable are passed on to it. The first call adds 1 and this one 10,
    // hence the expected 11.
    zelvar::do_in_main_thread([&](int n) { ran += n; }, 10);
    zelvar::Handlers::set_do_in_main_thread(previous);
    EXPECT_EQ(ran, 11);
    EXPECT_EQ(handled, 0);
}

TEST(MainThreadDispatch, DefaultHandlerWarnsAndRunsOnTheCallingThread) {
    zelvar::Handlers::set_do_in_main_thread(nullptr);
    std::thread::id ran_on;
    std::thread::id worker_id;
    bool worker_is_main = true;
    testing::internal::CaptureStderr();
    zelvar::start_thread("worker-1", [&] {
        worker_id = std::this_thread::get_id();
        worker_is_main = zelvar::is_main_thread();
        // On a worker the default handler runs the call in place, so the id recorded here must
        // equal the worker's own.
        zelvar::do_in_main_thread([&] { ran_on = std::this_thread::get_id(); });
    }).join();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(worker_is_main);
    EXPECT_EQ(ran_on, worker_id);
    const std::string warning =
        "Warning: do_in_main_thread called with the default handler from outside the main "
        "thread (thr: worker-1); such usage may lead to undefined behavior.  Traceback:\n";
    // Searching backwards from position 0 can match only at the start, so this demands that the
    // output begin with the warning.
    EXPECT_EQ(out.rfind(warning, 0), 0u) << out;
    // Demands more than one extra character, so a lone line feed after the heading would not pass
    // as a call stack.
    EXPECT_GT(out.size(), warning.size() + 1) << "the call stack follows";
}

TEST(MainThreadDispatch, InstalledHandlerPostsCallsThatRunInOrderOnTheMainThread) {
    std::mutex m;
    std::vector<std::function<void()>> queue;
    // Stores the call without running it. The lock is needed because the handler is entered on the
    // posting thread.
    auto previous = zelvar::Handlers::set_do_in_main_thread([&](std::function<void()> call) {
        std::lock_guard g(m);
        queue.push_back(std::move(call));
    });

    std::vector<int> order;
    std::vector<bool> on_main;
    auto record = [&](int n) {
        order.push_back(n);
        on_main.push_back(zelvar::is_main_thread());
    };
    testing::internal::CaptureStderr();
    zelvar::start_thread("poster", [&] {
        zelvar::do_in_main_thread([&] { record(1); });
        zelvar::do_in_main_thread(record, 2);
        // Wrapping posts nothing by itself; the call with 3 does, and its argument travels along
        // with it into the queue.
        auto wrapped = zelvar::in_main_thread(record);
        wrapped(3);
    }).join();
    std::string out = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(order.empty()) << "nothing runs on the worker";
    // The poster has been joined, so the queue can be read without the lock. Running the calls
    // here puts them on the main thread in the order they were posted.
    for (auto& call : queue)
        call();
    auto replaced = zelvar::Handlers::set_do_in_main_thread(previous);
    EXPECT_TRUE(replaced) << "the installed handler is handed back";

    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(out.find("Warning: do_in_main_thread"), std::string::npos);
}

} // namespace
