/*
 * These tests check the old seed format, which turns each group of eight hex digits into three
 * words of a 1626-word list and back. Known pairs fix the mapping, round trips cover further
 * values, and mn_is_seed is then tested on both hex and word input. The helpers split and join
 * convert between phrases and the word vectors that the encoder and decoder use.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvar/base/util.h"
#include "zelvar/wallet/old_mnemonic.h"

namespace {

using zelvar::old_mnemonic::mn_decode;
using zelvar::old_mnemonic::mn_encode;
using zelvar::old_mnemonic::mn_is_seed;

// Expects single blanks: two in a row would produce an empty word, while one at the end produces
// nothing.
std::vector<std::string> split(const std::string& phrase) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < phrase.size()) {
        size_t end = phrase.find(' ', start);
        if (end == std::string::npos)
            end = phrase.size();
        out.push_back(phrase.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Four groups of eight digits make twelve words. The second half of the digits repeats the first,
// so the six words repeat too.
const std::string HEX32 = "0123456789abcdef0123456789abcdef";
const std::string WORDS12 =
    "pleasure patience practice maybe creep hang pleasure patience practice "
    "maybe creep hang";

TEST(OldMnemonic, KnownEncodings) {
    EXPECT_EQ(join(mn_encode(HEX32)), WORDS12);
    EXPECT_EQ(mn_decode(split(WORDS12)), HEX32);
    EXPECT_EQ(join(mn_encode("ffffffff")), "fail husband howl");
    EXPECT_EQ(mn_decode(split("fail husband howl")), "ffffffff");
    EXPECT_EQ(join(mn_encode("00000000")), "like like like");
    EXPECT_EQ(mn_decode(split("like like like")), "00000000");
    EXPECT_EQ(mn_encode(""), std::vector<std::string>{});
    // Upper-case hex reads the same.
    EXPECT_EQ(join(mn_encode("FFFFFFFF")), "fail husband howl");
}

TEST(OldMnemonic, RoundTrips) {
    // The second value has a group with leading zeros, 00000001, which the decoder must pad back
    // to eight digits.
    const std::vector<std::string> hexes = {
        HEX32,
        "00000001fffffffe8000000012345678",
        "d3f0a6c21b4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8",
    };
    for (const auto& hex : hexes) {
        auto words = mn_encode(hex);
        // 32 digits give 12 words and 64 give 24.
        EXPECT_EQ(words.size(), hex.size() / 8 * 3) << hex;
        EXPECT_EQ(mn_decode(words), hex);
        EXPECT_TRUE(mn_is_seed(join(words))) << hex;
    }
}

TEST(OldMnemonic, DecodeBeyond32Bits) {
    // Word indices 1625, 1624, 1623 give 1626³ − 1, more than 2³² − 1: nine hex digits.
    EXPECT_EQ(mn_decode({"weary", "weapon", "unseen"}), "1003ca7a7");
}

// Fourteen words hold four whole groups, so the last two words are dropped without an error; two
// words alone decode to an empty string.
TEST(OldMnemonic, DecodeIgnoresAnIncompleteGroup) {
    auto words = split(WORDS12);
    words.push_back("like");
    words.push_back("just");
    EXPECT_EQ(mn_decode(words), HEX32);
    EXPECT_EQ(mn_decode({"like", "just"}), "");
}

TEST(OldMnemonic, Errors) {
    // An unknown word is an error, unlike leftover words.
    EXPECT_THROW(mn_decode({"like", "xyzzy", "love"}), zelvar::ValueError);
    EXPECT_THROW(mn_encode("0123456"), zelvar::ValueError);  // not whole groups
    EXPECT_THROW(mn_encode("0123456g"), zelvar::ValueError); // not hex
}

TEST(OldMnemonic, IsSeedTable) {
    const std::string hex64 = HEX32 + HEX32;
    const std::string words24 = WORDS12 + " " + WORDS12;
    auto words = split(WORDS12);
    // Valid input has 32 or 64 hex digits, or 12 or 24 known words. Fifteen words encode five
    // whole groups and would decode, but the count is refused. A blank inside the hex digits is
    // not removed, and bytes that are not UTF-8 give false instead of an exception.
    const std::vector<std::pair<std::string, bool>> cases = {
        {HEX32, true},
        {hex64, true},
        {"  0123456789ABCDEF0123456789ABCDEF \n", true}, // normalised first
        {HEX32.substr(0, 30), false},
        {HEX32 + "00", false},
        {"0123456789abcdef 0123456789abcdef", false},
        {WORDS12, true},
        {words24, true},
        {"PLEASURE  patience practice maybe creep hang pleasure patience practice maybe creep "
         "hang",
         true},
        {join({words.begin(), words.begin() + 11}), false}, // 11 words
        {WORDS12 + " like", false},                         // 13 words
        {join(mn_encode(HEX32 + "00000000")), false},       // 15 words
        {"xyzzy patience practice maybe creep hang pleasure patience practice maybe creep hang",
         false},
        {"", false},
        {"\xff\xfe", false},
    };
    for (const auto& [phrase, expected] : cases)
        EXPECT_EQ(mn_is_seed(phrase), expected) << phrase;
}

} // namespace
