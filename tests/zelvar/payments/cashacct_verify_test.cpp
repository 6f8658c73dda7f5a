/*
 * Tests how a wallet's CashAcct companion turns a look-up server's reply into verified
 * registrations. A local server plays the look-up service, a ChainBlocks directory holds the local
 * chain, and a fake network answers the proof requests whenever the test thread calls its
 * verifier. A result therefore arrives only while a test keeps driving: it fires a call, polls an
 * Outcome that callbacks fill under a mutex, then compares cached blocks, verified names and
 * recorded events. Most tests start the network first; without it, calls answer at once with an
 * error or the full hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/cashacct_blocks.h"
#include "tests/fixtures/cashacct_fixture.h"
#include "tests/fixtures/cashacct_lookup_server.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/payments/cashacct.h"

namespace {

using namespace zelvar;
using namespace zelvar::cashacct;
using namespace std::chrono_literals;
using zelvar::test::CashAcctLookupServer;
using zelvar::test::ChainBlocks;
using zelvar::test::FakeCashAcctNetwork;
using zelvar::test::RegistrationBlock;
using zelvar::test::TempDir;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TrustLookupCa;

// Expected status hash of the processed block for number 100. Two tests compare against this
// literal, so a change in how the status is computed shows up here.
constexpr const char* JONATHAN_STATUS_HASH =
    "d36f0a24594d53d4235891e8032389cf7185c987eb645a0b8ba42b43bda8e5b1";
constexpr const char* JONATHAN_ADDRESS = "qr4aadjrpu73d2wxwkxkcrt6gqxgu6a7usxfm96fst";

// An exception_ptr can only be read by rethrowing it, so the pointer must not be null. Something
// that does not derive from std::exception passes through to the caller.
std::string text_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// What the callbacks of verify_block_asynch delivered, from whichever thread.
struct Outcome {
    // Mutable so that the const readers below can lock it.
    mutable Mutex mutex;
    std::vector<ProcessedBlock> blocks GUARDED_BY(mutex);
    std::vector<std::string> errors GUARDED_BY(mutex);

    // Adds both lists under one lock, so a count above zero means that one of the two callbacks
    // has run, whichever it was.
    size_t count() const {
        MutexLock g(mutex);
        return blocks.size() + errors.size();
    }
    // Returns a copy, so the caller can inspect it after the lock is gone while callbacks may
    // still append.
    std::vector<ProcessedBlock> got_blocks() const {
        MutexLock g(mutex);
        return blocks;
    }
    std::vector<std::string> got_errors() const {
        MutexLock g(mutex);
        return errors;
    }
};

class Verify : public ::testing::Test {
  protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can use `ca` without
    // checking it. The server list is set before any look-up can start.
    void SetUp() override {
        wallet = TestDeterministicWallet::create();
        ca = cashacct_of(*wallet);
        ASSERT_TRUE(ca);
        use_servers({server.base_url()});
    }
    // Runs after failed tests too. `net` stays null in a test that never called start(), and then
    // there are no threads to stop.
    void TearDown() override {
        if (net)
            wallet->stop_threads();
    }

    // Takes the wallet online. Blocks may be added to `blocks` and replies set on the server
    // before or after this call; the tests do both.
    void start() {
        net = test::start_on_fake_network(*wallet, blocks, ca);
        ASSERT_TRUE(net->verifier);
    }
    // Builds fresh options each time, so the list replaces the earlier one and does not add to it.
    // An empty list is allowed and makes look-ups fail.
    void use_servers(std::vector<std::string> servers) {
        LookupOptions options;
        options.servers = std::move(servers);
        options.timeout = 5s;
        ca->set_lookup_options(options);
    }
    // The reply for number 100 sits at "/lookup/100". Serving a number again replaces its reply,
    // which is how tests let the server change its mind. A delay keeps a look-up open long enough
    // for other calls to overlap with it.
    void serve(int number, const json& reply, std::chrono::milliseconds delay = 0ms) {
        server.set_reply("/lookup/" + std::to_string(number),
                         test::reply_with(200, reply.dump(), delay));
    }

    // A synthetic block of the transactions at the number's height, in the local chain and
    // served for that number.
    RegistrationBlock served_block(int number, const std::vector<std::string>& txs) {
        RegistrationBlock block = test::synthetic_block(num2bh(number), txs);
        // Chain and server must hold the same header, otherwise the look-up ends in the "does not
        // match the local chain" error.
        blocks.add_block(block);
        serve(number, block.lookup_reply());
        return block;
    }

    // Plays the network thread: runs the companion's verifier until `done` or 10 s passed.
    template <class Done> bool drive(Done done) {
        // The steady clock keeps the limit right even if the system time is changed during a run.
        const auto end = std::chrono::steady_clock::now() + 10s;
        // The condition is tested before the deadline, so one that already holds succeeds without
        // running the verifier at all.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Proofs are answered only in this call. A test that merely slept would never see its
            // block proven.
            if (net)
                net->run_verifier();
            // Gives the look-up threads time to fetch replies and queue their proof requests
            // before the next round.
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::shared_ptr<Outcome> verify_async(int number) {
        // Both callbacks hold a share of the Outcome, so a late one still writes to live memory
        // after a test has given up waiting.
        auto out = std::make_shared<Outcome>();
        ca->verify_block_asynch(
            number,
            [out](const ProcessedBlock& pb) {
                MutexLock g(out->mutex);
                out->blocks.push_back(pb);
            },
            [out](std::exception_ptr e) {
                MutexLock g(out->mutex);
                out->errors.push_back(text_of(e));
            });
        return out;
    }
    // verify_block_asynch driven to its end.
    std::shared_ptr<Outcome> verify(int number) {
        auto out = verify_async(number);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a timeout
        // the caller gets an Outcome with both lists empty.
        EXPECT_TRUE(drive([&] { return out->count() > 0; }));
        return out;
    }
    // The companion's processed block at that height; none when not cached or emptied.
    std::optional<ProcessedBlock> cached_block(int height) const {
        // There are two levels here: no entry at that height, and an entry whose content was
        // emptied. Both come out as nullopt.
        const auto entry = ca->processed_blocks()->get(height);
        return entry ? *entry : std::nullopt;
    }
    // Needs start() first, as `net` is used without a check. The events keep the order in which
    // they were recorded.
    std::vector<FakeCashAcctNetwork::Event> events_named(const std::string& name) const {
        std::vector<FakeCashAcctNetwork::Event> out;
        for (const auto& e : net->events())
            if (e.name == name)
                out.push_back(e);
        return out;
    }

    // Members are built from top to bottom and destroyed in reverse. `blocks` takes its path from
    // `dir`, so `dir` must stay above it; `net` goes first, before the companion and the wallet.
    TrustLookupCa trust;
    CashAcctLookupServer server;
    TempDir dir;
    ChainBlocks blocks{dir.path() / "chain"};
    std::shared_ptr<TestDeterministicWallet> wallet;
    std::shared_ptr<CashAcct> ca;
    std::shared_ptr<FakeCashAcctNetwork> net;
};

const Info& jonathan_info() {
    // A function-local static is initialised once even when several threads arrive together. The
    // reader thread of a later test relies on that.
    static const Info info("Jonathan", Address::from_string(JONATHAN_ADDRESS), 100, "5876958390",
                           "\u262F", test::JONATHAN_TXID);
    return info;
}

// ---------------------------------------------------------------------------------------------

TEST_F(Verify, PublishedLookupIsProvenAgainstTheLocalChain) {
    start();
    blocks.add_jonathan_block();
    serve(100, test::jonathan_block().lookup_reply());

    const auto out = verify(100);
    // Errors are compared before blocks, so a failed look-up prints its message and not just a
    // wrong count.
    ASSERT_EQ(out->got_errors(), std::vector<std::string>{});
    ASSERT_EQ(out->got_blocks().size(), 1u);
    // Copied by value because got_blocks() returns a temporary; a reference into it would dangle
    // after this statement.
    const ProcessedBlock pb = out->got_blocks().front();
    EXPECT_EQ(pb.status_hash, JONATHAN_STATUS_HASH);
    EXPECT_EQ(pb.hash, test::JONATHAN_BLOCK_HASH);
    EXPECT_EQ(pb.height, test::JONATHAN_HEIGHT);
    EXPECT_EQ(cached_block(test::JONATHAN_HEIGHT), pb);

    EXPECT_EQ(ca->get_verified("Jonathan#100;"), jonathan_info());
    std::vector<std::exception_ptr> errors;
    const auto resolved = ca->resolve_verify("Jonathan#100;", 5s, &errors);
    EXPECT_TRUE(errors.empty());
    ASSERT_TRUE(resolved);
    // The second part of the pair is the minimal hash. It is empty because Jonathan is the only
    // such name in the block.
    EXPECT_EQ(*resolved, (std::vector<std::pair<Info, std::string>>{{jonathan_info(), ""}}));
    EXPECT_EQ(ca->fmt_info(jonathan_info()), "Jonathan#100;");
    // The collision hash is 5876958390, so the prefix "9" matches no registration and the result
    // is empty, although the name and number are right.
    EXPECT_FALSE(ca->resolve_verify("Jonathan#100.9;", 5s));
    EXPECT_FALSE(ca->resolve_verify("not an account"));
    EXPECT_EQ(net->locked_events(), 0);
}

TEST_F(Verify, CallsForOneNumberShareOneLookupAndBadCallsFailAtOnce) {
    // Offline: nothing is asked, the error arrives before the call returns.
    auto offline = verify_async(100);
    EXPECT_EQ(offline->got_errors(), std::vector<std::string>{"no network"});
    EXPECT_THROW(
        {
            try {
                // 99 is the highest number that is refused. A bad argument is thrown to the
                // caller, not passed to the error callback, so empty callbacks will do here.
                ca->verify_block_asynch(99, {}, {});
            } catch (const ArgumentError& e) {
                EXPECT_STREQ(e.what(), "number must be >= 100");
                // Rethrown so that EXPECT_THROW sees the type once the text has been checked.
                throw;
            }
        },
        ArgumentError);

    start();
    blocks.add_jonathan_block();
    // The delay keeps the first look-up unfinished while the second call comes in; with an instant
    // reply the two might not overlap.
    serve(100, test::jonathan_block().lookup_reply(), 300ms);
    auto first = verify_async(100);
    auto second = verify_async(100);
    ASSERT_TRUE(drive([&] { return first->count() > 0 && second->count() > 0; }));
    ASSERT_EQ(first->got_blocks().size(), 1u);
    ASSERT_EQ(second->got_blocks().size(), 1u);
    EXPECT_EQ(first->got_blocks().front(), second->got_blocks().front());
    // The server lists its requests since the start of the test, so a single entry shows that the
    // two calls shared one and that the offline call sent none.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/lookup/100"});
}

TEST_F(Verify, NoServersFailsAtOnceAndTheNextCallStartsAfresh) {
    start();
    blocks.add_jonathan_block();
    serve(100, test::jonathan_block().lookup_reply());
    // The server could still answer for 100, so the failure comes from the empty list alone.
    use_servers({});
    const auto failed = verify(100);
    EXPECT_EQ(failed->got_errors(), std::vector<std::string>{"no Cash Accounts look-up servers"});

    // Same number as before: the failed call must leave nothing behind that this one would wait on
    // or inherit.
    use_servers({server.base_url()});
    const auto again = verify(100);
    EXPECT_EQ(again->got_errors(), std::vector<std::string>{});
    ASSERT_EQ(again->got_blocks().size(), 1u);
    EXPECT_EQ(again->got_blocks().front().status_hash, JONATHAN_STATUS_HASH);
}

TEST_F(Verify, ABlockThatChangedIsReprovenAndItsMinimalHashesAreDropped) {
    start();
    const int number = 110, height = num2bh(number);
    const RegistrationBlock block =
        served_block(number, {test::registration_tx("alice", 1), test::registration_tx("bob", 2)});
    const std::string a = block.txs[0].txid, b = block.txs[1].txid;
    const auto first = verify(number);
    ASSERT_EQ(first->got_blocks().size(), 1u) << ::testing::PrintToString(first->got_errors());
    EXPECT_TRUE(ca->is_verified(a));
    EXPECT_TRUE(ca->is_verified(b));
    // Both minimal hashes come from the cached block ("": each name is alone in it).
    const ProcessedBlock before = first->got_blocks().front();
    std::map<std::string, std::string> full;
    for (const auto& [txid, reg] : before.reg_txs) {
        // Keyed by txid, to be compared later with what the update events carry.
        full[txid] = *reg.script->collision_hash();
        EXPECT_EQ(ca->get_minimal_chash(reg.script->name(), number, full[txid]), "");
    }

    // The server now leaves b out of the same block: everything is proven again.
    net->clear_events();
    serve(number, block.lookup_reply({a}));
    const auto second = verify(number);
    ASSERT_EQ(second->got_blocks().size(), 1u) << ::testing::PrintToString(second->got_errors());
    const ProcessedBlock pb = second->got_blocks().front();
    // The block on the chain is unchanged; its status differs because the reply now lists one
    // registration instead of two.
    EXPECT_NE(pb.status_hash, before.status_hash);
    EXPECT_EQ(pb.reg_txs.size(), 1u);
    EXPECT_TRUE(ca->is_verified(a));
    // b was proven a moment ago, but what counts is the latest proven content of the block, and
    // that no longer includes it.
    EXPECT_FALSE(ca->is_verified(b));

    std::map<std::string, std::string> updated;
    for (const auto& e : events_named("ca_updated_minimal_chash")) {
        // Checked before indexing, since the lines below read args[1] and args[2].
        ASSERT_EQ(e.args.size(), 3u);
        const Info info = std::any_cast<Info>(e.args[1]);
        updated[info.txid()] = std::any_cast<std::string>(e.args[2]);
    }
    // Both registrations are announced again, b included, each with its full collision hash in
    // place of the "" found earlier.
    EXPECT_EQ(updated, full);
    EXPECT_EQ(cached_block(height), pb);
    EXPECT_EQ(net->locked_events(), 0);
}

TEST_F(Verify, ABlockTheServerDoesNotKnowIsForgotten) {
    start();
    const int number = 120;
    const RegistrationBlock block =
        served_block(number, {test::registration_tx("carol", 3), test::registration_tx("dave", 4)});
    // Makes the fake network refuse the proof of both transactions, though chain and server agree
    // on the block.
    for (const auto& tx : block.txs)
        net->errors[tx.txid] = "tx not in block";

    const auto out = verify(number);
    // Two proofs fail, yet the caller hears of it once.
    ASSERT_EQ(out->got_errors().size(), 1u);
    EXPECT_NE(out->got_errors().front().find("tx_not_found"), std::string::npos)
        << out->got_errors().front();
    // The registrations taken from the reply must go as well, or they would linger as unverified.
    EXPECT_TRUE(ca->ext_reg_tx().empty());
    EXPECT_TRUE(ca->get_unverified_txs().empty());
    EXPECT_FALSE(cached_block(block.height));
}

TEST_F(Verify, SameNamesInOneBlockResolveWithTheirMinimalHashes) {
    start();
    const int number = 130;
    // "Alice" and "alice" count as the same name, so all three registrations compete for a minimal
    // hash.
    served_block(number,
                 {test::registration_tx("alice", 5, 1), test::registration_tx("Alice", 6, 2),
                  test::registration_tx("alice", 7, 3)});
    ASSERT_EQ(verify(number)->got_blocks().size(), 1u);

    const auto all = ca->resolve_verify("alice#130;");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    std::vector<std::pair<std::string, std::string>> pairs;
    // The name is written in one case for all three, so that minimal_collision_hashes puts them in
    // one group.
    for (const auto& [info, minimal] : *all)
        pairs.emplace_back("alice", info.collision_hash());
    const MinimalHashes expected = minimal_collision_hashes(pairs);
    for (const auto& [info, minimal] : *all) {
        EXPECT_EQ(minimal, expected.at("alice").at(info.collision_hash()));
        // An empty minimal hash is for a name that is alone in its block, which none of these is.
        EXPECT_FALSE(minimal.empty());
        // The minimal hash picks that one registration, and so does get_minimal_chash.
        const auto one = ca->resolve_verify("alice#130." + minimal + ";");
        ASSERT_TRUE(one);
        ASSERT_EQ(one->size(), 1u);
        EXPECT_EQ(one->front().first, info);
        // Asked in capitals to show that case does not matter here either.
        EXPECT_EQ(ca->get_minimal_chash("ALICE", number, info.collision_hash()), minimal);
    }
}

TEST_F(Verify, AServerHeaderThatIsNotTheLocalBlockIsRefused) {
    start();
    blocks.add_jonathan_block();
    RegistrationBlock forged = test::jonathan_block();
    // One byte of the nonce: a valid-looking header of another block.
    forged.header_hex.back() = forged.header_hex.back() == '0' ? '1' : '0';
    serve(100, forged.lookup_reply());

    const auto out = verify(100);
    // The network knows the local header here, so the mismatch is found before any proof. The next
    // test reaches the same message after the proofs.
    EXPECT_EQ(out->got_errors(),
              std::vector<std::string>{
                  "Look-up server's block does not match the local chain at height 563720"});
    EXPECT_TRUE(net->run_verifier().empty()); // no proof was asked for
    EXPECT_TRUE(ca->ext_reg_tx().empty());
    EXPECT_TRUE(ca->get_unverified_txs().empty());
    EXPECT_FALSE(cached_block(test::JONATHAN_HEIGHT));

    // The genuine block proves it; a copy completed from another block changes nothing.
    serve(100, test::jonathan_block().lookup_reply());
    ASSERT_EQ(verify(100)->got_blocks().size(), 1u);
    // This copy has the right txid and script but a made-up block hash of 64 'e' characters.
    ca->add_ext_tx(test::JONATHAN_TXID,
                   from_script(bfh(test::jonathan::SCRIPT_HEX), {.block_height = 563720,
                                                                 .block_hash = std::string(64, 'e'),
                                                                 .txid = test::JONATHAN_TXID}));
    EXPECT_EQ(ca->ext_reg_tx().at(test::JONATHAN_TXID).script->collision_hash(), "5876958390");
    EXPECT_EQ(ca->get_verified("Jonathan#100;"), jonathan_info());
}

// When the network cannot vouch for the server's header, the proofs, made against the local
// chain's header, must still stand on that same block.
TEST_F(Verify, ProofsOnAnotherBlockThanTheServersAreRefused) {
    RegistrationBlock forged = test::jonathan_block();
    forged.header_hex.back() = forged.header_hex.back() == '0' ? '1' : '0';
    // The forged header's own hash, which the second row below lets the network report as if it
    // agreed with the server.
    const std::string forged_hash =
        hash_header_hex(deserialize_header(bfh(forged.header_hex), test::JONATHAN_HEIGHT));
    ASSERT_NE(forged_hash, test::JONATHAN_BLOCK_HASH);
    // In neither row does the network contradict the server's header, so the look-up goes on to
    // the proofs and must be stopped by comparing blocks afterwards.
    const struct {
        const char* what;
        std::optional<std::string> network_hash;
    } rows[] = {{"no hash known yet", std::nullopt}, {"the forged hash", forged_hash}};
    blocks.add_jonathan_block();
    serve(100, forged.lookup_reply());
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        net->block_hashes[test::JONATHAN_HEIGHT] = row.network_hash;
        const auto out = verify(100);
        EXPECT_EQ(out->got_errors(),
                  std::vector<std::string>{
                      "Look-up server's block does not match the local chain at height 563720"});
        EXPECT_TRUE(out->got_blocks().empty());
        // A valid proof is not enough: the block is not cached, because the proof belongs to a
        // different block than the one the server described.
        EXPECT_FALSE(cached_block(test::JONATHAN_HEIGHT));
        // The proof itself was asked for and stands on the local block.
        ASSERT_EQ(ca->v_tx().count(test::JONATHAN_TXID), 1u);
        EXPECT_EQ(ca->v_tx().at(test::JONATHAN_TXID).block_hash, test::JONATHAN_BLOCK_HASH);
    }
}

// The wallet's window reads the companion while look-ups prove blocks on their own threads and
// the network thread answers the proofs; under the thread sanitizer this is the scenario that
// shows the locking holds.
TEST_F(Verify, QueriesFromAnotherThreadWhileLookUpsRun) {
    start();
    blocks.add_jonathan_block();
    serve(100, test::jonathan_block().lookup_reply(), 50ms);
    const std::vector<int> numbers = {100, 140, 141, 142};
    // Starts at 1 because number 100 already has the Jonathan block. Adding 10 or 20 to i gives
    // each transaction its own second argument: 11 and 21 for 140, 12 and 22 for 141.
    for (int i = 1; i < int(numbers.size()); ++i)
        served_block(numbers[i], {test::registration_tx("erin", 10 + i, 1),
                                  test::registration_tx("Erin", 20 + i, 2)});

    // Shared between the reader and this thread without a mutex, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<bool> saw_jonathan{false};
    // Captures locals by reference, so the thread must be joined before this function returns.
    std::thread reader([&] {
        while (!stop) {
            if (ca->get_verified("Jonathan#100;") == jonathan_info())
                saw_jonathan = true;
            // The results of these calls are dropped; they are here to overlap with the threads
            // that change the same state.
            ca->is_verified(test::JONATHAN_TXID);
            ca->find_verified("erin");
            ca->get_cashaccounts(std::nullopt);
            ca->get_wallet_cashaccounts();
            ca->ext_reg_tx();
            ca->v_tx();
            ca->get_unverified_txs();
            ca->is_up_to_date();
            ca->get_minimal_chash("Jonathan", 100, "5876958390");
            ca->processed_blocks()->get(test::JONATHAN_HEIGHT);
            ++rounds;
        }
    });
    std::vector<std::shared_ptr<Outcome>> outcomes;
    // All four are started before any is waited for, so that the look-ups overlap.
    for (int number : numbers)
        outcomes.push_back(verify_async(number));
    // Kept in a variable and asserted after the join. A failing ASSERT returns at once, and
    // destroying a thread that is still joinable ends the whole program.
    const bool done = drive([&] {
        return std::all_of(outcomes.begin(), outcomes.end(),
                           [](const auto& out) { return out->count() > 0; });
    });
    // The reader must see the proven state too, not only the state before.
    const bool seen = drive([&] { return saw_jonathan.load(); });
    stop = true;
    reader.join();

    ASSERT_TRUE(done);
    EXPECT_TRUE(seen);
    EXPECT_GT(rounds.load(), 0);
    for (size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(numbers[i]);
        EXPECT_EQ(outcomes[i]->got_errors(), std::vector<std::string>{});
        EXPECT_EQ(outcomes[i]->got_blocks().size(), 1u);
    }
    // Three blocks with "erin" and "Erin" each: 2 * (4 - 1) = 6, so the search ignores case.
    EXPECT_EQ(ca->find_verified("erin").size(), 2 * (numbers.size() - 1));
    EXPECT_EQ(net->locked_events(), 0);
}

TEST_F(Verify, MinimalHashOnDemand) {
    // The key carries the name in lower case, although the calls below pass "Jonathan".
    const MinimalHashKey key{"jonathan", 100, "5876958390"};
    std::vector<std::pair<MinimalHashKey, std::string>> answers;
    // Needs no lock: the offline answer has arrived by the time the call returns.
    auto record = [&answers](const MinimalHashKey& k, const std::string& m) {
        answers.emplace_back(k, m);
    };
    // Offline: the full hash, at once, and nothing is asked.
    EXPECT_EQ(ca->get_minimal_chash("Jonathan", 100, "5876958390", record), "5876958390");
    EXPECT_EQ(answers, (std::vector<std::pair<MinimalHashKey, std::string>>{{key, "5876958390"}}));
    EXPECT_TRUE(server.requests().empty());

    // Online: the full hash first, the minimal one once the block is proven.
    answers.clear();
    start();
    blocks.add_jonathan_block();
    serve(100, test::jonathan_block().lookup_reply());
    // The online answer may come from another thread. The callback refers to these two locals, so
    // they must outlive it.
    Mutex mutex;
    std::vector<std::string> later;
    EXPECT_EQ(ca->get_minimal_chash("Jonathan", 100, "5876958390",
                                    [&](const MinimalHashKey& k, const std::string& m) {
                                        MutexLock g(mutex);
                                        EXPECT_EQ(k, key);
                                        later.push_back(m);
                                    }),
              "5876958390");
    // The lock is taken inside the condition and released with it, so the callback can take it
    // while drive() runs the verifier.
    ASSERT_TRUE(drive([&] {
        MutexLock g(mutex);
        return !later.empty();
    }));
    {
        MutexLock g(mutex);
        // Exactly one answer, and it is the minimal hash: the full one was the return value and is
        // not repeated to the callback.
        EXPECT_EQ(later, std::vector<std::string>{""});
    }
    const auto updates = events_named("ca_updated_minimal_chash");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(std::any_cast<Info>(updates[0].args[1]), jonathan_info());
    EXPECT_EQ(std::any_cast<std::string>(updates[0].args[2]), "");
    // The block is proven by now, so the minimal hash is the immediate return value.
    EXPECT_EQ(ca->get_minimal_chash("Jonathan", 100, "5876958390"), "");
    EXPECT_EQ(net->locked_events(), 0);
}

} // namespace
