// The wallet attached to a network, over a fake network whose jobs are fake controls that record
// what the wallet asks of them: proofs and their events, undoing proofs after a reorganisation,
// block hashes, starting and stopping the cleaner and the jobs, the save points, rebuilding the
// history and waiting for synchronisation. Every network call and event checks that its thread
// holds no wallet lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/wallet/wallet_kinds.h"

namespace zelvar {
namespace {

using test::TempDir;
using test::TxBuilder;

// A prevout hash of no wallet transaction.
std::string outside_hash(int i) { return std::string(62, 'e') + fmt::format("{:02x}", i); }

// Network calls and events must never come with a wallet lock held. Cheap reads the wallet
// makes under its lock (the local height, whether an event has listeners) are not counted.
void expect_unlocked(const std::string& what) {
    if (WalletLock::thread_hold_count() != 0)
        ADD_FAILURE() << what << " called with a wallet lock held";
}

class FakeSynchronizerControl final : public WalletSynchronizer {
  public:
    explicit FakeSynchronizerControl(std::weak_ptr<Abstract_Wallet> wallet)
        : wallet_(std::move(wallet)) {}

    // Called under the wallet lock by design: it touches only the job's waiting lists.
    void add(const Address& address, bool for_change) override {
        added.emplace_back(address, for_change);
    }
    bool is_retired_change_scripthash(const std::string& scripthash_hex) const override {
        return retired.count(scripthash_hex) != 0;
    }
    void save() override {
        expect_unlocked("synchronizer save");
        ++saves;
        if (auto w = wallet_.lock())
            w->storage().put("synchronizer_retired_change_scripthashes",
                             json(std::vector<std::string>(retired.begin(), retired.end())));
    }
    void release() override {
        expect_unlocked("synchronizer release");
        released = true;
    }
    bool is_up_to_date() const override { return up_to_date; }
    void clear_retired_change_addrs() override {
        expect_unlocked("clear_retired_change_addrs");
        retired.clear();
        ++clears;
    }
    std::set<std::string> change_scripthashes_that_are_retired() const override { return retired; }

    std::vector<std::pair<Address, bool>> added;
    std::set<std::string> retired;
    int saves = 0, clears = 0;
    bool released = false;
    bool up_to_date = true;

  private:
    std::weak_ptr<Abstract_Wallet> wallet_;
};

class FakeVerifierControl final : public WalletVerifier {
  public:
    void release() override {
        expect_unlocked("verifier release");
        released = true;
    }
    bool is_up_to_date() const override { return up_to_date; }
    void remove_spv_proof_for_tx(const std::string& tx_hash) override {
        removed.push_back(tx_hash);
    }

    std::vector<std::string> removed;
    bool released = false;
    bool up_to_date = true;
};

// Hands out fresh fake controls at every start and records events and server questions. The
// cleaner thread asks questions too, hence the lock.
class FakeJobsNetwork final : public WalletNetwork {
  public:
    struct Event {
        std::string name;
        CallbackArgs args;
    };

    void trigger_callback(const std::string& event, const CallbackArgs& args) override {
        expect_unlocked("event " + event);
        LockGuard<Mutex> g(mutex_);
        events_.push_back({event, args});
    }
    bool has_callbacks(const std::string& event) const override {
        return event == "payment_received";
    }
    int get_local_height() const override { return height.load(); }
    json synchronous_get(const ServerRequest& request, double /*timeout*/) override {
        expect_unlocked("synchronous_get " + request.method);
        LockGuard<Mutex> g(mutex_);
        requests_.push_back(request);
        const std::string key = request.method + " " + request.params.dump();
        if (auto it = answers.find(key); it != answers.end())
            return it->second;
        throw ServerError("no answer", json{{"method", request.method}});
    }
    bool is_connected() const override {
        expect_unlocked("is_connected");
        return connected.load();
    }
    std::optional<std::string> get_block_hash(int h) const override {
        expect_unlocked("get_block_hash");
        auto it = block_hashes.find(h);
        if (it == block_hashes.end())
            return std::nullopt;
        return it->second;
    }
    WalletJobs start_wallet_jobs(std::shared_ptr<Abstract_Wallet> wallet) override {
        expect_unlocked("start_wallet_jobs");
        ++jobs_started;
        started_for = wallet;
        synchronizer = std::make_shared<FakeSynchronizerControl>(wallet);
        verifier = std::make_shared<FakeVerifierControl>();
        if (while_starting)
            while_starting(*wallet);
        return {synchronizer, verifier};
    }

    std::vector<Event> events() const {
        LockGuard<Mutex> g(mutex_);
        return events_;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.name);
        return out;
    }
    void clear_events() {
        LockGuard<Mutex> g(mutex_);
        events_.clear();
    }
    size_t request_count() const {
        LockGuard<Mutex> g(mutex_);
        return requests_.size();
    }

    std::atomic<int> height{120};
    std::atomic<bool> connected{true};
    std::map<int, std::string> block_hashes;
    std::map<std::string, json> answers; // "method params" → result; set before the cleaner runs
    int jobs_started = 0;
    std::shared_ptr<Abstract_Wallet> started_for;
    std::shared_ptr<FakeSynchronizerControl> synchronizer;
    std::shared_ptr<FakeVerifierControl> verifier;
    // Runs inside start_wallet_jobs, as the network thread's first pass may.
    std::function<void(Abstract_Wallet&)> while_starting;

  private:
    mutable Mutex mutex_;
    std::vector<Event> events_ GUARDED_BY(mutex_);
    std::vector<ServerRequest> requests_ GUARDED_BY(mutex_);
};

class RecordingCompanion final : public CashAcctCompanion {
  public:
    void add_verified_tx_hook(const std::string& tx_hash, const TxMinedInfo& info,
                              const BlockHeader&) override {
        calls.push_back(fmt::format("verified {} {}", tx_hash, info.height));
    }
    void verification_failed_hook(const std::string& tx_hash, const std::string& reason) override {
        calls.push_back("failed " + tx_hash + " " + reason);
    }
    void undo_verifications_hook(const std::set<std::string>& tx_hashes) override {
        undone.push_back(tx_hashes);
    }
    void start(std::shared_ptr<WalletNetwork> network) override {
        expect_unlocked("companion start");
        calls.push_back(network ? "start" : "start without network");
    }
    void stop() override {
        expect_unlocked("companion stop");
        calls.push_back("stop");
    }

    std::vector<std::string> calls;
    std::vector<std::set<std::string>> undone;
};

// The fixture wallet with receive requests that carry a status, so that the receive-request
// step has something to fire.
class OnlineWallet final : public test::FixtureDeterministicWallet {
  public:
    using FixtureDeterministicWallet::FixtureDeterministicWallet;
    std::optional<int> receive_request_status(const Address& address) const override {
        const auto requests = get_receive_requests();
        auto it = requests.find(address);
        if (it == requests.end() || !it->second.contains("status"))
            return std::nullopt;
        return it->second["status"].get<int>();
    }
};

constexpr int kGap = 5;

std::shared_ptr<OnlineWallet> open_wallet(std::shared_ptr<WalletStorage> storage) {
    if (storage->get("gap_limit").is_null())
        storage->put("gap_limit", kGap);
    auto w = std::make_shared<OnlineWallet>(
        storage, std::vector<KeyStorePtr>{test::fixture_bip32_keystore(3)}, 1);
    w->load_from_storage();
    w->synchronize();
    w->save_addresses();
    return w;
}

json read_file_json(const std::filesystem::path& path) {
    return json::parse(test::read_file(path));
}

class WalletOnline : public ::testing::Test {
  protected:
    void SetUp() override {
        w = open_wallet(test::fixture_storage());
        companion = std::make_shared<RecordingCompanion>();
        w->cashacct = companion;
        net = std::make_shared<FakeJobsNetwork>();
        recv = w->get_receiving_addresses();
    }
    void TearDown() override { w->stop_threads(); }

    // A transaction paying `value` to `address`, held by the wallet at `height` as the
    // synchronizer delivers it.
    std::string deliver(const Address& address, int height, int seed, int64_t value = 1000) {
        TxBuilder b;
        b.add_p2pkh_input(outside_hash(seed), 0, test::test_pubkey(seed))
            .add_output(address, value);
        const std::string txid = b.txid();
        TxHistory hist = w->get_address_history(address);
        hist.emplace_back(txid, height);
        w->receive_history_callback(address, hist, {});
        w->receive_tx_callback(txid, b.build(), height);
        return txid;
    }

    std::shared_ptr<OnlineWallet> w;
    std::shared_ptr<RecordingCompanion> companion;
    std::shared_ptr<FakeJobsNetwork> net;
    std::vector<Address> recv;
};

// A proof enters under the lock; "verified2" and the receive-request step follow its release.
// A later delivery at height 0 undoes it, in the verifier too.
TEST_F(WalletOnline, ProofsTheirEventsAndTheirUndoingByTheMempool) {
    w->start_threads(net);
    w->set_receive_request(recv[0], json{{"status", 7}});
    const std::string h = deliver(recv[0], 100, 1);
    net->clear_events();

    {
        WalletGuard g(w->lock());
        w->add_verified_tx(h, {100, 1600000000, 2}, BlockHeader{});
        EXPECT_TRUE(net->events().empty());
    }
    const auto events = net->events();
    ASSERT_EQ(net->event_names(), (std::vector<std::string>{"verified2", "payment_received"}));
    const auto& args = events[0].args;
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(std::any_cast<std::shared_ptr<Abstract_Wallet>>(args[0]).get(), w.get());
    EXPECT_EQ(std::any_cast<std::string>(args[1]), h);
    EXPECT_EQ(std::any_cast<int>(args[2]), 100);
    EXPECT_EQ(std::any_cast<int>(args[3]), 21); // local height 120
    EXPECT_EQ(std::any_cast<int64_t>(args[4]), 1600000000);
    EXPECT_EQ(std::any_cast<int>(events[1].args[2]), 7);
    EXPECT_EQ(companion->calls.back(), "verified " + h + " 100");
    EXPECT_FALSE(w->get_unverified_txs().count(h));
    EXPECT_EQ(w->get_unverified_tx_pending_count(), 0);

    // The same height again keeps the proof; the mempool undoes it.
    w->receive_history_callback(recv[0], {{h, 100}}, {});
    EXPECT_TRUE(net->verifier->removed.empty());
    w->receive_history_callback(recv[0], {{h, 0}}, {});
    EXPECT_EQ(net->verifier->removed, std::vector<std::string>{h});
    EXPECT_FALSE(w->get_verified_tx(h));
    EXPECT_EQ(w->get_unverified_txs().at(h), 0);

    w->verification_failed(h, "merkle_mismatch");
    EXPECT_EQ(companion->calls.back(), "failed " + h + " merkle_mismatch");
}

// The verifier asks only for what changed since its last answer: additions and new heights,
// not proofs; a question older than the wallet remembers gets the whole map.
TEST_F(WalletOnline, UnverifiedChangesSinceAnAnswer) {
    const std::string a = deliver(recv[0], 100, 1);
    const UnverifiedChanges first = w->get_unverified_txs_since(std::nullopt);
    EXPECT_TRUE(first.complete);
    EXPECT_EQ(first.txs, (std::map<std::string, int>{{a, 100}}));
    ASSERT_TRUE(first.generation);

    EXPECT_TRUE(w->get_unverified_txs_since(first.generation).txs.empty());
    const std::string b = deliver(recv[1], 101, 2);
    w->add_unverified_tx(a, 100); // the same height is no change
    w->add_verified_tx(a, {100, 1600000000, 1}, BlockHeader{});
    const UnverifiedChanges second = w->get_unverified_txs_since(first.generation);
    EXPECT_FALSE(second.complete);
    EXPECT_EQ(second.txs, (std::map<std::string, int>{{b, 101}}));

    w->add_unverified_tx(b, 102);
    const UnverifiedChanges third = w->get_unverified_txs_since(second.generation);
    EXPECT_EQ(third.txs, (std::map<std::string, int>{{b, 102}}));

    for (int height = 103; height < 1200; ++height) // the record of changes is dropped
        w->add_unverified_tx(b, height);
    const UnverifiedChanges old = w->get_unverified_txs_since(third.generation);
    EXPECT_TRUE(old.complete);
    EXPECT_EQ(old.txs, (std::map<std::string, int>{{b, 1199}}));
    EXPECT_FALSE(w->get_unverified_txs_since(old.generation).complete);
}

// Competing blocks often carry the same second: the headers at 105 and 110 below have exactly
// the proven timestamps, yet every proof from the fork height up is undone and waits again.
TEST_F(WalletOnline, UndoVerificationsUndoesEveryProofFromTheForkHeight) {
    test::FakeChain fake_chain;
    const ChainParams params = test::make_test_params(fake_chain, {});
    TempDir dir;
    auto chain = std::make_shared<Blockchain>(params, dir.path(), Clock{}, 0, std::nullopt);
    chain->init_headers_file();
    ASSERT_EQ(chain->connect_chunk(0, bfh(fake_chain.headers_hex(0, 121)), true), CHUNK_ACCEPTED);
    auto time_at = [&](int height) { return int64_t(chain->read_header(height)->timestamp); };

    w->start_threads(net);
    w->set_receive_request(recv[1], json{{"status", 3}});
    const std::string a = deliver(recv[0], 100, 1);
    const std::string b = deliver(recv[1], 105, 2);
    // The server already lists c at its new height; d is listed by no history.
    const std::string c = deliver(recv[2], 112, 3);
    const std::string d = outside_hash(40);
    w->add_verified_tx(a, {100, time_at(100), 1}, BlockHeader{});
    w->add_verified_tx(b, {105, time_at(105), 1}, BlockHeader{});
    w->add_verified_tx(c, {110, time_at(110), 2}, BlockHeader{});
    w->add_verified_tx(d, {107, time_at(107), 1}, BlockHeader{});
    const Balance before = w->get_balance();
    net->clear_events();

    const std::set<std::string> undone = w->undo_verifications(*chain, 105);

    EXPECT_EQ(undone, (std::set<std::string>{b, c, d}));
    const std::map<std::string, int> waiting = w->get_unverified_txs();
    EXPECT_EQ(waiting, (std::map<std::string, int>{{b, 105}, {c, 112}, {d, 107}}));
    EXPECT_EQ(w->get_tx_height(b), (TxHeight{105, 0, 0}));
    EXPECT_EQ(w->get_tx_height(c), (TxHeight{112, 0, 0}));
    EXPECT_EQ(w->get_verified_tx(a), (TxMinedInfo{100, time_at(100), 1}));
    EXPECT_EQ(companion->undone, (std::vector<std::set<std::string>>{{b, c, d}}));
    // The receive-request step ran for the undone transactions, after the lock.
    ASSERT_EQ(net->event_names(), std::vector<std::string>{"payment_received"});
    EXPECT_EQ(std::any_cast<Address>(net->events()[0].args[1]), recv[1]);
    // What is no longer proven is no longer confirmed.
    EXPECT_EQ(before, (Balance{3000, 0, 0}));
    EXPECT_EQ(w->get_balance(), (Balance{1000, 2000, 0}));
}

// Whenever an unverified transaction moves, the verifier forgets its request (in flight or
// failed) and asks again at the new height; a new entry or the same height changes nothing.
TEST_F(WalletOnline, AMovedUnverifiedTransactionIsAskedForAgain) {
    w->start_threads(net);
    const std::string h = deliver(recv[0], 100, 1);
    w->receive_history_callback(recv[0], {{h, 100}}, {});
    EXPECT_TRUE(net->verifier->removed.empty());
    w->receive_history_callback(recv[0], {{h, 102}}, {});
    EXPECT_EQ(net->verifier->removed, std::vector<std::string>{h});
    EXPECT_EQ(w->get_unverified_txs().at(h), 102);
    const std::string m = deliver(recv[1], 0, 2);
    w->receive_history_callback(recv[1], {{m, 103}}, {});
    EXPECT_EQ(net->verifier->removed, (std::vector<std::string>{h, m}));
    EXPECT_EQ(w->get_unverified_tx_pending_count(), 2);
}

TEST_F(WalletOnline, BlockHashesOnlineAndOffline) {
    const std::string h10 = deliver(recv[0], 10, 1);
    const std::string mempool = deliver(recv[1], 0, 2);
    w->add_verified_tx(h10, {10, 1600000000, 1}, BlockHeader{});
    // Offline nothing is known.
    EXPECT_EQ(w->get_block_hash(10), std::nullopt);
    EXPECT_EQ(w->get_tx_block_hash(h10), std::nullopt);

    net->height = 50;
    net->block_hashes = {{0, std::string(63, '0') + "1"},
                         {5, std::string(64, '0')},
                         {10, std::string(64, 'a')},
                         {50, std::string(64, 'c')},
                         {51, std::string(64, 'd')}};
    w->set_network(net);
    const std::vector<std::pair<int, std::optional<std::string>>> rows = {
        {-1, std::nullopt},         {0, std::string(63, '0') + "1"},
        {5, std::nullopt},                              // the all-zero hash
        {10, std::string(64, 'a')}, {20, std::nullopt}, // unknown to the network
        {50, std::string(64, 'c')}, {51, std::nullopt}, // above the local height
    };
    for (const auto& [height, expected] : rows)
        EXPECT_EQ(w->get_block_hash(height), expected) << height;
    EXPECT_EQ(w->get_tx_block_hash(h10), std::string(64, 'a'));
    // A mempool transaction is in no block, whatever the header at height 0 is.
    EXPECT_EQ(w->get_tx_block_hash(mempool), std::nullopt);
    w->set_network(nullptr);
}

TEST_F(WalletOnline, RebuildRefusesWithoutServerOrJobsAndChangesNothing) {
    const std::string h = deliver(recv[0], 100, 1);
    const auto history = w->get_history_items();
    auto refusal = [&] { return test::error_of<Error>([&] { w->rebuild_history(); }); };

    EXPECT_EQ(refusal(), "Refusing to rebuild wallet without a valid server connection!");
    net->connected = false;
    w->start_threads(net);
    EXPECT_EQ(refusal(), "Refusing to rebuild wallet without a valid server connection!");
    w->stop_threads();
    net->connected = true;
    w->set_network(net); // attached, but no jobs
    EXPECT_EQ(refusal(), "Refusing to rebuild a stopped wallet!");
    w->set_network(nullptr);

    EXPECT_EQ(net->jobs_started, 1);
    EXPECT_EQ(w->get_history_items(), history);
    EXPECT_TRUE(w->has_transaction(h));
}

// With the jobs running the history goes and is fetched again by new jobs; what the user set
// stays.
TEST_F(WalletOnline, RebuildRestartsTheJobsAndKeepsWhatTheUserSet) {
    const std::string h = deliver(recv[0], 100, 1);
    w->add_verified_tx(h, {100, 1600000000, 1}, BlockHeader{});
    w->set_label(h, "rent");
    ASSERT_TRUE(w->set_frozen_state({recv[1]}, true));
    w->set_frozen_coin_state(std::vector<std::string>{h + ":0"}, true);
    w->set_receive_request(recv[2], json{{"status", 0}});
    w->start_threads(net);
    auto first_sync = net->synchronizer;
    auto first_verifier = net->verifier;
    first_sync->retired = {std::string(64, 'b')};
    net->clear_events();

    w->rebuild_history();

    EXPECT_EQ(first_sync->clears, 1);
    EXPECT_TRUE(first_sync->released);
    EXPECT_TRUE(first_verifier->released);
    EXPECT_EQ(net->jobs_started, 2);
    EXPECT_NE(net->synchronizer, first_sync);
    EXPECT_EQ(w->network(), net);
    EXPECT_FALSE(w->has_transaction(h));
    EXPECT_FALSE(w->get_verified_tx(h));
    EXPECT_TRUE(w->get_unverified_txs().empty());
    EXPECT_FALSE(w->is_found());
    EXPECT_EQ(w->get_label_text(h), "rent");
    EXPECT_TRUE(w->is_frozen(recv[1]));
    EXPECT_TRUE(w->is_frozen_coin(h + ":0"));
    EXPECT_TRUE(w->get_receive_requests().count(recv[2]));
    ASSERT_EQ(net->event_names(), std::vector<std::string>{"wallet_updated"});
    EXPECT_EQ(std::any_cast<std::shared_ptr<Abstract_Wallet>>(net->events()[0].args[0]).get(),
              w.get());
}

// A standard wallet starts again from the gap limits: the synchronizer derives the rest anew.
TEST(WalletOnlineStandard, RebuildCutsTheChainsToTheGapLimits) {
    TempDir tmp;
    const auto path = tmp / "standard";
    auto restored = restore_wallet_from_text(test::fixture_bip32_keystore(3)->xpub, path);
    auto* standard = dynamic_cast<Standard_Wallet*>(restored.wallet.get());
    ASSERT_TRUE(standard);
    for (int i = 0; i < 4; ++i) {
        standard->create_new_address(false);
        standard->create_new_address(true);
    }
    ASSERT_EQ(standard->get_receiving_addresses().size(), 24u);
    auto net = std::make_shared<FakeJobsNetwork>();
    restored.wallet->start_threads(net);

    restored.wallet->rebuild_history();

    EXPECT_EQ(standard->get_receiving_addresses().size(), 20u);
    EXPECT_EQ(standard->get_change_addresses().size(), 20u);
    const json stored = read_file_json(path).at("addresses");
    EXPECT_EQ(stored.at("receiving").size(), 20u);
    EXPECT_EQ(stored.at("change").size(), 20u);
    restored.wallet->stop_threads();
}

// Time comes from a fake clock that each 0.1 s pause advances.
TEST_F(WalletOnline, WaitUntilSynchronized) {
    double now = 1000.0;
    std::vector<double> pauses;
    std::vector<std::string> texts;
    std::function<void()> on_pause;
    auto clock = [&] { return now; };
    auto sleep = [&](double s) {
        pauses.push_back(s);
        now += s;
        if (on_pause)
            on_pause();
    };
    auto progress = [&](const std::string& text) { texts.push_back(text); };
    auto all_equal = [&](const std::string& text) {
        return !texts.empty() &&
               std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return t == text; });
    };

    // No connection within 1.0 s.
    net->connected = false;
    w->set_network(net);
    EXPECT_THROW(w->wait_until_synchronized(progress, 1.0, clock, sleep), TimeoutException);
    EXPECT_TRUE(all_equal("Connecting... \n"));
    EXPECT_GE(now - 1000.0, 1.0);
    EXPECT_LT(now - 1000.0, 1.25);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](double s) { return s == 0.1; }));

    // Connected, but the synchronizer never reports the wallet up to date.
    const std::string waiting =
        fmt::format("Please wait...\nAddresses generated: {}", w->get_addresses().size());
    net->connected = true;
    w->set_up_to_date(true);
    texts.clear();
    EXPECT_THROW(w->wait_until_synchronized(progress, 1.0, clock, sleep), TimeoutException);
    EXPECT_TRUE(all_equal(waiting));
    EXPECT_FALSE(w->is_up_to_date());

    // Up to date after the third pause.
    texts.clear();
    int count = 0;
    on_pause = [&] {
        if (++count == 3)
            w->set_up_to_date(true);
    };
    w->wait_until_synchronized(progress, 1.0, clock, sleep);
    EXPECT_EQ(texts, std::vector<std::string>(3, waiting));
    w->set_network(nullptr);

    // Offline it only derives addresses: a payment to the last receiving address with three
    // confirmations extends the chain.
    w->storage().put("stored_height", 102);
    deliver(recv.back(), 100, 9);
    on_pause = [] { ADD_FAILURE() << "offline waits for nothing"; };
    w->wait_until_synchronized(progress, 0.0, clock, sleep);
    EXPECT_EQ(w->get_receiving_addresses().size(), recv.size() + kGap);
}

// Starting: held transactions no history lists are dropped, every history entry waits for a
// proof, the jobs and the companion start, and an address derived while the jobs are being
// built still reaches the synchronizer.
TEST_F(WalletOnline, StartThreadsPreparesTheVerifierAndStartsEverything) {
    const std::string listed = deliver(recv[0], 100, 1);
    const std::string proven = deliver(recv[1], 90, 2);
    w->add_verified_tx(proven, {90, 1600000000, 1}, BlockHeader{});
    TxBuilder orphan;
    orphan.add_p2pkh_input(outside_hash(3), 0, test::test_pubkey(3)).add_output(recv[2], 5);
    w->add_transaction(orphan.txid(), orphan.build());
    std::optional<Address> derived;
    net->while_starting = [&](Abstract_Wallet&) { derived = w->chain.create_new_address(false); };

    test::VerboseCapture log;
    w->start_threads(net);
    const std::string out = log.finish();

    EXPECT_NE(out.find("removing transaction " + orphan.txid()), std::string::npos) << out;
    EXPECT_FALSE(w->has_transaction(orphan.txid()));
    EXPECT_TRUE(w->has_transaction(listed));
    EXPECT_EQ(w->get_unverified_txs(), (std::map<std::string, int>{{listed, 100}}));
    EXPECT_TRUE(w->get_verified_tx(proven));
    EXPECT_EQ(net->jobs_started, 1);
    EXPECT_EQ(net->started_for.get(), w.get());
    ASSERT_TRUE(derived);
    EXPECT_EQ(net->synchronizer->added, (std::vector<std::pair<Address, bool>>{{*derived, false}}));
    EXPECT_TRUE(w->pruned_txo_cleaner_running());
    EXPECT_EQ(companion->calls.back(), "start");

    // Later addresses go straight to the synchronizer.
    const Address next = w->chain.create_new_address(true);
    EXPECT_EQ(net->synchronizer->added.back(), std::make_pair(next, true));
}

TEST_F(WalletOnline, StartThreadsWithoutNetworkStaysOffline) {
    w->start_threads(nullptr);
    EXPECT_EQ(w->network(), nullptr);
    EXPECT_FALSE(w->pruned_txo_cleaner_running());
    EXPECT_TRUE(companion->calls.empty());
}

// The cleaner works only while the wallet is up to date: with the flag down it asks the server
// nothing; raised, it looks the funding transaction up and drops the foreign spend.
TEST_F(WalletOnline, CleanerFollowsTheWalletsFlag) {
    TxBuilder funding;
    funding.add_p2pkh_input(outside_hash(5), 0, test::test_pubkey(5))
        .add_output(test::foreign_address(), 700);
    TxBuilder spend;
    spend.add_unparsable_input(funding.txid(), 0).add_output(recv[0], 600);
    const std::string spend_id = spend.txid();
    w->receive_history_callback(recv[0], {{spend_id, 100}}, {});
    w->receive_tx_callback(spend_id, spend.build(), 100);
    const std::string pruned = funding.txid() + ":0";
    ASSERT_TRUE(w->get_pruned_txo().count(pruned));
    net->answers["blockchain.transaction.get " + json::array({funding.txid()}).dump()] =
        funding.hex();

    w->start_threads(net);
    EXPECT_FALSE(w->is_fully_settled_down());
    // A pass is due after a second; the message wakes the thread, which finds no work.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    w->pruned_txo_cleaner_send(pruned);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(net->request_count(), 0u);

    w->set_up_to_date(true);
    w->pruned_txo_cleaner_send(pruned);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (w->get_pruned_txo().count(pruned) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w->get_pruned_txo().count(pruned));
    EXPECT_EQ(net->request_count(), 1u);
    EXPECT_TRUE(w->is_fully_settled_down());
    net->synchronizer->up_to_date = false;
    EXPECT_FALSE(w->is_fully_settled_down());
}

// Stopping saves what the jobs changed into the file, with the network's height, and leaves the
// wallet offline; offline, stopping still saves.
TEST(WalletOnlineFile, StopThreadsSavesAndDetaches) {
    TempDir tmp;
    const auto path = tmp / "wallet";
    auto w = open_wallet(std::make_shared<WalletStorage>(path));
    auto companion = std::make_shared<RecordingCompanion>();
    w->cashacct = companion;
    auto net = std::make_shared<FakeJobsNetwork>();
    net->height = 321;
    const Address a = w->get_receiving_addresses()[0];
    TxBuilder b;
    b.add_p2pkh_input(outside_hash(1), 0, test::test_pubkey(1)).add_output(a, 1000);
    w->start_threads(net);
    w->receive_history_callback(a, {{b.txid(), 300}}, {});
    w->receive_tx_callback(b.txid(), b.build(), 300);
    w->add_verified_tx(b.txid(), {300, 1600000000, 4}, BlockHeader{});
    w->set_frozen_coin_state(std::vector<std::string>{b.txid() + ":0"}, true);
    auto sync = net->synchronizer;
    auto verifier = net->verifier;
    sync->retired = {std::string(64, 'b')};

    w->stop_threads();

    EXPECT_EQ(sync->saves, 1);
    EXPECT_TRUE(sync->released);
    EXPECT_TRUE(verifier->released);
    EXPECT_EQ(companion->calls.front(), "start");
    EXPECT_EQ(companion->calls.back(), "stop");
    EXPECT_EQ(w->network(), nullptr);
    EXPECT_FALSE(w->pruned_txo_cleaner_running());
    EXPECT_EQ(w->get_local_height(), 321);
    EXPECT_FALSE(w->is_retired_change_addr(a));

    const json file = read_file_json(path);
    EXPECT_EQ(file.at("stored_height"), 321);
    EXPECT_EQ(file.at("synchronizer_retired_change_scripthashes"),
              json::array({std::string(64, 'b')}));
    EXPECT_EQ(file.at("verified_tx3").at(b.txid()), json::array({300, 1600000000, 4}));
    EXPECT_EQ(file.at("addr_history").at(a.to_storage_string()),
              json::array({json::array({b.txid(), 300})}));
    EXPECT_EQ(file.at("frozen_coins"), json::array({b.txid() + ":0"}));
    EXPECT_EQ(file.at("transactions").at(b.txid()), b.hex());

    // Offline: nothing to stop, but the state is written all the same.
    w->set_label(a, "kept");
    w->stop_threads();
    EXPECT_EQ(read_file_json(path).at("labels").at(a.to_storage_string()), "kept");
    EXPECT_EQ(net->jobs_started, 1);
}

// A wallet on a file, attached to fake jobs at height 102.
class WalletOnlineSavePoint : public ::testing::Test {
  protected:
    void SetUp() override {
        w->storage().write();
        net->height = 102;
        w->start_threads(net);
    }
    void TearDown() override { w->stop_threads(); }

    TempDir tmp;
    const std::filesystem::path path = tmp / "wallet";
    std::shared_ptr<OnlineWallet> w = open_wallet(std::make_shared<WalletStorage>(path));
    std::shared_ptr<FakeJobsNetwork> net = std::make_shared<FakeJobsNetwork>();
};

// set_up_to_date(true) is the synchronizer's save point: whatever it brought in, addresses it
// derived included, is in the file without a stop, so a process killed then loses none of it.
// Proofs are saved with it only when the verifier is idle.
TEST_F(WalletOnlineSavePoint, UpToDateIsASavePoint) {
    net->verifier->up_to_date = false;
    const auto recv = w->get_receiving_addresses();
    TxBuilder b;
    b.add_p2pkh_input(outside_hash(1), 0, test::test_pubkey(1)).add_output(recv.back(), 1000);
    w->receive_history_callback(recv.back(), {{b.txid(), 100}}, {});
    w->receive_tx_callback(b.txid(), b.build(), 100);
    w->add_verified_tx(b.txid(), {100, 1600000000, 1}, BlockHeader{});
    w->synchronize(); // three confirmations on the last address: the chain grows
    ASSERT_EQ(w->get_receiving_addresses().size(), recv.size() + kGap);

    w->set_up_to_date(false);
    EXPECT_FALSE(read_file_json(path).contains("addr_history"));

    w->set_up_to_date(true);
    json file = read_file_json(path);
    EXPECT_EQ(file.at("addresses").at("receiving").size(), recv.size() + kGap);
    EXPECT_TRUE(file.at("addr_history").contains(recv.back().to_storage_string()));
    EXPECT_EQ(file.at("transactions").at(b.txid()), b.hex());
    EXPECT_FALSE(file.contains("verified_tx3") && file.at("verified_tx3").contains(b.txid()));

    net->verifier->up_to_date = true;
    w->set_up_to_date(true);
    file = read_file_json(path);
    EXPECT_EQ(file.at("verified_tx3").at(b.txid()), json::array({100, 1600000000, 1}));
}

// The up-to-date save stores its copy of the maps only once the wallet lock is released: a
// save made meanwhile under the lock, which holds newer maps, is kept, and the file gets both.
TEST_F(WalletOnlineSavePoint, UpToDateSaveNeverReplacesANewerOne) {
    const auto recv = w->get_receiving_addresses();
    TxBuilder first, second;
    first.add_p2pkh_input(outside_hash(1), 0, test::test_pubkey(1)).add_output(recv[0], 1000);
    second.add_p2pkh_input(outside_hash(2), 0, test::test_pubkey(1)).add_output(recv[1], 2000);
    w->receive_history_callback(recv[0], {{first.txid(), 100}}, {});
    w->receive_tx_callback(first.txid(), first.build(), 100);
    {
        WalletGuard g(w->lock());
        w->set_up_to_date(true);
        EXPECT_FALSE(read_file_json(path).contains("transactions")); // nothing before release
        w->receive_history_callback(recv[1], {{second.txid(), 101}}, {});
        w->receive_tx_callback(second.txid(), second.build(), 101);
        w->save_transactions();
    }
    const json file = read_file_json(path);
    EXPECT_EQ(file.at("transactions").at(first.txid()), first.hex());
    EXPECT_EQ(file.at("transactions").at(second.txid()), second.hex());
    EXPECT_TRUE(file.at("addr_history").contains(recv[1].to_storage_string()));
}

} // namespace
} // namespace zelvar
