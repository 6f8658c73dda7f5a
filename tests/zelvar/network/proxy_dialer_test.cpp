/*
 * Dials a loopback line server through in-process SOCKS4, SOCKS5 and HTTP proxies and checks both
 * ends of the path. A typical test starts a fake proxy, turns its port into client settings,
 * dials, then compares the bytes that came through the tunnel with the records the proxy kept. The
 * fixture swaps in its own resolver, so a target name can get through only if the proxy is the one
 * to look it up. The resolver and the process proxy are global state, which the fixture resets
 * after each test. Failed dials are judged by their captured log, which must name the cause and
 * leave out the password.
 */
#include <string>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_proxies.h"
#include "tests/fixtures/line_server.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/network/dialer.h"

namespace {

using zelvar::ProxySettings;
using zelvar::test::FakeProxy;
using zelvar::test::FakeProxyOptions;
using zelvar::test::LineServer;
using zelvar::test::LineServerOptions;
using zelvar::test::ProxyKind;
using zelvar::test::VerboseCapture;

struct TestLog : zelvar::PrintError {
    std::string diagnostic_name() const override { return "dial"; }
};

// The user and password here are what the proxy demands; what the client offers is given
// separately through settings(), so a case can make the two differ. The defaults 0 and 200 let the
// request succeed, while a case passes 5 or 403 to have it refused. The single route means that
// another name, such as elsewhere.invalid, is unknown to the proxy.
FakeProxyOptions fake(ProxyKind kind, std::string user = "", std::string password = "",
                      uint8_t socks5_reply = 0, int http_status = 200) {
    FakeProxyOptions o;
    o.kind = kind;
    o.user = std::move(user);
    o.password = std::move(password);
    o.socks5_reply = socks5_reply;
    o.http_status = http_status;
    o.routes = {{"fixture.invalid", "127.0.0.1"}};
    return o;
}

// Gives the mode text that ProxySettings expects; a kind that is neither SOCKS version falls
// through to "http".
const char* mode_of(ProxyKind k) {
    return k == ProxyKind::socks4 ? "socks4" : k == ProxyKind::socks5 ? "socks5" : "http";
}

// A password that a text form or a URL would split.
const std::string kPassword = "p:a@ss word";

// Every proxied dial resolves only the proxy (127.0.0.1); a target name reaching the resolver
// fails the test.
class ProxyDialerTest : public ::testing::Test {
  protected:
    // set_resolver hands back the resolver it replaces, which is kept so that TearDown can put it
    // back.
    void SetUp() override {
        old_resolver = zelvar::set_resolver([](const std::string& host, int port) {
            // ADD_FAILURE marks the test as failed but does not stop it. The lambda still answers
            // with loopback, so the dial runs on to its end and the test can report the rest.
            if (host != "127.0.0.1")
                ADD_FAILURE() << "a proxied dial resolved " << host;
            return std::vector<zelvar::ResolvedAddress>{zelvar::numeric_address("127.0.0.1", port)};
        });
        LineServerOptions o;
        // The target speaks first, so its greeting can arrive right behind the proxy's last reply.
        // A dialer that read beyond that reply would swallow part of "hello", and exchange() would
        // come up short.
        o.on_connect = [](size_t) {
            return std::vector<zelvar::test::LineAction>{zelvar::test::send_line("hello")};
        };
        o.on_line = [](size_t, const std::string& line) {
            return std::vector<zelvar::test::LineAction>{zelvar::test::send_line(line)};
        };
        target = std::make_unique<LineServer>(o);
    }
    // GoogleTest runs this even after a failed ASSERT, so neither the proxy nor the test resolver
    // leaks into the next test.
    void TearDown() override {
        zelvar::set_process_proxy(std::nullopt);
        zelvar::set_resolver(old_resolver);
    }

    // Builds the client's side of the connection. The port is read from the running fake, so the
    // proxy must be constructed first.
    static ProxySettings settings(const FakeProxy& proxy, ProxyKind kind, std::string user = "",
                                  std::string password = "") {
        return {mode_of(kind), "127.0.0.1", std::to_string(proxy.port()), std::move(user),
                std::move(password)};
    }

    struct Dial {
        std::optional<zelvar::Socket> socket;
        std::string log;
    };
    // Each dial gets its own capture, opened before connect_via and finished after it, so the
    // returned log holds the text of this attempt alone. On failure the socket is empty and the
    // log tells why.
    Dial dial(const ProxySettings& s, const std::string& host) {
        VerboseCapture capture;
        TestLog log;
        auto socket = zelvar::connect_via(s, host, target->port(), 5.0, &log);
        return {std::move(socket), capture.finish()};
    }

    // The target's greeting and an echo arrive through the tunnel, no byte lost.
    static std::string exchange(const zelvar::Socket& s) {
        std::string sent = "ping\n";
        ::send(s.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
        std::string got;
        // Eleven bytes is the whole expected text: "hello\n" is 6 and "ping\n" is 5. TCP may
        // deliver them in several pieces, hence the loop. A timeout, a close or an error ends it
        // early and returns what came so far, so the caller's comparison fails and the test does
        // not hang.
        while (got.size() < 11) {
            pollfd p{s.get(), POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0)
                break;
            char buf[64];
            ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    zelvar::Resolver old_resolver;
    std::unique_ptr<LineServer> target;
};

TEST_F(ProxyDialerTest, TheTargetNameReachesEachProxyAndTheTunnelCarriesBytes) {
    struct Case {
        ProxyKind kind;
        std::string user, password;
        std::string host;
        // What the proxy saw as the kind of address: 3 for a host name, 1 for an IPv4 literal, and
        // 0 for HTTP, where CONNECT carries the host as text and has no such field.
        int address_type;
    } cases[] = {
        {ProxyKind::socks4, "", "", "fixture.invalid", 3},
        {ProxyKind::socks4, "someone", "", "fixture.invalid", 3},
        {ProxyKind::socks4, "", "", "127.0.0.1", 1},
        {ProxyKind::socks5, "", "", "fixture.invalid", 3},
        {ProxyKind::socks5, "someone", kPassword, "fixture.invalid", 3},
        {ProxyKind::socks5, "", "", "127.0.0.1", 1},
        {ProxyKind::http, "", "", "fixture.invalid", 0},
        {ProxyKind::http, "someone", kPassword, "fixture.invalid", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(mode_of(c.kind)) + " " + c.user + " " + c.host);
        FakeProxyOptions o;
        o.kind = c.kind;
        o.user = c.user;
        o.password = c.password;
        o.routes = {{"fixture.invalid", "127.0.0.1"}};
        FakeProxy proxy(o);
        Dial d = dial(settings(proxy, c.kind, c.user, c.password), c.host);
        // ASSERT, because the next line dereferences the socket; the dial's log is printed as the
        // reason.
        ASSERT_TRUE(d.socket) << d.log;
        EXPECT_EQ(exchange(*d.socket), "hello\nping\n");
        auto records = proxy.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target_host, c.host);
        EXPECT_EQ(records[0].target_port, target->port());
        EXPECT_EQ(records[0].address_type, c.address_type);
        EXPECT_EQ(records[0].user, c.user);
        // A SOCKS4 request has room for a user id but not for a password, so nothing may be
        // recorded for it.
        EXPECT_EQ(records[0].password, c.kind == ProxyKind::socks4 ? "" : c.password);
        if (c.kind == ProxyKind::socks5) {
            // The SOCKS5 greeting lists the methods the client offers: 0 is no authentication and
            // 2 is user name with password. Without a user only 0 is offered; with one the list is
            // 0, 2 in that order.
            EXPECT_EQ(records[0].methods,
                      (c.user.empty() ? std::vector<uint8_t>{0} : std::vector<uint8_t>{0, 2}));
        }
    }
}

TEST_F(ProxyDialerTest, RefusalsAndErrorRepliesGiveNoSocketAndNeverShowThePassword) {
    // The proxy field holds the demands of the fake, and user and password are what the client
    // brings. The wrong passwords are built around kPassword, so a search for kPassword finds them
    // too. The user of 256 bytes is one more than the single length byte of SOCKS5 authentication
    // can express.
    struct Case {
        std::string name;
        FakeProxyOptions proxy;
        std::string user, password, host;
        std::string diagnostic;
    } cases[] = {
        {"socks5 wrong password", fake(ProxyKind::socks5, "someone", kPassword), "someone",
         "not" + kPassword, "fixture.invalid", "SOCKS5 authentication failed"},
        {"socks5 credentials not given", fake(ProxyKind::socks5, "someone", kPassword), "", "",
         "fixture.invalid", "accepts none of the offered methods"},
        {"socks5 refused", fake(ProxyKind::socks5, "", "", 5), "u", kPassword, "fixture.invalid",
         "connection refused"},
        {"socks5 unreachable", fake(ProxyKind::socks5), "", "", "elsewhere.invalid",
         "host unreachable"},
        {"socks5 user too long", fake(ProxyKind::socks5), std::string(256, 'u'), kPassword,
         "fixture.invalid", "longer than 255 bytes"},
        {"socks4 rejected", fake(ProxyKind::socks4, "someone"), "other", kPassword,
         "fixture.invalid", "SOCKS4 request rejected"},
        {"socks4 ipv6", fake(ProxyKind::socks4), "", kPassword, "::1", "IPv6"},
        {"http 407", fake(ProxyKind::http, "someone", kPassword), "someone", "wrong" + kPassword,
         "fixture.invalid", "HTTP proxy: 407"},
        {"http 403", fake(ProxyKind::http, "", "", 0, 403), "", "", "fixture.invalid",
         "HTTP proxy: 403"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProxy proxy(c.proxy);
        Dial d = dial(settings(proxy, c.proxy.kind, c.user, c.password), c.host);
        EXPECT_FALSE(d.socket);
        EXPECT_NE(d.log.find(c.diagnostic), std::string::npos) << d.log;
        EXPECT_EQ(d.log.find(kPassword), std::string::npos) << d.log;
        // An empty password is replaced by kPassword, since find("") matches at position 0 and the
        // check would fail for any log.
        EXPECT_EQ(d.log.find(c.password.empty() ? kPassword : c.password), std::string::npos);
    }
    // The length check comes before anything reaches the proxy.
    FakeProxy proxy(fake(ProxyKind::socks5));
    // The dial's result is dropped, as only the proxy's side matters here. The loop below accepts
    // no records at all, or a record of a bare connection in which no greeting was read.
    dial(settings(proxy, ProxyKind::socks5, "u", std::string(300, 'p')), "fixture.invalid");
    for (auto& r : proxy.records())
        EXPECT_TRUE(r.methods.empty());

    // No proxy listening at all.
    ProxySettings closed{"socks5", "127.0.0.1", "1", "u", kPassword};
    // This dial fails at the TCP connect, before any handshake, so it covers another path on which
    // the settings could be logged.
    Dial d = dial(closed, "fixture.invalid");
    EXPECT_FALSE(d.socket);
    EXPECT_EQ(d.log.find(kPassword), std::string::npos);
}

TEST_F(ProxyDialerTest, OpenSocketFollowsTheProcessProxy) {
    FakeProxyOptions o;
    // The kind stays at its default, and the settings below speak SOCKS5 to it.
    o.routes = {{"fixture.invalid", "127.0.0.1"}};
    FakeProxy proxy(o);
    TestLog log;
    zelvar::set_process_proxy(settings(proxy, ProxyKind::socks5));
    auto s = zelvar::open_socket("fixture.invalid", target->port(), log);
    ASSERT_TRUE(s);
    EXPECT_EQ(exchange(*s), "hello\nping\n");
    EXPECT_EQ(proxy.connections(), 1u);

    // Unset: the dial is direct, and resolves locally.
    zelvar::set_process_proxy(std::nullopt);
    EXPECT_FALSE(zelvar::get_process_proxy());
    // The address is a literal because the direct dial does go through the fixture's resolver,
    // which fails the test for other hosts.
    auto direct = zelvar::open_socket("127.0.0.1", target->port(), log);
    ASSERT_TRUE(direct);
    EXPECT_EQ(exchange(*direct), "hello\nping\n");
    // Still one connection, the one from the first dial, so the second went past the proxy.
    EXPECT_EQ(proxy.connections(), 1u);
}

TEST(ProxySettingsText, UrlsAndTheFormatterCarryNoPassword) {
    ProxySettings p{"socks5", "h", "1080", "u", kPassword};
    // In libcurl's schemes, socks5h and socks4a leave the name lookup to the proxy, where plain
    // socks5 and socks4 would resolve it locally. A bare IPv6 host gains brackets, and one that
    // already has them is left as it is.
    EXPECT_EQ(zelvar::proxy_url(p), "socks5h://h:1080");
    EXPECT_EQ(zelvar::proxy_url({"socks4", "::1", "9050", "u", "x"}), "socks4a://[::1]:9050");
    EXPECT_EQ(zelvar::proxy_url({"http", "[::1]", "8080", "", ""}), "http://[::1]:8080");
    std::string shown = fmt::format("{}", p);
    EXPECT_EQ(shown.find(kPassword), std::string::npos);
    EXPECT_NE(shown.find("h:1080"), std::string::npos);
}

// libcurl fetches through the SOCKS5 fake: the proxy sees the name and the credentials.
TEST_F(ProxyDialerTest, HttpClientsTakeTheProxyFromApplyProxy) {
    httplib::Server http;
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("through", "text/plain");
    });
    int http_port = http.bind_to_any_port("127.0.0.1");
    std::thread server([&] { http.listen_after_bind(); });
    // The request must not start, nor stop() be called, before the server is really listening.
    while (!http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    FakeProxyOptions o;
    o.user = "someone";
    o.password = kPassword;
    o.routes = {{"fixture.invalid", "127.0.0.1"}};
    FakeProxy proxy(o);
    zelvar::set_process_proxy(settings(proxy, ProxyKind::socks5, "someone", kPassword));

    CURL* curl = curl_easy_init();
    std::string body;
    std::string url = "http://fixture.invalid:" + std::to_string(http_port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning anything but size * n would make libcurl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Reads the process proxy, so it has to come after set_process_proxy and before the transfer.
    zelvar::apply_proxy(curl);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // The server is stopped and joined before anything is checked: a failed ASSERT returns from
    // the test, and destroying a thread that is still joinable terminates the process.
    http.stop();
    server.join();

    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(body, "through");
    auto records = proxy.records();
    ASSERT_EQ(records.size(), 1u);
    // libcurl does not use the fixture's resolver, so the name in the proxy's record is the
    // evidence that it was not looked up locally.
    EXPECT_EQ(records[0].target_host, "fixture.invalid");
    EXPECT_EQ(records[0].address_type, 3);
    EXPECT_EQ(records[0].user, "someone");
    EXPECT_EQ(records[0].password, kPassword);
}

} // namespace
