/*
 * Checks the compact form of a 256-bit target in both directions, the work derived from it, and
 * the ASERT rule that moves a target away from an anchor block. The compact tests come first
 * because the ASERT ones take and return the same compact bits. For the published runs, a vector
 * file is parsed into an AsertRun, and each of its rows is computed straight from the anchor, so
 * no result feeds the next one. The other ASERT tests use hand-made offsets at the edges of the
 * accepted range. The last test covers the activation time override, which is passed in as text.
 */
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/difficulty.h"

namespace {

using zelvar::ASERTDaa;
using zelvar::bits_to_target;
using zelvar::target_to_bits;
using zelvar::uint256;
using zelvar::VerifyError;
using zelvar::test::error_of;

// The prefix makes the digits base 16, so "12" in a row means 18.
uint256 hex_target(const std::string& hex) { return uint256("0x" + hex); }

// Worked out from the compact format by hand: exponent byte, sign bit, then the mantissa shifted
// by whole bytes.
TEST(CompactBits, TargetsAndBackToBits) {
    // `back` is a column of its own because encoding need not return the input: 0x01123456 keeps
    // only the byte 0x12 and comes back as 0x01120000.
    struct Row {
        uint32_t bits;
        std::string target_hex;
        uint32_t back;
    };
    // 0x04123456 has exponent 4, one byte more than the mantissa's three, so 0x123456 moves up 8
    // bits. 0x04008000 keeps exponent 4 on the way back, since 0x800000 under exponent 3 would set
    // the sign bit. A sign bit is tolerated when the shifted mantissa is zero, as in 0x01803456.
    const std::vector<Row> rows = {
        {0x00123456, "0", 0},
        {0x01003456, "0", 0},
        {0x04000000, "0", 0},
        {0x00923456, "0", 0},
        {0x01803456, "0", 0},
        {0x04800000, "0", 0},
        {0x01123456, "12", 0x01120000},
        {0x02123456, "1234", 0x02123400},
        {0x04123456, "12345600", 0x04123456},
        {0x04008000, "800000", 0x04008000},
        {0x05009234, "92340000", 0x05009234},
        {0x1d00ffff, "ffff" + std::string(52, '0'), 0x1d00ffff},
        {0x207fffff, "7fffff" + std::string(58, '0'), 0x207fffff},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("{:#010x}", r.bits));
        const uint256 target = bits_to_target(r.bits);
        EXPECT_EQ(target, hex_target(r.target_hex));
        EXPECT_EQ(target_to_bits(target), r.back);
    }
}

TEST(CompactBits, RefusedValues) {
    // The column is int64_t so that it can hold 2^32 and -1. 0x22010000 shifts a 17-bit mantissa
    // by 31 bytes, which needs 265 bits. 0x21ffffff is both negative and too wide, and its row
    // pins that the sign is reported first.
    const std::vector<std::pair<int64_t, std::string>> rows = {
        {0x01fedcba, "target cannot be negative"},
        {0x04923456, "target cannot be negative"},
        {0x21ffffff, "target cannot be negative"},
        {0xff123456, "target has overflown"},
        {0x22010000, "target has overflown"},
        {0x23000100, "target has overflown"},
        {int64_t(1) << 32, "bits should be uint32. got 4294967296"},
        {-1, "bits should be uint32. got -1"},
    };
    for (const auto& row : rows) {
        const int64_t bits = row.first; // a plain local: lambdas cannot capture bindings in C++17
        EXPECT_EQ(error_of<VerifyError>([&] { bits_to_target(bits); }), row.second) << bits;
    }
    // The largest targets that still fit are accepted.
    EXPECT_EQ(bits_to_target(0x220000ff), uint256(0xff) << 248);
    // The shift is 30 bytes, or 240 bits, and 0xffff adds 16, which fills the 256 bits exactly.
    EXPECT_EQ(bits_to_target(0x2100ffff), uint256(0xffff) << 240);
}

TEST(CompactBits, Work) {
    // Both results fit 2^256 / (target + 1). Here the target is 0xffff << 208, which leaves 2^48 /
    // 0xffff, or 2^32 + 2^16 + 1 once rounded down.
    EXPECT_EQ(zelvar::bits_to_work(0x1d00ffff), zelvar::uint512(4295032833u));
    // Target 0 stands for 2^256 hashes, one more than 256 bits hold.
    EXPECT_EQ(zelvar::bits_to_work(0), zelvar::uint512(1) << 256);
}

// ---------------------------------------------------------------------------------------------
// ASERT

const zelvar::AsertDaaParams main_asert{.is_testnet = false, .anchor = std::nullopt};

// One vector file: the anchor from its header lines and the expected bits by height. Time is
// measured from the anchor's parent, not from the anchor itself.
struct AsertRun {
    uint64_t anchor_height = 0;
    int64_t anchor_parent_time = 0;
    uint32_t anchor_bits = 0;
    struct Row {
        uint64_t height;
        int64_t time;
        uint32_t bits;
    };
    std::vector<Row> rows;
};

// Covers the full unsigned range, which std::stoll would refuse above 2^63 - 1. std::from_chars
// skips no leading blanks and does not throw, so callers pass stripped text; text that does not
// start with a digit gives 0.
uint64_t parse_u64(const std::string& s) {
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// A file that cannot be opened yields no lines and so no rows, which the caller asserts against.
AsertRun read_run(const std::filesystem::path& path) {
    AsertRun run;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // This test must come before the one for a single '#', which would drop the header lines
        // as remarks.
        if (line.rfind("##", 0) == 0) {
            const auto colon = line.find(':');
            const std::string key(zelvar::strip(line.substr(2, colon - 2)));
            const std::string value(zelvar::strip(line.substr(colon + 1)));
            if (key == "anchor height")
                run.anchor_height = parse_u64(value);
            else if (key == "anchor ancestor time" || key == "anchor parent time")
                run.anchor_parent_time = std::stoll(value);
            else if (key == "anchor nBits")
                run.anchor_bits = uint32_t(std::stoul(value, nullptr, 16));
        } else if (!line.empty() && line[0] != '#') {
            // The iteration number is read only to step over the first column.
            std::istringstream fields(line);
            std::string iteration, height, time, bits;
            fields >> iteration >> height >> time >> bits;
            run.rows.push_back(
                {parse_u64(height), std::stoll(time), uint32_t(std::stoul(bits, nullptr, 16))});
        }
    }
    return run;
}

TEST(Asert, PublishedRuns) {
    const auto dir = zelvar::test::vectors_dir();
    if (!dir)
        GTEST_SKIP() << "vectors not available (ZELVAR_VECTORS)";
    const ASERTDaa daa(main_asert, 0x1d00ffff);
    size_t total = 0;
    for (int i = 1; i <= 12; ++i) {
        const auto path = *dir / "asert" / fmt::format("run{:02d}", i);
        const AsertRun run = read_run(path);
        ASSERT_FALSE(run.rows.empty()) << path;
        for (const auto& row : run.rows) {
            // Heights of some runs pass 2^63: subtract as unsigned, the difference is small.
            const int64_t height_diff = int64_t(row.height - run.anchor_height);
            // Stops at the first mismatch, so one broken run does not print thousands of failures.
            ASSERT_EQ(daa.next_bits_aserti3_2d(run.anchor_bits, row.time - run.anchor_parent_time,
                                               height_diff),
                      row.bits)
                << path << " height " << row.height;
        }
        total += run.rows.size();
    }
    // Catches a vector file that was cut short but still has some rows.
    EXPECT_EQ(total, 14000u);
}

TEST(Asert, ExtremeOffsetsAreGuarded) {
    const ASERTDaa daa(main_asert, 0x1d00ffff);
    const ASERTDaa test_daa({.is_testnet = true, .anchor = std::nullopt}, 0x1d00ffff);
    // The aserti3-2d formula multiplies the offset by 65536, and 2^47 * 65536 is 2^63, one more
    // than int64_t holds. The extra 600 in the calls below cancels the one block interval that a
    // height difference of 0 still counts, so the offset is exactly the number under test.
    const int64_t limit = int64_t(1) << 47;
    for (const ASERTDaa* d : {&daa, &test_daa}) {
        // On schedule keeps the anchor's target.
        EXPECT_EQ(d->next_bits_aserti3_2d(0x1804dafe, 600 * 11, 10), 0x1804dafeu);
        // Far behind schedule: hundreds of millions of doublings, answered without computing.
        EXPECT_EQ(d->next_bits_aserti3_2d(0x1804dafe, limit - 1 + 600, 0), 0x1d00ffffu);
        // Far ahead: the target shrinks to nothing, and the floor is target 1.
        EXPECT_EQ(d->next_bits_aserti3_2d(0x1804dafe, -(limit - 1) + 600, 0), 0x01010000u);
        EXPECT_EQ(
            error_of<VerifyError>([&] { d->next_bits_aserti3_2d(0x1804dafe, limit + 600, 0); }),
            "ASERT time offset out of range");
        EXPECT_EQ(
            error_of<VerifyError>([&] { d->next_bits_aserti3_2d(0x1804dafe, -limit + 600, 0); }),
            "ASERT time offset out of range");
        // Offsets whose arithmetic would overflow 64 bits fail the same way.
        EXPECT_EQ(error_of<VerifyError>([&] { d->next_bits_aserti3_2d(0x1804dafe, 0, INT64_MAX); }),
                  "ASERT time offset out of range");
        // The scheduled time here is 600 * 6, and taking it from INT64_MIN would wrap around.
        EXPECT_EQ(error_of<VerifyError>([&] { d->next_bits_aserti3_2d(0x1804dafe, INT64_MIN, 5); }),
                  "ASERT time offset out of range");
    }
    // Just past 256 doublings the limit is reached; a few below, the target is still exact.
    const int64_t doubling = 172800;
    // These bits decode to target 1, which 257 doublings would carry to 2^257.
    EXPECT_EQ(daa.next_bits_aserti3_2d(0x01010000 | 0x8000, 600 + 257 * doubling, 0), 0x1d00ffffu);
    // Two doublings multiply the mantissa by four: 0x04dafe becomes 0x136bf8 under the same
    // exponent.
    EXPECT_EQ(daa.next_bits_aserti3_2d(0x1804dafe, 600 + 2 * doubling, 0), 0x18136bf8u);
}

// The refused values are, in turn, a target above the limit, a mantissa under 0x8000 that belongs
// under a smaller exponent, a set sign bit, and zero. 0x1d008000 has the smallest mantissa
// allowed, and being on schedule it comes back unchanged.
TEST(Asert, AnchorBitsOutsideTheRuleFail) {
    const ASERTDaa daa(main_asert, 0x1d00ffff);
    for (uint32_t bits : {0x1e00ffffu, 0x1d007fffu, 0x1d800000u, 0x00000000u})
        EXPECT_EQ(error_of<VerifyError>([&] { daa.next_bits_aserti3_2d(bits, 600, 0); }),
                  fmt::format("invalid ASERT anchor bits {:#010x}", bits));
    EXPECT_EQ(daa.next_bits_aserti3_2d(0x1d008000, 600, 0), 0x1d008000u);
}

TEST(Asert, HalfLifeAndLimitFollowTheParameters) {
    EXPECT_EQ(ASERTDaa(main_asert, 0x1d00ffff).HALF_LIFE, 172800);
    EXPECT_EQ(ASERTDaa({.is_testnet = true, .anchor = std::nullopt}, 0x1d00ffff).HALF_LIFE, 3600);
    const ASERTDaa synthetic(main_asert, 0x207fffff);
    EXPECT_EQ(synthetic.MAX_TARGET, bits_to_target(0x207fffff));
    // The anchor target is 224 bits wide, so 100 doublings pass 256 bits and the result is capped
    // at this object's own limit.
    EXPECT_EQ(synthetic.next_bits_aserti3_2d(0x1d00ffff, 600 + 100 * 172800, 0), 0x207fffffu);
}

// A null pointer stands for an unset variable and gives the default. The lower bound is exclusive:
// 1510600000 is refused and 1510600001 is taken. The whole text must be a number, so "17e8" is not
// read as 17, and twenty nines do not fit in 64 bits.
TEST(Asert, ActivationTimeFromTheEnvironment) {
    struct Row {
        const char* env;
        int64_t value;
        std::string diagnostic;
    };
    const std::string ignored =
        "Error: Environment variable ASERT_MTP ignored because it is invalid: ";
    const std::vector<Row> rows = {
        {nullptr, 1605441600, ""},
        {"1700000000", 1700000000, "ASERT_MTP of 1700000000 will be used"},
        {"1510600001", 1510600001, "ASERT_MTP of 1510600001 will be used"},
        {"1510600000", 1605441600, ignored + "1510600000"},
        {"17e8", 1605441600, ignored + "17e8"},
        {"", 1605441600, ignored},
        {"99999999999999999999", 1605441600, ignored + "99999999999999999999"},
    };
    for (const Row& r : rows) {
        const auto got = zelvar::parse_asert_mtp(r.env);
        EXPECT_EQ(got.value, r.value) << (r.env ? r.env : "unset");
        EXPECT_EQ(got.diagnostic, r.diagnostic);
    }
}

} // namespace
