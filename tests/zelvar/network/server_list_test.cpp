/*
 * Checks the text and list handling for servers and proxies. Server keys of the form
 * host:port:protocol, and the peer lists that servers send, become a Hostmap, which maps each host
 * to its features: ports under "s" and "t", plus pruning and version. The filters and the random
 * pick then turn such a map back into keys. Proxy settings are read from stored text and written
 * back without loss. Most tests are tables of inputs and results, and where an entry is dropped
 * the captured log is checked as well.
 */
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/network/server_list.h"

namespace {

using zelvar::Hostmap;
using zelvar::json;
using zelvar::ProxySettings;

TEST(ServerKeys, DeserializeSplitsAtTheLastTwoColons) {
    struct Case {
        std::string key, host, port, protocol;
    } good[] = {
        {"a.example:50002:s", "a.example", "50002", "s"},
        {"[::1]:50001:t", "[::1]", "50001", "t"},
        {"h:1:t", "h", "1", "t"},
    };
    for (const Case& c : good) {
        zelvar::ServerAddress a = zelvar::deserialize_server(c.key);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.protocol, c.protocol);
        EXPECT_EQ(zelvar::serialize_server(a.host, a.port, a.protocol), c.key);
    }
    // Each key breaks a different rule: an unknown protocol, a port that is not a number, one part
    // missing, two parts missing, and an empty port.
    for (const char* bad : {"h:50001:x", "h:port:s", "h:50001", "h", "h::t"})
        EXPECT_THROW(zelvar::deserialize_server(bad), zelvar::ValueError) << bad;
}

TEST(ServerLists, ParseServersReadsFeaturesAndSkipsWhatNoPeerMayName) {
    zelvar::test::VerboseCapture capture;
    // Each entry is an address, a host name and a feature list; the host name becomes the key, and
    // the first field may be any text, as the "x" rows show. Ports must be plain digits from 1 to
    // 65535, so "s65535" stays while "s0", "s70000", "s5x" and "s+50" drop the entry. Loopback,
    // private, link-local, multicast and unspecified addresses are refused, also when mapped into
    // IPv6, and localhost is matched without regard to case.
    json peers = json::parse(R"([
        ["1.2.3.4", "both.example", ["v1.4.2", "s", "t50001", "p100"]],
        ["1.2.3.5", "tcp.example", ["t", "v1.5"]],
        ["1.2.3.6", "nover.example", ["s50002"]],
        ["1.2.3.7", "prune.example", ["s1", "p"]],
        ["1.2.3.8", "noport.example", ["v1.4", "p10"]],
        ["8.8.4.4", "8.8.4.4", ["s65535"]],
        ["x", "2001:db8::1", ["t1"]],
        ["x", "abcdefghijklmnop.onion", ["t50001"]],
        ["x", "s5x.example", ["s5x"]],
        ["x", "s0.example", ["s0"]],
        ["x", "big.example", ["s70000"]],
        ["x", "sign.example", ["s+50"]],
        ["x", "localhost", ["s"]],
        ["x", "box.localhost", ["s"]],
        ["x", "LocalHost", ["s"]],
        ["x", "127.0.0.2", ["s"]],
        ["x", "10.1.2.3", ["s"]],
        ["x", "172.16.0.1", ["s"]],
        ["x", "192.168.1.1", ["s"]],
        ["x", "169.254.1.1", ["s"]],
        ["x", "0.0.0.0", ["s"]],
        ["x", "224.0.0.1", ["s"]],
        ["x", "::1", ["s"]],
        ["x", "[::1]", ["s"]],
        ["x", "::", ["s"]],
        ["x", "fe80::1", ["s"]],
        ["x", "fd00::1", ["s"]],
        ["x", "ff02::1", ["s"]],
        ["x", "::ffff:127.0.0.1", ["s"]],
        ["x", "::ffff:192.168.0.1", ["s"]],
        ["x", "bad host", ["s"]],
        ["x", "-dash.example", ["s"]],
        ["x", "under_score.example", ["s"]],
        ["x", "a..example", ["s"]],
        ["only two", "short.example"],
        ["x", 5, ["s"]],
        ["x", "feat.example", "s"],
        ["x", "featnum.example", [5]],
        "not a list"
    ])");
    Hostmap got = zelvar::parse_servers(peers);
    std::string log = capture.finish();
    // A bare "s" means port 50002 and a bare "t" 50001, while "p" without a number gives pruning
    // "0" and no "p" at all gives "-". A version is stored without its "v" and is left out when
    // the peer named none, as for nover.example.
    Hostmap want = {
        {"both.example",
         {{"s", "50002"}, {"t", "50001"}, {"pruning", "100"}, {"version", "1.4.2"}}},
        {"tcp.example", {{"t", "50001"}, {"pruning", "-"}, {"version", "1.5"}}},
        {"nover.example", {{"s", "50002"}, {"pruning", "-"}}},
        {"prune.example", {{"s", "1"}, {"pruning", "0"}}},
        {"8.8.4.4", {{"s", "65535"}, {"pruning", "-"}}},
        {"2001:db8::1", {{"t", "1"}, {"pruning", "-"}}},
        {"abcdefghijklmnop.onion", {{"t", "50001"}, {"pruning", "-"}}},
    };
    EXPECT_EQ(got, want);
    // Every skipped item (all but the ones kept and the one without a protocol) is logged.
    size_t logged = 0;
    for (size_t at = log.find("parse_servers:"); at != std::string::npos;
         at = log.find("parse_servers:", at + 1))
        ++logged;
    // Of the 39 entries 7 are kept, and noport.example has no port to offer but is dropped without
    // a message, so 31 lines are expected.
    EXPECT_EQ(logged, peers.size() - want.size() - 1);
    // An answer that is not a list gives an empty map and does not throw.
    EXPECT_TRUE(zelvar::parse_servers(json::object()).empty());

    // A label of 64 characters, or a name over 253, is no host name.
    std::string long_label = std::string(64, 'a') + ".example";
    std::string long_name;
    // Adds ten characters at a time and stops at 260, so with "example" the name has 267. Its
    // labels are only nine characters long, which leaves the total length as the sole reason to
    // refuse it.
    while (long_name.size() < 254)
        long_name += "abcdefghi.";
    long_name += "example";
    EXPECT_TRUE(zelvar::parse_servers(json::array({json::array({"x", long_label, {"s"}}),
                                                   json::array({"x", long_name, {"s"}})}))
                    .empty());
    // The other side of the limit: a label of 63 characters is still accepted.
    EXPECT_EQ(zelvar::parse_servers(
                  json::array({json::array({"x", std::string(63, 'a') + ".example", {"s"}})}))
                  .size(),
              1u);
}

TEST(ServerLists, FilterVersionKeepsCurrentProtocols) {
    zelvar::test::VerboseCapture capture;
    // The lowest version kept is 1.4, and "1.4.0" counts as equal to it. Hosts with no version or
    // an unreadable one are dropped too, and those two cases must be named in the log.
    Hostmap servers = {
        {"a", {{"s", "1"}, {"version", "1.4"}}},
        {"b", {{"s", "1"}, {"version", "1.4.0"}}},
        {"c", {{"s", "1"}, {"version", "1.5"}}},
        {"d", {{"s", "1"}, {"version", "1.3"}}},
        {"e", {{"s", "1"}}},
        {"f", {{"s", "1"}, {"version", "x"}}},
        {"g", {{"s", "1"}, {"version", "1.4.1"}}},
    };
    Hostmap kept = zelvar::filter_version(servers);
    std::set<std::string> hosts;
    for (auto& [h, _] : kept)
        hosts.insert(h);
    EXPECT_EQ(hosts, (std::set<std::string>{"a", "b", "c", "g"}));
    std::string log = capture.finish();
    for (const char* h : {"e", "f"})
        EXPECT_NE(log.find(std::string("filter_version: ") + h), std::string::npos) << log;
}

TEST(ServerLists, ProtocolFiltersEligibilityAndRandomPicks) {
    Hostmap map = {
        {"a", {{"s", "1"}, {"t", "2"}, {"pruning", "-"}}},
        {"b", {{"t", "3"}}},
        {"c", {{"s", "4"}}},
    };
    // The vectors are compared whole, so their order counts: by host, and for one host "s" before
    // "t".
    EXPECT_EQ(zelvar::filter_protocol(map, "s"), (std::vector<std::string>{"a:1:s", "c:4:s"}));
    EXPECT_EQ(zelvar::filter_protocol(map, "t"), (std::vector<std::string>{"a:2:t", "b:3:t"}));
    EXPECT_EQ(zelvar::filter_protocol(map, "st"),
              (std::vector<std::string>{"a:1:s", "a:2:t", "b:3:t", "c:4:s"}));
    EXPECT_EQ(zelvar::hostmap_to_servers(map), zelvar::filter_protocol(map, "st"));
    // The last argument excludes whole keys, not hosts.
    EXPECT_EQ(zelvar::get_eligible_servers(map, "s", {"a:1:s"}),
              (std::vector<std::string>{"c:4:s"}));
    EXPECT_TRUE(zelvar::get_eligible_servers(map, "s", {"a:1:s", "c:4:s"}).empty());

    // The fixed seed makes each run draw the same numbers. Excluding "b:3:t" leaves three keys, so
    // 200 draws are ample for each of them to appear.
    std::mt19937_64 rng(7);
    std::map<std::string, int> seen;
    for (int i = 0; i < 200; ++i) {
        auto pick = zelvar::pick_random_server(rng, map, "st", {"b:3:t"});
        ASSERT_TRUE(pick);
        ++seen[*pick];
    }
    EXPECT_EQ(seen.count("b:3:t"), 0u);
    EXPECT_EQ(seen.size(), 3u); // every eligible key turns up
    // With every candidate excluded, or with no servers at all, the pick is empty.
    EXPECT_FALSE(zelvar::pick_random_server(rng, map, "t", {"a:2:t", "b:3:t"}));
    EXPECT_FALSE(zelvar::pick_random_server(rng, {}, "s"));
}

TEST(ServerLists, ServersToHostmap) {
    zelvar::test::VerboseCapture capture;
    Hostmap map = zelvar::servers_to_hostmap({"a:1:s", "a:2:t", "bad", "b:3:t"});
    // Both keys of host "a" merge into one entry. A key carries neither pruning nor version, so
    // these are filled with "-" and "1.4"; without a version, filter_version would drop the host.
    // The bad key is logged and skipped, and the keys after it are still read.
    Hostmap want = {
        {"a", {{"s", "1"}, {"t", "2"}, {"pruning", "-"}, {"version", "1.4"}}},
        {"b", {{"t", "3"}, {"pruning", "-"}, {"version", "1.4"}}},
    };
    EXPECT_EQ(map, want);
    EXPECT_NE(capture.finish().find("[servers_to_hostmap] deserialization failure for server: bad"),
              std::string::npos);
}

TEST(ProxyText, ReadsTheStoredFormsAndKeepsColonsInPasswords) {
    struct Case {
        json text;
        std::optional<ProxySettings> want;
    } cases[] = {
        {"none", std::nullopt},
        {"NONE", std::nullopt},
        {json(), std::nullopt},
        {5, std::nullopt},
        {"socks5:h", ProxySettings{"socks5", "h", "1080", "", ""}},
        {"http", ProxySettings{"http", "localhost", "8080", "", ""}},
        {"socks4:h:x", std::nullopt},
        {"socks5:h:", std::nullopt},
        {"127.0.0.1:9050", ProxySettings{"socks5", "127.0.0.1", "9050", "", ""}},
        {"socks4:h:9050:u:p", ProxySettings{"socks4", "h", "9050", "u", "p"}},
        {"http:h:3128:u:", ProxySettings{"http", "h", "3128", "u", ""}},
        {"socks5:h:1080:u:a:b", ProxySettings{"socks5", "h", "1080", "u", "a:b"}},
        {"socks5:h:1080:u:a@b:c", ProxySettings{"socks5", "h", "1080", "u", "a@b:c"}},
        {"socks5:[::1]:1080", ProxySettings{"socks5", "[::1]", "1080", "", ""}},
        {"[::1]:9050::", ProxySettings{"socks5", "[::1]", "9050", "", ""}},
        {"socks5:[::1]", ProxySettings{"socks5", "[::1]", "1080", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.dump());
        EXPECT_EQ(zelvar::deserialize_proxy(c.text), c.want);
    }
    EXPECT_FALSE(zelvar::serialize_proxy(std::nullopt));
    for (const ProxySettings& p : {ProxySettings{"socks5", "h", "1080", "", ""},
                                   ProxySettings{"http", "h", "8080", "u", "p"},
                                   ProxySettings{"socks5", "h", "1080", "u", "a:b:@"},
                                   ProxySettings{"socks4", "[::1]", "9050", "", ""}}) {
        // The password is written last, so one with colons, such as "a:b:@", needs no escaping to
        // survive the round trip.
        std::optional<std::string> text = zelvar::serialize_proxy(p);
        ASSERT_TRUE(text);
        EXPECT_EQ(zelvar::deserialize_proxy(*text), p) << *text;
    }
    // Empty credentials still leave their two colons in the stored text.
    EXPECT_EQ(zelvar::serialize_proxy(ProxySettings{"socks5", "h", "1080", "", ""}),
              "socks5:h:1080::");
}

} // namespace
