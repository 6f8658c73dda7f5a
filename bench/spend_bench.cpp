// Building unsigned spends: one payment from 10,000 coins on 2,000 addresses, and a "max" spend
// of 2,000 coins from one address with a long history. Each has a companion that times only
// the completion of the inputs (add_input_info), whose share of the whole it shows; the second
// also completes the coins one by one, without the per-spend memo of address coins.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace zelvar;
using zelvar::test::TestDeterministicWallet;
using zelvar::test::TxBuilder;

// The test kind with signing slots as a standard wallet fills them: one signer name, one
// empty slot (the keys precomputed: a key store forms its names without curve arithmetic).
class BenchWallet : public TestDeterministicWallet {
  public:
    using TestDeterministicWallet::TestDeterministicWallet;
    static std::shared_ptr<BenchWallet> make(int gap_limit) {
        auto storage =
            std::make_shared<WalletStorage>(std::filesystem::path("spend_bench"), false, true);
        storage->put("stored_height", 1000);
        storage->put("gap_limit", gap_limit);
        auto w = std::make_shared<BenchWallet>(storage);
        w->load_from_storage();
        w->synchronize();
        const auto recv = w->get_receiving_addresses();
        for (size_t i = 0; i < recv.size(); ++i)
            w->names_[recv[i]] = w->derive_pubkeys(0, static_cast<int>(i)).front();
        return w;
    }
    void add_input_sig_info(TxInput& txin, const Address& address) const override {
        auto it = names_.find(address);
        if (it == names_.end())
            return;
        txin.x_pubkeys = std::vector<std::string>{it->second};
        txin.signatures = {""};
        txin.num_sig = 1;
    }

  private:
    std::map<Address, std::string> names_;
};

std::string outside_hash(int i) { return fmt::format("{:064x}", 0x5eed0000 + i); }

SimpleConfig& config() {
    static std::shared_ptr<SimpleConfig> c = [] {
        const auto dir = std::filesystem::temp_directory_path() / "zelvar-spend-bench";
        return SimpleConfig::create(json{{"zelvar_path", dir.string()}}, {},
                                    [] { return std::optional<std::filesystem::path>(); });
    }();
    return *c;
}

// 2,000 addresses with five coins each, funded by 100 transactions of 100 outputs.
struct ManyAddresses {
    std::shared_ptr<BenchWallet> w;
    std::vector<Coin> coins;
    ManyAddresses() {
        set_verbosity(false);
        w = BenchWallet::make(2000);
        const auto recv = w->get_receiving_addresses();
        const bytes key = zelvar::test::test_pubkey(3);
        for (int t = 0; t < 100; ++t) {
            TxBuilder b;
            b.add_p2pkh_input(outside_hash(t), 0, key);
            for (int j = 0; j < 100; ++j)
                b.add_output(recv[static_cast<size_t>(t * 20 + j / 5)], 100000 + t * 100 + j);
            const std::string h = b.txid();
            for (int a = 0; a < 20; ++a)
                w->receive_history_callback(recv[static_cast<size_t>(t * 20 + a)], {{h, 900}}, {});
            w->receive_tx_callback(h, b.build(), 900);
        }
        coins = w->get_spendable_coins(std::nullopt, config());
    }
};

// One address: 4,000 funding transactions, 1,000 spends of two coins each; 2,000 coins left.
struct LongHistory {
    std::shared_ptr<BenchWallet> w;
    std::vector<Coin> coins;
    LongHistory() {
        set_verbosity(false);
        w = BenchWallet::make(20);
        const Address A = w->get_receiving_addresses()[0];
        const bytes key = zelvar::test::test_pubkey(3);
        const bytes own_key = w->pubkey_at(0, 0);
        std::vector<std::pair<std::string, TransactionPtr>> txs;
        TxHistory hist;
        for (int t = 0; t < 4000; ++t) {
            TxBuilder b;
            b.add_p2pkh_input(outside_hash(100 + t), 0, key)
                .add_output(A, 50000 + t)
                .add_output(zelvar::test::foreign_address(), 1000);
            txs.emplace_back(b.txid(), b.build());
            hist.emplace_back(b.txid(), 100 + t / 10);
        }
        for (int s = 0; s < 1000; ++s) {
            TxBuilder b;
            b.add_p2pkh_input(txs[static_cast<size_t>(2 * s)].first, 0, own_key)
                .add_p2pkh_input(txs[static_cast<size_t>(2 * s + 1)].first, 0, own_key)
                .add_output(zelvar::test::foreign_address(2), 90000);
            txs.emplace_back(b.txid(), b.build());
            hist.emplace_back(b.txid(), 600 + s / 10);
        }
        w->receive_history_callback(A, hist, {});
        for (size_t i = 0; i < txs.size(); ++i)
            w->receive_tx_callback(txs[i].first, txs[i].second, hist[i].second);
        coins = w->get_spendable_coins(std::nullopt, config());
    }
};

ManyAddresses& many() {
    static ManyAddresses m;
    return m;
}
LongHistory& long_history() {
    static LongHistory l;
    return l;
}

// Built on first use: destinations need the chain parameters, which static initialisation
// of this file may precede.
PaymentOutput payment() {
    return {TYPE_ADDRESS, zelvar::test::foreign_address(7), int64_t{2500000}};
}
PaymentOutput max_payment() { return {TYPE_ADDRESS, zelvar::test::foreign_address(7), SpendMax{}}; }

void BM_PaymentFrom10000Coins(benchmark::State& state) {
    auto& m = many();
    for (auto _ : state) {
        auto tx =
            m.w->make_unsigned_transaction(m.coins, {payment()}, config(), {}, std::nullopt, false);
        benchmark::DoNotOptimize(tx);
    }
    state.counters["coins"] = static_cast<double>(m.coins.size());
}
BENCHMARK(BM_PaymentFrom10000Coins)->Unit(benchmark::kMillisecond);

void BM_PaymentFrom10000Coins_AddInputInfo(benchmark::State& state) {
    auto& m = many();
    for (auto _ : state) {
        auto inputs = m.w->add_input_info(m.coins);
        benchmark::DoNotOptimize(inputs);
    }
}
BENCHMARK(BM_PaymentFrom10000Coins_AddInputInfo)->Unit(benchmark::kMillisecond);

void BM_MaxSpend2000CoinsLongHistory(benchmark::State& state) {
    auto& l = long_history();
    for (auto _ : state) {
        auto tx = l.w->make_unsigned_transaction(l.coins, {max_payment()}, config(), {},
                                                 std::nullopt, false);
        benchmark::DoNotOptimize(tx);
    }
    state.counters["coins"] = static_cast<double>(l.coins.size());
    state.counters["history"] =
        static_cast<double>(l.w->get_address_history(l.coins.front().address).size());
}
BENCHMARK(BM_MaxSpend2000CoinsLongHistory)->Unit(benchmark::kMillisecond);

void BM_MaxSpend2000CoinsLongHistory_AddInputInfo(benchmark::State& state) {
    auto& l = long_history();
    for (auto _ : state) {
        auto inputs = l.w->add_input_info(l.coins);
        benchmark::DoNotOptimize(inputs);
    }
}
BENCHMARK(BM_MaxSpend2000CoinsLongHistory_AddInputInfo)->Unit(benchmark::kMillisecond);

// The same completion coin by coin: every coin reads its address's coins afresh.
void BM_MaxSpend2000CoinsLongHistory_AddInputInfoWithoutMemo(benchmark::State& state) {
    auto& l = long_history();
    for (auto _ : state) {
        std::vector<TxInput> inputs;
        inputs.reserve(l.coins.size());
        for (const Coin& c : l.coins)
            inputs.push_back(l.w->add_input_info(c));
        benchmark::DoNotOptimize(inputs);
    }
}
BENCHMARK(BM_MaxSpend2000CoinsLongHistory_AddInputInfoWithoutMemo)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
