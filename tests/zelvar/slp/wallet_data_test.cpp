// The wallet's token index: what add_tx records from GENESIS, MINT and SEND transactions,
// removal, rebuild against incremental upkeep, the stored form and its refusals, and readers
// that take the owner's lock.

#include <gtest/gtest.h>

#include "tests/fixtures/tx_builder.h"

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/slp/slp.h"
#include "zelvar/slp/wallet_data.h"
#include "zelvar/wallet/storage.h"

namespace {

using zelvar::Address;
using zelvar::bytes;
using zelvar::json;
namespace slp = zelvar::slp;
using Q = slp::TokenQuantity;

// Read as a signed 64-bit number this would be -1, the very value that marks a baton in the stored
// form. Tests use it to show that the two stay apart.
constexpr uint64_t MAX_QTY = std::numeric_limits<uint64_t>::max();

bytes b(std::string_view text) { return bytes(text.begin(), text.end()); }

using zelvar::test::slp_script::op_return;
bytes u64be(uint64_t v) { return zelvar::test::slp_script::be64(v); }

// The explicit length keeps the NUL as the fourth byte of the id.
const bytes LOKAD = b(std::string_view("SLP\0", 4));

// Without a baton the chunk stays empty, which the message reads as no baton; a value names the
// output that receives it. The url and document hash are empty, which is valid.
bytes genesis_script(uint64_t qty, std::optional<uint8_t> baton = std::nullopt, int type = 1) {
    return op_return({LOKAD,
                      {static_cast<uint8_t>(type)},
                      b("GENESIS"),
                      b("T"),
                      b("Tok"),
                      {},
                      {},
                      {0x02},
                      baton ? bytes{*baton} : bytes{},
                      u64be(qty)});
}

// token_id is the 64-digit hex form that the index uses as a key; the message itself needs the 32
// raw bytes.
bytes mint_script(const std::string& token_id, uint64_t qty,
                  std::optional<uint8_t> baton = std::nullopt) {
    return op_return({LOKAD,
                      {0x01},
                      b("MINT"),
                      zelvar::bfh(token_id),
                      baton ? bytes{*baton} : bytes{},
                      u64be(qty)});
}

// Amount i belongs to output i + 1, because the message occupies output 0. The list may be longer
// than the transaction's outputs, which one test below uses.
bytes send_script(const std::string& token_id, const std::vector<uint64_t>& amounts) {
    std::vector<bytes> c = {LOKAD, {0x01}, b("SEND"), zelvar::bfh(token_id)};
    for (uint64_t a : amounts)
        c.push_back(u64be(a));
    return op_return(c);
}

// Fills the 20-byte hash with n, so different numbers give different addresses.
Address addr(uint8_t n) { return Address::from_P2PKH_hash(bytes(20, n)); }

// Transaction count and length prefix: one byte below 0xfd, otherwise fd and two little-endian
// bytes. For example, 300 (0x012c) becomes fd2c01. Values above 0xffff would lose their high part,
// so scripts and lists must stay below that.
std::string varint(size_t n) {
    if (n < 0xfd)
        return zelvar::bh2u(bytes{static_cast<uint8_t>(n)});
    return "fd" + zelvar::bh2u(bytes{static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>(n >> 8)});
}

// Network-form hex of a transaction with one input (distinct per salt) and these output
// scripts; signatures do not matter to the index.
std::string raw_tx(const std::vector<bytes>& scripts, uint32_t salt) {
    std::string hex = "01000000"
                      "01";
    bytes prev(32, 0);
    // Writes the salt little-endian into the start of the previous transaction id; 999 (0x03e7)
    // gives e7 03 00 00. Without it, two transactions with equal scripts would have the same txid
    // and overwrite each other in the maps.
    for (int i = 0; i < 4; ++i)
        prev[static_cast<size_t>(i)] = static_cast<uint8_t>(salt >> (8 * i));
    hex += zelvar::bh2u(prev) + "00000000"
                                "00"
                                "ffffffff";
    hex += varint(scripts.size());
    // Each output gets the same amount, e803000000000000, which is 1000 in little-endian, then its
    // script length and script.
    for (const auto& s : scripts)
        hex += "e803000000000000" + varint(s.size()) + zelvar::bh2u(s);
    return hex + "00000000";
}

// A lock that counts how often it is taken, so tests can see that readers take it.
struct CountingLock {
    // Recursive, so that a thread which already holds the lock can still call the readers.
    std::recursive_mutex m;
    // Atomic because tests read the counters without holding the lock.
    std::atomic<int> taken{0};
    // Goes up and down with lock and unlock, so zero after a call means that each acquisition was
    // released.
    std::atomic<int> depth{0};
    void lock() {
        // The mutex is taken first, so the counters record acquisitions that succeeded, not
        // attempts.
        m.lock();
        ++taken;
        ++depth;
    }
    void unlock() {
        // Lowered while the mutex is still held; afterwards another thread could already be
        // raising it.
        --depth;
        m.unlock();
    }
};

class SlpIndex : public ::testing::Test {
  protected:
    void SetUp() override {
        // Swaps the process-wide protocol list for an empty one and keeps the old for TearDown.
        // Without the registration that follows, token scripts would parse as plain outputs and
        // add_tx would have nothing to record.
        saved_ = zelvar::ScriptOutput::set_protocol_classes({});
        slp::register_protocols();
    }
    void TearDown() override { zelvar::ScriptOutput::set_protocol_classes(std::move(saved_)); }

    // Makes an empty index that shares the fixture's lock and asks mine whether an address belongs
    // to the wallet. Tests also use a new one as the reference for what an empty index looks like
    // when stored.
    std::unique_ptr<slp::WalletData> make_index() {
        return std::make_unique<slp::WalletData>(
            "test_wallet", lock, [this](const Address& a) { return mine.contains(a); });
    }

    // Adds a transaction the way the wallet does: kept in its map, then indexed.
    std::string add(const std::vector<bytes>& scripts) {
        // The salt is raised for each call, so adding the same scripts twice still gives two
        // transactions.
        const std::string raw = raw_tx(scripts, ++salt_);
        auto tx = std::make_shared<zelvar::Transaction>(raw);
        const std::string txid = zelvar::Transaction::_txid(raw);
        txs[txid] = tx;
        index->add_tx(txid, *tx);
        return txid;
    }
    // Takes the transaction out of both the map and the index, so that a later rebuild from txs
    // sees the same set. Tests that call rm_tx directly leave it in txs.
    void remove(const std::string& txid) {
        txs.erase(txid);
        index->rm_tx(txid);
    }
    // The key form used across the index: txid, a colon and the output number.
    static std::string txo(const std::string& txid, int n) {
        return txid + ":" + std::to_string(n);
    }

    // Declared before index, as is mine: members are destroyed in reverse order, so the lock and
    // the address set outlive the index that uses them.
    CountingLock lock;
    const Address own1 = addr(1), own2 = addr(2), own3 = addr(3), foreign = addr(9);
    std::set<Address> mine = {own1, own2, own3};
    // Created with the fixture, before SetUp registers the token kind. That works because the
    // registration matters when a transaction is parsed, not when the index is made.
    std::unique_ptr<slp::WalletData> index = make_index();
    slp::WalletData::Transactions txs;

  private:
    std::vector<zelvar::ScriptProtocol> saved_;
    uint32_t salt_ = 0;
};

const std::string TOKEN_X(64, 'c'); // a token whose genesis the wallet never saw

TEST_F(SlpIndex, SendRecordsOnlyOwnOutputs) {
    // The amounts 5, 7 and 0 go to outputs 1, 2 and 3, so the 7 at own1 is the one entry that is
    // both ours and non-zero.
    const std::string t = add(
        {send_script(TOKEN_X, {5, 7, 0}), foreign.to_script(), own1.to_script(), own2.to_script()});
    EXPECT_EQ(index->token_info_for_txo(txo(t, 2)), (slp::TokenInfo{TOKEN_X, Q{7, false}}));
    EXPECT_TRUE(index->txo_has_token(txo(t, 2)));
    EXPECT_FALSE(index->txo_has_token(txo(t, 1))); // foreign
    EXPECT_FALSE(index->txo_has_token(txo(t, 3))); // own, but a zero amount
    EXPECT_EQ(index->token_info_for_txo(txo(t, 1)), std::nullopt);
    EXPECT_EQ(index->get_addr_txo(own1), (std::set<std::string>{txo(t, 2)}));
    EXPECT_TRUE(index->get_addr_txo(own2).empty());
    EXPECT_TRUE(index->get_addr_txo(foreign).empty());
    // Validity is kept for the transaction and for the token it names, even though the token's
    // genesis is unknown here.
    EXPECT_EQ(index->validity(), (std::map<std::string, int>{{t, 0}, {TOKEN_X, 0}}));
    EXPECT_TRUE(index->get_batons(TOKEN_X).empty());
}

TEST_F(SlpIndex, SendAmountsBeyondTheOutputsAreCut) {
    // Four amounts but a single output after the message: 4 is recorded for output 1, while 5, 6
    // and 7 have no output and are dropped without spoiling the first.
    const std::string t = add({send_script(TOKEN_X, {4, 5, 6, 7}), own1.to_script()});
    EXPECT_EQ(index->txo_token_id(), (std::map<std::string, std::string>{{txo(t, 1), TOKEN_X}}));
    EXPECT_EQ(index->token_quantities().at(TOKEN_X).at(txo(t, 1)), (Q{4, false}));
}

TEST_F(SlpIndex, GenesisAndMintRecordBatonsAsMinusOne) {
    // Output 1 receives the quantity and output 2 the baton. Output 3 is ours too but has no part
    // in the message, so it must stay unrecorded.
    const std::string g =
        add({genesis_script(1000, 2), own1.to_script(), own2.to_script(), own3.to_script()});
    EXPECT_EQ(index->token_info_for_txo(txo(g, 1)), (slp::TokenInfo{g, Q{1000, false}}));
    EXPECT_EQ(index->token_info_for_txo(txo(g, 2)), (slp::TokenInfo{g, Q::minting_baton()}));
    EXPECT_FALSE(index->txo_has_token(txo(g, 3)));
    EXPECT_EQ(index->get_batons(g), (std::vector<std::string>{txo(g, 2)}));

    // The baton moves to output 3 here, past a foreign output 2, so its position must come from
    // the message and not be assumed to follow output 1.
    const std::string m =
        add({mint_script(g, MAX_QTY, 3), own1.to_script(), foreign.to_script(), own2.to_script()});
    EXPECT_EQ(index->token_info_for_txo(txo(m, 1)), (slp::TokenInfo{g, Q{MAX_QTY, false}}));
    EXPECT_EQ(index->token_info_for_txo(txo(m, 3)), (slp::TokenInfo{g, Q::minting_baton()}));
    std::vector<std::string> batons = {txo(g, 2), txo(m, 3)};
    // Which txid sorts first depends on the hashes, so the expected list is sorted to match the
    // order get_batons returns.
    std::sort(batons.begin(), batons.end());
    EXPECT_EQ(index->get_batons(g), batons);

    const json form = index->to_storage_form();
    const json& list = form["token_quantities"][g];
    // Two quantities and two batons, all under the genesis txid, since a MINT is filed under the
    // token it extends and not under its own txid.
    ASSERT_EQ(list.size(), 4u);
    for (const auto& entry : list) {
        // Entries are pairs of output key and number. Batons must be -1, while the MAX_QTY entry
        // has to remain a positive unsigned number.
        if (entry[0] == txo(g, 2) || entry[0] == txo(m, 3))
            EXPECT_EQ(entry[1], -1) << entry.dump();
        else
            EXPECT_GT(entry[1].get<uint64_t>(), 0u) << entry.dump();
    }
    EXPECT_EQ(form["version"], 0.1);
    EXPECT_EQ(form["validity"], (json{{g, 0}, {m, 0}}));
    // own2 holds the baton output of both transactions, so the same sorted pair of keys is
    // expected here.
    EXPECT_EQ(form["txo_byaddr"][own2.to_storage_string()], json(batons));
}

TEST_F(SlpIndex, TransactionsThatRecordNothing) {
    struct Case {
        const char* name;
        std::vector<bytes> scripts;
    };
    const bytes other_op_return = op_return({b("memo")});
    // Several rows have an own output that would otherwise count. In the missing-baton row the
    // message names output 7 of a two-output transaction, and then even the quantity for own1 at
    // output 1 is not recorded.
    const std::vector<Case> cases = {
        {"no token message", {other_op_return, own1.to_script()}},
        {"message not in output 0", {own1.to_script(), genesis_script(5)}},
        {"genesis: output 1 is a script", {genesis_script(5), other_op_return, own1.to_script()}},
        {"genesis: no output 1", {genesis_script(5)}},
        {"genesis: baton output missing", {genesis_script(5, 7), own1.to_script()}},
        {"mint: output 1 is a script", {mint_script(TOKEN_X, 5), other_op_return}},
        {"genesis to a foreign output",
         {genesis_script(5, 2), foreign.to_script(), foreign.to_script()}},
        {"commit", {op_return({LOKAD, {0x01}, b("COMMIT")}), own1.to_script()}},
        {"unsupported token type",
         {op_return({LOKAD, {0x02}, b("SEND"), bytes(32, 1), u64be(5)}), own1.to_script()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = add(c.scripts);
        // Comparing the whole stored form with that of an empty index also catches a stray
        // validity or address entry.
        EXPECT_EQ(index->to_storage_form(), make_index()->to_storage_form());
        // Keeps the rows independent, and shows that removing a transaction that left no entries
        // does no harm.
        index->rm_tx(t);
    }
}

TEST_F(SlpIndex, RemovalDropsEmptiedTokensAndTheirValidity) {
    const std::string g = add({genesis_script(100), own1.to_script()});
    const std::string s = add({send_script(g, {60, 40}), own1.to_script(), own2.to_script()});
    const std::string x = add({send_script(TOKEN_X, {9}), own3.to_script()});
    const json before = index->to_storage_form();

    // An unknown txid must be a silent no-op.
    index->rm_tx(std::string(64, 'e')); // never touched the index
    EXPECT_EQ(index->to_storage_form(), before);

    remove(s);
    // The token stays because the genesis output still refers to it, with its full 100. The SEND
    // had been recorded beside that output and did not reduce it.
    EXPECT_EQ(index->token_quantities().at(g), (std::map<std::string, Q>{{txo(g, 1), {100}}}));
    EXPECT_FALSE(index->txo_has_token(txo(s, 1)));
    EXPECT_FALSE(index->txo_byaddr().contains(own2)); // emptied sets go
    EXPECT_EQ(index->get_addr_txo(own1), (std::set<std::string>{txo(g, 1)}));

    // This was the single transaction of TOKEN_X, so the token and its validity entry must go with
    // it.
    remove(x);
    EXPECT_FALSE(index->token_quantities().contains(TOKEN_X));
    EXPECT_FALSE(index->validity().contains(TOKEN_X));

    // Once the last transaction is removed, no empty containers may stay behind, or the stored
    // form would differ from that of a new index.
    remove(g);
    EXPECT_EQ(index->to_storage_form(), make_index()->to_storage_form());
    EXPECT_TRUE(index->validity().empty());
}

TEST_F(SlpIndex, RebuildEqualsIncrementalUpkeep) {
    // A pool of transactions touching two tokens, added and removed in a seeded random order.
    std::mt19937 rng(20261215);
    std::vector<std::string> live;
    std::vector<std::string> tokens = {TOKEN_X};
    for (int step = 0; step < 80; ++step) {
        // Of the five values 0 removes, 1 is a genesis, 2 a mint, and 3 and 4 are sends. A 0 while
        // nothing is live falls through to a send.
        const int what = static_cast<int>(rng() % 5);
        if (what == 0 && !live.empty()) {
            const size_t i = rng() % live.size();
            remove(live[i]);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Ids of removed geneses stay in tokens, so later mints and sends also hit tokens whose
        // genesis is gone. The reference points into the vector, and the push_back in the genesis
        // branch can invalidate it, so tok must not be used after that.
        const std::string& tok = tokens[rng() % tokens.size()];
        // One time in four the receiver is foreign; otherwise it is one of the wallet's addresses.
        // The 3 has to match the size of mine, or the iterator could run past its end.
        const Address& to = rng() % 4 == 0 ? foreign : *std::next(mine.begin(), rng() % 3);
        std::string t;
        if (what == 1) {
            // The + 1 rules out a zero genesis; the mints and sends below may draw zero and so
            // cover amounts that are not recorded.
            t = add({genesis_script(rng() % 1000 + 1, 2), to.to_script(), own2.to_script()});
            tokens.push_back(t);
        } else if (what == 2) {
            t = add({mint_script(tok, rng() % 50, 2), to.to_script(), own3.to_script()});
        } else {
            t = add({send_script(tok, {rng() % 9, rng() % 9, MAX_QTY}), to.to_script(),
                     own1.to_script(), own3.to_script()});
        }
        live.push_back(t);
    }
    const json incremental = index->to_storage_form();
    // Two empty indexes would compare equal and prove nothing.
    ASSERT_FALSE(incremental["token_quantities"].empty());

    auto fresh = make_index();
    fresh->rebuild(txs);
    EXPECT_EQ(fresh->to_storage_form(), incremental);
    // Run again on the filled index: the old content must be replaced, not added to.
    index->rebuild(txs);
    EXPECT_EQ(index->to_storage_form(), incremental);
}

TEST_F(SlpIndex, RebuildParsesAfresh) {
    // Transactions parsed before the token kind was registered still get indexed.
    const auto registered = zelvar::ScriptOutput::set_protocol_classes({});
    const std::string raw = raw_tx({genesis_script(7), own1.to_script()}, 999);
    const std::string g = zelvar::Transaction::_txid(raw);
    auto tx = std::make_shared<zelvar::Transaction>(raw);
    // Reading the outputs here, while the list is empty, makes the transaction parse its message
    // as a plain script. It has to happen before the list is restored, otherwise the test would
    // not exercise stale parsing.
    ASSERT_EQ(tx->outputs().size(), 2u);
    zelvar::ScriptOutput::set_protocol_classes(registered);

    // The index must therefore read the transaction's raw data again and not trust the outputs
    // already parsed.
    index->rebuild({{g, tx}});
    EXPECT_EQ(index->token_info_for_txo(txo(g, 1)), (slp::TokenInfo{g, Q{7, false}}));
    EXPECT_FALSE(index->need_rebuild());
}

TEST_F(SlpIndex, RebuildFindsMessagesWhateverTheLetterCaseOfTheStoredText) {
    // Stored text may be in upper or mixed case; a message counts only as the first output.
    const std::string lower = raw_tx({genesis_script(7), own1.to_script()}, 1);
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = raw_tx({genesis_script(9), own2.to_script()}, 2);
    // Raises every third character, so both cases occur in one text. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    for (size_t i = 0; i < mixed.size(); i += 3)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    // A valid message, but at output 1, so it must add no token.
    const std::string second = raw_tx({own3.to_script(), genesis_script(5)}, 3);
    slp::WalletData::Transactions stored;
    // The keys are computed from the lower-case text, the form in which the expected ids are
    // computed too.
    for (const std::string& raw : {upper, mixed, second})
        stored[zelvar::Transaction::_txid(zelvar::ascii_lower(raw))] =
            std::make_shared<zelvar::Transaction>(raw);

    index->rebuild(stored);
    const std::string g1 = zelvar::Transaction::_txid(lower);
    const std::string g2 = zelvar::Transaction::_txid(zelvar::ascii_lower(mixed));
    EXPECT_EQ(index->token_info_for_txo(txo(g1, 1)), (slp::TokenInfo{g1, Q{7, false}}));
    EXPECT_EQ(index->token_info_for_txo(txo(g2, 1)), (slp::TokenInfo{g2, Q{9, false}}));
    const json form = index->to_storage_form();
    // Two tokens for three transactions: the one with its message in second place is not among
    // them.
    EXPECT_EQ(form["token_quantities"].size(), 2u) << form.dump();
}

// ---------------------------------------------------------------------------------------------
// Stored form

class SlpIndexStorage : public SlpIndex {
  protected:
    zelvar::test::TempDir dir;
    // Kept in memory, so the path is a name and no wallet file has to be written. It follows dir
    // because its initialiser uses it.
    zelvar::WalletStorage storage{dir / "wallet", false, /*in_memory_only=*/true};
};

TEST_F(SlpIndexStorage, SaveLoadRoundTripThroughText) {
    const std::string g = add({genesis_script(MAX_QTY, 2), own1.to_script(), own2.to_script()});
    add({send_script(g, {MAX_QTY - 1}), own3.to_script()});
    // Stands for a leftover key from an earlier layout; save has to delete it, which the null
    // below shows.
    storage.put("slp_data_version", 3);
    index->save(storage);
    EXPECT_TRUE(storage.get("slp_data_version").is_null());

    // Through the JSON text, as the wallet file holds it.
    const json stored = json::parse(storage.get("slp").dump());
    zelvar::WalletStorage reread(dir / "other", false, true);
    reread.put("slp", stored);
    auto loaded = make_index();
    EXPECT_TRUE(loaded->load(reread));
    EXPECT_FALSE(loaded->need_rebuild());
    EXPECT_EQ(loaded->token_quantities(), index->token_quantities());
    EXPECT_EQ(loaded->txo_token_id(), index->txo_token_id());
    EXPECT_EQ(loaded->txo_byaddr(), index->txo_byaddr());
    EXPECT_EQ(loaded->validity(), index->validity());
    EXPECT_EQ(loaded->token_info_for_txo(txo(g, 1)), (slp::TokenInfo{g, Q{MAX_QTY, false}}));
}

TEST_F(SlpIndexStorage, LoadLowerCasesAndAcceptsTheVersionAsText) {
    const std::string upper_tok(64, 'A'), upper_tx(64, 'B');
    // Ids are in upper case in all three places, and the version is the text "0.10", which equals
    // 0.1 as a number but not as a string.
    const json stored = {
        {"validity", {{upper_tx, 0}, {upper_tok, 0}}},
        {"token_quantities", {{upper_tok, json::array({json::array({upper_tx + ":1", 5})})}}},
        {"txo_byaddr", {{own1.to_storage_string(), {upper_tx + ":1"}}}},
        {"version", "0.10"}};
    storage.put("slp", stored);
    ASSERT_TRUE(index->load(storage));
    const std::string tok(64, 'a'), tx(64, 'b');
    // Looked up in lower case, so load must have converted both the token id and the txid within
    // the output key.
    EXPECT_EQ(index->token_info_for_txo(tx + ":1"), (slp::TokenInfo{tok, Q{5, false}}));
    EXPECT_EQ(index->get_addr_txo(own1), (std::set<std::string>{tx + ":1"}));
    EXPECT_TRUE(index->validity().contains(tx));
}

TEST_F(SlpIndexStorage, UnusableStoredIndexFlagsRebuild) {
    const std::string g = add({genesis_script(50, 2), own1.to_script(), own2.to_script()});
    index->save(storage);
    const json good = storage.get("slp");
    const json scratch = index->to_storage_form();

    // Applies a single change to a copy of the good form, so a refusal can be traced to that
    // change.
    auto spoil = [&](auto f) {
        json j = good;
        f(j);
        return j;
    };
    struct Case {
        const char* name;
        json stored;
    };
    // The rows cover the top level, the version, the sections and single entries. The -2 row marks
    // the limit of the baton rule: -1 is the one negative number with a meaning.
    const std::vector<Case> cases = {
        {"missing", nullptr},
        {"not a map", json::array({1, 2})},
        {"version 0.2", spoil([](json& j) { j["version"] = 0.2; })},
        {"version text 0.2", spoil([](json& j) { j["version"] = "0.2"; })},
        {"version absent", spoil([](json& j) { j.erase("version"); })},
        {"validity a list", spoil([](json& j) { j["validity"] = json::array(); })},
        {"token_quantities absent", spoil([](json& j) { j.erase("token_quantities"); })},
        {"quantity text", spoil([&](json& j) { j["token_quantities"][g][0][1] = "abc"; })},
        {"quantity -2", spoil([&](json& j) { j["token_quantities"][g][0][1] = -2; })},
        {"entry not a pair",
         spoil([&](json& j) { j["token_quantities"][g][0] = json::array({1}); })},
        {"bad address", spoil([](json& j) { j["txo_byaddr"]["not-an-address"] = json::array(); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage.put("slp", c.stored);
        auto loaded = make_index();
        // Fills the index first, so that a failed load is seen to leave it empty and not with the
        // earlier content.
        loaded->add_tx(g, *txs.at(g)); // whatever was there goes
        // Bad data is reported through the return value and need_rebuild, not by an exception.
        EXPECT_FALSE(loaded->load(storage));
        EXPECT_TRUE(loaded->need_rebuild());
        EXPECT_EQ(loaded->to_storage_form(), make_index()->to_storage_form());
        // What the wallet then does: rebuild from its transactions and save.
        loaded->rebuild(txs);
        EXPECT_FALSE(loaded->need_rebuild());
        // The rebuild must reach the same form as the index kept by add, whatever was stored.
        EXPECT_EQ(loaded->to_storage_form(), scratch);
    }
    // The control: the unspoiled form loads, so the refusals above come from the faults.
    storage.put("slp", good);
    EXPECT_TRUE(make_index()->load(storage));
}

// ---------------------------------------------------------------------------------------------
// Locking

TEST_F(SlpIndex, EveryReaderTakesTheOwnersLock) {
    const std::string g = add({genesis_script(5, 2), own1.to_script(), own2.to_script()});
    struct Reader {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Reader> readers = {
        {"token_info_for_txo", [&] { (void)index->token_info_for_txo(txo(g, 1)); }},
        {"txo_has_token", [&] { (void)index->txo_has_token(txo(g, 1)); }},
        {"get_addr_txo", [&] { (void)index->get_addr_txo(own1); }},
        {"get_batons", [&] { (void)index->get_batons(g); }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        const int before = lock.taken;
        r.call();
        // Asks for at least one acquisition and not an exact number, so a reader may call another
        // one internally.
        EXPECT_GT(lock.taken, before);
        EXPECT_EQ(lock.depth, 0);
    }
    // The owner may already hold its lock when it reads the index.
    std::lock_guard held(lock);
    // Runs on the thread that holds the lock; with a non-recursive mutex it would block here.
    EXPECT_TRUE(index->txo_has_token(txo(g, 1)));
}

TEST_F(SlpIndex, ReadersSeeWholeTransactionsWhileAnotherThreadWrites) {
    const std::string g = add({genesis_script(5, 2), own1.to_script(), own2.to_script()});
    // Parsed up front, as the wallet stores them.
    std::vector<std::pair<std::string, std::shared_ptr<zelvar::Transaction>>> sends;
    for (uint32_t i = 0; i < 8; ++i) {
        // Salts from 1000 up keep these txids apart from the low salts that add() hands out.
        const std::string raw =
            raw_tx({send_script(g, {1, 2}), own3.to_script(), own3.to_script()}, 1000 + i);
        auto tx = std::make_shared<zelvar::Transaction>(raw);
        (void)tx->outputs();
        sends.emplace_back(zelvar::Transaction::_txid(raw), tx);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Adds and removes the eight sends over and over without touching the genesis, so its baton
    // and its quantity must be visible to readers throughout.
    std::thread writer([&] {
        for (int round = 0; round < 300; ++round)
            for (const auto& [txid, tx] : sends) {
                index->add_tx(txid, *tx);
                index->rm_tx(txid);
            }
        // Ends the readers' loops; without it the joins below would not return.
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                // Each send adds two outputs of own3 at once, and takes both away at once.
                const size_t n = index->get_addr_txo(own3).size();
                // 0 is the state before an add or after a removal, 2 the state between them. A
                // count of 1 would mean that a reader saw half a transaction.
                if (n != 0 && n != 2)
                    ++torn;
                // The sends carry the same token id, so removing one must not disturb the genesis
                // entries, not even for a moment.
                if (index->get_batons(g).size() != 1)
                    ++torn;
                if (!index->token_info_for_txo(txo(g, 1)))
                    ++torn;
                (void)index->txo_has_token(txo(sends[0].first, 1));
            }
        });
    // The counter is judged after the threads have ended, so the assertions run on the test's own
    // thread.
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(index->get_addr_txo(own3).empty());
}

} // namespace
