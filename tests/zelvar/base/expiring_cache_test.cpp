#include "zelvar/base/expiring_cache.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using zelvar::_ExpiringCacheMgr;
using IntCache = zelvar::ExpiringCache<int, int>;

// Only tick_once ticks while a test runs, so the background thread cannot trim in between.
class ExpiringCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { _ExpiringCacheMgr::set_ticks_paused(true); }
    void TearDown() override { _ExpiringCacheMgr::set_ticks_paused(false); }
};

// Runs `body` in a forked child and expects it to return 0. The child shares nothing with the
// other tests' caches from then on, so manager life can be observed in isolation; it reports
// through its exit status (gtest assertions would be lost in the child).
void expect_child_succeeds(int (*body)()) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded fork";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20); // a deadlock in the child must not hang the suite
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child failed at step " << WEXITSTATUS(status);
}

TEST_F(ExpiringCacheTest, ExcessStaysUntilTheTickThenOldestStampsGo) {
    IntCache cache(10000, "test cache");
    for (int i = 0; i < 2000; ++i)
        cache.put(i, i);
    _ExpiringCacheMgr::tick_once(); // 2000 entries: nothing to trim, but later puts are newer
    for (int i = 2000; i < 12000; ++i)
        cache.put(i, i);
    EXPECT_EQ(cache.size(), 12000u);

    _ExpiringCacheMgr::tick_once();
    ASSERT_EQ(cache.size(), 10000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_FALSE(cache.get(i)) << i;
    for (int i = 2000; i < 12000; ++i)
        ASSERT_EQ(cache.get(i), i);
}

TEST_F(ExpiringCacheTest, EntryReadJustBeforeTrimSurvives) {
    IntCache cache(3);
    cache.put(1, 10);
    cache.put(2, 20);
    _ExpiringCacheMgr::tick_once();
    cache.put(3, 30);
    cache.put(4, 40);
    EXPECT_EQ(cache.get(1), 10); // put first, but used now

    _ExpiringCacheMgr::tick_once();
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get(1), 10);
    EXPECT_FALSE(cache.get(2));
}

TEST_F(ExpiringCacheTest, TimeoutInTicks) {
    struct Row {
        std::optional<double> timeout;
        std::optional<uint64_t> ticks;
    };
    const Row rows[] = {{std::nullopt, std::nullopt},
                        {15.0, 2},
                        {10.0, 1},
                        {10.5, 2},
                        {0.1, 1},
                        {0.0, std::nullopt},
                        {-5.0, std::nullopt},
                        {NAN, std::nullopt}};
    for (const auto& row : rows) {
        IntCache cache(10, "t", row.timeout);
        EXPECT_EQ(cache.timeout_ticks(), row.ticks) << (row.timeout ? *row.timeout : -1);
    }
}

TEST_F(ExpiringCacheTest, UnusedEntriesTimeOutBetweenTwoAndFourTicks) {
    IntCache cache(100, "timed", 15.0);
    cache.put(1, 1);
    cache.put(2, 2);
    const uint64_t stamped = _ExpiringCacheMgr::tick();
    // Removal happens on the first even tick that is more than two ticks past the stamp.
    uint64_t expected = stamped + 3;
    if (expected % 2)
        ++expected;
    // copy_dict looks without stamping; get(2) keeps entry 2 in use.
    while (_ExpiringCacheMgr::tick() + 1 < expected) {
        _ExpiringCacheMgr::tick_once();
        ASSERT_TRUE(cache.copy_dict().contains(1))
            << "expired early at " << _ExpiringCacheMgr::tick();
        ASSERT_EQ(cache.get(2), 2);
    }
    _ExpiringCacheMgr::tick_once();
    EXPECT_EQ(_ExpiringCacheMgr::tick(), expected);
    EXPECT_FALSE(cache.copy_dict().contains(1));
    EXPECT_EQ(cache.get(2), 2);
}

TEST_F(ExpiringCacheTest, BasicOperations) {
    EXPECT_THROW(IntCache(0), zelvar::ValueError);

    zelvar::ExpiringCache<std::string, std::string> cache(10, "names", 15.0);
    EXPECT_EQ(cache.get("a"), std::nullopt);
    EXPECT_EQ(cache.get("a", "fallback"), "fallback");
    cache.put("a", "1");
    cache.put("a", "2");
    EXPECT_EQ(cache.get("a"), "2");
    EXPECT_EQ(cache.size(), 1u);

    auto copy = cache.copy_dict();
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.at("a").second, "2");
    EXPECT_EQ(copy.at("a").first, _ExpiringCacheMgr::tick());

    const std::string text = cache.to_string();
    EXPECT_NE(text.find("ExpiringCache \"names\""), std::string::npos) << text;
    EXPECT_NE(text.find(" 1 item,"), std::string::npos) << text;
    EXPECT_NE(text.find("maxlen 10"), std::string::npos) << text;
    EXPECT_NE(text.find("timeout 15.0 s"), std::string::npos) << text;
    cache.put("b", "3");
    EXPECT_NE(cache.to_string().find(" 2 items,"), std::string::npos);
}

TEST_F(ExpiringCacheTest, ConcurrentUseWhileTrimming) {
    auto shared = std::make_unique<IntCache>(100, "shared");
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) {
                shared->put(w * 100000 + i, i);
                (void)shared->get(w * 100000 + i / 2);
                if (i % 1000 == 0) {
                    IntCache own(5, "short-lived"); // registers and deregisters meanwhile
                    for (int k = 0; k < 10; ++k)
                        own.put(k, k);
                }
            }
        });
    }
    std::thread ticker([&] {
        while (!done.load())
            _ExpiringCacheMgr::tick_once();
    });
    for (auto& t : workers)
        t.join();
    done = true;
    ticker.join();
    _ExpiringCacheMgr::tick_once();
    EXPECT_LE(shared->size(), 100u);
}

int last_cache_ends_the_thread() {
    uint64_t first_generation = 0;
    {
        IntCache cache(10);
        cache.put(1, 1);
        if (!_ExpiringCacheMgr::running() || _ExpiringCacheMgr::live_count() != 1)
            return 1;
        first_generation = _ExpiringCacheMgr::generation();
    }
    if (_ExpiringCacheMgr::running() || _ExpiringCacheMgr::live_count() != 0)
        return 2;
    IntCache again(10);
    if (_ExpiringCacheMgr::running())
        return 3; // nothing starts before the first put
    again.put(1, 1);
    if (!_ExpiringCacheMgr::running() || _ExpiringCacheMgr::generation() <= first_generation)
        return 4;
    return 0;
}

TEST_F(ExpiringCacheTest, LastCacheEndsTheThreadAndANewOneStartsAnother) {
    expect_child_succeeds(&last_cache_ends_the_thread);
}

IntCache* fork_cache = nullptr;

int child_trims_after_fork() {
    if (_ExpiringCacheMgr::running() || _ExpiringCacheMgr::live_count() != 0)
        return 1; // the parent's manager thread does not exist here
    if (fork_cache->size() < 20)
        return 2;
    const uint64_t parent_generation = _ExpiringCacheMgr::generation();
    fork_cache->put(-1, -1); // re-registers and starts the child's own manager
    if (!_ExpiringCacheMgr::running() || _ExpiringCacheMgr::generation() <= parent_generation)
        return 3;
    _ExpiringCacheMgr::tick_once();
    if (fork_cache->size() != 10)
        return 4;
    return 0;
}

TEST_F(ExpiringCacheTest, ChildOfForkTrimsWithItsOwnManager) {
    IntCache cache(10, "forked");
    fork_cache = &cache;
    for (int i = 0; i < 20; ++i)
        cache.put(i, i);
    ASSERT_TRUE(_ExpiringCacheMgr::running());

    // Another thread keeps the cache lock busy so that the fork may land mid-operation.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 100; !stop.load(); ++i)
            cache.put(i % 1000 + 100, i);
    });
    expect_child_succeeds(&child_trims_after_fork);
    stop = true;
    busy.join();

    // The parent's manager is unaffected.
    EXPECT_TRUE(_ExpiringCacheMgr::running());
    _ExpiringCacheMgr::tick_once();
    EXPECT_EQ(cache.size(), 10u);
    fork_cache = nullptr;
}

} // namespace
