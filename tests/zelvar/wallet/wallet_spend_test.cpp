// Spending from a wallet: spendable coins, completing own inputs, the change-address order,
// change reservations, "max" spends and the fee-rate ceiling, construction (lock time, BIP 69
// order, the hooks) and determinism across two wallets opened from the same file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/wallet.h"

using zelvar::Abstract_Wallet;
using zelvar::Address;
using zelvar::Coin;
using zelvar::json;
using zelvar::PaymentOutput;
using zelvar::SpendMax;
using zelvar::TransactionPtr;
using zelvar::TxInput;
using zelvar::WalletStorage;
using zelvar::test::foreign_address;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TxBuilder;

namespace {

// The test kind with signing slots (its key as the signer name) and a change chain that grows
// on demand, as a deterministic kind's does.
class SpendWallet : public TestDeterministicWallet {
  public:
    using TestDeterministicWallet::TestDeterministicWallet;

    // Loads a new wallet object from whatever the given storage holds. Calling it again on the
    // storage of a wallet that has saved its state gives a second, independent wallet over the
    // same data, which is how the reopening tests work.
    static std::shared_ptr<SpendWallet> open(std::shared_ptr<WalletStorage> storage) {
        auto w = std::make_shared<SpendWallet>(std::move(storage));
        w->load_from_storage();
        return w;
    }
    // Starts from fresh storage with a chosen height. LockTimeAndOrder relies on that height: 100
    // becomes the lock time, while -1 stands for an unknown height and gives 0.
    static std::shared_ptr<SpendWallet> make(int stored_height = 100) {
        auto storage =
            std::make_shared<WalletStorage>(std::filesystem::path("spend_wallet"), false, true);
        storage->put("stored_height", stored_height);
        // The tests index receiving addresses up to recv[11], so the limit must leave at least
        // twelve of them after synchronize().
        storage->put("gap_limit", 20);
        auto w = open(storage);
        w->synchronize();
        // Several tests open another wallet on this storage, so the addresses are written to it
        // before the wallet is handed out.
        w->save_addresses();
        return w;
    }

    // Finds the chain and position of the address, derives the key there and attaches it as for an
    // imported key. The address must belong to one of the two chains: std::get throws if
    // get_address_index returns another alternative of its variant.
    void add_input_sig_info(TxInput& txin, const Address& address) const override {
        const auto [change, index] = std::get<std::pair<bool, int>>(get_address_index(address));
        // This override is const but derive_pubkeys is not, hence the cast. One key per address is
        // enough here, so the first is taken.
        const std::string key =
            const_cast<SpendWallet*>(this)->derive_pubkeys(change ? 1 : 0, index).front();
        zelvar::sig_info::imported_key(txin, zelvar::PublicKey::from_string(key));
    }
    // Lets reservations run past the end of the derived change chain;
    // ReservationSkipsLabelledReservedAndUsed asks for twenty addresses and depends on it.
    std::optional<Address> create_new_change_address() override {
        return chain.create_new_address(true);
    }
};

// A wallet of fixed addresses without a change chain, like an imported one.
class AddressOnlyWallet : public Abstract_Wallet {
  public:
    explicit AddressOnlyWallet(std::vector<Address> addresses)
        : Abstract_Wallet(
              std::make_shared<WalletStorage>(std::filesystem::path("plain"), false, true)),
          addresses_(std::move(addresses)) {}
    // The fixed list is the wallet's whole address set. No change addresses are supplied, so
    // reservations come back empty and change has to go to one of these.
    std::vector<Address> get_receiving_addresses() const override { return addresses_; }

  private:
    std::vector<Address> addresses_;
};

// Fixed bytes: the draw is `value` (big-endian in the last byte).
class FixedRandom : public zelvar::RandomSource {
  public:
    explicit FixedRandom(uint8_t value) : value_(value) {}
    // Zeroes the buffer before setting its last byte, so the result does not depend on what the
    // caller left there. With value 1 a four-byte buffer becomes 00 00 00 01. An empty span is
    // left alone because back() is undefined on it, but the call still counts.
    void fill(std::span<uint8_t> out) override {
        std::fill(out.begin(), out.end(), 0);
        if (!out.empty())
            out.back() = value_;
        ++calls;
    }
    // Lets a test check how many draws were made as well as what they led to.
    int calls = 0;

  private:
    uint8_t value_;
};

// The constant fee passed to most spends. It is independent of the transaction's size, so expected
// change can be worked out by hand.
constexpr int64_t F = 1000;

// Builds a coin record by hand without funding a wallet, so a test can offer a coin at an address
// the wallet does not own, or one whose value is wrong on purpose.
Coin coin_of(const Address& address, int64_t value, const std::string& hash, uint32_t n) {
    return Coin{address, value, hash, n, 50, false, false, std::nullopt};
}

size_t ins_count(const zelvar::Transaction& tx) { return tx.inputs().size(); }

// Pads to the 64 hex digits of a transaction hash. Different numbers give different hashes: 99 is
// 0x63, so its hash ends in abc063. The fixture counts up from 0, and hand-made coins use 99 and
// 500 to stay clear of it.
std::string outside_hash(int i) { return fmt::format("{:064x}", 0xabc000 + i); }

class SpendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config =
            zelvar::SimpleConfig::create(json{{"zelvar_path", (dir / "data").string()}}, {},
                                         [] { return std::optional<std::filesystem::path>(); });
        w = SpendWallet::make();
        // These are copies taken at the start. Addresses derived later do not appear in them, so a
        // test that grows the chain must ask the wallet again.
        recv = w->get_receiving_addresses();
        change = w->get_change_addresses();
    }

    // One transaction paying `values` to `address` at `height`.
    std::string fund(Abstract_Wallet& wallet, const Address& address,
                     const std::vector<int64_t>& values, int height = 50) {
        TxBuilder b;
        // Each call spends a different outside output, so two fundings with the same address and
        // values still have different transaction ids.
        b.add_p2pkh_input(outside_hash(next_hash++), 0, zelvar::test::test_pubkey(3));
        for (int64_t v : values)
            b.add_output(address, v);
        // The callback takes a whole history rather than one new entry, so the existing entries
        // are read first and the new one appended. Funding the same address twice therefore keeps
        // both transactions.
        auto hist = wallet.get_address_history(address);
        hist.emplace_back(b.txid(), height);
        // The history names the transaction first, then the transaction itself is delivered, and
        // the proof, if there is one, comes last.
        wallet.receive_history_callback(address, hist, {});
        wallet.receive_tx_callback(b.txid(), b.build(), height);
        // Mined means proven here: only a proof makes the coins confirmed.
        if (height > 0)
            wallet.add_verified_tx(b.txid(), {height, 1600000000, 1}, zelvar::BlockHeader{});
        return b.txid();
    }

    // No address filter and no confirmed-only request, so unconfirmed coins are included unless
    // the configuration says otherwise.
    std::vector<Coin> coins() { return w->get_spendable_coins(std::nullopt, *config); }

    // The default seed 900 is the payee that change_paid() leaves out. A payment made with another
    // seed would be counted there as change.
    static PaymentOutput pay(int64_t value, uint32_t seed = 900) {
        return PaymentOutput{zelvar::TYPE_ADDRESS, foreign_address(seed), value};
    }
    // Carries the SpendMax marker in place of an amount; the wallet works out the value from the
    // coins, the other outputs and the fee.
    static PaymentOutput pay_max(uint32_t seed = 901) {
        return PaymentOutput{zelvar::TYPE_ADDRESS, foreign_address(seed), SpendMax{}};
    }

    // The addresses paid other than the payee foreign_address(900).
    static std::vector<Address> change_paid(const zelvar::Transaction& tx) {
        // Outputs whose destination is not an address are passed over, since get_if returns null
        // for them.
        std::vector<Address> out;
        for (const auto& o : tx.outputs())
            if (auto* a = std::get_if<Address>(&o.destination); a && *a != foreign_address(900))
                out.push_back(*a);
        // The transaction orders its outputs by value, which says nothing about the order in which
        // change addresses were chosen. Sorting by address gives a list that can be compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first so that it is destroyed last, after the configuration whose data path lies
    // inside it.
    zelvar::test::TempDir dir;
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::shared_ptr<SpendWallet> w;
    std::vector<Address> recv, change;
    int next_hash = 0;
};

// ---------------------------------------------------------------------------------------------
// Fees, coins, inputs

TEST(SpendFees, RelayFeeAndDust) {
    // A missing or zero server fee falls back to 5,000. Other values are used as they are up to a
    // cap of 50,000, so 90,000 comes back as 50,000.
    struct Row {
        std::optional<int64_t> server;
        int64_t expected;
    } rows[] = {{std::nullopt, 5000}, {0, 5000}, {1000, 1000}, {50000, 50000}, {90000, 50000}};
    for (const Row& r : rows)
        EXPECT_EQ(Abstract_Wallet::relayfee(r.server), r.expected);
    // 546 is the smallest change worth an output; DustChangeGoesToTheFee leaves 545, one below it.
    EXPECT_EQ(Abstract_Wallet::dust_threshold(nullptr), 546);
}

TEST_F(SpendTest, SpendableCoins) {
    fund(*w, recv[0], {1000}, 50);
    fund(*w, recv[1], {2000}, 0); // unconfirmed
    fund(*w, recv[2], {3000}, 50);
    // The frozen 3,000 is confirmed like the 1,000, so its absence from all the lists below is due
    // to the freeze alone.
    w->set_frozen_state({recv[2]}, true);
    auto values = [](const std::vector<Coin>& cs) {
        std::vector<int64_t> v;
        for (const auto& c : cs)
            v.push_back(c.value);
        // The order in which the wallet returns coins is not part of this check.
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(values(coins()), (std::vector<int64_t>{1000, 2000}));
    // The third argument asks for confirmed coins, which drops the 2,000 received at height 0.
    EXPECT_EQ(values(w->get_spendable_coins(std::nullopt, *config, true)),
              (std::vector<int64_t>{1000}));
    EXPECT_EQ(values(w->get_spendable_coins(std::vector<Address>{recv[1]}, *config)),
              (std::vector<int64_t>{2000}));
    // The configuration key has the same effect as that argument when the caller leaves it out.
    config->set_key("confirmed_only", true, false);
    EXPECT_EQ(values(coins()), (std::vector<int64_t>{1000}));
}

TEST_F(SpendTest, AddInputInfo) {
    const std::string h = fund(*w, recv[3], {7000, 8000});
    // The record claims a value of 1 although output 1 of the funding transaction pays 8,000, so
    // the check on the value shows which source wins.
    const Coin own = coin_of(recv[3], 1, h, 1);
    const TxInput in = w->add_input_info(own);
    EXPECT_EQ(in.type, zelvar::TxInType::p2pkh);
    EXPECT_EQ(in.value, 8000); // from the address's received coins, not the record
    EXPECT_EQ(in.prevout_hash, h);
    EXPECT_EQ(in.prevout_n, 1u);
    ASSERT_TRUE(in.x_pubkeys);
    // The key comes from the receiving chain at index 3, matching recv[3], by way of
    // SpendWallet::add_input_sig_info.
    EXPECT_EQ(*in.x_pubkeys, std::vector<std::string>{zelvar::bh2u(w->pubkey_at(0, 3))});
    // One empty string is one signature slot that has not been filled yet.
    EXPECT_EQ(in.signatures, std::vector<std::string>{""});

    // The wallet has received nothing at this address, so the value of the record stands and no
    // key can be attached.
    const Coin foreign = coin_of(foreign_address(4), 555, outside_hash(99), 0);
    const TxInput f = w->add_input_info(foreign);
    EXPECT_EQ(f.type, zelvar::TxInType::p2pkh); // from the address form, for size estimates
    EXPECT_EQ(f.value, 555);
    EXPECT_FALSE(f.x_pubkeys);

    // This form completes an input in place. No value is set beforehand, so the 7,000 can only
    // come from output 0 of the funding transaction.
    TxInput record;
    record.prevout_hash = h;
    record.prevout_n = 0;
    record.address = recv[3];
    w->add_input_info(record);
    EXPECT_EQ(record.value, 7000);
    EXPECT_TRUE(record.x_pubkeys);
}

// A spend completes the coins it chooses as add_input_info completes them, and its fee (paid by
// size, the change rounded down into it) covers those completed inputs: coins of many addresses,
// most of them left.
TEST_F(SpendTest, ChosenCoinsAreCompletedAsAddInputInfoDoes) {
    // The offsets cancel out, so each address holds exactly 90,000 and the eight hold 720,000.
    // Even the 300,000 payment leaves coins over, which the check on the input count needs.
    for (size_t i = 0; i < 8; ++i)
        fund(*w, recv[i], {40000 + int64_t(i), 30000, 20000 - int64_t(i)});
    config->set_key("fee_per_kb", 1000, false);
    const std::vector<Coin> all = coins();
    for (const int64_t amount : {25000, 90000, 300000}) {
        SCOPED_TRACE(amount);
        auto tx = w->make_unsigned_transaction(all, {pay(amount)}, *config);
        ASSERT_LT(tx->inputs().size(), all.size());
        for (const TxInput& in : tx->inputs()) {
            // The previous hash and output number together identify a coin; values and addresses
            // may repeat.
            const auto coin = std::find_if(all.begin(), all.end(), [&](const Coin& c) {
                return c.prevout_hash == in.prevout_hash && c.prevout_n == in.prevout_n;
            });
            ASSERT_NE(coin, all.end());
            const TxInput full = w->add_input_info(*coin);
            EXPECT_EQ(in.type, full.type);
            EXPECT_EQ(in.value, full.value);
            EXPECT_EQ(in.x_pubkeys, full.x_pubkeys);
            EXPECT_EQ(in.pubkeys, full.pubkeys);
            EXPECT_EQ(in.signatures, full.signatures);
            EXPECT_EQ(in.num_sig, full.num_sig);
        }
        // Not an equality: rounding the change down adds a little to the fee, as can change too
        // small to pay out.
        EXPECT_GE(tx->get_fee(), config->estimate_fee(int64_t(tx->estimated_size())));
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(SpendTest, ConstantFeeChangeToTheDefaultChangeAddress) {
    // 600,000 + 413,345 - 1,000,000 - 1,000 leaves 12,345 of change. The 5,000 on the other
    // address is there to show that coins not needed are left out.
    fund(*w, recv[0], {600000, 413345});
    fund(*w, recv[1], {5000});
    auto tx = w->make_unsigned_transaction(coins(), {pay(1000000)}, *config, F);
    // recv[0] alone suffices; change 12,345 is rounded down to 12,300.
    EXPECT_EQ(tx->inputs().size(), 2u);
    EXPECT_EQ(change_paid(*tx), std::vector<Address>{change[0]});
    // The 45 is what rounding 12,345 down to 12,300 gives up.
    EXPECT_EQ(tx->get_fee(), F + 45);
    EXPECT_EQ(tx->outputs()[0].value, 12300); // BIP 69: smaller value first
}

TEST_F(SpendTest, DustChangeGoesToTheFee) {
    // Sized so that exactly 545 is left after the payment and the fee, one short of the dust
    // threshold. No change output is made and the fee becomes 1,545.
    fund(*w, recv[0], {1234567 + F + 545});
    auto tx = w->make_unsigned_transaction(coins(), {pay(1234567)}, *config, F);
    EXPECT_EQ(tx->outputs().size(), 1u);
    EXPECT_EQ(tx->ephemeral.dust_to_fee, 545);
    EXPECT_EQ(tx->get_fee(), F + 545);
}

TEST_F(SpendTest, MaxSpend) {
    fund(*w, recv[0], {300000, 200000});
    fund(*w, recv[1], {100000});
    // A max output takes what is left after the fixed payment and the fee, so all three coins go
    // in: 600,000 - 50,000 - 1,000 = 549,000, with no change. The smaller fixed payment sorts
    // before it.
    auto tx = w->make_unsigned_transaction(coins(), {pay(50000), pay_max()}, *config, F);
    EXPECT_EQ(tx->inputs().size(), 3u);
    ASSERT_EQ(tx->outputs().size(), 2u);
    EXPECT_EQ(tx->outputs()[1].destination, zelvar::Destination(foreign_address(901)));
    EXPECT_EQ(tx->outputs()[1].value, 600000 - 50000 - F);
    EXPECT_EQ(tx->get_fee(), F);
}

TEST_F(SpendTest, Failures) {
    EXPECT_THROW(w->make_unsigned_transaction({}, {pay(1000)}, *config, F), zelvar::NotEnoughFunds);
    fund(*w, recv[0], {10000});
    // 9,001 plus the fee of 1,000 is 10,001, one more than the wallet holds.
    EXPECT_THROW(w->make_unsigned_transaction(coins(), {pay(9001)}, *config, F),
                 zelvar::NotEnoughFunds);
    // With two max outputs there is no single remainder to assign, so this is reported as its own
    // error and not as missing funds.
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] {
                  w->make_unsigned_transaction(coins(), {pay_max(1), pay_max(2)}, *config, F);
              }),
              "More than one output set to spend max");
    // A max output would get 10,000 - 8,454 - 1,000 = 546: still sendable; one less is not.
    EXPECT_NO_THROW(w->make_unsigned_transaction(coins(), {pay(8454), pay_max()}, *config, F));
    EXPECT_THROW(w->make_unsigned_transaction(coins(), {pay(8455), pay_max()}, *config, F),
                 zelvar::NotEnoughFunds);
    // Here the fixed payment alone exceeds the 10,000 available, so the remainder for the max
    // output would be negative.
    EXPECT_THROW(w->make_unsigned_transaction(coins(), {pay(20000), pay_max()}, *config, F),
                 zelvar::NotEnoughFunds);
}

TEST_F(SpendTest, FeeRateCeiling) {
    fund(*w, recv[0], {1000000});
    // A first spend is made just to learn the size. The later ones have the same single input and
    // single output, so the estimate holds for them too.
    const auto size =
        w->make_unsigned_transaction(coins(), {pay_max()}, *config, F)->estimated_size();
    // The ceiling is 50 per byte and inclusive: a fee of exactly 50 times the size passes, and one
    // unit more is refused.
    const auto fee = static_cast<int64_t>(50 * size);
    auto tx = w->make_unsigned_transaction(coins(), {pay_max()}, *config, fee);
    EXPECT_EQ(tx->get_fee(), fee);
    EXPECT_THROW(w->make_unsigned_transaction(coins(), {pay_max()}, *config, fee + 1),
                 zelvar::ExcessiveFee);
    // The fee function form and the configuration's rate are used as they come.
    auto by_size = w->make_unsigned_transaction(
        coins(), {pay_max()}, *config,
        std::function<int64_t(size_t)>([](size_t s) { return static_cast<int64_t>(2 * s); }));
    EXPECT_EQ(by_size->get_fee(), static_cast<int64_t>(2 * size));
    config->set_key("fee_per_kb", 3000, false);
    // With no fee argument the rate set just above decides, applied to the same size.
    auto by_rate = w->make_unsigned_transaction(coins(), {pay_max()}, *config);
    EXPECT_EQ(by_rate->get_fee(), config->estimate_fee(static_cast<int64_t>(size)));
}

TEST_F(SpendTest, LockTimeAndOrder) {
    for (int i = 0; i < 4; ++i)
        fund(*w, recv[static_cast<size_t>(i)], {40000, 30000 + i});
    // The payments and fee come to 241,150, while each address holds about 70,000. Three addresses
    // fall short, so all four and their eight coins are needed. That gives the order checks below
    // enough inputs to mean something.
    auto tx = w->make_unsigned_transaction(coins(), {pay(150000), pay(150, 902), pay(90000, 903)},
                                           *config, F);
    EXPECT_EQ(ins_count(*tx), 8u);
    // Equal to the stored height that SpendWallet::make() puts into the storage by default.
    EXPECT_EQ(tx->locktime(), 100u);
    const auto& ins = tx->inputs();
    EXPECT_TRUE(std::is_sorted(ins.begin(), ins.end(), [](const TxInput& a, const TxInput& b) {
        // Outputs of one funding transaction share a hash, so the output number has to break the
        // tie.
        return std::tie(a.prevout_hash, a.prevout_n) < std::tie(b.prevout_hash, b.prevout_n);
    }));
    const auto& outs = tx->outputs();
    for (size_t i = 1; i < outs.size(); ++i) {
        // Outputs compare by value first and by script when values are equal, so the script
        // matters just for ties.
        const auto ka =
            std::make_pair(outs[i - 1].value, zelvar::to_script(outs[i - 1].destination));
        const auto kb = std::make_pair(outs[i].value, zelvar::to_script(outs[i].destination));
        EXPECT_LE(ka, kb);
    }

    // A wallet that does not know the chain height cannot name one as lock time, so it must fall
    // back to 0.
    auto unknown_height = SpendWallet::make(-1);
    fund(*unknown_height, unknown_height->get_receiving_addresses()[0], {50000});
    auto tx2 = unknown_height->make_unsigned_transaction(
        unknown_height->get_spendable_coins(std::nullopt, *config), {pay(10000)}, *config, F);
    EXPECT_EQ(tx2->locktime(), 0u);
}

TEST_F(SpendTest, SameFileSameTransaction) {
    for (int i = 0; i < 6; ++i)
        fund(*w, recv[static_cast<size_t>(i)], {110000 + i, 90000, 70000 - i});
    // The second wallet sees the coins only through the storage, so the transactions have to be
    // saved before it is opened.
    w->save_transactions(false);
    auto w2 = SpendWallet::open(w->storage_ptr());
    const auto c1 = coins();
    const auto c2 = w2->get_spendable_coins(std::nullopt, *config);
    ASSERT_EQ(c1.size(), c2.size());
    const std::vector<PaymentOutput> outs{pay(640000), pay(5000, 902)};
    // The change address is given, so any difference between the two results would have to come
    // from how coins are chosen or ordered.
    auto a = w->make_unsigned_transaction(c1, outs, *config, F, change[4], false);
    auto b = w2->make_unsigned_transaction(c2, outs, *config, F, change[4], false);
    // 646,000 is needed and the largest coin is 110,005, so at least six inputs are used and there
    // is a real choice to repeat.
    EXPECT_GT(a->inputs().size(), 3u);
    EXPECT_EQ(a->serialize(), b->serialize());
    // Spending again from the first wallet shows that an earlier call leaves nothing behind that
    // changes the next choice.
    EXPECT_EQ(a->serialize(),
              w->make_unsigned_transaction(c1, outs, *config, F, change[4], false)->serialize());
}

TEST_F(SpendTest, AFixtureWalletAlwaysGetsTheSameChoice) {
    // The chooser's draws come from a generator seeded by the coins: these choices are what
    // this wallet has always been given, and any change to how the coins are keyed, sorted,
    // grouped or shuffled shows here. One funding transaction has twelve outputs, so that
    // output 10 sorts before output 2 in the seed.
    std::map<std::string, int> fund_of;
    // Numbers the funding transactions from 0 in the order they are made. The right side of an
    // assignment is evaluated first, so the size is read before the new entry is added: the first
    // gets 0, and recv[9]'s twelve outputs become number 9.
    const auto funded = [&](const Address& a, const std::vector<int64_t>& values) {
        fund_of[fund(*w, a, values)] = int(fund_of.size());
    };
    for (size_t i = 0; i < 9; ++i)
        funded(recv[i], {61000 + int64_t(i) * 7919, 24000 - int64_t(i) * 1301, 9000 + int64_t(i)});
    std::vector<int64_t> many;
    for (int n = 0; n < 12; ++n)
        many.push_back(15000 + n * 1777);
    funded(recv[9], many);
    funded(recv[2], {333333});
    funded(recv[10], {123456, 7});
    funded(recv[11], {9000000}); // change of a payment from it is split three ways
    w->storage().put("multiple_change", true);
    config->set_key("fee_per_kb", 1000, false);

    // Inputs as "funding:output" in the transaction's order, then the output values with the
    // change marked.
    const auto described = [&](const zelvar::Transaction& tx) {
        // Funding numbers replace the transaction hashes to keep the expected strings readable.
        // The use of at() makes an input from an unknown transaction fail loudly.
        std::string text;
        for (const TxInput& in : tx.inputs())
            text += fmt::format("{}:{} ", fund_of.at(*in.prevout_hash), *in.prevout_n);
        text += "|";
        for (const auto& o : tx.outputs()) {
            const auto* a = std::get_if<Address>(&o.destination);
            text += fmt::format(" {}{}", o.value, a && w->is_change(*a) ? "c" : "");
        }
        return text;
    };
    // An empty fee means the configured rate, F the constant fee. In the first row recv[8] holds
    // 124,352 + 13,592 + 9,008 = 146,952; less 95,000 and 1,000 that is 50,952, rounded to 50,900.
    // Fundings 2 and 10 both paid recv[2], and their coins appear together wherever either is
    // spent.
    struct Row {
        std::vector<PaymentOutput> outputs;
        zelvar::Abstract_Wallet::FeeArg fee;
        const char* expected;
    } rows[] = {
        {{pay(95000)}, F, "8:0 8:1 8:2 | 50900c 95000"},
        {{pay(95000)}, {}, "8:0 8:1 8:2 | 51400c 95000"},
        {{pay(730000)},
         {},
         "9:0 9:1 9:2 9:3 9:4 9:5 9:6 9:7 9:8 9:9 9:10 9:11 2:0 2:1 2:2 10:0 | 5400c 730000"},
        {{pay(250000), pay(41000, 902)}, {}, "2:0 2:1 2:2 10:0 | 41000 148800c 250000"},
        {{pay(1234567)}, {}, "12:0 | 1234567 2225249c 2282560c 3257330c"},
        {{pay(1000000)},
         {},
         "8:0 8:1 8:2 9:0 9:1 9:2 9:3 9:4 9:5 9:6 9:7 9:8 9:9 9:10 9:11 2:0 2:1 2:2 7:0 7:1 7:2 "
         "10:0 | 21800c 1000000"},
    };
    // The same list serves all rows: an unsigned transaction is never handed back to the wallet,
    // so its coins remain available.
    const std::vector<Coin> all = coins();
    for (const Row& r : rows) {
        auto tx = w->make_unsigned_transaction(all, r.outputs, *config, r.fee);
        EXPECT_EQ(described(*tx), r.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Change addresses

TEST_F(SpendTest, ChangeAddressOrder) {
    // 60,000,000 paying 1,000,000: change big enough to use every address offered.
    const int64_t big = 61000000;
    // Both sides are functions so that each row builds its own wallet when it runs, with no state
    // carried from one row's wallet to another.
    struct Row {
        const char* what;
        std::function<std::vector<Address>()> run; // the change addresses paid
        std::function<std::vector<Address>()> expected;
    };
    // Pays the default payee, so change_paid() returns just the change. From a coin of 61,000,000
    // the change is 59,999,000 after the payment and F.
    auto spend_from = [&](Abstract_Wallet& wallet, std::vector<Coin> cs,
                          std::optional<Address> given = std::nullopt,
                          zelvar::RandomSource* random = nullptr) {
        return change_paid(*wallet.make_unsigned_transaction(cs, {pay(1000000)}, *config, F, given,
                                                             std::nullopt, random));
    };
    // The two settings are stored first and the wallet is then opened anew from that storage. Rows
    // compare its addresses with the fixture's recv and change, which works because these test
    // wallets derive the same chains.
    auto reopened = [&](bool use_change, bool multiple) {
        auto s = SpendWallet::make();
        s->storage().put("use_change", use_change);
        s->storage().put("multiple_change", multiple);
        return SpendWallet::open(s->storage_ptr());
    };
    // None of the wallets owns this coin, so its address can never serve as the address of an own
    // input.
    std::vector<Coin> foreign_coins{coin_of(foreign_address(40), big, outside_hash(500), 0)};
    // A draw of 1 selects the second candidate, foreign_address(71) in the last row.
    FixedRandom pick_second(1);

    std::vector<Row> rows = {
        {"given", [&] { return spend_from(*w, foreign_coins, recv[7]); },
         [&] { return std::vector<Address>{recv[7]}; }},
        {"use_change: one default change address",
         [&] {
             auto s = reopened(true, false);
             // Funding a receiving address keeps the cases apart: change on change[0] cannot be
             // mistaken for a return to the input's own address.
             fund(*s, s->get_receiving_addresses()[2], {big});
             return spend_from(*s, s->get_spendable_coins(std::nullopt, *config));
         },
         [&] { return std::vector<Address>{change[0]}; }},
        {"use_change with multiple_change: three",
         [&] {
             auto s = reopened(true, true);
             fund(*s, s->get_receiving_addresses()[2], {big});
             return spend_from(*s, s->get_spendable_coins(std::nullopt, *config));
         },
         [&] {
             return std::vector<Address>{change[0], change[1], change[2]};
         }},
        {"no use_change: the first own input's address",
         [&] {
             auto s = reopened(false, false);
             // With use_change off, the change goes back to the address the coin came from.
             fund(*s, s->get_receiving_addresses()[2], {big});
             return spend_from(*s, s->get_spendable_coins(std::nullopt, *config));
         },
         [&] { return std::vector<Address>{recv[2]}; }},
        {"no use_change, no own input: unused among the last change addresses",
         [&] {
             // Even with use_change off the change chain is used when no input is the wallet's
             // own. Since change[0] has history, the three addresses start at change[1].
             auto s = reopened(false, true);
             fund(*s, change[0], {1000}); // used: skipped
             return spend_from(*s, foreign_coins);
         },
         [&] {
             return std::vector<Address>{change[1], change[2], change[3]};
         }},
        {"no change chain, foreign coins: the random pick",
         [&] {
             // With no change chain and no own input, one of the wallet's own addresses is all
             // that remains, picked by the random source.
             auto imported = std::make_shared<AddressOnlyWallet>(std::vector<Address>{
                 foreign_address(70), foreign_address(71), foreign_address(72)});
             imported->load_from_storage();
             return spend_from(*imported, foreign_coins, std::nullopt, &pick_second);
         },
         [&] { return std::vector<Address>{foreign_address(71)}; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto expected = r.expected();
        // change_paid() returns sorted addresses, so the expected ones are put in the same order.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(r.run(), expected);
    }
    // One draw over the whole table, made by the last row, which is the one that passes this
    // source.
    EXPECT_EQ(pick_second.calls, 1);

    // With no addresses either, there is nothing left to pick from and the spend must fail instead
    // of dropping the change.
    auto empty = std::make_shared<AddressOnlyWallet>(std::vector<Address>{});
    empty->load_from_storage();
    EXPECT_EQ(zelvar::test::error_of<zelvar::Error>([&] { spend_from(*empty, foreign_coins); }),
              "Can't find a change address!");
}

// Records what the wallet passes to its two spending hooks and whether its lock is held at that
// moment. The plugin system creates the object through a factory, so the state shared with the
// test is static.
class SpendHooks : public zelvar::BasePlugin {
  public:
    SpendHooks(const std::shared_ptr<zelvar::Plugins>& parent,
               std::shared_ptr<zelvar::SimpleConfig> config, std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        add_hook(zelvar::hooks::get_change_addrs, &SpendHooks::get_change_addrs);
        add_hook(zelvar::hooks::make_unsigned_transaction, &SpendHooks::made);
    }
    // Answers with whatever the test has set. Addresses given here take the place of the wallet's
    // own choice, and an empty list leaves that choice to the wallet.
    std::optional<std::vector<Address>> get_change_addrs(Abstract_Wallet& wallet) {
        lock_held.push_back(wallet.lock().held_by_this_thread());
        return answer;
    }
    void made(Abstract_Wallet& wallet, zelvar::Transaction& tx) {
        lock_held.push_back(wallet.lock().held_by_this_thread());
        // Kept for comparing identity. The pointer outlives the transaction, so it must not be
        // followed later.
        seen.push_back(&tx);
        // Copied at the time of the call, which shows that the lock time is already set when the
        // hook runs.
        locktimes.push_back(tx.locktime());
    }
    static inline std::optional<std::vector<Address>> answer;
    static inline std::vector<bool> lock_held;
    static inline std::vector<const zelvar::Transaction*> seen;
    static inline std::vector<uint32_t> locktimes;
};

TEST_F(SpendTest, Hooks) {
    // Set before the plugins are created; the key is the plugin's name after "use_".
    config->set_key("use_spendhooks", true);
    zelvar::PluginFactory factory = [](const std::shared_ptr<zelvar::Plugins>& parent,
                                       const std::shared_ptr<zelvar::SimpleConfig>& c,
                                       const std::string& n) {
        return std::make_shared<SpendHooks>(parent, c, n);
    };
    json meta = {{"fullname", "Spend"}, {"description", "d"}, {"available_for", {"cmdline"}}};
    auto plugins =
        zelvar::Plugins::create(config, "cmdline", {{"spendhooks", meta, {{"cmdline", factory}}}});
    // Static members survive between runs in one process, so they are emptied before the counts
    // below begin.
    SpendHooks::lock_held.clear();
    SpendHooks::seen.clear();
    SpendHooks::locktimes.clear();

    fund(*w, recv[0], {5000000});
    SpendHooks::answer = std::vector<Address>{recv[9], recv[10]};
    auto tx = w->make_unsigned_transaction(coins(), {pay(1000000)}, *config, F);
    // 3,999,000 of change over the hook's two addresses.
    EXPECT_EQ(change_paid(*tx), (std::vector<Address>{recv[9], recv[10]}));
    ASSERT_EQ(SpendHooks::seen.size(), 1u);
    // The hook sees the very object the caller receives, so changes a plugin makes to it would
    // reach the caller.
    EXPECT_EQ(SpendHooks::seen[0], tx.get());
    EXPECT_EQ(SpendHooks::locktimes, std::vector<uint32_t>{100});

    SpendHooks::answer = std::vector<Address>{}; // empty: the wallet's own policy
    auto tx2 = w->make_unsigned_transaction(coins(), {pay(1000000)}, *config, F);
    EXPECT_EQ(change_paid(*tx2), std::vector<Address>{change[0]});
    // A max spend asks for no change address.
    w->make_unsigned_transaction(coins(), {pay_max()}, *config, F);
    EXPECT_EQ(SpendHooks::seen.size(), 3u);
    // Two spends with change call both hooks and the max spend calls only the second: 2 + 2 + 1 =
    // 5 entries. All are false, so hooks run without the wallet's lock held by the calling thread.
    EXPECT_EQ(SpendHooks::lock_held, std::vector<bool>(5, false));

    // Clears the shared answer, then stops the plugins and waits for them before the fixture's
    // wallet and configuration go away.
    SpendHooks::answer.reset();
    plugins->stop();
    plugins->join();
}

// ---------------------------------------------------------------------------------------------
// Reservations

json texts(const std::vector<Address>& addresses) {
    // Starts as an array so that an empty list compares equal to [] and not to null.
    json out = json::array();
    for (const auto& a : addresses)
        out.push_back(a.to_storage_string());
    return out;
}

TEST_F(SpendTest, TemporaryReservationsAreFreeAfterReopening) {
    const auto tmp = w->reserve_change_addresses(2, true);
    EXPECT_EQ(tmp, (std::vector<Address>{change[0], change[1]}));
    // The temporary reservations count while the wallet is open, so a lasting one made now gets
    // the third address.
    EXPECT_EQ(w->reserve_change_addresses(1), std::vector<Address>{change[2]});
    w->save_change_reservations();
    EXPECT_EQ(w->storage().get("change_reserved"), texts({change[2]}));
    // The temporary ones are a set: saved in address order.
    std::vector<Address> tmp_sorted = tmp;
    std::sort(tmp_sorted.begin(), tmp_sorted.end());
    EXPECT_EQ(w->storage().get("change_unreserved"), texts(tmp_sorted));

    auto again = SpendWallet::open(w->storage_ptr());
    // Released addresses are offered first, in their saved order. The third comes from the chain
    // and is change[3], because change[2] is still reserved.
    EXPECT_EQ(again->reserve_change_addresses(3),
              (std::vector<Address>{tmp_sorted[0], tmp_sorted[1], change[3]}));
}

TEST_F(SpendTest, DefaultChangeIsReusedUntilUsed) {
    const auto first = w->get_default_change_addresses(1);
    EXPECT_EQ(first, std::vector<Address>{change[0]});
    EXPECT_EQ(w->get_default_change_addresses(1), first);
    // Asking for more keeps the address already set aside and adds the next one.
    EXPECT_EQ(w->get_default_change_addresses(2), (std::vector<Address>{change[0], change[1]}));
    fund(*w, change[0], {1000});
    // Once change[0] has history it is dropped from the defaults, and change[1], set aside by the
    // previous call, moves up.
    EXPECT_EQ(w->get_default_change_addresses(1), std::vector<Address>{change[1]});
    w->save_change_reservations();
    EXPECT_EQ(w->storage().get("change_reserved_default"), texts({change[1]}));
}

TEST_F(SpendTest, UnreserveOffersTheAddressFirst) {
    const auto r = w->reserve_change_addresses(2);
    w->unreserve_change_address(r[1]);
    w->save_change_reservations();
    EXPECT_EQ(w->storage().get("change_unreserved"), texts({r[1]}));
    EXPECT_EQ(w->storage().get("change_reserved"), texts({r[0]}));
    // The returned address goes out again before the next fresh one, change[2].
    EXPECT_EQ(w->reserve_change_addresses(1), std::vector<Address>{r[1]});
    // A receiving address cannot have been reserved as change, so giving one back is an error.
    EXPECT_THROW(w->unreserve_change_address(recv[0]), zelvar::ValueError);
}

TEST_F(SpendTest, ReservationSkipsLabelledReservedAndUsed) {
    // A label is enough to keep an address from being handed out as change, even with no history.
    w->set_label(change[0], "savings");
    fund(*w, change[1], {1000});
    EXPECT_EQ(w->reserve_change_addresses(1, true), std::vector<Address>{change[2]});
    EXPECT_EQ(w->get_change_reserved_tmp(), std::set<Address>{change[2]});
    EXPECT_EQ(w->reserve_change_addresses(1), std::vector<Address>{change[3]});
    EXPECT_TRUE(w->reserve_change_addresses(0).empty());
    // Past the chain's end, new addresses are derived.
    const size_t before = w->get_change_addresses().size();
    // More than the chain has left, so the wallet has to derive the rest through
    // create_new_change_address().
    const auto many = w->reserve_change_addresses(20);
    EXPECT_EQ(many.size(), 20u);
    EXPECT_GT(w->get_change_addresses().size(), before);
    // The last address handed out is also the last one derived, so the chain grows no further than
    // the request needs.
    EXPECT_EQ(many.back(), w->get_change_addresses().back());

    // Without a change chain a reservation gives an empty list and does not throw, so callers have
    // to check the size they get.
    auto imported = std::make_shared<AddressOnlyWallet>(std::vector<Address>{foreign_address(3)});
    imported->load_from_storage();
    EXPECT_TRUE(imported->reserve_change_addresses(2).empty());
    // In both wallets the dummy address is the first receiving address, whether or not there is a
    // change chain.
    EXPECT_EQ(imported->dummy_address(), foreign_address(3));
    EXPECT_EQ(w->dummy_address(), recv[0]);
}

} // namespace
