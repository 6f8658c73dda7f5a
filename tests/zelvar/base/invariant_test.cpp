/*
 * Checks that a broken invariant throws an error naming its message, condition and source file
 * while the process-wide fatal mode is on, and does not throw once it is off. The lock check is
 * tried from two threads, since it depends on who holds the lock and not merely on its being held.
 */
#include "zelvar/base/invariant.h"

#include <gtest/gtest.h>

#include "zelvar/wallet/wallet.h"

namespace zelvar {
namespace {

// Restores the process-wide mode a test changes.
struct FatalMode {
    bool saved = invariants_fatal();
    ~FatalMode() { set_invariants_fatal(saved); }
};

TEST(InvariantTest, FatalInTestsAndReportedOtherwise) {
    FatalMode restore;
    EXPECT_TRUE(invariants_fatal()); // test processes turn the checks fatal
    int evaluated = 0;
    // The increment inside the condition would show a macro that evaluates its argument twice, or
    // not at all.
    ZELVAR_INVARIANT(++evaluated == 1, "holds");
    EXPECT_EQ(evaluated, 1);
    try {
        ZELVAR_INVARIANT(evaluated == 2, "counts agree");
        FAIL() << "no throw";
    } catch (const InvariantError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("counts agree"), std::string::npos) << what;
        EXPECT_NE(what.find("evaluated == 2"), std::string::npos) << what;
        EXPECT_NE(what.find("invariant_test.cpp"), std::string::npos) << what;
    }
    set_invariants_fatal(false);
    EXPECT_NO_THROW(ZELVAR_INVARIANT(false, "only reported"));
}

TEST(InvariantTest, HeldCheckFollowsTheLockOwner) {
    WalletLock lock;
    EXPECT_THROW(ZELVAR_ASSERT_HELD(lock), InvariantError);
    {
        WalletGuard g(lock);
        EXPECT_NO_THROW(ZELVAR_ASSERT_HELD(lock));
        bool other_thread_threw = false;
        // The check runs while this thread holds the guard. The error is caught inside the new
        // thread, because an exception leaving a thread's function ends the process.
        std::thread([&] {
            try {
                ZELVAR_ASSERT_HELD(lock);
            } catch (const InvariantError&) {
                other_thread_threw = true;
            }
        }).join();
        EXPECT_TRUE(other_thread_threw);
    }
    EXPECT_THROW(ZELVAR_ASSERT_HELD(lock), InvariantError);
}

} // namespace
} // namespace zelvar
