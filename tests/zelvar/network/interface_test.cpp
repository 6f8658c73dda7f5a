/*
 * Drives an Interface as a client while the test itself plays the server on the other end of a
 * local socket pair. Requests go in through queue_request, leave in batches with send_requests,
 * and stay in unanswered_requests until get_responses pairs an incoming line with their id. The
 * remaining tests cover the throttle settings, the ping and timeout decisions, and the parsing of
 * server keys. Time comes from a member variable, so the tests step over minutes without sleeping.
 */
#include "zelvar/network/interface.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"

namespace {

using zelvar::Interface;
using zelvar::json;
using zelvar::ReqThrottleParams;
using zelvar::RequestTriple;
using zelvar::SimpleConfig;
namespace fs = std::filesystem;

const std::string KEY = "server.test:50001:t";

std::shared_ptr<SimpleConfig> make_config(const fs::path& dir) {
    return SimpleConfig::create({{"zelvar_path", dir.string()}}, {},
                                [] { return std::optional<fs::path>(); });
}

// An Interface on one end of a socket pair, on a clock the test moves.
class InterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = zelvar::Socket(fds[1]);
        config = make_config(dir.path());
        // The clock lambda reads `now` through `this`, so adding to the member moves time for the
        // Interface at once.
        iface = std::make_unique<Interface>(
            KEY, std::make_unique<zelvar::PlainStream>(zelvar::Socket(fds[0])), 1 << 20, config,
            [this] { return now; });
    }
    // The caller supplies the line feed that ends each message. MSG_NOSIGNAL turns a write to a
    // closed socket into a failed assertion instead of a SIGPIPE that would kill the test program.
    void put(const std::string& lines) {
        ASSERT_EQ(::send(peer.get(), lines.data(), lines.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(lines.size()));
    }
    // The requests the server has received so far.
    std::vector<json> received() {
        char buf[65536];
        ssize_t n;
        // MSG_DONTWAIT ends the loop once nothing is pending, so this sees only what was sent
        // before the call. An incomplete last line stays in `wire` for the next call.
        while ((n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            wire.append(buf, static_cast<size_t>(n));
        std::vector<json> out;
        size_t nl;
        while ((nl = wire.find('\n')) != std::string::npos) {
            out.push_back(json::parse(wire.substr(0, nl)));
            wire.erase(0, nl + 1);
        }
        return out;
    }
    void queue(int n, int first_id = 0) {
        for (int i = 0; i < n; ++i)
            iface->queue_request("server.ping", json::array(), first_id + i);
    }

    // Members are destroyed in reverse order, so `iface` goes before the config and the clock
    // value it uses, and the directory goes last.
    zelvar::test::TempDir dir;
    double now = 1000;
    zelvar::Socket peer;
    std::shared_ptr<SimpleConfig> config;
    std::unique_ptr<Interface> iface;
    std::string wire;
};

TEST_F(InterfaceTest, ThrottleFromConfiguration) {
    const std::string key = "network_unanswered_requests_throttle";
    struct Case {
        json value;
        ReqThrottleParams expected;
    };
    // Only an array of exactly two integers is accepted. A string, numbers given as strings, a
    // wrong length or an object yields the default pair as a whole, never a mix of both.
    const std::vector<Case> cases = {
        {nullptr, {2000, 100}},          {json{5, 7}, {5, 7}},   {"5,7", {2000, 100}},
        {json{"5", "7"}, {2000, 100}},   {json{5}, {2000, 100}}, {json{5, 7, 9}, {2000, 100}},
        {json{{"max", 5}}, {2000, 100}},
    };
    for (const Case& c : cases) {
        config->set_key(key, c.value, false);
        EXPECT_EQ(Interface::get_req_throttle_params(config.get()), c.expected) << c.value;
    }
    EXPECT_EQ(Interface::get_req_throttle_params(nullptr), Interface::req_throttle_default);

    // Starting from null shows where an omitted half comes from: first the default (10 and 100),
    // then the value already stored (10 and 3).
    config->set_key(key, nullptr, false);
    Interface::set_req_throttle_params(config.get(), 10, std::nullopt);
    EXPECT_EQ(config->get(key), json({10, 100}));
    Interface::set_req_throttle_params(config.get(), std::nullopt, 3);
    EXPECT_EQ(config->get(key), json({10, 3}));
    Interface::set_req_throttle_params(config.get(), 4, 5);
    EXPECT_EQ(config->get(key), json({4, 5}));
    Interface::set_req_throttle_params(nullptr, 1, 1); // nothing to store into
}

TEST_F(InterfaceTest, ChunksOfAHundredThenNothingAtTheLimit) {
    queue(150);
    EXPECT_EQ(iface->num_requests(), 100u);
    ASSERT_TRUE(iface->send_requests());
    EXPECT_EQ(received().size(), 100u);
    EXPECT_EQ(iface->num_requests(), 50u);
    ASSERT_TRUE(iface->send_requests());
    std::vector<json> rest = received();
    ASSERT_EQ(rest.size(), 50u);
    // Ids started at 0 and the first batch took 0 to 99, so id 100 at the front shows that queue
    // order is kept.
    EXPECT_EQ(rest.front(),
              json({{"method", "server.ping"}, {"params", json::array()}, {"id", 100}}));
    EXPECT_EQ(iface->unanswered_requests.size(), 150u);

    // A lower limit set in the dialog applies to the very next count.
    Interface::set_req_throttle_params(config.get(), 150, 100);
    queue(5, 150);
    EXPECT_EQ(iface->num_requests(), 0u);
    ASSERT_TRUE(iface->send_requests());
    EXPECT_TRUE(received().empty());

    put("{\"id\":3,\"result\":null}\n");
    ASSERT_EQ(iface->get_responses().size(), 1u);
    // One answer brings the unanswered count from 150 to 149, just under the limit, and all 5
    // queued requests are released although that would make 154. The limit decides whether a batch
    // may go, not how large it is.
    EXPECT_EQ(iface->num_requests(), 5u);
}

TEST_F(InterfaceTest, ResponsesPairedNotificationsAndDropPairs) {
    queue(2);
    ASSERT_TRUE(iface->send_requests());
    const RequestTriple first{"server.ping", json::array(), 0};
    const std::optional<RequestTriple> none;
    const std::optional<json> drop;
    struct Case {
        std::string lines;
        std::vector<Interface::Response> expected;
    };
    const json note = {{"method", "blockchain.headers.subscribe"}, {"params", {1}}};
    const json note_null_id = {{"method", "m"}, {"params", json::array()}, {"id", nullptr}};
    // The cases share one Interface and run in order: the first uses up id 0, while id 1 stays
    // unanswered to the end. A null id with a method counts as a notification; an unknown id, a
    // non-object or a message lacking both id and method gives the pair of two empty values.
    const std::vector<Case> cases = {
        {"{\"id\":0,\"result\":1}\n" + note.dump() + "\n",
         {{first, json{{"id", 0}, {"result", 1}}}, {none, note}}},
        {note_null_id.dump() + "\n", {{none, note_null_id}}},
        // A stray error without a method is skipped; what follows still arrives.
        {"{\"error\":{\"code\":1}}\n" + note.dump() + "\n", {{none, note}}},
        {"{\"params\":[]}\n", {{none, drop}}},
        {"{\"id\":99,\"result\":1}\n", {{none, drop}}},
        {"[1,2]\n", {{none, drop}}},
    };
    for (const Case& c : cases) {
        put(c.lines);
        EXPECT_EQ(iface->get_responses(), c.expected) << c.lines;
    }
    EXPECT_EQ(iface->unanswered_requests.count(0), 0u);
    EXPECT_EQ(iface->unanswered_requests.count(1), 1u);

    // A connection closed by the server is reported through the same empty pair, not as an
    // exception.
    peer.close();
    EXPECT_EQ(iface->get_responses(), std::vector<Interface::Response>({{none, drop}}));
}

TEST_F(InterfaceTest, PingAfterFiveMinutesOfSilence) {
    // Exactly 300 seconds is still within the interval; 300.5 is past it.
    now += 300;
    EXPECT_FALSE(iface->ping_required());
    now += 0.5;
    EXPECT_TRUE(iface->ping_required());
    ASSERT_TRUE(iface->send_requests()); // a send restarts the interval
    EXPECT_FALSE(iface->ping_required());
}

TEST_F(InterfaceTest, TimesOutOnlyWhenRequestsWaitAndTheServerIsSilent) {
    now += 100;
    EXPECT_FALSE(iface->has_timed_out()); // nothing unanswered
    queue(1, 0);
    ASSERT_TRUE(iface->send_requests());
    now += 10;
    EXPECT_FALSE(iface->has_timed_out()); // exactly 10 s is not more than 10 s
    now += 1;
    EXPECT_TRUE(iface->has_timed_out());

    // A server that keeps sending notifications is alive.
    put(json({{"method", "blockchain.headers.subscribe"}, {"params", {1}}}).dump() + "\n");
    EXPECT_EQ(iface->get_responses().size(), 1u);
    EXPECT_FALSE(iface->has_timed_out());

    // A request queued a moment ago has not had its chance yet.
    now += 20;
    // Request 0 is still unanswered and the server has been silent for 20 seconds, yet the fresh
    // request holds the timeout back.
    iface->queue_request("server.version", json::array(), 5);
    EXPECT_FALSE(iface->has_timed_out());
}

TEST_F(InterfaceTest, NamesAndMode) {
    EXPECT_EQ(iface->diagnostic_name(), "server.test");
    EXPECT_EQ(iface->format_address(), "server.test:50001");
    EXPECT_FALSE(iface->mode);
    iface->set_mode(Interface::MODE_VERIFICATION);
    EXPECT_EQ(iface->mode, "verification");
    // The colons inside the bracketed address must not be taken for the separators around the
    // port, and the host keeps its brackets.
    Interface v6("[::1]:50002:s", std::make_unique<zelvar::PlainStream>(zelvar::Socket()), 0,
                 nullptr);
    EXPECT_EQ(v6.host, "[::1]");
    EXPECT_EQ(v6.port, "50002");
}

} // namespace
