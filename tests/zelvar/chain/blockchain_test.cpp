/*
 * Exercises how headers are validated, stored and arranged into competing chains. The rule cases
 * put headers in a HeaderChunk and hand it to a chain over an empty folder, so nothing is read
 * from disk. The others call `read_blockchains` to fill a process-wide registry from a temporary
 * folder, find chains in it by base height, and feed them through `connect_chunk`, `save_header`
 * or `Blockchain::fork`. The registry outlives a single case, so each of these must reload it
 * before looking a chain up. When a fork gains more work than its parent, the two objects trade
 * places in the registry and in the files.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/crypto/hash.h"

namespace {

namespace fs = std::filesystem;
using zelvar::Blockchain;
using zelvar::BlockHeader;
using zelvar::bytes;
using zelvar::ChainParams;
using zelvar::Hash32;
using zelvar::HeaderChunk;
using zelvar::test::TempDir;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Joins the raw 80-byte records of the half-open range [from, to), with `to` cut to the vector's
// size. The arguments are positions, not heights: they agree for a vector that starts at genesis,
// but in the testnet data position 0 is height 1.
bytes chunk_bytes(const std::vector<BlockHeader>& headers, size_t from = 0, size_t to = SIZE_MAX) {
    bytes out;
    for (size_t i = from; i < std::min(to, headers.size()); ++i) {
        const auto raw = zelvar::header_bytes(headers[i]);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

// A chain object over a folder with no files, for the rules on in-memory chunks.
std::shared_ptr<Blockchain> memory_chain(const ChainParams& params, const TempDir& dir) {
    return std::make_shared<Blockchain>(params, dir.path(), zelvar::Clock{}, 0, std::nullopt);
}

// Headers at heights base.. with the given bits, `spacing` seconds apart from `start`.
std::vector<BlockHeader> spaced(int base, int count, uint32_t bits, int64_t start,
                                int64_t spacing) {
    // These headers have no links and no proof of work, so they suit only rules that read bits and
    // times, or records stored without checks.
    std::vector<BlockHeader> out;
    for (int i = 0; i < count; ++i) {
        BlockHeader h;
        h.version = 1;
        h.bits = bits;
        h.timestamp = uint32_t(start + spacing * i);
        h.block_height = base + i;
        out.push_back(h);
    }
    return out;
}

// A temporary data folder with its configuration store.
struct DataDir {
    TempDir tmp;
    // Declared after `tmp` because its initializer uses that path. Members are destroyed in
    // reverse order, so the store also goes before its folder.
    std::shared_ptr<zelvar::SimpleConfig> config =
        zelvar::SimpleConfig::create(zelvar::json{{"zelvar_path", (tmp.path() / "data").string()}},
                                     {}, [] { return std::optional<fs::path>(); });
    fs::path headers() const { return *zelvar::get_headers_dir(*config); }
};

// ---------------------------------------------------------------------------------------------
// Median time past and the suitable block

TEST(ChainRules, MedianTimePastAndSuitableBlock) {
    TempDir dir;
    auto chain = memory_chain(zelvar::MainNet, dir);
    auto headers = spaced(0, 4, 0x1d00ffff, 0, 0);
    const uint32_t times[] = {10, 40, 20, 30};
    for (int i = 0; i < 4; ++i)
        headers[size_t(i)].timestamp = times[i];
    const HeaderChunk chunk(0, headers);
    // The sorted four are 10, 20, 30, 40: position 2.
    EXPECT_EQ(chain->get_median_time_past(3, &chunk), 30);
    // At height 0 the window holds a single header, so its own time is the median.
    EXPECT_EQ(chain->get_median_time_past(0, &chunk), 10);
    // A height before genesis gives 0 instead of an error.
    EXPECT_EQ(chain->get_median_time_past(-1, &chunk), 0);
    // Heights 1..3 are 40, 20, 30: the middle by time is height 3.
    EXPECT_EQ(chain->get_suitable_block_height(3, &chunk), 3);
    // Equal times: the middle height.
    const HeaderChunk equal(0, spaced(0, 3, 0x1d00ffff, 500, 0));
    EXPECT_EQ(chain->get_suitable_block_height(2, &equal), 1);
    // A header the rules need but nobody has.
    EXPECT_THROW(chain->get_median_time_past(5, &chunk), zelvar::Error);
}

// ---------------------------------------------------------------------------------------------
// get_bits under each rule, on evenly spaced headers before the ASERT activation

ChainParams mainnet_with_cw144(int height) {
    ChainParams p = zelvar::MainNet;
    p.CW144_HEIGHT = height;
    return p;
}

TEST(ChainRules, RequiredBitsTable) {
    TempDir dir;
    const int64_t start = 1400000000;
    // `rule` only labels a failure; `spacing` is seconds between blocks, except in the retarget
    // rows, where it is the whole span of the period.
    struct Row {
        std::string rule;
        uint32_t bits;
        int64_t spacing;
        uint32_t expected;
    };
    // 144-block rule: 200 headers, the last one asks; its predecessors span 144 × s.
    const std::vector<Row> cw144 = {
        {"144, 10 h clamped to 12 h", 0x1c0fffff, 250, 0x1c07ffff},
        {"144, 12 h", 0x1c0fffff, 300, 0x1c07ffff},
        {"144, on schedule", 0x1c0fffff, 600, 0x1c0fffff},
        {"144, 3 days clamped to 2", 0x1c0fffff, 1800, 0x1c1ffffe},
        {"144, 2 days", 0x1c0fffff, 1200, 0x1c1ffffe},
        {"144, real-size target", 0x18058436, 1200, 0x180b086c},
        {"144, capped at the limit", 0x1d00ffff, 1200, 0x1d00ffff},
    };
    // Activation at 150 puts the asking height, 200, under the 144-block rule. On schedule the
    // window takes 144 × 600 = 86400 seconds. At 250 seconds it takes 36000, is raised to 43200,
    // and the target halves from 0fffff to 07ffff. At 1200 it takes 172800 and the target doubles,
    // so 058436 becomes 0b086c.
    const ChainParams p144 = mainnet_with_cw144(150);
    auto chain144 = memory_chain(p144, dir);
    for (const Row& r : cw144) {
        SCOPED_TRACE(r.rule);
        const HeaderChunk chunk(0, spaced(0, 201, r.bits, start, r.spacing));
        EXPECT_EQ(chain144->get_bits(chunk.get_header_at_height(200), &chunk), r.expected);
    }

    // Emergency adjustment: six blocks took 18 hours.
    const ChainParams legacy = mainnet_with_cw144(1000000);
    // With the 144-block rule a million blocks away, heights 20 and 2016 fall under the older
    // rules.
    auto chain = memory_chain(legacy, dir);
    const std::vector<Row> emergency = {
        {"emergency, capped at the limit", 0x1d00d000, 3 * 3600, 0x1d00ffff},
        {"emergency", 0x1c0fffff, 3 * 3600, 0x1c13fffe},
        {"no emergency within 12 h", 0x1c0fffff, 3600, 0x1c0fffff},
    };
    // Six blocks at three hours each take 18 hours, over the limit of 12, so the target grows by a
    // quarter: 0fffff becomes 13fffe after rounding down. 00d000 would become 010400, beyond the
    // limit 00ffff, and is capped. Six blocks at one hour change nothing.
    for (const Row& r : emergency) {
        SCOPED_TRACE(r.rule);
        const HeaderChunk chunk(0, spaced(0, 21, r.bits, start, r.spacing));
        EXPECT_EQ(chain->get_bits(chunk.get_header_at_height(20), &chunk), r.expected);
    }

    // Legacy retarget at height 2016 over the span from height 0 to 2015.
    const std::vector<Row> retarget = {
        {"retarget, 10 weeks clamped, capped", 0x1d00ffff, 10 * 7 * 86400, 0x1d00ffff},
        {"retarget, 10 weeks clamped to 8", 0x1c0fffff, 10 * 7 * 86400, 0x1c3ffffc},
        {"retarget, 5 weeks", 0x1c0fffff, 5 * 7 * 86400, 0x1c27fffd},
    };
    // The new target is the old one times the span over two weeks. Five weeks gives a factor of
    // 2.5, so 0fffff becomes 27fffd after rounding down; ten weeks is clamped to eight, a factor
    // of 4, giving 3ffffc.
    for (const Row& r : retarget) {
        SCOPED_TRACE(r.rule);
        auto headers = spaced(0, 2017, r.bits, start, 600);
        // The span ends at height 2015, so this one time decides the result. The ten headers
        // before it are moved along, a second apart, with 2014 one second earlier.
        headers[2015].timestamp = uint32_t(start + r.spacing);
        for (int i = 2005; i < 2015; ++i)
            headers[size_t(i)].timestamp = uint32_t(start + r.spacing - (2015 - i));
        const HeaderChunk chunk(0, headers);
        EXPECT_EQ(chain->get_bits(chunk.get_header_at_height(2016), &chunk), r.expected);
        // At a multiple of 2016 the general entry point must agree with the retarget calculation
        // called directly.
        EXPECT_EQ(chain->get_new_bits(2016, &chunk), r.expected);
    }

    // ASERT with the main network's fixed anchor, blocks exactly on schedule.
    const zelvar::AsertAnchor anchor = *zelvar::MainNet.asert_daa.anchor;
    auto main_chain = memory_chain(zelvar::MainNet, dir);
    // The anchor records its parent's time, so the first header is dated 600 seconds after that.
    // Elapsed time and height then stay in step, ASERT sees no drift, and the target remains the
    // anchor's.
    const HeaderChunk asert(anchor.height,
                            spaced(anchor.height, 20, anchor.bits, anchor.prev_time + 600, 600));
    EXPECT_EQ(main_chain->get_bits(asert.get_header_at_height(anchor.height + 19), &asert),
              0x1804dafeu);
}

// On a test network a block more than 20 minutes after its predecessor may be mined at the
// limit, under every rule but a legacy retarget.
TEST(ChainRules, TestnetTwentyMinuteRule) {
    TempDir dir;
    // Harder than the network's limit, so a result equal to MAX_BITS can only come from the
    // twenty-minute exception.
    const uint32_t bits = 0x1c0fffff;
    struct Case {
        std::string rule;
        ChainParams params;
        int count;     // headers from height 0; the last one asks
        int64_t start; // time of height 0
        bool retarget; // the asking height is a multiple of 2016
    };
    ChainParams asert = zelvar::TestNet;
    // The anchor sits at height 20 with the time of height 19, matching headers that run at 600
    // seconds from the start time below. That keeps ASERT on schedule until the last header.
    asert.asert_daa.anchor = zelvar::AsertAnchor{20, bits, 1605441600 + 19 * 600};
    ChainParams cw144 = zelvar::TestNet;
    cw144.CW144_HEIGHT = 150;
    const std::vector<Case> cases = {
        {"ASERT", asert, 41, 1605441600, false},
        {"144-block", cw144, 201, 1400000000, false},
        {"legacy", zelvar::TestNet, 2031, 1400000000, false},
        {"legacy retarget", zelvar::TestNet, 2017, 1400000000, true},
    };
    for (const Case& c : cases) {
        // Exactly twenty minutes is not enough; the exception begins one second later.
        for (int64_t gap : {1200, 1201}) {
            SCOPED_TRACE(c.rule + " " + std::to_string(gap));
            auto headers = spaced(0, c.count, bits, c.start, 600);
            // Only the asking header moves, so the history that the normal rule reads is the same
            // for both gaps.
            headers.back().timestamp = headers[headers.size() - 2].timestamp + uint32_t(gap);
            const HeaderChunk chunk(0, headers);
            // A new chain for each run, because a chain can remember an anchor it has found.
            auto chain = memory_chain(c.params, dir);
            const uint32_t got = chain->get_bits(headers.back(), &chunk);
            // At a retarget the exception must not apply, so both gaps have to give the ordinary
            // retarget result.
            if (c.retarget)
                EXPECT_EQ(got, chain->get_new_bits(c.count - 1, &chunk));
            else if (gap == 1201)
                EXPECT_EQ(got, c.params.MAX_BITS);
            else
                EXPECT_NE(got, c.params.MAX_BITS);
        }
    }
}

TEST(ChainRules, ScaleNetAnchorIsFoundAndCached) {
    TempDir dir;
    const int64_t activation = zelvar::mtp_activation_time();
    auto chain = memory_chain(zelvar::ScaleNet, dir);
    auto headers = spaced(0, 41, 0x1c0fffff, activation - 20 * 600, 600);
    // Different bits at height 25 alone show that the anchor takes its bits from the first header
    // whose median reaches the activation, not from a neighbour.
    headers[25].bits = 0x1c0ffff0;
    const HeaderChunk chunk(0, headers);
    // Median time past of height i is the time of i - 5, which reaches the activation at 25.
    ASSERT_LT(chain->get_median_time_past(24, &chunk), activation);
    ASSERT_GE(chain->get_median_time_past(25, &chunk), activation);
    // The anchor pairs its own height and bits with the time of its parent, hence header 24.
    const zelvar::AsertAnchor expected{25, 0x1c0ffff0, headers[24].timestamp};
    EXPECT_EQ(chain->get_asert_anchor(headers[35], chain->get_median_time_past(35, &chunk), &chunk),
              expected);
    // Cached: found again without any header to read.
    EXPECT_EQ(chain->get_asert_anchor(headers[40], activation + 1, nullptr), expected);
}

// ---------------------------------------------------------------------------------------------
// Proofs

TEST(ChainProofs, RootFromProof) {
    std::vector<Hash32> leaves(4);
    for (size_t i = 0; i < leaves.size(); ++i)
        leaves[i].fill(uint8_t(i + 1));
    // A tree node is the double SHA-256 of its left child followed by its right child, so the
    // order of the arguments matters.
    auto pair = [](const Hash32& a, const Hash32& b) {
        bytes both(a.begin(), a.end());
        both.insert(both.end(), b.begin(), b.end());
        Hash32 out;
        zelvar::Hash(both, out);
        return out;
    };
    const Hash32 n01 = pair(leaves[0], leaves[1]), n23 = pair(leaves[2], leaves[3]);
    const Hash32 root = pair(n01, n23);
    // Each branch lists siblings from the leaf level upwards. The bits of the index choose the
    // sides: index 2 is binary 10, so leaf 2 goes to the left of leaf 3, and their node then goes
    // to the right of n01.
    const std::vector<std::vector<Hash32>> branches = {
        {leaves[1], n23}, {leaves[0], n23}, {leaves[3], n01}, {leaves[2], n01}};
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(zelvar::root_from_proof(leaves[i], branches[i], i), root) << i;
    // Index 1 with the branch of leaf 0 puts the leaf on the wrong side of its sibling, which
    // gives another root.
    EXPECT_NE(zelvar::root_from_proof(leaves[0], branches[0], 1), root);
    // Two siblings reach indexes 0 to 3. Index 4 leaves a bit unused, and the top bit shows that
    // the index is not narrowed before the check.
    for (uint64_t index : {uint64_t(4), uint64_t(1) << 63})
        EXPECT_EQ(zelvar::test::error_of<zelvar::ValueError>(
                      [&] { zelvar::root_from_proof(leaves[0], branches[0], index); }),
                  "index out of range for branch");
}

// ---------------------------------------------------------------------------------------------
// Real testnet headers

struct TestnetData {
    std::vector<BlockHeader> main; // heights 1..546
    std::vector<BlockHeader> fork; // heights 1..2, off genesis
};

// Sorts the vector file into its two branches, or returns nothing when no vector folder is
// configured. Each height is the number of headers already in that branch plus one, so both start
// at 1, directly above genesis, which the file does not hold.
std::optional<TestnetData> load_testnet() {
    const auto dir = zelvar::test::vectors_dir();
    if (!dir)
        return std::nullopt;
    std::istringstream lines(zelvar::test::read_file(*dir / "chain" / "blockheader_testnet3.hex"));
    TestnetData data;
    std::string line;
    while (std::getline(lines, line)) {
        // The prefix is five characters long and is cut off before the hex is read.
        if (line.rfind("fork:", 0) == 0)
            data.fork.push_back(
                zelvar::deserialize_header(zelvar::bfh(line.substr(5)), int(data.fork.size()) + 1));
        else if (!line.empty())
            data.main.push_back(
                zelvar::deserialize_header(zelvar::bfh(line), int(data.main.size()) + 1));
    }
    return data;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test body itself. The optional gets a name of its own so that the reference to its contents
// stays valid for the rest of the body.
#define LOAD_TESTNET_OR_SKIP(var)                                                                  \
    const auto var##_opt = load_testnet();                                                         \
    if (!var##_opt)                                                                                \
        GTEST_SKIP() << "vectors not available (ZELVAR_VECTORS)";                                  \
    const TestnetData& var = *var##_opt

const std::string testnet_genesis_hex =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac"
    "72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4adae5494dffff001d1aa4ae18";

// Moves the checkpoint down to genesis, so that genesis alone needs a proof and every header from
// height 1 is fully checked.
ChainParams testnet_from_genesis() {
    ChainParams p = zelvar::TestNet;
    p.VERIFICATION_BLOCK_HEIGHT = 0;
    return p;
}

// A fresh registry over the folder, holding the testnet genesis header (stored with a proof).
std::shared_ptr<Blockchain> testnet_main(const DataDir& d, const ChainParams& params) {
    // Replaces whatever chains an earlier case left in the registry; the lookup by base 0 then
    // gives the main chain of this folder.
    zelvar::read_blockchains(*d.config, params);
    auto main = zelvar::find_blockchain(0);
    // Uses EXPECT, not ASSERT, because ASSERT expands to a bare return, which does not compile in
    // a function that returns a value.
    EXPECT_EQ(main->connect_chunk(0, zelvar::bfh(testnet_genesis_hex), true),
              zelvar::CHUNK_ACCEPTED);
    return main;
}

TEST(ChainTestnet, RealHeadersConnect) {
    LOAD_TESTNET_OR_SKIP(data);
    DataDir d;
    const ChainParams params = testnet_from_genesis();
    auto main = testnet_main(d, params);
    // Without a proof, headers at the checkpoint are refused.
    EXPECT_EQ(main->connect_chunk(0, zelvar::bfh(testnet_genesis_hex), false),
              zelvar::CHUNK_LACKED_PROOF);
    // Starts at height 1 and links to the genesis header stored by the helper, so it needs no
    // proof.
    ASSERT_EQ(main->connect_chunk(1, chunk_bytes(data.main), false), zelvar::CHUNK_ACCEPTED);
    EXPECT_EQ(main->height(), 546);
    EXPECT_EQ(main->get_hash(1),
              "00000000b873e79784647a6c82962c70d228557d24a747ea4d1b8bbe878e1206");
    EXPECT_EQ(main->get_hash(546),
              "000000002a936ca763904c3c35fce2f3556c559c0214345d31b1bcebf76acb70");
    // Position 299 holds height 300, as the data begins at height 1.
    EXPECT_EQ(main->read_header(300), data.main[299]);
    // Some of them are dated before their predecessor, yet after the median time past.
    int earlier = 0;
    for (size_t i = 1; i < data.main.size(); ++i)
        earlier += data.main[i].timestamp < data.main[i - 1].timestamp;
    EXPECT_EQ(earlier, 24);
    // The proven-chunk check accepts the same headers.
    EXPECT_NO_THROW(zelvar::verify_proven_chunk(1, chunk_bytes(data.main)));
    // A chunk again from the start agrees with what is stored.
    EXPECT_EQ(main->connect_chunk(1, chunk_bytes(data.main, 0, 10), false), zelvar::CHUNK_ACCEPTED);
}

TEST(ChainTestnet, CorruptedHeadersAreBad) {
    LOAD_TESTNET_OR_SKIP(data);
    const ChainParams params = testnet_from_genesis();
    // A separate folder and chain just for computing the median, so no chain under test is
    // touched.
    TempDir scratch;
    auto mtp_chain = memory_chain(params, scratch);
    const HeaderChunk all(1, data.main);
    // The next block must be dated later than the median at its parent, so this is the highest
    // time that height 546, at position 545, may not use.
    const int64_t mtp545 = mtp_chain->get_median_time_past(545, &all);

    // `apply` edits a copy of the good headers; `failure` is the text the log must show.
    struct Row {
        std::string corruption;
        std::function<void(std::vector<BlockHeader>&)> apply;
        std::string failure;
    };
    // Changing a header changes its hash, so the bits and timestamp rows spoil the proof of work
    // as well. Their messages therefore depend on those checks running before the one for work.
    const std::vector<Row> rows = {
        {"nonce byte", [](auto& h) { h[299].nonce ^= 0x01; }, "insufficient proof of work"},
        {"bits", [](auto& h) { h[299].bits = 0x1d00fffe; },
         "bits mismatch: 486604799 vs 486604798"},
        {"swapped",
         [](auto& h) {
             std::swap(h[299], h[300]);
             // The swap carries the heights along, so they are set back to match the positions.
             h[299].block_height = 300;
             h[300].block_height = 301;
         },
         "prev hash mismatch"},
        {"timestamp at the median", [&](auto& h) { h[545].timestamp = uint32_t(mtp545); },
         fmt::format("timestamp {} not after median time past {}", mtp545, mtp545)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.corruption);
        // A fresh folder for each row, so that no header stored by an earlier row can affect the
        // next.
        DataDir d;
        auto main = testnet_main(d, params);
        auto headers = data.main;
        r.apply(headers);
        // Capture has to begin before the connect, as the reason for a refusal appears only in the
        // log; the return code is the same for each row.
        zelvar::test::VerboseCapture log;
        EXPECT_EQ(main->connect_chunk(1, chunk_bytes(headers), false), zelvar::CHUNK_BAD);
        EXPECT_TRUE(contains(log.finish(), "verify_chunk failed: " + r.failure));
        // Nothing was stored, not even the good headers that come before the damaged one.
        EXPECT_EQ(main->height(), 0);
    }
    // The proven-chunk check sees only the broken link.
    auto swapped = data.main;
    std::swap(swapped[299], swapped[300]);
    EXPECT_THROW(zelvar::verify_proven_chunk(1, chunk_bytes(swapped)), zelvar::VerifyError);
}

TEST(ChainTestnet, RealForkStaysBesideTheLongerChain) {
    LOAD_TESTNET_OR_SKIP(data);
    DataDir d;
    const ChainParams params = testnet_from_genesis();
    auto main = testnet_main(d, params);
    ASSERT_EQ(main->connect_chunk(1, chunk_bytes(data.main), false), zelvar::CHUNK_ACCEPTED);
    EXPECT_EQ(zelvar::can_connect(data.fork[0]), nullptr); // not the tip of any chain
    // Passing false drops the demand that the header extend the tip. Its parent is genesis, at
    // height 0, while this chain already reaches 546.
    ASSERT_TRUE(main->can_connect(data.fork[0], false));
    auto fork = Blockchain::fork(main, data.fork[0]);
    // The file name is made of the parent's base height and the fork's own, here 0 and 1.
    EXPECT_TRUE(fs::exists(d.headers() / "forks" / "fork_0_1"));
    // The free function returns the chain whose tip the header extends, which for the second fork
    // header is the new fork.
    EXPECT_EQ(zelvar::can_connect(data.fork[1]), fork);
    fork->save_header(data.fork[1]);
    // Two headers do not outweigh 546, so the registry keeps both chains in their places.
    EXPECT_EQ(zelvar::find_blockchain(0), main);
    EXPECT_EQ(zelvar::find_blockchain(1), fork);
    EXPECT_EQ(fork->height(), 2);
    EXPECT_EQ(fork->parent(), main);
    EXPECT_EQ(fork->get_name(), "ea6dd80d53");
    EXPECT_EQ(main->get_max_child(), 1);
    EXPECT_EQ(main->get_base_height(), 1);
    // Both ends count: heights 1 and 2.
    EXPECT_EQ(fork->get_branch_size(), 2);
    EXPECT_EQ(fork->format_base(), "ea6dd80d53@1");
    // Both chains have a header at height 1, so height alone cannot decide; the answer is the
    // chain that holds this very header.
    EXPECT_EQ(zelvar::check_header(data.fork[0]), fork);
    EXPECT_EQ(zelvar::check_header(data.fork[1]), fork);
    EXPECT_EQ(zelvar::check_header(data.main[0]), main);
    EXPECT_EQ(zelvar::check_header(data.main[545]), main);
    // Below its base the fork answers with its parent's headers.
    EXPECT_EQ(fork->get_hash(0), zelvar::TestNet.GENESIS);
}

TEST(ChainTestnet, RealForkWithMoreWorkSwapsIntoTheMainFile) {
    LOAD_TESTNET_OR_SKIP(data);
    DataDir d;
    const ChainParams params = testnet_from_genesis();
    auto main = testnet_main(d, params);
    // Stores only the first main header, so that a fork of two can overtake it.
    ASSERT_EQ(main->connect_chunk(1, chunk_bytes(data.main, 0, 1), false), zelvar::CHUNK_ACCEPTED);
    auto fork = Blockchain::fork(main, data.fork[0]);
    EXPECT_EQ(zelvar::find_blockchain(1), fork); // equal work: no swap yet
    // The second header gives the fork more work than its parent's single one, and the swap
    // happens inside this call.
    fork->save_header(data.fork[1]);

    // The object that followed the fork is now the main chain, in the main file.
    const std::string fork_tip = "00000000b0494bd6c3d5ff79c497cfce40831871cbf39b1bc28bd1dac817dc39";
    // Base heights are exchanged but objects are not: a holder of `fork` still follows the same
    // headers, now as the main chain, and `main` becomes its child at height 1.
    EXPECT_EQ(zelvar::find_blockchain(0), fork);
    EXPECT_EQ(zelvar::find_blockchain(1), main);
    EXPECT_EQ(fork->path(), d.headers() / "blockchain_headers");
    EXPECT_EQ(fork->height(), 2);
    EXPECT_EQ(fork->get_hash(2), fork_tip);
    EXPECT_EQ(fork->get_hash(1), zelvar::hash_header_hex(data.fork[0]));
    EXPECT_EQ(main->parent(), fork);
    EXPECT_EQ(main->get_hash(1), zelvar::hash_header_hex(data.main[0]));
    // The fork file keeps its name, which encodes only heights, and now holds the header that was
    // pushed out of the main file.
    EXPECT_EQ(zelvar::test::read_file(d.headers() / "forks" / "fork_0_1"),
              zelvar::to_string(chunk_bytes(data.main, 0, 1)));
    const uint64_t generations = fork->generation() + main->generation();

    // After a restart the files give the same registry.
    zelvar::read_blockchains(*d.config, params);
    const auto chains = zelvar::blockchains();
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains.at(0)->get_hash(2), fork_tip);
    EXPECT_EQ(chains.at(1)->parent_base_height(), 0);
    EXPECT_EQ(chains.at(1)->height(), 1);
    EXPECT_EQ(chains.at(1)->get_hash(1), zelvar::hash_header_hex(data.main[0]));
    EXPECT_EQ(generations, 0u); // a swap replaces no header an object returned
}

// ---------------------------------------------------------------------------------------------
// Files and cumulative work

TEST(ChainFiles, SparseMainFileIsPreparedAtItsLength) {
    // Covers the case where the checkpoint lies far above anything stored, so that the main file
    // starts out almost entirely as gaps.
    DataDir d;
    ChainParams params = zelvar::MainNet;
    zelvar::read_blockchains(*d.config, params);
    const fs::path main_path = d.headers() / "blockchain_headers";
    // One 80-byte record for each height from 0 up to the checkpoint, which makes 57,373,760
    // bytes.
    const auto length = uintmax_t(80) * (717171 + 1);
    EXPECT_EQ(fs::file_size(main_path), length);
    struct stat st {};
    ASSERT_EQ(::stat(main_path.c_str(), &st), 0);
    // `st_blocks` counts units of 512 bytes, so this measures the disk space really used. Below 1
    // MiB means the 57 MB are a hole, not written zeros.
    EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(1) << 20);
    EXPECT_TRUE(fs::is_directory(d.headers() / "forks"));
    auto main = zelvar::find_blockchain(0);
    // The height follows from the file's length, so it stands at the checkpoint although no record
    // holds a header yet.
    EXPECT_EQ(main->height(), 717171);
    EXPECT_EQ(main->read_header(5), std::nullopt); // an all-zero record is no header

    // Below the checkpoint a chunk fills records and keeps the length.
    const auto headers = spaced(100, 2, 0x1d00ffff, 1300000000, 600);
    // `save_chunk` stores without validating, which is why headers with no links are accepted.
    // Record 100 begins at byte 8000, well inside the file.
    main->save_chunk(100, chunk_bytes(headers));
    EXPECT_EQ(fs::file_size(main_path), length);
    EXPECT_EQ(main->read_header(101), headers[1]);

    // A shorter file is replaced by a fresh one.
    fs::resize_file(main_path, 800);
    zelvar::read_blockchains(*d.config, params);
    EXPECT_EQ(fs::file_size(main_path), length);
    // The header saved earlier is gone, which shows that the short file was replaced and not
    // merely lengthened.
    EXPECT_EQ(zelvar::find_blockchain(0)->read_header(101), std::nullopt);
}

// Two branches written without checks, then compared: work decides, not length.
TEST(ChainFiles, SwapFollowsCumulativeWork) {
    // A header at the easy bits stands for about 2 hashes of work, one at the hard bits for about
    // 2^32.
    const uint32_t easy = 0x207fffff, hard = 0x1d00ffff;
    for (bool fork_is_easy : {true, false}) {
        SCOPED_TRACE(fork_is_easy ? "longer fork of easy headers" : "longer fork of hard headers");
        DataDir d;
        ChainParams params = zelvar::TestNet;
        params.VERIFICATION_BLOCK_HEIGHT = 0;
        // The main chain has heights 0 to 2 and the fork has 1 to 3, so the fork is longer either
        // way. Only the work above the shared height 0 is compared: three easy headers count for
        // about 6 against 2 × 2^32, and three hard ones win easily.
        const auto main_headers = spaced(0, 3, fork_is_easy ? hard : easy, 1300000000, 600);
        auto fork_headers = spaced(1, 3, fork_is_easy ? easy : hard, 1300000000, 601);
        fs::create_directories(d.headers() / "forks");
        zelvar::test::write_plain(d.headers() / "blockchain_headers",
                                  zelvar::to_string(chunk_bytes(main_headers)));
        zelvar::test::write_plain(d.headers() / "forks" / "fork_0_1",
                                  zelvar::to_string(chunk_bytes(fork_headers)));
        // Both files must exist before this call, because the registry is built from what it finds
        // in the folder. The headers have no valid proof of work, so loading cannot depend on it.
        zelvar::read_blockchains(*d.config, params);
        auto main = zelvar::find_blockchain(0);
        auto fork = zelvar::find_blockchain(1);
        ASSERT_EQ(fork->height(), 3);
        // Asks for the comparison directly; the call leaves everything as it was unless the fork
        // has more work.
        fork->swap_with_parent();
        if (fork_is_easy) {
            EXPECT_EQ(zelvar::find_blockchain(0), main);
            EXPECT_EQ(main->read_header(2), main_headers[2]);
        } else {
            EXPECT_EQ(zelvar::find_blockchain(0), fork);
            EXPECT_EQ(fork->read_header(3), fork_headers[2]);
            // The old main chain keeps its own headers after the swap but starts at height 1,
            // since height 0 is now shared through its new parent.
            EXPECT_EQ(main->read_header(2), main_headers[2]);
            EXPECT_EQ(main->base_height(), 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A synthetic chain at the test limit

struct Synthetic {
    ChainParams params = zelvar::TestNet;
    std::vector<BlockHeader> headers; // from genesis
};

// Tries nonces upwards from the one given until the header's hash meets its own bits. There is no
// other way out of the loop, so it suits only very easy targets: at 0x207fffff about every second
// nonce succeeds.
BlockHeader mine(BlockHeader h) {
    const auto target = zelvar::target_bytes(zelvar::bits_to_target(h.bits));
    for (;; ++h.nonce) {
        Hash32 hash = zelvar::header_hash(h);
        // Hashes are stored with the lowest byte first. Reversed, an ordinary comparison of the
        // arrays from the front compares them as numbers.
        std::reverse(hash.begin(), hash.end());
        if (hash <= target)
            return h;
    }
}

// `count` headers 1201 s apart at 0x207fffff, so the test rule requires the limit throughout;
// `salt` tells apart chains that branch.
std::vector<BlockHeader> extend(std::vector<BlockHeader> chain, int count, uint32_t salt = 0) {
    for (int i = 0; i < count; ++i) {
        // The chain must not be empty. This reference is used only before the push_back, which may
        // move the elements.
        const BlockHeader& prev = chain.back();
        BlockHeader h;
        h.version = 4;
        h.prev_block_hash = zelvar::header_hash(prev);
        // The salt fills the root and the height then replaces byte 0, so branches with different
        // salts differ at every height. The same base with the same salt gives identical headers
        // again.
        h.merkle_root.fill(uint8_t(salt));
        h.merkle_root[0] = uint8_t(prev.block_height);
        h.bits = 0x207fffff;
        h.timestamp = prev.timestamp + 1201;
        h.block_height = prev.block_height + 1;
        // Mined last, because the hash covers all the fields set above.
        chain.push_back(mine(h));
    }
    return chain;
}

// Builds a private network around a freshly mined genesis. Since the vector starts there, a
// position in `headers` is also a height.
Synthetic synthetic(int count) {
    Synthetic s;
    BlockHeader genesis;
    genesis.version = 1;
    genesis.bits = 0x207fffff;
    genesis.timestamp = 1500000000;
    genesis = mine(genesis);
    s.params = zelvar::TestNet;
    // Taken after mining, as the nonce is part of the hash.
    s.params.GENESIS = zelvar::hash_header_hex(genesis);
    // Raises the limit to the bits used by `extend`, so that the twenty-minute exception asks for
    // exactly those bits.
    s.params.MAX_BITS = 0x207fffff;
    s.params.VERIFICATION_BLOCK_HEIGHT = 0;
    s.params.BITCOIN_CASH_FORK_BLOCK_HEIGHT = 1000000;
    // A fixed anchor describes the real network's headers and would mean nothing on this chain.
    s.params.asert_daa.anchor.reset();
    s.headers = extend({genesis}, count);
    return s;
}

// Stores heights 0 to `upto`. Genesis lies at the checkpoint and goes in first, with a proof; the
// rest is checked in full. As the range is half-open, `upto` + 1 is its end.
std::shared_ptr<Blockchain> synthetic_main(const DataDir& d, const Synthetic& s, int upto,
                                           zelvar::Clock clock = {}) {
    zelvar::read_blockchains(*d.config, s.params, std::move(clock));
    auto main = zelvar::find_blockchain(0);
    EXPECT_EQ(main->connect_chunk(0, chunk_bytes(s.headers, 0, 1), true), zelvar::CHUNK_ACCEPTED);
    EXPECT_EQ(main->connect_chunk(1, chunk_bytes(s.headers, 1, size_t(upto) + 1), false),
              zelvar::CHUNK_ACCEPTED);
    return main;
}

TEST(ChainSynthetic, OverlappingChunkStoresWhatLiesBeyondTheTip) {
    const Synthetic s = synthetic(60);
    const int tip = 30;
    {
        DataDir d;
        auto main = synthetic_main(d, s, tip);
        ASSERT_EQ(main->height(), tip);
        // Heights 25 to 50, of which the chain already holds 25 to 30. The known part must match,
        // and the twenty beyond the tip are added.
        const bytes chunk = chunk_bytes(s.headers, tip - 5, tip + 21);
        EXPECT_EQ(main->connect_chunk(tip - 5, chunk, false), zelvar::CHUNK_ACCEPTED);
        EXPECT_EQ(main->height(), tip + 20);
        EXPECT_EQ(main->read_header(tip + 20), s.headers[tip + 20]);
        // Adding headers above the tip replaces none that a reader may have seen, so the
        // generation stays at 0.
        EXPECT_EQ(main->generation(), 0u);
    }
    {
        DataDir d;
        auto main = synthetic_main(d, s, tip);
        // Another branch from tip - 1: it differs at our tip.
        auto other =
            extend(std::vector<BlockHeader>(s.headers.begin(), s.headers.begin() + tip), 21, 7);
        // Heights 25 to 29 agree with what is stored and height 30 does not. That is reported as a
        // fork, kept apart from a bad chunk, and stores nothing.
        EXPECT_EQ(main->connect_chunk(tip - 5, chunk_bytes(other, tip - 5, tip + 21), false),
                  zelvar::CHUNK_FORKS);
        EXPECT_EQ(main->height(), tip);
        // A chunk that fits but breaks a rule stores nothing.
        auto bad = chunk_bytes(s.headers, tip - 5, tip + 21);
        // The chunk starts at height 25, so ten records on is height 35. Bits begin at offset 72,
        // after the version, two hashes and the time: 4 + 32 + 32 + 4.
        bad[size_t(10) * 80 + 72] ^= 0x01; // bits of tip + 5
        EXPECT_EQ(main->connect_chunk(tip - 5, bad, false), zelvar::CHUNK_BAD);
        EXPECT_EQ(main->height(), tip);
    }
}

TEST(ChainSynthetic, FutureTimestampsAgainstTheClock) {
    const Synthetic s = synthetic(12);
    DataDir d;
    // The clock below reads this variable by reference, so assigning to it moves the chain's time
    // without a reload.
    double now = double(s.headers.back().timestamp);
    auto main = synthetic_main(d, s, 10, [&] { return now; });
    BlockHeader next = s.headers[11];
    // Two hours ahead of the clock is still accepted; one second more is not, and the log then
    // also hints at the system clock.
    for (int64_t ahead : {7200, 7201}) {
        now = double(next.timestamp - ahead);
        zelvar::test::VerboseCapture log;
        EXPECT_EQ(main->can_connect(next), ahead == 7200) << ahead;
        const std::string out = log.finish();
        EXPECT_EQ(contains(out, fmt::format("timestamp {} too far in the future", next.timestamp)),
                  ahead == 7201);
        EXPECT_EQ(contains(out, "check the system clock"), ahead == 7201);
    }
    // Brings the clock level with the header, so that it can now be stored and the next check has
    // height 11 to build on.
    now = double(next.timestamp);
    EXPECT_EQ(main->connect_chunk(11, chunk_bytes(s.headers, 11, 12), false),
              zelvar::CHUNK_ACCEPTED);
    // A header at the median time past connects nowhere.
    BlockHeader late = mine([&] {
        BlockHeader h = s.headers[11];
        h.block_height = 12;
        h.prev_block_hash = zelvar::header_hash(s.headers[11]);
        // A header must be later than the median, so being equal to it is already too early. The
        // edits come before mining because they change the hash.
        h.timestamp = uint32_t(main->get_median_time_past(11));
        return h;
    }());
    EXPECT_FALSE(main->can_connect(late));
    EXPECT_EQ(zelvar::can_connect(late), nullptr);
}

TEST(ChainSynthetic, GenerationMovesOnlyWhenAForkRestarts) {
    const Synthetic s = synthetic(40);
    DataDir d;
    auto main = synthetic_main(d, s, 20);
    // Keeps heights 0 to 14 and adds 15 to 17 with a salt of its own. The fork takes only 15 and
    // 16, too little work to displace a main chain that reaches 20.
    const auto branch =
        extend(std::vector<BlockHeader>(s.headers.begin(), s.headers.begin() + 15), 3, 9);
    auto fork = Blockchain::fork(main, branch[15]);
    fork->save_header(branch[16]);
    // Catch-up and appends on the main chain.
    ASSERT_EQ(main->connect_chunk(21, chunk_bytes(s.headers, 21, 30), false),
              zelvar::CHUNK_ACCEPTED);
    main->save_header(s.headers[30]);
    EXPECT_EQ(main->generation(), 0u);
    // Growth at the tip of either chain leaves both generations alone, as earlier answers remain
    // true.
    EXPECT_EQ(fork->generation(), 0u);

    // The fork starts again in place from another header at its base.
    const auto other =
        extend(std::vector<BlockHeader>(s.headers.begin(), s.headers.begin() + 15), 1, 11);
    // Restarting drops heights 15 and 16 and puts one different header at 15. Anything remembered
    // from this object may now be wrong, and the raised generation is how a holder can tell.
    fork->restart(other[15]);
    EXPECT_EQ(fork->generation(), 1u);
    EXPECT_EQ(fork->height(), 15);
    EXPECT_EQ(fork->read_header(15), other[15]);
    EXPECT_EQ(main->generation(), 0u);

    // A swap changes no object's answers.
    auto long_branch =
        extend(std::vector<BlockHeader>(s.headers.begin(), s.headers.begin() + 16), 20, 13);
    // The new branch shares heights 0 to 15 and runs from 16 to 35. Its twenty headers outweigh
    // the main chain's fifteen from 16 to 30, so connecting them causes a swap.
    auto second = Blockchain::fork(main, long_branch[16]);
    ASSERT_EQ(second->connect_chunk(17, chunk_bytes(long_branch, 17), false),
              zelvar::CHUNK_ACCEPTED);
    EXPECT_EQ(zelvar::find_blockchain(0), second);
    EXPECT_EQ(second->generation(), 0u);
    EXPECT_EQ(main->generation(), 0u);
    EXPECT_EQ(second->read_header(35), long_branch[35]);
    // The displaced object still answers with its own tip, which is why its generation need not
    // change.
    EXPECT_EQ(main->read_header(30), s.headers[30]);
}

// Around the checkpoint a proof stands in for the checks; without one nothing at or below it is
// taken.
TEST(ChainSynthetic, ProvenChunksAcrossTheCheckpoint) {
    Synthetic s = synthetic(30);
    // With the checkpoint at 10 the main file is created with empty records up to there, so the
    // chain reports height 10 before it holds a header.
    s.params.VERIFICATION_BLOCK_HEIGHT = 10;
    DataDir d;
    zelvar::read_blockchains(*d.config, s.params);
    auto main = zelvar::find_blockchain(0);
    ASSERT_EQ(main->height(), 10);
    EXPECT_EQ(main->connect_chunk(4, chunk_bytes(s.headers, 4, 11), false),
              zelvar::CHUNK_LACKED_PROOF);
    EXPECT_EQ(main->read_header(4), std::nullopt);
    // A proven chunk is stored unchecked, even one whose bits no rule would give.
    auto proven = s.headers;
    proven[12].bits = 0x207ffff0;
    // The chunk covers heights 4 to 15 and so crosses the checkpoint; the proof covers the part
    // above it as well.
    EXPECT_EQ(main->connect_chunk(4, chunk_bytes(proven, 4, 16), true), zelvar::CHUNK_ACCEPTED);
    EXPECT_EQ(main->height(), 15);
    EXPECT_EQ(main->read_header(12), proven[12]);
    // Heights 6 to 13 all lie within what is held. The chunk's header 12 differs from the stored
    // one, and the stored one stays.
    EXPECT_EQ(main->connect_chunk(6, chunk_bytes(s.headers, 6, 14), true), zelvar::CHUNK_ACCEPTED);
    EXPECT_EQ(main->read_header(12), proven[12]); // already held: nothing written
    // Without a proof, headers above the checkpoint are checked.
    auto wrong = s.headers;
    // Height 16 still links to the stored 15, so its bits are what breaks the rules.
    wrong[16].bits = 0x207ffff0;
    EXPECT_EQ(main->connect_chunk(16, chunk_bytes(wrong, 16, 17), false), zelvar::CHUNK_BAD);
    EXPECT_EQ(main->connect_chunk(16, chunk_bytes(s.headers, 16, 17), false),
              zelvar::CHUNK_ACCEPTED);

    // The catch-up marker names one server at a time.
    main->set_catch_up("a:1:s");
    // A release counts only when it names the holder. A different name returns false and leaves
    // the marker in place, so one server cannot end another's catch-up.
    EXPECT_FALSE(main->release_catch_up("b:1:s"));
    EXPECT_EQ(main->catch_up(), "a:1:s");
    EXPECT_TRUE(main->release_catch_up("a:1:s"));
    EXPECT_EQ(main->catch_up(), std::nullopt);
}

// Readers on another thread see each chain before or after a swap, never a mix.
TEST(ChainSynthetic, ReadersRunDuringSwaps) {
    const Synthetic s = synthetic(30);
    DataDir d;
    auto main = synthetic_main(d, s, 10);
    // The loop flag and the counter are the only variables of this function that both threads use;
    // the chains are reached through the registry.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            for (const auto& [base, chain] : zelvar::blockchains()) {
                const int h = chain->height();
                // Reading at height 10 or below stays in the range that the swaps rewrite, as the
                // branches begin at heights 3 to 8.
                const auto header = chain->read_header(std::min(h, 10));
                // The header and the hash come from two separate calls. They can agree only if a
                // swap between them leaves this object's answers unchanged.
                if (header &&
                    chain->get_hash(header->block_height) != zelvar::hash_header_hex(*header))
                    ADD_FAILURE() << "torn read at " << header->block_height;
            }
            reads++;
        }
    });
    // Each round a branch with one header more than ours from a higher point takes over.
    std::vector<BlockHeader> current(s.headers.begin(), s.headers.begin() + 11);
    // Each round keeps `base` headers and adds enough to end one longer than before. In the first,
    // 3 are kept and 9 added, so the tip moves from 10 to 11; six rounds take it to 16.
    for (int round = 0; round < 6; ++round) {
        const int base = 3 + round;
        // The salt changes with the round, so each branch differs from the one it replaces from
        // its first header on.
        current = extend(std::vector<BlockHeader>(current.begin(), current.begin() + base),
                         int(current.size()) - base + 1, uint32_t(20 + round));
        auto f = Blockchain::fork(zelvar::find_blockchain(0), current[size_t(base)]);
        // The fork holds only its first header so far. The rest gives it one header more than its
        // parent's side, which triggers the swap.
        ASSERT_EQ(f->connect_chunk(base + 1, chunk_bytes(current, size_t(base) + 1), false),
                  zelvar::CHUNK_ACCEPTED);
        ASSERT_EQ(zelvar::find_blockchain(0), f);
    }
    // The reader must be stopped and joined before the locals it refers to, and the data folder,
    // are destroyed.
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // After the last swap the main chain has to end in the newest branch, whose tip is height 16.
    EXPECT_EQ(zelvar::find_blockchain(0)->read_header(16), current[16]);
}

} // namespace
