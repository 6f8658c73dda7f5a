// The pure parts of a fusion attempt: the random split of a value into outputs, the committed
// components, the waiting-queue texts, the check of server-named hosts and the escaping of
// server texts.

#include <cfenv>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelvar/chain/address.h"
#include "zelvar_plugins/quorral/fusion.h"
#include "zelvar_plugins/quorral/pedersen.h"

namespace {

using namespace zelvar;
using namespace zelvar::plugins::quorral;

// The fixed seed keeps the draws repeatable from run to run. The properties are checked over many
// draws because each single split is random.
TEST(FusionOutputs, SplitsSumExactlyAndRespectTheBounds) {
    std::mt19937_64 rng(7);
    struct Shape {
        int64_t amount, scale, offset;
        int max_count;
        bool extra;
    };
    // Some shapes cannot reach max_count. For 50000, five outputs of at least 10034 would need
    // 50170, so four is the most; for 25000, three would need 30102, so two is the most.
    const std::vector<Shape> shapes = {
        {3000000, 250000, 10034, 17, false}, {3000000, 20000, 10034, 17, true},
        {50000, 1000000, 10034, 5, false},   {1000000000, 100000000, 10170, 30, false},
        {25000, 100, 10034, 3, false},
    };
    for (const Shape& s : shapes) {
        int made = 0;
        for (int draw = 0; draw < 2000; ++draw) {
            auto outs =
                random_outputs_for_tier(rng, s.amount, s.scale, s.offset, s.max_count, s.extra);
            // A draw without a result is a permitted outcome, so it is skipped and not counted as
            // a failure.
            if (!outs)
                continue;
            ++made;
            int64_t sum = 0;
            for (int64_t v : *outs) {
                ASSERT_GE(v, s.offset) << s.amount << "/" << s.scale;
                sum += v;
            }
            ASSERT_EQ(sum, s.amount) << s.scale;
            // The extra change output comes on top of the limit: 17 allows 18 outputs when extra
            // is set.
            ASSERT_LE(outs->size(), static_cast<size_t>(s.max_count + (s.extra ? 1 : 0)));
        }
        // Without this check a shape whose draws all came back empty would pass with nothing
        // tested.
        EXPECT_GT(made, 0) << s.amount << "/" << s.scale;
    }
    // Many small outputs only with the extra change; nothing below the offset.
    EXPECT_FALSE(random_outputs_for_tier(rng, 3000000, 100, 10034, 3));
    // The amount is one below the offset, so not even a single output can be made.
    EXPECT_FALSE(random_outputs_for_tier(rng, 10033, 100000, 10034, 3));
    auto with_change = random_outputs_for_tier(rng, 3000000, 100, 10034, 3, true);
    ASSERT_TRUE(with_change);
    // Three outputs, the full max_count, plus the change that takes up the remainder.
    EXPECT_EQ(with_change->size(), 4u);
}

TEST(FusionOutputs, RoundsHalfToEvenInAnyRoundingMode) {
    int saved = std::fegetround();
    // Under this mode a rounding that followed the current setting would turn 2.5 into 3 and 3.2
    // into 4, so the expected 2 and 3 show that the mode is not used.
    std::fesetround(FE_UPWARD);
    for (auto [in, out] : std::vector<std::pair<long double, long double>>{
             {0.5L, 0}, {1.5L, 2}, {2.5L, 2}, {-0.5L, 0}, {3.2L, 3}})
        EXPECT_EQ(round_half_even(in), out) << static_cast<double>(in);
    // The function must also leave the caller's mode as it found it.
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    // The mode belongs to the thread, so later tests would inherit it if it were not put back.
    std::fesetround(saved);
}

// Gives a repeatable public key from a secret with the small value b. Pass a nonzero b, since zero
// is not a valid private key.
bytes key_of(uint8_t b) {
    bytes secret(32, 0);
    secret[31] = b;
    return encode_point(ecc().pubkey_create(secret));
}

TEST(FusionComponents, CommitmentsAddUpToTheExcessFee) {
    std::vector<FusionInput> inputs = {
        {std::string(63, 'a') + "1", 0, key_of(1), 500000},
        {std::string(63, 'b') + "2", 3, key_of(2), 300000},
    };
    bytes hash(20, 0x33);
    std::vector<std::pair<int64_t, Address>> outputs = {
        {400000, Address(hash, Address::ADDR_P2PKH)}, {390000, Address(hash, Address::ADDR_P2PKH)}};
    // Three blanks join two inputs and two outputs, which makes the seven components expected
    // below.
    GeneratedComponents gen = gen_components(3, inputs, outputs, 1000);
    ASSERT_EQ(gen.components.size(), 7u);
    // 800000 in, 790000 out, less 2 × 141 and 2 × 34 of component fees.
    EXPECT_EQ(gen.excess_fee, 800000 - 790000 - 282 - 68);
    std::vector<bytes> points;
    for (const bytes& c : gen.commitments) {
        pb::InitialCommitment ic;
        ASSERT_TRUE(ic.ParseFromArray(c.data(), static_cast<int>(c.size())));
        points.push_back(bytes(ic.amount_commitment().begin(), ic.amount_commitment().end()));
    }
    // Pedersen commitments add: the sum of the points commits to the sum of the amounts under the
    // sum of the nonces. Inputs count as positive, outputs as negative and blanks as zero, each
    // less its fee, so the total is 9650.
    EXPECT_EQ(add_commitments(points), PEDERSEN().commit(gen.excess_fee, gen.total_nonce));
    EXPECT_TRUE(std::is_sorted(gen.commitments.begin(), gen.commitments.end()));
    // Sorted as a copy, because the loop below needs gen.positions in its original order. The
    // comparison proves a permutation, with no gap and no duplicate.
    std::vector<size_t> positions = gen.positions;
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
    // The input's txid goes in natural order.
    for (size_t i = 0; i < gen.components.size(); ++i) {
        pb::Component c;
        ASSERT_TRUE(
            c.ParseFromArray(gen.components[i].data(), static_cast<int>(gen.components[i].size())));
        if (gen.positions[i] == 0) {
            // Position 0 is the first input, whose txid text ends in "a1". The bytes are stored
            // reversed, so that byte comes first. The cast is needed where char is signed, as 0xa1
            // would otherwise read as -95.
            EXPECT_EQ(static_cast<uint8_t>(c.input().prev_txid()[0]), 0xa1);
        }
    }
}

TEST(FusionQueue, TierStatusTexts) {
    auto update = [](std::vector<std::tuple<uint64_t, uint32_t, uint32_t, int>> rows) {
        pb::TierStatusUpdate u;
        for (auto [tier, players, min, remaining] : rows) {
            auto& s = (*u.mutable_statuses())[tier];
            s.set_players(players);
            s.set_min_players(min);
            // A negative value leaves the optional field unset, which is how a row says that its
            // tier has no start time.
            if (remaining >= 0)
                s.set_time_remaining(static_cast<uint32_t>(remaining));
        }
        return u;
    };
    struct Case {
        const char* name;
        pb::TierStatusUpdate u;
        std::string text;
    };
    // Amounts in the smallest unit; the texts show them as 0.01, 1. and 1.5.
    std::vector<int64_t> sorted = {1000000, 100000000, 150000000};
    // The headline prefers a start time, then a full tier, then the best fill: 2 of 4 players
    // gives 50%. Tier 7 is not in the sorted list, yet its 3 seconds set the headline while its
    // name is left out. A minimum of zero gives 0% and no division. Listed tiers without a status
    // go under Queued.
    std::vector<Case> cases = {
        {"fill", update({{1000000, 1, 4, -1}, {100000000, 2, 4, -1}, {150000000, 1, 4, -1}}),
         "50% full. Tiers: 0.01, [1.], 1.5"},
        {"start time first",
         update({{1000000, 1, 4, -1}, {100000000, 3, 4, 12}, {150000000, 3, 4, -1}}),
         "Starting in 12s. Tiers: **1.**, 0.01, [1.5]"},
        {"full", update({{1000000, 4, 4, -1}, {100000000, 1, 4, -1}}),
         "Starting soon. Tiers: [0.01], 1. Queued: 1.5"},
        {"unregistered tier counts", update({{1000000, 1, 4, -1}, {7, 5, 5, 3}}),
         "Starting in 3s. Tiers: 0.01 Queued: 1., 1.5"},
        {"nothing known", update({}), "Queued: 0.01, 1., 1.5"},
        {"no minimum", update({{1000000, 3, 0, -1}}), "0% full. Tiers: 0.01 Queued: 1., 1.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queue_status_text(sorted, c.u, false), c.text) << c.name;
    // With the last argument true, an update in which no tier has a start time is an error; the
    // next line adds 9 seconds and passes.
    EXPECT_THROW(queue_status_text(sorted, update({{1000000, 1, 4, -1}}), true), FusionError);
    EXPECT_NO_THROW(queue_status_text(sorted, update({{1000000, 1, 4, 9}}), true));
}

TEST(FusionHosts, ServerNamedCovertHosts) {
    // Covers loopback, private, link-local, unspecified and multicast addresses, an IPv4 address
    // wrapped in IPv6, localhost in other spellings, and names that are empty or hold characters a
    // host name may not have.
    for (const char* host :
         {"127.0.0.1",   "::1",         "[::1]",   "10.1.2.3",        "172.16.0.1",
          "192.168.1.1", "169.254.1.1", "fe80::1", "fd00::1",         "0.0.0.0",
          "::",          "224.0.0.1",   "ff02::1", "::ffff:10.0.0.1", "localhost",
          "a.localhost", "LOCALHOST.",  "",        "bad host",        "under\x01score",
          "exa$mple.org"})
        EXPECT_FALSE(is_public_covert_host(host)) << host;
    for (const char* host : {"example.org", "8.8.8.8", "2001:db8::1", "172.32.0.1",
                             "expyuzz4wqqyqhjn.onion", "covert.example.org."})
        EXPECT_TRUE(is_public_covert_host(host)) << host;
}

TEST(FusionServerText, EscapedAndCut) {
    EXPECT_EQ(sanitize_server_text("plain text"), "plain text");
    EXPECT_EQ(sanitize_server_text("a\nb\x1b[31m"), "a\\x0ab\\x1b[31m");
    // These are valid characters, but they change the direction of displayed text, so they are
    // escaped by code point.
    EXPECT_EQ(sanitize_server_text("x\u202ey\u2066z"), "x\\u202ey\\u2066z");
    // Bytes that are not valid UTF-8 are escaped one by one, while the valid accented letter below
    // is left as it is.
    EXPECT_EQ(sanitize_server_text("\xff\xfe"), "\\xff\\xfe");
    EXPECT_EQ(sanitize_server_text("caf\u00e9"), "caf\u00e9");
    EXPECT_EQ(sanitize_server_text(std::string(500, 'q')), std::string(200, 'q'));
    EXPECT_EQ(error_kind(FusionError("x")), "FusionError");
    // The kind is the bare type name, without the std namespace.
    EXPECT_EQ(error_kind(std::logic_error("x")), "logic_error");
    EXPECT_EQ(error_kind(std::bad_alloc()), "bad_alloc");
}

} // namespace
