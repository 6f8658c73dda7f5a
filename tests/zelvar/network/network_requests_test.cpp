/*
 * Drives a network client by hand or on its own thread against local index servers and checks what
 * it sends, what its callbacks receive and which errors it reports. In the fixture tests serve
 * comes first, then start, which creates the network without connecting it; after that a test
 * either calls pump, which runs passes on the test thread, or run_thread, which starts the
 * network's own thread. Answers flow from the servers through the network into callbacks made by
 * recorder and are kept in a locked Answers. The other side is read back with lines and count,
 * which look at the requests the servers received.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"

namespace {

namespace fs = std::filesystem;
using zelvar::EventArgs;
using zelvar::json;
using zelvar::MainServer;
using zelvar::Network;
using zelvar::RandomServer;
using zelvar::RequestCallback;
using zelvar::ServerResponse;
using zelvar::test::IndexServer;
using zelvar::test::VerboseCapture;
using namespace std::chrono_literals;

// serve indexes this array by server number, so a test can ask for two servers at most. Both hosts
// start with "127.", which the fixture's resolver demands.
const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3"};

// Answers a request callback received, for any thread to read.
struct Answers {
    // Guards got: when the network has its own thread, callbacks append there while the test polls
    // size and at.
    std::mutex m;
    std::vector<ServerResponse> got;
    size_t size() {
        std::lock_guard l(m);
        return got.size();
    }
    // Returns a copy, so the caller holds nothing inside the vector, which may reallocate on the
    // next push_back once the lock is gone. An index with no answer yet makes vector::at throw, so
    // tests wait for the size first.
    ServerResponse at(size_t i) {
        std::lock_guard l(m);
        return got.at(i);
    }
};
// The lambda owns a share of the Answers, so a late answer still has somewhere to go after the
// test has dropped its own pointer. Tests that later cancel or unsubscribe keep the returned
// callback, because those calls take that handle and not the Answers.
RequestCallback recorder(const std::shared_ptr<Answers>& answers, std::string name = "test") {
    return zelvar::make_request_callback(
        [answers](const ServerResponse& r) {
            std::lock_guard l(answers->m);
            answers->got.push_back(r);
        },
        std::move(name));
}

// Tests recompute a hash from its seed instead of storing it, so equal seeds have to give equal
// hashes and different seeds different ones.
std::string sh_of(uint32_t seed) { return zelvar::test::foreign_address(seed).to_scripthash_hex(); }

// Index servers on 127.0.0.2 and .3 as the chain's servers, a resolver that admits only
// loopback, a fake clock, and a network driven by hand (pump) or on its own thread.
class RequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_resolver = zelvar::set_resolver([](const std::string& host, int port) {
            if (host.rfind("127.", 0) != 0)
                return std::vector<zelvar::ResolvedAddress>{};
            return std::vector<zelvar::ResolvedAddress>{zelvar::numeric_address(host, port)};
        });
    }
    // The order matters: a running thread is stopped and joined first, then the fixture lets go of
    // the network, and only then do the old resolver and chain parameters return. Otherwise a
    // network still at work could see them change, or look up hosts through the restored resolver.
    void TearDown() override {
        if (threaded) {
            network->stop();
            network->join();
        }
        network.reset();
        zelvar::set_resolver(old_resolver);
        zelvar::set_mainnet();
    }

    // Has to run before start, which reads servers[0]. The optional tune gets the server's index
    // and may change its options before the server is built. A port can be read only from a server
    // that exists, so the host map is filled after each construction and the chain parameters,
    // which need the whole map, are installed last.
    void serve(size_t n, std::function<void(size_t, zelvar::test::IndexServerOptions&)> tune = {}) {
        zelvar::Hostmap hostmap;
        for (size_t i = 0; i < n; ++i) {
            zelvar::test::IndexServerOptions o;
            o.host = kAddresses[i];
            if (tune)
                tune(i, o);
            servers.push_back(std::make_unique<IndexServer>(chain, o));
            std::string port = std::to_string(servers.back()->port());
            hostmap[kAddresses[i]] = {
                {"t", port}, {"s", port}, {"pruning", "-"}, {"version", "1.4"}};
        }
        zelvar::install_chain_params(zelvar::test::make_test_params(chain, hostmap));
    }
    // Creates the network but runs no pass, so a test can still act on it while nothing is
    // connected. The default asks for one server; tests that need both connected pass an empty
    // object. The argument is taken by value, so adding the path leaves the caller's object alone.
    void start(json cmdline = {{"oneserver", true}}) {
        cmdline["zelvar_path"] = data.string();
        auto config =
            zelvar::SimpleConfig::create(cmdline, {}, [] { return std::optional<fs::path>(); });
        // Not on the command line, which would refuse a switch.
        config->set_key("server", servers[0]->key(), false);
        // The clock lambda captures the fixture and reads the atomic at each call, so the fixture
        // must outlive the network and the network's thread may read the time too.
        network = Network::create(config, zelvar::test::fixture_network_options(
                                              [this] { return clock.load(); }, dir.path()));
    }
    // Tests the condition before each pass and once more after the last, so the effect of the
    // final pass counts. If the condition already holds, no pass runs. With a condition that is
    // always false and passes = 3 it runs exactly three passes, which tests use to show that
    // nothing further happens. It belongs to tests that have not called run_thread, as it runs the
    // network on the calling thread.
    template <class F> bool pump(F&& done, int passes = 200) {
        for (int i = 0; i < passes; ++i) {
            if (done())
                return true;
            network->run_pass();
        }
        return done();
    }
    // The network on its own thread, connected to its main server.
    void run_thread() {
        // Set before the thread starts, so TearDown stops and joins it even when the connection
        // below never comes about.
        threaded = true;
        network->start();
        ASSERT_TRUE(wait_until([&] { return network->is_connected(); }));
    }
    // Polls about every 5 ms against the steady clock, since the fixture's own clock stands still.
    // The condition is looked at before the deadline, so one that already holds succeeds at once.
    // It runs on the test thread while the network thread works, so it should read only locked or
    // atomic state.
    template <class F> static bool wait_until(F&& done, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Every request server i received, over all its connections.
    std::vector<json> lines(size_t i) {
        // Joins the connections one after another, so the order is that of arrival within one
        // connection, not across several. The result is a copy that callers may change.
        std::vector<json> out;
        for (const auto& conn : servers[i]->requests())
            out.insert(out.end(), conn.begin(), conn.end());
        return out;
    }
    // Null params match any request of that method; anything else must be equal to the request's
    // params. The method is compared first because l is const: looking up "params" there requires
    // the key to exist, and this way only requests of the wanted method are asked for it.
    size_t count(size_t i, const std::string& method, const json& params = nullptr) {
        size_t n = 0;
        for (const json& l : lines(i))
            if (l.value("method", "") == method && (params.is_null() || l["params"] == params))
                ++n;
        return n;
    }
    // Names the server by the address and port it listens on, so i must be one that serve started.
    // Tests pump afterwards before they look at the outcome.
    void switch_to(size_t i) {
        network->set_parameters(kAddresses[i], std::to_string(servers[i]->port()), "t",
                                std::nullopt, true);
    }
    // An interface other than the main one.
    std::shared_ptr<zelvar::Interface> other_interface() {
        // Gives null while nothing but the main server is connected. Tests therefore put this call
        // into a pump condition first and use its result as a target afterwards.
        for (auto& i : network->get_interface_objects())
            if (i->server != network->main_server())
                return i;
        return nullptr;
    }

    zelvar::test::TempDir dir;
    // Its initialiser uses dir, so it has to be declared after dir.
    fs::path data = dir / "data";
    std::atomic<double> clock{2e9}; // after every synthetic header, so no tip lies in the future
    // The servers are built on this chain. Members are destroyed in reverse order, so declaring it
    // before them keeps it alive until they are gone.
    zelvar::test::FakeChain chain;
    // Entry i listens on kAddresses[i]; tests use the same index for both.
    std::vector<std::unique_ptr<IndexServer>> servers;
    std::shared_ptr<Network> network;
    // Set only by run_thread; tells TearDown whether there is a thread to stop and join.
    bool threaded = false;
    zelvar::Resolver old_resolver;
};

// ---------------------------------------------------------------------------------------------
// Events

struct EventLog {
    // seen and args grow together under this mutex, so args[i] holds the arguments of seen[i].
    // Tests read both without the lock, because by then the events have fired on the test thread
    // itself or on a thread already joined.
    std::mutex m;
    std::vector<std::string> seen; // "name:event"
    std::vector<EventArgs> args;
    void add(const std::string& name, const std::string& event, const EventArgs& a) {
        std::lock_guard l(m);
        seen.push_back(name + ":" + event);
        args.push_back(a);
    }
};
// The log is captured by reference, not shared as in recorder, so it must outlive any event that
// can still reach the callback.
zelvar::EventCallback logger(EventLog& log, std::string name) {
    return zelvar::make_event_callback(
        [&log, name](const std::string& event, const EventArgs& a) { log.add(name, event, a); },
        name);
}

// Registers three listeners for one event. The first removes itself while it runs and the second
// throws, yet the third is still called. The first firing thus logs three entries and the second
// two, without "self", which makes the five expected below.
TEST_F(RequestsTest, EventCallbacksRunInOrderOnTheFiringThreadAndEachOnItsOwn) {
    serve(1);
    start();
    EventLog log;
    std::thread::id caller;
    // Declared before the callback is made so that the lambda can name its own handle. It is
    // captured by reference and read only when the event fires, by which time it has been
    // assigned.
    zelvar::EventCallback self;
    self = zelvar::make_event_callback(
        [&](const std::string& event, const EventArgs& a) {
            log.add("self", event, a);
            caller = std::this_thread::get_id();
            network->unregister_callback(self); // the running call keeps its copy
        },
        "self");
    auto thrower = zelvar::make_event_callback(
        [&](const std::string& event, const EventArgs& a) {
            log.add("thrower", event, a);
            throw std::runtime_error("listener failed");
        },
        "thrower");
    network->register_callback(self, {"status"});
    network->register_callback(thrower, {"status"});
    network->register_callback(logger(log, "last"), {"status"});
    // Fires from a second thread to show where callbacks run. The join orders that thread's writes
    // to caller and to the log before the reads that follow.
    std::thread([&] { network->trigger_callback("status", std::string("connected")); }).join();
    EXPECT_NE(caller, std::this_thread::get_id());
    network->trigger_callback("status", "disconnected"); // a text literal arrives as a string
    EXPECT_EQ(log.seen, (std::vector<std::string>{"self:status", "thrower:status", "last:status",
                                                  "thrower:status", "last:status"}));
    EXPECT_EQ(zelvar::event_arg<std::string>(log.args.back(), 0, "status"), "disconnected");
    // Both the type and the position are checked: the single argument is a string, so asking for
    // an int throws, and position 1 lies past its end.
    EXPECT_THROW(zelvar::event_arg<int>(log.args.back(), 0, "status"), std::logic_error);
    EXPECT_THROW(zelvar::event_arg<std::string>(log.args.back(), 1, "status"), std::logic_error);

    // One occurrence leaves every list it is in.
    auto twice = logger(log, "twice");
    // List "a" now gets the handle twice and "b" once. A single unregister takes one entry from
    // each, so "a" goes from 2 to 1 and "b" from 1 to 0.
    network->register_callback(twice, {"a", "b"});
    network->register_callback(twice, {"a"});
    network->unregister_callback(twice);
    EXPECT_EQ(network->callback_listener_count("a"), 1u);
    EXPECT_EQ(network->callback_listener_count("b"), 0u);
    EXPECT_TRUE(network->has_callbacks("a"));
}

TEST_F(RequestsTest, LegacyEventsAndNotify) {
    serve(1);
    start();
    EventLog log;
    network->register_callback(logger(log, "new"), {"blockchain_updated", "wallet_updated"});
    // Without an "updated" listener the alias stays silent.
    network->trigger_callback("blockchain_updated", std::pair<int, int>(5, 6));
    // Capture starts before "old" is registered, because the registration itself already prints a
    // warning that is counted further down.
    VerboseCapture capture;
    network->register_callback(logger(log, "old"), {"updated", "verified"});
    network->trigger_callback("blockchain_updated", std::pair<int, int>(5, 6));
    network->trigger_callback("wallet_updated", 1);
    // The alias drops the first argument and packs the other four into one tuple: 0, "ab", 7, 3,
    // 1234 arrives at "verified" as the single value ("ab", 7, 3, 1234).
    network->trigger_callback("verified2", 0, std::string("ab"), 7, 3, int64_t{1234});
    network->notify("updated");
    const std::string out = capture.finish();
    // The first entry dates from before "old" was registered and so has no "updated" beside it.
    // After that each new event is logged before its alias. The last "updated" comes from notify,
    // which fires the old name directly.
    EXPECT_EQ(log.seen, (std::vector<std::string>{
                            "new:blockchain_updated", "new:blockchain_updated", "old:updated",
                            "new:wallet_updated", "old:updated", "old:verified", "old:updated"}));
    // Entry 5 is "old:verified" and entry 6 the "updated" fired by notify, which carries no
    // arguments.
    ASSERT_EQ(log.args[5].size(), 1u);
    EXPECT_EQ(
        (zelvar::event_arg<std::tuple<std::string, int, int, int64_t>>(log.args[5], 0, "verified")),
        std::make_tuple(std::string("ab"), 7, 3, int64_t{1234}));
    EXPECT_TRUE(log.args[6].empty());
    for (const char* warning :
         {"Warning: Legacy 'updated' callback is deprecated, it is recommended that you instead "
          "use: 'blockchain_updated' and/or 'wallet_updated'. Please update your code.",
          "Warning: Legacy 'verified' callback is deprecated, it is recommended that you instead "
          "use: 'verified2'. Please update your code."})
        EXPECT_NE(out.find(warning), std::string::npos) << out;
    // Registration and the direct firing by notify: two; the aliases fired none.
    size_t n = 0;
    // Counts matches by resuming one character past the last one found, so the loop moves forward
    // until nothing is left.
    for (size_t at = out.find("Legacy 'updated'"); at != std::string::npos;
         at = out.find("Legacy 'updated'", at + 1))
        ++n;
    EXPECT_EQ(n, 2u);

    // notify takes just the event name and supplies the current value as the argument. No pass has
    // run yet, so the status is "connecting" and the fee map is empty. A name it does not know
    // throws.
    network->register_callback(logger(log, "values"), {"status", "fee", "interfaces"});
    network->notify("status");
    EXPECT_EQ(zelvar::event_arg<std::string>(log.args.back(), 0, "status"), "connecting");
    network->notify("fee");
    EXPECT_TRUE((zelvar::event_arg<std::map<int, int64_t>>(log.args.back(), 0, "fee").empty()));
    EXPECT_EQ(zelvar::test::error_of<std::logic_error>([&] { network->notify("x"); }),
              "unexpected trigger key x");
}

TEST_F(RequestsTest, AWalletsEventReachesAListenerWithTheWalletFirst) {
    serve(1);
    start();
    // The payment event comes out of the wallet's own calls, so no pass of the network is run in
    // this test.
    auto w = zelvar::test::TestDeterministicWallet::create(100);
    const zelvar::Address a = w->get_receiving_addresses()[0];
    EventLog log;
    network->register_callback(logger(log, "gui"), {"payment_received"});
    w->set_network(network);
    w->set_receive_request(a, json{{"status", 7}});
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'e'), 0, zelvar::test::test_pubkey(7)).add_output(a, 1000);
    // The history names the transaction at height 90 and the next call delivers its body. Across
    // both calls the listener must hear of the payment exactly once.
    w->receive_history_callback(a, {{b.txid(), 90}}, {});
    w->receive_tx_callback(b.txid(), b.build(), 90);
    // Detaches the wallet from the network before the log is examined.
    w->set_network(nullptr);
    ASSERT_EQ(log.seen, std::vector<std::string>{"gui:payment_received"});
    const EventArgs& args = log.args[0];
    EXPECT_EQ(
        (zelvar::event_arg<std::shared_ptr<zelvar::Abstract_Wallet>>(args, 0, "payment_received")),
        w);
    EXPECT_EQ(zelvar::event_arg<zelvar::Address>(args, 1, "payment_received"), a);
}

// ---------------------------------------------------------------------------------------------
// Requests and routing

TEST_F(RequestsTest, RequestsWithoutAServer) {
    serve(1);
    start();
    ASSERT_FALSE(network->is_connected());
    // Without a connection the target decides what happens: a random server gives no id, a call
    // that names no target throws, and MainServer, used below, accepts the request and keeps it
    // waiting.
    EXPECT_FALSE(network->queue_request("server.ping", json::array(), RandomServer{},
                                        recorder(std::make_shared<Answers>())));
    EXPECT_EQ(zelvar::test::error_of<std::logic_error>(
                  [&] { network->queue_request("server.ping", json::array({1})); }),
              "queue_request: No interface! (request=server.ping params=[1])");

    // Ten waiting client requests make the proof request wait its turn.
    auto answers = std::make_shared<Answers>();
    auto cb = recorder(answers);
    // Ids handed out while the requests wait. They are kept only to show further down that none of
    // them is what the server finally sees.
    std::vector<int64_t> ids;
    for (int i = 0; i < 9; ++i)
        ids.push_back(*network->queue_request("blockchain.scripthash.get_balance",
                                              json::array({sh_of(i)}), MainServer{}, cb));
    // Nine balance requests are waiting, so this one is accepted as the tenth. With ten waiting,
    // the next proof request is refused and has to be asked for again later.
    ASSERT_TRUE(network->get_merkle_for_transaction(std::string(64, 'a'), 5, cb));
    EXPECT_FALSE(network->get_merkle_for_transaction(std::string(64, 'b'), 5, cb));
    EXPECT_FALSE(network->is_up_to_date());

    // They go out, under new ids, once a server is main.
    ASSERT_TRUE(pump([&] { return answers->size() == 10; }));
    EXPECT_EQ(count(0, "blockchain.scripthash.get_balance"), 9u);
    EXPECT_EQ(count(0, "blockchain.transaction.get_merkle"), 1u);
    // Looks through all that the server received, the connection's own requests included, and
    // finds none of the ids given out at queueing time.
    for (const json& l : lines(0))
        EXPECT_EQ(std::count(ids.begin(), ids.end(), l["id"].get<int64_t>()), 0) << l;
    EXPECT_EQ(answers->at(0).method, "blockchain.scripthash.get_balance");
    EXPECT_EQ(answers->at(0).result, (json{{"confirmed", 0}, {"unconfirmed", 0}}));
    EXPECT_TRUE(network->is_up_to_date());
}

TEST_F(RequestsTest, AnAnswerFromAnotherServerIsAnAdvisory) {
    serve(2);
    // An empty command line leaves out "oneserver", so the second server gets connected as well.
    start(json::object());
    ASSERT_TRUE(pump([&] { return network->is_connected() && other_interface(); }));
    auto answers = std::make_shared<Answers>();
    VerboseCapture capture;
    // A target can be one given interface. The answer still reaches the callback though that
    // server is not main; the log line is what marks it as an advisory.
    ASSERT_TRUE(
        network->queue_request("server.ping", json::array(), other_interface(), recorder(answers)));
    ASSERT_TRUE(pump([&] { return answers->size() == 1; }));
    std::string out = capture.finish();
    EXPECT_NE(out.find("advisory: response from non-primary " + servers[1]->key()),
              std::string::npos)
        << out;
    // A random target reaches a connected server.
    ASSERT_TRUE(
        network->queue_request("server.ping", json::array(), RandomServer{}, recorder(answers)));
    EXPECT_TRUE(pump([&] { return answers->size() == 2; }));
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

TEST_F(RequestsTest, SubscriptionsAreCachedFromTheMainServerOnly) {
    serve(2);
    start(json::object());
    ASSERT_TRUE(pump([&] { return network->is_connected() && other_interface(); }));
    const std::string sh = sh_of(1);
    auto first = std::make_shared<Answers>(), second = std::make_shared<Answers>();
    network->subscribe_to_scripthashes({sh}, recorder(first));
    // The first subscriber causes the one real request. Its null result is the status the server
    // gives for this hash, and it is the value later subscribers are compared against.
    ASSERT_TRUE(pump([&] { return first->size() == 1; }));
    EXPECT_EQ(first->at(0).params, json::array({sh}));
    EXPECT_TRUE(first->at(0).result.is_null());

    VerboseCapture capture;
    network->subscribe_to_scripthashes({sh}, recorder(second));
    // One pass is enough for the second subscriber, because its answer comes from the cache and no
    // round trip to the server is needed.
    network->run_pass();
    EXPECT_NE(capture.finish().find("cache hit"), std::string::npos);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->at(0).result, first->at(0).result);
    EXPECT_EQ(count(0, "blockchain.scripthash.subscribe"), 1u);

    // A status from a server that is not main reaches the callbacks, not the cache.
    network->queue_request("blockchain.scripthash.subscribe", json::array({sh}), other_interface());
    // Waits until the second server has received the subscription before the test pushes a made-up
    // status over its connection.
    ASSERT_TRUE(pump([&] { return count(1, "blockchain.scripthash.subscribe") == 1; }));
    servers[1]->send_line(
        json({{"method", "blockchain.scripthash.subscribe"}, {"params", {sh, "feed"}}}).dump());
    // first already holds one answer; the second server's reply and the pushed "feed" bring it to
    // three. Both subscribers hear the push, as callbacks are found by hash, whichever server sent
    // it.
    ASSERT_TRUE(pump(
        [&] { return first->size() >= 3 && second->at(second->size() - 1).result == "feed"; }));
    // A third subscriber reveals what the cache holds: it gets null, the main server's status, and
    // not "feed". The main server has still been asked only once.
    auto third = std::make_shared<Answers>();
    network->subscribe_to_scripthashes({sh}, recorder(third));
    ASSERT_TRUE(pump([&] { return third->size() == 1; }));
    EXPECT_TRUE(third->at(0).result.is_null());
    EXPECT_EQ(count(0, "blockchain.scripthash.subscribe"), 1u);
}

TEST_F(RequestsTest, TheLastCallbackToLeaveUnsubscribes) {
    serve(1);
    start();
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    const std::vector<std::string> hashes = {sh_of(1), sh_of(2)};
    auto a = std::make_shared<Answers>(), b = std::make_shared<Answers>();
    auto cb_a = recorder(a), cb_b = recorder(b);
    network->subscribe_to_scripthashes(hashes, cb_a);
    ASSERT_TRUE(pump([&] { return a->size() == 2; }));
    network->subscribe_to_scripthashes(hashes, cb_b);
    ASSERT_TRUE(pump([&] { return b->size() == 2; }));

    // cb_b still holds both hashes, so no unsubscribe may go out. The three passes give a wrong
    // one the chance to show up.
    network->unsubscribe_from_scripthashes(hashes, cb_a);
    pump([] { return false; }, 3);
    EXPECT_EQ(count(0, "blockchain.scripthash.unsubscribe"), 0u);
    VerboseCapture capture;
    network->unsubscribe_from_scripthashes(hashes, cb_b);
    // With the last callback gone, one request per hash is sent, two in all, although the log
    // mentions them in a single line.
    ASSERT_TRUE(pump([&] { return count(0, "blockchain.scripthash.unsubscribe") == 2; }));
    EXPECT_NE(capture.finish().find("Sending unsub for 2 scripthash(es) ..."), std::string::npos);
    for (const std::string& sh : hashes)
        EXPECT_EQ(count(0, "blockchain.scripthash.unsubscribe", json::array({sh})), 1u);

    // Forgotten with the cache: a new subscriber asks the server again, and pushes for the old
    // subscription reach no one.
    servers[0]->notify_status(hashes[0]);
    auto c = std::make_shared<Answers>();
    network->subscribe_to_scripthashes({hashes[0]}, recorder(c));
    ASSERT_TRUE(pump([&] { return c->size() == 1; }));
    // One request comes from cb_a's call and one from the new subscriber. cb_b was served without
    // asking, and would have been the only reason for a different number.
    EXPECT_EQ(count(0, "blockchain.scripthash.subscribe", json::array({hashes[0]})), 2u);
    EXPECT_EQ(a->size(), 2u);
    EXPECT_EQ(b->size(), 2u);
}

TEST_F(RequestsTest, CancelAndUnsubscribeRemoveOnlyTheirHandle) {
    serve(1);
    // The delay opens a window in which a ping has been written but not answered, which the third
    // part of this test needs.
    servers[0]->delay("server.ping", 300ms);
    start();
    auto a = std::make_shared<Answers>(), other = std::make_shared<Answers>();
    auto cb_a = recorder(a, "a"), cb_other = recorder(other, "other");
    const json p1 = json::array({sh_of(1)}), p2 = json::array({sh_of(2)});
    // Before any server: two table entries and a pending batch of the handle, and another's.
    network->queue_request("blockchain.scripthash.get_balance", p1, MainServer{}, cb_a);
    network->queue_request("blockchain.scripthash.get_balance", p2, MainServer{}, cb_a);
    network->queue_request("blockchain.scripthash.get_balance", p1, MainServer{}, cb_other);
    network->send(
        {{"blockchain.scripthash.get_history", p1}, {"blockchain.scripthash.get_balance", p1}},
        cb_a);
    // Removes the handle's p1 balance request from the table and also the one inside its batch.
    // Left over are p2 and the history request of cb_a, and the p1 balance of cb_other. Hence two
    // answers for a, one for other, two balance requests at the server and one history request.
    network->cancel_requests(cb_a, std::string("blockchain.scripthash.get_balance"), p1);
    ASSERT_TRUE(pump([&] { return other->size() == 1 && a->size() == 2; }));
    EXPECT_EQ(count(0, "blockchain.scripthash.get_balance"), 2u); // p2 of a, p1 of other
    EXPECT_EQ(count(0, "blockchain.scripthash.get_history"), 1u);
    // The queued request is answered ahead of the one from the batch, so p2 comes first.
    EXPECT_EQ(a->at(0).params, p2);

    // An emptied batch is dropped; the other handle keeps its requests.
    network->send({{"blockchain.scripthash.get_history", p2}}, cb_a);
    network->send({{"blockchain.scripthash.get_history", p2}}, cb_other);
    // Without a method and params the call removes whatever the handle has waiting. Its batch had
    // a single request and so vanishes, while the equal batch of cb_other goes out and brings that
    // one to two answers.
    network->cancel_requests(cb_a);
    ASSERT_TRUE(pump([&] { return other->size() == 2; }));
    EXPECT_EQ(a->size(), 2u);

    // A request already written still gets its answer, which reaches no callback.
    network->queue_request("server.ping", json::array(), MainServer{}, cb_a);
    // Waits until the server has the ping, so that the cancel below meets a request that can no
    // longer be held back.
    ASSERT_TRUE(pump([&] { return count(0, "server.ping") == 1; }));
    network->cancel_requests(cb_a);
    EXPECT_TRUE(network->is_up_to_date());
    // The window of 500 ms is longer than the 300 ms delay of the answer; it closes earlier if 100
    // passes are used up. The count of a must stay at two.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    pump([&] { return std::chrono::steady_clock::now() > until; }, 100);
    EXPECT_EQ(a->size(), 2u);

    // unsubscribe drops the handle from every subscription.
    network->subscribe_to_scripthashes({sh_of(3), sh_of(4)}, cb_a);
    network->subscribe_to_scripthashes({sh_of(3)}, cb_other);
    // a had two answers and gets one status for each of its two hashes, making four; other had two
    // and gets one, making three.
    ASSERT_TRUE(pump([&] { return a->size() == 4 && other->size() == 3; }));
    network->unsubscribe(cb_a);
    // Both hashes change, but only cb_other is left, and only on the first of them, so one more
    // answer is expected in total. The extra passes let the second push be read before a is
    // checked.
    servers[0]->notify_status(sh_of(3));
    servers[0]->notify_status(sh_of(4));
    ASSERT_TRUE(pump([&] { return other->size() == 4; }));
    pump([] { return false; }, 3);
    EXPECT_EQ(a->size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// A new main server

TEST_F(RequestsTest, ANewMainServerGetsTheWaitingRequestsAndLiveSubscriptions) {
    serve(2);
    start(json::object());
    // The servers have to be in known roles, the first one main and both connected, before
    // requests are laid out for the switch.
    ASSERT_TRUE(pump([&] {
        return network->main_server() == servers[0]->key() && network->get_interfaces().size() == 2;
    }));
    auto live = std::make_shared<Answers>(), gone = std::make_shared<Answers>();
    auto cb_gone = recorder(gone);
    network->subscribe_to_scripthashes({sh_of(10)}, recorder(live));
    network->subscribe_to_scripthashes({sh_of(11)}, cb_gone);
    ASSERT_TRUE(pump([&] { return live->size() == 1 && gone->size() == 1; }));
    // Removes the handle without unsubscribing at the server, so the entry for sh_of(11) stays
    // behind with no callback. That is the one the log later counts as defunct.
    network->unsubscribe(cb_gone);

    // Unanswered requests stay in the table, so they are still open when the main server changes.
    servers[0]->silence("blockchain.scripthash.get_balance");
    auto waiting = std::make_shared<Answers>();
    std::vector<int64_t> old_ids;
    for (uint32_t i = 0; i < 3; ++i)
        old_ids.push_back(*network->queue_request("blockchain.scripthash.get_balance",
                                                  json::array({sh_of(i)}), MainServer{},
                                                  recorder(waiting)));
    ASSERT_TRUE(pump([&] { return count(0, "blockchain.scripthash.get_balance") == 3; }));
    // Header requests belong to the chain's own logic, whichever server is main.
    const auto requests_of_second = [&] {
        std::vector<json> out;
        // lines returns a fresh copy that lives as long as the loop, so its elements may be moved
        // out.
        for (json& line : lines(1))
            if (line.value("method", "").rfind("blockchain.block.", 0) != 0)
                out.push_back(std::move(line));
        return out;
    };
    // The second server has had its version and tip requests only.
    ASSERT_TRUE(pump([&] { return requests_of_second().size() == 2; }));
    const size_t before = 2;

    VerboseCapture capture;
    switch_to(1);
    // The three waiting requests are answered by the new server, and the live subscriber receives
    // a second status because its hash is subscribed again there.
    ASSERT_TRUE(pump([&] { return waiting->size() == 3 && live->size() == 2; }));
    const std::string out = capture.finish();
    std::vector<json> got = requests_of_second();
    // Eight new requests: three that were waiting, four that ask the server about itself, and one
    // live subscription.
    ASSERT_EQ(got.size(), before + 8);
    std::vector<std::string> methods;
    for (size_t i = before; i < got.size(); ++i)
        methods.push_back(got[i]["method"]);
    // The order is part of the check: waiting requests go first, then the questions about the
    // server, then the subscriptions.
    EXPECT_EQ(methods, (std::vector<std::string>{
                           "blockchain.scripthash.get_balance", "blockchain.scripthash.get_balance",
                           "blockchain.scripthash.get_balance", "server.banner",
                           "server.donation_address", "server.peers.subscribe",
                           "blockchain.relayfee", "blockchain.scripthash.subscribe"}));
    for (size_t i = 0; i < 3; ++i) {
        // The waiting requests keep their order and params but are sent under new ids, above the
        // last id given out before the switch.
        EXPECT_EQ(got[before + i]["params"], json::array({sh_of(static_cast<uint32_t>(i))}));
        EXPECT_GT(got[before + i]["id"].get<int64_t>(), old_ids.back());
    }
    // Only sh_of(10) is subscribed again; sh_of(11) has no callback left and is dropped.
    EXPECT_EQ(got.back()["params"], json::array({sh_of(10)}));
    EXPECT_NE(out.find("3 request(s), 1 subscription(s), 1 defunct subscription(s)"),
              std::string::npos)
        << out;
}

// The relay fee comes from the digits the server wrote, never through a rounded double.
TEST_F(RequestsTest, RelayFeeFromTheExactDecimal) {
    serve(2);
    start(json::object());
    ASSERT_TRUE(pump([&] { return network->get_interfaces().size() == 2; }));
    ASSERT_TRUE(pump([&] { return network->relay_fee() == 1000; })); // the fixture's 0.00001
    struct Row {
        const char* answer;
        std::optional<int64_t> fee; // absent: unchanged, bad data
    };
    // An answer in coins is turned into units of 0.00000001: "1e-05" gives 1000 and "0.00000029"
    // gives 29. "0.000010005" would be 1000.5 units and yields 1000. A number in quotes, a boolean
    // and a number too large for the result leave the fee as it was.
    const Row rows[] = {{"1e-05", 1000},     {"0.00000029", 29},    {"0.00000003", 3},
                        {"0.00000546", 546}, {"0.000010005", 1000}, {"0", 0},
                        {"\"0.00001\"", {}}, {"true", {}},          {"1e300", {}}};
    size_t target = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        // Starts at 0, the index of the current main server, so the first row goes to server 1 and
        // the next back to 0. Each row thus causes a real switch, and it is the switch that makes
        // the network ask for the relay fee again.
        target = 1 - target;
        const std::optional<int64_t> before = network->relay_fee();
        // The reply has to be in place before the switch, because the switch triggers the
        // question.
        servers[target]->override_reply("blockchain.relayfee",
                                        {{"result", json::parse(row.answer)}});
        VerboseCapture capture;
        switch_to(target);
        // Answered in order: the ping's answer comes after the relay fee's.
        auto ping = std::make_shared<Answers>();
        network->queue_request("server.ping", json::array(), MainServer{}, recorder(ping));
        ASSERT_TRUE(pump([&] { return ping->size() == 1; }));
        const std::string out = capture.finish();
        EXPECT_EQ(network->main_server(), servers[target]->key());
        // The test is whether the optional holds a value, not whether that value is zero, so the
        // row "0" expects a fee of 0 and not the previous one.
        EXPECT_EQ(network->relay_fee(), row.fee ? row.fee : before);
        // Compares two truth values, so the complaint must appear for the bad rows and must be
        // absent for the good ones.
        EXPECT_EQ(out.find("bad server data in blockchain.relayfee:") != std::string::npos,
                  !row.fee)
            << out;
    }
}

// Server texts are kept as sent: cut at 16384 code points, never interpreted. A peer list
// becomes the server list.
TEST_F(RequestsTest, WhatTheMainServerTellsOfItselfAndItsPeers) {
    // One code point more than the limit, each two bytes long in UTF-8: 32770 bytes in all. Cut
    // after 16384 code points, 32768 bytes remain; a limit counted in bytes would give a different
    // size.
    std::string long_banner;
    for (int i = 0; i < 16385; ++i)
        long_banner += "\xc3\xa9"; // é
    const std::string donation = "<a href='x'>bitcoincash:qq</a> & more";
    serve(1, [&](size_t, zelvar::test::IndexServerOptions& o) {
        o.banner = long_banner;
        o.donation_address = donation;
        o.peers = json::array({json::array({"192.0.2.7", "peer.example", {"v1.4", "t50001"}})});
    });
    start();
    EventLog log, servers_log;
    // Registered before the first pass, so the events of the first connection cannot be missed.
    network->register_callback(logger(log, "gui"), {"banner"});
    network->register_callback(logger(servers_log, "gui"), {"servers"});
    // The banner, the peer list and the donation address come as separate answers, so the loop
    // waits until all three are there.
    ASSERT_TRUE(pump([&] {
        return !log.seen.empty() && !servers_log.seen.empty() &&
               network->get_donation_address() == donation;
    }));
    const auto& peers = zelvar::event_arg<zelvar::Hostmap>(servers_log.args[0], 0, "servers");
    ASSERT_TRUE(peers.count("peer.example"));
    // The feature "t50001" is split into its letter and its port, giving the entry "t" with
    // "50001". The name itself would not resolve under the fixture's resolver.
    EXPECT_EQ(peers.at("peer.example").at("t"), "50001");
    EXPECT_TRUE(network->get_servers().count("peer.example"));
    const std::string& got = zelvar::event_arg<std::string>(log.args[0], 0, "banner");
    EXPECT_EQ(got.size(), 32768u);
    EXPECT_EQ(got, long_banner.substr(0, 32768));
    EXPECT_EQ(network->banner(), got);
    EXPECT_EQ(network->get_donation_address(), donation);
}

// ---------------------------------------------------------------------------------------------
// Broadcast messages

TEST(BroadcastMessages, EachRuleGivesItsFixedMessage) {
    // Plain TEST without the fixture, because the function under test is static and needs no
    // network. The texts that several rows share are named here. They are compared whole, so a
    // change of wording in the code must be repeated here.
    const std::string missing = "Transaction could not be broadcast due to missing, "
                                "already-spent, or otherwise invalid inputs.";
    const std::string low_fee = "The transaction was rejected due to paying insufficient fees.";
    const std::string congested = "The transaction was rejected due to paying insufficient fees "
                                  "(possibly due to network congestion).";
    const std::string script = "The transaction was rejected due to an error in script execution.";
    const std::string large = "The transaction was rejected because it is too large (in bytes).";
    const std::string range = "The transaction was rejected because its amounts are out of range.";
    const std::string fee = "The transaction was rejected because it pays a negative or huge fee.";
    const std::string nulls =
        "The transaction was rejected because it contains null or duplicate inputs.";
    const std::string empty = "The transaction was rejected because it is has no inputs or no "
                              "outputs.";
    const std::string nonfinal = "The transaction was rejected because it is not considered final "
                                 "according to network rules.";
    const std::string sigops = "The transaction was rejected because it contains too many "
                               "signature-check opcodes.";
    const std::string in_mempool = "The transaction already exists in the server's mempool.";
    // The left side is what a server may send: a string, an object with a "message", or null.
    // Rules look for a part of the text, so a prefix such as "66: " does no harm. Where two rules
    // could apply, their order decides: "64: dust; Missing inputs" gives the dust message. Null
    // and unknown texts fall through to the general message.
    const std::pair<json, std::string> rows[] = {
        {"dust", "Transaction could not be broadcast due to dust outputs (dust threshold is 546 "
                 "satoshis)."},
        {"64: dust; Missing inputs", "Transaction could not be broadcast due to dust outputs "
                                     "(dust threshold is 546 satoshis)."},
        {"Missing inputs", missing},
        {"Inputs unavailable", missing},
        {"bad-txns-inputs-spent", missing},
        {"bad-txns-inputs-missingorspent", missing},
        {"transaction already in block chain", "The transaction already exists in the blockchain."},
        {"insufficient priority", low_fee},
        {"rate limited free transaction", low_fee},
        {"66: min relay fee not met", low_fee},
        {"mempool min fee not met", congested},
        {"mempool full", congested},
        {"bad-txns-premature-spend-of-coinbase",
         "Transaction could not be broadcast due to an attempt to spend a coinbase input before "
         "maturity."},
        {"txn-already-in-mempool", in_mempool},
        {"txn-already-known", in_mempool},
        {json{{"code", -26}, {"message", "txn-mempool-conflict"}},
         "The transaction conflicts with a transaction already in the server's mempool."},
        {"too-long-mempool-chain", "The transaction was rejected due to having too many mempool "
                                   "ancestors. Wait for confirmations and try again."},
        {"bad-txns-nonstandard-inputs",
         "The transaction was rejected due to its use of non-standard inputs."},
        {"absurdly-high-fee",
         "The transaction was rejected because it specifies an absurdly high fee."},
        {"non-mandatory-script-verify-flag (Signature must be zero)", script},
        {"mandatory-script-verify-flag-failed (push larger than necessary)",
         "The transaction was rejected due to a non-minimal data push"},
        {"upgrade-conditional-script-failure", script},
        {"tx-size", large},
        {"bad-txns-oversize", large},
        {"scriptsig-size",
         "The transaction was rejected because it contains a script that is too large."},
        {"scriptpubkey",
         "The transaction was rejected because it contains a non-standard output script."},
        {"bare-multisig",
         "The transaction was rejected because it contains a bare multisig output."},
        {"multi-op-return",
         "The transaction was rejected because it contains multiple OP_RETURN outputs."},
        {"scriptsig-not-pushonly",
         "The transaction was rejected because it contains non-push-only script sigs."},
        {"bad-txns-nonfinal", nonfinal},
        {"non-BIP68-final", nonfinal},
        {"bad-txns-too-many-sigops", sigops},
        {"bad-txn-sigops", sigops},
        {"bad-txns-inputvalues-outofrange", range},
        {"bad-txns-vout-negative", range},
        {"bad-txns-vout-toolarge", range},
        {"bad-txns-txouttotal-toolarge", range},
        {"bad-txns-in-belowout", fee},
        {"bad-txns-fee-outofrange", fee},
        {"bad-tx-coinbase", "The transaction was rejected because it is a coinbase transaction."},
        {"bad-txns-prevout-null", nulls},
        {"bad-txns-inputs-duplicate", nulls},
        {"bad-txns-vin-empty", empty},
        {"bad-txns-vout-empty", empty},
        {"bad-txns-undersize", "The transaction was rejected because it is too small."},
        {"version", "The transaction was rejected because it uses a non-standard version."},
        {"TX decode failed", "The transaction could not be decoded."},
        {"something else entirely", "An error occurred broadcasting the transaction"},
        {json(nullptr), "An error occurred broadcasting the transaction"},
    };
    for (const auto& [error, message] : rows)
        EXPECT_EQ(Network::transmogrify_broadcast_response_for_gui(error), message) << error;
}

// ---------------------------------------------------------------------------------------------
// Blocking questions on a running network

TEST_F(RequestsTest, BroadcastOutcomes) {
    serve(1);
    start();
    run_thread();
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'c'), 0, zelvar::test::test_pubkey(3))
        .add_output(zelvar::test::foreign_address(5), 5000);
    const auto tx = b.build();
    // The two forms report differently: broadcast_transaction2 returns the id or throws, while
    // broadcast_transaction returns a flag with either the id or a text that starts with "error:
    // ".
    EXPECT_EQ(network->broadcast_transaction2(*tx), b.txid());
    EXPECT_EQ(network->broadcast_transaction(*tx), std::make_pair(true, b.txid()));

    // A server error becomes the fixed message; the server's text only in server_msg.
    const std::string missing = "Transaction could not be broadcast due to missing, "
                                "already-spent, or otherwise invalid inputs.";
    servers[0]->override_reply("blockchain.transaction.broadcast",
                               {{"error", "bad-txns-inputs-missingorspent ZZMARK"}});
    // Caught by hand because the test needs the exception's server_msg as well as its text. The
    // mark ZZMARK sits only in the server's text, so the exact comparison shows that none of that
    // text slips into the message.
    try {
        network->broadcast_transaction2(*tx);
        ADD_FAILURE() << "no error";
    } catch (const zelvar::ServerErrorResponse& e) {
        EXPECT_EQ(std::string(e.what()), missing);
        EXPECT_EQ(e.server_msg, "bad-txns-inputs-missingorspent ZZMARK");
    }
    servers[0]->override_reply("blockchain.transaction.broadcast",
                               {{"error", "bad-txns-inputs-missingorspent ZZMARK"}});
    EXPECT_EQ(network->broadcast_transaction(*tx), std::make_pair(false, "error: " + missing));

    // Another id: broadcast, but not what was signed.
    const std::string mismatch = "Server response does not match signed transaction ID.";
    // The server now answers with an id other than the transaction's own. That counts as a failure
    // too, and the id received is kept in server_msg.
    servers[0]->set_fault(zelvar::test::Fault::BroadcastWrongTxid);
    try {
        network->broadcast_transaction2(*tx);
        ADD_FAILURE() << "no error";
    } catch (const zelvar::TxHashMismatch& e) {
        EXPECT_EQ(std::string(e.what()), mismatch);
        EXPECT_TRUE(e.server_msg.is_string());
        EXPECT_NE(e.server_msg, b.txid());
    }
    EXPECT_EQ(network->broadcast_transaction(*tx), std::make_pair(false, "error: " + mismatch));
    servers[0]->clear_faults();

    // With a callback: at once, and the callback gets the raw answer.
    auto answers = std::make_shared<Answers>();
    // The returned false is no verdict here, since the call does not wait for the server. The
    // callback later gets the answer as a ServerResponse.
    EXPECT_FALSE(network->broadcast_transaction(*tx, recorder(answers)));
    ASSERT_TRUE(wait_until([&] { return answers->size() == 1; }));
    EXPECT_EQ(answers->at(0).result, b.txid());
    EXPECT_EQ(answers->at(0).method, "blockchain.transaction.broadcast");

    // With no answer coming, both forms end after 0.2 s. The check that follows shows that the
    // timed-out requests do not stay in the table.
    servers[0]->silence("blockchain.transaction.broadcast");
    EXPECT_EQ(zelvar::test::error_of<zelvar::TimeoutException>(
                  [&] { network->broadcast_transaction2(*tx, 0.2); }),
              "Server did not answer");
    EXPECT_EQ(network->broadcast_transaction(*tx, {}, 0.2),
              std::make_pair(false, std::string("error: Server did not answer")));
    EXPECT_TRUE(network->is_up_to_date());
}

TEST_F(RequestsTest, SynchronousQuestions) {
    serve(1);
    const zelvar::Address paid = zelvar::test::foreign_address(21);
    // Paid before the network starts. The amount appears as unconfirmed in the balance below,
    // since no block holds the payment.
    const std::string txid = chain.pay(paid.to_script(), 7000);
    start();
    run_thread();
    EXPECT_EQ(network->synchronous_get(
                  {"blockchain.scripthash.get_balance", json::array({paid.to_scripthash_hex()})}),
              (json{{"confirmed", 0}, {"unconfirmed", 7000}}));
    try {
        network->synchronous_get(
            {"blockchain.transaction.get", json::array({std::string(64, '0')})});
        ADD_FAILURE() << "no error";
    } catch (const zelvar::ServerError& e) {
        // The exception's text is derived from the server's error, which is kept whole in
        // server_msg.
        EXPECT_EQ(std::string(e.what()), zelvar::error_text(e.server_msg));
        EXPECT_NE(std::string(e.what()).find("unknown transaction"), std::string::npos);
    }

    // Silence: the time-out, measured on the steady clock.
    servers[0]->silence("blockchain.scripthash.get_history");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(
        network->synchronous_get(
            {"blockchain.scripthash.get_history", json::array({paid.to_scripthash_hex()})}, 0.2),
        zelvar::TimeoutException);
    // Only a lower bound is checked, so a slow machine cannot fail it; returning before 200 ms
    // would.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

    // A late answer finds the caller gone and the table clean.
    servers[0]->delay("blockchain.scripthash.get_balance", 300ms);
    EXPECT_EQ(zelvar::test::error_of<zelvar::TimeoutException>([&] {
                  network->synchronous_get(
                      {"blockchain.scripthash.get_balance", json::array({sh_of(1)})}, 0.1);
              }),
              "Server did not answer");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(network->is_up_to_date());
    // One request from the start of the test and the one that timed out; a time-out causes no
    // repetition.
    EXPECT_EQ(count(0, "blockchain.scripthash.get_balance"), 2u);

    // From the network thread it refuses at once.
    struct Asker : zelvar::ThreadJob {
        // A plain pointer; the job is removed again below, before the fixture lets go of the
        // network.
        Network* network;
        std::promise<std::string> said;
        bool asked = false;
        void run() override {
            // A job may be run again on later passes, and a promise accepts a value only once. The
            // flag lets the first run through and turns the others into nothing.
            if (std::exchange(asked, true))
                return;
            said.set_value(zelvar::test::error_of<std::logic_error>([&] {
                network->synchronous_get({"server.ping", json::array()});
            }));
        }
    };
    auto asker = std::make_shared<Asker>();
    asker->network = network.get();
    auto said = asker->said.get_future();
    network->set_verified_checkpoint(true);
    network->add_jobs({asker});
    // Waits with a limit, so a job that is never run fails the test instead of blocking it in get.
    ASSERT_EQ(said.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(said.get(), "synchronous_get called from the network thread");
    network->remove_jobs({asker});
    // Nor under a wallet lock, which the network thread's callbacks need.
    {
        zelvar::WalletLock wallet_lock;
        // Held on the test thread, which would otherwise be allowed to ask. The refusal therefore
        // comes from the lock alone.
        zelvar::WalletGuard held(wallet_lock);
        try {
            network->synchronous_get({"server.banner", json::array()}, 1.0);
            ADD_FAILURE() << "no refusal under a wallet lock";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "synchronous_get called with a wallet lock held");
        }
    }

    // The raw transaction, by id with blanks around it, and the messages for failures.
    EXPECT_EQ(network->get_raw_tx_for_txid(" " + txid + " "),
              std::make_pair(true, *chain.tx_hex(txid)));
    // Server texts are recognised by a part of them. The row "daemon error: did not answer" shows
    // that these words, when sent by a server, give the general message and not the one for a real
    // time-out, which is checked after the loop.
    const std::pair<std::string, std::string> failures[] = {
        {"params[0] should be a transaction hash: 'x'", "Input data is not a transaction hash."},
        {"txid 12 is still in the process of being indexed now",
         "This server is still indexing transactions. You should switch to another server for "
         "now."},
        {"No such mempool transaction", "No such mempool or blockchain transaction exists."},
        {"daemon error: did not answer", "Could not retrieve transaction for the specified hash."},
        {"something else", "Could not retrieve transaction for the specified hash."},
    };
    for (const auto& [error, message] : failures) {
        servers[0]->override_reply("blockchain.transaction.get", {{"error", error}});
        EXPECT_EQ(network->get_raw_tx_for_txid(txid), std::make_pair(false, message)) << error;
    }
    servers[0]->silence("blockchain.transaction.get");
    EXPECT_EQ(
        network->get_raw_tx_for_txid(txid, 0.1),
        std::make_pair(false, std::string("The server did not answer; network may be down.")));
}

// The wallet's two seams against a real network: the sweep's look-ups and the input fetch.
TEST_F(RequestsTest, TheWalletSeamsWorkAgainstTheFixture) {
    serve(1);
    const zelvar::bytes secret(32, 0x21);
    const std::string pub = zelvar::public_key_from_private_key(secret, true);
    const zelvar::Address own = zelvar::Address::from_pubkey(std::string_view(pub));
    // The coin to be swept. It is paid to the address derived from the same key that the sweep
    // receives, so the look-up can find it from the key alone.
    const std::string funding = chain.pay(own.to_script(), 9000);
    start();
    run_thread();
    // Given only the private key, this asks the network for coins of its address and returns them
    // with the keys that sign them: one coin of 9000 and one key.
    auto [inputs, keys] = zelvar::Abstract_Wallet::sweep_preparations(
        {zelvar::serialize_privkey(secret, true, "p2pkh")}, *network);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].prevout_hash, funding);
    EXPECT_EQ(inputs[0].value, 9000);
    EXPECT_EQ(keys.size(), 1u);

    // The least a wallet must offer for the fetch: transactions it knows, a height and a network.
    struct Wallet : zelvar::TxFetchWallet {
        std::shared_ptr<Network> net;
        // Knows no transaction, so the input's value can only come from the server.
        std::optional<std::string> get_raw_tx(const std::string&) override { return {}; }
        int get_local_height() override { return 0; }
        std::shared_ptr<zelvar::TxFetchNetwork> network() override { return net; }
    };
    auto wallet = std::make_shared<Wallet>();
    wallet->net = network;
    zelvar::test::TxBuilder b;
    // Spends the coin found by the sweep, so the value the fetch reports can be compared with the
    // 9000 paid above.
    b.add_p2pkh_input(funding, *inputs[0].prevout_n, zelvar::test::test_pubkey(9))
        .add_output(zelvar::test::foreign_address(6), 8000);
    auto tx = b.build();
    std::promise<void> done;
    auto finished = done.get_future();
    // Called when the fetch is over. The promise takes a single value, so this also relies on
    // being called once.
    tx->fetch_input_data(wallet, [&] { done.set_value(); });
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    auto fetched = tx->fetched_inputs();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].value, 9000);
    EXPECT_TRUE(wait_until([&] { return network->is_up_to_date(); }));
}

// ---------------------------------------------------------------------------------------------
// Concurrency (run under the thread sanitizer by hand)

TEST_F(RequestsTest, TablesSurviveManyThreadsWhileTheNetworkRoutes) {
    serve(1);
    start();
    run_thread();
    // A lasting subscription set up before the load begins, so that the status pushes below have a
    // receiver throughout.
    auto subscribed = std::make_shared<Answers>();
    network->subscribe_to_scripthashes({sh_of(1), sh_of(2)}, recorder(subscribed));
    ASSERT_TRUE(wait_until([&] { return subscribed->size() >= 2; }));
    // Ends the pusher early once the workers are done.
    std::atomic<bool> stop{false};
    std::atomic<int> events{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        auto answers = std::make_shared<Answers>();
        for (int i = 0; i < 200; ++i)
            network->queue_request("blockchain.scripthash.get_balance", json::array({sh_of(i)}),
                                   MainServer{}, recorder(answers));
    });
    threads.emplace_back([&] {
        auto answers = std::make_shared<Answers>();
        for (int i = 0; i < 200; ++i)
            network->send({{"blockchain.scripthash.get_history", json::array({sh_of(i)})}},
                          recorder(answers));
    });
    threads.emplace_back([&] {
        // Three hashes take turns: two are also held by the lasting subscription and sh_of(0) is
        // not, so entries are shared with another callback as well as set up and dropped alone.
        // Odd rounds cancel the handle's requests, even ones unsubscribe it.
        for (int i = 0; i < 200; ++i) {
            auto cb = recorder(std::make_shared<Answers>());
            network->queue_request("server.ping", json::array(), MainServer{}, cb);
            network->subscribe_to_scripthashes({sh_of(i % 3)}, cb);
            if (i % 2)
                network->cancel_requests(cb);
            else
                network->unsubscribe_from_scripthashes({sh_of(i % 3)}, cb);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // Registers, fires and removes a listener of its own in each round. Each firing counts
            // at least once, so 200 rounds give at least 200 events; the network's own status and
            // banner events can only add to that.
            auto cb = zelvar::make_event_callback(
                [&](const std::string&, const EventArgs&) { ++events; });
            network->register_callback(cb, {"status", "banner"});
            network->trigger_callback("banner", std::string("b"));
            network->unregister_callback(cb);
        }
    });
    std::thread pusher([&] {
        // At most 100 pushes with 2 ms between them, so the network has incoming statuses to route
        // while the tables are being changed.
        for (int i = 0; i < 100 && !stop; ++i) {
            servers[0]->notify_status(sh_of(1));
            std::this_thread::sleep_for(2ms);
        }
    });
    // The workers are joined before stop is set, so the pusher is not cut short while they still
    // run.
    for (auto& t : threads)
        t.join();
    stop = true;
    pusher.join();
    EXPECT_GE(events.load(), 200);
    // The queued requests may take a while to be answered, hence the longer limit. Reaching this
    // state means no request was left open by the mixed cancels and answers.
    EXPECT_TRUE(wait_until([&] { return network->is_up_to_date(); }, 10s));
    // Shows that nothing thrown during the load has ended the network's thread.
    EXPECT_TRUE(network->is_running());
}

} // namespace
