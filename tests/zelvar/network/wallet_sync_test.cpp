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
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace std::chrono_literals;
using zelvar::Address;
using zelvar::json;
using zelvar::test::FakeChain;
using zelvar::test::IndexServer;
namespace fs = std::filesystem;

class WalletSyncFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        net = std::make_unique<zelvar::test::OneServerNetwork>(chain, dir.path());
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

    template <class F> bool pump(F&& done) { return net->pump(std::forward<F>(done)); }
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

} // namespace
