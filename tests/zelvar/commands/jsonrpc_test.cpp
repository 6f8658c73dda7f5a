// The JSON-RPC server: authentication and the browser refusals over raw HTTP, the envelope's
// answers and error codes, the call queue, and the client against a live server.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/raw_http.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/decimal.h"
#include "zelvar/commands/jsonrpc.h"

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

// Bodies larger than a socket buffer: sent at once, and after libcurl's Expect: 100-continue.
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
