#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/network/network.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::Network;
using zelvar::test::ChainSpec;
using zelvar::test::FakeChain;
using zelvar::test::Fault;
using zelvar::test::IndexServer;
using zelvar::test::VerboseCapture;
using namespace std::chrono_literals;

const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr int kCheckpoint = 300;
// The verification request of every new server: the checkpoint and the 146 headers below it.
const json kVerification = json::array({kCheckpoint - 146, 147, kCheckpoint});

json ints(std::vector<int> values) { return json(values); }

struct CountingJob : zelvar::ThreadJob {
    std::atomic<int> runs{0};
    void run() override { ++runs; }
};

// Fixture servers over one synthetic chain, and a real Network on a fresh folder driven pass by
// pass, with a fake clock set past the chain's timestamps.
class NetworkHeadersTest : public ::testing::Test {
  protected:
    void TearDown() override {
        network.reset();
        zelvar::set_mainnet();
    }

    void make_chain(ChainSpec spec) {
        spec.checkpoint = kCheckpoint;
        chain = std::make_unique<FakeChain>(spec);
    }
    // `n` servers, each optionally with a fault; `adjust` may change the parameter set.
    void serve(size_t n, std::function<void(zelvar::ChainParams&)> adjust = {}) {
        if (!chain)
            make_chain({});
        zelvar::Hostmap hostmap;
        for (size_t i = 0; i < n; ++i) {
            zelvar::test::IndexServerOptions o;
            o.host = kAddresses[i];
            servers.push_back(std::make_unique<IndexServer>(*chain, o));
            const std::string port = std::to_string(servers.back()->port());
            hostmap[kAddresses[i]] = {{"t", port}, {"s", port}};
        }
        zelvar::ChainParams params = zelvar::test::make_test_params(*chain, hostmap);
        if (adjust)
            adjust(params);
        zelvar::install_chain_params(params);
    }
    std::string key(size_t i) const {
        return std::string(kAddresses[i]) + ":" + std::to_string(servers[i]->port()) + ":t";
    }
    void start(json cmdline = json::object(), size_t main = 0) {
        cmdline["zelvar_path"] = (dir / "data").string();
        auto config =
            zelvar::SimpleConfig::create(cmdline, {}, [] { return std::optional<fs::path>(); });
        if (config->is_modifiable("server"))
            config->set_key("server", key(main), false);
        network = Network::create(config, zelvar::test::fixture_network_options(
                                              [this] { return clock.load(); }, dir.path()));
    }
    // Passes until `done` holds, for at most `limit` of real time.
    template <class F> bool pump(F&& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            network->run_pass();
        }
        return done();
    }
    std::shared_ptr<zelvar::Interface> interface_of(size_t i) {
        for (const auto& interface : network->get_interface_objects())
            if (interface->server == key(i))
                return interface;
        return nullptr;
    }
    // Once the server has heard from us, it is gone when the network has no interface for it.
    bool dropped(size_t i) { return !servers[i]->requests().empty() && !interface_of(i); }
    // The params of every request for `method` that server `i` received, in order.
    std::vector<json> params_of(size_t i, const std::string& method) {
        std::vector<json> out;
        for (const auto& connection : servers[i]->requests())
            for (const json& line : connection)
                if (line.is_object() && line.value("method", "") == method)
                    out.push_back(line["params"]);
        return out;
    }
    std::shared_ptr<zelvar::Blockchain> main_chain() { return zelvar::find_blockchain(0); }
    uint32_t header_time(int height, FakeChain::Branch branch = 0) {
        return zelvar::deserialize_header(zelvar::bfh(*chain->header_hex(height, branch)), height)
            .timestamp;
    }
    bool caught_up(int height) {
        auto main = main_chain();
        return network->get_local_height() == height && main && !main->catch_up();
    }
    // The chunk requests server `i` received on its last connection, whole, in order.
    std::vector<json> chunk_requests(size_t i) {
        std::vector<json> out;
        const auto connections = servers[i]->requests();
        if (!connections.empty())
            for (const json& line : connections.back())
                if (line.is_object() && line.value("method", "") == "blockchain.block.headers")
                    out.push_back(line);
        return out;
    }
    // An answer to a chunk request as the server gives it, with the headers of `branch` (proven
    // when asked for) or the hex given.
    std::string chunk_answer(const json& request, FakeChain::Branch branch = 0,
                             std::optional<std::string> hex = std::nullopt) {
        const int base = request["params"][0], count = request["params"][1],
                  cp = request["params"][2];
        if (!hex)
            hex = chain->headers_hex(base, count, branch);
        json result = {{"count", hex->size() / 160}, {"max", 2016}, {"hex", *hex}};
        if (cp) {
            const auto proof = chain->checkpoint_proof(base + count - 1, cp, branch);
            result["root"] = proof.root;
            result["branch"] = proof.branch;
        }
        return json({{"id", request["id"]}, {"result", result}}).dump();
    }

    zelvar::test::TempDir dir;
    std::atomic<double> clock{2e9};
    std::unique_ptr<FakeChain> chain;
    std::vector<std::unique_ptr<IndexServer>> servers;
    std::shared_ptr<Network> network;
};

TEST_F(NetworkHeadersTest, AFreshFolderWaitsForTheProofThenCatchesUpInChunksAndARestartDoesNot) {
    make_chain({.length = 5000});
    serve(1);
    // Held answers leave a window in which the server is connected but has proved nothing.
    servers[0]->delay("blockchain.block.headers", 300ms);
    start({{"oneserver", true}});
    const fs::path main_file = dir / "data" / "blockchain_headers";
    struct stat st {};
    ASSERT_EQ(::stat(main_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 80 * (kCheckpoint + 1));
    EXPECT_LT(st.st_blocks * 512, st.st_size);
    EXPECT_FALSE(network->verified_checkpoint());

    auto job = std::make_shared<CountingJob>();
    network->add_jobs({job});
    ASSERT_TRUE(pump([&] { return !params_of(0, "blockchain.block.headers").empty(); }));
    pump([] { return false; }, 100ms);
    EXPECT_EQ(job->runs, 0);
    EXPECT_FALSE(network->verified_checkpoint());

    VerboseCapture log;
    ASSERT_TRUE(pump([&] { return caught_up(4999); }));
    const std::string out = log.finish();
    EXPECT_TRUE(network->verified_checkpoint());
    EXPECT_GT(job->runs, 0);
    EXPECT_NE(out.find("catch up done 4999"), std::string::npos);
    EXPECT_NE(out.find("server was verified correctly"), std::string::npos);
    EXPECT_EQ(params_of(0, "blockchain.block.headers"),
              (std::vector<json>{kVerification, ints({302, 2016, 0}), ints({2318, 2016, 0}),
                                 ints({4334, 2016, 0})}));
    EXPECT_EQ(params_of(0, "blockchain.block.header"), std::vector<json>{ints({301})});
    for (int h : {kCheckpoint - 146, kCheckpoint, 301, 2317, 4999})
        EXPECT_EQ(main_chain()->get_hash(h), chain->block_hash(h)) << h;
    EXPECT_EQ(fs::file_size(main_file), 80u * 5000);

    // A restart finds the checkpoint header: jobs run at once, yet a new server still proves.
    network.reset();
    servers[0]->delay("blockchain.block.headers", 0ms);
    start({{"oneserver", true}});
    EXPECT_TRUE(network->verified_checkpoint());
    EXPECT_EQ(network->get_local_height(), 4999);
    auto again = std::make_shared<CountingJob>();
    network->add_jobs({again});
    network->run_pass();
    EXPECT_GT(again->runs, 0);
    ASSERT_TRUE(pump([&] {
        return servers[0]->requests().size() == 2 && interface_of(0) &&
               interface_of(0)->mode == zelvar::Interface::MODE_DEFAULT;
    }));
    // One header request only: the proof, no catch-up.
    const std::vector<json> second = servers[0]->requests()[1];
    EXPECT_EQ(std::count_if(second.begin(), second.end(),
                            [](const json& r) {
                                return r.value("method", "").rfind("blockchain.block.", 0) == 0;
                            }),
              1)
        << json(second);
    EXPECT_EQ(params_of(0, "blockchain.block.headers").back(), kVerification);
}

// What a server sends decides whether it is kept, dropped, or dropped and banned.
TEST_F(NetworkHeadersTest, MisbehavingServersAreDroppedAndTheWorstBanned) {
    enum Outcome { Banned, Dropped, Kept };
    struct Case {
        std::string name;
        Outcome outcome;
        std::string log;
        std::optional<Fault> fault = std::nullopt;
        // Run before the network starts, and once the server is caught up.
        std::function<void()> before = {};
        std::function<void()> after = {};
        std::map<int, int64_t> times = {};
    };
    const int64_t t0 = zelvar::test::FAKE_CHAIN_START, spacing = 1201;
    const std::vector<Case> cases = {
        {"wrong root", Banned, "Sent unexpected merkle root", Fault::WrongCheckpointRoot},
        {"branch of another height", Banned, "Sent incorrect merkle branch",
         Fault::BranchForWrongHeight},
        {"proven chunk that does not link", Banned, "failed verify_proven_chunk",
         Fault::ProvenChunkBrokenLink},
        {"unrelated chunk while unverified", Banned, "sending unrelated header chunk",
         Fault::UnrelatedChunkWhileUnverified},
        {"unsolicited header",
         Banned,
         "sending unsolicited header",
         std::nullopt,
         {},
         [this] {
             servers[0]->send_line(json({{"method", "blockchain.block.header"},
                                         {"params", {310}},
                                         {"result", *chain->header_hex(310)}})
                                       .dump());
         }},
        {"tip at the checkpoint", Dropped, "server tip below verification height",
         Fault::TipAtCheckpoint},
        {"malformed tip", Dropped, "bad tip from server", std::nullopt,
         [this] {
             servers[0]->override_reply("blockchain.headers.subscribe",
                                        {{"result", {{"hex", "00"}, {"height", 399}}}});
         }},
        {"chunk answer of the wrong type", Dropped,
         "bad server response for blockchain.block.headers", std::nullopt,
         [this] {
             servers[0]->override_reply("blockchain.block.headers", {{"result", {{"hex", 5}}}});
         }},
        {"no proof although asked", Dropped, "no proof although one was asked for", Fault::NoProof},
        {"header of the wrong height", Dropped, "cannot connect 301", Fault::WrongHeightHeader},
        {"bad chunk",
         Dropped,
         "too far in the future",
         std::nullopt,
         {},
         {},
         {{kCheckpoint + 10, int64_t(2e9) + 7201}}},
        {"header at the median time past",
         Dropped,
         "not after median time past",
         std::nullopt,
         {},
         {},
         {{kCheckpoint + 10, t0 + spacing * (kCheckpoint + 4)}}},
        {"tip 7201 s ahead", Dropped, "too far in the future; please check the system clock",
         std::nullopt, [this] { clock = header_time(399) - 7201.0; }},
        {"more headers than asked", Kept,
         "chunk data size incorrect expected_size=147 "
         "actual_size=148",
         Fault::ExtraHeaders},
        {"tip exactly 7200 s ahead", Kept, "catch up done 399", std::nullopt,
         [this] { clock = header_time(399) - 7200.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        network.reset();
        servers.clear();
        fs::remove_all(dir / "data");
        clock = 2e9;
        make_chain({.times = c.times});
        serve(1);
        if (c.fault)
            servers[0]->set_fault(*c.fault);
        if (c.before)
            c.before();
        VerboseCapture log;
        start({{"oneserver", true}});
        if (c.after) {
            ASSERT_TRUE(pump([&] { return caught_up(399); }));
            c.after();
        }
        if (c.outcome == Kept) {
            pump([&] { return dropped(0) || caught_up(399); }, 3s);
            EXPECT_FALSE(dropped(0));
        } else {
            EXPECT_TRUE(pump([&] { return dropped(0); }));
        }
        pump([] { return false; }, 100ms);
        const std::string out = log.finish();
        EXPECT_NE(out.find(c.log), std::string::npos) << out.substr(out.size() - 3000);
        EXPECT_EQ(network->server_is_blacklisted(key(0)), c.outcome == Banned);
        if (c.name == "more headers than asked") {
            EXPECT_FALSE(network->verified_checkpoint());
            EXPECT_FALSE(main_chain()->read_header(kCheckpoint));
        }
    }
}

// A server on another branch: a backward search with doubling steps, a binary search for the
// first differing height, a fork filled with one chunk that swaps into the main file; then the
// user follows the old branch, and a third branch restarts that fork in place.
TEST_F(NetworkHeadersTest, AServerOnAnotherBranchIsSearchedForkedAndSwapped) {
    make_chain({.length = 600});
    serve(3);
    // The first server fills the chain; the others come in once it has.
    servers[1]->delay("blockchain.headers.subscribe", 2500ms);
    servers[2]->delay("blockchain.headers.subscribe", 2500ms);
    // The second server stays the main one: until its tip comes, it would count as lagging.
    start({{"auto_connect", false}}, 1);
    auto settled = [&] {
        for (size_t i = 0; i < 3; ++i) {
            auto interface = interface_of(i);
            if (!interface || interface->mode != zelvar::Interface::MODE_DEFAULT ||
                !interface->search.blockchain)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(pump([&] { return caught_up(599) && settled(); }));
    EXPECT_EQ(network->main_server(), key(1));

    // Readers on another thread during the search and the swap.
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        while (!stop) {
            for (const auto& [base, interfaces] : network->get_blockchains())
                if (auto chain = zelvar::find_blockchain(base)) {
                    chain->read_header(chain->height());
                    chain->get_hash(base);
                }
            network->get_local_height();
        }
    });

    const size_t asked_before = params_of(1, "blockchain.block.header").size();
    const FakeChain::Branch b = chain->fork(549, 60);
    servers[1]->set_branch(b);
    servers[1]->notify_tip();
    VerboseCapture log;
    const bool found = pump([&] { return network->get_local_height() == 609 && settled(); });
    stop = true;
    reader.join();
    ASSERT_TRUE(found);
    const std::string out = log.finish();
    std::vector<json> asked = params_of(1, "blockchain.block.header");
    asked.erase(asked.begin(), asked.begin() + long(asked_before));
    // Our tip, then 10, 30 and 70 below it; then the halving between 529 and 569.
    std::vector<json> expected;
    for (int h : {599, 589, 569, 529, 549, 559, 554, 551, 550})
        expected.push_back(ints({h}));
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(params_of(1, "blockchain.block.headers").back(), ints({551, 2016, 0}));
    EXPECT_NE(out.find("new chain 550"), std::string::npos);
    auto main = main_chain();
    auto old_branch = zelvar::find_blockchain(550);
    ASSERT_TRUE(old_branch);
    EXPECT_EQ(main->get_hash(609), chain->block_hash(609, b));
    EXPECT_EQ(main->get_hash(549), chain->block_hash(549));
    EXPECT_EQ(old_branch->get_hash(599), chain->block_hash(599));
    EXPECT_TRUE(fs::exists(dir / "data" / "forks" / "fork_0_550"));
    const auto on_chains = network->get_blockchains();
    ASSERT_EQ(on_chains.size(), 2u);
    EXPECT_EQ(on_chains.at(0).size(), 1u);
    EXPECT_EQ(on_chains.at(0)[0]->server, key(1));
    EXPECT_EQ(on_chains.at(550).size(), 2u);
    // Appends, catch-ups, a new fork and a swap replace nothing a chain already answered.
    EXPECT_EQ(main->generation(), 0u);
    EXPECT_EQ(old_branch->generation(), 0u);

    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { network->follow_chain(123); }),
              "blockchain not found");
    network->follow_chain(550);
    EXPECT_EQ(network->blockchain_index(), 550);
    EXPECT_EQ(network->main_server(), key(0));
    EXPECT_EQ(network->get_local_height(), 599);
    EXPECT_EQ(network->blockchain(), old_branch);

    // A third branch off the same height meets the fork at its base but holds another header
    // there: the fork starts again in place, which its generation records.
    const FakeChain::Branch c = chain->fork(549, 70);
    servers[2]->set_branch(c);
    servers[2]->notify_tip();
    VerboseCapture log2;
    ASSERT_TRUE(pump([&] { return main_chain()->height() == 619 && settled(); }));
    const std::string out2 = log2.finish();
    EXPECT_NE(out2.find("checkpoint conflicts with existing fork"), std::string::npos);
    EXPECT_EQ(old_branch->generation(), 1u);
    EXPECT_EQ(main->generation(), 0u);
    EXPECT_EQ(main_chain()->get_hash(619), chain->block_hash(619, c));
}

// Two servers search for the same fork point, and the second one's search ends after the first
// made the fork there: it joins that fork, or, when the fork had more work and swapped into the
// main file, follows the main chain, which now holds its branch.
TEST_F(NetworkHeadersTest, ASearchEndingAtAForkAnotherServerMadeJoinsTheBranch) {
    struct Case {
        int branch_length; // from 550; ours has 50
        std::string log;
        int fork_base; // where the branch lives in the end
    };
    for (const Case& c : {Case{50, "joining chain 550", 550}, Case{60, "reorg 550 560", 0}}) {
        SCOPED_TRACE(c.log);
        network.reset();
        servers.clear();
        fs::remove_all(dir / "data");
        make_chain({.length = 600});
        const FakeChain::Branch b = chain->fork(549, c.branch_length);
        serve(3);
        servers[1]->delay("blockchain.headers.subscribe", 2500ms);
        // The third server is on the other branch from the start; the test announces its tip
        // and answers its header requests itself, to place them around the second server's
        // search.
        servers[2]->set_branch(b);
        servers[2]->silence("blockchain.headers.subscribe");
        servers[2]->silence("blockchain.block.header");
        start({}, 1);
        ASSERT_TRUE(pump([&] {
            auto second = interface_of(1);
            return caught_up(599) && interface_of(2) && second && second->search.blockchain;
        }));
        servers[2]->send_line(
            json({{"method", "blockchain.headers.subscribe"},
                  {"params", {{{"hex", *chain->header_hex(560, b)}, {"height", 560}}}}})
                .dump());
        std::vector<json> asked;
        json held_id;
        // Answers the third server's header requests until it asks for `height`, then holds.
        auto answer_until = [&](int height) {
            return pump([&] {
                const auto lines = servers[2]->requests();
                if (lines.empty())
                    return false;
                std::vector<json> requests;
                for (const json& line : lines.back())
                    if (line.value("method", "") == "blockchain.block.header")
                        requests.push_back(line);
                for (size_t i = asked.size(); i < requests.size(); ++i) {
                    const int h = requests[i]["params"][0].get<int>();
                    asked.push_back(ints({h}));
                    if (h == height) {
                        held_id = requests[i]["id"];
                        return true;
                    }
                    servers[2]->send_line(
                        json({{"id", requests[i]["id"]}, {"result", *chain->header_hex(h, b)}})
                            .dump());
                }
                return false;
            });
        };
        ASSERT_TRUE(answer_until(549));
        std::vector<json> expected;
        for (int h : {559, 558, 556, 552, 544, 548, 550, 549})
            expected.push_back(ints({h}));
        EXPECT_EQ(asked, expected);

        // Meanwhile the second server finds 550 and makes the fork there.
        const int tip = 549 + c.branch_length;
        servers[1]->set_branch(b);
        servers[1]->notify_tip();
        ASSERT_TRUE(pump([&] {
            auto second = interface_of(1);
            return second->mode == zelvar::Interface::MODE_DEFAULT &&
                   second->search.blockchain->height() == tip &&
                   second->search.blockchain->get_hash(tip) == chain->block_hash(tip, b);
        }));
        auto branch = zelvar::find_blockchain(c.fork_base);
        ASSERT_TRUE(branch);
        EXPECT_EQ(branch->get_hash(550), chain->block_hash(550, b));
        EXPECT_EQ(zelvar::find_blockchain(550)->get_hash(599),
                  c.fork_base == 550 ? chain->block_hash(599, b) : chain->block_hash(599));

        VerboseCapture log;
        servers[2]->send_line(
            json({{"id", held_id}, {"result", *chain->header_hex(549, b)}}).dump());
        ASSERT_TRUE(pump([&] { return interface_of(2)->mode == zelvar::Interface::MODE_DEFAULT; }));
        EXPECT_NE(log.finish().find(c.log), std::string::npos);
        EXPECT_EQ(interface_of(2)->search.blockchain, branch);
        // Nothing was written.
        EXPECT_EQ(branch->height(), tip);
        EXPECT_EQ(zelvar::find_blockchain(550)->size(), 50);
        EXPECT_EQ(network->get_blockchains().at(c.fork_base).size(), 2u);
    }
}

TEST_F(NetworkHeadersTest, AServerThatDropsWhileCatchingUpReleasesTheChain) {
    serve(2);
    // The first server takes the chain and then never answers a header request.
    servers[0]->silence("blockchain.block.header");
    servers[1]->delay("blockchain.headers.subscribe", 500ms);
    start();
    ASSERT_TRUE(pump([&] {
        auto second = interface_of(1);
        return main_chain()->catch_up() && second &&
               second->mode == zelvar::Interface::MODE_DEFAULT;
    }));
    EXPECT_EQ(main_chain()->catch_up(), key(0));
    EXPECT_EQ(network->get_local_height(), kCheckpoint);

    servers[0]->drop_connections();
    ASSERT_TRUE(pump([&] { return dropped(0); }));
    EXPECT_FALSE(main_chain()->catch_up());
    chain->mine();
    EXPECT_TRUE(pump([&] { return caught_up(400); }));
}

// A second server appends its tip while the first is catching up: the first one's next chunk
// starts at our new tip and ends above it, and what lies beyond is stored.
TEST_F(NetworkHeadersTest, ACatchUpOvertakenByAnotherServersTipStillEnds) {
    make_chain({.length = 2401});
    serve(2);
    servers[0]->delay("blockchain.block.headers", 1000ms);
    // The second server announces its tip only when the test says so.
    servers[1]->silence("blockchain.headers.subscribe");
    start();
    ASSERT_TRUE(pump([&] { return network->get_local_height() == 2317; }));
    // The tip is announced while the first server holds the next chunk's request.
    ASSERT_TRUE(pump([&] {
        const auto asked = params_of(0, "blockchain.block.headers");
        return !asked.empty() && asked.back() == ints({2318, 2016, 0});
    }));
    servers[1]->send_line(
        json({{"method", "blockchain.headers.subscribe"},
              {"params", {{{"hex", *chain->header_hex(2318)}, {"height", 2318}}}}})
            .dump());
    ASSERT_TRUE(pump([&] { return network->get_local_height() >= 2318; }));
    // The first server's chunk from 2318 was still held when the tip was appended.
    EXPECT_EQ(params_of(0, "blockchain.block.headers").back(), ints({2318, 2016, 0}));
    VerboseCapture log;
    ASSERT_TRUE(pump([&] { return caught_up(2400); }));
    EXPECT_NE(log.finish().find("catch up done 2400"), std::string::npos);
    EXPECT_EQ(main_chain()->get_hash(2400), chain->block_hash(2400));
    EXPECT_EQ(interface_of(0)->mode, zelvar::Interface::MODE_DEFAULT);
}

TEST_F(NetworkHeadersTest, OnlyAServerThatProvedTheCheckpointSkipsTheProof) {
    serve(1);
    servers[0]->override_reply("blockchain.block.headers",
                               {{"error", {{"code", 1}, {"message", "busy"}}}});
    start({{"oneserver", true}});
    ASSERT_TRUE(pump([&] { return params_of(0, "blockchain.block.headers").size() == 1; }));
    pump([] { return false; }, 200ms);
    EXPECT_FALSE(network->verified_checkpoint());
    ASSERT_TRUE(interface_of(0));
    EXPECT_EQ(interface_of(0)->mode, zelvar::Interface::MODE_VERIFICATION);

    // The next tip asks again, and this time the proof comes.
    chain->mine();
    ASSERT_TRUE(pump([&] { return caught_up(400); }));
    EXPECT_EQ(params_of(0, "blockchain.block.headers"),
              (std::vector<json>{kVerification, kVerification, ints({302, 2016, 0})}));

    // Having proved, it is not asked again when it comes back.
    servers[0]->drop_connections();
    ASSERT_TRUE(pump([&] { return dropped(0); }));
    clock = clock + 11;
    ASSERT_TRUE(pump([&] {
        return servers[0]->requests().size() == 2 && interface_of(0) &&
               interface_of(0)->mode == zelvar::Interface::MODE_DEFAULT;
    }));
    EXPECT_EQ(params_of(0, "blockchain.block.headers").size(), 3u);
}

// The verifier's request for headers the sparse file lacks: once while in flight, clipped to end
// at the checkpoint with a proof, and stored without moving the chain.
TEST_F(NetworkHeadersTest, AChunkBelowTheCheckpointIsAskedOnceClippedAndStored) {
    serve(1);
    start({{"oneserver", true}});
    ASSERT_TRUE(pump([&] { return caught_up(399); }));
    EXPECT_FALSE(main_chain()->read_header(100));
    auto interface = interface_of(0);
    ASSERT_TRUE(interface);
    EXPECT_TRUE(network->request_chunk(interface, 0));
    EXPECT_FALSE(network->request_chunk(interface, 0));
    ASSERT_TRUE(pump([&] { return main_chain()->read_header(100).has_value(); }));
    EXPECT_EQ(params_of(0, "blockchain.block.headers").back(), ints({0, 301, kCheckpoint}));
    EXPECT_EQ(main_chain()->get_hash(0), chain->block_hash(0));
    EXPECT_EQ(main_chain()->get_hash(100), chain->block_hash(100));
    EXPECT_EQ(network->get_local_height(), 399);
    EXPECT_FALSE(dropped(0));
    // Answered, the chunk may be asked for again.
    EXPECT_TRUE(network->request_chunk(interface, 0));
}

TEST_F(NetworkHeadersTest, WithoutABuiltInRootTheFirstProvedRootHolds) {
    make_chain({});
    // The second server's chain branches off below the checkpoint: its proofs are sound, for
    // another root.
    const FakeChain::Branch other = chain->fork(200, 199);
    serve(2, [](zelvar::ChainParams& p) { p.VERIFICATION_BLOCK_MERKLE_ROOT = ""; });
    servers[1]->set_branch(other);
    servers[1]->delay("blockchain.headers.subscribe", 500ms);
    VerboseCapture log;
    start();
    ASSERT_TRUE(pump([&] { return dropped(1); }));
    EXPECT_NE(log.finish().find("server sent inconsistent root"), std::string::npos);
    EXPECT_FALSE(network->server_is_blacklisted(key(1)));
    EXPECT_TRUE(network->verified_checkpoint());
    EXPECT_TRUE(pump([&] { return caught_up(399); }));
}

// While the server's tip shows the next chunk whole, it is asked for before the one below it is
// connected; the last chunk, at the tip, is asked for once the one below it is in.
TEST_F(NetworkHeadersTest, TheCatchUpAsksOneWholeChunkAhead) {
    struct Case {
        int length;
        std::vector<int> chunks; // the catch-up's requests, in order
        std::vector<int> ahead;  // those asked before the chunk below them was connected
    };
    const std::vector<Case> cases = {
        {2401, {302, 2318}, {}},     // the second chunk is cut by the tip
        {4334, {302, 2318}, {2318}}, // the second chunk ends at the tip
        {4335, {302, 2318, 4334}, {2318}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        network.reset();
        servers.clear();
        fs::remove_all(dir / "data");
        make_chain({.length = c.length});
        serve(1);
        VerboseCapture log;
        start({{"oneserver", true}});
        ASSERT_TRUE(pump([&] { return caught_up(c.length - 1); }));
        pump([] { return false; }, 100ms);
        const std::string out = log.finish();
        std::vector<json> expected = {kVerification};
        for (int base : c.chunks)
            expected.push_back(ints({base, 2016, 0}));
        EXPECT_EQ(params_of(0, "blockchain.block.headers"), expected);
        for (size_t i = 1; i < c.chunks.size(); ++i) {
            const int base = c.chunks[i];
            const size_t asked = out.find("requesting multiple consecutive headers, from " +
                                          std::to_string(base) + " count 2016");
            const size_t below =
                out.find("connected chunk, height=" + std::to_string(base - 2016) + " ");
            ASSERT_NE(asked, std::string::npos) << base;
            ASSERT_NE(below, std::string::npos) << base;
            EXPECT_EQ(asked < below, std::count(c.ahead.begin(), c.ahead.end(), base) == 1) << base;
        }
        EXPECT_NE(out.find("catch up done " + std::to_string(c.length - 1)), std::string::npos);
        EXPECT_EQ(out.find("dropped chunk asked ahead"), std::string::npos);
        EXPECT_EQ(main_chain()->get_hash(c.length - 1), chain->block_hash(c.length - 1));
    }
}

// The test answers the chunk requests itself: the chunk from 302 well, forking, bad, refused, or
// after the tip fell back to it, with the chunk asked ahead (from 2318, to the tip) answered
// before or after it. The one asked ahead counts only when the chunk below it connects; else its
// answer is dropped, never connected and never held against the server.
TEST_F(NetworkHeadersTest, AChunkAskedAheadCountsOnlyOnceTheChunkBelowItConnects) {
    enum Answer { Good, Forking, Bad, Refused };
    enum Outcome { Kept, Dropped };
    struct Case {
        std::string name;
        Answer first;
        bool ahead_answered_first;
        bool tip_falls_back = false; // the server announces 2317 before answering
        int height;                  // ours in the end
        Outcome outcome = Kept;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"in order", Good, false, false, 4333, Kept, "catch up done 4333"},
        {"ahead first", Good, true, false, 4333, Kept, "catch up done 4333"},
        {"forking", Forking, false, false, 301, Kept, "identified forking chunk, height=302"},
        {"forking, ahead first", Forking, true, false, 301, Kept,
         "identified forking chunk, height=302"},
        {"bad", Bad, false, false, 301, Dropped, "discarded bad chunk, height=302"},
        {"bad, ahead first", Bad, true, false, 301, Dropped, "discarded bad chunk, height=302"},
        {"refused", Refused, false, false, 301, Kept, "busy"},
        {"tip fell back", Good, false, true, 2317, Kept, "catch up done 2317"},
        {"tip fell back, ahead first", Good, true, true, 2317, Kept, "catch up done 2317"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        network.reset();
        servers.clear();
        fs::remove_all(dir / "data");
        make_chain({.length = 4334});
        const FakeChain::Branch other = chain->fork(300, 2100);
        serve(1);
        servers[0]->silence("blockchain.block.headers");
        VerboseCapture log;
        start({{"oneserver", true}});
        ASSERT_TRUE(pump([&] { return chunk_requests(0).size() == 1; }));
        servers[0]->send_line(chunk_answer(chunk_requests(0)[0]));
        ASSERT_TRUE(pump([&] { return chunk_requests(0).size() == 3; }));
        const std::vector<json> asked = chunk_requests(0);
        EXPECT_EQ(asked[1]["params"], ints({302, 2016, 0}));
        EXPECT_EQ(asked[2]["params"], ints({2318, 2016, 0}));
        if (c.tip_falls_back)
            servers[0]->send_line(
                json({{"method", "blockchain.headers.subscribe"},
                      {"params", {{{"hex", *chain->header_hex(2317)}, {"height", 2317}}}}})
                    .dump());
        std::string first;
        if (c.first == Good)
            first = chunk_answer(asked[1]);
        else if (c.first == Forking)
            first = chunk_answer(asked[1], other);
        else if (c.first == Bad) {
            std::string hex = chain->headers_hex(302, 2016);
            hex[5 * 160 + 8] = hex[5 * 160 + 8] == '0' ? '1' : '0'; // header 307's link
            first = chunk_answer(asked[1], 0, hex);
        } else {
            first = json({{"id", asked[1]["id"]}, {"error", {{"code", 1}, {"message", "busy"}}}})
                        .dump();
        }
        const std::string second = chunk_answer(asked[2]);
        servers[0]->send_line(c.ahead_answered_first ? second : first);
        servers[0]->send_line(c.ahead_answered_first ? first : second);
        if (c.outcome == Dropped) {
            EXPECT_TRUE(pump([&] { return dropped(0); }));
        } else {
            EXPECT_TRUE(pump([&] {
                auto interface = interface_of(0);
                return network->get_local_height() == c.height && interface &&
                       !interface->chunk_ahead && interface->dropped_ahead.empty() &&
                       interface->unanswered_requests.empty();
            }));
        }
        pump([] { return false; }, 100ms);
        const std::string out = log.finish();
        EXPECT_NE(out.find(c.log), std::string::npos) << out.substr(out.size() - 3000);
        EXPECT_EQ(network->get_local_height(), c.height);
        EXPECT_EQ(main_chain()->get_hash(c.height), chain->block_hash(c.height));
        EXPECT_EQ(dropped(0), c.outcome == Dropped);
        EXPECT_FALSE(network->server_is_blacklisted(key(0)));
        // The answer from 2318 was either connected in its turn or dropped without a word
        // against the server.
        const bool connected = c.height == 4333;
        EXPECT_EQ(out.find("connected chunk, height=2318") != std::string::npos, connected);
        EXPECT_EQ(out.find("identified forking chunk, height=2318"), std::string::npos);
        if (c.outcome == Kept) {
            EXPECT_EQ(out.find("dropped chunk asked ahead, height=2318") != std::string::npos,
                      !connected);
        }
        EXPECT_EQ(chunk_requests(0).size(), 3u);
    }
}

// The connection goes down with a chunk asked ahead: the chain is released, nothing of either
// chunk is stored, and the server, back, is caught up afresh from where the chain ends.
TEST_F(NetworkHeadersTest, AServerLostWithAChunkAskedAheadCatchesUpAfreshWhenBack) {
    make_chain({.length = 5000});
    serve(1);
    // Held answers: the connection goes down before either chunk comes.
    servers[0]->delay("blockchain.block.headers", 1000ms);
    start({{"oneserver", true}});
    ASSERT_TRUE(pump([&] { return chunk_requests(0).size() == 3; }));
    EXPECT_EQ(main_chain()->catch_up(), key(0));
    servers[0]->drop_connections();
    ASSERT_TRUE(pump([&] { return dropped(0); }));
    EXPECT_FALSE(main_chain()->catch_up());
    pump([] { return false; }, 1200ms);
    EXPECT_EQ(network->get_local_height(), kCheckpoint + 1);
    EXPECT_FALSE(network->server_is_blacklisted(key(0)));

    servers[0]->delay("blockchain.block.headers", 0ms);
    clock = clock + 11;
    ASSERT_TRUE(pump([&] { return caught_up(4999); }));
    std::vector<json> again;
    for (const json& request : chunk_requests(0))
        again.push_back(request["params"]);
    EXPECT_EQ(again, (std::vector<json>{ints({302, 2016, 0}), ints({2318, 2016, 0}),
                                        ints({4334, 2016, 0})}));
    EXPECT_EQ(main_chain()->get_hash(4999), chain->block_hash(4999));
}

} // namespace
