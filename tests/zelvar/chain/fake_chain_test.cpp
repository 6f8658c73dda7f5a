// The synthetic chain of the network fixtures and its parameter set, checked with hashes and
// folds written here, apart from the fixture's own.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"

namespace {

using zelvar::test::Bytes;
using zelvar::test::FakeChain;
using zelvar::test::from_hex;
using zelvar::test::to_reversed_hex;

// Double SHA-256 in raw digest order. Block and transaction ids are shown with the bytes reversed,
// hence to_reversed_hex wherever a result is compared with text.
Bytes hash2(const Bytes& data) {
    uint8_t once[SHA256_DIGEST_LENGTH];
    Bytes twice(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), once);
    SHA256(once, sizeof once, twice.data());
    return twice;
}

// Only the top byte needs the cast: the others promote to int and stay in range, while a byte of
// 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// The hash as a number is at most the target 0x7fffff << 232: compare from the top byte down.
bool meets_limit(const Bytes& hash) {
    // The hash is read as a little-endian number, so byte 31 is the most significant and bytes 29
    // to 31 hold bits 232 to 255.
    Bytes target(32, 0);
    target[31] = 0x7f, target[30] = 0xff, target[29] = 0xff;
    for (size_t i = 32; i-- > 0;)
        if (hash[i] != target[i])
            return hash[i] < target[i];
    // Reached only when all 32 bytes are equal, and a hash equal to the target counts as meeting
    // it.
    return true;
}

// Folds a leaf up a branch: an odd index puts the branch element on the left.
std::string fold(const std::string& leaf_hex, const std::vector<std::string>& branch,
                 size_t index) {
    Bytes node = zelvar::test::from_reversed_hex(leaf_hex);
    for (const auto& element : branch) {
        Bytes e = zelvar::test::from_reversed_hex(element);
        // A copy, so that appending the right half leaves `node` and `e` intact. For index 5,
        // binary 101, the branch elements go left, right, left.
        Bytes joined = index & 1 ? e : node;
        const Bytes& right = index & 1 ? node : e;
        joined.insert(joined.end(), right.begin(), right.end());
        node = hash2(joined);
        index >>= 1;
    }
    // Bits left over mean the index lies beyond a tree of this depth: index 5 with two elements
    // leaves 1. The text returned then cannot equal a root, so the caller's comparison fails.
    return index == 0 ? to_reversed_hex(node) : "index out of range";
}

// The selected network is global, so it is put back after each test, whether or not the test
// changed it.
class FakeChainTest : public ::testing::Test {
  protected:
    void TearDown() override { zelvar::set_mainnet(); }
    static const FakeChain& chain() {
        // Built on first use and shared as const. Tests that pay, mine or fork make a chain of
        // their own.
        static const FakeChain c;
        return c;
    }
};

TEST_F(FakeChainTest, HeadersLinkMeetTheLimitAndKeepTheirSpacing) {
    const auto params = zelvar::test::make_test_params(chain(), {});
    ASSERT_EQ(chain().height(), 399);
    EXPECT_EQ(to_reversed_hex(hash2(from_hex(*chain().header_hex(0)))), params.GENESIS);
    // The first block has no parent, and its previous-hash field is 32 zero bytes.
    Bytes prev_hash(32, 0);
    for (int h = 0; h <= chain().height(); ++h) {
        const Bytes header = from_hex(*chain().header_hex(h));
        ASSERT_EQ(header.size(), 80u);
        // An 80-byte header holds the version in bytes 0 to 3, the parent hash up to 35, the
        // merkle root up to 67, then the time at 68 and the bits at 72.
        EXPECT_EQ(Bytes(header.begin() + 4, header.begin() + 36), prev_hash) << h;
        EXPECT_EQ(le32(header, 68), zelvar::test::FAKE_CHAIN_START + 1201 * h) << h;
        EXPECT_EQ(le32(header, 72), 0x207fffffu) << h;
        prev_hash = hash2(header);
        EXPECT_TRUE(meets_limit(prev_hash)) << h;
        EXPECT_EQ(to_reversed_hex(prev_hash), *chain().block_hash(h));
    }
    EXPECT_FALSE(chain().header_hex(400));
    // Five headers are asked for from 398, but the tip is 399, so two come back, each 160 hex
    // digits long.
    EXPECT_EQ(chain().headers_hex(398, 5).size(), 2 * 160u);
}

TEST_F(FakeChainTest, TimestampOverridesApplyToTheirHeightsOnly) {
    FakeChain c({.checkpoint = 150, .length = 160, .times = {{155, 1700000000}}});
    EXPECT_EQ(le32(from_hex(*c.header_hex(155)), 68), 1700000000u);
    // The next block returns to the regular formula, so times derive from the height and not from
    // the previous block's time.
    EXPECT_EQ(le32(from_hex(*c.header_hex(156)), 68), zelvar::test::FAKE_CHAIN_START + 1201 * 156);
}

TEST_F(FakeChainTest, EveryCheckpointBranchFoldsToTheRoot) {
    const int cp = chain().spec().checkpoint;
    const std::string root = chain().checkpoint_root();
    // The checkpoint block is itself a leaf, so the tree has cp + 1 leaves and a block's height is
    // its leaf index.
    for (int h = 0; h <= cp; ++h) {
        const auto proof = chain().checkpoint_proof(h, cp);
        EXPECT_EQ(proof.root, root);
        EXPECT_EQ(fold(*chain().block_hash(h), proof.branch, static_cast<size_t>(h)), root) << h;
    }
    // A proof against another checkpoint height has that tree's root.
    const auto other = chain().checkpoint_proof(10, 200);
    EXPECT_NE(other.root, root);
    EXPECT_EQ(fold(*chain().block_hash(10), other.branch, 10), other.root);
    // The checkpoint is at 300, so height 301 is not a leaf of its tree.
    EXPECT_THROW(chain().checkpoint_proof(301, cp), std::out_of_range);
}

TEST_F(FakeChainTest, ForksShareTheirBaseAndCanMoveATransaction) {
    FakeChain c({.checkpoint = 150, .length = 200});
    const Bytes script = {0x76, 0xa9, 0x01};
    const std::string paid = c.pay(script, 1000);
    const std::string other = c.pay({0x52}, 2000);
    // A length of 200 covers heights 0 to 199, so the two waiting payments land in block 200,
    // behind the block's own first transaction.
    c.mine();
    ASSERT_EQ(c.block_txids(200).size(), 3u);
    ASSERT_EQ(c.block_txids(200)[1], paid);

    // Height 190 is the last shared block, and 20 new ones on top give a tip of 210.
    const int plain = c.fork(190, 20);
    EXPECT_EQ(c.height(plain), 210);
    for (int h = 0; h <= 190; ++h)
        EXPECT_EQ(c.header_hex(h, plain), c.header_hex(h)) << h;
    for (int h = 191; h <= 200; ++h)
        EXPECT_NE(c.header_hex(h, plain), c.header_hex(h)) << h;
    // The replacing blocks hold the replaced blocks' transactions, in their places.
    EXPECT_EQ(c.block_txids(200, plain)[1], paid);
    EXPECT_NE(c.block_txids(200, plain)[0], c.block_txids(200)[0]);

    // The placement names a height, a position and the raw transaction. `paid` goes from place 1
    // to place 2 of block 200, and `other` moves up to place 1.
    zelvar::test::ForkSpec spec{.copy_timestamps = true, .placements = {{200, 2, *c.tx_hex(paid)}}};
    const int moved = c.fork(199, 1, spec);
    const Bytes replaced = from_hex(*c.header_hex(200)),
                replacing = from_hex(*c.header_hex(200, moved));
    EXPECT_EQ(le32(replacing, 68), le32(replaced, 68));
    // Place 0 is taken from the result itself, so this checks the number of transactions and the
    // order of the other two.
    EXPECT_EQ(c.block_txids(200, moved),
              (std::vector<std::string>{c.block_txids(200, moved)[0], other, paid}));
    EXPECT_EQ(c.merkle_proof(paid, 200, moved)->pos, 2u);
    EXPECT_EQ(c.merkle_proof(paid, 200)->pos, 1u);
    const auto history = c.history(zelvar::test::script_hash(script), moved);
    // One entry, although the transaction is mined in both branches: history follows only the
    // branch asked for.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].height, 200);
}

TEST_F(FakeChainTest, MempoolHistoryMarksUnconfirmedInputsAndFees) {
    FakeChain c({.checkpoint = 150, .length = 160});
    const Bytes a = {0x53}, b = {0x54};
    const std::string first = c.pay(a, 10'000);
    zelvar::test::FakeTx spend;
    spend.inputs.push_back({first, 0, {}, 0xffffffff});
    spend.outputs.push_back({9'000, b});
    const std::string second = c.add_tx(zelvar::test::to_hex(zelvar::test::write_tx(spend)));
    // A spend of an output no one knows has no fee.
    zelvar::test::FakeTx foreign;
    foreign.inputs.push_back({std::string(64, 'a'), 0, {}, 0xffffffff});
    foreign.outputs.push_back({1, a});
    const std::string third = c.add_tx(zelvar::test::to_hex(zelvar::test::write_tx(foreign)));

    // `second` pays only `b`, yet it belongs to the history of `a` because it spends an output of
    // `a`.
    const auto h = c.history(zelvar::test::script_hash(a));
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].tx_hash, first);
    EXPECT_EQ(h[0].height, 0);
    EXPECT_EQ(h[0].fee, 500);
    EXPECT_EQ(h[1].tx_hash, second);
    // Height -1 marks an unconfirmed transaction that spends an unconfirmed output, and 0 marks
    // the other unconfirmed ones. The fee is inputs less outputs, 10000 - 9000 = 1000.
    EXPECT_EQ(h[1].height, -1);
    EXPECT_EQ(h[1].fee, 1000);
    EXPECT_EQ(h[2].tx_hash, third);
    EXPECT_EQ(h[2].height, 0);
    EXPECT_FALSE(h[2].fee);
    // The pair is confirmed, then unconfirmed. The 10000 paid to `a` is already spent by `second`,
    // which leaves the 1 from `third`.
    EXPECT_EQ(c.balance(zelvar::test::script_hash(a)), (std::pair<int64_t, int64_t>{0, 1}));

    const uint64_t before = c.version();
    c.mine();
    EXPECT_GT(c.version(), before);
    const auto mined = c.history(zelvar::test::script_hash(a));
    ASSERT_EQ(mined.size(), 3u);
    for (const auto& item : mined) {
        // The chain had 160 blocks, heights 0 to 159, so the mined one is 160. A confirmed entry
        // carries no fee.
        EXPECT_EQ(item.height, 160);
        EXPECT_FALSE(item.fee);
    }
    EXPECT_EQ(c.balance(zelvar::test::script_hash(a)), (std::pair<int64_t, int64_t>{1, 0}));
    EXPECT_EQ(c.balance(zelvar::test::script_hash(b)), (std::pair<int64_t, int64_t>{9'000, 0}));
    EXPECT_EQ(c.confirmations(first), 1);
    EXPECT_FALSE(c.status(zelvar::test::script_hash(Bytes{0x55})));
}

TEST_F(FakeChainTest, InstalledTestSetPutsTheLibraryOnTheChain) {
    const zelvar::Hostmap servers = {{"127.0.0.2", {{"t", "50001"}}}};
    const auto params = zelvar::test::make_test_params(chain(), servers);
    zelvar::install_chain_params(params);
    EXPECT_EQ(zelvar::net().MAX_BITS, 0x207fffffu);
    EXPECT_EQ(zelvar::net().GENESIS, *chain().block_hash(0));
    EXPECT_EQ(zelvar::net().VERIFICATION_BLOCK_HEIGHT, 300);
    EXPECT_EQ(zelvar::net().VERIFICATION_BLOCK_MERKLE_ROOT, chain().checkpoint_root());
    EXPECT_EQ(zelvar::net().BITCOIN_CASH_FORK_BLOCK_HASH, *chain().block_hash(1));
    EXPECT_EQ(zelvar::net().BASE_UNITS, zelvar::TestNet.BASE_UNITS);
    EXPECT_EQ(zelvar::net().DEFAULT_SERVERS.get(), servers);
    EXPECT_FALSE(zelvar::net().asert_daa.anchor);

    const zelvar::json j = zelvar::test::to_json(params);
    // Goes through the text form, so values that would survive only in memory are caught. The two
    // sets are then compared by their JSON.
    const auto back = zelvar::test::from_json(zelvar::json::parse(j.dump()));
    EXPECT_EQ(zelvar::test::to_json(back), j);
    EXPECT_THROW(zelvar::test::from_json(zelvar::json::object()), std::runtime_error);

    zelvar::set_mainnet();
    // Compares addresses: the main set itself must be selected, not an equal copy.
    EXPECT_EQ(&zelvar::net(), &zelvar::MainNet);
    EXPECT_EQ(zelvar::net().MAX_BITS, 0x1d00ffffu);
}

// Uses no fixture, since it needs neither the synthetic chain nor a selected network.
TEST(FakeChainRealData, ParserAndMerkleRootAgreeWithARealBlock) {
    const auto block = zelvar::test::read_bz2_vector("chain/block413567.raw.bz2");
    if (!block)
        GTEST_SKIP() << "vectors not available (ZELVAR_VECTORS): chain/block413567.raw.bz2";
    const Bytes header(block->begin(), block->begin() + 80);
    EXPECT_EQ(to_reversed_hex(hash2(header)),
              "0000000000000000025aff8be8a55df8f89c77296db6198f272d6577325d4069");
    // The transaction count is a compact size of three bytes in this block.
    ASSERT_EQ((*block)[80], 0xfd);
    // The marker 0xfd is followed by a 16-bit little-endian count, so the first transaction starts
    // at 80 + 3 = 83.
    const size_t count = (*block)[81] | (*block)[82] << 8;
    size_t pos = 83;
    std::vector<Bytes> txids;
    for (size_t i = 0; i < count; ++i) {
        const size_t start = pos;
        // Moves `pos` past one transaction, and the bytes from `start` to `pos` are what its id
        // hashes. An error in any length would shift all later ids.
        zelvar::test::read_tx(*block, pos);
        txids.push_back(hash2(Bytes(block->begin() + static_cast<std::ptrdiff_t>(start),
                                    block->begin() + static_cast<std::ptrdiff_t>(pos))));
    }
    // Ending exactly at the last byte shows that the parser neither skipped nor overran anything.
    EXPECT_EQ(pos, block->size());
    // Both sides are in raw digest order, so nothing is reversed here.
    EXPECT_EQ(zelvar::test::merkle_root(txids), Bytes(header.begin() + 36, header.begin() + 68));
}

} // namespace
