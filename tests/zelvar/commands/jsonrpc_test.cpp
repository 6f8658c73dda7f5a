// The JSON-RPC server: authentication and the browser refusals over raw HTTP, the envelope's
// answers and error codes, the call queue, and the client against a live server.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "tests/fixtures/loopback_listener.h"
#include "tests/fixtures/raw_http.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/decimal.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/commands/jsonrpc.h"
#include "zelvar/network/http_client.h"

namespace {

using zelvar::json;
using zelvar::test::basic_auth_line;
using zelvar::test::http_post;
using zelvar::test::raw_http;
using namespace std::chrono_literals;

const char* const kCall = R"({"jsonrpc":"2.0","id":7,"method":"count","params":[]})";

// A server whose one method counts its runs, and whose mismatch wait is recorded.
struct CountingServer {
    explicit CountingServer(const std::string& password, zelvar::RpcServerOptions extra = {})
        : server("127.0.0.1", 0, false, "Aladdin", password, options(std::move(extra))) {
        server.register_method("count", zelvar::RpcMethod{{},
                                                          {},
                                                          [this](zelvar::CallArgs) {
                                                              ++runs;
                                                              return std::optional<json>(true);
                                                          },
                                                          true});
        server.start();
    }
    zelvar::RpcServerOptions options(zelvar::RpcServerOptions o) {
        o.sleep = [this](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
        return o;
    }
    std::atomic<int> runs{0};
    std::vector<double> sleeps;
    zelvar::VerifyingJSONRPCServer server;
};

const std::string kJson = "Content-Type: application/json\r\n";

TEST(JsonRpcAuth, Rfc7617Example) {
    EXPECT_EQ(zelvar::base64_encode(zelvar::to_bytes("Aladdin:open sesame")),
              "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(JsonRpcAuth, TableOverRawHttp) {
    CountingServer s("open sesame");
    const int port = s.server.port();
    const std::string good = basic_auth_line("Aladdin", "open sesame");
    struct Row {
        std::string headers;
        int status;
        std::string body_part;
        bool runs;
    };
    const std::vector<Row> rows = {
        {kJson, 401, "Authentication failed (missing credentials)", false},
        {kJson + "Authorization: Bearer x\r\n", 401,
         "Authentication failed (only basic auth is supported)", false},
        {kJson + "Authorization: basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", 401,
         "Authentication failed (only basic auth is supported)", false},
        {kJson + basic_auth_line("Aladdin", "open sesamE"), 401,
         "Authentication failed (bad credentials)", false},
        {kJson + basic_auth_line("aladdin", "open sesame"), 401,
         "Authentication failed (bad credentials)", false},
        {kJson + "Authorization: Basic !!!\r\n", 500, "Invalid character in base64 text", false},
        {kJson + "Authorization: Basic //4=\r\n", 500, "not UTF-8", false},
        {kJson + good + "Origin: http://page.example\r\n", 403, "Cross-origin requests are refused",
         false},
        {kJson + good + "Host: evil.example:" + std::to_string(port) + "\r\n", 403,
         "Host not allowed", false},
        {"Content-Type: text/plain\r\n" + good, 415, "Content-Type must be application/json",
         false},
        {good, 415, "Content-Type must be application/json", false},
        {kJson + good, 200, R"("result":true)", true},
        {"Content-Type: application/json; charset=utf-8\r\n" + good, 200, R"("id":7)", true},
        {kJson + good + "Host: localhost:" + std::to_string(port) + "\r\n", 200, "result", true},
    };
    for (const auto& row : rows) {
        const int before = s.runs;
        const auto answer = raw_http(port, http_post(port, kCall, row.headers));
        EXPECT_EQ(answer.status, row.status) << row.headers;
        EXPECT_NE(answer.body.find(row.body_part), std::string::npos)
            << row.headers << " → " << answer.body;
        EXPECT_EQ(s.runs - before, row.runs ? 1 : 0) << row.headers;
    }
    // The two mismatches waited, each 0.05 s; nothing else did.
    EXPECT_EQ(s.sleeps, (std::vector<double>{0.05, 0.05}));

    const auto get = raw_http(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\n" + good + "\r\n");
    EXPECT_EQ(get.status, 405);
}

TEST(JsonRpcAuth, ColonsAfterTheFirstBelongToThePassword) {
    CountingServer s("a:b:c");
    const int port = s.server.port();
    EXPECT_EQ(
        raw_http(port, http_post(port, kCall, kJson + basic_auth_line("Aladdin", "a:b:c"))).status,
        200);
    EXPECT_EQ(
        raw_http(port, http_post(port, kCall, kJson + basic_auth_line("Aladdin", "a:b"))).status,
        401);
}

TEST(JsonRpcAuth, PureCheckRefusesAnEmptyConfiguredPassword) {
    const zelvar::HttpHeaders none;
    EXPECT_THROW(zelvar::authenticate(none, "u", ""), zelvar::RPCAuthCredentialsMissing);
    const zelvar::HttpHeaders empty = {{"authorization", "Basic dTo="}}; // "u:"
    EXPECT_THROW(zelvar::authenticate(empty, "u", ""), zelvar::RPCAuthCredentialsInvalid);
    EXPECT_NO_THROW(zelvar::authenticate({{"AUTHORIZATION", "Basic dTpw"}}, "u", "p"));
    // The server itself never starts without a password.
    EXPECT_THROW(zelvar::VerifyingJSONRPCServer("127.0.0.1", 0, false, "u", ""), zelvar::Error);
}

// ---------------------------------------------------------------------------------------------
// The envelope

zelvar::RpcMethodTable envelope_methods() {
    zelvar::RpcMethodTable m;
    m["pair"] =
        zelvar::RpcMethod{{"a", "b"}, {"c"}, [](zelvar::CallArgs args) {
                              json kw = json::object();
                              for (const auto& [k, v] : args.kwargs)
                                  kw[k] = v;
                              return std::optional<json>(json{{"args", args.args}, {"kwargs", kw}});
                          }};
    m["fail"] = zelvar::RpcMethod{{}, {}, [](zelvar::CallArgs) -> std::optional<json> {
                                      throw zelvar::Error("it went wrong", false);
                                  }};
    m["sats"] = zelvar::RpcMethod{{"amount"}, {}, [](zelvar::CallArgs args) {
                                      return std::optional<json>(zelvar::satoshis(args.args[0]));
                                  }};
    m["nothing"] = zelvar::RpcMethod{{}, {}, [](zelvar::CallArgs) { return std::nullopt; }};
    return m;
}

TEST(JsonRpcEnvelope, AnswersAndErrorCodes) {
    const auto methods = envelope_methods();
    const zelvar::RpcRunner direct = [](const zelvar::RpcMethod& m, zelvar::CallArgs a) {
        return m.fn(std::move(a));
    };
    struct Row {
        std::string body;
        json want; // the "result", or the error's code
        bool is_error;
        std::string message_part;
    };
    const std::vector<Row> rows = {
        {"{", -32700, true, "Parse error"},
        {"not json", -32700, true, "Parse error"},
        {R"([{"id":1,"method":"pair","params":[1,2]}])", -32600, true, "Batch"},
        {R"("pair")", -32600, true, ""},
        {R"({"id":1,"params":[]})", -32600, true, ""},
        {R"({"id":1,"method":"nope","params":[]})", -32601, true, "nope"},
        {R"({"id":1,"method":"pair","params":[1]})", -32602, true, "missing parameters: 'b'"},
        {R"({"id":1,"method":"pair","params":{"a":1,"b":2,"z":3}})", -32602, true,
         "unexpected parameter 'z'"},
        {R"({"id":1,"method":"pair","params":[1,2,3,4]})", -32602, true, "at most 3"},
        {R"({"id":1,"method":"pair","params":7})", -32602, true, ""},
        {R"({"id":1,"method":"fail","params":[]})", -32000, true, "it went wrong"},
        // By position, options after the parameters; by name, in any order.
        {R"({"jsonrpc":"2.0","id":1,"method":"pair","params":[1,2,3]})",
         json{{"args", {1, 2}}, {"kwargs", {{"c", 3}}}}, false, ""},
        {R"({"id":1,"method":"pair","params":{"c":3,"b":2,"a":1}})",
         json{{"args", {1, 2}}, {"kwargs", {{"c", 3}}}}, false, ""},
        // Exact amounts: a binary double would make 28999999 of the first.
        {R"({"id":1,"method":"sats","params":[0.29]})", 29000000, false, ""},
        {R"({"id":1,"method":"sats","params":[1.15]})", 115000000, false, ""},
        {R"({"id":1,"method":"sats","params":{"amount":1.15e0}})", 115000000, false, ""},
        {R"({"id":1,"method":"nothing"})", nullptr, false, ""},
        // Nesting beyond the bound is refused before anything walks it.
        {R"({"id":1,"method":"pair","params":[)" + std::string(100000, '[') +
             std::string(100000, ']') + ",2]}",
         -32700, true, "Parse error"},
    };
    for (const auto& row : rows) {
        const zelvar::RpcReply reply = zelvar::handle_jsonrpc(row.body, methods, direct);
        EXPECT_EQ(reply.http_status, 200) << row.body;
        const json answer = json::parse(reply.body);
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        if (row.is_error) {
            ASSERT_TRUE(answer.contains("error")) << row.body << " → " << reply.body;
            EXPECT_EQ(answer["error"]["code"], row.want) << row.body;
            EXPECT_NE(answer["error"]["message"].get<std::string>().find(row.message_part),
                      std::string::npos)
                << reply.body;
        } else {
            ASSERT_TRUE(answer.contains("result")) << row.body << " → " << reply.body;
            EXPECT_EQ(answer["result"], row.want) << row.body;
            EXPECT_EQ(answer["id"], 1);
        }
    }
}

TEST(JsonRpcEnvelope, NotificationRunsAndGets204) {
    int runs = 0;
    zelvar::RpcMethodTable m;
    m["tick"] = zelvar::RpcMethod{{}, {}, [&](zelvar::CallArgs) {
                                      ++runs;
                                      return std::optional<json>(1);
                                  }};
    const zelvar::RpcRunner direct = [](const zelvar::RpcMethod& x, zelvar::CallArgs a) {
        return x.fn(std::move(a));
    };
    const auto reply = zelvar::handle_jsonrpc(R"({"method":"tick","params":[]})", m, direct);
    EXPECT_EQ(reply.http_status, 204);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(runs, 1);
}

// ---------------------------------------------------------------------------------------------
// The server under faults

std::string good_call(int port) {
    return http_post(port, kCall, kJson + basic_auth_line("Aladdin", "open sesame"));
}

TEST(JsonRpcServerFaults, StalledConnectionsDelayNoCall) {
    CountingServer s("open sesame");
    const int port = s.server.port();
    const zelvar::test::StallingClients stall(port, 200, 20, 100ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(raw_http(port, good_call(port)).status, 200);
    zelvar::JsonRpcClient client("127.0.0.1", port, "Aladdin", "open sesame");
    EXPECT_EQ(client.request("count", json::array()), json(true));
    EXPECT_EQ(stall.closed_by_server(), 0); // well below the caps: nothing was evicted
}

TEST(JsonRpcServerFaults, ARequestMustArriveWholeBeforeItsDeadline) {
    zelvar::RpcServerOptions o;
    o.request_deadline = 300ms;
    CountingServer s("open sesame", o);
    // One that never speaks and one that keeps speaking: both are cut.
    const zelvar::test::StallingClients stall(s.server.port(), 1, 1, 20ms);
    EXPECT_TRUE(stall.wait_closed(2, 20s)) << stall.closed_by_server();
    EXPECT_EQ(raw_http(s.server.port(), good_call(s.server.port())).status, 200);
}

TEST(JsonRpcServerFaults, APeerBeyondItsCapClosesItsOldestUnfinishedConnection) {
    zelvar::RpcServerOptions o;
    o.max_per_peer = 4;
    CountingServer s("open sesame", o);
    const int port = s.server.port();
    const zelvar::test::StallingClients stall(port, 4, 0);
    EXPECT_EQ(raw_http(port, good_call(port)).status, 200);
    EXPECT_TRUE(stall.wait_closed(1, 10s));
    EXPECT_EQ(raw_http(port, good_call(port)).status, 200);
    EXPECT_EQ(s.runs, 2);
}

TEST(JsonRpcServerFaults, DeepRequestIsAParseErrorAndTheNextIsServed) {
    CountingServer s("open sesame");
    const int port = s.server.port();
    const std::string deep = R"({"jsonrpc":"2.0","id":7,"method":"count","params":[)" +
                             std::string(100000, '[') + std::string(100000, ']') + "]}";
    const auto refused =
        raw_http(port, http_post(port, deep, kJson + basic_auth_line("Aladdin", "open sesame")));
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(json::parse(refused.body)["error"]["code"], -32700) << refused.body;
    EXPECT_EQ(s.runs, 0);
    EXPECT_EQ(raw_http(port, good_call(port)).status, 200);
    EXPECT_EQ(s.runs, 1);
}

// Bodies larger than a socket buffer: sent at once, and after an Expect: 100-continue (as HTTP
// libraries send it for large bodies).
TEST(JsonRpcServerFaults, LargeBodiesArriveWhole) {
    CountingServer s("open sesame");
    zelvar::JsonRpcClient client("127.0.0.1", s.server.port(), "Aladdin", "open sesame");
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>(
                  [&] { client.request("count", json::array({std::string(1 << 20, 'x')})); }),
              "count takes at most 0 arguments (1 given)");
    EXPECT_EQ(client.request("count", json::array()), json(true));
    const auto padded =
        raw_http(s.server.port(),
                 http_post(s.server.port(),
                           R"({"jsonrpc":"2.0","id":7,"method":"count","params":[],"pad":")" +
                               std::string(1 << 20, 'x') + "\"}",
                           kJson + basic_auth_line("Aladdin", "open sesame")));
    EXPECT_EQ(padded.status, 200);
    EXPECT_EQ(s.runs, 2);

    const std::string large = R"({"jsonrpc":"2.0","id":8,"method":"count","params":[],"pad":")" +
                              std::string(1 << 20, 'y') + "\"}";
    const std::string request =
        http_post(s.server.port(), large,
                  kJson + basic_auth_line("Aladdin", "open sesame") + "Expect: 100-continue\r\n");
    const size_t head = request.find("\r\n\r\n") + 4;
    const int fd = zelvar::test::connect_loopback(s.server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), head, MSG_NOSIGNAL), ssize_t(head));
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        in.append(buf, size_t(n));
    }
    EXPECT_EQ(in, "HTTP/1.1 100 Continue\r\n\r\n");
    for (size_t at = head; at < request.size();) {
        const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += size_t(n);
    }
    while (in.find(R"("id":8)") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        in.append(buf, size_t(n));
    }
    ::close(fd);
    EXPECT_NE(in.find("HTTP/1.1 200 OK"), std::string::npos) << in;
    EXPECT_EQ(s.runs, 3);
}

// ---------------------------------------------------------------------------------------------
// The call queue

TEST(CallQueue, RunsInOrderAndFailsWhatIsLeftAtClose) {
    zelvar::CallQueue q;
    EXPECT_FALSE(q.run_one(std::chrono::milliseconds(1)));
    auto first = q.push([] { return std::optional<json>(1); });
    auto failing = q.push([]() -> std::optional<json> { throw zelvar::Error("boom", false); });
    auto left = q.push([] { return std::optional<json>(3); });
    EXPECT_TRUE(q.run_one(std::chrono::milliseconds(1)));
    EXPECT_TRUE(q.run_one(std::chrono::milliseconds(1)));
    EXPECT_EQ(first.get(), json(1));
    EXPECT_THROW(failing.get(), zelvar::Error);
    q.close("Daemon is stopping");
    EXPECT_FALSE(q.run_one(std::chrono::milliseconds(1)));
    try {
        left.get();
        ADD_FAILURE() << "a call left at close must fail";
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Daemon is stopping");
    }
    EXPECT_THROW(q.push([] { return std::optional<json>(4); }).get(), zelvar::Error);
}

TEST(CallQueue, AnAbandonedCallStillRunsSafely) {
    zelvar::CallQueue q;
    std::atomic<bool> ran{false};
    {
        auto dropped = q.push([&] {
            ran = true;
            return std::optional<json>(json::array({1, 2, 3}));
        });
        EXPECT_EQ(dropped.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    }
    std::thread runner([&] { q.run_one(std::chrono::seconds(1)); });
    runner.join();
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------------------------
// The client

// A daemon stand-in that answers each request it has read whole with the next scripted reply,
// written piece by piece with pauses so that the client gets it in several reads. An empty
// reply answers nothing; a closing one closes the connection after it.
class ScriptedDaemon {
  public:
    struct Reply {
        std::vector<std::string> pieces;
        bool close_after = false;
    };
    explicit ScriptedDaemon(std::vector<Reply> replies)
        : listener_(zelvar::test::listen_on_loopback("scripted daemon")),
          replies_(std::move(replies)), thread_([this] { run(); }) {}
    ~ScriptedDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listener_.fd);
    }
    int port() const { return listener_.port; }
    std::vector<std::string> requests() const EXCLUDES(mutex_) {
        zelvar::MutexLock lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

  private:
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    }
    // One request: its headers, then as many body bytes as Content-Length says.
    std::optional<std::string> read_request(int fd) {
        std::string in;
        char buf[4096];
        while (true) {
            const size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t at = in.find("Content-Length: ");
                const size_t length = at < end ? std::stoul(in.substr(at + 16)) : 0;
                if (in.size() >= end + 4 + length)
                    return in;
            }
            if (!readable(fd))
                return std::nullopt;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            in.append(buf, size_t(n));
        }
    }
    void run() {
        size_t next = 0;
        while (!stop_ && readable(listener_.fd)) {
            const int fd = ::accept(listener_.fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++connections_;
            while (auto request = read_request(fd)) {
                {
                    zelvar::MutexLock lock(mutex_);
                    requests_.push_back(*request);
                }
                const Reply reply = next < replies_.size() ? replies_[next++] : Reply{};
                for (const std::string& piece : reply.pieces) {
                    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                    std::this_thread::sleep_for(2ms);
                }
                if (reply.close_after)
                    break;
            }
            ::close(fd);
        }
    }

    zelvar::test::LoopbackListener listener_;
    std::vector<Reply> replies_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable zelvar::Mutex mutex_;
    std::vector<std::string> requests_ GUARDED_BY(mutex_);
    std::thread thread_;
};

// Every byte a piece of its own.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text)
        out.emplace_back(1, c);
    return out;
}

TEST(JsonRpcClient, SendsBasicAuthAndReadsRepliesInAnyPieces) {
    const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"confirmed":"1.5"}})";
    const std::string ok_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n";
    const json balance = json{{"confirmed", "1.5"}};
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<json> result; // when no error
        std::string error;          // the HttpError or Error text
    };
    const std::vector<Case> cases = {
        {"split at every byte", bytewise(ok_head + answer), balance, ""},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\n" + answer.substr(0, 5),
          "\r\n" + fmt::format("{:x}", answer.size() - 5) + "\r\n" + answer.substr(5),
          "\r\n0\r\n\r\n"},
         balance,
         ""},
        {"an interim reply first", {"HTTP/1.1 100 Continue\r\n\r\n", ok_head, answer}, balance, ""},
        {"no length, ended by closing",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", answer},
         balance,
         ""},
        {"a notification's answer", {"HTTP/1.1 204 No Content\r\n\r\n"}, std::nullopt, ""},
        {"a server error",
         {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\n\r\n", "broken"},
         std::nullopt,
         "The daemon answered HTTP 500: broken"},
        {"cut short",
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "{\"id\""},
         std::nullopt,
         "transfer closed with 4 bytes remaining to read"},
        {"no answer at all", {}, std::nullopt, "Empty reply from server"},
        {"not HTTP", {"hello there\r\n\r\n"}, std::nullopt, "Weird server reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({{c.pieces, true}});
        zelvar::JsonRpcClient client("127.0.0.1", daemon.port(), "Aladdin", "open sesame");
        if (c.error.empty()) {
            EXPECT_EQ(client.request("getbalance", json::array()), c.result);
        } else {
            EXPECT_EQ(zelvar::test::error_of<zelvar::Error>(
                          [&] { client.request("getbalance", json::array()); }),
                      c.error);
        }
        const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"getbalance","params":[]})";
        ASSERT_EQ(daemon.requests().size(), 1u);
        EXPECT_EQ(daemon.requests()[0],
                  "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
                      "\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nAccept: "
                      "*/*\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

// A kept connection that the daemon has closed meanwhile costs the caller nothing: the request
// goes again on a new one. One that fails on a new connection is not sent twice.
TEST(JsonRpcClient, AClosedKeptConnectionIsReplacedOnce) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n"
                              R"({"jsonrpc":"2.0","id":1,"result":7})";
    ScriptedDaemon daemon({{{reply}, true}, {{reply}, true}, {{}, true}});
    zelvar::JsonRpcClient client("127.0.0.1", daemon.port(), "u", "p");
    EXPECT_EQ(client.request("count", json::array()), json(7));
    EXPECT_EQ(client.request("count", json::array()), json(7));
    EXPECT_EQ(daemon.connections(), 2);
    EXPECT_EQ(
        zelvar::test::error_of<zelvar::Error>([&] { client.request("count", json::array()); }),
        "Empty reply from server");
    EXPECT_EQ(daemon.requests().size(), 3u);
}

TEST(JsonRpcClient, RefusedAndSilentDaemons) {
    int closed_port = 0;
    {
        const auto gone = zelvar::test::listen_on_loopback("closed port");
        closed_port = gone.port;
        ::close(gone.fd);
    }
    zelvar::JsonRpcClient refused("127.0.0.1", closed_port, "u", "p");
    const std::string text =
        zelvar::test::error_of<zelvar::HttpError>([&] { refused.request("ping", json::array()); });
    EXPECT_TRUE(std::regex_match(text, std::regex("Failed to connect to 127\\.0\\.0\\.1 port " +
                                                  std::to_string(closed_port) +
                                                  " after [0-9]+ ms: Couldn't connect to server")))
        << text;
    // A ping gets two seconds, then fails with what had arrived.
    ScriptedDaemon silent({{{}, false}});
    zelvar::JsonRpcClient waiting("127.0.0.1", silent.port(), "u", "p");
    const std::string timeout =
        zelvar::test::error_of<zelvar::HttpError>([&] { waiting.request("ping", json::array()); });
    EXPECT_TRUE(std::regex_match(
        timeout, std::regex("Operation timed out after [0-9]+ milliseconds with 0 bytes received")))
        << timeout;
}

TEST(JsonRpcClient, AnswersErrorsAndRefusals) {
    CountingServer s("open sesame");
    zelvar::JsonRpcClient good("127.0.0.1", s.server.port(), "Aladdin", "open sesame");
    EXPECT_EQ(good.url(), "http://127.0.0.1:" + std::to_string(s.server.port()) + "/");
    EXPECT_EQ(good.request("count", json::array()), json(true));
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { good.request("nope", json::array()); }),
              "Method not found: nope");
    zelvar::JsonRpcClient bad("127.0.0.1", s.server.port(), "Aladdin", "@/:x");
    try {
        bad.request("count", json::array());
        ADD_FAILURE() << "a wrong password must be refused";
    } catch (const zelvar::RPCAuthRefused& e) {
        EXPECT_EQ(e.server_text, "Authentication failed (bad credentials)");
        EXPECT_EQ(std::string(e.what()).find("@/:x"), std::string::npos);
    }
    EXPECT_EQ(zelvar::JsonRpcClient("::1", 5, "u", "p").url(), "http://[::1]:5/");
}

} // namespace
