// The seeded generator's known answers and the privacy coin chooser with a constant fee, so
// that the change of every case can be worked out by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "tests/fixtures/tx_builder.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/coinchooser.h"

using zelvar::Address;
using zelvar::CoinChooserPrivacy;
using zelvar::PRNG;
using zelvar::TransactionPtr;
using zelvar::TxInput;
using zelvar::TxOutput;
using zelvar::test::foreign_address;

namespace {

std::string hash_of(int i) { return fmt::format("{:064x}", 0x1000 + i); }

// The seed text of the coins (ff..ff, 0), (00..00, 1), (11..11, 2).
std::string known_seed() {
    return std::string(64, '0') + "1" + std::string(64, '1') + "2" + std::string(64, 'f') + "0";
}

std::vector<int64_t> draws(PRNG& p, int64_t start, int64_t end, int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(p.randint(start, end));
    return out;
}

TEST(PRNG, KnownAnswers) {
    const std::string seed = known_seed();
    EXPECT_EQ(zelvar::bh2u(zelvar::sha256(std::string_view(seed))),
              "73df955f876b33b19b320ba55f60ae475a74e94c6efe797a91df1368916268fe");
    {
        PRNG p{std::string_view(seed)};
        EXPECT_EQ(draws(p, 0, 10, 6), (std::vector<int64_t>{5, 3, 9, 5, 5, 7}));
    }
    {
        PRNG p{std::string_view(seed)};
        std::vector<int> list{0, 1, 2, 3, 4, 5, 6, 7};
        p.shuffle(list);
        EXPECT_EQ(list, (std::vector<int>{4, 1, 2, 7, 0, 5, 6, 3}));
    }
    {
        PRNG p{std::string_view(seed)};
        EXPECT_EQ(draws(p, 0, 1000, 4), (std::vector<int64_t>{663, 239, 667, 233}));
    }
}

TEST(PRNG, PoolIsTheHashChain) {
    const std::string seed = known_seed();
    const zelvar::bytes sha = zelvar::sha256(std::string_view(seed));
    const zelvar::bytes sha2 = zelvar::sha256(zelvar::byte_span(sha));
    PRNG p{std::string_view(seed)};
    zelvar::bytes got = p.get_bytes(30);
    const zelvar::bytes more = p.get_bytes(10); // crosses into the second hash
    got.insert(got.end(), more.begin(), more.end());
    zelvar::bytes expected = sha;
    expected.insert(expected.end(), sha2.begin(), sha2.begin() + 8);
    EXPECT_EQ(got, expected);
    // Byte draws and block draws share one pool.
    PRNG q{std::string_view(seed)};
    EXPECT_EQ(q.randint(0, 256), sha[0]);
    EXPECT_EQ(q.get_bytes(2), (zelvar::bytes{sha[1], sha[2]}));
}

TEST(PRNG, EmptyRangesAndChoice) {
    PRNG p{std::string_view("x")};
    EXPECT_EQ(p.randint(7, 7), 7);
    EXPECT_EQ(p.randint(7, 3), 7);
    EXPECT_EQ(p.randint(-5, -4), -5);
    EXPECT_THROW(p.randint(0, int64_t{1} << 56), zelvar::ValueError);
    const std::vector<std::string> one{"only"};
    EXPECT_EQ(p.choice(one), "only");
    // Ranges wider than a byte draw several bytes, big-endian.
    PRNG a{std::string_view(known_seed())};
    EXPECT_EQ(a.randint(0, 65536), 0x73df);
}

// ---------------------------------------------------------------------------------------------

constexpr int64_t F = 1000; // the constant fee

TxInput coin(const Address& a, int64_t value, int i, uint32_t n = 0) {
    TxInput t;
    t.prevout_hash = hash_of(i);
    t.prevout_n = n;
    t.type = zelvar::TxInType::p2pkh;
    t.address = a;
    t.value = value;
    return t;
}

TxOutput pay(int64_t value, uint32_t seed = 900) {
    return TxOutput{zelvar::TYPE_ADDRESS, foreign_address(seed), value};
}

std::vector<Address> change_addrs(int n) {
    std::vector<Address> out;
    for (int i = 0; i < n; ++i)
        out.push_back(foreign_address(500 + static_cast<uint32_t>(i)));
    return out;
}

TransactionPtr choose(const std::vector<TxInput>& coins, const std::vector<TxOutput>& outputs,
                      int n_change = 1) {
    CoinChooserPrivacy chooser;
    return chooser.make_tx(
        coins, outputs, change_addrs(n_change), [](size_t) { return F; }, 546);
}

// Outputs paying one of the change addresses.
std::vector<int64_t> change_of(const zelvar::Transaction& tx, int n_change = 1) {
    const auto addrs = change_addrs(n_change);
    std::vector<int64_t> out;
    for (const auto& o : tx.outputs())
        if (auto* a = std::get_if<Address>(&o.destination))
            if (std::find(addrs.begin(), addrs.end(), *a) != addrs.end())
                out.push_back(o.value);
    return out;
}

TEST(CoinChooser, ConstantFeeChange) {
    struct Row {
        const char* what;
        int64_t payment;
        int64_t change_before_rounding;
        std::vector<int64_t> change;
        int64_t dust_to_fee;
    } rows[] = {
        {"no trailing zeros, change below dust", 1234567, 545, {}, 545},
        {"no trailing zeros, change at dust", 1234567, 546, {546}, 0},
        {"round payment: change down to 100s", 1000000, 12345, {12300}, 0},
        {"round payment, 500,000 surplus", 1000000, 500000 - F, {499000}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const int64_t value = r.payment + F + r.change_before_rounding;
        auto tx = choose({coin(foreign_address(1), value, 1)}, {pay(r.payment)});
        EXPECT_EQ(change_of(*tx), r.change);
        EXPECT_EQ(tx->ephemeral.dust_to_fee, r.dust_to_fee);
        const int64_t kept = std::accumulate(r.change.begin(), r.change.end(), int64_t{0});
        EXPECT_EQ(tx->get_fee(), value - r.payment - kept);
        EXPECT_EQ(tx->outputs().size(), 1 + r.change.size());
    }
}

TEST(CoinChooser, OneAddressHoldingEnoughIsSpentWhole) {
    const Address A = foreign_address(1), B = foreign_address(2), C = foreign_address(3);
    std::vector<TxInput> coins{coin(B, 20000, 1),  coin(A, 400000, 2), coin(C, 30000, 3),
                               coin(A, 300000, 4), coin(A, 350000, 5), coin(B, 10000, 6)};
    auto tx = choose(coins, {pay(500000)});
    ASSERT_EQ(tx->inputs().size(), 3u);
    for (const auto& in : tx->inputs())
        EXPECT_EQ(std::get<Address>(*in.address), A);
    EXPECT_EQ(tx->input_value(), 1050000);
}

TEST(CoinChooser, LargeChangeIsSplitIntoRoundedOutputs) {
    // 1,000,000 paid, 50,000,000 surplus, three change addresses: over many seeds three
    // outputs, rounded to the allowed precisions (5 to 7 zeros; the last to 100s), none dust.
    for (int seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        const int64_t value = 1000000 + 50000000;
        auto tx = choose({coin(foreign_address(1), value, 100 + seed)}, {pay(1000000)}, 3);
        const auto change = change_of(*tx, 3);
        ASSERT_EQ(change.size(), 3u);
        const int64_t change_total = 50000000 - F;
        int64_t sum = 0;
        for (size_t i = 0; i < change.size(); ++i) {
            sum += change[i];
            EXPECT_GE(change[i], 546);
        }
        EXPECT_LE(sum, change_total);
        EXPECT_GE(sum, change_total - 99);
        // Outputs are in address order: the first two are randomised, the last is the rest.
        const auto& outs = tx->outputs();
        EXPECT_EQ(outs[1].value % 100000, 0) << outs[1].value;
        EXPECT_EQ(outs[2].value % 100000, 0) << outs[2].value;
        EXPECT_EQ(outs[3].value % 100, 0);
        const int64_t average = change_total / 3;
        // Drawn within ±30% of the average, then rounded to at most 10^7.
        EXPECT_GE(outs[1].value, average * 7 / 10 - 5000000);
        EXPECT_LE(outs[1].value, average * 13 / 10 + 5000000);
    }
}

TEST(CoinChooser, SmallChangeStaysInOneOutput) {
    // 3,000,000 paid: change up to 1.25 × 3,000,000 per output is not split.
    auto tx = choose({coin(foreign_address(1), 3000000 + 3700000 + F, 1)}, {pay(3000000)}, 3);
    EXPECT_EQ(change_of(*tx, 3), (std::vector<int64_t>{3700000}));
}

TEST(CoinChooser, ZeroValueOpReturnOutput) {
    // An OP_RETURN output's value 0 has no trailing-zero count to find.
    const TxOutput op = zelvar::OPReturn::output_for_stringdata("memo");
    auto tx = choose({coin(foreign_address(1), 100000, 1)}, {op, pay(50000)}, 3);
    EXPECT_EQ(tx->outputs().size(), 3u);
    EXPECT_EQ(change_of(*tx, 3), (std::vector<int64_t>{100000 - 50000 - F}));
}

TEST(CoinChooser, ZeroChangeOverSeveralOutputs) {
    // A fee that swallows everything once two outputs are needed: both draws are from the
    // empty range [0, 0) and the precision of 0 is asked for. Both answer 0.
    auto tx = zelvar::Transaction::from_io({coin(foreign_address(1), 100001000, 1)}, {pay(1000)});
    CoinChooserPrivacy chooser;
    chooser.p.emplace(std::string_view("seed"));
    const auto amounts =
        chooser.change_amounts(*tx, 3, [](size_t k) { return k == 1 ? 0 : int64_t{100000000}; });
    EXPECT_EQ(amounts, (std::vector<int64_t>{0, 0}));
}

TEST(CoinChooser, NotEnoughFunds) {
    EXPECT_THROW(choose({}, {pay(1000)}), zelvar::NotEnoughFunds);
    const std::vector<TxInput> coins{coin(foreign_address(1), 5000, 1),
                                     coin(foreign_address(2), 5000, 2)};
    EXPECT_THROW(choose(coins, {pay(9001)}), zelvar::NotEnoughFunds); // 10,000 < 9,001 + F
    EXPECT_NO_THROW(choose(coins, {pay(9000)}));
}

TEST(CoinChooser, UnneededBucketsAreStripped) {
    // Many small addresses and one that pays alone: the winner is the single address, and no
    // candidate keeps a bucket it does not need.
    std::vector<TxInput> coins;
    for (int i = 0; i < 8; ++i)
        coins.push_back(coin(foreign_address(10 + static_cast<uint32_t>(i)), 1000, i));
    coins.push_back(coin(foreign_address(99), 90000, 50));
    auto tx = choose(coins, {pay(60000)});
    ASSERT_EQ(tx->inputs().size(), 1u);
    EXPECT_EQ(tx->inputs()[0].value, 90000);
}

TEST(CoinChooser, SameCoinsSameTransaction) {
    std::vector<TxInput> coins;
    for (int i = 0; i < 12; ++i)
        coins.push_back(coin(foreign_address(static_cast<uint32_t>(i % 5)), 100000 + 7 * i, i));
    auto a = choose(coins, {pay(350000)}, 3);
    auto b = choose(coins, {pay(350000)}, 3);
    EXPECT_EQ(a->serialize(true), b->serialize(true));
    // Other coins, another draw: the seed comes from the coins.
    coins[0].prevout_hash = hash_of(77);
    auto c = choose(coins, {pay(350000)}, 3);
    // Whatever the draw, it spends whole addresses from the given coins and covers the payment:
    // every coin of a chosen address is an input, and no input comes from elsewhere.
    std::set<std::string> spent;
    int64_t total = 0;
    for (const auto& in : c->inputs()) {
        spent.insert(*in.prevout_hash);
        total += in.value.value_or(0);
    }
    ASSERT_EQ(spent.size(), c->inputs().size());
    EXPECT_GE(total, 350000);
    std::set<size_t> chosen_addresses;
    for (size_t i = 0; i < coins.size(); ++i)
        if (spent.contains(*coins[i].prevout_hash))
            chosen_addresses.insert(i % 5);
    size_t expected_inputs = 0;
    for (size_t i = 0; i < coins.size(); ++i)
        if (chosen_addresses.contains(i % 5)) {
            ++expected_inputs;
            EXPECT_TRUE(spent.contains(*coins[i].prevout_hash)) << "coin " << i;
        }
    EXPECT_EQ(c->inputs().size(), expected_inputs);
}

TEST(CoinChooser, TheSeedOrderOfOutpointTextsKeepsTheChoice) {
    // The seed joins hash and output number as text: output 10 sorts before output 9, and a
    // hash in capitals before the same in small letters. The choice and its change are pinned.
    const uint32_t numbers[] = {0, 9, 10, 99, 100, 4294967295u, 1, 12, 2};
    std::vector<TxInput> coins;
    for (int i = 0; i < 27; ++i) {
        TxInput c =
            coin(foreign_address(static_cast<uint32_t>(i % 6)), 40000 + 997 * i, 0, numbers[i % 9]);
        c.prevout_hash = fmt::format("{:064x}", 0xfab0 + i % 4);
        if (i % 5 == 0)
            std::transform(c.prevout_hash->begin(), c.prevout_hash->end(), c.prevout_hash->begin(),
                           [](char ch) { return std::toupper(ch); });
        coins.push_back(c);
    }
    CoinChooserPrivacy chooser;
    auto tx = chooser.make_tx(
        coins, {pay(230000)}, change_addrs(3),
        [](size_t size) { return static_cast<int64_t>(size); }, 546);
    std::string text;
    for (const auto& in : tx->inputs())
        text += fmt::format("{}:{} ", in.prevout_hash->substr(60), *in.prevout_n);
    text += "|";
    for (const auto& o : tx->outputs())
        text += fmt::format(" {}", o.value);
    EXPECT_EQ(text, "fab2:10 fab0:2 fab2:4294967295 FAB0:10 fab2:2 | 230000 38900");
}

TEST(CoinChooser, FeeGrowsWithChosenInputs) {
    // A size-based fee: 1 satoshi per byte. The fee must cover the inputs and the change.
    std::vector<TxInput> coins;
    for (int i = 0; i < 4; ++i)
        coins.push_back(coin(foreign_address(1), 10000, i));
    CoinChooserPrivacy chooser;
    auto tx = chooser.make_tx(
        coins, {pay(20000)}, change_addrs(1),
        [](size_t size) { return static_cast<int64_t>(size); }, 546);
    EXPECT_EQ(tx->inputs().size(), 4u);
    EXPECT_GE(tx->get_fee(), static_cast<int64_t>(tx->estimated_size()));
    EXPECT_LT(tx->get_fee(), static_cast<int64_t>(tx->estimated_size()) + 100);
}

} // namespace
