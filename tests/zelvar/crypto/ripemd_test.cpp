/*
 * Checks the RIPEMD-160 hasher against fixed digests, through its incremental interface and
 * against OpenSSL. The fixed digests come first because they need no second implementation; the
 * random comparison then covers lengths from 0 to 1000 bytes and a varying cut between two
 * updates. The three tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <random>

#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ripemd.h"

namespace {

using zelvar::bytes;
using zelvar::ripemd::RIPEMD160;

struct Known {
    std::string input;
    const char* digest;
};

TEST(Ripemd160Own, PublishedDigests) {
    // The lengths are chosen around the 64-byte block. Padding needs one byte and the length
    // eight, so 55 bytes still fit one block, while 56 + 1 + 8 = 65 need a second.
    const Known cases[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {std::string(1000000, 'a'), "52783243c1697bdbe16d37f97f68f08325dc1528"},
        {"The quick brown fox jumps over the lazy dog", "37f332f68db77bd9d7edd4969571ad671cf9dd3b"},
        {"The quick brown fox jumps over the lazy cog", "132072df690933835eb8b6ad0b77e7b6f14acad7"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        // 56 bytes: the length no longer fits the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        // 80 bytes: more than one block of data.
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelvar::ripemd::new_(std::string_view(c.input)).hexdigest(), c.digest)
            << "input of length " << c.input.size();
    EXPECT_TRUE(zelvar::ripemd::self_test());
}

TEST(Ripemd160Own, DigestIsRepeatableAndUpdatesContinue) {
    RIPEMD160 h;
    h.update(std::string_view("The quick brown fox "));
    // Reading the digest must leave the running state as it was. If it padded that state in place,
    // the second read and the updates below would give other digests.
    const bytes partial = h.digest();
    EXPECT_EQ(h.digest(), partial);
    EXPECT_EQ(partial, RIPEMD160(std::string_view("The quick brown fox ")).digest());

    // The copy is taken after 20 bytes, in the middle of a block, so it must own its buffered
    // bytes as well as its chaining state. Shared storage would let one ending spoil the other.
    RIPEMD160 fork = h.copy();
    h.update(std::string_view("jumps over the lazy dog"));
    fork.update(std::string_view("jumps over the lazy cog"));
    EXPECT_EQ(h.hexdigest(), "37f332f68db77bd9d7edd4969571ad671cf9dd3b");
    EXPECT_EQ(fork.hexdigest(), "132072df690933835eb8b6ad0b77e7b6f14acad7");
}

TEST(Ripemd160Own, MatchesOpenSslOnRandomInputsAndSplits) {
    if (!zelvar::ripemd160_from_openssl())
        GTEST_SKIP() << "OpenSSL offers no RIPEMD-160 here";
    std::mt19937 rng(160);
    for (int round = 0; round < 300; ++round) {
        size_t len = rng() % 1001;
        bytes data(len);
        for (auto& b : data)
            b = uint8_t(rng());
        // Feed in two uneven pieces to exercise the block buffer.
        size_t cut = len ? rng() % len : 0;
        // A cut of 0 makes the first update empty. With len = 100 and cut = 70 the first piece
        // fills a block and leaves 6 bytes waiting for the second.
        RIPEMD160 h;
        h.update(zelvar::byte_span(data.data(), cut));
        h.update(zelvar::byte_span(data.data() + cut, len - cut));
        ASSERT_EQ(h.digest(), zelvar::ripemd160(data)) << "length " << len << " cut " << cut;
    }
}

} // namespace
