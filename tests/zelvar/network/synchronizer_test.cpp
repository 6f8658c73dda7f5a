/*
 * Drives zelvar::Synchronizer at two levels, both against an in-memory wallet that stores what the
 * job delivers and counts its calls. With the fake network, requests are only recorded, and the
 * test answers them by calling the stored callbacks; with the fixture, the real Network talks to
 * an index server that can be told to misbehave. The path under test runs from a script hash
 * status to a history request, then to the missing transactions, and ends with the wallet's
 * up-to-date flag. Retry delays follow a clock that the test moves by hand, so a wait ends only
 * when the test says so.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/network/network.h"
#include "zelvar/network/synchronizer.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace {

namespace fs = std::filesystem;
using zelvar::Address;
using zelvar::Balance;
using zelvar::EventArgs;
using zelvar::json;
using zelvar::RequestCallback;
using zelvar::ServerRequest;
using zelvar::ServerResponse;
using zelvar::Synchronizer;
using zelvar::TxHistory;
using zelvar::test::FakeChain;
using zelvar::test::Fault;
using zelvar::test::IndexServer;
using zelvar::test::VerboseCapture;
using namespace std::chrono_literals;

// Every call the jobs make into the wallet or the network, and every event, must come with no
// wallet lock held by the calling thread.
#define EXPECT_NO_WALLET_LOCK() EXPECT_EQ(zelvar::WalletLock::thread_hold_count(), 0)

// The tests call this again with the same seed to name the same address, so the result must depend
// on the seed alone.
Address addr(uint32_t seed) { return zelvar::test::foreign_address(seed); }

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A wallet as far as the synchronizer sees one: histories and transactions in memory over a
// memory-only storage. Used from one thread at a time (the test drives the network itself).
class FakeHost : public zelvar::SynchronizerHost {
  public:
    // The order of `change` matters: the job is expected to subscribe from the front and to retire
    // spent addresses from the front, so index 0 is the oldest.
    std::vector<Address> receiving, change;
    std::map<Address, TxHistory> histories;
    std::map<std::string, zelvar::TransactionPtr> txs;
    // An address with no entry reads as a default Balance, which is how the change-limit test
    // makes its spent addresses look empty.
    std::map<Address, Balance> balances;
    // Gets an entry for each set_up_to_date call, even one that repeats the current value, so a
    // single `true` proves that the flag was set once and did not flicker.
    std::vector<bool> flag_changes;
    int history_deliveries = 0;
    int synchronize_calls = 0;
    // Stays 0 except in the change-limit test, where 5 makes the change addresses wait for a pass
    // instead of being subscribed on creation.
    int limit = 0;
    // Runs inside synchronize(); an exception it throws travels out through the job's pass, which
    // is how a bad extended key is simulated.
    std::function<void()> on_synchronize;
    // Belongs to the host rather than to the job, so a second Synchronizer created on the same
    // host reads what the first one saved.
    std::shared_ptr<zelvar::WalletStorage> store = zelvar::test::fixture_storage();
    bool up_to_date = false;

    zelvar::WalletStorage& storage() const override {
        EXPECT_NO_WALLET_LOCK();
        return *store;
    }
    int limit_change_addr_subs() const override { return limit; }
    std::vector<std::pair<Address, TxHistory>> get_history_items() const override {
        EXPECT_NO_WALLET_LOCK();
        return {histories.begin(), histories.end()};
    }
    std::vector<TxHistory> get_history_values() const override {
        std::vector<TxHistory> out;
        for (const auto& [a, h] : histories)
            out.push_back(h);
        return out;
    }
    std::vector<Address> get_receiving_addresses() const override { return receiving; }
    std::vector<Address> get_change_addresses() const override { return change; }
    // Looks at the key and not at the pointer, so a null transaction stored under its id counts as
    // held.
    bool has_transaction(const std::string& tx_hash) const override {
        EXPECT_NO_WALLET_LOCK();
        return txs.count(tx_hash) > 0;
    }
    // Uses find so that a mere question leaves no empty entry behind. An unknown address gives an
    // empty history, and get_status turns that into no status at all.
    TxHistory get_address_history(const Address& address) const override {
        EXPECT_NO_WALLET_LOCK();
        auto it = histories.find(address);
        return it == histories.end() ? TxHistory{} : it->second;
    }
    Balance get_addr_balance(const Address& address, bool) override {
        EXPECT_NO_WALLET_LOCK();
        auto it = balances.find(address);
        return it == balances.end() ? Balance{} : it->second;
    }
    // Replaces the whole history instead of merging. The counter goes up even when the same
    // history comes again, so repeated deliveries show.
    void receive_history_callback(const Address& address, const TxHistory& hist,
                                  const std::map<std::string, int64_t>&) override {
        EXPECT_NO_WALLET_LOCK();
        ++history_deliveries;
        histories[address] = hist;
    }
    void receive_tx_callback(const std::string& tx_hash, const zelvar::TransactionPtr& tx,
                             int) override {
        EXPECT_NO_WALLET_LOCK();
        txs[tx_hash] = tx;
    }
    // Derives nothing: every address the tests use exists from the start.
    void synchronize() override {
        EXPECT_NO_WALLET_LOCK();
        // Counted before the hook runs, so a pass whose hook throws is still counted; the bad-key
        // test relies on that when it expects exactly 1.
        ++synchronize_calls;
        if (on_synchronize)
            on_synchronize();
    }
    bool is_up_to_date() const override { return up_to_date; }
    void set_up_to_date(bool flag) override {
        EXPECT_NO_WALLET_LOCK();
        up_to_date = flag;
        flag_changes.push_back(flag);
    }
    std::string diagnostic_name() const override { return "fake_wallet"; }
    // Wrapped as std::string on purpose: a bare literal would be held in the std::any as a const
    // char*, and the fixture's event handler reads a std::string.
    std::any event_object() override { return std::string("fake_wallet"); }
};

// ---------------------------------------------------------------------------------------------
// The status hash

TEST(SynchronizerStatus, IsTheServersHashOfIdHeightPairsAndAbsentForNoHistory) {
    // The expected digest below pins the exact encoding of ids and heights, including a height of
    // 0, so a change in how pairs are joined fails here.
    const TxHistory history = {
        {"5b4aaef3f4e4625d70385ddf0bd2a0b7d7141e4c2fd36d2ff2cad37fff3deb0f", 5},
        {"63434bb06525615f43954598d281d03feaae70658c4187ccb3ba7fa7b093a0b8", 0}};
    EXPECT_EQ(Synchronizer::get_status(history),
              "d5cf6967b78dfe54a2a808b3c1db78b6ae4487015411482740a21c68635515c6");
    // The order is the server's: swapped pairs are another status.
    EXPECT_NE(Synchronizer::get_status({history[1], history[0]}),
              Synchronizer::get_status(history));
    // No history gives no value rather than the hash of an empty text, because the server
    // announces an unused address with a null status and the two must compare equal.
    EXPECT_EQ(Synchronizer::get_status({}), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// On a fake network: what the job asks, handed back by hand

class FakeNetwork : public zelvar::SynchronizerNetwork {
  public:
    // Serves both for subscribing and for unsubscribing. The callback is kept as a handle so that
    // tests can check by identity that both used the same one.
    struct Sub {
        std::vector<std::string> hashes;
        RequestCallback callback;
    };
    std::vector<Sub> subscribed, unsubscribed;
    std::vector<std::pair<std::string, RequestCallback>> history_requests;
    // One entry per batch, not per transaction; the requests inside a batch stay together with the
    // callback that takes their answers.
    std::vector<std::pair<std::vector<ServerRequest>, RequestCallback>> sends;
    std::vector<RequestCallback> cancelled;
    int removals = 0;
    std::vector<std::string> events;
    // A test changes this between two passes to play a switch of main server; the job learns of it
    // through main_server().
    std::string server = "127.0.0.2:50001:t";

    std::string main_server() const override { return server; }

    void trigger_callback(const std::string& event, const EventArgs&) override {
        EXPECT_NO_WALLET_LOCK();
        events.push_back(event);
    }
    void cancel_requests(const RequestCallback& callback, const std::optional<std::string>&,
                         const std::optional<json>&) override {
        EXPECT_NO_WALLET_LOCK();
        cancelled.push_back(callback);
    }
    void remove_jobs(const std::vector<zelvar::DaemonThread::JobPtr>&) override {
        EXPECT_NO_WALLET_LOCK();
        ++removals;
    }
    void subscribe_to_scripthashes(const std::vector<std::string>& hashes,
                                   RequestCallback callback) override {
        EXPECT_NO_WALLET_LOCK();
        subscribed.push_back({hashes, std::move(callback)});
    }
    void unsubscribe_from_scripthashes(const std::vector<std::string>& hashes,
                                       const RequestCallback& callback) override {
        EXPECT_NO_WALLET_LOCK();
        unsubscribed.push_back({hashes, callback});
    }
    void request_scripthash_history(const std::string& sh, RequestCallback callback) override {
        EXPECT_NO_WALLET_LOCK();
        history_requests.emplace_back(sh, std::move(callback));
    }
    void send(std::vector<ServerRequest> requests, RequestCallback callback) override {
        EXPECT_NO_WALLET_LOCK();
        sends.emplace_back(std::move(requests), std::move(callback));
    }

    // Keeps the subscription order and any repeats, so comparing the size also shows whether a
    // hash was subscribed twice.
    std::vector<std::string> all_subscribed() const {
        std::vector<std::string> out;
        for (const auto& s : subscribed)
            out.insert(out.end(), s.hashes.begin(), s.hashes.end());
        return out;
    }
    // The subscription answer for `sh`: the server's status (null: no history).
    void answer_status(const std::string& sh, const std::optional<std::string>& status) {
        ServerResponse r;
        r.method = "blockchain.scripthash.subscribe";
        r.params = json::array({sh});
        r.result = status ? json(*status) : json(nullptr);
        // Answers through the first subscription's callback even for hashes of later batches, so
        // it needs the job to use one handle for all its subscriptions. With nothing subscribed
        // yet, at(0) throws.
        subscribed.at(0).callback->fn(r);
    }
};

// Keeps the order, so the hash at index i belongs to the address at index i; the change-limit test
// maps between the two that way.
std::vector<std::string> hashes_of(const std::vector<Address>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses)
        out.push_back(a.to_scripthash_hex());
    return out;
}

TEST(SynchronizerFake, ChangeLimitSubscribesInBatchesRetiresSpentOnesAndRemembersThem) {
    auto host = std::make_shared<FakeHost>();
    host->limit = 5;
    for (uint32_t i = 0; i < 12; ++i)
        host->change.push_back(addr(100 + i));
    // The first eight are fully spent: paid once, spent once, nothing left.
    for (uint32_t i = 0; i < 8; ++i) {
        // 63 letters and one digit make a 64-character id. The digit keeps the ids apart and works
        // only while i stays below 10.
        const std::string paid = std::string(63, 'a') + char('0' + i);
        const std::string spent = std::string(63, 'b') + char('0' + i);
        host->histories[host->change[i]] = {{paid, 10}, {spent, 11}};
        // Null pointers are enough, since has_transaction checks only the key. Without these
        // entries the job would ask for the transactions and the check for no sends below would
        // fail.
        host->txs[paid] = host->txs[spent] = nullptr;
    }
    const std::vector<std::string> hashes = hashes_of(host->change);
    // The half-open range [from, to) as a set, because these checks are about which hashes are
    // concerned and not about their order.
    auto range = [&](size_t from, size_t to) {
        return std::set<std::string>(hashes.begin() + from, hashes.begin() + to);
    };
    // Gives the status the wallet already has, so that no history request follows. The last four
    // addresses have no history and are answered with null. An unknown hash would yield index 12
    // and make at() throw.
    auto status_of = [&](const std::string& sh) {
        const size_t i = std::find(hashes.begin(), hashes.end(), sh) - hashes.begin();
        return Synchronizer::get_status(host->get_address_history(host->change.at(i)));
    };
    // Answers every subscription not yet answered with the wallet's own status, then runs once.
    size_t answered = 0;
    // Works on a copy of the list, so subscriptions made meanwhile wait for the next call.
    // `answered` lives outside and carries over between calls; it has to go back to 0 whenever a
    // new network is used.
    auto settle = [&](FakeNetwork& net, Synchronizer& sync) {
        const auto subs = net.all_subscribed();
        for (; answered < subs.size(); ++answered)
            net.answer_status(subs[answered], status_of(subs[answered]));
        sync.run();
    };

    auto net = std::make_shared<FakeNetwork>();
    auto sync = Synchronizer::create(host, net);
    EXPECT_TRUE(net->subscribed.empty()); // with a limit every change address waits
    EXPECT_TRUE(net->sends.empty());      // the wallet holds every listed transaction
    sync->run();
    ASSERT_EQ(net->all_subscribed(), std::vector<std::string>(hashes.begin(), hashes.begin() + 5));
    sync->run();
    EXPECT_EQ(net->all_subscribed().size(), 5u); // 5 outstanding: no room
    // Two answered: room for two more, 5 minus the 3 still outstanding.
    for (; answered < 2; ++answered)
        net->answer_status(hashes[answered], status_of(hashes[answered]));
    sync->run();
    EXPECT_EQ(net->all_subscribed(), std::vector<std::string>(hashes.begin(), hashes.begin() + 7));
    // Seven active when the last five are subscribed: the two oldest spent ones go at once.
    settle(*net, *sync);
    // With all seven answered nothing is outstanding, so there is room for five more: 7 + 5 = 12.
    // Seven active against a limit of 5 leaves two to retire.
    ASSERT_EQ(net->all_subscribed().size(), 12u);
    ASSERT_EQ(net->unsubscribed.size(), 1u);
    EXPECT_EQ(std::set<std::string>(net->unsubscribed[0].hashes.begin(),
                                    net->unsubscribed[0].hashes.end()),
              range(0, 2));
    EXPECT_EQ(net->unsubscribed[0].callback, net->subscribed[0].callback);
    // Answers the last five, which leaves 12 - 2 = 10 active and nothing outstanding, so the
    // wallet can become current.
    settle(*net, *sync);
    EXPECT_TRUE(sync->is_up_to_date());
    EXPECT_TRUE(net->history_requests.empty()); // every status matched the wallet's

    // Ten active: the periodic check, once up to date, retires the next five oldest spent ones.
    while (host->synchronize_calls < 49)
        sync->run();
    EXPECT_EQ(net->unsubscribed.size(), 1u);
    // The loop stops with 49 synchronize() calls counted, so this pass makes the 50th, and that is
    // where the check is expected. Ten active minus the limit of 5 gives five to retire, indexes 2
    // to 6; index 7 is spent as well but remains.
    sync->run();
    ASSERT_EQ(net->unsubscribed.size(), 2u);
    EXPECT_EQ(std::set<std::string>(net->unsubscribed[1].hashes.begin(),
                                    net->unsubscribed[1].hashes.end()),
              range(2, 7));
    EXPECT_EQ(sync->change_scripthashes_that_are_retired(), range(0, 7));
    EXPECT_TRUE(sync->is_retired_change_scripthash(hashes[0]));
    EXPECT_FALSE(sync->is_retired_change_scripthash(hashes[7])); // spent, but within the limit
    sync->save();
    // A std::set iterates in sorted order, so the stored array is expected sorted by hash and not
    // by the age of the address.
    const std::set<std::string> oldest = range(0, 7);
    EXPECT_EQ(host->store->get(Synchronizer::RETIRED_KEY),
              json(std::vector<std::string>(oldest.begin(), oldest.end())));

    // A restart skips the retired ones; once cleared, the next start subscribes them again.
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "cleared" : "restarted");
        // release() only asks; the pass that follows carries it out, so the old job is finished
        // before another one takes over the same host.
        sync->release();
        sync->run();
        net = std::make_shared<FakeNetwork>();
        sync = Synchronizer::create(host, net);
        // The first round loads the seven that were saved above. That round ends by clearing and
        // saving, so the second one starts from an empty list.
        EXPECT_EQ(sync->change_scripthashes_that_are_retired().size(), cleared ? 0u : 7u);
        answered = 0;
        // More passes than needed: with a limit of 5, twelve addresses go out as 5, 5 and 2, which
        // takes three.
        for (int i = 0; i < 10; ++i)
            settle(*net, *sync);
        const auto subs = net->all_subscribed();
        EXPECT_EQ(std::set<std::string>(subs.begin(), subs.end()), range(cleared ? 0 : 7, 12));
        // The set above would hide a hash that was subscribed twice; the count does not.
        EXPECT_EQ(subs.size(), cleared ? 12u : 5u);
        // Followed by save() so that the storage holds the empty list by the time the next round
        // creates its job.
        sync->clear_retired_change_addrs();
        EXPECT_FALSE(sync->is_retired_change_scripthash(hashes[0]));
        sync->save();
        EXPECT_EQ(host->store->get(Synchronizer::RETIRED_KEY), json::array());
    }
}

TEST(SynchronizerFake, AfterReleaseIsAskedAnswersAreIgnoredAndTheJobLeavesOnce) {
    auto host = std::make_shared<FakeHost>();
    host->receiving = {addr(1), addr(2)};
    auto net = std::make_shared<FakeNetwork>();
    auto sync = Synchronizer::create(host, net);
    // Without a change limit the subscription goes out during create(), before any pass, with both
    // addresses in one call.
    ASSERT_EQ(net->subscribed.size(), 1u);
    std::map<std::string, TxHistory> server;
    for (const Address& a : host->receiving) {
        const std::string sh = a.to_scripthash_hex();
        // The id ends in the first digit of the script hash, so the two ids are distinct only
        // while the two hashes begin differently. Keep that in mind when changing the seeds, as
        // two batches are expected below.
        server[sh] = {{std::string(63, 'e') + sh[0], 5}};
        net->answer_status(sh, Synchronizer::get_status(server[sh]));
    }
    ASSERT_EQ(net->history_requests.size(), 2u);
    // Loops over the live record, so an answer given here must not cause another history request:
    // a growing vector would invalidate the loop. The histories match the announced statuses, so
    // none is asked again.
    for (const auto& [sh, cb] : net->history_requests) {
        ServerResponse r;
        r.method = "blockchain.scripthash.get_history";
        r.params = json::array({sh});
        r.result = json::array({{{"tx_hash", server[sh][0].first}, {"height", 5}}});
        cb->fn(r);
    }
    EXPECT_EQ(host->history_deliveries, 2);
    // One batch per history, both under the one transaction handle.
    ASSERT_EQ(net->sends.size(), 2u);
    EXPECT_EQ(net->sends[0].second, net->sends[1].second);
    EXPECT_FALSE(sync->is_up_to_date());

    sync->release(); // from the test thread: only asked
    EXPECT_EQ(net->removals, 0);
    VerboseCapture log;
    ServerResponse late;
    late.method = "blockchain.transaction.get";
    late.params = json::array({net->sends[0].first[0].params[0]});
    // The content does not matter, since the answer has to be dropped before anything is made of
    // it.
    late.result = "00";
    // This late answer is also what carries out the pending release: the unsubscribing, the
    // cancelling and the removal are all checked before run() is called.
    net->sends[0].second->fn(late);
    const std::string out = log.finish();
    EXPECT_NE(out.find("Already cleaned-up, ignoring stale reponse:"), std::string::npos) << out;
    EXPECT_TRUE(host->txs.empty());
    EXPECT_TRUE(net->events.empty());
    // The release steps: every hash unsubscribed, exactly the three handles cancelled, gone.
    ASSERT_EQ(net->unsubscribed.size(), 1u);
    EXPECT_EQ(std::set<std::string>(net->unsubscribed[0].hashes.begin(),
                                    net->unsubscribed[0].hashes.end()),
              (std::set<std::string>{host->receiving[0].to_scripthash_hex(),
                                     host->receiving[1].to_scripthash_hex()}));
    // The three handles are those for statuses, histories and transactions. The set shows that
    // each was cancelled, and the count after it that none was cancelled twice.
    EXPECT_EQ(std::set<RequestCallback>(net->cancelled.begin(), net->cancelled.end()),
              (std::set<RequestCallback>{net->subscribed[0].callback,
                                         net->history_requests[0].second, net->sends[0].second}));
    EXPECT_EQ(net->cancelled.size(), 3u);
    EXPECT_EQ(net->removals, 1);
    // Released: a pass does nothing more.
    sync->run();
    EXPECT_EQ(host->synchronize_calls, 0);
    EXPECT_EQ(net->removals, 1);
}

// An error answer leaves the wallet not up to date: the history, then the transaction, are
// asked again once their delay is over (or at the next status change), and only what arrives
// makes the wallet current.
TEST(SynchronizerFake, ErrorAnswersAreAskedAgainAndUntilThenTheWalletIsNotCurrent) {
    auto host = std::make_shared<FakeHost>();
    const Address a = addr(3);
    host->receiving = {a};
    const std::string sh = a.to_scripthash_hex();
    // A real transaction is built because its id has to agree with the hex that is finally
    // delivered; an invented id would be refused as a mismatch.
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'e'), 0, zelvar::test::test_pubkey(1)).add_output(a, 1000);
    const std::string txid = b.txid();
    const TxHistory server = {{txid, 7}};
    auto net = std::make_shared<FakeNetwork>();
    // Captured by reference as the job's clock, and declared before the job so that it outlives
    // it.
    double now = 1000;
    auto sync = Synchronizer::create(host, net, [&] { return now; });
    // Repeats the method and params of the request, which tell the job what the failed answer was
    // for.
    auto refusal = [](std::string method, json params) {
        ServerResponse r;
        r.method = std::move(method);
        r.params = std::move(params);
        r.error = {{"code", 1}, {"message", "busy"}};
        return r;
    };
    // Sets an absolute time and makes a single pass, so a request that appears is due to exactly
    // that moment.
    auto pass_at = [&](double at) {
        now = at;
        sync->run();
    };

    VerboseCapture log;
    net->answer_status(sh, Synchronizer::get_status(server));
    ASSERT_EQ(net->history_requests.size(), 1u);
    net->history_requests[0].second->fn(
        refusal("blockchain.scripthash.get_history", json::array({sh})));
    EXPECT_FALSE(sync->is_up_to_date());
    EXPECT_EQ(host->history_deliveries, 0);
    // The refusal came at 1000 and the first wait is 10: nothing may happen at 1009, and the
    // history is asked again at 1010.
    pass_at(1009);
    EXPECT_EQ(net->history_requests.size(), 1u);
    EXPECT_FALSE(host->up_to_date);
    pass_at(1010);
    ASSERT_EQ(net->history_requests.size(), 2u);

    ServerResponse history;
    history.method = "blockchain.scripthash.get_history";
    history.params = json::array({sh});
    history.result = json::array({{{"tx_hash", txid}, {"height", 7}}});
    net->history_requests[1].second->fn(history);
    EXPECT_EQ(host->histories[a], server);
    ASSERT_EQ(net->sends.size(), 1u);
    EXPECT_FALSE(sync->is_up_to_date());
    // Refused at 1010, so the transaction is due at 1020. Its wait starts at 10 again, whatever
    // the history went through before.
    net->sends[0].second->fn(refusal("blockchain.transaction.get", json::array({txid})));
    EXPECT_TRUE(host->txs.empty());
    EXPECT_FALSE(sync->is_up_to_date());
    pass_at(1019);
    EXPECT_EQ(net->sends.size(), 1u);
    pass_at(1020);
    ASSERT_EQ(net->sends.size(), 2u);
    EXPECT_EQ(net->sends[1].first.at(0).params, json::array({txid}));
    // Wrong again: the wait doubles.
    net->sends[1].second->fn(refusal("blockchain.transaction.get", json::array({txid})));
    // The second refusal came at 1020 and the wait is now 20, so 1039 is still too early and 1040
    // is due.
    pass_at(1039);
    EXPECT_EQ(net->sends.size(), 2u);
    pass_at(1040);
    ASSERT_EQ(net->sends.size(), 3u);
    ServerResponse tx;
    tx.method = "blockchain.transaction.get";
    tx.params = json::array({txid});
    tx.result = b.hex();
    net->sends[2].second->fn(tx);
    const std::string out = log.finish();
    EXPECT_NE(out.find("response error:"), std::string::npos) << out;
    EXPECT_NE(out.find("error for tx_hash " + txid + ", skipping"), std::string::npos) << out;
    EXPECT_EQ(host->txs.count(txid), 1u);
    EXPECT_TRUE(sync->is_up_to_date());
    // The job is current as soon as the transaction arrives, but the host's flag is set by a pass,
    // so one more is needed before checking it.
    pass_at(1041);
    EXPECT_TRUE(host->up_to_date);
    // Far beyond any wait: what has been delivered must have left the retry list, so the request
    // counts stay as they are.
    pass_at(5000);
    EXPECT_EQ(net->sends.size(), 3u);
    EXPECT_EQ(net->history_requests.size(), 2u);
}

// A refused history and a failed transaction are asked again at once from a new main server,
// whatever their wait; a transaction no history lists any more is not asked for at all.
TEST(SynchronizerFake, ANewServerIsAskedAtOnceForWhatTheLastOneFailedToGive) {
    auto host = std::make_shared<FakeHost>();
    const Address a = addr(4), c = addr(5);
    host->receiving = {a, c};
    const std::string sh = a.to_scripthash_hex();
    const std::string gone(64, 'd'), kept(64, 'c');
    // Both histories list a transaction the wallet does not hold, so create() asks for them
    // straight away, without waiting for a status.
    host->histories[a] = {{gone, 5}};
    host->histories[c] = {{kept, 6}};
    auto net = std::make_shared<FakeNetwork>();
    double now = 1000;
    auto sync = Synchronizer::create(host, net, [&] { return now; });
    ASSERT_EQ(net->sends.size(), 2u); // the missing transactions, one batch per address
    // Also loops over the live record: it holds because a failed transaction is put off until
    // later and not sent again from inside the callback.
    for (auto& [requests, cb] : net->sends) {
        ServerResponse r;
        r.method = requests.at(0).method;
        r.params = requests.at(0).params;
        // A plain text here, where the previous test sends an object with code and message; both
        // forms count as errors.
        r.error = "not now";
        cb->fn(r);
    }
    // The server says a's history is now empty, twice listed... refused.
    net->answer_status(sh, std::string(64, '0'));
    ASSERT_EQ(net->history_requests.size(), 1u);
    ServerResponse dup;
    dup.method = "blockchain.scripthash.get_history";
    dup.params = json::array({sh});
    // The same id listed twice makes the history unacceptable, so it goes to the retries like an
    // error answer.
    dup.result =
        json::array({{{"tx_hash", kept}, {"height", 6}}, {{"tx_hash", kept}, {"height", 6}}});
    net->history_requests[0].second->fn(dup);
    // Meanwhile the wallet's own history of a moved on without `gone`.
    host->histories[a] = {};
    // One second after the failures and still on the same server, so the wait holds everything
    // back.
    now = 1001;
    sync->run();
    EXPECT_EQ(net->sends.size(), 2u);
    EXPECT_FALSE(sync->is_up_to_date());

    // Only the server changes. At 1002 the first wait of 10 is far from over, so what is asked
    // next comes from the switch alone.
    net->server = "127.0.0.3:50001:t";
    now = 1002;
    sync->run();
    EXPECT_EQ(net->history_requests.size(), 2u);
    ASSERT_EQ(net->sends.size(), 3u);
    // Three batches and not four: `gone` is dropped because no history lists it any more, while
    // `kept` is still in the history of c.
    EXPECT_EQ(net->sends[2].first.size(), 1u);
    EXPECT_EQ(net->sends[2].first[0].params, json::array({kept}));
}

TEST(SynchronizerFake, ABadExtendedKeyStopsTheJobOnATestNetworkAndPropagatesOnMainnet) {
    struct Row {
        bool testnet;
    };
    for (const Row& row : {Row{true}, Row{false}}) {
        SCOPED_TRACE(row.testnet ? "testnet" : "mainnet");
        // The choice of network is global to the process, so it is made before the address and the
        // job are created and undone at the end of each row.
        if (row.testnet)
            zelvar::set_testnet();
        auto host = std::make_shared<FakeHost>();
        host->receiving = {addr(7)};
        host->on_synchronize = [] { throw zelvar::InvalidXKeyFormat("Invalid xpub format"); };
        auto net = std::make_shared<FakeNetwork>();
        auto sync = Synchronizer::create(host, net);
        if (row.testnet) {
            // The message is expected on stderr and not in the verbose log, hence the separate
            // capture, which has to be fetched before another one can start.
            testing::internal::CaptureStderr();
            sync->run();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("*** ERROR *** Bad format testnet xkey detected. Synchronizer will "
                               "no longer proceed to synchronize. Please regenerate this testnet "
                               "wallet from seed to fix this error."),
                      std::string::npos)
                << err;
            EXPECT_EQ(net->removals, 1);
            EXPECT_EQ(net->unsubscribed.size(), 1u);
            // The job has already left, so this second pass must not reach synchronize() again and
            // the count stays at 1.
            sync->run();
            EXPECT_EQ(host->synchronize_calls, 1);
        } else {
            // On mainnet the exception reaches the caller and the job does not take itself off the
            // network.
            EXPECT_THROW(sync->run(), zelvar::InvalidXKeyFormat);
            EXPECT_EQ(net->removals, 0);
        }
        // Without this, later tests in the same process would run with test network settings.
        zelvar::set_mainnet();
    }
}

// ---------------------------------------------------------------------------------------------
// On the fixture: one index server over the test chain, the real Network driven pass by pass

class SynchronizerFixture : public ::testing::Test {
  protected:
    // The event handler is registered before any job starts, so the first events are seen too. It
    // captures the fixture, and its checks run inside the pumping of the network.
    void SetUp() override {
        net = std::make_unique<zelvar::test::OneServerNetwork>(chain, dir.path());
        server = net->server.get();
        network = net->network;
        events = zelvar::make_event_callback([this](const std::string& event, const EventArgs& a) {
            EXPECT_NO_WALLET_LOCK();
            seen.push_back(event);
            // The last argument of both events is the host's event object; for new_transaction the
            // transaction comes first.
            EXPECT_EQ(zelvar::event_arg<std::string>(a, a.size() - 1, event), "fake_wallet");
            if (event == "new_transaction") {
                EXPECT_TRUE(
                    zelvar::event_arg<std::shared_ptr<const zelvar::Transaction>>(a, 0, event));
            }
        });
        network->register_callback(events, {"new_transaction", "wallet_updated"});
    }
    // Lets go of the fixture's own reference first, so that it does not keep the Network alive
    // once `net` is torn down.
    void TearDown() override {
        network.reset();
        net.reset();
    }

    // The limit is real time, unlike the job's clock. With a condition that stays false, this
    // simply drives the network for that long, which is how the tests show that nothing more
    // happens.
    template <class F> bool pump(F&& done, std::chrono::milliseconds limit = 10s) {
        return net->pump(std::forward<F>(done), limit);
    }
    // Replaces any earlier job and hands the new one to the network, whose passes then run it.
    // `now` stands still until a test moves it, so no retry comes due by itself.
    void start_sync() {
        sync = Synchronizer::create(host, network, [this] { return now.load(); });
        network->add_jobs({sync});
    }
    // Asks for both flags, because the job can already be current while the host is told only on a
    // later pass.
    bool synced() { return sync->is_up_to_date() && host->up_to_date; }
    // Counted at the server by method and exact params, so it shows what was really sent and not
    // what the job meant to send.
    size_t history_requests(const std::string& sh) {
        return net->requests("blockchain.scripthash.get_history", json::array({sh}));
    }
    // The expected history comes straight from the chain, in the chain's order, and does not pass
    // through the code under test.
    TxHistory server_history(const Address& a) {
        TxHistory out;
        for (const auto& item : chain.history(a.to_scripthash_hex()))
            out.emplace_back(item.tx_hash, item.height);
        return out;
    }
    // Returns the transaction id; the payment stays in the mempool until the test calls mine().
    std::string pay(const Address& a, int64_t value = 5000) {
        return chain.pay(a.to_script(), value);
    }

    // `dir` and `chain` are declared before `net`, which is built on them, so they are destroyed
    // after it.
    zelvar::test::TempDir dir;
    FakeChain chain;
    std::unique_ptr<zelvar::test::OneServerNetwork> net;
    // Not owned: points into `net` and is valid only as long as that lives.
    IndexServer* server = nullptr;
    std::shared_ptr<zelvar::Network> network;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<Synchronizer> sync;
    std::atomic<double> now{1000}; // the job's clock, for its retries
    zelvar::EventCallback events;
    std::vector<std::string> seen;
};

TEST_F(SynchronizerFixture, AFreshSyncFetchesEveryHistoryAndTransactionOnce) {
    host->receiving = {addr(1), addr(2), addr(3), addr(4)};
    host->change = {addr(5)};
    std::set<std::string> paid = {pay(addr(1)), pay(addr(1), 7000), pay(addr(2)), pay(addr(5))};
    chain.mine();
    paid.insert(pay(addr(3))); // still in the mempool
    start_sync();
    ASSERT_TRUE(pump([&] { return synced(); }));

    for (const Address& a : {addr(1), addr(2), addr(3), addr(5)})
        EXPECT_EQ(host->histories[a], server_history(a));
    std::set<std::string> held;
    for (const auto& [txid, tx] : host->txs)
        held.insert(txid);
    EXPECT_EQ(held, paid);
    // The unpaid address: null status, none of its own either, so no history asked.
    EXPECT_EQ(history_requests(addr(4).to_scripthash_hex()), 0u);
    EXPECT_EQ(history_requests(addr(1).to_scripthash_hex()), 1u);
    // Exactly one change, so the wallet was not declared current while something was still on its
    // way.
    EXPECT_EQ(host->flag_changes, std::vector<bool>{true});
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "new_transaction"), 5);
    // The last transaction's arrival, then the flag's flip.
    ASSERT_GE(seen.size(), 7u);
    // Five transactions and two updates make the minimum of 7 and keep `end() - 3` valid. It is
    // only a lower bound, since further wallet_updated events may come in between.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
              (std::vector<std::string>{"new_transaction", "wallet_updated", "wallet_updated"}));
}

// Bad server data is logged and skipped, and the wallet is not current meanwhile; once the
// server behaves, the next retry brings everything, without a new status or a restart.
TEST_F(SynchronizerFixture, BadServerDataIsSkippedUntilTheServerBehaves) {
    // `history_kept` tells how far the bad data gets: the first two faults stop at the history,
    // while the third spoils only the transaction, after the history was accepted.
    struct Row {
        Fault fault;
        std::string message;
        bool history_kept;
    };
    const Row rows[] = {
        {Fault::DuplicateHistory, "error: server history has non-unique txids", false},
        {Fault::HistoryStatusMismatch, "error: status mismatch", false},
        {Fault::TxHashMismatch, "received tx does not match expected txid", true},
    };
    // Raised before use, so the rows get seeds 11, 12 and 13; a fresh address keeps one row's
    // payments out of the next row's history.
    uint32_t seed = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        host = std::make_shared<FakeHost>();
        const Address a = addr(++seed);
        host->receiving = {a};
        const std::set<std::string> paid = {pay(a), pay(a, 6000)};
        chain.mine();
        // Set before the job starts, so that its very first answers are already bad.
        server->set_fault(row.fault);
        VerboseCapture log;
        start_sync();
        // One second of real time, but `now` does not move, so no retry is due and the faulty
        // state can be examined.
        pump([] { return false; }, 1s);
        const std::string out = log.finish();
        EXPECT_NE(out.find(row.message), std::string::npos) << out;
        EXPECT_FALSE(synced());
        EXPECT_FALSE(host->up_to_date);
        EXPECT_TRUE(host->txs.empty());
        EXPECT_EQ(host->histories[a], row.history_kept ? server_history(a) : TxHistory{});

        server->clear_faults();
        // Exactly the first wait of 10; the job's clock stood still since the failure, so the
        // retry is due at once.
        now = now + 10;
        ASSERT_TRUE(pump([&] { return synced(); }));
        EXPECT_EQ(host->histories[a], server_history(a));
        EXPECT_EQ(host->txs.size(), paid.size());
        sync->release();
        // Gives the network time for the pass that carries out the release, before the next row
        // replaces the job and the host.
        pump([&] { return false; }, 50ms);
    }
}

TEST_F(SynchronizerFixture, AStatusChangeDuringTheHistoryRequestIsKept) {
    const Address a = addr(20);
    host->receiving = {a};
    const std::string first = pay(a);
    chain.mine();
    // The server pays the address again between the status it announced and the history.
    server->set_fault(Fault::StatusRace);
    start_sync();
    // The size is part of the condition so that being current with the first payment alone does
    // not end the wait.
    ASSERT_TRUE(pump([&] { return synced() && host->histories[a].size() == 2; }));
    EXPECT_EQ(host->histories[a], server_history(a));
    EXPECT_EQ(host->txs.size(), 2u);
    EXPECT_TRUE(host->txs.count(first));
    // The reply was already for the newer status: accepted at once, not asked again.
    EXPECT_EQ(history_requests(a.to_scripthash_hex()), 1u);
}

// A history whose status never matches is asked three times more, then refused: the wallet is
// not current, and the history is asked again at the next status change or once the wait is
// over.
TEST_F(SynchronizerFixture, AHistoryThatNeverMatchesIsAskedThreeTimesMoreThenAfterAWait) {
    const Address a = addr(30);
    const std::string sh = a.to_scripthash_hex();
    host->receiving = {a};
    pay(a);
    chain.mine();
    server->set_fault(Fault::HistoryStatusMismatch);
    VerboseCapture log;
    start_sync();
    // The first request plus the repeats: with three repeats that is 4, so the counts below are 4,
    // 8 and 12.
    const size_t round = 1 + Synchronizer::MAX_STATUS_REASKS;
    ASSERT_TRUE(pump([&] { return history_requests(sh) == round; }));
    pump([] { return false; }, 200ms); // nothing more is asked before the wait is over
    EXPECT_EQ(history_requests(sh), round);
    EXPECT_FALSE(synced());
    // The next notification asks again, with a fresh bound.
    server->notify_status(sh);
    ASSERT_TRUE(pump([&] { return history_requests(sh) == 2 * round; }));
    pump([] { return false; }, 200ms);
    EXPECT_EQ(history_requests(sh), 2 * round);
    // So does the end of the wait, twice as long after a second refusal.
    now = now + 19;
    pump([] { return false; }, 200ms);
    EXPECT_EQ(history_requests(sh), 2 * round);
    // The clock stood at 1000 for the second refusal, whose wait is 20: nothing at 1019, due at
    // 1020. The notification gave a fresh number of repeats but did not reset the wait.
    now = now + 1;
    ASSERT_TRUE(pump([&] { return history_requests(sh) == 3 * round; }));
    pump([] { return false; }, 200ms);
    const std::string out = log.finish();
    EXPECT_EQ(history_requests(sh), 3 * round);
    // One message per refused round and not per mismatching answer: three rounds, 3 messages.
    EXPECT_EQ(occurrences(out, "error: status mismatch"), 3u) << out;
    EXPECT_EQ(host->history_deliveries, 0);
    EXPECT_FALSE(synced());

    server->clear_faults();
    // The third refusal came at 1020 and doubled the wait to 40, so 1060 is the moment it ends.
    now = now + 40;
    ASSERT_TRUE(pump([&] { return synced(); }));
    EXPECT_EQ(host->histories[a], server_history(a));
}

TEST_F(SynchronizerFixture, AnswersInFlightAtReleaseChangeNothing) {
    host->receiving = {addr(40), addr(41)};
    pay(addr(40));
    pay(addr(41));
    chain.mine();
    // Holds the replies back long enough for the release to happen while both requests are still
    // unanswered.
    server->delay("blockchain.scripthash.get_history", 400ms);
    start_sync();
    ASSERT_TRUE(pump([&] {
        return history_requests(addr(40).to_scripthash_hex()) +
                   history_requests(addr(41).to_scripthash_hex()) ==
               2;
    }));
    // What stopping the wallet does: save, then release.
    sync->save();
    sync->release();
    // Taken after release() was asked, so any full pass made from here on would show as a higher
    // count.
    const int calls = host->synchronize_calls;
    // Twice the delay, so both late replies arrive within this time and have their chance to do
    // harm.
    pump([] { return false; }, 800ms);
    EXPECT_EQ(host->history_deliveries, 0);
    EXPECT_TRUE(host->txs.empty());
    EXPECT_EQ(host->synchronize_calls, calls); // the next pass performs the release
    EXPECT_FALSE(host->up_to_date);
}

} // namespace
