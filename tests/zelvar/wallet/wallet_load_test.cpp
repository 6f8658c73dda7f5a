// Loading keeps the stored transactions unparsed until first use: saving what was loaded must
// give the file back byte for byte, and readers on several threads may share the first parse.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace {

using zelvar::json;
using zelvar::Transaction;
using zelvar::WalletStorage;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::WalletShape;

TEST(WalletLoad, SavingALoadedWalletGivesTheSameBytes) {
    for (const WalletShape& shape : {WalletShape{1000, 50, 3}, WalletShape{40, 4, 9}}) {
        SCOPED_TRACE(shape.transactions);
        zelvar::test::TempDir dir;
        const auto path = dir / "wallet";
        zelvar::test::write_wallet_file(path, zelvar::test::generate_wallet(shape));
        const std::string before = zelvar::test::read_file(path);

        auto storage = std::make_shared<WalletStorage>(path, true);
        auto w = TestDeterministicWallet::reopen(storage);
        ASSERT_EQ(w->get_transactions().size(), shape.transactions);
        w->save_transactions(false);
        // A change undone, so that the write below really rewrites the file.
        const json height = storage->get("stored_height");
        storage->put("stored_height", height.get<int>() + 1);
        storage->put("stored_height", height);
        ASSERT_TRUE(storage->modified());
        storage->write();
        EXPECT_EQ(zelvar::test::read_file(path), before);
    }
}

TEST(WalletLoad, ReadersOnSeveralThreadsShareTheFirstParse) {
    auto storage = std::make_shared<WalletStorage>(std::filesystem::path("load_test"), false,
                                                   /*in_memory_only=*/true);
    for (const auto& [key, value] : zelvar::test::generate_wallet({300, 20, 5}).items())
        storage->put(key, value);
    auto w = TestDeterministicWallet::reopen(storage);
    const auto txs = w->get_transactions();
    ASSERT_EQ(txs.size(), 300u);

    // What each transaction holds, from copies parsed on this thread alone.
    struct Expected {
        size_t inputs, outputs;
        std::string text;
    };
    std::vector<std::pair<zelvar::TransactionPtr, Expected>> cases;
    for (const auto& [h, tx] : txs) {
        Transaction copy(*tx->raw());
        cases.push_back({tx, {copy.inputs().size(), copy.outputs().size(), copy.serialize()}});
    }

    constexpr int THREADS = 4;
    std::vector<std::thread> readers;
    std::vector<int> mismatches(THREADS, 0);
    for (int t = 0; t < THREADS; ++t)
        readers.emplace_back([&, t] {
            // Each thread starts at a different place, so that first parses race.
            for (size_t k = 0; k < cases.size(); ++k) {
                const auto& [tx, want] = cases[(k + t * cases.size() / THREADS) % cases.size()];
                if (tx->inputs().size() != want.inputs || tx->outputs().size() != want.outputs ||
                    tx->str() != want.text || tx->serialize() != want.text)
                    ++mismatches[t];
            }
            w->get_balance();
            w->get_utxos();
        });
    for (auto& r : readers)
        r.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

} // namespace
