// The server commands and notify against a local index server over a synthetic chain, with a
// network on its own thread and one server. Wallets stay offline; web hooks are a local HTTP
// server that records POSTs and can stall.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/commands/commands.h"
#include "zelvar/network/network.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvar::Address;
using zelvar::CallArgs;
using zelvar::Commands;
using zelvar::json;
using zelvar::Network;
using zelvar::test::HistoryFixture;
using zelvar::test::IndexServer;

using zelvar::test::wait_until;

// A web hook that records every POST and, while `stall` is set, holds each one that long.
class Recorder {
  public:
    struct Post {
        std::string content_type;
        json body;
    };
    Recorder() {
        http_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The post is recorded before the stall, and the lock is released at the end of
                // this block. A test can therefore see that a POST has arrived while its response
                // is still being held back.
                std::lock_guard l(m_);
                posts_.push_back({req.get_header_value("content-type"), json::parse(req.body)});
            }
            // The value is read once per request, so setting it to 0 later does not shorten a wait
            // that has already begun.
            if (auto d = stall.load(); d > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(d));
            res.set_content("ok", "text/plain");
        });
        // Binding happens before the thread starts, so the port is known by the time url() can be
        // called. The system picks a free port, which lets several recorders exist at once.
        port_ = http_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        while (!http_.is_running())
            std::this_thread::sleep_for(5ms);
    }
    // The stall is cleared first so that requests arriving late are not held. stop() then makes
    // listen_after_bind() return, without which the join would wait forever.
    ~Recorder() {
        stall = 0;
        http_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    // Returns a copy made under the lock, so a caller can loop over it while the handler adds more
    // posts.
    std::vector<Post> posts() {
        std::lock_guard l(m_);
        return posts_;
    }
    std::atomic<int> stall{0}; // milliseconds

  private:
    httplib::Server http_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<Post> posts_;
};

// Fixture that joins a synthetic chain, an index server on it, a running network and a Commands
// object without a wallet. The resolver and the chain parameters it installs are process-wide, so
// TearDown has to put them back for later tests.
class NetworkCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only hosts starting with "127." resolve, and every other name gets an empty list. No
        // test can reach a real server by accident.
        old_resolver = zelvar::set_resolver([](const std::string& host, int port) {
            if (host.rfind("127.", 0) != 0)
                return std::vector<zelvar::ResolvedAddress>{};
            return std::vector<zelvar::ResolvedAddress>{zelvar::numeric_address(host, port)};
        });
        zelvar::test::IndexServerOptions o;
        o.host = "127.0.0.2";
        server = std::make_unique<IndexServer>(chain, o);
        const std::string port = std::to_string(server->port());
        zelvar::Hostmap hostmap;
        // Both port entries carry the one port on which the local server listens.
        hostmap[o.host] = {{"t", port}, {"s", port}, {"pruning", "-"}, {"version", "1.4"}};
        zelvar::install_chain_params(zelvar::test::make_test_params(chain, hostmap));
        json cmdline = {{"oneserver", true}, {"zelvar_path", (dir / "data").string()}};
        config =
            zelvar::SimpleConfig::create(cmdline, {}, [] { return std::optional<fs::path>(); });
        config->set_key("server", server->key(), false);
        network = Network::create(
            config, zelvar::test::fixture_network_options([] { return 2e9; }, dir.path()));
        network->start();
        // The commands need a live connection. A fatal failure here keeps the test body from
        // running, while TearDown still runs and stops the network.
        ASSERT_TRUE(wait_until([&] { return network->is_connected(); }));
        cmds = std::make_unique<Commands>(config, nullptr, network);
    }
    // The commands are dropped first because they use the network. The network thread must have
    // ended before the resolver and the chain parameters change, since it may still be using them.
    // The server is a fixture member and outlives all of this.
    void TearDown() override {
        cmds.reset();
        network->stop();
        network->join();
        network.reset();
        zelvar::set_resolver(old_resolver);
        zelvar::set_mainnet();
    }
    // For commands that return something: value() throws if there is no result. Exceptions thrown
    // by the command itself pass through, and the tests of refused input depend on that.
    json run(const std::string& name, std::vector<json> args, std::map<std::string, json> kw = {}) {
        return cmds->call(name, CallArgs(std::move(args), std::move(kw))).value();
    }
    // Counts over all connections, so a reconnect does not hide earlier requests. Messages without
    // a method count as 0.
    size_t requests_of(const std::string& method) {
        size_t n = 0;
        for (const auto& conn : server->requests())
            for (const json& l : conn)
                n += l.value("method", "") == method;
        return n;
    }
    // A confirmed coin of `value` on `address`.
    std::string fund(const Address& address, int64_t value) {
        const std::string txid = chain.pay(address.to_script(), value);
        chain.mine();
        return txid;
    }

    zelvar::test::TempDir dir;
    zelvar::test::FakeChain chain;
    std::unique_ptr<IndexServer> server;
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::shared_ptr<Network> network;
    std::unique_ptr<Commands> cmds;
    zelvar::Resolver old_resolver;
};

TEST_F(NetworkCommands, Broadcast) {
    // The input spends a made-up coin, which is enough here because the test is about how the
    // server's reply is turned into a result.
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(std::string(64, 'c'), 0, zelvar::test::test_pubkey(3))
        .add_output(zelvar::test::foreign_address(5), 5000);
    EXPECT_EQ(run("broadcast", {b.hex()}), json::array({true, b.txid()}));

    const json error = "bad-txns-inputs-missingorspent";
    server->override_reply("blockchain.transaction.broadcast", {{"error", error}});
    // The server's error passes through the same rewording function that the command uses, so the
    // test fixes the "error: " prefix and the false flag but not the reworded text.
    EXPECT_EQ(
        run("broadcast", {b.hex()}),
        json::array({false, "error: " + Network::transmogrify_broadcast_response_for_gui(error)}));

    // The server now reports an id that differs from the one computed from the transaction. Having
    // no error in the reply is not enough for success: the ids must match.
    server->set_fault(zelvar::test::Fault::BroadcastWrongTxid);
    EXPECT_EQ(run("broadcast", {b.hex()}),
              json::array({false, "error: Server response does not match signed transaction ID."}));
}

TEST_F(NetworkCommands, GettransactionAsksOnlyForForeignIds) {
    HistoryFixture fx;
    // The fixture's own commands have no wallet, so a second object is made with the history
    // wallet and the same network.
    Commands with_wallet(config, fx.wallet, network);
    auto get = [&](const std::string& txid) {
        return with_wallet.call("gettransaction", CallArgs({txid})).value();
    };
    EXPECT_EQ(get(fx.h1).at("hex"), fx.t1->str());
    // The wallet's own transaction must be answered locally. A count of zero proves it, since the
    // server could give no sign of having been asked otherwise.
    EXPECT_EQ(requests_of("blockchain.transaction.get"), 0u);

    const std::string foreign = fund(zelvar::test::foreign_address(9), 7000);
    const json answer = get(foreign);
    // Parsing the returned hex and computing its id again checks that the bytes are those of the
    // requested transaction.
    EXPECT_EQ(zelvar::Transaction(answer.at("hex").get<std::string>()).txid(), foreign);
    EXPECT_EQ(requests_of("blockchain.transaction.get"), 1u);

    server->override_reply("blockchain.transaction.get", {{"result", ""}});
    // The replaced reply is noticed only because the foreign transaction is requested again: the
    // first answer was not kept.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { get(foreign); }), "Unknown transaction");
}

TEST_F(NetworkCommands, AddressQueriesReturnWhatTheServerServes) {
    const Address a = zelvar::test::foreign_address(11);
    const std::string txid = fund(a, 99001);
    // fund() has just mined the block holding the payment, so the current tip is the height of
    // that transaction.
    const int height = chain.height();
    // Balances come back as decimal coin amounts in text, 99001 / 100000000 = 0.00099001, while
    // the unspent list below keeps the integer 99001.
    EXPECT_EQ(run("getaddressbalance", {a.to_ui_string()}),
              (json{{"confirmed", "0.00099001"}, {"unconfirmed", "0"}}));
    const json hist = run("getaddresshistory", {a.to_ui_string()});
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0].at("tx_hash"), txid);
    EXPECT_EQ(hist[0].at("height"), height);
    const json utxos = run("getaddressunspent", {a.to_ui_string()});
    ASSERT_EQ(utxos.size(), 1u);
    EXPECT_EQ(utxos[0].at("value"), 99001);
    // The height is passed as text, the way it arrives from a command line, and must still be
    // accepted as a number.
    const json merkle = run("getmerkle", {txid, std::to_string(height)});
    EXPECT_EQ(merkle.at("block_height"), height);
    EXPECT_TRUE(merkle.at("merkle").is_array());
    EXPECT_TRUE(run("getservers", {}).contains(server->host()));
    EXPECT_EQ(run("getfeerate", {}), config->fee_per_kb());

    // A malformed balance is an error, not a value.
    server->override_reply("blockchain.scripthash.get_balance",
                           {{"result", {{"confirmed", "lots"}, {"unconfirmed", 0}}}});
    EXPECT_NE(zelvar::test::error_of<zelvar::Error>(
                  [&] { run("getaddressbalance", {a.to_ui_string()}); }),
              "");
}

TEST_F(NetworkCommands, SweepMovesEverythingMinusTheFee) {
    const zelvar::bytes secret(32, 0x21);
    // The key is exported as compressed, and the address below is built from the compressed public
    // key too. With a mismatch the sweep would look at another address and find no coin.
    const std::string wif = zelvar::serialize_privkey(secret, true, "p2pkh");
    const Address from =
        Address::from_pubkey(zelvar::bfh(zelvar::public_key_from_private_key(secret, true)));
    fund(from, 100000);
    // A foreign payee, written for the test chain.
    const std::string x = zelvar::test::foreign_address(30).to_ui_string();
    const json r = run("sweep", {wif, x}, {{"fee", "0.00001"}});
    zelvar::Transaction tx(r.at("hex").get<std::string>());
    ASSERT_EQ(tx.outputs().size(), 1u);
    // The fee of 0.00001 is 1000 units, so the single output gets 100000 - 1000 = 99000 and there
    // is no change.
    EXPECT_EQ(tx.outputs()[0].value, 99000);
    ASSERT_EQ(tx.inputs().size(), 1u);
    // The hex of a complete transaction does not carry the value of the coin it spends, yet a
    // Bitcoin Cash signature covers that value. It has to be filled in before the signatures can
    // be checked.
    tx.edit_inputs()[0].value = 100000;
    EXPECT_EQ(zelvar::test::signature_faults(tx), "");
    // 0.01 is 1000000 units, ten times the coin, so nothing would be left for the output.
    EXPECT_THROW(run("sweep", {wif, x}, {{"fee", "0.01"}}), zelvar::NotEnoughFunds);
    // A negative fee would make the output larger than the coin, so it is refused with the amount
    // quoted as typed.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] {
                  run("sweep", {wif, x}, {{"fee", "-0.001"}});
              }),
              "Invalid fee -0.001: must not be negative");
}

// Adds a web hook and a poster with a one-second time-out, short enough for a test to outwait. The
// poster is a process-wide instance, so the earlier one is kept and put back.
class NotifyCommand : public NetworkCommands {
  protected:
    void SetUp() override {
        NetworkCommands::SetUp();
        poster =
            std::make_shared<zelvar::NotifyPoster>(zelvar::NotifyPoster::DEFAULT_CAPACITY, 1000ms);
        poster->start();
        previous = zelvar::NotifyPoster::replace_instance(poster);
    }
    void TearDown() override {
        // The earlier instance returns before this poster stops, so new posts no longer go to one
        // that is shutting down. The base TearDown comes last because the network was started
        // first.
        zelvar::NotifyPoster::replace_instance(previous);
        poster->stop();
        poster->join();
        NetworkCommands::TearDown();
    }
    std::shared_ptr<zelvar::NotifyPoster> poster, previous;
    Recorder hook;
};

TEST_F(NotifyCommand, PostsEveryStatusWithTheAddressAsTyped) {
    const Address a = zelvar::test::foreign_address(21);
    fund(a, 5000);
    // Two spellings of one address, with and without the prefix. They share a script hash and so a
    // status, but each subscription must post the spelling its user typed.
    const std::string prefixed = a.to_full_string(Address::FMT_CASHADDR);
    const std::string plain = a.to_cashaddr();
    ASSERT_NE(plain, prefixed);
    EXPECT_EQ(run("notify", {plain, hook.url()}), true);
    EXPECT_EQ(run("notify", {prefixed, hook.url()}), true);
    // Subscribing posts the current status straight away, one post for each of the two
    // subscriptions.
    ASSERT_TRUE(wait_until([&] { return hook.posts().size() == 2; }));
    const json status = chain.status(a.to_scripthash_hex()).value();
    // A set, because the order of the two posts is not part of what is tested.
    std::set<std::string> typed;
    for (const auto& p : hook.posts()) {
        EXPECT_EQ(p.content_type, "application/json");
        EXPECT_EQ(p.body.at("status"), status);
        typed.insert(p.body.at("address").get<std::string>());
    }
    EXPECT_EQ(typed, (std::set<std::string>{plain, prefixed}));

    // A push of a new status posts again, for each subscription.
    chain.pay(a.to_script(), 6000);
    // The payment is not mined: an unconfirmed transaction is enough to change the status. Two
    // subscriptions add two posts to the first two, which makes four.
    ASSERT_TRUE(wait_until([&] { return hook.posts().size() == 4; }));
    const json pushed = chain.status(a.to_scripthash_hex()).value();
    EXPECT_EQ(hook.posts().back().body.at("status"), pushed);
}

TEST_F(NotifyCommand, AStalledHookHoldsNeitherTheNetworkNorItsQueue) {
    const Address a = zelvar::test::foreign_address(22);
    fund(a, 5000);
    zelvar::test::VerboseCapture log;
    // Three times the poster's time-out, so the poster gives up well before the hook would answer.
    hook.stall = 3000;
    EXPECT_EQ(run("notify", {a.to_ui_string(), hook.url()}), true);
    ASSERT_TRUE(wait_until([&] { return hook.posts().size() == 1; }));
    // The POST waits on the hook; the network still answers at once.
    EXPECT_EQ(run("getaddressbalance", {a.to_ui_string()}).at("confirmed"), "0.00005");
    EXPECT_EQ(hook.posts().size(), 1u);
    std::this_thread::sleep_for(1500ms); // past the poster's 1 s time-out
    // After 1.5 s the one-second limit has passed but the three-second stall has not. The log must
    // therefore show a time-out and no response. "imed out" matches with either a capital or a
    // small first letter.
    const std::string out = log.finish();
    EXPECT_NE(out.find("[notify]"), std::string::npos) << out;
    EXPECT_EQ(out.find("Got Response for"), std::string::npos) << out;
    EXPECT_NE(out.find("imed out"), std::string::npos) << out;
}

// The queue holds two waiting posts, and the one being sent is not counted. While "first" is held,
// a1 and a2 fill the queue, a3 pushes out a1, a4 pushes out a2 and a5 pushes out a3. That leaves
// a4 and a5, sent in that order.
TEST(NotifyPoster, AFullQueueDropsTheOldestWaitingPost) {
    Recorder hook;
    hook.stall = 1500;
    // The time-out is twice the stall, so "first" is completed and not abandoned.
    auto poster = std::make_shared<zelvar::NotifyPoster>(2, 3000ms);
    poster->start();
    zelvar::test::VerboseCapture log;
    poster->post("first", hook.url(), "s0");
    // Waits until "first" has left the queue. If it were still waiting, it would be the oldest and
    // would be dropped in place of a later one.
    ASSERT_TRUE(wait_until([&] { return hook.posts().size() == 1; }));
    for (int i = 1; i <= 5; ++i)
        poster->post("a" + std::to_string(i), hook.url(), "s" + std::to_string(i));
    hook.stall = 0;
    ASSERT_TRUE(wait_until([&] { return hook.posts().size() == 3; }));
    // Gives an unexpected extra post time to show up before the list is compared.
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> sent;
    for (const auto& p : hook.posts())
        sent.push_back(p.body.at("address").get<std::string>());
    // A vector and not a set, since the order of sending matters here.
    EXPECT_EQ(sent, (std::vector<std::string>{"first", "a4", "a5"}));
    poster->stop();
    poster->join();
    const std::string out = log.finish();
    for (const char* dropped : {"a1", "a2", "a3"})
        EXPECT_NE(out.find(std::string("notify: queue full, dropped POST for ") + dropped),
                  std::string::npos)
            << out;
}

} // namespace
