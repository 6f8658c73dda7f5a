/*
 * Exercises how a server connection is opened, from the "host:port:protocol" key to a stream
 * delivered through a queue, and how TLS certificates are accepted, pinned, replaced or refused.
 * The fixture replaces the process-wide resolver, CA bundle and bad-certificate event, so made-up
 * host names lead to local servers and each test starts with an empty pin directory. Most tests
 * start a server with a chosen certificate, make one or more attempts, and then compare the
 * stream, the log text, the pin files and the reported events. The last tests cover file names for
 * pins, their listing, and the closing of streams left in a queue.
 */
#include <array>
#include <chrono>
#include <map>

#include <openssl/ssl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "tests/fixtures/line_server.h"
#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/network/interface.h"
#include "zelvar/network/tls.h"
#include "zelvar/network/x509.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::test::CertOptions;
using zelvar::test::LineServer;
using zelvar::test::LineServerOptions;
using zelvar::test::make_cert;
using zelvar::test::TestCert;
using zelvar::test::TlsIdentity;
using zelvar::test::VerboseCapture;

struct TestLog : zelvar::PrintError {
    std::string diagnostic_name() const override { return "attempt"; }
};

TlsIdentity identity(const TestCert& c) { return {c.cert_pem, c.key_pem}; }

// The times are seconds relative to now: -2 * 86400 and -86400 describe a certificate that expired
// a day ago. No issuer is set, so the certificate signs itself, and clearing the addresses makes
// it speak for the name alone.
TestCert self_signed(const std::string& name, long not_before = -3600, long not_after = 86400,
                     bool new_key = false) {
    CertOptions o;
    o.common_name = name;
    o.dns_names = {name};
    o.ip_addresses = {};
    o.not_before = not_before;
    o.not_after = not_after;
    o.new_key = new_key;
    return make_cert(o);
}

// Separate loopback hosts per case under made-up names; only "localhost" reaches the system.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data directory comes first because the certificate directory lies inside it.
        zelvar::make_dir(data);
        zelvar::make_dir(certs);
        ca = zelvar::test::make_test_ca();
        // Makes the test CA the trusted one, so a CA-signed result in these tests depends on its
        // signature and not on the certificates installed on the machine.
        zelvar::test::write_plain(dir / "ca.pem", ca.cert_pem);
        zelvar::set_ca_bundle_path(dir / "ca.pem");
        // Records the host before looking it up, so failed lookups show up in asked too. An
        // unknown name gives an empty list, which is how a resolver says that there is no address.
        old_resolver = zelvar::set_resolver([this](const std::string& host, int port) {
            asked.push_back(host);
            if (host == "localhost")
                return zelvar::system_resolver(host, port);
            auto it = hosts.find(host);
            if (it == hosts.end())
                return std::vector<zelvar::ResolvedAddress>{};
            return std::vector<zelvar::ResolvedAddress>{zelvar::numeric_address(it->second, port)};
        });
        event_id = zelvar::bad_certificate().append(
            [this](std::string key, std::string path) { events.emplace_back(key, path); });
    }
    void TearDown() override {
        // The handler and the resolver both capture this fixture. They have to be taken out before
        // it is destroyed, or a later connection would call into a dead object.
        zelvar::bad_certificate().remove(event_id);
        zelvar::set_resolver(old_resolver);
        zelvar::set_ca_bundle_path(std::nullopt);
    }

    // A TLS server for `name`, which resolves to `ip`, answering each line with itself.
    std::unique_ptr<LineServer> serve(const std::string& name, const std::string& ip,
                                      const TestCert& cert) {
        // Registers the name before the server exists, so an attempt can follow as soon as serve
        // returns. Giving each name its own 127.0.0.x address keeps the servers of different tests
        // apart.
        hosts[name] = ip;
        LineServerOptions o;
        o.address = ip;
        o.tls = identity(cert);
        o.on_line = [](size_t, const std::string& line) {
            return std::vector<zelvar::test::LineAction>{zelvar::test::send_line(line)};
        };
        return std::make_unique<LineServer>(o);
    }

    // A null stream means that the attempt failed; the log then tells which check refused it,
    // which the stream alone cannot show.
    struct Attempt {
        std::unique_ptr<zelvar::Stream> stream;
        std::string log;
    };
    // Runs the TLS connection in the calling thread, without the queue. The capture starts before
    // the call and is finished after it, so the log holds exactly this attempt. The key built here
    // is also what a bad-certificate event reports.
    Attempt attempt(const std::string& host, int port) {
        VerboseCapture capture;
        TestLog log;
        std::string key = host + ":" + std::to_string(port) + ":s";
        auto s = zelvar::get_tls_socket(key, host, port, data, log);
        return {std::move(s), capture.finish()};
    }
    // A request and its echo through the pipe over the stream.
    static bool echoes(std::unique_ptr<zelvar::Stream> stream) {
        // The pipe takes over the stream, so an attempt can be checked this way once, and the
        // connection closes when this function returns.
        zelvar::JSONSocketPipe pipe(std::move(stream), 0);
        pipe.send(json{{"id", 1}});
        // At most 200 waits of 10 ms, about two seconds. The result of poll is not used: bytes may
        // already be buffered above the socket, where poll cannot see them, so the pipe is asked
        // in each round.
        for (int i = 0; i < 200; ++i) {
            pollfd p{pipe.fileno(), POLLIN, 0};
            ::poll(&p, 1, 10);
            if (auto v = pipe.get())
                return *v == json{{"id", 1}};
        }
        return false;
    }
    std::string pinned_der_of(const fs::path& p) {
        // Compares pins by their DER content, so line breaks or other differences in the PEM text
        // do not matter.
        bytes der = zelvar::dePem(zelvar::test::read_file(p), "CERTIFICATE");
        return std::string(der.begin(), der.end());
    }
    using bytes = zelvar::bytes;
    static std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

    // The order of these members matters: data is built from dir and certs from data, and members
    // are initialised in the order of their declaration.
    zelvar::test::TempDir dir;
    fs::path data = dir / "data";
    fs::path certs = data / "certs";
    TestCert ca;
    std::map<std::string, std::string> hosts;
    // Every host the resolver was given, in order. Read only after the attempt's result has
    // arrived, which orders it after the connection thread's writes.
    std::vector<std::string> asked;
    zelvar::Resolver old_resolver;
    zelvar::Event<std::string, std::string>::Id event_id = 0;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(ConnectionTest, PlainConnectionsAndTheirFailures) {
    // A bad protocol is a mistake of the caller and is thrown at once. The failures below depend
    // on the host or the network and arrive through the queue instead.
    EXPECT_EQ(zelvar::test::error_of<zelvar::ValueError>([&] {
                  zelvar::Connection("a.test:1:x", std::make_shared<zelvar::SocketQueue>(), data);
              }),
              "Unknown protocol: x");

    LineServerOptions o;
    o.address = "127.0.0.2";
    LineServer up(o);
    hosts["up.test"] = "127.0.0.2";
    // Starting a server and letting it go yields a port that was free a moment ago and now has no
    // listener, so connecting there is refused quickly instead of timing out.
    int closed_port;
    {
        LineServerOptions g;
        g.address = "127.0.0.3";
        LineServer gone(g);
        closed_port = gone.port();
    }
    hosts["gone.test"] = "127.0.0.3";
    hosts["xn--bcher-kva.test"] = "127.0.0.2";
    // The IPv6 literal is sent to an IPv4 loopback address, so the test shows how the brackets are
    // removed without needing IPv6 on the machine.
    hosts["::1"] = "127.0.0.2";

    struct Case {
        std::string key;
        bool connects;
        std::string log;
        // What the resolver is given; nothing when the host is refused before resolution.
        std::vector<std::string> resolved;
    };
    const std::string up_port = std::to_string(up.port());
    const std::string undecodable = "hostname cannot be decoded with 'idna' codec";
    // An empty last field means the attempt must end before any lookup: port 0, a byte that is not
    // UTF-8, and a label longer than the 63 characters that DNS allows. An international name
    // reaches the resolver in its ASCII form, and an address in brackets without them.
    const std::vector<Case> cases = {
        {"up.test:" + up_port + ":t", true, "[up.test] connected", {"up.test"}},
        {"gone.test:" + std::to_string(closed_port) + ":t",
         false,
         "failed to connect",
         {"gone.test"}},
        {"nowhere.test:50001:t", false, "cannot resolve hostname", {"nowhere.test"}},
        {"up.test:0:t", false, "port invalid: 0", {}},
        {"b\u00fccher.test:" + up_port + ":t", true, "connected", {"xn--bcher-kva.test"}},
        {"[::1]:" + up_port + ":t", true, "connected", {"::1"}},
        {"\xff.test:50001:t", false, undecodable, {}},
        {"\u00fc" + std::string(70, 'a') + ".test:50001:t", false, undecodable, {}},
    };
    for (const Case& c : cases) {
        asked.clear();
        auto queue = std::make_shared<zelvar::SocketQueue>();
        VerboseCapture capture;
        // Read after the result has arrived, so the callback must have run by then, and it must
        // run for failed attempts as well.
        bool called = false;
        zelvar::Connection(c.key, queue, data, [&](zelvar::TcpConnection&) { called = true; });
        pollfd p{queue->fd(), POLLIN, 0};
        // The queue's descriptor becomes readable once a result is in it. The limit of 15 seconds
        // turns a lost result into a failure instead of a hang.
        ASSERT_EQ(::poll(&p, 1, 15000), 1) << c.key;
        auto items = queue->drain();
        std::string log = capture.finish();
        EXPECT_TRUE(called);
        ASSERT_EQ(items.size(), 1u);
        // The result carries the key exactly as it was given, even where the host was converted
        // for the lookup, so a caller can match it with its request.
        EXPECT_EQ(items[0].first, c.key);
        EXPECT_EQ(items[0].second != nullptr, c.connects) << c.key;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.key << ": " << log;
        EXPECT_EQ(asked, c.resolved) << c.key;
    }
}

TEST_F(ConnectionTest, ServerNameIsSentForDnsNamesOnly) {
    auto server = serve("sni.test", "127.0.0.14", self_signed("sni.test"));
    // The numeric host needs an entry too, because the test resolver is asked for addresses as
    // well as names.
    hosts["xn--bcher-kva.test"] = hosts["127.0.0.14"] = hosts["::1"] = "127.0.0.14";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"sni.test", "sni.test"},
        {"b\u00fccher.test", "xn--bcher-kva.test"},
        {"127.0.0.14", std::nullopt},
        {"[::1]", std::nullopt},
    };
    for (const auto& [host, expected] : cases) {
        // The server's list grows over the whole test, so the count taken here separates this
        // attempt's handshakes from the earlier ones.
        size_t before = server->server_names().size();
        Attempt a = attempt(host, server->port());
        ASSERT_TRUE(a.stream) << host << ": " << a.log;
        // The echo proves the server has finished the last handshake too.
        EXPECT_TRUE(echoes(std::move(a.stream))) << host;
        // Every handshake of the attempt: the certificate fetch and the pinned connection.
        std::vector<std::optional<std::string>> sent = server->server_names();
        // At least two more entries are needed: a first contact with a self-signed server fetches
        // the certificate and then connects again with it as the pin. An address must give no
        // server name in any of them.
        ASSERT_GE(sent.size(), before + 2) << host;
        for (size_t i = before; i < sent.size(); ++i)
            EXPECT_EQ(sent[i], expected) << host;
    }
}

TEST_F(ConnectionTest, CaSignedCertificateNeedsNoPin) {
    // Host as given, the name the certificate holds, the server's address. A certificate holds
    // an international name in its ASCII form.
    const std::vector<std::array<std::string, 3>> cases = {
        {"ca.test", "ca.test", "127.0.0.4"},
        {"b\u00fccher.test", "xn--bcher-kva.test", "127.0.0.15"},
    };
    for (const auto& [host, name, ip] : cases) {
        CertOptions o;
        o.common_name = name;
        o.dns_names = {name};
        o.ip_addresses = {};
        o.issuer = &ca;
        // Registered under the ASCII name, since that is what the resolver is asked for, while the
        // attempt uses the host as the user typed it. The certificate has to match after the same
        // conversion.
        auto server = serve(name, ip, make_cert(o));
        Attempt a = attempt(host, server->port());
        ASSERT_TRUE(a.stream) << host << ": " << a.log;
        EXPECT_NE(a.log.find("SSL certificate signed by CA"), std::string::npos) << host;
        // A certificate that the CA vouches for must leave nothing on disk. A pin here would tie
        // the server to this one certificate and get in the way of a normal renewal.
        EXPECT_TRUE(fs::is_empty(certs)) << host;
        EXPECT_TRUE(echoes(std::move(a.stream))) << host;
    }
}

TEST_F(ConnectionTest, SelfSignedIsPinnedOnFirstUseAndThenHeldTo) {
    TestCert first = self_signed("self.test");
    auto server = serve("self.test", "127.0.0.5", first);
    Attempt a = attempt("self.test", server->port());
    ASSERT_TRUE(a.stream) << a.log;
    EXPECT_NE(a.log.find("saving certificate"), std::string::npos);
    EXPECT_EQ(pinned_der_of(certs / "self.test"), text(first.der));
    // Nothing may remain under the temporary name once the pin is in place.
    EXPECT_FALSE(fs::exists(certs / "self.test.temp"));
    EXPECT_TRUE(echoes(std::move(a.stream)));

    // Same pin, second time: verified against the file alone.
    Attempt again = attempt("self.test", server->port());
    ASSERT_TRUE(again.stream) << again.log;

    // A changed certificate is refused and reported; the pin stays.
    server->set_identity(identity(self_signed("self.test", -3600, 86400, true)));
    Attempt changed = attempt("self.test", server->port());
    EXPECT_FALSE(changed.stream);
    EXPECT_NE(changed.log.find("wrong certificate"), std::string::npos);
    // Exactly one event after three attempts: the first use and the matching reconnect must stay
    // silent. The event carries the connection key and the path of the pin, which is what a user
    // needs to decide about it.
    EXPECT_EQ(events, (decltype(events){{"self.test:" + std::to_string(server->port()) + ":s",
                                         (certs / "self.test").string()}}));
    EXPECT_EQ(pinned_der_of(certs / "self.test"), text(first.der));
}

TEST_F(ConnectionTest, PinnedServerTurnsCaSigned) {
    // The pin is written by hand and differs from what the server presents. Unlike a changed
    // self-signed certificate, one signed by the CA for this name may replace it: the attempt
    // succeeds and the pin is dropped.
    zelvar::test::write_plain(certs / "turn.test", self_signed("turn.test").cert_pem);
    CertOptions o;
    o.common_name = "turn.test";
    o.dns_names = {"turn.test"};
    o.ip_addresses = {};
    o.issuer = &ca;
    auto server = serve("turn.test", "127.0.0.6", make_cert(o));
    Attempt a = attempt("turn.test", server->port());
    ASSERT_TRUE(a.stream) << a.log;
    EXPECT_NE(a.log.find("Server is now using a CA-signed certificate, deleted previous "
                         "self-signed certificate:"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(certs / "turn.test"));
}

TEST_F(ConnectionTest, ExpiredPinIsRemovedReportedAndReplacedNextTime) {
    zelvar::test::write_plain(certs / "old.test",
                              self_signed("old.test", -2 * 86400, -86400, true).cert_pem);
    TestCert fresh = self_signed("old.test");
    auto server = serve("old.test", "127.0.0.7", fresh);
    std::string key = "old.test:" + std::to_string(server->port()) + ":s";

    Attempt a = attempt("old.test", server->port());
    // The first attempt fails although the server's present certificate is good, because the old
    // pin is still what it is checked against. Removing that pin is what lets the next attempt
    // treat the server as new.
    EXPECT_FALSE(a.stream);
    EXPECT_NE(a.log.find("certificate has expired:"), std::string::npos);
    EXPECT_NE(a.log.find("Removed expired certificate:"), std::string::npos);
    EXPECT_FALSE(fs::exists(certs / "old.test"));
    EXPECT_EQ(events, (decltype(events){{key, (certs / "old.test").string()}}));

    Attempt next = attempt("old.test", server->port());
    ASSERT_TRUE(next.stream) << next.log;
    EXPECT_EQ(pinned_der_of(certs / "old.test"), text(fresh.der));
}

TEST_F(ConnectionTest, PinThatIsNoCertificate) {
    zelvar::test::write_plain(certs / "junk.test", "not a certificate\n");
    auto server = serve("junk.test", "127.0.0.8", self_signed("junk.test"));
    Attempt a = attempt("junk.test", server->port());
    EXPECT_FALSE(a.stream);
    EXPECT_NE(a.log.find("wrong certificate"), std::string::npos);
    EXPECT_EQ(events.size(), 1u);
    // Unlike an expired pin, an unreadable one stays where it is, so the host remains refused
    // until somebody removes the file. Deleting it silently would let any certificate take its
    // place.
    EXPECT_TRUE(fs::exists(certs / "junk.test"));
}

TEST_F(ConnectionTest, NewCertificateAlreadyExpiredIsRejected) {
    // The file from an earlier rejection is there to show that a new one replaces it and that its
    // presence does not make the attempt fail in another way.
    zelvar::test::write_plain(certs / "stale.test.rej", "an older rejected one\n");
    TestCert expired = self_signed("stale.test", -2 * 86400, -86400, true);
    auto server = serve("stale.test", "127.0.0.9", expired);
    Attempt a = attempt("stale.test", server->port());
    EXPECT_FALSE(a.stream);
    EXPECT_FALSE(fs::exists(certs / "stale.test"));
    EXPECT_FALSE(fs::exists(certs / "stale.test.temp"));
    EXPECT_EQ(pinned_der_of(certs / "stale.test.rej"), text(expired.der));
    // No event is expected, since no pinned certificate was involved: the rejected one is kept
    // beside the pins under its .rej name.
    EXPECT_TRUE(events.empty());
}

TEST_F(ConnectionTest, CaLeafForAnotherNameIsPinned) {
    CertOptions o;
    o.common_name = "other.test";
    o.dns_names = {"other.test"};
    o.ip_addresses = {};
    o.issuer = &ca;
    TestCert leaf = make_cert(o);
    auto server = serve("named.test", "127.0.0.10", leaf);
    Attempt a = attempt("named.test", server->port());
    // The CA signature is good but covers another name, so it cannot vouch for this host. The
    // attempt then goes the way of a self-signed certificate: the leaf is pinned on first use and
    // the connection succeeds.
    ASSERT_TRUE(a.stream) << a.log;
    EXPECT_NE(a.log.find("SSL certificate hostname mismatch:"), std::string::npos);
    EXPECT_EQ(pinned_der_of(certs / "named.test"), text(leaf.der));
}

TEST_F(ConnectionTest, OldTlsVersionIsRefused) {
    hosts["tls10.test"] = "127.0.0.11";
    LineServerOptions o;
    o.address = "127.0.0.11";
    o.tls = identity(self_signed("tls10.test"));
    o.tls_version = TLS1_VERSION;
    std::unique_ptr<LineServer> server;
    // Some OpenSSL builds cannot serve TLS 1.0 at all. The server's constructor then throws, and
    // the test is skipped, as there is nothing to refuse.
    try {
        server = std::make_unique<LineServer>(o);
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << e.what();
    }
    Attempt a = attempt("tls10.test", server->port());
    EXPECT_FALSE(a.stream);
    EXPECT_FALSE(fs::exists(certs / "tls10.test"));
}

TEST_F(ConnectionTest, SilentServerTimesOut) {
    hosts["silent.test"] = "127.0.0.12";
    LineServerOptions o;
    o.address = "127.0.0.12";
    o.silent = true;
    LineServer server(o);
    auto start = std::chrono::steady_clock::now();
    Attempt a = attempt("silent.test", server.port());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(a.stream);
    EXPECT_NE(a.log.find("timeout"), std::string::npos) << a.log;
    // The lower bound shows that the attempt really waited for the server and did not fail early
    // for another reason; the upper one shows that it gives up by itself. The gap leaves room for
    // a slow machine.
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 6.0);
}

TEST(CertFileName, UnsafeHostsGetSafeNamesOrNone) {
    // Separators, reserved characters and control bytes each become an underscore, and so does
    // each dot or space at the end: "host. " turns into "host__". Windows device names get a
    // leading underscore in any case and with any extension, while com0 and console are ordinary
    // names. An empty name or one made of dots has no usable form.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"example.com", "example.com"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"....", std::nullopt},
        {"a/b\\c", "a_b_c"},
        {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        {std::string("x\x01y\x7f", 4), "x_y_"},
        {"../x", ".._x"},
        {"host.", "host_"},
        {"host. ", "host__"},
        {"[::1]", "[__1]"},
        {"con", "_con"},
        {"CON.example.com", "_CON.example.com"},
        {"Aux", "_Aux"},
        {"nul.", "_nul_"},
        {"com1.test", "_com1.test"},
        {"LPT9", "_LPT9"},
        {"com0", "com0"},
        {"console.test", "console.test"},
    };
    for (const auto& [host, expected] : cases)
        EXPECT_EQ(zelvar::cert_file_name(host), expected) << host;
}

TEST_F(ConnectionTest, HostWithoutSafeFileNameGetsNoSocket) {
    // The host would name the parent directory, so no pin could be stored for it. Checking the log
    // text matters here, because this host would fail to resolve anyway and a null stream alone
    // would prove little.
    Attempt a = attempt("..", 50002);
    EXPECT_FALSE(a.stream);
    EXPECT_NE(a.log.find("invalid host for certificate file"), std::string::npos);
}

TEST_F(ConnectionTest, PinUnderThePlainNameIsRenamed) {
    TestCert cert = self_signed("con");
    zelvar::test::write_plain(certs / "con", cert.cert_pem);
    auto server = serve("con", "127.0.0.13", cert);
    Attempt a = attempt("con", server->port());
    ASSERT_TRUE(a.stream) << a.log;
    // The old pin moves to its new name instead of being fetched again. The absent "saving
    // certificate" proves this: a fresh first use would accept whatever the server presents, while
    // the rename keeps the earlier trust.
    EXPECT_FALSE(fs::exists(certs / "con"));
    EXPECT_EQ(pinned_der_of(certs / "_con"), text(cert.der));
    EXPECT_EQ(a.log.find("saving certificate"), std::string::npos);
}

TEST_F(ConnectionTest, PrintPinnedCertificates) {
    zelvar::test::write_plain(certs / "valid.test", self_signed("valid.test").cert_pem);
    zelvar::test::write_plain(certs / "old.test",
                              self_signed("old.test", -2 * 86400, -86400, true).cert_pem);
    zelvar::test::write_plain(certs / "junk.test", "junk\n");
    testing::internal::CaptureStdout();
    zelvar::print_pinned_certificates(certs);
    // Hosts come out in order of name, not in the order the files were written, and the file that
    // holds no certificate is left out without stopping the listing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "host: old.test\nhas_expired: True\nhost: valid.test\nhas_expired: False\n");
}

TEST(SocketQueue, StreamsNobodyTookAreClosedWithIt) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Owns the other end for the rest of the test, so it is closed even when a check fails. The
    // near end belongs to the stream put in the queue.
    zelvar::Socket far(fds[1]);
    {
        zelvar::SocketQueue q;
        q.put("a:1:t", std::make_unique<zelvar::PlainStream>(zelvar::Socket(fds[0])));
        // Failed connections are queued as null streams, so the queue's destructor has to cope
        // with them next to real ones.
        q.put("b:1:t", nullptr);
        EXPECT_FALSE(q.empty());
    }
    char c;
    EXPECT_EQ(::recv(far.get(), &c, 1, 0), 0); // end of stream: the near end was closed
}

} // namespace
