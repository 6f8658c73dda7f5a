// A wallet online on the fixture: the real Network, its synchronizer and verifier, one index
// server over the test chain. The network runs pass by pass on the test thread.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace std::chrono_literals;
using zelvar::Address;
using zelvar::json;
using zelvar::test::FakeChain;
using zelvar::test::Fault;
using zelvar::test::IndexServer;
namespace fs = std::filesystem;

class WalletSyncFixture : public ::testing::Test {
  protected:
    // The network's clock stands still, so with the usual delays nothing failed is asked again
    // but from a new server.
    virtual zelvar::RetryDelays job_retry() const { return {}; }
    void SetUp() override {
        net = std::make_unique<zelvar::test::OneServerNetwork>(chain, dir.path(), job_retry());
        server = net->server.get();
        network = net->network;
        wallet = zelvar::test::FixtureDeterministicWallet::create(
            {zelvar::test::fixture_bip32_keystore(3)});
        recv = wallet->get_receiving_addresses();
    }
    void TearDown() override {
        if (wallet)
            wallet->stop_threads();
        network.reset();
        net.reset();
    }

    template <class F> bool pump(F&& done, std::chrono::milliseconds limit = 20s) {
        return net->pump(std::forward<F>(done), limit);
    }
    // Synchronised to the server's tip, every confirmed transaction proven. (Not
    // is_fully_settled_down: that also waits for the pruned-output cleaner's next round.)
    bool settled(FakeChain::Branch branch = 0) {
        return wallet->is_up_to_date() && wallet->get_unverified_tx_pending_count() == 0 &&
               network->get_local_height() == chain.height(branch);
    }
    size_t requests(const std::string& method, const json& params) {
        return net->requests(method, params);
    }
    // The position of a transaction in the block at `height` of the branch.
    int position(const std::string& txid, int height, FakeChain::Branch branch = 0) {
        const auto ids = chain.block_txids(height, branch);
        return int(std::find(ids.begin(), ids.end(), txid) - ids.begin());
    }
    std::string pay_elsewhere(int64_t value) {
        return chain.pay(zelvar::bytes{0x51}, value); // a script no wallet owns
    }
    bool verified_at(const std::string& txid, int height) {
        const auto v = wallet->get_verified_tx(txid);
        return v && v->height == height;
    }
    // A payment of 5000 to recv[0], held only by a branch `a` forked from the main tip at the
    // next height `r`; the wallet is started there and has it proven. The test forks again from
    // r - 1 to move it.
    struct Placed {
        std::string hex, paid;
        int r = 0;
        FakeChain::Branch a = 0;
    };
    Placed start_with_a_payment_on_a_branch(int seed) {
        zelvar::test::TxBuilder b;
        b.add_p2pkh_input(std::string(63, 'e') + std::to_string(seed % 10), 0,
                          zelvar::test::test_pubkey(uint32_t(seed)))
            .add_output(recv[0], 5000);
        chain.mine();
        Placed p{b.hex(), b.txid(), chain.height() + 1};
        p.a = chain.fork(p.r - 1, 1, {.placements = {{p.r, 1, p.hex}}});
        server->set_branch(p.a);
        wallet->start_threads(network);
        EXPECT_TRUE(pump([&] { return settled(p.a) && verified_at(p.paid, p.r); }));
        return p;
    }

    zelvar::test::TempDir dir;
    FakeChain chain;
    std::unique_ptr<zelvar::test::OneServerNetwork> net;
    IndexServer* server = nullptr;
    std::shared_ptr<zelvar::Network> network;
    std::shared_ptr<zelvar::test::FixtureDeterministicWallet> wallet;
    std::vector<Address> recv;
};

TEST_F(WalletSyncFixture, AFreshSyncHoldsAndProvesEveryConfirmedTransaction) {
    pay_elsewhere(1000);
    const std::string t1 = chain.pay(recv[0].to_script(), 5000);
    const std::string t2 = chain.pay(recv[1].to_script(), 7000);
    chain.mine();
    const int h1 = chain.height();
    const std::string t3 = chain.pay(wallet->get_change_addresses().at(0).to_script(), 3000);
    chain.mine();
    const std::string mempool = chain.pay(recv[2].to_script(), 1000);

    wallet->start_threads(network);
    ASSERT_TRUE(pump([&] { return settled() && wallet->has_transaction(mempool); }));
    for (const auto& [txid, height] : {std::pair{t1, h1}, {t2, h1}, {t3, chain.height()}}) {
        const auto proven = wallet->get_verified_tx(txid);
        ASSERT_TRUE(proven) << txid;
        EXPECT_EQ(proven->height, height);
        EXPECT_EQ(proven->txpos, position(txid, height));
        EXPECT_EQ(wallet->get_tx_height(txid).conf, chain.height() - height + 1);
    }
    EXPECT_FALSE(wallet->get_verified_tx(mempool));
    EXPECT_EQ(wallet->get_tx_height(mempool), (zelvar::TxHeight{0, 0, 0}));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{15000, 1000, 0}));
    EXPECT_EQ(wallet->get_block_hash(h1), chain.block_hash(h1));

    // A later payment arrives by notification and is proven once mined.
    const std::string t4 = chain.pay(recv[3].to_script(), 2000);
    chain.mine();
    ASSERT_TRUE(pump([&] { return settled() && wallet->get_verified_tx(t4).has_value(); }));
    EXPECT_EQ(requests("blockchain.transaction.get_merkle", json::array({t1, h1})), 1u);
}

// A fork replaces the block of a wallet transaction with one of the same timestamp that holds
// it at another position: the proof is undone and made again against the new header.
TEST_F(WalletSyncFixture, AReorganisationRedoesTheProofsFromTheForkUp) {
    pay_elsewhere(1000);
    pay_elsewhere(2000);
    const std::string paid = chain.pay(recv[0].to_script(), 5000);
    chain.mine();
    const int r = chain.height();
    wallet->start_threads(network);
    ASSERT_TRUE(pump([&] { return settled() && wallet->get_verified_tx(paid).has_value(); }));
    const int old_pos = position(paid, r);
    ASSERT_EQ(wallet->get_verified_tx(paid)->txpos, old_pos);

    const size_t new_pos = old_pos == 3 ? 2 : 3;
    zelvar::test::ForkSpec spec{.copy_timestamps = true,
                                .placements = {{r, new_pos, *chain.tx_hex(paid)}}};
    const FakeChain::Branch b = chain.fork(r - 1, 3, spec);
    server->set_branch(b);
    ASSERT_EQ(position(paid, r, b), int(new_pos));
    ASSERT_TRUE(pump([&] {
        auto v = wallet->get_verified_tx(paid);
        return v && v->txpos == int(new_pos) && settled(b);
    }));
    EXPECT_EQ(requests("blockchain.transaction.get_merkle", json::array({paid, r})), 2u);
    EXPECT_EQ(wallet->get_verified_tx(paid)->height, r);
    EXPECT_TRUE(wallet->is_up_to_date());
}

TEST_F(WalletSyncFixture, RebuildRefetchesEverythingAndKeepsLabelsFrozenStateAndRequests) {
    const std::string t1 = chain.pay(recv[0].to_script(), 5000);
    const std::string t2 = chain.pay(recv[1].to_script(), 6000);
    chain.mine();
    wallet->start_threads(network);
    ASSERT_TRUE(pump([&] { return settled() && wallet->get_verified_tx(t2).has_value(); }));
    wallet->set_label(t1, std::string("rent"));
    ASSERT_TRUE(wallet->set_frozen_state({recv[1]}, true));
    wallet->set_receive_request(recv[2], json{{"status", 0}});
    // Addresses without history are listed before the rebuild, not after it.
    auto with_history = [&] {
        auto items = wallet->get_history_items();
        std::erase_if(items, [](const auto& item) { return item.second.empty(); });
        return items;
    };
    const auto histories = with_history();

    const size_t asked = requests("blockchain.transaction.get", json::array({t1}));
    wallet->rebuild_history();
    ASSERT_TRUE(pump([&] { return settled() && wallet->get_verified_tx(t2).has_value(); }));
    EXPECT_EQ(requests("blockchain.transaction.get", json::array({t1})), asked + 1);
    EXPECT_EQ(with_history(), histories);
    EXPECT_EQ(wallet->get_label_text(t1), "rent");
    EXPECT_TRUE(wallet->is_frozen(recv[1]));
    EXPECT_EQ(wallet->get_receive_requests().count(recv[2]), 1u);
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{11000, 0, 0}));
}

// Readers on another thread while the network thread delivers: clean under the thread
// sanitizer, and no reader ever waits on a lock the network thread holds across a request.
TEST_F(WalletSyncFixture, ReadersOnAnotherThreadDuringASync) {
    std::vector<std::string> paid;
    for (int i = 0; i < 12; ++i)
        paid.push_back(chain.pay(recv[size_t(i % 5)].to_script(), 1000 + i));
    chain.mine();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            (void)wallet->get_balance();
            (void)wallet->get_history();
            for (const auto& txid : paid)
                (void)wallet->get_tx_height(txid);
            ++reads;
            // As an interface refreshing often would: a reader that retakes the lock at once
            // could starve the network thread, which no interface does.
            std::this_thread::sleep_for(200us);
        }
    });
    wallet->start_threads(network);
    const bool ok = pump([&] {
        return settled() && std::all_of(paid.begin(), paid.end(), [&](const std::string& t) {
                   return wallet->get_verified_tx(t).has_value();
               });
    });
    stop = true;
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_GT(reads.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Only a proof confirms

// Claimed mined, never proven: unconfirmed however long the wallet waits, and still shown at
// the height claimed.
TEST_F(WalletSyncFixture, AProofThatNeverHoldsConfirmsNothing) {
    const std::string paid = chain.pay(recv[0].to_script(), 5000);
    chain.mine();
    const int h = chain.height();
    server->set_fault(Fault::MerkleMismatch);
    wallet->start_threads(network);
    ASSERT_TRUE(pump([&] {
        return wallet->is_up_to_date() && wallet->has_transaction(paid) &&
               requests("blockchain.transaction.get_merkle", json::array({paid, h})) > 0;
    }));
    pump([] { return false; }, 300ms);
    EXPECT_FALSE(wallet->get_verified_tx(paid));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{0, 5000, 0}));
    EXPECT_EQ(wallet->get_tx_height(paid), (zelvar::TxHeight{h, 0, 0}));
    EXPECT_EQ(wallet->get_unverified_tx_pending_count(), 1);
    EXPECT_TRUE(wallet->get_utxos({.confirmed_only = true}).empty());
}

// A payment claimed above the headers the wallet holds waits for them, unconfirmed.
TEST_F(WalletSyncFixture, AHeightAboveTheLocalTipConfirmsNothing) {
    wallet->start_threads(network);
    ASSERT_TRUE(pump([&] { return settled(); }));
    server->delay("blockchain.block.header", 1500ms);
    server->delay("blockchain.block.headers", 1500ms);
    const std::string paid = chain.pay(recv[0].to_script(), 5000);
    chain.mine();
    const int claimed = chain.height();
    chain.mine();
    chain.mine();
    ASSERT_TRUE(pump([&] { return wallet->has_transaction(paid) && wallet->is_up_to_date(); }));
    ASSERT_LT(network->get_local_height(), claimed);
    EXPECT_EQ(wallet->get_tx_height(paid).height, claimed);
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{0, 5000, 0}));
    ASSERT_TRUE(pump([&] { return settled() && verified_at(paid, claimed); }));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{5000, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Reorganisations that move a transaction

// A payment proven at r; a longer branch holds it at r + 2. The history saying so arrives
// after the branch switch, late by the parameter: the proof asked at r on the new branch fails,
// and the new height has it asked again there.
class WalletSyncMove : public WalletSyncFixture,
                       public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(WalletSyncMove, AMovedTransactionEndsProvenAtItsNewHeight) {
    const Placed placed = start_with_a_payment_on_a_branch(1);
    ASSERT_FALSE(HasFailure());
    const std::string hex = placed.hex, paid = placed.paid;
    const int r = placed.r;
    ASSERT_EQ(wallet->get_balance(), (zelvar::Balance{5000, 0, 0}));

    server->delay("blockchain.scripthash.get_history", GetParam());
    const FakeChain::Branch b = chain.fork(r - 1, 4, {.placements = {{r + 2, 1, hex}}});
    server->set_branch(b);
    ASSERT_TRUE(pump([&] { return settled(b) && verified_at(paid, r + 2); }));
    EXPECT_EQ(wallet->get_tx_height(paid).conf, chain.height(b) - (r + 2) + 1);
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{5000, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(HistoryLate, WalletSyncMove, ::testing::Values(0ms, 30ms, 300ms, 3000ms),
                         [](const auto& info) {
                             return std::to_string(info.param.count()) + "ms";
                         });

// Back in the mempool on the longer branch, unconfirmed; mined again there, proven again.
TEST_F(WalletSyncFixture, BackToTheMempoolThenMinedAgain) {
    const Placed placed = start_with_a_payment_on_a_branch(2);
    ASSERT_FALSE(HasFailure());
    const std::string hex = placed.hex, paid = placed.paid;

    chain.extend(0, 2); // the main branch, now longer, without the payment
    server->set_branch(0);
    chain.add_tx(hex);
    ASSERT_TRUE(pump([&] {
        return settled(0) && wallet->has_transaction(paid) && !wallet->get_verified_tx(paid) &&
               wallet->get_tx_height(paid).height == 0;
    }));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{0, 5000, 0}));
    chain.mine();
    ASSERT_TRUE(pump([&] { return settled(0) && verified_at(paid, chain.height()); }));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{5000, 0, 0}));
}

// Mined again at the same height in another block: the address status does not change, so no
// history comes; the proof undone is asked again at that height and holds on the new header.
TEST_F(WalletSyncFixture, ReMinedAtTheSameHeight) {
    const Placed placed = start_with_a_payment_on_a_branch(3);
    ASSERT_FALSE(HasFailure());
    const std::string hex = placed.hex, paid = placed.paid;
    const int r = placed.r;
    const json asked = json::array({paid, r});
    ASSERT_EQ(requests("blockchain.transaction.get_merkle", asked), 1u);

    const FakeChain::Branch b = chain.fork(r - 1, 2, {.placements = {{r, 1, hex}}});
    ASSERT_NE(chain.block_hash(r, b), chain.block_hash(r, placed.a));
    server->set_branch(b);
    ASSERT_TRUE(pump([&] {
        return settled(b) && verified_at(paid, r) &&
               requests("blockchain.transaction.get_merkle", asked) == 2;
    }));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{5000, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Failures asked again

// Delays of 0: what failed is asked again on the next pass.
class WalletSyncRetry : public WalletSyncFixture {
  protected:
    zelvar::RetryDelays job_retry() const override { return {0, 0}; }
};

// Each fault leaves the wallet short of something, and says so; once the server behaves, the
// wallet gets there without a restart or a new block.
TEST_F(WalletSyncRetry, EachFaultEndsWellOnceTheServerBehaves) {
    const Fault faults[] = {Fault::MerkleMismatch, Fault::TxHashMismatch, Fault::DuplicateHistory,
                            Fault::HistoryStatusMismatch};
    size_t i = 0;
    std::vector<std::string> paid;
    for (const Fault fault : faults) {
        SCOPED_TRACE(int(fault));
        server->set_fault(fault);
        paid.push_back(chain.pay(recv[i++].to_script(), 1000));
        chain.mine();
        if (i == 1)
            wallet->start_threads(network);
        pump([] { return false; }, 500ms);
        EXPECT_FALSE(settled() && wallet->get_verified_tx(paid.back()));
        server->set_fault(fault, false);
        ASSERT_TRUE(pump([&] {
            return settled() && std::all_of(paid.begin(), paid.end(), [&](const auto& t) {
                       return wallet->get_verified_tx(t).has_value();
                   });
        }));
        EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{int64_t(1000 * i), 0, 0}));
    }
}

// With the usual delays a failure waits minutes; another server is asked at once.
TEST_F(WalletSyncFixture, AnotherServerIsAskedAtOnceForWhatTheFirstFailedToGive) {
    const std::string paid = chain.pay(recv[0].to_script(), 5000);
    chain.mine();
    server->set_fault(Fault::TxHashMismatch);
    server->set_fault(Fault::MerkleMismatch);
    wallet->start_threads(network);
    pump([] { return false; }, 800ms);
    EXPECT_FALSE(wallet->is_up_to_date());
    EXPECT_FALSE(wallet->has_transaction(paid));
    EXPECT_FALSE(wallet->get_verified_tx(paid));

    zelvar::test::IndexServerOptions options;
    options.host = "127.0.0.3";
    IndexServer other(chain, options);
    network->set_parameters("127.0.0.3", std::to_string(other.port()), "t", std::nullopt, true);
    ASSERT_TRUE(pump([&] {
        return network->main_server() == other.key() && settled() &&
               wallet->get_verified_tx(paid).has_value();
    }));
    EXPECT_EQ(wallet->get_balance(), (zelvar::Balance{5000, 0, 0}));
}

} // namespace
