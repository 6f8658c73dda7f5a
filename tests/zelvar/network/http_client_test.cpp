/*
 * Sends requests through http_request and HttpClient to real servers on the loopback address and
 * checks what comes back: a reply with status, reason, headers and final address, or an exception.
 * Most tests take a baseline request from the fixture's get(), which points at a plain server
 * filled by add_routes, and then change a field such as the redirect limit, body cap, timeout or
 * abort flag. A hand-written socket server supplies an unusual status line, and a TLS server
 * exercises the certificate bundle setting. A server's port is known only once it has started, so
 * addresses are built after that.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/loopback_listener.h"
#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/network/http_client.h"
#include "zelvar/network/tls.h"

namespace {

using zelvar::HttpError;
using zelvar::HttpRequest;
using zelvar::HttpResponse;
using zelvar::test::error_of;

// Equals 4 * 1024 * 1024. The cap test also spells this number out in the expected error text, so
// the two must change together.
constexpr size_t kCap = 4194304;

// A cpp-httplib server (plain or TLS) on 127.0.0.1 running on its own thread.
class LocalServer {
  public:
    // Takes the base class pointer, so an SSLServer fits as well. Nothing listens until start().
    explicit LocalServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
    // Binds on the calling thread and only then hands the blocking accept loop to thread_, so
    // port_ is already set when url() is used after this returns.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Without this wait a very short test could reach stop() before there is a loop to stop.
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // stop() makes listen_after_bind return, which lets join() finish. The thread uses this
    // object, so it must have ended before the members are destroyed. If start() was never called,
    // the thread is not joinable and is skipped.
    ~LocalServer() {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    httplib::Server& operator*() { return *server_; }
    // Before start() the port is still 0. The caller names the scheme because the class does not
    // record which kind of server it holds.
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

void add_routes(httplib::Server& s) {
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Reply-Kind", "echo");
        // The header value is put in the body so that a test can see which headers reached the
        // server. Tests send it as X-Probe, and the lookup ignores case.
        res.set_content("GET " + req.get_header_value("x-probe"), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Reply-Kind", "echo");
        res.set_content("POST " + req.get_header_value("x-probe") + " " + req.body, "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such thing", "text/plain");
    });
    s.Post("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{\"error\": \"down\"}", "application/json");
    });
    // /hop/N redirects to /hop/N-1; /hop/0 lands.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // matches[0] is the whole path and matches[1] the digits: for /hop/3, n is 3 and the reply
        // points at /hop/2.
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_header("X-Landed", "yes");
            res.set_content("landed", "text/plain");
        } else {
            // Set on redirects but not on the landing reply, so a test can tell whether headers of
            // an earlier reply got into the last one.
            res.set_header("X-Hop", std::to_string(n));
            // The target has no scheme or host, so the client has to resolve it against the
            // address it has just asked.
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    // Filler bodies of the size in the path, with a length or chunked.
    for (const bool chunked : {false, true}) {
        // chunked is captured by value because the handlers outlive the loop.
        s.Get(chunked ? R"(/chunked/(\d+))" : R"(/sized/(\d+))",
              [chunked](const httplib::Request& req, httplib::Response& res) {
                  zelvar::test::set_filler_body(res, std::stoul(req.matches[1]), chunked);
              });
    }
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // Must stay well above the timeout, the abort delay and the 1400 ms bound used by the
        // tests on this route.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
}

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plain = std::make_unique<LocalServer>(std::make_unique<httplib::Server>());
        // The first star unwraps the unique_ptr and the second is LocalServer's own operator,
        // which yields the httplib server.
        add_routes(**plain);
        plain->start();
    }
    // Fields not set here keep their defaults, so each test shows only what it changes.
    HttpRequest get(const std::string& path) const {
        HttpRequest r;
        r.method = "GET";
        r.url = plain->url("http", path);
        r.route = HttpRequest::Route::direct;
        return r;
    }

    std::unique_ptr<LocalServer> plain;
};

TEST_F(HttpClientTest, MethodsStatusesReasonsAndHeaders) {
    struct Case {
        std::string method, path, body;
        long status;
        std::string reason, reply;
    };
    const Case cases[] = {
        {"GET", "/echo", "", 200, "OK", "GET probe"},
        {"POST", "/echo", "abc", 200, "OK", "POST probe abc"},
        // Error statuses come back with their body: callers read error replies.
        {"GET", "/missing", "", 404, "Not Found", "no such thing"},
        {"POST", "/broken", "", 500, "Internal Server Error", "{\"error\": \"down\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The method is overwritten below, so POST rows can use the same helper.
        HttpRequest r = get(c.path);
        r.method = c.method;
        r.body = c.body;
        r.headers = {"X-Probe: probe"};
        const HttpResponse response = zelvar::http_request(r);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
        EXPECT_EQ(response.body, c.reply);
        EXPECT_EQ(response.final_url, r.url);
        // For /missing this is "HTTP error 404 Not Found for url: " and the address. The 200 rows
        // are checked too, as the text is built whatever the status.
        EXPECT_EQ(zelvar::http_status_error_text(response),
                  "HTTP error " + std::to_string(c.status) + " " + c.reason + " for url: " + r.url);
    }
    const HttpResponse echo = zelvar::http_request(get("/echo"));
    for (const char* name : {"X-Reply-Kind", "x-reply-kind", "X-REPLY-KIND"}) {
        // An assertion that ends the test, because the next line dereferences the result of
        // find().
        ASSERT_TRUE(echo.headers.count(name)) << name;
        EXPECT_EQ(echo.headers.find(name)->second, "echo");
    }
    EXPECT_EQ(echo.headers.find("content-type")->second, "text/plain");

    // A reused handle sends each request as given, and post() always posts.
    zelvar::HttpClient client;
    HttpRequest r = get("/echo");
    r.headers = {"X-Probe: again"};
    EXPECT_EQ(client.request(r).body, "GET again");
    // r.method is still "GET" here, so the POST in the echoed text shows that post() sets the
    // method itself.
    r.body = "b";
    EXPECT_EQ(client.post(r).body, "POST again b");
    // An unsupported method is the caller's mistake and raises ValueError, where trouble during
    // the exchange raises HttpError.
    r.method = "DELETE";
    EXPECT_NE(error_of<zelvar::ValueError>([&] { zelvar::http_request(r); }), "");
}

// The reason is read from the status line itself; a code the table does not know keeps it.
TEST(HttpClientRaw, ReasonComesFromTheStatusLine) {
    // The socket is listening before the thread starts, so the client cannot connect too early.
    auto listener = zelvar::test::listen_on_loopback("raw reply");
    std::thread server([fd = listener.fd] {
        const int c = ::accept(fd, nullptr, nullptr);
        std::string request;
        char buf[1024];
        // A request can arrive in pieces, so reading goes on to the blank line that ends the
        // headers. Closing with unread input could reset the connection and lose the reply.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        const std::string reply = "HTTP/1.1 299 Odd Phrase Here\r\nContent-Length: 2\r\n"
                                  "X-Mixed-Case: one\r\nx-mixed-case: two\r\n"
                                  "Connection: close\r\n\r\nhi";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
    });
    HttpRequest r;
    r.method = "GET";
    r.url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
    r.route = HttpRequest::Route::direct;
    const HttpResponse response = zelvar::http_request(r);
    // The thread must be done with the listening descriptor before it is closed.
    server.join();
    ::close(listener.fd);
    EXPECT_EQ(response.status, 299);
    EXPECT_EQ(response.reason, "Odd Phrase Here");
    EXPECT_EQ(response.body, "hi");
    // Two header lines whose names differ only in case become one entry, with the values joined in
    // order of arrival.
    EXPECT_EQ(response.headers.find("X-MIXED-CASE")->second, "one, two");
    EXPECT_EQ(zelvar::http_status_error_text(response),
              "HTTP error 299 Odd Phrase Here for url: " + r.url);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWithinTheirLimit) {
    // Not followed by default: the redirect is the reply.
    HttpRequest r = get("/hop/3");
    HttpResponse first = zelvar::http_request(r);
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.final_url, r.url);
    EXPECT_EQ(first.headers.find("location")->second, "/hop/2");

    // Within the limit: the last reply, its headers only, and where it came from.
    for (long limit : {3L, 5L}) {
        // /hop/3 needs three redirects, to 2, 1 and 0, so a limit of 3 is just enough and 5 leaves
        // slack.
        r.max_redirects = limit;
        HttpResponse landed = zelvar::http_request(r);
        EXPECT_EQ(landed.status, 200);
        EXPECT_EQ(landed.reason, "OK");
        EXPECT_EQ(landed.body, "landed");
        EXPECT_EQ(landed.final_url, plain->url("http", "/hop/0"));
        EXPECT_TRUE(landed.headers.count("X-Landed"));
        EXPECT_FALSE(landed.headers.count("X-Hop"));
    }
    // The client gets as far as /hop/1 and is redirected once more. Running out of the limit is an
    // error, whereas with redirects off the redirect itself was the reply.
    r.max_redirects = 2;
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(r); }), "");
}

TEST_F(HttpClientTest, ARedirectToAnotherSchemeIsRefusedWithoutReading) {
    zelvar::test::TempDir dir;
    const std::string secret = "local file content 7f3a";
    zelvar::test::write_plain(dir / "secret.txt", secret);
    const std::string target = "file://" + (dir / "secret.txt").string();
    (**plain).Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target);
    });
    (**plain).Get("/to-passwd", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    for (const char* path : {"/to-file", "/to-passwd"}) {
        HttpRequest r = get(path);
        // One redirect is needed and five are allowed, so the refusal cannot come from the limit.
        r.max_redirects = 5;
        const std::string error = error_of<HttpError>([&] { zelvar::http_request(r); });
        EXPECT_NE(error, "") << path;
        EXPECT_EQ(error.find(secret), std::string::npos);
        // The usual first entry of /etc/passwd begins with this text, so finding it would mean the
        // file had been read into the message.
        EXPECT_EQ(error.find("root:"), std::string::npos);
    }
    // Nor may a request name another scheme itself.
    HttpRequest direct = get("/");
    direct.url = target;
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(direct); }), "");
}

TEST_F(HttpClientTest, TheBodyCapHoldsWithAndWithoutALength) {
    struct Case {
        std::string path;
        bool fits;
    };
    const std::string five_mib = std::to_string(5 * 1024 * 1024);
    // 5 MiB is 5242880 bytes, far over the cap. kCap + 1 is the smallest body that must fail and
    // kCap the largest that must pass. A chunked reply announces no length, so there the client
    // has to count while it receives.
    const Case cases[] = {
        {"/sized/" + five_mib, false},
        {"/chunked/" + five_mib, false},
        {"/sized/" + std::to_string(kCap + 1), false},
        {"/chunked/" + std::to_string(kCap + 1), false},
        {"/sized/" + std::to_string(kCap), true},
        {"/chunked/" + std::to_string(kCap), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest r = get(c.path);
        r.max_body_bytes = kCap;
        if (c.fits) {
            EXPECT_EQ(zelvar::http_request(r).body.size(), kCap);
        } else {
            // The message names the limit and not the size received, so it is the same for one
            // byte too many and for 5 MiB.
            EXPECT_EQ(error_of<HttpError>([&] { zelvar::http_request(r); }),
                      "response larger than 4194304 bytes");
        }
    }
    // Without a cap the whole body arrives.
    EXPECT_EQ(zelvar::http_request(get("/chunked/" + five_mib)).body.size(), 5u * 1024 * 1024);
}

TEST_F(HttpClientTest, TransportFailuresRaise) {
    // A port nobody listens on: bind one, then close it.
    auto closed = zelvar::test::listen_on_loopback("closed port");
    ::close(closed.fd);
    HttpRequest r = get("/");
    r.url = "http://127.0.0.1:" + std::to_string(closed.port) + "/";
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(r); }), "");

    HttpRequest slow = get("/slow");
    slow.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(slow); }), "");
    // The handler sleeps 1500 ms, so finishing below 1400 ms shows that the timeout ended the
    // wait. The distance from 200 ms leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST_F(HttpClientTest, AnAbortFromAnotherThreadEndsAWaitingRequest) {
    HttpRequest r = get("/slow");
    r.abort = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own shared_ptr to the flag. It raises the flag after 100 ms, while the
    // handler is still in its 1500 ms sleep.
    std::thread aborter([flag = r.abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag->store(true);
    });
    // Without the abort the server answers "late".
    EXPECT_EQ(error_of<HttpError>([&] { zelvar::http_request(r); }), "request aborted");
    aborter.join();
    // A flag that stays down changes nothing.
    HttpRequest calm = get("/echo");
    calm.abort = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(zelvar::http_request(calm).status, 200);
}

TEST(HttpClientTls, VerifiedAgainstTheConfiguredBundle) {
    zelvar::test::TempDir dir;
    const auto ca = zelvar::test::make_test_ca();
    const auto other_ca = zelvar::test::make_test_ca("Some Other CA");
    zelvar::test::CertOptions o;
    // Only a pointer is stored, so ca has to stay alive until make_cert has run.
    o.issuer = &ca;
    const auto leaf = zelvar::test::make_cert(o);
    zelvar::test::write_plain(dir / "leaf.pem", leaf.cert_pem);
    zelvar::test::write_plain(dir / "leaf.key", leaf.key_pem);
    zelvar::test::write_plain(dir / "ca.pem", ca.cert_pem);
    zelvar::test::write_plain(dir / "other.pem", other_ca.cert_pem);
    auto ssl = std::make_unique<httplib::SSLServer>((dir / "leaf.pem").c_str(),
                                                    (dir / "leaf.key").c_str());
    ASSERT_TRUE(ssl->is_valid());
    // Declared before the TLS server, whose /to-plain handler refers to it. Locals are destroyed
    // in reverse order, so the TLS server stops first.
    LocalServer plain(std::make_unique<httplib::Server>());
    add_routes(*plain);
    plain.start();
    LocalServer server(std::move(ssl));
    add_routes(*server);
    (*server).Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("http", "/echo"));
    });
    server.start();

    HttpRequest r;
    r.method = "GET";
    r.url = server.url("https", "/hop/1");
    r.max_redirects = 1;
    r.route = HttpRequest::Route::direct;
    // The bundle path is set by a free function and would carry over into later tests, so it is
    // reset however this test is left.
    struct BundleGuard {
        ~BundleGuard() { zelvar::set_ca_bundle_path(std::nullopt); }
    } guard;
    zelvar::set_ca_bundle_path(dir / "ca.pem");
    const HttpResponse response = zelvar::http_request(r);
    EXPECT_EQ(response.body, "landed");
    EXPECT_EQ(response.final_url, server.url("https", "/hop/0"));

    // https only: the https exchange passes, a plain address or a redirect to one does not.
    HttpRequest strict = r;
    strict.https_only = true;
    EXPECT_EQ(zelvar::http_request(strict).body, "landed");
    // r allows one redirect and strict is a copy of it, so it is the flag and not the limit that
    // refuses this hop.
    strict.url = server.url("https", "/to-plain");
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(strict); }), "");
    strict.url = plain.url("http", "/echo");
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(strict); }), "");
    // The same redirect without the flag lands.
    HttpRequest loose = r;
    loose.url = server.url("https", "/to-plain");
    EXPECT_EQ(zelvar::http_request(loose).status, 200);

    // The same request succeeded above and only the bundle differs, so the failure comes from
    // checking the issuer. It also shows that a changed path applies to later requests.
    zelvar::set_ca_bundle_path(dir / "other.pem");
    EXPECT_NE(error_of<HttpError>([&] { zelvar::http_request(r); }), "");
}

} // namespace
