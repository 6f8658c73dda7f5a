// Consistency of the synthetic wallet used by benchmarks and bookkeeping tests: its maps must
// agree with each other and with the transactions they describe, as the wallet's loader expects.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/storage.h"

namespace {

using zelvar::json;
using zelvar::test::WalletShape;

// Generates a wallet from a fixed shape and cross-checks its maps against each other and against
// the decoded raw transactions. The tests share one wallet, built on first use and read only
// through a const reference, so none can disturb another. They start with repeatability and sizes,
// go on to references between maps, spends and transaction contents, and end with a round trip
// through plain and encrypted files. Because const JSON lookups by operator[] need the key to
// exist, the tests check for optional keys before indexing.
class WalletGeneratorTest : public ::testing::Test {
  protected:
    static constexpr WalletShape shape{1200, 60, 7};
    static const json& wallet() {
        // A function-local static, so the generator runs once per process rather than once per
        // test.
        static const json w = zelvar::test::generate_wallet(shape);
        return w;
    }
    // Splits "hash:n", so "ab:3" gives {"ab", 3}. The colon must be present: without it npos + 1
    // wraps to 0 and the whole string goes to stoul.
    static std::pair<std::string, uint32_t> split_prevout(const std::string& s) {
        const size_t colon = s.find(':');
        return {s.substr(0, colon), static_cast<uint32_t>(std::stoul(s.substr(colon + 1)))};
    }
};

TEST_F(WalletGeneratorTest, SameShapeGivesSameWallet) {
    // Compares a fresh run with the cached wallet, so state carried over between two generator
    // calls would show.
    EXPECT_EQ(zelvar::test::generate_wallet(shape), wallet());
    WalletShape other = shape;
    // Only the seed changes, from 7 to 8, so a difference must come from it and not from the
    // sizes.
    other.seed = 8;
    EXPECT_NE(zelvar::test::generate_wallet(other)["transactions"], wallet()["transactions"]);
}

TEST_F(WalletGeneratorTest, SizesFollowTheShape) {
    const json& w = wallet();
    EXPECT_EQ(w["transactions"].size(), shape.transactions);
    EXPECT_EQ(w["addr_history"].size(), shape.addresses);
    EXPECT_EQ(w["addresses"]["receiving"].size() + w["addresses"]["change"].size(),
              shape.addresses);
    // With 1200 transactions the verified count must lie strictly between 1080 and 1200, which
    // leaves some unverified.
    EXPECT_GT(w["verified_tx3"].size(), shape.transactions * 9 / 10);
    EXPECT_LT(w["verified_tx3"].size(), shape.transactions);
    // The later loops over pruned_txo would pass without checking anything if it were empty.
    EXPECT_FALSE(w["pruned_txo"].empty());
    EXPECT_FALSE(w["labels"].empty());
}

TEST_F(WalletGeneratorTest, MapsReferToStoredTransactions) {
    const json& w = wallet();
    const json& txs = w["transactions"];
    // Collects ids from txi, txo and the spenders in pruned_txo only; appearing in a history,
    // verified_tx3 or tx_fees does not count as a reference.
    std::set<std::string> referenced;
    for (const char* key : {"txi", "txo"})
        for (const auto& [h, by_addr] : w[key].items()) {
            EXPECT_TRUE(txs.contains(h)) << key << " " << h;
            EXPECT_FALSE(by_addr.empty()) << key << " " << h;
            referenced.insert(h);
        }
    for (const auto& [addr, hist] : w["addr_history"].items())
        for (const json& entry : hist)
            EXPECT_TRUE(txs.contains(entry[0].get<std::string>())) << addr;
    for (const auto& [prevout, spender] : w["pruned_txo"].items()) {
        // A pruned entry is a spend whose funding transaction is not stored, so the two ends are
        // checked in opposite ways.
        EXPECT_FALSE(txs.contains(split_prevout(prevout).first)) << prevout;
        EXPECT_TRUE(txs.contains(spender.get<std::string>())) << prevout;
        referenced.insert(spender.get<std::string>());
    }
    for (const char* key : {"verified_tx3", "tx_fees"})
        for (const auto& [h, v] : w[key].items())
            EXPECT_TRUE(txs.contains(h)) << key << " " << h;
    // The loader drops any transaction nothing refers to.
    EXPECT_EQ(referenced.size(), txs.size());
}

TEST_F(WalletGeneratorTest, SpendsMatchFundingOutputsOnce) {
    const json& w = wallet();
    // Shared by both loops below, so an output listed in txi and again in pruned_txo counts as
    // spent twice.
    std::set<std::string> spent;
    for (const auto& [h, by_addr] : w["txi"].items())
        for (const auto& [addr, spends] : by_addr.items())
            for (const json& s : spends) {
                const std::string prevout = s[0].get<std::string>();
                const auto [fh, n] = split_prevout(prevout);
                // These two stop the test instead of noting a failure, because the lookup below
                // indexes with the same keys.
                ASSERT_TRUE(w["txo"].contains(fh)) << prevout;
                ASSERT_TRUE(w["txo"][fh].contains(addr)) << prevout;
                const json& outs = w["txo"][fh][addr];
                // A spend is [prevout, value] and an output [n, value, flag]. A spend of "ab:3"
                // for 500 therefore needs [3, 500, false] under the same address in the funding
                // transaction.
                EXPECT_NE(std::find(outs.begin(), outs.end(), json::array({n, s[1], false})),
                          outs.end())
                    << prevout;
                // insert() reports false in second when the prevout was already there.
                EXPECT_TRUE(spent.insert(prevout).second) << "spent twice: " << prevout;
            }
    for (const auto& [prevout, spender] : w["pruned_txo"].items())
        EXPECT_TRUE(spent.insert(prevout).second) << "spent twice: " << prevout;
}

TEST_F(WalletGeneratorTest, TransactionsAgreeWithTheirMaps) {
    const json& w = wallet();
    // Receiving and change addresses together decide which inputs and outputs must be recorded;
    // foreign ones are skipped.
    std::set<std::string> own;
    for (const char* branch : {"receiving", "change"})
        for (const json& a : w["addresses"][branch])
            own.insert(a.get<std::string>());
    size_t token_messages = 0;
    for (const auto& [h, hex] : w["transactions"].items()) {
        // The id is recomputed from the raw bytes, since the comparisons below look up the maps by
        // h.
        ASSERT_EQ(zelvar::Transaction::_txid(hex.get<std::string>()), h);
        const zelvar::DecodedTransaction d = zelvar::deserialize(hex.get<std::string>());
        EXPECT_GE(d.inputs.size(), 1u);
        EXPECT_LE(d.inputs.size(), 3u);
        // Own inputs: each is a "txi" spend or a pruned one of this transaction.
        std::multiset<std::string> own_inputs, recorded;
        for (const zelvar::TxInput& in : d.inputs) {
            EXPECT_EQ(in.type, zelvar::TxInType::p2pkh);
            ASSERT_TRUE(in.address.has_value());
            const auto* a = std::get_if<zelvar::Address>(&*in.address);
            ASSERT_NE(a, nullptr);
            if (own.count(a->to_storage_string()))
                own_inputs.insert(*in.prevout_hash + ":" + std::to_string(*in.prevout_n));
        }
        // A transaction that spends nothing known has no txi entry, so the key is tested before
        // indexing.
        if (w["txi"].contains(h))
            for (const auto& [addr, spends] : w["txi"][h].items())
                for (const json& s : spends)
                    recorded.insert(s[0].get<std::string>());
        // The map runs from prevout to spender, so finding this transaction's pruned inputs takes
        // a scan by value.
        for (const auto& [prevout, spender] : w["pruned_txo"].items())
            if (spender == h)
                recorded.insert(prevout);
        EXPECT_EQ(own_inputs, recorded) << h;
        // Own outputs: exactly the "txo" entries.
        std::multiset<std::pair<size_t, int64_t>> own_outputs, recorded_out;
        for (const zelvar::DecodedOutput& o : d.outputs) {
            // rfind with position 0 is a starts-with test. It comes before the address check, so
            // these outputs count whatever their address is.
            if (o.scriptPubKey.rfind("6a04534c5000", 0) == 0)
                ++token_messages;
            // Null when the output holds another kind of destination, which then cannot be one of
            // the wallet's own.
            const auto* a = std::get_if<zelvar::Address>(&o.address);
            if (a && own.count(a->to_storage_string()))
                own_outputs.insert({o.prevout_n, o.value});
        }
        if (w["txo"].contains(h))
            for (const auto& [addr, outs] : w["txo"][h].items())
                for (const json& o : outs)
                    recorded_out.insert({o[0].get<size_t>(), o[1].get<int64_t>()});
        EXPECT_EQ(own_outputs, recorded_out) << h;
    }
    EXPECT_GE(token_messages, 2u);
}

TEST_F(WalletGeneratorTest, HistoryHeightsAgreeWithVerification) {
    const json& w = wallet();
    size_t mempool = 0;
    for (const auto& [addr, hist] : w["addr_history"].items())
        for (const json& entry : hist) {
            const std::string h = entry[0].get<std::string>();
            const int height = entry[1].get<int>();
            // Height 0 marks a transaction not yet in a block, so it must have no verification
            // entry. Another height without such an entry is accepted as not verified yet.
            if (height == 0) {
                ++mempool;
                EXPECT_FALSE(w["verified_tx3"].contains(h)) << h;
            } else if (w["verified_tx3"].contains(h)) {
                EXPECT_EQ(w["verified_tx3"][h][0].get<int>(), height) << h;
            }
        }
    // Makes sure the height 0 branch was exercised at all.
    EXPECT_GT(mempool, 0u);
}

TEST_F(WalletGeneratorTest, PlainAndEncryptedFilesLoadTheSameMap) {
    // Declared before the storages, so it is destroyed after them and the folder outlives their
    // use of it.
    zelvar::test::TempDir dir;
    const json small = zelvar::test::generate_wallet({200, 20, 3});
    zelvar::test::write_wallet_file(dir / "plain", small);
    zelvar::test::write_wallet_file(dir / "encrypted", small, "pw");
    // The true argument prevents an upgrade on load, so the comparison sees the map as it was
    // written.
    zelvar::WalletStorage plain(dir / "plain", true);
    EXPECT_FALSE(plain.is_encrypted());
    EXPECT_EQ(plain.get("txo"), small["txo"]);
    EXPECT_EQ(plain.get("labels"), small["labels"]);
    zelvar::WalletStorage encrypted(dir / "encrypted", true);
    ASSERT_TRUE(encrypted.is_encrypted());
    // Must come before the reads below: until then the storage holds only the encrypted form.
    encrypted.decrypt("pw");
    EXPECT_EQ(encrypted.get("transactions"), small["transactions"]);
    EXPECT_EQ(encrypted.get("addr_history"), small["addr_history"]);
}

} // namespace
