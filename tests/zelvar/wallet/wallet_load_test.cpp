// Loading keeps the stored transactions unparsed until first use: saving what was loaded must
// give the file back byte for byte, and readers on several threads may share the first parse.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace {

using zelvar::json;
using zelvar::Transaction;
using zelvar::WalletStorage;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::WalletShape;

namespace fs = std::filesystem;

const fs::path FIXTURES = fs::path(ZELVAR_TEST_SOURCE_DIR) / "fixtures/wallets";

// What writing the map of `text` gave before large values were kept as text: the whole map
// dumped with a 4-space indent.
std::string written_form(const std::string& text) {
    return json::parse(text).dump(4, ' ', false, json::error_handler_t::replace);
}

// Marks the storage modified without changing its map, so that write() rewrites the file.
void touch(WalletStorage& storage) {
    const json height = storage.get("stored_height");
    storage.put("stored_height", height.is_number_integer() ? height.get<int>() + 1 : 1);
    storage.put("stored_height", height);
    ASSERT_TRUE(storage.modified());
}

TEST(WalletLoad, SavingALoadedWalletGivesTheSameBytes) {
    for (const WalletShape& shape : {WalletShape{1000, 50, 3}, WalletShape{40, 4, 9}}) {
        SCOPED_TRACE(shape.transactions);
        zelvar::test::TempDir dir;
        const auto path = dir / "wallet";
        zelvar::test::write_wallet_file(path, zelvar::test::generate_wallet(shape));
        // The first open adds what the wallet derives (the token index); from then on an open
        // and a save point change nothing.
        {
            auto w = TestDeterministicWallet::reopen(std::make_shared<WalletStorage>(path));
            w->save_transactions(true);
        }
        const std::string before = zelvar::test::read_file(path);
        EXPECT_TRUE(before == written_form(before));

        auto storage = std::make_shared<WalletStorage>(path);
        auto w = TestDeterministicWallet::reopen(storage);
        ASSERT_EQ(w->get_transactions().size(), shape.transactions);
        w->save_transactions(false);
        EXPECT_FALSE(storage->modified());
        touch(*storage);
        storage->write();
        EXPECT_TRUE(zelvar::test::read_file(path) == before);
    }
}

// Files in other layouts (fixtures, an indent of 2, the one-line form) are written back in the
// wallet's own layout, as they always were.
TEST(WalletLoad, OtherLayoutsAreWrittenInTheWalletsLayout) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name :
         {"split_standard.json", "split_bip44.json", "split_old.json", "split_trezor.json"})
        files.emplace_back(name, zelvar::test::read_file(FIXTURES / name));
    const json generated = zelvar::test::generate_wallet({300, 20, 4});
    files.emplace_back("indent 2", generated.dump(2));
    files.emplace_back("one line", zelvar::detail::storage_one_line_json(generated));
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        zelvar::test::TempDir dir;
        const auto path = dir / "wallet";
        {
            std::ofstream out(path, std::ios::binary);
            out << text;
        }
        WalletStorage storage(path, /*manual_upgrades=*/true);
        touch(storage);
        storage.write();
        EXPECT_TRUE(zelvar::test::read_file(path) == written_form(text));
    }
}

// An encrypted file holds the one-line form of the whole map, large values included.
TEST(WalletLoad, EncryptedFileHoldsTheOneLineMap) {
    zelvar::test::TempDir dir;
    const auto path = dir / "wallet";
    const json generated = zelvar::test::generate_wallet({300, 20, 6});
    zelvar::test::write_wallet_file(path, generated, std::string("pw"));
    const auto body = [&] {
        return zelvar::detail::storage_inflate(
            zelvar::decrypt_message(zelvar::test::read_file(path), WalletStorage::get_key("pw")));
    };
    json expected = generated;
    expected["seed_version"] = zelvar::FINAL_SEED_VERSION;
    expected["use_encryption"] = true;
    EXPECT_TRUE(body() == zelvar::detail::storage_one_line_json(expected));

    WalletStorage storage(path);
    storage.decrypt("pw");
    EXPECT_EQ(storage.get("transactions"), generated["transactions"]);
    touch(storage);
    storage.write();
    EXPECT_TRUE(body() == zelvar::detail::storage_one_line_json(expected));
}

// A stored transaction that does not read as one is left out at load, as when every stored
// transaction was parsed there; partial-form ones, which need the full parse, stay.
TEST(WalletLoad, StoredTransactionsThatDoNotParseAreLeftOut) {
    auto storage = std::make_shared<WalletStorage>(fs::path("load_test"), false,
                                                   /*in_memory_only=*/true);
    const json data = zelvar::test::generate_wallet({60, 10, 7});
    for (const auto& [key, value] : data.items())
        storage->put(key, value);
    json txs = data["transactions"];
    std::vector<std::string> hashes;
    for (const auto& [h, raw] : txs.items())
        hashes.push_back(h);
    ASSERT_GE(hashes.size(), 3u);
    const std::string truncated = hashes[0], junk = hashes[1];
    txs[truncated] = txs[truncated].get<std::string>().substr(0, 40);
    txs[junk] = txs[junk].get<std::string>() + "00";
    storage->put("transactions", txs);

    auto w = TestDeterministicWallet::reopen(storage);
    const auto loaded = w->get_transactions();
    EXPECT_EQ(loaded.size(), hashes.size() - 2);
    EXPECT_FALSE(loaded.count(truncated));
    EXPECT_FALSE(loaded.count(junk));
    EXPECT_TRUE(loaded.count(hashes[2]));
}

TEST(WalletLoad, ReadersOnSeveralThreadsShareTheFirstParse) {
    auto storage = std::make_shared<WalletStorage>(std::filesystem::path("load_test"), false,
                                                   /*in_memory_only=*/true);
    const json data = zelvar::test::generate_wallet({300, 20, 5});
    for (const auto& [key, value] : data.items())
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
