/*
 * Checks the codec that turns 80 raw bytes plus a height supplied by the caller into a BlockHeader
 * and back. The genesis header pins each field, the hash and the JSON form to known values. Real
 * testnet headers are then parsed in order, each having to name the hash computed from the one
 * before it. The rest covers wrong lengths, the reversed byte order of hash text and hashing into
 * an array owned by the caller.
 */
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/block_header.h"
#include "zelvar/chain/networks.h"
#include "zelvar/crypto/hash.h"

namespace {

using zelvar::bfh;
using zelvar::BlockHeader;

// The published testnet genesis header: version 1, no previous block, the genesis Merkle root,
// then time, bits and nonce.
const std::string testnet_genesis_hex =
    "01000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "3ba3edfd7a7b12b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a"
    "dae5494dffff001d1aa4ae18";

TEST(BlockHeader, GenesisFieldsHashAndRoundTrip) {
    const BlockHeader h = zelvar::deserialize_header(bfh(testnet_genesis_hex), 0);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.prev_block_hash, zelvar::NULL_HASH_BYTES);
    // The text form reverses the stored bytes: the raw root starts with 3b a3, and the text ends
    // in a33b.
    EXPECT_EQ(h.merkle_root_hex(),
              "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    EXPECT_EQ(h.timestamp, 1296688602u);
    // Integers are little-endian in the raw header, so ff ff 00 1d reads as 0x1d00ffff, the
    // 486604799 of the JSON below.
    EXPECT_EQ(h.bits, 0x1d00ffffu);
    EXPECT_EQ(h.nonce, 414098458u);
    EXPECT_EQ(zelvar::serialize_header(h), testnet_genesis_hex);
    EXPECT_EQ(zelvar::hash_header_hex(h), zelvar::TestNet.GENESIS);
    EXPECT_EQ(zelvar::hash_header(h), zelvar::TestNet.GENESIS);
    // An absent header hashes to the null hash, the same value that genesis names as its
    // predecessor.
    EXPECT_EQ(zelvar::hash_header(std::nullopt), zelvar::NULL_HASH_HEX);

    const zelvar::json j = h.to_json();
    EXPECT_EQ(j, (zelvar::json{{"version", 1},
                               {"prev_block_hash", std::string(zelvar::NULL_HASH_HEX)},
                               {"merkle_root", h.merkle_root_hex()},
                               {"timestamp", 1296688602},
                               {"bits", 486604799},
                               {"nonce", 414098458},
                               {"block_height", 0}}));
}

TEST(BlockHeader, RealTestnetHeadersRoundTripAndLink) {
    const auto dir = zelvar::test::vectors_dir();
    if (!dir)
        GTEST_SKIP() << "vectors not available (ZELVAR_VECTORS)";
    std::istringstream lines(zelvar::test::read_file(*dir / "chain" / "blockheader_testnet3.hex"));
    std::string line;
    // Genesis is not in the file, so the first line has to link to it and gets height 1.
    std::string prev = zelvar::TestNet.GENESIS;
    int height = 0;
    while (std::getline(lines, line)) {
        // These lines belong to a side branch; counting them would break both the links and the
        // heights.
        if (line.rfind("fork:", 0) == 0)
            continue;
        const BlockHeader h = zelvar::deserialize_header(bfh(line), ++height);
        ASSERT_EQ(zelvar::serialize_header(h), line);
        ASSERT_EQ(h.prev_block_hash_hex(), prev) << height;
        prev = zelvar::hash_header_hex(h);
    }
    // Proves that the whole file was read, since an empty one would pass the loop.
    EXPECT_EQ(height, 546);
    EXPECT_EQ(prev, "000000002a936ca763904c3c35fce2f3556c559c0214345d31b1bcebf76acb70");
}

TEST(BlockHeader, WrongLengthsAndHashText) {
    for (size_t n : {0, 79, 81})
        EXPECT_THROW(zelvar::deserialize_header(zelvar::bytes(n), 1), zelvar::ValueError) << n;
    const std::string hex = zelvar::TestNet.GENESIS;
    EXPECT_EQ(zelvar::hash_to_hex(zelvar::hash_from_hex(hex)), hex);
    // Stored order runs opposite to the text, so index 31 holds the first byte shown and index 0
    // the last.
    EXPECT_EQ(zelvar::hash_from_hex(hex)[31], 0x00);
    EXPECT_EQ(zelvar::hash_from_hex(hex)[0], 0x43);
    EXPECT_THROW(zelvar::hash_from_hex("00ff"), zelvar::ValueError);
}

// The allocation-free double SHA-256 agrees with the allocating one, on every thread.
TEST(BlockHeader, HashIntoCallerArray) {
    const zelvar::bytes data = bfh(testnet_genesis_hex);
    zelvar::Hash32 out;
    zelvar::Hash(data, out);
    EXPECT_EQ(zelvar::bytes(out.begin(), out.end()), zelvar::Hash(zelvar::byte_span(data)));
    zelvar::Hash32 other{};
    // Joining at once makes `other` readable here without a lock.
    std::thread([&] { zelvar::Hash(data, other); }).join();
    EXPECT_EQ(other, out);
}

} // namespace
