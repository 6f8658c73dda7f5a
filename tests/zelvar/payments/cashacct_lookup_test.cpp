/*
 * Checks the Cash Accounts look-up client against local servers that send prepared replies. The
 * synchronous lookup returns a block hash and the registrations it could parse, from which a
 * ProcessedBlock is built; lookup_asynch_all does the same over a list of servers and reports
 * through callbacks. An Outcome receives those callbacks on the look-up thread while the test
 * thread waits on it. Faulty replies, redirects, oversized bodies and unusable servers each have a
 * table of cases with the expected error. The last tests cover the block fixture itself and the
 * setting that holds the server list.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/cashacct_blocks.h"
#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/network/verifier.h"
#include "zelvar/payments/cashacct.h"

namespace {

using namespace std::chrono_literals;
using zelvar::json;
using zelvar::cashacct::LookupOptions;
using zelvar::cashacct::LookupResult;
using zelvar::cashacct::ProcessedBlock;
using zelvar::cashacct::RegTx;
using zelvar::test::CashAcctLookupServer;
using zelvar::test::LookupReply;

// Two tests share this value: one builds the block's registrations by hand, the other gets them by
// look-up, and both have to arrive at it.
const std::string JONATHAN_STATUS_HASH =
    "d36f0a24594d53d4235891e8032389cf7185c987eb645a0b8ba42b43bda8e5b1";

LookupReply json_reply(const json& body, std::chrono::milliseconds delay = 0ms) {
    return zelvar::test::reply_with(200, body.dump(), delay);
}

// Errors are compared as text. An exception that is not a zelvar::Error gives a fixed text that
// equals none of the exact messages expected below, so it shows up as a failed comparison instead
// of ending the test.
std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const zelvar::Error& x) {
        return x.what();
    } catch (...) {
        return "not an Error";
    }
}

// The outcome of one asynchronous look-up, waited for by the test thread.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    // Counts both callbacks together: 1 means a single report, whether success or failure, and a
    // second report of either kind would show.
    int calls = 0;
    std::optional<LookupResult> result;
    std::string server;
    std::string error;
    std::string thread;

    // The callback runs on a look-up thread and writes through `this`, so the Outcome has to stay
    // in place until it has run. notify_all is called with the mutex held, which keeps the waiter
    // from leaving wait() before the notification has finished.
    zelvar::cashacct::LookupAllSuccess success() {
        return [this](const LookupResult& r, const std::string& s) {
            std::lock_guard g(mutex);
            result = r;
            server = s;
            thread = zelvar::current_thread_name();
            ++calls;
            cv.notify_all();
        };
    }
    zelvar::cashacct::LookupFailure failure() {
        return [this](std::exception_ptr e) {
            std::lock_guard g(mutex);
            error = error_text(e);
            thread = zelvar::current_thread_name();
            ++calls;
            cv.notify_all();
        };
    }
    // The predicate is tested before waiting, so a callback that has already run is not missed.
    // False means that the limit passed without one.
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock g(mutex);
        return cv.wait_for(g, limit, [&] { return calls > 0; });
    }
};

class CashAcctLookupTest : public ::testing::Test {
  protected:
    // The look-up threads hold the outcomes; they must have ended before the test's locals go.
    void TearDown() override { EXPECT_TRUE(zelvar::stop_all_daemon_threads(20s)); }

    struct Attempt {
        std::optional<LookupResult> result;
        std::string error;
    };
    // One look-up on the calling thread. A failure has to leave exactly one exception in `errors`
    // and a success none.
    Attempt lookup(const CashAcctLookupServer& server, int number, const std::string& name = "",
                   const std::string& prefix = "") {
        std::vector<std::exception_ptr> errors;
        Attempt a;
        a.result = zelvar::cashacct::lookup(server.base_url(), number, name, prefix, 5s, &errors);
        EXPECT_EQ(errors.size(), a.result ? 0u : 1u);
        if (!errors.empty())
            a.error = error_text(errors.back());
        return a;
    }

    // As a fixture member it outlives TearDown, so it is still in place while the look-up threads
    // are waited for.
    zelvar::test::TrustLookupCa trust;
};

TEST(ProcessedBlockTest, StatusHashAndEquality) {
    const auto block = zelvar::test::jonathan_block();
    const auto script = zelvar::cashacct::from_script(
        zelvar::bfh("6a0401010101084a6f6e617468616e1501ebdeb6430f3d16a9c6758d6c0d7a400c8e6bbee4"),
        {.block_height = block.height,
         .block_hash = block.block_hash,
         .txid = zelvar::test::JONATHAN_TXID});
    const std::map<std::string, RegTx> regs = {
        {zelvar::test::JONATHAN_TXID, RegTx{zelvar::test::JONATHAN_TXID, script}}};
    const ProcessedBlock pb(block.block_hash, block.height, regs);
    // The status hash is computed from the registrations unless a fourth argument gives it; that
    // text is then taken as it stands, as the next line shows with no registrations at all.
    EXPECT_EQ(pb.status_hash, JONATHAN_STATUS_HASH);
    EXPECT_EQ(ProcessedBlock(block.block_hash, block.height, {}, "given").status_hash, "given");

    // Equal on hash, height and status hash; the status hash covers the registrations.
    EXPECT_EQ(pb, ProcessedBlock(block.block_hash, block.height, regs));
    // Each of these lines changes one thing: the registrations, the height, the block hash and,
    // last, the status hash alone.
    EXPECT_NE(pb, ProcessedBlock(block.block_hash, block.height, {}));
    EXPECT_NE(pb, ProcessedBlock(block.block_hash, block.height + 1, regs));
    EXPECT_NE(pb, ProcessedBlock(std::string(64, '0'), block.height, regs));
    EXPECT_NE(pb, ProcessedBlock(block.block_hash, block.height, regs, "other"));
    // Txids in ascending order of their text, whatever order they were given in.
    const std::string a(64, 'a'), b(64, 'b');
    EXPECT_EQ(ProcessedBlock(block.block_hash, 563721, {{a, {a, script}}, {b, {b, script}}}),
              ProcessedBlock(block.block_hash, 563721, {{b, {b, script}}, {a, {a, script}}}));
}

TEST_F(CashAcctLookupTest, TheJonathanReplyParsesEndToEnd) {
    const auto block = zelvar::test::jonathan_block();
    // The fixture's data agree with each other: the id, the hash and the branch's fold.
    ASSERT_EQ(zelvar::Transaction::_txid(std::string_view(zelvar::test::JONATHAN_TX)),
              zelvar::test::JONATHAN_TXID);
    ASSERT_EQ(zelvar::hash_header_hex(block.header), zelvar::test::JONATHAN_BLOCK_HASH);
    const auto& tx = block.txs.front();
    ASSERT_EQ(zelvar::SPV::hash_merkle_root(tx.branch, tx.txid, tx.pos),
              block.header.merkle_root_hex());
    // Both sides of the comparison above are computed by the code under test. A written-out prefix
    // also catches the case where both are wrong in the same way, such as a reversed byte order.
    ASSERT_TRUE(block.header.merkle_root_hex().starts_with("dabf502a"));

    CashAcctLookupServer server;
    server.set_reply("/lookup/100", json_reply(block.lookup_reply()));
    const Attempt a = lookup(server, 100);
    ASSERT_TRUE(a.result) << a.error;
    const auto& [hash, regs] = *a.result;
    EXPECT_EQ(hash, zelvar::test::JONATHAN_BLOCK_HASH);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].txid, zelvar::test::JONATHAN_TXID);
    const auto& script = *regs[0].script;
    EXPECT_EQ(script.name(), "Jonathan");
    EXPECT_EQ(script.number(), 100);
    EXPECT_EQ(script.collision_hash(), "5876958390");
    EXPECT_EQ(script.emoji(), "\u262F");
    EXPECT_EQ(zelvar::cashacct::to_ui_string(script.address()),
              "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst");
    // The look-up returns a list, while ProcessedBlock takes a map keyed by txid. An equal status
    // hash then means that the parsed reply matches the registrations built by hand in the test
    // above.
    std::map<std::string, RegTx> by_txid;
    for (const RegTx& r : regs)
        by_txid.emplace(r.txid, r);
    EXPECT_EQ(ProcessedBlock(hash, block.height, by_txid).status_hash, JONATHAN_STATUS_HASH);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/lookup/100"});
}

TEST_F(CashAcctLookupTest, NamesAndPrefixesAreTrimmedAndEscapedInThePath) {
    CashAcctLookupServer server;
    server.set_default_reply(json_reply(zelvar::test::jonathan_block().lookup_reply()));
    struct Case {
        std::string name, prefix, path;
    };
    // Spaces around the text go and the name is lower-cased before escaping. Left as they are, '/'
    // would add a path segment, '?' would start a query and '#' a fragment, which is not sent to a
    // server; "5#8" therefore has to arrive as 5%238.
    const Case cases[] = {
        {"", "", "/lookup/100"},
        {" JonaThan ", "", "/lookup/100/jonathan"},
        {"Jonathan", " 58 ", "/lookup/100/jonathan/58"},
        {"a b/c?d", "5#8", "/lookup/100/a%20b%2Fc%3Fd/5%238"},
    };
    // All paths get the same reply. The last case asks for a name that the reply does not hold and
    // still gets a result, so what is checked here is the request, not the selection.
    for (const Case& c : cases)
        EXPECT_TRUE(lookup(server, 100, c.name, c.prefix).result) << c.path;
    std::vector<std::string> paths;
    for (const Case& c : cases)
        paths.push_back(c.path);
    EXPECT_EQ(server.requests(), paths);
}

TEST_F(CashAcctLookupTest, ReplyFaults) {
    const auto block = zelvar::test::jonathan_block();
    const json good = block.lookup_reply();
    json other_header = good;
    other_header["results"].push_back(good["results"][0]);
    std::string flipped = block.header_hex;
    // Changing the first hex digit keeps the length right, so the second result still has a
    // readable header, only not the same one as the first.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    other_header["results"][1]["inclusion_proof"] = flipped;
    json short_proof = good;
    // A block header is 80 bytes, or 160 hex digits, so a proof cut to 150 digits cannot hold one.
    short_proof["results"][0]["inclusion_proof"] = block.header_hex.substr(0, 150);
    json bad_tx = good;
    bad_tx["results"][0]["transaction"] = "0100";
    json string_block = good;
    string_block["block"] = "563720";
    json huge_block = good;
    // More than a 32-bit int can hold (2147483647), so the value has to be refused and not cut
    // down to some other height.
    huge_block["block"] = 99999999999LL;
    json results_text = good;
    results_text["results"] = "x";

    struct Case {
        std::string what;
        LookupReply reply;
        std::string error;
        int number;
    };
    // Number n belongs to block 563720 + n - 100. Block 563721 is number 101 and does not answer
    // 100; block 563719 does match 99 and is refused because numbers start at 100. The message
    // depends on the check that trips, not on a simple split into types and values: results as
    // text is a "Bad response", block as text an "Unexpected response".
    const std::vector<Case> cases = {
        {"block of another number", json_reply({{"block", 563721}, {"results", good["results"]}}),
         "Bad response", 100},
        {"block beyond int", json_reply(huge_block), "Bad response", 100},
        {"results not a list", json_reply(results_text), "Bad response", 100},
        {"a number below 100", json_reply({{"block", 563719}, {"results", good["results"]}}),
         "Bad response", 99},
        {"two different headers", json_reply(other_header), "Differing headers in results", 100},
        {"a proof of 150 hex digits", json_reply(short_proof), "Could not get header", 100},
        {"not an object", json_reply(json::array({good})), "Unexpected response", 100},
        {"empty results", json_reply({{"block", 563720}, {"results", json::array()}}),
         "Unexpected response", 100},
        {"no results", json_reply({{"block", 563720}}), "Unexpected response", 100},
        {"block as text", json_reply(string_block), "Unexpected response", 100},
        {"not JSON", zelvar::test::reply_with(200, "<html>"), "Unexpected response", 100},
    };
    CashAcctLookupServer server;
    for (const Case& c : cases) {
        // Setting a reply again replaces the one for the same path, so a single server goes
        // through the whole table.
        server.set_reply("/lookup/" + std::to_string(c.number), c.reply);
        EXPECT_EQ(lookup(server, c.number).error, c.error) << c.what;
    }
    // A transaction that does not parse ends the look-up with the parser's error.
    server.set_reply("/lookup/100", json_reply(bad_tx));
    const Attempt broken = lookup(server, 100);
    EXPECT_FALSE(broken.result);
    EXPECT_NE(broken.error, "");
    // Error statuses fail with the status line and the URL.
    server.set_reply("/lookup/100", zelvar::test::reply_with(500, "{}"));
    // The body is valid JSON, so it is the status that makes this fail. The URL in the message is
    // the full one, path included.
    EXPECT_EQ(lookup(server, 100).error,
              "HTTP error 500 Internal Server Error for url: " + server.base_url() + "/lookup/100");
}

TEST_F(CashAcctLookupTest, TransactionsThatAreNotOneRegistrationAreLeftOutWithAWarning) {
    const std::string reg = zelvar::test::registration_tx("alice", 1);
    const auto registration = zelvar::cashacct::create_registration(
        "bob", zelvar::Address::from_pubkey(zelvar::test::test_pubkey(2)));
    // Builds a transaction with the given numbers of registration outputs and of other OP_RETURN
    // outputs. `tag` becomes the index of the spent output, which keeps the transactions distinct.
    const auto tx = [&](int registrations, int other_op_returns, uint32_t tag) {
        zelvar::test::TxBuilder b;
        b.add_p2pkh_input(std::string(64, 'c'), tag, zelvar::test::test_pubkey(2));
        for (int i = 0; i < registrations; ++i)
            b.add_script_output(registration->script());
        for (int i = 0; i < other_op_returns; ++i)
            b.add_script_output(zelvar::bfh("6a0568656c6c6f"));
        b.add_output(zelvar::Address::from_pubkey(zelvar::test::test_pubkey(3)), 5000);
        return b.hex();
    };
    const std::string two_op_returns = tx(1, 1, 1);
    const std::string two_registrations = tx(2, 0, 2);
    const std::string none = tx(0, 1, 3);
    // Block 563800 is 80 above 563720 and so number 180. The transactions keep the order of this
    // list: index 0 is the valid registration, and 1 to 3 are those to be left out.
    const auto block =
        zelvar::test::synthetic_block(563800, {reg, two_op_returns, two_registrations, none});
    CashAcctLookupServer server;
    server.set_reply("/lookup/180", json_reply(block.lookup_reply()));
    zelvar::test::VerboseCapture capture;
    const Attempt a = lookup(server, 180);
    const std::string log = capture.finish();
    ASSERT_TRUE(a.result) << a.error;
    EXPECT_EQ(a.result->first, block.block_hash);
    ASSERT_EQ(a.result->second.size(), 1u);
    EXPECT_EQ(a.result->second[0].txid, block.txs[0].txid);
    EXPECT_EQ(a.result->second[0].script->name(), "alice");
    EXPECT_EQ(a.result->second[0].script->number(), 180);
    // Recomputed from block hash and txid, which shows that the look-up completed the script with
    // the hash of this block.
    EXPECT_EQ(a.result->second[0].script->collision_hash(),
              zelvar::cashacct::collision_hash(block.block_hash, block.txs[0].txid));
    EXPECT_NE(log.find("lookup: Warning for block number 180: got 4 transactions from the server "
                       "but unable to parse 3 of them. See if the Cash Accounts spec has changed!"),
              std::string::npos)
        << log;
    for (size_t i = 1; i < 4; ++i)
        EXPECT_NE(log.find(block.txs[i].txid), std::string::npos) << i;
}

TEST_F(CashAcctLookupTest, FetchRulesRedirectsAndTheBodyCap) {
    const json good = zelvar::test::jonathan_block().lookup_reply();
    CashAcctLookupServer server;
    // A redirect within http(s) is followed.
    server.set_reply("/lookup/100", zelvar::test::redirect_to("/v2/lookup/100"));
    server.set_reply("/v2/lookup/100", json_reply(good));
    EXPECT_TRUE(lookup(server, 100).result);

    struct Case {
        std::string what;
        LookupReply reply;
        std::string error; // empty: any error
    };
    // Both large replies have 5 * 1048576 = 5242880 bytes against a cap of 4194304, which is 4
    // MiB. The chunked one announces no length, so the cap has to count bytes as they arrive and
    // cannot rest on a header.
    const Case cases[] = {
        {"redirect to a file", zelvar::test::redirect_to("file:///etc/passwd"), ""},
        {"5 MiB with a length", zelvar::test::filler_reply(5u << 20, false),
         "response larger than 4194304 bytes"},
        {"5 MiB chunked", zelvar::test::filler_reply(5u << 20, true),
         "response larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        server.set_reply("/lookup/100", c.reply);
        const Attempt a = lookup(server, 100);
        EXPECT_FALSE(a.result) << c.what;
        if (c.error.empty()) {
            EXPECT_NE(a.error, "") << c.what;
            // The error must not carry the file's contents, in which an entry beginning with
            // "root:" is usual.
            EXPECT_EQ(a.error.find("root:"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(a.error, c.error) << c.what;
        }
    }
}

TEST_F(CashAcctLookupTest, FanOutAsksTheNextServerOnlyWhenNoneHasAnswered) {
    const json good = zelvar::test::jonathan_block().lookup_reply();
    std::vector<std::unique_ptr<CashAcctLookupServer>> servers;
    LookupOptions options;
    // Puts an empty list into the optional; the loop below appends through it, which needs a value
    // to be there.
    options.servers.emplace();
    for (int i = 0; i < 4; ++i) {
        servers.push_back(std::make_unique<CashAcctLookupServer>());
        servers.back()->set_reply("/lookup/100", json_reply(good, 50ms));
        options.servers->push_back(servers.back()->base_url());
    }
    // Adds up the requests of all four servers since they were created. Nothing resets them, so
    // the expected figures accumulate: 1 after the first part, then 1 + 4 = 5 after the second.
    const auto asked = [&] {
        size_t n = 0;
        for (const auto& s : servers)
            n += s->requests().size();
        return n;
    };

    // Answers within the stagger: only one server is asked.
    options.stagger = 5s;
    Outcome answered;
    zelvar::cashacct::lookup_asynch_all(options, 100, answered.success(), answered.failure());
    ASSERT_TRUE(answered.wait());
    ASSERT_TRUE(answered.result) << answered.error;
    EXPECT_EQ(answered.result->first, zelvar::test::JONATHAN_BLOCK_HASH);
    EXPECT_TRUE(answered.thread.starts_with("CashAcct lookup_asynch: " + answered.server + " 100"))
        << answered.thread;
    // Leaves time for a second server to be asked or a second callback to arrive before both are
    // ruled out.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(answered.calls, 1);

    // Failures move on at once: four failing servers give the last error well within the
    // stagger, each asked once.
    for (const auto& s : servers)
        s->set_reply("/lookup/100", zelvar::test::reply_with(500, "{}"));
    // If a failure waited for the stagger, reaching the fourth server would take 3 * 30 = 90 s.
    // Ending within 10 s shows that each failure starts the next server directly.
    options.stagger = 30s;
    Outcome failed;
    const auto start = std::chrono::steady_clock::now();
    zelvar::cashacct::lookup_asynch_all(options, 100, failed.success(), failed.failure());
    ASSERT_TRUE(failed.wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(failed.result);
    EXPECT_TRUE(failed.error.starts_with("HTTP error 500 Internal Server Error for url: "))
        << failed.error;
    EXPECT_EQ(asked(), 5u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(failed.calls, 1);

    // One failing, one answering: the answer comes whichever is asked first.
    servers[0]->set_reply("/lookup/100", json_reply(good));
    // The seed sets up the generator of the look-up, and three of them vary its choices. The
    // stagger is still 30 s, so if the failing server is asked first, the 10 s limit holds only
    // when its failure moves the look-up on.
    for (uint64_t seed : {1u, 2u, 3u}) {
        options.servers = {servers[0]->base_url(), servers[1]->base_url()};
        options.generator.emplace(seed);
        Outcome mixed;
        zelvar::cashacct::lookup_asynch_all(options, 100, mixed.success(), mixed.failure());
        ASSERT_TRUE(mixed.wait(10s));
        EXPECT_TRUE(mixed.result) << mixed.error;
        EXPECT_EQ(mixed.server, servers[0]->base_url());
    }
}

TEST_F(CashAcctLookupTest, WithoutUsableServersTheErrorComesAtOnce) {
    const json good = zelvar::test::jonathan_block().lookup_reply();
    CashAcctLookupServer server;
    server.set_reply("/lookup/100", json_reply(good));
    struct Case {
        std::vector<std::string> servers;
        bool answers;
    };
    // The second row has two entries with other schemes and one with no scheme. In the third a
    // usable server remains, and the entry skipped before it must not cost a stagger: that is 30
    // s, and the wait below ends after 5 s.
    const Case cases[] = {
        {{}, false},
        {{"file:///etc/passwd", "ftp://127.0.0.1/", "127.0.0.1:1"}, false},
        {{"file:///etc/passwd", server.base_url()}, true},
    };
    for (const Case& c : cases) {
        // Twice: a failed call leaves nothing behind for the next.
        for (int round = 0; round < 2; ++round) {
            LookupOptions options;
            options.servers = c.servers;
            options.stagger = 30s;
            Outcome o;
            // Started before the call, because the messages about skipped servers belong to the
            // call itself.
            zelvar::test::VerboseCapture capture;
            zelvar::cashacct::lookup_asynch_all(options, 100, o.success(), o.failure());
            ASSERT_TRUE(o.wait(5s));
            const std::string log = capture.finish();
            EXPECT_EQ(bool(o.result), c.answers);
            if (!c.answers) {
                EXPECT_EQ(o.error, "no Cash Accounts look-up servers");
            }
            for (const std::string& s : c.servers) {
                const bool skipped = log.find("skipping server " + s) != std::string::npos;
                EXPECT_EQ(skipped, !s.starts_with("https://")) << log;
            }
        }
    }
    // One request for each of the two rounds of the last row; in the other rows this server is not
    // listed.
    EXPECT_EQ(server.requests().size(), 2u);
}

// The block fixture's blocks are what the proofs will meet: every branch folds to the header's
// root, and the header lands in a main-network chain at its height.
TEST(CashAcctBlocksFixture, BranchesFoldToTheRootAndHeadersAreStored) {
    zelvar::test::TempDir dir;
    auto chain = zelvar::test::main_chain(dir / "headers");
    const auto synthetic =
        zelvar::test::synthetic_block(563800, {zelvar::test::registration_tx("alice", 1),
                                               zelvar::test::registration_tx("alice", 2),
                                               zelvar::test::registration_tx("bob", 3)});
    // The published block and a built one pass the same checks, so bad fixture data fails here and
    // not as a puzzling proof error in another test.
    for (const auto& block : {zelvar::test::jonathan_block(), synthetic}) {
        for (const auto& tx : block.txs) {
            EXPECT_EQ(zelvar::Transaction::_txid(std::string_view(tx.hex)), tx.txid);
            EXPECT_EQ(zelvar::SPV::hash_merkle_root(tx.branch, tx.txid, tx.pos),
                      block.header.merkle_root_hex());
            EXPECT_EQ(block.get_merkle(tx.txid)["pos"], tx.pos);
        }
        zelvar::test::store_header(*chain, block);
        EXPECT_EQ(chain->get_hash(block.height), block.block_hash);
    }
    EXPECT_EQ(synthetic.txs.size(), 3u);
    // Passing txids limits the reply to those transactions, here one of the three.
    EXPECT_EQ(synthetic.lookup_reply({synthetic.txs[1].txid})["results"].size(), 1u);
}

TEST(CashAcctLookupServers, ShippedListAndTheSetting) {
    zelvar::test::TempDir dir;
    // Read before this test sets a config, so this is the built-in list that the last comparison
    // uses.
    const auto shipped = zelvar::cashacct::lookup_servers();
    ASSERT_FALSE(shipped.empty());
    for (const std::string& s : shipped)
        EXPECT_TRUE(s.starts_with("https://")) << s;
    auto config = zelvar::test::temp_config(dir);
    // A list in the setting replaces the shipped one as a whole, and an empty list means no
    // servers rather than the default. A value that is not a list is ignored, and the shipped
    // servers apply again. Each change takes effect on the next call, without setting the config
    // anew.
    config->set_key("cashacct_lookup_servers", json::array({"https://one.invalid"}), false);
    zelvar::set_config(config);
    EXPECT_EQ(zelvar::cashacct::lookup_servers(), std::vector<std::string>{"https://one.invalid"});
    config->set_key("cashacct_lookup_servers", json::array(), false);
    EXPECT_TRUE(zelvar::cashacct::lookup_servers().empty());
    config->set_key("cashacct_lookup_servers", "https://not.a.list", false);
    EXPECT_EQ(zelvar::cashacct::lookup_servers(), shipped);
    // The config is global, so it is cleared to keep these servers from reaching later tests. The
    // checks after set_config are non-fatal, so a failing one does not skip this line.
    zelvar::set_config(nullptr);
}

} // namespace
