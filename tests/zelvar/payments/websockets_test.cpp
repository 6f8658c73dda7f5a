// The paid-request notifier against real pages: a TLS WebSocket client per page, the index
// server fixture over a fake chain with a real Network on its own thread, and request files
// written by the "abandon" wallet. Faults looked for: "paid" too early or never, a watch that
// outlives its page, a crash when a page leaves while "paid" is on its way.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/history_fixture.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/payments/websockets.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using zelvar::json;
using namespace std::chrono_literals;

using zelvar::test::wait_until;

// A page: a TLS WebSocket client that trusts the test authority and checks the name
// "localhost", reading with deadlines.
class Page {
  public:
    Page(int port, const std::string& ca_pem) {
        tls_.add_certificate_authority(net::buffer(ca_pem));
        tls_.set_verify_mode(ssl::verify_peer);
        ws_.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
        beast::get_lowest_layer(ws_).connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        ws_.next_layer().handshake(ssl::stream_base::client);
        ws_.handshake("localhost", "/");
    }
    void send(const std::string& text) {
        bool done = false;
        ws_.text(true);
        ws_.async_write(net::buffer(text), [&](beast::error_code, size_t) { done = true; });
        run_until([&] { return done; }, 5s);
    }
    // The next message within `wait`; absent at the deadline or once the server closed.
    std::optional<std::string> read(std::chrono::milliseconds wait = 10s) {
        if (!reading_ && !closed_) {
            reading_ = true;
            ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
                reading_ = false;
                if (ec) {
                    closed_ = true;
                    return;
                }
                messages_.push_back(beast::buffers_to_string(buffer_.data()));
                buffer_.consume(buffer_.size());
            });
        }
        run_until([&] { return !messages_.empty() || closed_; }, wait);
        if (messages_.empty())
            return std::nullopt;
        std::string m = messages_.front();
        messages_.erase(messages_.begin());
        return m;
    }
    bool closed_by_server(std::chrono::milliseconds wait = 5s) {
        while (!closed_ && read(wait))
            ;
        return closed_;
    }
    // Goes without a closing handshake, as a page whose tab is shut.
    void drop() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

  private:
    template <class F> void run_until(F&& done, std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io_.restart();
            io_.run_one_until(end);
        }
    }

    net::io_context io_;
    ssl::context tls_{ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_{io_, tls_};
    beast::flat_buffer buffer_;
    std::vector<std::string> messages_;
    bool reading_ = false;
    bool closed_ = false;
};

// The certificate of "localhost" under a test authority, as files.
struct TlsFiles {
    explicit TlsFiles(const fs::path& dir)
        : ca(zelvar::test::make_test_ca()), chain(dir / "chain.pem"), key(dir / "key.pem") {
        zelvar::test::CertOptions o;
        o.issuer = &ca;
        const auto leaf = zelvar::test::make_cert(o);
        zelvar::test::write_plain(chain, leaf.cert_pem + ca.cert_pem);
        zelvar::test::write_plain(key, leaf.key_pem);
    }
    zelvar::test::TestCert ca;
    fs::path chain, key;
};

// A request file written by hand, under the key the path is built from.
void write_request_file(const fs::path& dir, const std::string& key, const std::string& text) {
    const fs::path folder = dir / "req" / key.substr(0, 1) / key.substr(1, 1) / key;
    fs::create_directories(folder);
    zelvar::test::write_plain(folder / (key + ".json"), text);
}

// One chain and index server with a running Network, the wallet's request files, and the
// notifier on a port of the system's choice.
class WebSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zelvar::init_payments();
        net = std::make_unique<zelvar::test::OneServerNetwork>(chain, tmp.path());
        net->network->start();
        wallet = std::make_unique<zelvar::test::HistoryFixture>();
        fs::create_directories(requests);
        config = zelvar::test::temp_config(tmp, {{"requests_dir", requests.string()},
                                                 {"websocket_server", "127.0.0.1"},
                                                 {"websocket_port", 0},
                                                 {"ssl_chain", tls.chain.string()},
                                                 {"ssl_privkey", tls.key.string()}});
        auto r1 = wallet->wallet->make_payment_request(a1(), 100000, "R1", std::nullopt);
        wallet->wallet->add_payment_request(r1, *config);
        r1_id = r1.data.at("id").get<std::string>();
        // A request without an id is published under its address's storage text.
        write_request_file(requests, a2().to_storage_string(),
                           json{{"address", a2().to_storage_string()}, {"amount", 50000}}.dump());
    }
    void TearDown() override {
        if (server)
            server->stop();
        net->network->stop();
        net->network->join();
    }

    void start(zelvar::WebSocketOptions options = {}) {
        server = std::make_unique<zelvar::WebSocketServer>(config, net->network, options);
        server->start();
    }
    std::unique_ptr<Page> page() {
        return std::make_unique<Page>(server->bound_port(), tls.ca.cert_pem);
    }
    // A1 and A2: the wallet's first two receiving addresses.
    const zelvar::Address& a1() const { return wallet->recv0; }
    const zelvar::Address& a2() const { return wallet->recv1; }
    // Waits until the watcher has `n` watches of the address.
    bool watched(const zelvar::Address& a, size_t n) {
        return wait_until([&] { return server->watcher()->watch_count(a) == n; });
    }
    size_t requests_for(const std::string& method, const zelvar::Address& a) const {
        return net->requests(method, json::array({a.to_scripthash_hex()}));
    }
    // Pays the address and waits until the notifier has asked for the balance that follows.
    void pay_and_wait(const zelvar::Address& a, int64_t value, bool mine) {
        const size_t before = requests_for("blockchain.scripthash.get_balance", a);
        chain.pay(a.to_script(), value);
        if (mine)
            chain.mine();
        ASSERT_TRUE(wait_until(
            [&] { return requests_for("blockchain.scripthash.get_balance", a) > before; }));
    }

    zelvar::test::TempDir tmp;
    fs::path requests = tmp / "requests";
    TlsFiles tls{tmp.path()};
    zelvar::test::FakeChain chain;
    std::unique_ptr<zelvar::test::OneServerNetwork> net;
    std::unique_ptr<zelvar::test::HistoryFixture> wallet;
    std::string r1_id;
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::unique_ptr<zelvar::WebSocketServer> server;
};

TEST_F(WebSocketTest, PaidOnceConfirmedAndUnconfirmedReachTheAmountAndOnEveryLaterBalance) {
    start();
    auto p1 = page(), p2 = page();
    p1->send("id:" + r1_id);
    p2->send("id:" + r1_id);
    ASSERT_TRUE(watched(a1(), 2));

    pay_and_wait(a1(), 60000, true);
    EXPECT_EQ(p1->read(300ms), std::nullopt) << "60000 of 100000 is not paid";
    pay_and_wait(a1(), 40000, false);
    EXPECT_EQ(p1->read(), "paid");
    EXPECT_EQ(p2->read(), "paid");
    pay_and_wait(a1(), 1, false);
    EXPECT_EQ(p1->read(), "paid");
    EXPECT_EQ(p2->read(), "paid");

    // A request published under a legacy address text.
    auto p3 = page();
    p3->send("id:" + a2().to_storage_string());
    ASSERT_TRUE(watched(a2(), 1));
    pay_and_wait(a2(), 50000, true);
    EXPECT_EQ(p3->read(), "paid");
}

TEST_F(WebSocketTest, MessagesThatWatchNothing) {
    // Valid requests where a lax id check would find them: outside the folder of ids, and under
    // ids too short or with a dot.
    const std::string trap = json{{"address", a1().to_storage_string()}, {"amount", 1}}.dump();
    fs::create_directories(requests / "x");
    zelvar::test::write_plain(requests / "x.json", trap);
    write_request_file(requests, "a.b", trap);
    fs::create_directories(requests / "req" / "a" / "a");
    zelvar::test::write_plain(requests / "req" / "a" / "a" / "a.json", trap);
    write_request_file(requests, "nojson", "{not json");
    write_request_file(requests, "badaddr", R"({"address": "xyz", "amount": 5})");
    write_request_file(requests, "noamount", json{{"address", a1().to_storage_string()}}.dump());
    start();
    struct Case {
        std::string message;
        std::string diagnostic; // expected in the diagnostics, when any
    };
    const std::vector<Case> cases = {
        {"id:../x", ""},
        {"id:a.b", ""},
        {"id:", ""},
        {"id:a", ""},
        {"id:missing", ""},
        {"id:nojson", ""},
        {"id:noamount", ""},
        {"id:badaddr", "Error parsing address xyz"},
        {"hello", "rejected a message"},
    };
    for (const Case& c : cases) {
        zelvar::test::VerboseCapture capture;
        auto p = page();
        p->send(c.message);
        // A valid id of another address, sent after it, shows that it was handled.
        p->send("id:" + a2().to_storage_string());
        EXPECT_TRUE(watched(a2(), 1)) << c.message;
        const std::string diagnostics = capture.finish();
        if (!c.diagnostic.empty()) {
            EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << c.message << "\n"
                                                                         << diagnostics;
        }
        EXPECT_EQ(server->watcher()->total_watches(), 1u) << c.message;
        p->drop();
        EXPECT_TRUE(watched(a2(), 0)) << c.message;
    }
    // No subscription for anything but the valid requests' address.
    for (const auto& conn : net->server->requests())
        for (const json& line : conn)
            if (line.value("method", "") == "blockchain.scripthash.subscribe") {
                EXPECT_EQ(line["params"], json::array({a2().to_scripthash_hex()}));
            }
    EXPECT_EQ(server->watcher()->total_watches(), 0u);

    // Past the size a valid message can have, the server closes the connection.
    auto big = page();
    big->send("id:" + std::string(2000, 'a'));
    EXPECT_TRUE(big->closed_by_server());
    EXPECT_EQ(server->watcher()->total_watches(), 0u);
}

TEST_F(WebSocketTest, WatchesAreBoundedAndGoWithTheirConnection) {
    start({.max_watches_per_connection = 2, .max_watches = 3, .max_queued_requests = 10});
    auto p1 = page(), p2 = page();
    {
        zelvar::test::VerboseCapture capture;
        for (int i = 0; i < 3; ++i)
            p1->send("id:" + r1_id);
        ASSERT_TRUE(watched(a1(), 2));
        // The third reaches the watcher after the others; the next page is then still served.
        p2->send("id:" + r1_id);
        p2->send("id:" + r1_id);
        ASSERT_TRUE(watched(a1(), 3));
        p2->send("id:" + a2().to_storage_string());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(server->watcher()->total_watches(), 3u);
        const std::string diagnostics = capture.finish();
        EXPECT_NE(diagnostics.find("watch limit reached"), std::string::npos) << diagnostics;
    }
    EXPECT_EQ(server->watcher()->watch_count(a2()), 0u);

    // P1 leaves: its watches go, and the address stays subscribed for P2, who alone is told.
    p1->drop();
    ASSERT_TRUE(watched(a1(), 1));
    EXPECT_EQ(requests_for("blockchain.scripthash.unsubscribe", a1()), 0u);
    pay_and_wait(a1(), 100000, false);
    EXPECT_EQ(p2->read(), "paid");

    // The last page leaves: the address is unsubscribed, and a later payment sends nothing.
    p2->drop();
    ASSERT_TRUE(watched(a1(), 0));
    EXPECT_TRUE(
        wait_until([&] { return requests_for("blockchain.scripthash.unsubscribe", a1()) == 1; }));
    const size_t balances = requests_for("blockchain.scripthash.get_balance", a1());
    chain.pay(a1().to_script(), 5);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requests_for("blockchain.scripthash.get_balance", a1()), balances);

    // Freed watches can be taken again.
    auto p3 = page();
    p3->send("id:" + r1_id);
    ASSERT_TRUE(watched(a1(), 1));
    EXPECT_EQ(p3->read(), "paid");
}

TEST_F(WebSocketTest, PagesLeavingWhilePaidIsSentCauseNoError) {
    start();
    chain.pay(a1().to_script(), 100000);
    auto steady = page();
    steady->send("id:" + r1_id);
    EXPECT_EQ(steady->read(), "paid");
    // Each new watch brings a balance, and "paid" to every page, some of them gone already.
    for (int i = 0; i < 200; ++i) {
        auto p = page();
        p->send("id:" + r1_id);
        if (i % 2)
            p->read(50ms);
        p->drop();
    }
    EXPECT_TRUE(watched(a1(), 1));
    while (steady->read(200ms))
        ;
    pay_and_wait(a1(), 1, false);
    EXPECT_EQ(steady->read(), "paid");
}

TEST_F(WebSocketTest, StartIsRefusedWithoutLoadableTlsFiles) {
    zelvar::test::write_plain(tmp / "junk.pem", "not a certificate");
    struct Case {
        std::string name;
        json chain, key;
        std::string error;
    };
    const std::string refusal = "websocket_server is set, but ssl_chain and ssl_privkey do not "
                                "both name readable files; the WebSocket notifier needs them.";
    const std::vector<Case> cases = {
        {"no key", tls.chain.string(), nullptr, refusal},
        {"missing chain", (tmp / "none.pem").string(), tls.key.string(), refusal},
        {"a folder", tmp.path().string(), tls.key.string(), refusal},
        {"junk chain", (tmp / "junk.pem").string(), tls.key.string(), "cannot load ssl_chain"},
        {"key for the chain", tls.chain.string(), tls.chain.string(), "cannot load ssl_chain"},
    };
    for (const Case& c : cases) {
        auto bad = zelvar::test::temp_config(tmp, {{"requests_dir", requests.string()},
                                                   {"websocket_server", "127.0.0.1"},
                                                   {"websocket_port", 0},
                                                   {"ssl_chain", c.chain},
                                                   {"ssl_privkey", c.key}});
        EXPECT_EQ(zelvar::websocket_config_problem(*bad).has_value(), c.error == refusal) << c.name;
        zelvar::WebSocketServer s(bad, net->network);
        const std::string error = zelvar::test::error_of<zelvar::Error>([&] { s.start(); });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(zelvar::websocket_config_problem(*zelvar::test::temp_config(tmp)), std::nullopt);
    // A port in use.
    start();
    auto again = zelvar::test::temp_config(tmp, {{"websocket_server", "127.0.0.1"},
                                                 {"websocket_port", server->bound_port()},
                                                 {"ssl_chain", tls.chain.string()},
                                                 {"ssl_privkey", tls.key.string()}});
    zelvar::WebSocketServer second(again, net->network);
    EXPECT_NE(zelvar::test::error_of<zelvar::Error>([&] { second.start(); }).find("cannot listen"),
              std::string::npos);
}

// The reply loop alone, fed through the test seam.
TEST(WsClientThread, RepliesThatSendNothing) {
    zelvar::test::TempDir tmp;
    auto watcher = std::make_shared<zelvar::WsClientThread>(
        zelvar::test::temp_config(tmp), nullptr, std::make_shared<zelvar::WsRequestQueue>());
    zelvar::test::VerboseCapture capture;
    watcher->start();
    const std::string sh(64, 'a');
    const std::string method = "blockchain.scripthash.get_balance";
    for (const json& result :
         {json(nullptr), json{{"confirmed", "1"}, {"unconfirmed", 0}}, json{{"confirmed", 1}},
          json::array({1, 2}), json{{"confirmed", INT64_MAX}, {"unconfirmed", 1}}})
        watcher->push_reply({1, method, json::array({sh}), result, nullptr});
    watcher->push_reply(
        {2, method, json::array({sh}), json{{"confirmed", 5}, {"unconfirmed", -1}}, nullptr});
    std::this_thread::sleep_for(500ms);
    watcher->stop();
    watcher->join();
    const std::string diagnostics = capture.finish();
    // Only the well-formed balance got as far as looking up its address.
    size_t found = 0;
    for (size_t at = 0; (at = diagnostics.find("can't find address for scripthash: " + sh, at)) !=
                        std::string::npos;
         ++at)
        ++found;
    EXPECT_EQ(found, 1u) << diagnostics;
    EXPECT_EQ(diagnostics.find("reply failed"), std::string::npos) << diagnostics;
}

// The daemon of the program on the test chain, as a real process against the index server of
// this test: `daemon start` starts the notifier, refuses without the TLS files, and runs on
// without it offline.
class WebSocketDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        // A daemon forked by `daemon start` becomes our child when its parent ends, so that
        // TearDown can reap it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        zelvar::test::IndexServerOptions o;
        o.host = "127.0.0.2";
        server = std::make_unique<zelvar::test::IndexServer>(chain, o);
        const std::string port = std::to_string(server->port());
        const json set = zelvar::test::to_json(
            zelvar::test::make_test_params(chain, {{"127.0.0.2", {{"t", port}, {"s", port}}}}));
        zelvar::test::write_plain(chain_file, set.dump());
        zelvar::install_chain_params(zelvar::test::from_json(set));
        fs::create_directories(data);
        fs::create_directories(requests);
        zelvar::test::write_plain(requests / "index.html", "");
        write_request_file(requests, address.to_storage_string(),
                           json{{"address", address.to_ui_string()}, {"amount", 100000}}.dump());
    }
    void TearDown() override {
        for (pid_t pid : daemons) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        zelvar::set_mainnet();
    }

    // The notifier's settings on a free port, less the keys named.
    void write_config(const std::vector<std::string>& without = {}, json more = json::object()) {
        json c = {{"websocket_server", "127.0.0.1"},
                  {"websocket_port", free_port()},
                  {"ssl_chain", tls.chain.string()},
                  {"ssl_privkey", tls.key.string()},
                  {"requests_dir", requests.string()}};
        for (const auto& key : without)
            c.erase(key);
        c.update(more);
        zelvar::test::write_plain(data / "config", c.dump());
        port = c["websocket_port"];
    }
    static int free_port() {
        net::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        return probe.local_endpoint().port();
    }

    struct Result {
        int status = -1;
        std::string err;
    };
    Result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(ZELVAR_BUILD_DIR) + "/tests/zelvar_testchain",
                                         "-D", data.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path err = tmp / ("err" + std::to_string(runs++));
        const pid_t pid = zelvar::test::spawn_process(
            argv, std::nullopt, err,
            std::vector<std::string>{"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                                     "ZELVAR_TEST_CHAIN=" + chain_file.string()});
        Result r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = zelvar::test::read_file(err);
        static const std::regex started(R"(starting daemon \(PID (\d+)\))");
        std::smatch m;
        if (std::regex_search(r.err, m, started))
            daemons.push_back(std::stoi(m[1]));
        return r;
    }
    // Stops the daemon through its own command and reaps it.
    void stop_daemon() {
        EXPECT_EQ(run({"daemon", "stop"}).status, 0);
        for (pid_t pid : daemons) {
            const bool ended =
                wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 30s);
            EXPECT_TRUE(ended);
        }
        daemons.clear();
    }

    zelvar::test::TempDir tmp;
    TlsFiles tls{tmp.path()};
    fs::path data = tmp / "data";
    fs::path requests = tmp / "requests";
    fs::path chain_file = tmp / "chain.json";
    zelvar::test::FakeChain chain;
    std::unique_ptr<zelvar::test::IndexServer> server;
    zelvar::Address address{zelvar::bytes(20, 7), zelvar::Address::ADDR_P2PKH};
    int port = 0;
    int runs = 0;
    std::vector<pid_t> daemons;
};

TEST_F(WebSocketDaemon, StartServesTheNotifier) {
    write_config();
    const std::string server_key = "127.0.0.2:" + std::to_string(server->port()) + ":t";
    const Result started = run({"daemon", "start", "-1", "-s", server_key});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_EQ(daemons.size(), 1u) << started.err;
    Page page(port, tls.ca.cert_pem);
    page.send("id:" + address.to_storage_string());
    chain.pay(address.to_script(), 100000);
    EXPECT_EQ(page.read(30s), "paid");
    stop_daemon();
}

TEST_F(WebSocketDaemon, StartFailuresAreReportedAndOfflineRunsWithoutTheNotifier) {
    write_config({"ssl_privkey"});
    Result r = run({"daemon", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("websocket_server is set, but ssl_chain and ssl_privkey do not both "
                         "name readable files; the WebSocket notifier needs them."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("starting daemon"), std::string::npos) << r.err;
    EXPECT_TRUE(daemons.empty());

    // A port in use fails after the fork; the parent reports it.
    net::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    write_config({}, {{"websocket_port", taken.local_endpoint().port()}});
    r = run({"daemon", "start", "-1", "-s", "127.0.0.2:" + std::to_string(server->port()) + ":t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("starting daemon"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data / "daemon")) << "the lock file is left behind";

    write_config({}, {{"offline", true}});
    r = run({"daemon", "start", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WebSocket notifier needs the network; not started"), std::string::npos)
        << r.err;
    EXPECT_EQ(run({"daemon", "status"}).status, 0);
    stop_daemon();
}

} // namespace
