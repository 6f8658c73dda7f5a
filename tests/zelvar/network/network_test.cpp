#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_proxies.h"
#include "tests/fixtures/fake_tor.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/network/network.h"
#include "zelvar/network/tls.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::Network;
using zelvar::SimpleConfig;
using zelvar::test::Fault;
using zelvar::test::IndexServer;
using zelvar::test::VerboseCapture;

const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// Three fixture servers as the chain's default servers, a resolver that admits only loopback
// addresses (and records every dial), a fake clock and a seeded choice.
class NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_resolver = zelvar::set_resolver([this](const std::string& host, int port) {
            {
                std::lock_guard<std::mutex> l(m);
                dialled.insert(host);
            }
            if (host.rfind("127.", 0) != 0) {
                ADD_FAILURE() << "dialled " << host;
                return std::vector<zelvar::ResolvedAddress>{};
            }
            return std::vector<zelvar::ResolvedAddress>{zelvar::numeric_address(host, port)};
        });
    }
    void TearDown() override {
        network.reset();
        zelvar::set_process_proxy(std::nullopt);
        zelvar::set_resolver(old_resolver);
        zelvar::set_mainnet();
    }

    // One index server per fault (none: a well-behaved one), on 127.0.0.2 and up.
    // Connections a server has had (each sends its version request first).
    size_t connections(size_t i) { return servers[i]->requests().size(); }

    void serve(std::vector<std::optional<Fault>> faults) {
        zelvar::Hostmap hostmap;
        for (size_t i = 0; i < faults.size(); ++i) {
            zelvar::test::IndexServerOptions o;
            o.host = kAddresses[i];
            servers.push_back(std::make_unique<IndexServer>(chain, o));
            if (faults[i])
                servers.back()->set_fault(*faults[i]);
            std::string port = std::to_string(servers.back()->port());
            // The TLS ports are never reached: every test picks plain servers.
            hostmap[kAddresses[i]] = {
                {"t", port}, {"s", port}, {"pruning", "-"}, {"version", "1.4"}};
        }
        zelvar::install_chain_params(zelvar::test::make_test_params(chain, hostmap));
    }
    std::string key(size_t i) const {
        return std::string(kAddresses[i]) + ":" + std::to_string(servers[i]->port()) + ":t";
    }

    // The configuration; `cmdline` values win over the file for the whole run.
    std::shared_ptr<SimpleConfig> make_config(json cmdline = json::object()) {
        cmdline["zelvar_path"] = data.string();
        return SimpleConfig::create(cmdline, {}, [] { return std::optional<fs::path>(); });
    }
    void start(std::shared_ptr<SimpleConfig> c, zelvar::TorOptions tor = {}) {
        config = std::move(c);
        // The file may hold a server of an earlier network in the same test.
        if (config->is_modifiable("server") && !server_set)
            config->set_key("server", key(0), false);
        server_set = false;
        zelvar::NetworkOptions o;
        o.clock = [this] { return clock.load(); };
        o.rng_seed = 1;
        if (!tor.integrated_binary) {
            tor.integrated_binary = dir / "no-tor";
            tor.search_path = "";
        }
        o.tor = tor;
        network = Network::create(config, o);
    }
    // Passes until `done` holds, for at most a few seconds of real time.
    template <class F> bool pump(F&& done, int passes = 100) {
        for (int i = 0; i < passes; ++i) {
            if (done())
                return true;
            network->run_pass();
        }
        return done();
    }
    bool has_interface(const std::string& server) {
        auto keys = network->get_interfaces();
        return std::find(keys.begin(), keys.end(), server) != keys.end();
    }
    std::set<std::string> dialled_hosts() {
        std::lock_guard<std::mutex> l(m);
        return dialled;
    }

    zelvar::test::TempDir dir;
    fs::path data = dir / "data";
    // Past the synthetic chain's timestamps, which a tip may not run ahead of by much.
    std::atomic<double> clock{2e9};
    zelvar::test::FakeChain chain;
    std::vector<std::unique_ptr<IndexServer>> servers;
    std::shared_ptr<SimpleConfig> config;
    bool server_set = false; // the test chose the configured server itself
    std::shared_ptr<Network> network;
    zelvar::Resolver old_resolver;
    std::mutex m;
    std::set<std::string> dialled;
};

TEST_F(NetworkTest, TheDefaultServerConnectsAndTheFixturesFillThePool) {
    serve({std::nullopt, std::nullopt, std::nullopt});
    start(make_config());
    EXPECT_EQ(network->default_server(), key(0));
    EXPECT_EQ(Network::get_instance(), network);
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_EQ(network->main_server(), key(0));
    EXPECT_EQ(network->connection_status(), "connected");
    ASSERT_TRUE(pump([&] { return connections(0) && servers[0]->requests()[0].size() >= 2; }));
    std::vector<json> lines = servers[0]->requests()[0];
    // Ids come from the one counter of the manager, whichever server connected first.
    json first = lines[0], second = lines[1];
    EXPECT_EQ(first["method"], "server.version");
    EXPECT_EQ(first["params"], (json{"4.2.7", "1.4"}));
    EXPECT_EQ(second["method"], "blockchain.headers.subscribe");
    EXPECT_EQ(second["params"], json::array());
    EXPECT_EQ(second["id"], first["id"].get<int>() + 1);
    json recent = json::parse(zelvar::test::read_file(data / "recent-servers"));
    EXPECT_NE(std::find(recent.begin(), recent.end(), key(0)), recent.end()) << recent;
    EXPECT_TRUE(fs::is_directory(data / "certs"));
    EXPECT_EQ(fs::status(data / "certs").permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_TRUE(pump([&] { return network->get_interfaces().size() == 3; }));
    EXPECT_EQ(dialled_hosts(),
              (std::set<std::string>(std::begin(kAddresses), std::end(kAddresses))));
    EXPECT_EQ(network->get_interface_objects().size(), 3u);
    EXPECT_EQ(network->get_parameters().host, "127.0.0.2");
    EXPECT_EQ(network->get_parameters().protocol, "t");
}

TEST_F(NetworkTest, OneServerUsesOnlyTheDefaultAndReconnectsIt) {
    serve({Fault::CloseAfterHandshake, std::nullopt, std::nullopt});
    start(make_config({{"oneserver", true}}));
    // The server closes after its first answer: the process is offline, not for good.
    ASSERT_TRUE(pump([&] {
        return connections(0) == 1 && !network->is_connected() &&
               network->connection_status() == "disconnected";
    }));
    servers[0]->clear_faults();
    clock = clock + 5;
    pump([] { return false; }, 20);
    EXPECT_FALSE(network->is_connected());
    EXPECT_EQ(connections(0), 1u);
    clock = clock + 6;
    ASSERT_TRUE(pump([&] { return network->is_connected() && connections(0) == 2; }));
    EXPECT_EQ(network->main_server(), key(0));
    EXPECT_EQ(connections(1) + connections(2), 0u);
    EXPECT_EQ(network->get_interfaces(), std::vector<std::string>{key(0)});
}

TEST_F(NetworkTest, BrokenServersAreDropped) {
    for (Fault b : {Fault::Silent, Fault::UnknownReplyId, Fault::NonObjectLine}) {
        SCOPED_TRACE(static_cast<int>(b));
        network.reset();
        servers.clear();
        serve({b});
        start(make_config({{"oneserver", true}}));
        if (b == Fault::Silent) {
            ASSERT_TRUE(pump([&] { return has_interface(key(0)); }));
            pump([] { return false; }, 10);
            EXPECT_TRUE(has_interface(key(0)));
            clock = clock + 11;
        }
        // Dropped: the default server is down and waits for its retry.
        EXPECT_TRUE(pump([&] {
            return connections(0) == 1 && !has_interface(key(0)) &&
                   network->connection_status() == "disconnected";
        }));
    }
}

TEST_F(NetworkTest, DefaultServerFailingWithAndWithoutAutoConnect) {
    serve({Fault::CloseAfterHandshake, std::nullopt, std::nullopt});
    // Without auto-connect no other server becomes main; the default is retried.
    start(make_config({{"auto_connect", false}}));
    auto others_up_default_down = [&] {
        return connections(0) == 1 && !has_interface(key(0)) && has_interface(key(1)) &&
               has_interface(key(2));
    };
    ASSERT_TRUE(pump(others_up_default_down));
    servers[0]->clear_faults();
    pump([] { return false; }, 20);
    EXPECT_FALSE(network->is_connected());
    clock = clock + 11;
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_EQ(network->main_server(), key(0));
    network.reset();

    // With it, a connected other server takes over at once.
    servers.clear();
    serve({Fault::CloseAfterHandshake, std::nullopt, std::nullopt});
    start(make_config());
    ASSERT_TRUE(pump(others_up_default_down));
    servers[0]->clear_faults();
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_NE(network->main_server(), key(0));
    EXPECT_NE(network->default_server(), key(0));
}

TEST_F(NetworkTest, SetParameters) {
    serve({std::nullopt, std::nullopt, std::nullopt});
    start(make_config({{"oneserver", true}}));
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    // Invalid input changes nothing.
    zelvar::ProxySettings socks6{"socks6", "127.0.0.1", "1080", "", ""};
    zelvar::ProxySettings noport{"socks5", "127.0.0.1", "x", "", ""};
    network->set_parameters("127.0.0.3", "1", "x", std::nullopt, true);
    network->set_parameters("127.0.0.3", "port", "t", std::nullopt, true);
    network->set_parameters("127.0.0.3", "1", "t", socks6, true);
    network->set_parameters("127.0.0.3", "1", "t", noport, true);
    EXPECT_EQ(network->default_server(), key(0));
    EXPECT_EQ(config->get("server"), key(0));
    EXPECT_FALSE(network->get_proxies());

    // A proxy restarts the pool through it; the name and credentials reach the proxy.
    zelvar::test::FakeProxyOptions po;
    po.user = "someone";
    po.password = "a:b@c";
    zelvar::test::FakeProxy proxy(po);
    zelvar::ProxySettings socks5{"socks5", "127.0.0.1", std::to_string(proxy.port()), "someone",
                                 "a:b@c"};
    network->set_parameters("127.0.0.2", std::to_string(servers[0]->port()), "t", socks5, true);
    EXPECT_FALSE(network->is_connected());
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    auto records = proxy.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target_host, "127.0.0.2");
    EXPECT_EQ(records[0].password, "a:b@c");
    EXPECT_EQ(config->get("proxy"),
              "socks5:127.0.0.1:" + std::to_string(proxy.port()) + ":someone:a:b@c");
    auto proxies = network->get_proxies();
    ASSERT_TRUE(proxies);
    std::string url = "socks5h://127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_EQ(*proxies, (std::map<std::string, std::string>{{"http", url}, {"https", url}}));
    EXPECT_EQ(network->get_parameters().proxy, socks5);

    // A server change alone switches the main server.
    VerboseCapture capture;
    network->set_parameters("127.0.0.3", std::to_string(servers[1]->port()), "t", socks5, true);
    ASSERT_TRUE(pump([&] { return network->main_server() == key(1); }));
    std::string log = capture.finish();
    EXPECT_NE(log.find("connecting to " + key(1) + " as new interface"), std::string::npos) << log;
    EXPECT_EQ(log.find("a:b@c"), std::string::npos) << log;
    network.reset();

    // A key given on the command line refuses the change.
    servers.clear();
    serve({std::nullopt, std::nullopt});
    start(make_config({{"oneserver", true}, {"server", key(0)}}));
    VerboseCapture refused;
    network->set_parameters("127.0.0.3", std::to_string(servers[1]->port()), "t", std::nullopt,
                            true);
    EXPECT_NE(refused.finish().find("changes were not allowed by config"), std::string::npos);
    EXPECT_EQ(network->default_server(), key(0));
}

TEST_F(NetworkTest, BanAndPreferredLists) {
    serve({std::nullopt, std::nullopt, std::nullopt});
    auto c = make_config();
    // A banned server never becomes a random choice, not even from the recent servers.
    fs::create_directories(data);
    zelvar::test::write_plain(data / "recent-servers", json::array({"127.0.0.9:1:t"}).dump());
    c->set_key("server_blacklist", json::array({key(2), "127.0.0.9:1:t"}));
    start(c);
    ASSERT_TRUE(pump([&] { return network->get_interfaces().size() == 2; }));
    pump([] { return false; }, 20);
    EXPECT_EQ(connections(2), 0u);
    EXPECT_FALSE(dialled_hosts().count("127.0.0.9"));
    EXPECT_TRUE(network->server_is_blacklisted(key(2)));

    // Banning a connected server drops it; unbanning lets it back.
    network->server_set_blacklisted(key(1), true);
    EXPECT_FALSE(has_interface(key(1)));
    EXPECT_EQ(config->get("server_blacklist"), (json{key(1), key(2), "127.0.0.9:1:t"}));
    network->server_set_blacklisted(key(2), false);
    ASSERT_TRUE(pump([&] { return has_interface(key(2)); }));

    // Preferred servers: only the difference from the built-in set is stored.
    EXPECT_TRUE(network->server_is_whitelisted(key(0)));
    network->server_set_whitelisted(key(0), false);
    EXPECT_FALSE(network->server_is_whitelisted(key(0)));
    EXPECT_EQ(config->get("server_whitelist_removed"), json{key(0)});
    network->server_set_whitelisted(key(0), true);
    EXPECT_EQ(config->get("server_whitelist_removed"), json::array());
    EXPECT_EQ(config->get("server_whitelist_added"), json::array());
    network->server_set_whitelisted("other.example:1:t", true);
    EXPECT_EQ(config->get("server_whitelist_added"), json{"other.example:1:t"});
    network->server_set_whitelisted("other.example:1:t", false);
    EXPECT_EQ(config->get("server_whitelist_added"), json::array());

    // Preferred-only mode drops every connected server outside the set.
    network->server_set_whitelisted(key(2), false);
    network->set_whitelist_only(true);
    EXPECT_TRUE(network->is_whitelist_only());
    EXPECT_FALSE(has_interface(key(2)));
    network.reset();

    // With it, a configured server outside the set is replaced at start by a preferred one.
    auto only = make_config({{"whitelist_servers_only", true}, {"server", "127.0.0.9:1:t"}});
    only->set_key("server_blacklist", json::array());
    start(only);
    std::string d = network->default_server();
    EXPECT_NE(d, "127.0.0.9:1:t");
    EXPECT_TRUE(network->server_is_whitelisted(d)) << d;
    // The pick is a TLS key, which the plain fixture refuses; let that attempt end before the
    // process does.
    EXPECT_TRUE(pump([&] { return network->connection_status() == "disconnected"; }));
}

TEST_F(NetworkTest, NoEligibleServerLeavesTheNetworkDisconnected) {
    serve({std::nullopt});
    auto c = make_config({{"oneserver", true}});
    c->set_key("server_blacklist",
               json::array({key(0), "127.0.0.2:" + std::to_string(servers[0]->port()) + ":s"}));
    c->set_key("server", key(0), false);
    server_set = true;
    VerboseCapture capture;
    start(c);
    pump([] { return false; }, 10);
    clock = clock + 61;
    pump([] { return false; }, 10);
    std::string log = capture.finish();
    EXPECT_EQ(network->default_server(), "");
    EXPECT_EQ(network->connection_status(), "disconnected");
    EXPECT_FALSE(network->is_connected());
    size_t count = 0;
    for (size_t at = log.find("no eligible server"); at != std::string::npos;
         at = log.find("no eligible server", at + 1))
        ++count;
    EXPECT_EQ(count, 2u); // once per retry cycle
}

TEST_F(NetworkTest, ChangedCertificatesAreRecordedUntilRemovedOrAGoodConnection) {
    serve({std::nullopt});
    start(make_config({{"oneserver", true}}));
    int updates = 0;
    network->server_list_updated().append([&] { ++updates; });
    fs::path pin = data / "certs" / "127.0.0.9";
    zelvar::test::write_plain(pin, "pem");
    // Fired from a connection thread, twice: recorded once.
    std::thread([&] {
        zelvar::bad_certificate()("127.0.0.9:1:s", pin.string());
        zelvar::bad_certificate()("127.0.0.9:1:s", pin.string());
    }).join();
    EXPECT_TRUE(network->server_is_bad_certificate("127.0.0.9:1:s"));
    EXPECT_EQ(updates, 1);
    EXPECT_FALSE(network->remove_pinned_certificate("127.0.0.8:1:s")); // nothing recorded
    EXPECT_TRUE(network->remove_pinned_certificate("127.0.0.9:1:s"));
    EXPECT_FALSE(fs::exists(pin));
    EXPECT_FALSE(network->server_is_bad_certificate("127.0.0.9:1:s"));
    EXPECT_EQ(updates, 2);

    // A file that stays (a folder with contents here) keeps the record.
    fs::create_directories(pin / "inside");
    zelvar::bad_certificate()("127.0.0.9:1:s", pin.string());
    EXPECT_FALSE(network->remove_pinned_certificate("127.0.0.9:1:s"));
    EXPECT_TRUE(network->server_is_bad_certificate("127.0.0.9:1:s"));

    // A good connection to a recorded server forgets it.
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    network->server_set_blacklisted(key(0), true);
    zelvar::bad_certificate()(key(0), (data / "certs" / "127.0.0.2").string());
    int before = updates;
    network->server_set_blacklisted(key(0), false);
    config->set_key("server", key(0), false);
    clock = clock + 61;
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_FALSE(network->server_is_bad_certificate(key(0)));
    EXPECT_EQ(updates, before + 1);
}

// A TLS server pinned on first use comes back on the same host with another certificate.
TEST_F(NetworkTest, APinnedServerWithANewCertificateIsRecordedOnce) {
    serve({std::nullopt});
    auto tls_server = [&](bool new_key) {
        zelvar::test::CertOptions o;
        o.common_name = "127.0.0.2";
        o.new_key = new_key;
        zelvar::test::TestCert cert = zelvar::test::make_cert(o);
        zelvar::test::IndexServerOptions so;
        so.host = "127.0.0.2";
        so.tls = zelvar::test::TlsIdentity{cert.cert_pem, cert.key_pem};
        return std::make_unique<IndexServer>(chain, so);
    };
    auto first = tls_server(false);
    start(make_config({{"oneserver", true}, {"server", first->key()}}));
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    fs::path pin = data / "certs" / "127.0.0.2";
    EXPECT_TRUE(fs::exists(pin));
    network.reset();
    first.reset();

    auto second = tls_server(true);
    start(make_config({{"oneserver", true}, {"server", second->key()}}));
    std::atomic<int> updates{0};
    network->server_list_updated().append([&] { ++updates; });
    ASSERT_TRUE(pump([&] { return network->server_is_bad_certificate(second->key()); }));
    clock = clock + 11; // the retry meets the same certificate: no second record
    pump([] { return false; }, 20);
    EXPECT_EQ(updates, 1);
    EXPECT_FALSE(network->is_connected());
    EXPECT_TRUE(network->remove_pinned_certificate(second->key()));
    EXPECT_FALSE(fs::exists(pin));
    EXPECT_EQ(updates, 2);
    clock = clock + 11;
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_TRUE(fs::exists(pin));
}

TEST_F(NetworkTest, TheLoopSurvivesAThrowingListenerAndADescriptorClosedBehindItsBack) {
    serve({std::nullopt});
    start(make_config({{"oneserver", true}}));
    zelvar::bad_certificate()(key(0), (data / "certs" / "127.0.0.2").string());
    // Fired when the good connection forgets the record, on the network thread.
    network->server_list_updated().append([] { throw std::runtime_error("listener failed"); });
    network->start();
    for (int i = 0; i < 300 && !network->is_connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(network->is_connected());
    EXPECT_TRUE(network->is_running());
    network->stop();
    network->join();
    EXPECT_FALSE(network->is_connected());

    // Driven by hand again: a descriptor closed under the interface is dropped.
    network.reset();
    start(make_config({{"oneserver", true}}));
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    auto interface = network->get_interface_objects().at(0);
    VerboseCapture capture;
    ::close(interface->fileno());
    network->run_pass();
    std::string log = capture.finish();
    EXPECT_FALSE(has_interface(key(0)));
    EXPECT_NE(log.find("Bad file descriptor"), std::string::npos) << log;
}

TEST_F(NetworkTest, TorsSocksPortBecomesTheProxy) {
    serve({std::nullopt});
    zelvar::test::FakeProxy first(zelvar::test::FakeProxyOptions{});
    zelvar::test::FakeProxy second(zelvar::test::FakeProxyOptions{});
    zelvar::test::FakeTorControlOptions co;
    co.cookie_file = data / "tor" / "control_auth_cookie";
    co.halt_file = dir / "halt";
    zelvar::test::FakeTorControl control(co);
    zelvar::test::FakeTorScript s;
    s.lines = {"x [notice] Socks listener listening on port " + std::to_string(first.port()) + ".",
               "x [notice] Control listener listening on port " + std::to_string(control.port()) +
                   ".",
               "x [notice] Bootstrapped 0% (starting): Starting"};
    s.halt_file = dir / "halt";
    s.cookie = std::string(32, 'k');
    zelvar::test::write_fake_tor(dir / "tor", s);
    zelvar::TorOptions tor;
    tor.integrated_binary = dir / "tor";

    // No proxy stored: Tor's port on loopback is stored and used from the start.
    auto c = make_config({{"oneserver", true}});
    c->set_key("tor_enabled", true);
    c->set_key("tor_use", true);
    start(c, tor);
    EXPECT_EQ(config->get("proxy"), "socks5:127.0.0.1:" + std::to_string(first.port()) + "::");
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_EQ(first.records().at(0).target_host, "127.0.0.2");

    // Tor moves: the stored port follows and the pool reconnects through it.
    auto* controller = network->tor_controller();
    controller->handle_message("x [notice] Socks listener listening on port " +
                               std::to_string(second.port()) + ".");
    controller->handle_message("x [notice] Control listener listening on port 1.");
    EXPECT_EQ(config->get("proxy"), "socks5:127.0.0.1:" + std::to_string(second.port()) + "::");
    ASSERT_TRUE(pump([&] { return network->is_connected(); }));
    EXPECT_EQ(second.records().size(), 1u);
}

} // namespace
