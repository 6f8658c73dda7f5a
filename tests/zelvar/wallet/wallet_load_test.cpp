// Loading keeps the stored transactions unparsed until first use: saving what was loaded must
// give the file back byte for byte, and readers on several threads may share the first parse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace {

using zelvar::Abstract_Wallet;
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

// The wallet's maps as loaded, for comparing two loads.
struct Loaded {
    Abstract_Wallet::TxiMap txi;
    Abstract_Wallet::TxoMap txo;
    std::vector<std::pair<zelvar::Address, zelvar::TxHistory>> history;
    std::map<std::string, int64_t> fees;
    std::map<std::string, std::string> pruned;
    std::map<std::string, std::optional<zelvar::TxMinedInfo>> verified;
    std::map<std::string, std::string> raw;
    zelvar::Balance balance;
    bool operator==(const Loaded&) const = default;
};

Loaded loaded_maps(const std::shared_ptr<WalletStorage>& storage, const json& data) {
    auto w = TestDeterministicWallet::reopen(storage);
    Loaded out{
        w->get_txi(), w->get_txo(), w->get_history_items(), w->get_tx_fees(), w->get_pruned_txo(),
        {},           {},           w->get_balance()};
    for (const auto& [h, v] : data["verified_tx3"].items())
        out.verified[h] = w->get_verified_tx(h);
    for (const auto& [h, tx] : w->get_transactions())
        out.raw[h] = tx->raw().value_or("");
    return out;
}

// Entries of the large maps in their usual shape are read from their text, others by the
// general reader: every entry must mean what the whole map parsed as a tree gives, whether the
// text comes from the file or from a put.
TEST(WalletLoad, EntriesReadFromTheirTextMeanWhatTheTreeGives) {
    const json generated = zelvar::test::generate_wallet({2000, 100, 11});
    const std::string tx = generated["txi"].begin().key();
    const std::string addr = generated["txi"][tx].begin().key();
    const std::string funded = generated["txo"].begin().key();
    const std::string funded_addr = generated["txo"][funded].begin().key();
    const std::string hist_addr = generated["addr_history"].begin().key();
    const std::string verified = generated["verified_tx3"].begin().key();
    const std::string fee_tx = generated["tx_fees"].begin().key();
    const std::string raw_tx = generated["transactions"].begin().key();
    const struct {
        const char* name;
        std::function<void(json&)> change;
    } cases[] = {
        {"as generated", [](json&) {}},
        {"spent value a fraction", [&](json& d) { d["txi"][tx][addr][0][1] = 1.5; }},
        {"spent value beyond 64 bits",
         [&](json& d) { d["txi"][tx][addr][0][1] = std::numeric_limits<uint64_t>::max(); }},
        {"prevout with an escape", [&](json& d) { d["txi"][tx][addr][0][0] = "a\nb:0"; }},
        {"spend of one element", [&](json& d) { d["txi"][tx][addr].push_back({"x:1"}); }},
        {"spends not a list", [&](json& d) { d["txi"][tx][addr] = 5; }},
        {"spender key with an escape", [&](json& d) { d["txi"]["\x01" + tx] = d["txi"][tx]; }},
        {"coinbase flag a number", [&](json& d) { d["txo"][funded][funded_addr][0][2] = 1; }},
        {"output number negative", [&](json& d) { d["txo"][funded][funded_addr][0][0] = -1; }},
        {"output with four elements",
         [&](json& d) { d["txo"][funded][funded_addr][0].push_back(0); }},
        {"output address that does not decode",
         [&](json& d) { d["txo"][funded]["nowhere"] = d["txo"][funded][funded_addr]; }},
        {"history height a fraction", [&](json& d) { d["addr_history"][hist_addr][0][1] = 5.5; }},
        {"history height beyond int",
         [&](json& d) { d["addr_history"][hist_addr][0][1] = int64_t(1) << 40; }},
        {"history of an address that does not decode",
         [&](json& d) { d["addr_history"]["nowhere"] = d["addr_history"][hist_addr]; }},
        {"verified with a fourth element",
         [&](json& d) { d["verified_tx3"][verified].push_back(7); }},
        {"verified timestamp a fraction", [&](json& d) { d["verified_tx3"][verified][1] = 1.5; }},
        {"fee a text", [&](json& d) { d["tx_fees"][fee_tx] = "100"; }},
        {"fee a fraction", [&](json& d) { d["tx_fees"][fee_tx] = 0.5; }},
        {"raw transaction with an escape",
         [&](json& d) {
             d["transactions"][raw_tx] = "\t" + d["transactions"][raw_tx].get<std::string>();
         }},
        {"raw transaction not a text", [&](json& d) { d["transactions"][raw_tx] = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json data = generated;
        c.change(data);
        // The tree: a layout the wallet does not write is read whole.
        zelvar::test::TempDir dir;
        const auto tree_path = dir / "tree", file_path = dir / "file";
        {
            std::ofstream out(tree_path, std::ios::binary);
            out << data.dump(2);
        }
        zelvar::test::write_wallet_file(file_path, data);
        auto put = std::make_shared<WalletStorage>(fs::path("load_test"), false,
                                                   /*in_memory_only=*/true);
        for (const auto& [key, value] : data.items())
            put->put(key, value);
        const Loaded expected = loaded_maps(std::make_shared<WalletStorage>(tree_path), data);
        ASSERT_GT(expected.txi.size(), 900u);
        EXPECT_TRUE(loaded_maps(std::make_shared<WalletStorage>(file_path), data) == expected);
        EXPECT_TRUE(loaded_maps(put, data) == expected);
    }
}

// The first balance or coin list of a loaded wallet fills every address's answers in one pass;
// each must be what asking for that address alone gives, odd entries included: a transaction
// listed twice in a history (the later height counts), a coin spent by two transactions, a
// spend whose name is not one a coin has, an output number listed twice, a frozen coin.
TEST(WalletLoad, OnePassForAllAddressesGivesEachAddressesAnswers) {
    json data = zelvar::test::generate_wallet({600, 30, 13});
    json& hist = data["addr_history"];
    json& txi = data["txi"];
    // Two spenders of one address's coins, both in its history.
    std::string addr, s1, s2;
    for (const auto& [spender, by_addr] : txi.items())
        for (const auto& [a, spends] : by_addr.items())
            if (s1.empty()) {
                addr = a, s1 = spender;
            } else if (a == addr && s2.empty()) {
                s2 = spender;
            }
    ASSERT_FALSE(s2.empty());
    const std::string prevout = txi[s1][addr][0][0];
    txi[s2][addr].push_back(txi[s1][addr][0]);
    txi[s2][addr].push_back({prevout.substr(0, 64) + ":0" + prevout.substr(65), 1});
    // A name with a leading zero is not the name of the coin it would read as: that coin stays
    // unspent.
    std::set<std::string> spent;
    for (const auto& [spender, by_addr] : txi.items())
        for (const auto& [a, spends] : by_addr.items())
            for (const json& e : spends)
                spent.insert(e[0].get<std::string>());
    std::string unspent;
    for (const json& entry : hist[addr]) {
        const std::string funding = entry[0];
        if (data["txo"].contains(funding) && data["txo"][funding].contains(addr))
            for (const json& out : data["txo"][funding][addr]) {
                const std::string name = funding + ":" + std::to_string(out[0].get<uint32_t>());
                if (unspent.empty() && !spent.count(name))
                    unspent = name;
            }
    }
    ASSERT_FALSE(unspent.empty());
    txi[s1][addr].push_back({unspent.substr(0, 65) + "0" + unspent.substr(65), 1});
    const std::string funded = data["txo"].begin().key();
    const std::string funded_addr = data["txo"][funded].begin().key();
    // Listed again in the mempool: its coins count as unconfirmed.
    hist[funded_addr].push_back({funded, 0});
    json& outputs = data["txo"][funded][funded_addr];
    outputs.push_back({outputs[0][0], 999, false});
    data["frozen_coins"] = json::array({funded + ":" + std::to_string(outputs[0][0].get<int>())});
    // Names that are not 64 lower-case hex digits order among the others as texts: one digit
    // short, one digit more (a spender of the first's coin), in capitals.
    const std::string named = std::next(data["txo"].begin(), 2).key();
    const std::string named_addr = data["txo"][named].begin().key();
    std::string capitals = named;
    for (char& c : capitals)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> odd_names = {named.substr(0, 63), named + "0", capitals};
    for (const std::string& odd : odd_names) {
        data["txo"][odd][named_addr] = data["txo"][named][named_addr];
        hist[named_addr].push_back({odd, 5});
    }
    const uint32_t odd_n = data["txo"][named][named_addr][0][0];
    txi[odd_names[1]][named_addr] =
        json::array({json::array({odd_names[0] + ":" + std::to_string(odd_n), 1})});

    auto storage =
        std::make_shared<WalletStorage>(fs::path("load_test"), false, /*in_memory_only=*/true);
    for (const auto& [key, value] : data.items())
        storage->put(key, value);
    auto alone = TestDeterministicWallet::reopen(storage);
    auto all = TestDeterministicWallet::reopen(storage);
    const zelvar::Balance total = all->get_balance();
    zelvar::UtxoOptions with_tokens;
    with_tokens.exclude_slp = false;
    const std::vector<zelvar::Coin> coins = all->get_utxos(with_tokens);

    auto coin_names = [](const auto& coins) {
        std::vector<std::tuple<std::string, int64_t, int, bool>> out;
        for (const zelvar::Coin& c : coins)
            out.emplace_back(c.name(), c.value, c.height, c.is_frozen_coin);
        return out;
    };
    zelvar::Balance sum;
    std::vector<zelvar::Coin> each;
    for (const zelvar::Address& a : alone->get_addresses()) {
        SCOPED_TRACE(a.to_storage_string());
        const zelvar::Balance b = alone->get_addr_balance(a);
        sum += b;
        EXPECT_EQ(all->get_addr_balance(a), b);
        // A coin list drops the freezes of spent coins, as get_utxos did for `all`.
        std::vector<zelvar::Coin> mine, mine_all;
        for (const auto& [name, coin] : alone->get_addr_utxo(a))
            mine.push_back(coin);
        for (const auto& [name, coin] : all->get_addr_utxo(a))
            mine_all.push_back(coin);
        EXPECT_EQ(coin_names(mine_all), coin_names(mine));
        EXPECT_EQ(all->get_addr_balance(a, true), alone->get_addr_balance(a, true));
        EXPECT_EQ(all->get_addr_received(a), alone->get_addr_received(a));
        const auto io = all->get_addr_io(a), io_alone = alone->get_addr_io(a);
        EXPECT_EQ(io.received, io_alone.received);
        EXPECT_EQ(io.sent, io_alone.sent);
        each.insert(each.end(), mine.begin(), mine.end());
    }
    EXPECT_EQ(total, sum);
    EXPECT_EQ(coin_names(coins), coin_names(each));
    // Many balances read at once, in any order, from a filled cache or an empty one; one alone.
    std::vector<zelvar::Address> addrs = alone->get_addresses();
    std::reverse(addrs.begin(), addrs.end());
    addrs.push_back(zelvar::test::foreign_address());
    auto fresh = TestDeterministicWallet::reopen(storage);
    for (const auto& [w, asked] : {std::pair{all.get(), addrs}, std::pair{fresh.get(), addrs},
                                   std::pair{all.get(), std::vector<zelvar::Address>{addrs[1]}}}) {
        const std::vector<zelvar::Balance> balances = w->get_addr_balances(asked);
        ASSERT_EQ(balances.size(), asked.size());
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(balances[i], alone->get_addr_balance(asked[i])) << i;
    }
    // The odd names reached the pass: the capitals' coin is unspent, the short name's spent.
    auto has_coin = [&](const std::string& tx) {
        return std::any_of(coins.begin(), coins.end(), [&](const zelvar::Coin& c) {
            return c.name() == tx + ":" + std::to_string(odd_n);
        });
    };
    EXPECT_TRUE(has_coin(capitals));
    EXPECT_FALSE(has_coin(odd_names[0]));
    EXPECT_EQ(all->get_addr_io(zelvar::Address::from_string(named_addr))
                  .sent.count(odd_names[0] + ":" + std::to_string(odd_n)),
              1u);
}

} // namespace
