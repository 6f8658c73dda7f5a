// Wallet bookkeeping: spends recorded before and after their funding transactions, removal
// and re-recording, the spend index, coinbase maturity, frozen state, labels, loading and
// saving, and readers running against a delivering thread.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/wallet.h"

using zelvar::Abstract_Wallet;
using zelvar::Address;
using zelvar::Balance;
using zelvar::Coin;
using zelvar::json;
using zelvar::TransactionPtr;
using zelvar::TxHistory;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TxBuilder;

namespace {

// A prevout hash of no wallet transaction.
std::string outside_hash(int i) { return std::string(62, 'e') + fmt::format("{:02x}", i); }

// Gives each test its own wallet, built with local height 100, and two linked transactions on
// request. Tests reach the same coin through A, recv[0] and pubkey_at(0, 0), so the three must
// keep naming one address and its key.
class WalletTest : public ::testing::Test {
  protected:
    void SetUp() override {
        w = TestDeterministicWallet::create(100);
        recv = w->get_receiving_addresses();
        // pubkey_at(0, 0) must be the key of this address: T2's input carries that key, and this
        // is how the wallet can recognise the spend as its own without having seen T1.
        A = recv[0];
    }

    // T1 funds A with 1000 (output 0); T2 spends T1:0 to a foreign address.
    void make_pair_of_txs() {
        // T1's input comes from an outside hash and a foreign key, so T1 only adds coins to the
        // wallet. Output 1 pays a foreign address and lets tests check that such outputs are not
        // treated as own.
        TxBuilder b1;
        b1.add_p2pkh_input(outside_hash(1), 0, zelvar::test::test_pubkey(7))
            .add_output(A, 1000)
            .add_output(zelvar::test::foreign_address(), 5);
        t1 = b1.build();
        h1 = b1.txid();
        // T2 is built after T1 because its input names h1. It spends 1000 and pays 900, and none
        // of it returns to the wallet, so once both are recorded A holds nothing.
        TxBuilder b2;
        b2.add_p2pkh_input(h1, 0, w->pubkey_at(0, 0))
            .add_output(zelvar::test::foreign_address(), 900);
        t2 = b2.build();
        h2 = b2.txid();
    }

    std::shared_ptr<TestDeterministicWallet> w;
    std::vector<Address> recv;
    // Only a placeholder; SetUp replaces it with recv[0] before a test body runs.
    Address A = zelvar::test::foreign_address(99);
    // Both pointers stay null and both hashes empty until a test calls make_pair_of_txs.
    TransactionPtr t1, t2;
    std::string h1, h2;
};

TEST_F(WalletTest, SpendBeforeFundingIsPrunedThenResolved) {
    make_pair_of_txs();
    // The history names both transactions before either body is delivered. Then T2 is delivered
    // first, which forces the spend-before-funding path.
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}}, {});
    w->receive_tx_callback(h2, t2, 91);

    // The pruned map goes from outpoint to spender. The wallet knows that T2 spends an own coin
    // but not the coin's value, so the spend waits here and txi stays empty.
    EXPECT_EQ(w->get_pruned_txo(), (std::map<std::string, std::string>{{h1 + ":0", h2}}));
    EXPECT_EQ(w->get_pruned_txo_values(), std::set<std::string>{h2});
    EXPECT_EQ(w->get_addr_balance(A), Balance{});
    EXPECT_TRUE(w->get_txi().empty());

    // Delivering T1 supplies the missing value: the waiting spend moves from the pruned map to txi
    // as (h1:0, 1000), and both pruned structures become empty.
    w->receive_tx_callback(h1, t1, 90);
    const auto txi = w->get_txi();
    ASSERT_EQ(txi.count(h2), 1u);
    EXPECT_EQ(txi.at(h2).at(A), (std::vector<std::pair<std::string, int64_t>>{{h1 + ":0", 1000}}));
    EXPECT_TRUE(w->get_pruned_txo().empty());
    EXPECT_TRUE(w->get_pruned_txo_values().empty());
    EXPECT_EQ(w->get_addr_received(A), 1000);
    const auto io = w->get_addr_io(A);
    // The sent map gives the height of the spender, 91, and not the height 90 of the funding
    // transaction.
    EXPECT_EQ(io.sent.at(h1 + ":0"), 91);
    EXPECT_EQ(w->get_addr_balance(A), Balance{});
    EXPECT_TRUE(w->get_addr_utxo(A).empty());
}

// Whether our outpoints are spent, for the coin checks that must not copy the wallet's maps:
// a spend seen before its funding transaction counts as one, as after it.
TEST_F(WalletTest, SpendsOfOutpointsBeforeAndAfterTheFundingArrives) {
    make_pair_of_txs();
    // Four kinds of question: an own outpoint that T2 spends, a foreign output of T1 that nobody
    // spends, an outpoint of an unknown transaction, and a malformed name. Only the first may
    // appear in an answer; the others are left out without an error.
    const std::set<std::string> asked = {h1 + ":0", h1 + ":1", outside_hash(2) + ":0", "nonsense"};
    const std::map<std::string, std::string> spent = {{h1 + ":0", h2}};
    EXPECT_TRUE(w->get_spends_of(asked).empty());
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}}, {});
    w->receive_tx_callback(h2, t2, 91);
    // At this point the answer can come only from the pruned map, since T1 is not there yet.
    EXPECT_EQ(w->get_spends_of(asked), spent);
    w->receive_tx_callback(h1, t1, 90);
    // Guards the meaning of the next check: with the pruned map empty, the same answer must now
    // come from the resolved spend records.
    ASSERT_TRUE(w->get_pruned_txo().empty());
    EXPECT_EQ(w->get_spends_of(asked), spent);
    EXPECT_TRUE(w->get_spends_of({}).empty());
}

// A spender of two unseen own coins stays marked until both funding transactions arrive, so
// that a reload in between still keeps it.
TEST_F(WalletTest, SpenderStaysMarkedWhileAnotherSpendIsUnresolved) {
    // Two funding transactions pay the same address, so a single history on A covers all three
    // transactions and the spender has two own inputs.
    TxBuilder f1, f2;
    f1.add_p2pkh_input(outside_hash(30), 0, zelvar::test::test_pubkey(7)).add_output(A, 700);
    f2.add_p2pkh_input(outside_hash(31), 0, zelvar::test::test_pubkey(7)).add_output(A, 800);
    TxBuilder sp;
    sp.add_p2pkh_input(f1.txid(), 0, w->pubkey_at(0, 0))
        .add_p2pkh_input(f2.txid(), 0, w->pubkey_at(0, 0))
        .add_output(zelvar::test::foreign_address(), 1400);
    w->receive_history_callback(A, {{f1.txid(), 90}, {f2.txid(), 90}, {sp.txid(), 91}}, {});
    w->receive_tx_callback(sp.txid(), sp.build(), 91);
    // Two outpoints wait, yet both name the same spender. The map therefore has two entries while
    // the set of spenders has one.
    ASSERT_EQ(w->get_pruned_txo().size(), 2u);

    w->receive_tx_callback(f1.txid(), f1.build(), 90);
    // Resolving the first coin may remove only its own outpoint. Dropping the spender from the set
    // here would lose the mark while the second outpoint still waits for f2.
    EXPECT_EQ(w->get_pruned_txo().size(), 1u);
    EXPECT_EQ(w->get_pruned_txo_values(), std::set<std::string>{sp.txid()});

    w->receive_tx_callback(f2.txid(), f2.build(), 90);
    EXPECT_TRUE(w->get_pruned_txo().empty());
    EXPECT_TRUE(w->get_pruned_txo_values().empty());
    EXPECT_EQ(w->get_addr_balance(A), Balance{});
}

// Covers inputs from which no address can be read. Ownership then has to be decided by looking at
// the outputs of the funding transaction instead of at the input itself.
TEST_F(WalletTest, UnparsableInputIsMatchedByTheFundingOutputs) {
    make_pair_of_txs();
    TxBuilder b3;
    b3.add_unparsable_input(h1, 0).add_output(zelvar::test::foreign_address(), 800);
    const auto t3 = b3.build();
    // Without this precondition the test would quietly take the ordinary path, where the address
    // is read from the input.
    ASSERT_FALSE(t3->inputs().front().address.has_value());
    const std::string h3 = b3.txid();

    // Before the funding transaction: pruned, as an own-address spend would be.
    w->add_transaction(h3, t3);
    EXPECT_EQ(w->get_pruned_txo().at(h1 + ":0"), h3);
    // Removing a spender has to take its waiting outpoints along; otherwise T1's arrival would
    // later resolve a spend by a transaction that is gone.
    w->remove_transaction(h3);
    EXPECT_TRUE(w->get_pruned_txo().empty());

    // The order is now reversed: T1 is recorded first, so T3's input is matched against T1's
    // output 0 at once and its address A and value 1000 are taken from there.
    w->add_transaction(h1, t1);
    w->add_transaction(h3, t3);
    EXPECT_EQ(w->get_txi().at(h3).at(A),
              (std::vector<std::pair<std::string, int64_t>>{{h1 + ":0", 1000}}));
    EXPECT_TRUE(w->get_pruned_txo().empty());

    // A foreign output of the funding transaction is not matched.
    TxBuilder b4;
    // T1 is held here, but its output 1 pays a foreign address. The input therefore finds no own
    // coin and stays in the pruned map instead of entering txi.
    b4.add_unparsable_input(h1, 1).add_output(A, 3);
    w->add_transaction(b4.txid(), b4.build());
    EXPECT_EQ(w->get_pruned_txo().at(h1 + ":1"), b4.txid());
}

TEST_F(WalletTest, TransactionWithoutInputsIsIgnored) {
    // A stream with zero inputs and one output.
    const std::string hex = "01000000"
                            "00"
                            "01"
                            "e803000000000000"
                            "00"
                            "00000000";
    auto tx = std::make_shared<zelvar::Transaction>(hex);
    // The key is passed in by the caller and is not the transaction's real hash, which does not
    // matter here: the transaction is refused for its empty input list and nothing is stored under
    // the key.
    w->add_transaction("ab", tx);
    EXPECT_FALSE(w->has_transaction("ab"));
}

// Checks that a removal is reversible. The resolved spend has to fall back to the waiting state
// and resolve again when the history brings T1 back.
TEST_F(WalletTest, DroppedFromHistoryRemovesThenReAddResolves) {
    make_pair_of_txs();
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}}, {});
    w->receive_tx_callback(h1, t1, 90);
    w->receive_tx_callback(h2, t2, 91);
    ASSERT_TRUE(w->get_pruned_txo().empty());

    // A delivered history replaces the former one, so leaving out h1 means that the server no
    // longer knows T1 for this address. Its outputs are forgotten, and T2's spend, which is still
    // recorded, returns to the pruned map.
    w->receive_history_callback(A, {{h2, 91}}, {});
    EXPECT_EQ(w->get_txo().count(h1), 0u);
    EXPECT_EQ(w->get_pruned_txo().at(h1 + ":0"), h2);
    EXPECT_EQ(w->get_tx_addr_hist().count(h1), 0u);
    EXPECT_TRUE(w->has_transaction(h1)); // the raw transaction stays held

    // No receive_tx_callback follows: the raw T1 was kept, so the history alone is enough to
    // record it again. The third argument carries fees by transaction hash.
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}}, {{h1, 250}});
    EXPECT_TRUE(w->get_pruned_txo().empty());
    // Exactly one entry shows that removing and recording again did not leave a duplicate spend
    // behind.
    EXPECT_EQ(w->get_txi().at(h2).at(A).size(), 1u);
    EXPECT_EQ(w->get_tx_fees().at(h1), 250);
    // The index is maintained step by step as transactions come and go; rebuilding it from scratch
    // gives the reference to compare with.
    EXPECT_EQ(w->get_spend_index(), w->rebuild_spend_index());
}

TEST_F(WalletTest, HeightChangeReRecordsAsUnverified) {
    make_pair_of_txs();
    w->receive_history_callback(A, {{h1, 0}}, {});
    w->receive_tx_callback(h1, t1, 0);
    EXPECT_EQ(w->get_unverified_txs().at(h1), 0);
    // The three parts of a Balance are confirmed, unconfirmed and immature, in this order. The
    // 1000 from the mempool therefore stands in the middle.
    EXPECT_EQ(w->get_addr_balance(A), (Balance{0, 1000, 0}));

    // The same transaction now comes with height 500 in place of 0. The unverified record has to
    // take the new height, and the output must not be recorded a second time.
    w->receive_history_callback(A, {{h1, 500}}, {});
    EXPECT_EQ(w->get_unverified_txs().at(h1), 500);
    EXPECT_EQ(w->get_txo().at(h1).at(A).size(), 1u);
    EXPECT_EQ(w->get_tx_height(h1), (zelvar::TxHeight{500, 0, 0}));
    // Claimed mined (above the local tip of 100, even), not proven: still unconfirmed.
    EXPECT_EQ(w->get_addr_balance(A), (Balance{0, 1000, 0}));
}

// A proven transaction loses its proof when it is reported back in the mempool. The proof is put
// straight into storage, so the test also covers how such records are loaded.
TEST_F(WalletTest, VerifiedTransactionReportedInMempoolIsUnverified) {
    auto storage = w->storage_ptr();
    make_pair_of_txs();
    // The stored triple is height, timestamp and position in the block, as the two checks after
    // the reopening show.
    storage->put("verified_tx3", json{{h1, {90, 1600000000, 3}}});
    auto w2 = TestDeterministicWallet::reopen(storage);
    // With the tip at 100, a transaction at height 90 has 100 - 90 + 1 = 11 confirmations, its own
    // block included.
    EXPECT_EQ(w2->get_tx_height(h1), (zelvar::TxHeight{90, 11, 1600000000}));
    EXPECT_EQ(w2->get_txpos(h1), (std::pair<int64_t, int64_t>{90, 3}));
    w2->add_unverified_tx(h1, 90); // still verified
    EXPECT_TRUE(w2->get_verified_tx(h1).has_value());
    // Height 0 contradicts the proof, so the verified record is dropped. The earlier call with
    // height 90 agreed with it and left it in place.
    w2->add_unverified_tx(h1, 0);
    EXPECT_FALSE(w2->get_verified_tx(h1).has_value());
    // Transactions without a block get very large positions, so they sort behind mined ones:
    // 1000000000 for height 0 and 1000000001 for height -1. An unknown hash gets the same position
    // as height -1.
    EXPECT_EQ(w2->get_txpos(h1), (std::pair<int64_t, int64_t>{1000000000, 0}));
    w2->add_unverified_tx("cd", -1);
    EXPECT_EQ(w2->get_txpos("cd"), (std::pair<int64_t, int64_t>{1000000001, 0}));
    EXPECT_EQ(w2->get_txpos("none"), (std::pair<int64_t, int64_t>{1000000001, 0}));
    EXPECT_EQ(w2->get_tx_height("none"), (zelvar::TxHeight{0, 0, 0}));
}

// Random adds and removes over a web of spends among own addresses; after every step the
// spend index equals one rebuilt from txi, and every recorded spend has its funding output.
TEST_F(WalletTest, SpendIndexMatchesTxiAfterRandomAddsAndRemoves) {
    // The fixed seed makes each run repeat the same sequence, so the step number in a failure
    // message is enough to reproduce it.
    std::mt19937 rng(12345);
    struct Out {
        std::string hash;
        uint32_t n;
        int addr;
    };
    // The pool keeps every transaction ready to be added, whether or not the wallet holds it at
    // the moment. Spenders can thus be added before or without their funding transactions.
    std::vector<std::pair<std::string, TransactionPtr>> pool;
    std::vector<Out> outs;
    for (int i = 0; i < 30; ++i) {
        TxBuilder b;
        // The first transaction has nothing to spend; later ones take one or two earlier outputs.
        // Outputs are picked with repetition, so several transactions, or even two inputs of one,
        // can spend the same outpoint.
        const int n_in = outs.empty() ? 0 : 1 + static_cast<int>(rng() % 2);
        for (int k = 0; k < n_in; ++k) {
            const Out& o = outs[rng() % outs.size()];
            b.add_p2pkh_input(o.hash, o.n, w->pubkey_at(0, o.addr));
        }
        // The first transaction still needs an input, because the wallet ignores transactions that
        // have none.
        if (n_in == 0)
            b.add_p2pkh_input(outside_hash(i), 0, zelvar::test::test_pubkey(5));
        b.add_output(recv[static_cast<size_t>(i % 10)], 1000 + i);
        // The offset of 3 modulo 10 makes the two outputs of a transaction pay different
        // addresses. For i = 8 they go to addresses 8 and 1.
        b.add_output(recv[static_cast<size_t>((i + 3) % 10)], 2000 + i);
        const std::string h = b.txid();
        pool.emplace_back(h, b.build());
        outs.push_back({h, 0, i % 10});
        outs.push_back({h, 1, (i + 3) % 10});
    }
    std::set<std::string> held;
    for (int step = 0; step < 300; ++step) {
        const auto& [h, tx] = pool[rng() % pool.size()];
        // Each draw toggles one transaction, so over 300 steps the pool of 30 is added and removed
        // repeatedly in mixed order, and funding transactions also vanish under recorded spends.
        if (held.count(h)) {
            w->remove_transaction(h);
            held.erase(h);
        } else {
            w->add_transaction(h, tx);
            held.insert(h);
        }
        // The check runs after each step and stops at the first difference, which points to the
        // operation that broke the index instead of a later symptom.
        ASSERT_EQ(w->get_spend_index(), w->rebuild_spend_index()) << "step " << step;
        const auto txi = w->get_txi();
        const auto txo = w->get_txo();
        const auto pruned = w->get_pruned_txo();
        for (const auto& [spender, by_addr] : txi)
            for (const auto& [addr, entries] : by_addr)
                for (const auto& [prevout, value] : entries) {
                    // A spend is either resolved in txi or waiting in the pruned map. An outpoint
                    // found in both would be counted as spent and unresolved at once.
                    ASSERT_EQ(pruned.count(prevout), 0u);
                    // A prevout is written as hash:n with a 64-character hash, so the prefix is
                    // the hash of the funding transaction. Its outputs have to be in txo, since a
                    // resolved spend took its value from there.
                    const std::string fh = prevout.substr(0, 64);
                    ASSERT_TRUE(txo.count(fh)) << prevout;
                }
    }
}

// Balances, coins and per-address records are kept between calls; after every delivery they
// must equal what a wallet freshly loaded from the saved file computes.
TEST_F(WalletTest, CachedAnswersMatchAFreshLoad) {
    // Again a fixed seed, so that a failing step can be repeated.
    std::mt19937 rng(777);
    std::vector<std::pair<std::string, TransactionPtr>> pool;
    std::vector<std::tuple<std::string, uint32_t, int>> outs; // (hash, n, address index)
    // An address counts as touched when a transaction pays it or spends from it. Its history has
    // to name the transaction in both cases, otherwise the delivered histories would contradict
    // the transactions.
    std::vector<std::set<int>> touched;                       // address indices per pool entry
    for (int i = 0; i < 16; ++i) {
        TxBuilder b;
        std::set<int> t;
        // About half of the transactions spend an earlier own output and the rest bring in outside
        // money. This mixes chains with independent coins.
        if (!outs.empty() && rng() % 2) {
            const auto& [h, n, a] = outs[rng() % outs.size()];
            b.add_p2pkh_input(h, n, w->pubkey_at(0, a));
            t.insert(a);
        } else {
            b.add_p2pkh_input(outside_hash(40 + i), 0, zelvar::test::test_pubkey(5));
        }
        // Both outputs may fall on the same address; the set then holds it once, and its history
        // gets a single entry for the transaction.
        const int a1 = static_cast<int>(rng() % 6), a2 = static_cast<int>(rng() % 6);
        b.add_output(recv[static_cast<size_t>(a1)], 1000 + i)
            .add_output(recv[static_cast<size_t>(a2)], 50 + i);
        t.insert(a1);
        t.insert(a2);
        pool.emplace_back(b.txid(), b.build());
        outs.emplace_back(pool.back().first, 0, a1);
        outs.emplace_back(pool.back().first, 1, a2);
        touched.push_back(t);
    }
    std::map<int, TxHistory> hist; // address index → delivered history
    // Reduces coins to name, value and height, in the order returned. Comparing the vectors
    // therefore checks the order of the coins as well as their contents.
    auto coin_keys = [](const std::vector<Coin>& coins) {
        std::vector<std::tuple<std::string, int64_t, int>> k;
        for (const Coin& c : coins)
            k.emplace_back(c.name(), c.value, c.height);
        return k;
    };
    for (int step = 0; step < 60; ++step) {
        // Warm every cache, then change one transaction's presence or height everywhere.
        (void)w->get_balance();
        (void)w->get_utxos();
        // The pick ignores whether the funding transaction is present, so a spend may well arrive
        // before its coin, or the coin may be dropped while the spend stays.
        const size_t pick = rng() % pool.size();
        const auto& [h, tx] = pool[pick];
        // Yields 0, 50 or 100, so a repeated pick can move a transaction between the mempool and a
        // block, or between two blocks.
        const int height = static_cast<int>(rng() % 3) * 50; // 0: mempool
        const bool drop = rng() % 3 == 0;
        for (int a : touched[pick]) {
            TxHistory& hh = hist[a];
            // The old entry goes first, so a history never names the transaction twice and a new
            // height replaces the old one. The init-capture gives the lambda a plain reference to
            // the structured binding h.
            std::erase_if(hh, [&h = h](const auto& e) { return e.first == h; });
            if (!drop)
                hh.emplace_back(h, height);
            // The callback expects the whole history of the address, hence the accumulated list
            // and not just the change.
            w->receive_history_callback(recv[static_cast<size_t>(a)], hh, {});
        }
        if (!drop)
            w->receive_tx_callback(h, tx, height);

        // Both saves have to come before the reopening, because the fresh wallet knows only what
        // is in storage. It has no earlier answers to reuse, which makes it the reference for the
        // cached ones.
        w->save_transactions();
        w->save_addresses();
        auto fresh = TestDeterministicWallet::reopen(w->storage_ptr());
        ASSERT_EQ(w->get_balance(), fresh->get_balance()) << "step " << step;
        ASSERT_EQ(coin_keys(w->get_utxos()), coin_keys(fresh->get_utxos())) << "step " << step;
        // Outputs and own inputs are drawn from the first six addresses only, so these six cover
        // all the activity in this test.
        for (size_t a = 0; a < 6; ++a) {
            const auto io = w->get_addr_io(recv[a]), io2 = fresh->get_addr_io(recv[a]);
            ASSERT_EQ(io.received, io2.received) << "step " << step << " address " << a;
            ASSERT_EQ(io.sent, io2.sent) << "step " << step << " address " << a;
            ASSERT_EQ(w->get_addr_balance(recv[a]), fresh->get_addr_balance(recv[a]));
        }
    }
}

// Coinbase maturity at local height 1000 (mempool height 1001).
TEST(WalletMaturity, CoinbaseTable) {
    auto w = TestDeterministicWallet::create(1000);
    const auto recv = w->get_receiving_addresses();
    struct Row {
        int height;
        bool mature;
    } rows[] = {{900, true}, {901, true}, {902, false}};
    std::set<std::string> coinbases;
    for (size_t i = 0; i < 3; ++i) {
        TxBuilder b;
        b.add_coinbase_input(static_cast<uint32_t>(i)).add_output(recv[i], 5000);
        w->receive_history_callback(recv[i], {{b.txid(), rows[i].height}}, {});
        w->receive_tx_callback(b.txid(), b.build(), rows[i].height);
        // Maturity counts from the height; only the proof makes a mature coin confirmed.
        EXPECT_EQ(w->get_addr_balance(recv[i]),
                  (rows[i].mature ? Balance{0, 5000, 0} : Balance{0, 0, 5000}));
        // The proof keeps the height and adds a timestamp and a position. It moves a mature coin
        // from the unconfirmed to the confirmed part, but an immature one stays in the third part.
        w->add_verified_tx(b.txid(), {rows[i].height, 1600000000, 0}, zelvar::BlockHeader{});
        coinbases.insert(b.txid());
    }
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].height);
        const Balance expected = rows[i].mature ? Balance{5000, 0, 0} : Balance{0, 0, 5000};
        EXPECT_EQ(w->get_addr_balance(recv[i]), expected);
        EXPECT_EQ(w->get_addr_balance(recv[i]), expected); // not served from a stale cache
    }
    std::set<Address> contributed;
    // addrs_out collects only the addresses whose coins passed the filter, so recv[2] with its
    // immature coin must be absent.
    const auto mature = w->get_utxos({.mature = true, .addrs_out = &contributed});
    ASSERT_EQ(mature.size(), 2u);
    EXPECT_EQ(contributed, (std::set<Address>{recv[0], recv[1]}));
    EXPECT_EQ(w->get_utxos().size(), 3u);
    // Two mature coins of 5000 make 10000 confirmed; the coin from height 902 stays apart as 5000
    // immature.
    EXPECT_EQ(w->get_balance(), (Balance{10000, 0, 5000}));
}

// The payments run against the address order: the first transaction pays 100 to recv[2] and stays
// in the mempool, the second 200 to recv[1], the third 300 to recv[0]. Results sorted by creation
// would therefore come out reversed.
TEST_F(WalletTest, UtxoFiltersAndOrder) {
    std::vector<std::string> hashes;
    for (int i = 0; i < 3; ++i) {
        TxBuilder b;
        b.add_p2pkh_input(outside_hash(i), 0, zelvar::test::test_pubkey(3))
            .add_output(recv[static_cast<size_t>(2 - i)], 100 * (i + 1));
        hashes.push_back(b.txid());
        const int height = i == 0 ? 0 : 50;
        w->receive_history_callback(recv[static_cast<size_t>(2 - i)], {{b.txid(), height}}, {});
        w->receive_tx_callback(b.txid(), b.build(), height);
        if (height > 0)
            w->add_verified_tx(b.txid(), {height, 1600000000, 1}, zelvar::BlockHeader{});
    }
    // Domain order, not hash order.
    const auto all = w->get_utxos({.domain = std::vector<Address>{recv[0], recv[1], recv[2]}});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].address, recv[0]);
    EXPECT_EQ(all[2].address, recv[2]);
    // The last coin is the one from the first transaction, the only one left at height 0. For the
    // same reason the confirmed_only query finds two coins.
    EXPECT_EQ(all[2].height, 0);
    EXPECT_EQ(w->get_utxos({.confirmed_only = true}).size(), 2u);
}

// Confirmed means proven against the wallet's own headers: a height the server claims, even one
// above the local tip, leaves received coins and spends unconfirmed, in the balance and in the
// coin choice, until the proof arrives, and again once the proof is undone.
TEST_F(WalletTest, OnlyProvenTransactionsCountAsConfirmed) {
    make_pair_of_txs(); // T1 pays A 1000; T2 spends it
    w->receive_history_callback(A, {{h1, 90}}, {});
    w->receive_tx_callback(h1, t1, 90);
    TxBuilder far;
    far.add_p2pkh_input(outside_hash(2), 0, zelvar::test::test_pubkey(8)).add_output(recv[1], 300);
    const std::string far_coin = far.txid() + ":0";
    w->receive_history_callback(recv[1], {{far.txid(), 400}}, {}); // the local tip is 100
    w->receive_tx_callback(far.txid(), far.build(), 400);
    // Both claims, 1000 at height 90 and 300 at height 400, count as unconfirmed. Height 400 lies
    // above the tip of 100, so no number of confirmations could be derived from it.
    EXPECT_EQ(w->get_balance(), (Balance{0, 1300, 0}));
    EXPECT_TRUE(w->get_utxos({.confirmed_only = true}).empty());
    // Without a proof the claimed height is still reported, but with zero confirmations and no
    // timestamp.
    EXPECT_EQ(w->get_tx_height(h1), (zelvar::TxHeight{90, 0, 0}));

    // The proof arrives: the coin is confirmed; every cache learns of it.
    w->add_verified_tx(h1, {90, 1600000000, 1}, zelvar::BlockHeader{});
    EXPECT_EQ(w->get_addr_balance(A), (Balance{1000, 0, 0}));
    // Only the proven 1000 moves to the confirmed part; the 300 stay where they were. The
    // wallet-wide balance was already queried before the proof, so a cached answer would show
    // here.
    EXPECT_EQ(w->get_balance(), (Balance{1000, 300, 0}));
    const auto confirmed = w->get_utxos({.confirmed_only = true});
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].prevout_hash, h1);
    EXPECT_EQ(w->get_tx_height(h1).conf, 11);

    // A spend claimed mined takes the coin out of the confirmed balance only once proven.
    w->receive_history_callback(A, {{h1, 90}, {h2, 95}}, {});
    w->receive_tx_callback(h2, t2, 95);
    // The unproven spend leaves the confirmed 1000 alone and is booked as -1000 in the unconfirmed
    // part. Together with the 300 still waiting there, this gives -700.
    EXPECT_EQ(w->get_balance(), (Balance{1000, -700, 0}));
    ASSERT_EQ(w->set_frozen_coin_state({far_coin}, true), 1);
    // Passing true leaves out frozen coins. With the 300 frozen, only the spend of -1000 remains
    // in the unconfirmed part.
    EXPECT_EQ(w->get_balance(std::nullopt, true), (Balance{1000, -1000, 0}));
    // The proof of T2 turns the pending -1000 into a confirmed one: 1000 - 1000 = 0 confirmed and
    // nothing pending apart from the frozen 300.
    w->add_verified_tx(h2, {95, 1600000600, 1}, zelvar::BlockHeader{});
    EXPECT_EQ(w->get_balance(std::nullopt, true), (Balance{0, 0, 0}));
    EXPECT_EQ(w->get_balance(), (Balance{0, 300, 0}));

    // Back in the mempool: the proof is undone and the spend unconfirmed again.
    w->receive_history_callback(A, {{h1, 90}, {h2, 0}}, {});
    EXPECT_EQ(w->get_addr_balance(A), (Balance{1000, -1000, 0}));
    EXPECT_EQ(w->get_balance(std::nullopt, true), (Balance{1000, -1000, 0}));
}

TEST_F(WalletTest, FrozenState) {
    const Address foreign = zelvar::test::foreign_address();
    EXPECT_FALSE(w->set_frozen_state({foreign}, true));
    // One foreign address makes the whole request fail: recv[0] is not frozen either, and nothing
    // is written to storage.
    EXPECT_FALSE(w->set_frozen_state({recv[0], foreign}, true));
    EXPECT_TRUE(w->get_frozen_addresses().empty());
    EXPECT_TRUE(w->storage().get("frozen_addresses").is_null());

    // Two coins on recv[1], one on recv[2].
    std::vector<std::string> h;
    for (int i = 0; i < 3; ++i) {
        TxBuilder b;
        // The coins are worth 1000, 2000 and 4000. The first two go to recv[1] and the third to
        // recv[2], so each combination of frozen coins and addresses gives a different sum.
        const Address to = recv[i < 2 ? 1 : 2];
        b.add_p2pkh_input(outside_hash(i), 0, zelvar::test::test_pubkey(3))
            .add_output(to, 1000 << i);
        h.push_back(b.txid());
        // The second delivery for recv[1] has to repeat h[0]; a history with h[1] alone would drop
        // the first coin.
        if (i < 2)
            w->receive_history_callback(
                to, i == 0 ? TxHistory{{h[0], 10}} : TxHistory{{h[0], 10}, {h[1], 10}}, {});
        else
            w->receive_history_callback(to, {{h[2], 10}}, {});
        w->receive_tx_callback(b.txid(), b.build(), 10);
        w->add_verified_tx(b.txid(), {10, 1600000000, 1}, zelvar::BlockHeader{});
    }
    ASSERT_EQ(w->get_balance(), (Balance{7000, 0, 0}));

    // Address freeze only: the frozen balance is the frozen addresses' balance.
    EXPECT_TRUE(w->set_frozen_state({recv[2]}, true));
    EXPECT_EQ(w->storage().get("frozen_addresses"), json::array({recv[2].to_storage_string()}));
    EXPECT_EQ(w->get_frozen_balance(), (Balance{4000, 0, 0}));

    // A temporary coin freeze stays in memory; the frozen balance now takes the other branch.
    EXPECT_EQ(w->set_frozen_coin_state({h[0] + ":0"}, true, true), 1);
    EXPECT_EQ(w->get_frozen_coins_tmp(), std::set<std::string>{h[0] + ":0"});
    EXPECT_TRUE(w->storage().get("frozen_coins").is_null());
    // The frozen address contributes 4000 and the single frozen coin on recv[1] another 1000.
    EXPECT_EQ(w->get_frozen_balance(), (Balance{5000, 0, 0}));

    // A coin is spendable only when neither it nor its address is frozen.
    const auto spendable = w->get_utxos({.exclude_frozen = true});
    // The first coin is frozen itself and the third through its address, which leaves the 2000 of
    // h[1].
    ASSERT_EQ(spendable.size(), 1u);
    EXPECT_EQ(spendable[0].prevout_hash, h[1]);
    EXPECT_EQ(w->get_balance(std::nullopt, true, true), (Balance{2000, 0, 0}));

    // Persistent freeze, then unfreezing clears both sets.
    EXPECT_EQ(w->set_frozen_coin_state({h[0] + ":0"}, true), 1);
    EXPECT_EQ(w->storage().get("frozen_coins"), json::array({h[0] + ":0"}));
    EXPECT_EQ(w->set_frozen_coin_state({h[0] + ":0"}, false), 1);
    EXPECT_TRUE(w->get_frozen_coins().empty());
    EXPECT_TRUE(w->get_frozen_coins_tmp().empty());
    // After a persistent freeze has been undone, storage holds an empty array and not null, which
    // stands for a key that was never written.
    EXPECT_EQ(w->storage().get("frozen_coins"), json::array());

    // Records: flags set by freezing, a stale flag corrected by the query.
    auto coins = w->get_utxos({.domain = std::vector<Address>{recv[1]}});
    ASSERT_EQ(coins.size(), 2u);
    // This overload takes coin records and also sets is_frozen_coin in the caller's vector, which
    // the overload taking names cannot do.
    EXPECT_EQ(w->set_frozen_coin_state(coins, true, true), 2);
    EXPECT_TRUE(coins[0].is_frozen_coin);
    // The query by names returns the frozen subset, so the unknown x:1 is simply missing from the
    // result.
    EXPECT_EQ(w->is_frozen_coin(std::set<std::string>{h[0] + ":0", "x:1"}),
              std::set<std::string>{h[0] + ":0"});
    // Unfreezing by name does not reach the records held in coins. The copy made next therefore
    // still says frozen, until the query below corrects its flag.
    w->set_frozen_coin_state({h[0] + ":0", h[1] + ":0"}, false);
    Coin stale = coins[0];
    EXPECT_FALSE(w->is_frozen_coin(stale));
    EXPECT_FALSE(stale.is_frozen_coin);
}

TEST_F(WalletTest, SpentCoinLeavesTheFrozenSets) {
    make_pair_of_txs();
    w->receive_history_callback(A, {{h1, 90}}, {});
    w->receive_tx_callback(h1, t1, 90);
    // A persistent freeze, so that the spend arriving next has a frozen entry to clean up.
    // Otherwise the name of a coin that can no longer be spent would stay in the set.
    w->set_frozen_coin_state({h1 + ":0"}, true);
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}}, {});
    w->receive_tx_callback(h2, t2, 91);
    EXPECT_TRUE(w->get_addr_utxo(A).empty());
    EXPECT_TRUE(w->get_frozen_coins().empty());
}

// A plug-in recording the "set_label" hook.
class LabelPlugin : public zelvar::BasePlugin {
  public:
    LabelPlugin(const std::shared_ptr<zelvar::Plugins>& parent,
                std::shared_ptr<zelvar::SimpleConfig> config, std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        add_hook(zelvar::hooks::set_label, &LabelPlugin::set_label);
    }
    void set_label(Abstract_Wallet& wallet, const std::string& key,
                   const std::optional<std::string>& text) {
        std::lock_guard g(mutex);
        // Noted at the moment of the call, on the calling thread. A hook that ran under the wallet
        // lock could block or deadlock with other code, so the test expects false for every call.
        lock_held.push_back(wallet.lock().held_by_this_thread());
        calls.emplace_back(key, text);
    }
    static inline std::mutex mutex;
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    static inline std::vector<bool> lock_held;
};

TEST_F(WalletTest, LabelsAndTheirHook) {
    zelvar::test::TempDir dir;
    json options = {{"zelvar_path", (dir / "data").string()}};
    auto config = zelvar::SimpleConfig::create(
        options, {}, [] { return std::optional<std::filesystem::path>(); });
    config->set_key("use_labelrec", true);
    zelvar::PluginFactory factory = [](const std::shared_ptr<zelvar::Plugins>& parent,
                                       const std::shared_ptr<zelvar::SimpleConfig>& c,
                                       const std::string& n) {
        return std::make_shared<LabelPlugin>(parent, c, n);
    };
    json meta = {{"fullname", "Labels"}, {"description", "d"}, {"available_for", {"cmdline"}}};
    auto plugins =
        zelvar::Plugins::create(config, "cmdline", {{"labelrec", meta, {{"cmdline", factory}}}});
    // Static members outlive a test, so leftovers from an earlier run in the same process would
    // spoil the exact comparisons below.
    LabelPlugin::calls.clear();
    LabelPlugin::lock_held.clear();

    // The line break becomes a space before the text is stored. The later call with "first second"
    // thus meets an equal text, returns false and fires no hook.
    EXPECT_TRUE(w->set_label(A, "first\nsecond"));
    EXPECT_EQ(w->get_label_text(A.to_storage_string()), "first second");
    EXPECT_EQ(w->storage().get("labels"), (json{{A.to_storage_string(), "first second"}}));
    EXPECT_FALSE(w->set_label(A, "first second")); // same text: no change, no hook
    // The last argument suppresses saving: the label is set in memory and the hook fires, while
    // storage still holds only the label of A.
    EXPECT_TRUE(w->set_label("abcd", "tx label", false));
    EXPECT_EQ(w->storage().get("labels").size(), 1u); // not saved
    // An empty text removes the label. Removing it once more with nullopt changes nothing, so that
    // call returns false and adds no hook call.
    EXPECT_TRUE(w->set_label(A, ""));
    EXPECT_FALSE(w->get_label_text(A.to_storage_string()).has_value());
    EXPECT_FALSE(w->set_label(A, std::nullopt));
    {
        // Inside an outer lock the hook waits for the release.
        std::lock_guard g(w->lock());
        w->set_label("efgh", "x");
        // Three calls are recorded so far: the first label, the transaction label and the removal.
        // The fourth is queued and runs when the guard at the end of this block lets go of the
        // lock.
        EXPECT_EQ(LabelPlugin::calls.size(), 3u);
    }

    using Call = std::pair<std::string, std::optional<std::string>>;
    // The removal reaches the hook as nullopt although the caller passed an empty string, so
    // plug-ins see one form of "no label".
    EXPECT_EQ(LabelPlugin::calls, (std::vector<Call>{{A.to_storage_string(), "first second"},
                                                     {"abcd", "tx label"},
                                                     {A.to_storage_string(), std::nullopt},
                                                     {"efgh", "x"}}));
    EXPECT_EQ(LabelPlugin::lock_held, std::vector<bool>(4, false));
    plugins->stop();
    plugins->join();
}

// The data cover the different states a saved wallet can have: a resolved spend, an unspent coin,
// a spend whose funding is unknown, and a fee from the server.
TEST_F(WalletTest, SaveAndReloadGiveEqualMaps) {
    make_pair_of_txs();
    TxBuilder b3;
    b3.add_p2pkh_input(outside_hash(9), 1, zelvar::test::test_pubkey(8)).add_output(recv[3], 777);
    const std::string h3 = b3.txid();
    TxBuilder b4; // spends an own output of a transaction the wallet never sees
    b4.add_p2pkh_input(outside_hash(20), 0, w->pubkey_at(0, 0)).add_output(recv[4], 10);
    const std::string h4 = b4.txid();
    // T4 belongs in two histories: it spends from A and pays recv[4]. The second history is
    // delivered only after the transaction itself, further down.
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}, {h4, 0}}, {{h2, 100}});
    w->receive_tx_callback(h1, t1, 90);
    w->receive_tx_callback(h2, t2, 91);
    w->receive_tx_callback(h4, b4.build(), 0);
    w->receive_history_callback(recv[3], {{h3, 0}}, {});
    w->receive_tx_callback(h3, b3.build(), 0);
    w->receive_history_callback(recv[4], {{h4, 0}}, {});
    w->save_transactions();
    // Makes sure that an unresolved spend really is part of the saved state; otherwise the
    // comparison of the pruned maps would be one of empty maps.
    ASSERT_EQ(w->get_pruned_txo().count(outside_hash(20) + ":0"), 1u);

    auto storage = w->storage_ptr();
    w->save_addresses();
    auto w2 = TestDeterministicWallet::reopen(storage);
    EXPECT_EQ(w2->get_txi(), w->get_txi());
    EXPECT_EQ(w2->get_txo(), w->get_txo());
    EXPECT_EQ(w2->get_pruned_txo(), w->get_pruned_txo());
    EXPECT_EQ(w2->get_pruned_txo_values(), w->get_pruned_txo_values());
    EXPECT_EQ(w2->get_tx_fees(), w->get_tx_fees());
    EXPECT_EQ(w2->get_history_items(), w->get_history_items());
    EXPECT_EQ(w2->get_tx_addr_hist(), w->get_tx_addr_hist());
    EXPECT_EQ(w2->get_spend_index(), w->get_spend_index());
    EXPECT_EQ(w2->get_balance(), w->get_balance());
    for (const auto& h : {h1, h2, h3, h4})
        EXPECT_EQ(w2->get_transaction(h)->str(), w->get_transaction(h)->str());
    EXPECT_EQ(w2->get_receiving_addresses(), w->get_receiving_addresses());

    // Removing T1 leaves T2 an empty per-transaction map, which is never written.
    w->remove_transaction(h1);
    ASSERT_EQ(w->get_txi().count(h2), 1u);
    ASSERT_TRUE(w->get_txi().at(h2).empty());
    w->save_transactions();
    EXPECT_FALSE(storage->get("txi").contains(h2));
    EXPECT_FALSE(storage->get("txo").contains(h1));
}

TEST_F(WalletTest, LoadDropsUnreferencedTransactionsAndForeignHistories) {
    make_pair_of_txs();
    w->receive_history_callback(A, {{h1, 90}}, {});
    w->receive_tx_callback(h1, t1, 90);
    w->save_transactions();
    auto storage = w->storage_ptr();
    // Storage is edited directly to produce a state that the wallet would not have saved: T2 is
    // stored, but no history, input, output or pruned record refers to it.
    json txs = storage->get("transactions");
    txs[h2] = t2->str(); // referenced by nothing
    storage->put("transactions", txs);
    json hist = storage->get("addr_history");
    const Address foreign = zelvar::test::foreign_address();
    // A foreign address gets a history naming T1. Loading must drop it, or the foreign address
    // would also appear in T1's set of addresses, which may contain only A.
    hist[foreign.to_storage_string()] = json::array({json::array({h1, 90})});
    storage->put("addr_history", hist);

    auto w2 = TestDeterministicWallet::reopen(storage);
    EXPECT_TRUE(w2->has_transaction(h1));
    EXPECT_FALSE(w2->has_transaction(h2));
    EXPECT_TRUE(w2->get_address_history(foreign).empty());
    EXPECT_EQ(w2->get_tx_addr_hist().at(h1), std::set<Address>{A});
    // The reopened wallet also writes the cleaned histories back, so the foreign entry does not
    // return with the next load.
    EXPECT_FALSE(w2->storage().get("addr_history").contains(foreign.to_storage_string()));
    EXPECT_EQ(w2->storage().get("wallet_type"), "standard");
}

TEST_F(WalletTest, ClearHistoryEmptiesEverything) {
    make_pair_of_txs();
    w->receive_history_callback(A, {{h1, 90}, {h2, 91}}, {{h1, 3}});
    // Only T2 is delivered, so its spend is waiting when the history is cleared. The pruned map,
    // the set of spenders and the fee of T1 then all have something to lose.
    w->receive_tx_callback(h2, t2, 91);
    w->clear_history();
    EXPECT_TRUE(w->get_txi().empty());
    EXPECT_TRUE(w->get_txo().empty());
    EXPECT_TRUE(w->get_pruned_txo().empty());
    EXPECT_TRUE(w->get_pruned_txo_values().empty());
    EXPECT_TRUE(w->get_tx_fees().empty());
    EXPECT_TRUE(w->get_spend_index().empty());
    EXPECT_FALSE(w->is_found());
    // Clearing reaches storage too: the saved txi is an empty object, so a reload does not bring
    // the old records back.
    EXPECT_EQ(w->storage().get("txi"), json::object());
}

TEST_F(WalletTest, LocalTransactionEntersHistories) {
    make_pair_of_txs();
    w->add_transaction(h1, t1);
    w->add_tx_to_history(h1);
    // The second call has to be harmless: A's history keeps a single entry for T1, at height 0
    // because no server has reported it.
    w->add_tx_to_history(h1);
    EXPECT_EQ(w->get_address_history(A), (TxHistory{{h1, 0}}));
    EXPECT_EQ(w->get_addr_balance(A), (Balance{0, 1000, 0}));
    EXPECT_TRUE(w->is_found());
    EXPECT_EQ(w->get_num_tx(A), 1u);
}

// Token-carrying coins stay out of ordinary coin lists; only own outputs are indexed.
TEST_F(WalletTest, TokenCoinsAreLeftOutOfSpends) {
    // The script in output 0 assigns its amounts to the following outputs in order: 5 to the
    // foreign output 1 and 7 to A's output 2. Output 3 gets none and remains an ordinary coin.
    const zelvar::bytes token_id(32, 0x77);
    TxBuilder b;
    b.add_p2pkh_input(outside_hash(3), 0, zelvar::test::test_pubkey(6))
        .add_script_output(zelvar::test::slp_script::send(1, token_id, {5, 7}))
        .add_output(zelvar::test::foreign_address(), 546)
        .add_output(A, 546)
        .add_output(A, 10000);
    const std::string h = b.txid();
    w->receive_history_callback(A, {{h, 10}}, {});
    w->receive_tx_callback(h, b.build(), 10);

    const auto plain = w->get_utxos();
    ASSERT_EQ(plain.size(), 1u);
    // Of A's two coins only output 3 is free of tokens. Spending output 2 as ordinary money would
    // destroy the tokens it carries.
    EXPECT_EQ(plain[0].prevout_n, 3u);
    zelvar::UtxoOptions all;
    all.exclude_slp = false;
    const auto coins = w->get_utxos(all);
    ASSERT_EQ(coins.size(), 2u);
    ASSERT_TRUE(coins[0].slp_token.has_value());
    // The amount 7 proves that the second entry was matched to output 2. The foreign output with
    // amount 5 yields no coin in this wallet.
    EXPECT_EQ(*coins[0].slp_token, (zelvar::SlpTokenInfo{zelvar::bh2u(token_id), 7, false}));
    EXPECT_FALSE(coins[1].slp_token.has_value());

    // The index is saved and reloaded with the transactions.
    w->save_transactions();
    auto w2 = TestDeterministicWallet::reopen(w->storage_ptr());
    // A single coin shows that the token index was restored; without it output 2 would come back
    // as a second ordinary coin.
    EXPECT_EQ(w2->get_utxos().size(), 1u);
    w->remove_transaction(h);
    w->receive_history_callback(A, {}, {});
    EXPECT_TRUE(w->get_utxos(all).empty());
}

// ---------------------------------------------------------------------------------------------
// Events and concurrency

// Records events and whether the firing thread held the wallet lock.
class RecordingNetwork : public zelvar::WalletNetwork {
  public:
    void trigger_callback(const std::string& event, const CallbackArgs& args) override {
        std::lock_guard g(mutex);
        // The first argument of each event is the wallet itself. any_cast throws if the type
        // differs, so a changed argument list fails loudly.
        auto wallet = std::any_cast<std::shared_ptr<Abstract_Wallet>>(args.at(0));
        if (wallet->lock().held_by_this_thread())
            ++fired_under_lock;
        events.push_back(event);
        if (event == "payment_received")
            payments.emplace_back(std::any_cast<Address>(args.at(1)),
                                  std::any_cast<int>(args.at(2)));
    }
    bool has_callbacks(const std::string&) const override { return true; }
    int get_local_height() const override { return 100; }

    // Guards the recordings while events are being fired. Tests read the public fields without it,
    // so they may do so only when no other thread is delivering.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::pair<Address, int>> payments;
    int fired_under_lock = 0;
};

TEST_F(WalletTest, EventsFireAfterTheLockIsReleased) {
    auto net = std::make_shared<RecordingNetwork>();
    w->set_network(net);
    make_pair_of_txs();
    // Status 7 is an arbitrary marker: it has to come back unchanged as the third argument of
    // payment_received.
    w->set_receive_request(A, json{{"status", 7}});
    {
        std::lock_guard g(w->lock());
        w->receive_history_callback(A, {{h1, 90}}, {});
        EXPECT_TRUE(net->events.empty()); // deferred to the outer release
    }
    // No outer guard is held here, so the event fires before the call returns and can be checked
    // on the next line. The payment is announced once T1's body is known, not when the history
    // merely names it.
    w->receive_tx_callback(h1, t1, 90);
    EXPECT_EQ(net->events, (std::vector<std::string>{"on_history", "payment_received"}));
    EXPECT_EQ(net->payments, (std::vector<std::pair<Address, int>>{{A, 7}}));
    EXPECT_EQ(net->fired_under_lock, 0);
    w->set_network(nullptr);
}

TEST_F(WalletTest, WalletLockDefersOnlyWhileHeld) {
    auto& lock = w->lock();
    std::vector<int> order;
    // Without the lock there is nothing to wait for, so the function runs at once and 1 comes
    // first.
    lock.defer([&] { order.push_back(1); });
    {
        std::lock_guard g1(lock);
        {
            std::lock_guard g2(lock);
            // Queued at nesting depth two. Releasing the inner guard must not run it, since this
            // thread still holds the lock; it runs after the outer release, behind the 2 pushed in
            // between.
            lock.defer([&] { order.push_back(3); });
        }
        order.push_back(2);
        EXPECT_TRUE(lock.held_by_this_thread());
    }
    EXPECT_FALSE(lock.held_by_this_thread());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Every reader takes the wallet lock: readers loop while another thread delivers histories
// and transactions (run under the thread sanitizer as well).
TEST_F(WalletTest, ReadersRunAgainstDeliveries) {
    auto net = std::make_shared<RecordingNetwork>();
    w->set_network(net);
    std::vector<std::pair<std::string, TransactionPtr>> txs;
    std::string prev;
    for (int i = 0; i < 40; ++i) {
        TxBuilder b;
        // Builds a chain of 40 transactions in which each spends the output of the one before.
        // Transaction i - 1 paid address (i - 1) % 5, so its successor signs with that key.
        if (prev.empty())
            b.add_p2pkh_input(outside_hash(1), 0, zelvar::test::test_pubkey(4));
        else
            b.add_p2pkh_input(prev, 0, w->pubkey_at(0, (i - 1) % 5));
        b.add_output(recv[static_cast<size_t>(i % 5)], 100000 - i);
        prev = b.txid();
        txs.emplace_back(prev, b.build());
    }
    std::atomic<bool> done{false};
    std::thread deliverer([&] {
        // Used by the delivering thread alone, so it needs no lock. The transactions and addresses
        // shared with the readers are no longer modified once the thread starts.
        std::map<Address, TxHistory> hist;
        for (int i = 0; i < 40; ++i) {
            // Transaction i concerns the address it pays, i % 5, and the one it spends from, (i +
            // 4) % 5. Only the paid address is delivered now: transaction 1 also enters address
            // 0's list, which goes out at step 5.
            for (const Address& a :
                 {recv[static_cast<size_t>(i % 5)], recv[static_cast<size_t>((i + 4) % 5)]})
                hist[a].emplace_back(txs[static_cast<size_t>(i)].first, 10 + i);
            const Address& to = recv[static_cast<size_t>(i % 5)];
            w->receive_history_callback(to, hist[to], {});
            w->receive_tx_callback(txs[static_cast<size_t>(i)].first,
                                   txs[static_cast<size_t>(i)].second, 10 + i);
        }
        done = true;
    });
    int rounds = 0;
    // At least ten rounds run even if the deliverer finishes first, so every reader is exercised
    // on each of the five addresses.
    while (!done || rounds < 10) {
        (void)w->get_balance();
        (void)w->get_utxos();
        (void)w->get_addr_io(recv[static_cast<size_t>(rounds % 5)]);
        (void)w->get_history_items();
        ++rounds;
    }
    // Joining comes first because the following checks read the network's recordings without its
    // mutex.
    deliverer.join();
    EXPECT_EQ(net->fired_under_lock, 0);
    EXPECT_FALSE(net->events.empty());
    // After all the interleaving the index must still equal a rebuilt one; an update made outside
    // the lock could show up here as a difference.
    EXPECT_EQ(w->get_spend_index(), w->rebuild_spend_index());
    w->set_network(nullptr);
}

} // namespace
