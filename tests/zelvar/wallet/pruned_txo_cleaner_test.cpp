// The pruned-output cleaner: which pruned spends it drops, its messages, retries, waits and
// throttle on a fake clock, stopping, and that it never writes the wallet file nor keeps the
// wallet alive.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace zelvar;
using zelvar::test::FakeServer;
using zelvar::test::foreign_address;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TxBuilder;

constexpr auto REAL_BOUND = std::chrono::seconds(30); // only against hangs

// A manual clock and a waiting primitive that records each wait and returns within about a
// millisecond. With `auto_advance`, a wait that ends without its condition moves the clock by
// its whole length.
class FakeTime {
  public:
    double now() {
        std::lock_guard g(m_);
        return now_;
    }
    void advance(double s) {
        std::lock_guard g(m_);
        now_ += s;
    }
    void set_auto_advance(bool on) {
        std::lock_guard g(m_);
        auto_advance_ = on;
    }
    std::vector<double> waits() {
        std::lock_guard g(m_);
        return waits_;
    }
    // Lets the cleaner loop turn at least `n` more times.
    void let_turn(size_t n) {
        std::unique_lock lk(m_);
        const size_t target = waits_.size() + n;
        ASSERT_TRUE(cv_.wait_for(lk, REAL_BOUND, [&] { return waits_.size() >= target; }));
    }
    // Waits until the most recent wait asked for `seconds`.
    bool last_wait_becomes(double seconds) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, REAL_BOUND,
                            [&] { return !waits_.empty() && waits_.back() == seconds; });
    }

    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
              const std::function<bool()>& ready) {
        {
            std::lock_guard g(m_);
            waits_.push_back(seconds);
        }
        cv_.notify_all();
        cv.wait_for(lock, std::chrono::milliseconds(1), ready);
        if (!ready()) {
            std::lock_guard g(m_);
            if (auto_advance_)
                now_ += seconds;
        }
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    double now_ = 1000.0;
    bool auto_advance_ = false;
    std::vector<double> waits_;
};

class Log {
  public:
    void add(const std::string& line) {
        {
            std::lock_guard g(m_);
            lines_.push_back(line);
        }
        cv_.notify_all();
    }
    bool wait_for(const std::string& part) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, REAL_BOUND, [&] { return find_locked(part); });
    }
    bool contains(const std::string& part) {
        std::lock_guard g(m_);
        return find_locked(part);
    }
    size_t count(const std::string& part) {
        std::lock_guard g(m_);
        size_t n = 0;
        for (const auto& l : lines_)
            n += l.find(part) != std::string::npos;
        return n;
    }

  private:
    bool find_locked(const std::string& part) const {
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

class Cleaner : public ::testing::Test {
  protected:
    void SetUp() override {
        storage = std::make_shared<WalletStorage>(dir / "wallet");
        storage->put("gap_limit", 5);
        w = std::make_shared<TestDeterministicWallet>(storage);
        w->load_from_storage();
        w->synchronize();
        w->save_addresses();
        server = std::make_shared<FakeServer>();
        server->wallet = w;
        w->set_network(server);

        own = w->get_receiving_addresses()[2];
        // F pays a foreign address (output 0) and has no output 5; O pays an own address at
        // output 1. The wallet holds neither, and they are new to the process-wide
        // transaction cache.
        static uint32_t fresh = 0;
        ++fresh;
        TxBuilder f, o;
        f.add_p2pkh_input(std::string(64, '3'), fresh, zelvar::test::test_pubkey(1))
            .add_output(foreign_address(1), 5000)
            .add_output(foreign_address(2), 6000);
        o.add_p2pkh_input(std::string(64, '4'), fresh, zelvar::test::test_pubkey(2))
            .add_output(foreign_address(3), 1000)
            .add_output(own, 7000);
        F = f.build();
        O = o.build();
        f_id = *F->txid();
        o_id = *O->txid();
    }
    void TearDown() override {
        w->stop_pruned_txo_cleaner_thread();
        w->set_network(nullptr);
    }

    // A spender whose input scripts are not understood: each of its inputs becomes pruned.
    std::string add_spender(const std::vector<std::pair<std::string, uint32_t>>& prevouts,
                            uint32_t salt = 0) {
        TxBuilder s;
        for (const auto& [h, n] : prevouts)
            s.add_unparsable_input(h, n);
        s.add_output(foreign_address(50 + salt), 100);
        const std::string id = s.txid();
        w->add_transaction(id, s.build());
        return id;
    }

    void start(bool auto_advance, bool up_to_date = true) {
        time->set_auto_advance(auto_advance);
        Abstract_Wallet::CleanerOptions o;
        o.clock = [t = time] { return t->now(); };
        o.wait = [t = time](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            double seconds, const std::function<bool()>& ready) {
            t->wait(lock, cv, seconds, ready);
        };
        o.is_up_to_date = [up_to_date] { return up_to_date; };
        o.log = [l = log](const std::string& line) { l->add(line); };
        w->start_pruned_txo_cleaner_thread(o);
        ASSERT_TRUE(log->wait_for("clean_pruned_txo_thread: thread started"));
    }

    void serve_all() {
        server->answer("blockchain.transaction.get", f_id, F->str());
        server->answer("blockchain.transaction.get", o_id, O->str());
    }

    zelvar::test::TempDir dir;
    std::shared_ptr<WalletStorage> storage;
    std::shared_ptr<TestDeterministicWallet> w;
    std::shared_ptr<FakeServer> server;
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    std::shared_ptr<Log> log = std::make_shared<Log>();
    Address own = foreign_address(0);
    TransactionPtr F, O;
    std::string f_id, o_id;
};

TEST_F(Cleaner, DropsForeignAndMissingOutputsKeepsOwnAndWritesNothing) {
    const std::string s = add_spender({{f_id, 0}, {o_id, 1}, {f_id, 5}});
    ASSERT_EQ(w->get_pruned_txo().size(), 3u);
    w->save_transactions();
    storage->write();
    const std::string file_before = zelvar::test::read_file(dir / "wallet");
    serve_all();

    start(/*auto_advance=*/true);
    ASSERT_TRUE(log->wait_for(": removed 2 (non-relevant) pruned_txo's in"));
    EXPECT_TRUE(
        log->contains("clean_pruned_txo_thread: ERROR -- could not find output " + f_id + ":5"));
    const std::map<std::string, std::string> left{{o_id + ":1", s}};
    EXPECT_EQ(w->get_pruned_txo(), left);
    // The spender still has a pruned spend, so it stays marked.
    EXPECT_EQ(w->get_pruned_txo_values(), std::set<std::string>{s});
    EXPECT_EQ(storage->get("pruned_txo"), json(left));
    // Amounts shown as unknown are known now: the windows are told.
    EXPECT_EQ(server->events(), std::vector<std::string>{"wallet_updated"});
    // Put, never written: the next save from another thread writes it.
    EXPECT_EQ(zelvar::test::read_file(dir / "wallet"), file_before);
    // Fetched transactions went into the shared cache, without the wallet lock held.
    EXPECT_TRUE(Transaction::tx_cache_get(f_id));
    EXPECT_EQ(server->requests_under_lock(), 0);

    // Everything is resolved: nothing is watched and nothing more is asked.
    const size_t asked = server->request_count();
    ASSERT_TRUE(time->last_wait_becomes(20.0));
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), asked);
}

TEST_F(Cleaner, WrongTxidIsLoggedAndRetried) {
    add_spender({{f_id, 0}});
    server->answer("blockchain.transaction.get", f_id, O->str()); // another transaction
    start(/*auto_advance=*/true);
    ASSERT_TRUE(log->wait_for("clean_pruned_txo_thread: Error retrieving txid " + f_id +
                              " : txid mismatch"));
    ASSERT_TRUE(server->wait_for_requests(2)); // asked again on a later pass
    EXPECT_EQ(w->get_pruned_txo().size(), 1u);
    EXPECT_FALSE(Transaction::tx_cache_get(f_id) &&
                 Transaction::tx_cache_get(f_id)->txid() != f_id);

    serve_all();
    ASSERT_TRUE(log->wait_for(": removed 1 (non-relevant) pruned_txo's in"));
    EXPECT_TRUE(w->get_pruned_txo().empty());
    EXPECT_TRUE(w->get_pruned_txo_values().empty());
    EXPECT_EQ(server->requests_under_lock(), 0);
}

TEST_F(Cleaner, MessagesAndWaits) {
    start(/*auto_advance=*/false);
    // Nothing watched: the long wait.
    ASSERT_TRUE(time->last_wait_becomes(20.0));
    const std::string s = add_spender({{f_id, 0}});
    w->pruned_txo_cleaner_send(f_id + ":0");
    ASSERT_TRUE(time->last_wait_becomes(5.0)); // work to do: the short wait
    w->pruned_txo_cleaner_send("r_" + f_id + ":0");
    ASSERT_TRUE(time->last_wait_becomes(20.0));
    // No longer watched: a later pass asks nothing, and the entry itself stays.
    time->advance(10.0);
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), 0u);
    EXPECT_EQ(w->get_pruned_txo().count(f_id + ":0"), 1u);

    // The empty message ends the thread.
    w->pruned_txo_cleaner_send("");
    ASSERT_TRUE(log->wait_for("clean_pruned_txo_thread: thread exiting"));
    w->stop_pruned_txo_cleaner_thread();
    EXPECT_FALSE(w->pruned_txo_cleaner_running());
    (void)s;
}

TEST_F(Cleaner, MalformedNameStopsTheThread) {
    for (const std::string& name : {f_id + ":+1", f_id.substr(1) + ":0", f_id + ":4294967296"}) {
        SCOPED_TRACE(name);
        for (const std::string& message : {name, "r_" + name}) {
            start(/*auto_advance=*/false);
            w->pruned_txo_cleaner_send(message);
            ASSERT_TRUE(log->wait_for(": bad prevout '" + name + "': expected txid:n"));
            w->stop_pruned_txo_cleaner_thread();
            EXPECT_FALSE(w->pruned_txo_cleaner_running());
        }
    }
}

TEST_F(Cleaner, NoWorkWhileNotUpToDate) {
    add_spender({{f_id, 0}});
    serve_all();
    start(/*auto_advance=*/true, /*up_to_date=*/false);
    ASSERT_TRUE(time->last_wait_becomes(20.0));
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), 0u);
    for (double s : time->waits())
        EXPECT_EQ(s, 20.0);
}

TEST_F(Cleaner, AtMostOnePassPerSecond) {
    add_spender({{f_id, 0}}); // unknown to the server: every pass asks again
    start(/*auto_advance=*/false);
    ASSERT_TRUE(time->last_wait_becomes(5.0));
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), 0u); // less than 1.0 s since the start
    time->advance(0.5);
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), 0u);
    time->advance(0.6);
    ASSERT_TRUE(server->wait_for_requests(1));
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), 1u); // the clock has not moved on
    time->advance(1.0);
    ASSERT_TRUE(server->wait_for_requests(2));
    time->let_turn(20);
    EXPECT_EQ(server->request_count(), 2u);
    EXPECT_TRUE(log->contains("Error retrieving txid " + f_id));
}

TEST_F(Cleaner, StopGivesUpAfterThreeSecondsOnABlockedThread) {
    add_spender({{f_id, 0}});
    server->close_gate();
    start(/*auto_advance=*/false);
    ASSERT_TRUE(time->last_wait_becomes(5.0)); // the loop runs: its start time is taken
    time->advance(2.0);
    ASSERT_TRUE(server->wait_for_requests(1)); // the thread is inside the request
    time->set_auto_advance(true);
    const double before = time->now();
    w->stop_pruned_txo_cleaner_thread();
    EXPECT_FALSE(w->pruned_txo_cleaner_running());
    const auto waits = time->waits();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back(), 3.0);
    EXPECT_EQ(time->now(), before + 3.0);
    // Released, the detached thread notices it is no longer the wallet's and ends.
    server->open_gate();
    ASSERT_TRUE(log->wait_for("clean_pruned_txo_thread: thread exiting"));
    EXPECT_EQ(w->get_pruned_txo().size(), 1u);
}

TEST_F(Cleaner, HoldsOnlyAWeakReference) {
    add_spender({{f_id, 0}});
    start(/*auto_advance=*/false);
    std::weak_ptr<Abstract_Wallet> weak = w;
    w.reset();
    ASSERT_TRUE(log->wait_for("clean_pruned_txo_thread: thread exiting"));
    for (int i = 0; i < 3000 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
    w = TestDeterministicWallet::create(); // for TearDown
}

TEST_F(Cleaner, OfflineWalletStartsNoThread) {
    w->set_network(nullptr);
    Abstract_Wallet::CleanerOptions o;
    o.log = [l = log](const std::string& line) { l->add(line); };
    w->start_pruned_txo_cleaner_thread(o);
    EXPECT_FALSE(w->pruned_txo_cleaner_running());
    w->pruned_txo_cleaner_send("x:0"); // ignored
}

} // namespace
