// The call-rate limiter with a manual clock and scheduler: collated calls, the latest arguments,
// the two ways of measuring the gap, re-entrant calls and the class-level mode.

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"

namespace zelvar::qt::test {
namespace {

// The clock and the timers the limiter sees.
struct ManualTime {
    // Seconds, moved by the tests themselves and by Refresher::refresh. With the rate of 1.0 used
    // here, a run stamped at 100.0 makes the next one due at 101.0, hence the jumps to that time
    // below.
    double now = 100.0;
    // Pending one-shot timers as delay in milliseconds and callback, in the order they were
    // scheduled. The delay is recorded for the tests to check; nothing compares it with now.
    std::vector<std::pair<int, std::function<void()>>> timers;

    // Both closures capture this, so the ManualTime must stay in place and outlive the limiter
    // that uses them.
    RateLimitSeams seams() {
        return {
            [this] { return now; },
            [this](int ms, std::function<void()> fn) { timers.emplace_back(ms, std::move(fn)); }};
    }
    // Advances to the timer's time and runs the oldest pending one.
    void fire() {
        // A failed assertion returns from fire() alone; the calling test carries on.
        ASSERT_FALSE(timers.empty());
        auto [ms, fn] = timers.front();
        // Copied out and erased before it runs, as fn may schedule again. What the vector holds
        // afterwards is then just what was still pending or newly added.
        timers.erase(timers.begin());
        fn();
    }
};

// The limited target: it records each value it is run with and can make a run appear to take
// run_seconds by moving the manual clock.
class Refresher : public QObject {
  public:
    Refresher(ManualTime& time, bool ts_after, double run_seconds = 0)
        : time_(time), run_seconds_(run_seconds),
          limited(this, &Refresher::refresh, 1.0, "Refresher.refresh", ts_after, time.seams()) {}

    void refresh(int value) {
        runs.push_back(value);
        // Moving the clock inside the run lets the limiter see an end time later than its start
        // time.
        time_.now += run_seconds_;
        if (on_run)
            on_run();
    }

    ManualTime& time_;
    double run_seconds_;
    std::vector<int> runs;
    std::function<void()> on_run;
    RateLimited<void(int)> limited;
};

TEST(RateLimited, TenCallsInOnePeriodRunOnceAtOnceAndOnceWithTheLastArguments) {
    ManualTime time;
    Refresher r(time, false);
    std::vector<bool> ran_now;
    // The calls come at 100.00, 100.05 and so on to 100.45, all inside the period that the first
    // one opens.
    for (int i = 0; i < 10; ++i) {
        ran_now.push_back(r.limited(i));
        time.now += 0.05;
    }
    EXPECT_TRUE(ran_now[0]);
    for (int i = 1; i < 10; ++i)
        EXPECT_FALSE(ran_now[size_t(i)]) << i;
    EXPECT_EQ(r.runs, std::vector<int>{0});
    ASSERT_EQ(time.timers.size(), 1u);
    // The run was at 100.0 and the second call at 100.05, so 1.0 − 0.05 = 0.95 s remain. Later
    // calls replace the argument and leave this timer alone.
    EXPECT_EQ(time.timers[0].first, 950); // the rest of the period after the second call
    time.now = 101.0;
    time.fire();
    EXPECT_EQ(r.runs, (std::vector<int>{0, 9}));
    EXPECT_TRUE(time.timers.empty());
}

TEST(RateLimited, TheGapIsMeasuredFromTheEndOfARunWithTsAfter) {
    for (bool ts_after : {false, true}) {
        SCOPED_TRACE(ts_after ? "ts_after" : "from the start");
        ManualTime time;
        Refresher r(time, ts_after, 0.5); // each run takes half a second
        r.limited(1);
        // The run lasted from 100.0 to 100.5. Measured from its start the period is over at 101.0;
        // measured from its end it lasts until 101.5, which leaves 500 ms.
        time.now = 101.0;
        r.limited(2);
        if (ts_after) {
            EXPECT_EQ(r.runs, std::vector<int>{1});
            ASSERT_EQ(time.timers.size(), 1u);
            EXPECT_EQ(time.timers[0].first, 500);
        } else {
            EXPECT_EQ(r.runs, (std::vector<int>{1, 2}));
            EXPECT_TRUE(time.timers.empty());
        }
    }
}

TEST(RateLimited, ARunLongerThanTheRateFudgesTheTimeStamp) {
    ManualTime time;
    Refresher r(time, false, 2.0);
    zelvar::test::VerboseCapture capture;
    r.limited(1);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("rate_limited:Refresher.refresh"), std::string::npos) << log;
    EXPECT_NE(log.find("method took too long: 2 > 1. Fudging timestamps to compensate."),
              std::string::npos)
        << log;
    // The gap counts from the end of the long run.
    time.now += 0.5;
    r.limited(2);
    ASSERT_EQ(time.timers.size(), 1u);
    // The run ended at 102.0 and the call comes at 102.5, leaving half a period. Counted from the
    // start at 100.0, the call would have run at once.
    EXPECT_EQ(time.timers[0].first, 500);
}

TEST(RateLimited, AReentrantCallDuringATimedRunRestartsTheTimer) {
    ManualTime time;
    Refresher r(time, false, 0.25);
    r.limited(1);
    time.now += 0.1;
    r.limited(2);
    ASSERT_EQ(time.timers.size(), 1u);
    // Limits the nested call to the first run after on_run is set, the one with 2; otherwise the
    // run with 3 would defer yet another call.
    bool again = true;
    r.on_run = [&] {
        if (again) {
            again = false;
            EXPECT_FALSE(r.limited(3)); // deferred: the timer is still pending
        }
    };
    time.now = 101.0;
    zelvar::test::VerboseCapture capture;
    time.fire();
    const std::string log = capture.finish();
    EXPECT_NE(log.find("*** detected a re-entrant call, re-starting timer"), std::string::npos)
        << log;
    ASSERT_EQ(time.timers.size(), 1u);
    // The timed run lasts from 101.0 to 101.25, so 1.0 − 0.25 = 0.75 s.
    EXPECT_EQ(time.timers[0].first, 750); // rate − (end − start of the run)
    time.now = 102.0;
    time.fire();
    EXPECT_EQ(r.runs, (std::vector<int>{1, 2, 3}));
}

TEST(RateLimited, ACallFromAnotherThreadThrows) {
    ManualTime time;
    Refresher r(time, false);
    std::string error;
    std::thread t([&] { error = zelvar::test::error_of<std::logic_error>([&] { r.limited(1); }); });
    // The join must come before error is read, because the other thread writes it.
    t.join();
    EXPECT_EQ(error, "rate_limited: called from a thread other than the GUI thread");
    EXPECT_TRUE(r.runs.empty());
}

TEST(RateLimited, TheDefaultTimerRunsTheDeferredCall) {
    ManualTime unused;
    Refresher r(unused, false);
    // Without seams this limiter uses its own clock and timer, so the test really waits out the
    // 0.05 s period.
    RateLimited<void(int)> real(&r, &Refresher::refresh, 0.05, "Refresher.refresh");
    real(1);
    real(2);
    real(3);
    EXPECT_EQ(r.runs, std::vector<int>{1});
    EXPECT_TRUE(wait_until([&] { return r.runs.size() == 2; }));
    EXPECT_EQ(r.runs.back(), 3);
}

class ListView : public QObject {
  public:
    void update(int value) { seen.push_back(value); }
    std::vector<int> seen;
};

TEST(ClassRateLimited, RunsOncePerLivingInstanceWithItsOwnLatestArguments) {
    ManualTime time;
    // One limiter serves the whole class; the instance is passed with each call.
    ClassRateLimited<ListView, void(int)> limited(&ListView::update, 1.0, "ListView.update", false,
                                                  time.seams());
    ListView a, b;
    // On the heap, so that it can be deleted while its call is still pending.
    auto* gone = new ListView();
    EXPECT_TRUE(limited(&a, 1)); // the first call runs at once
    time.now += 0.1;
    EXPECT_FALSE(limited(&b, 2));
    EXPECT_FALSE(limited(&a, 3));
    EXPECT_FALSE(limited(gone, 4));
    EXPECT_FALSE(limited(&b, 5));
    delete gone;
    // Three instances are waiting, yet they share one timer.
    ASSERT_EQ(time.timers.size(), 1u);
    time.now = 101.0;
    time.fire();
    EXPECT_EQ(a.seen, (std::vector<int>{1, 3}));
    // 5 replaced the 2 that was still waiting, and the call for the deleted instance is dropped
    // without disturbing the others.
    EXPECT_EQ(b.seen, std::vector<int>{5});
}

} // namespace
} // namespace zelvar::qt::test
