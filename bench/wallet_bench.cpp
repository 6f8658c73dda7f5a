// Wallet bookkeeping on the generated wallet (100,000 transactions over 5,000 addresses):
// balances, coin lists, removal of a spent-from transaction and load time with peak memory.

#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace zelvar;
using zelvar::test::TestDeterministicWallet;

const json& wallet_data() {
    static const json data = [] {
        set_verbosity(false);
        return zelvar::test::generate_wallet();
    }();
    return data;
}

std::shared_ptr<WalletStorage> fresh_storage() {
    auto storage = std::make_shared<WalletStorage>(std::filesystem::path("bench_wallet"), false,
                                                   /*in_memory_only=*/true);
    for (const auto& [key, value] : wallet_data().items())
        storage->put(key, value);
    return storage;
}

std::shared_ptr<TestDeterministicWallet> loaded_wallet() {
    return TestDeterministicWallet::reopen(fresh_storage());
}

// Peak resident set of this process in kB (VmHWM).
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void BM_WalletLoad(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = fresh_storage();
        state.ResumeTiming();
        auto w = TestDeterministicWallet::reopen(storage);
        benchmark::DoNotOptimize(w);
    }
    state.counters["peak_rss_MB"] = double(peak_rss_kb()) / 1024.0;
}
BENCHMARK(BM_WalletLoad)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GetBalanceCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto w = loaded_wallet();
        state.ResumeTiming();
        benchmark::DoNotOptimize(w->get_balance());
        state.PauseTiming(); // the wallet's destruction is not part of the figure
        w.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GetBalanceCold)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GetBalanceWarm(benchmark::State& state) {
    static auto w = loaded_wallet();
    w->get_balance();
    for (auto _ : state)
        benchmark::DoNotOptimize(w->get_balance());
}
BENCHMARK(BM_GetBalanceWarm)->Unit(benchmark::kMillisecond);

void BM_GetUtxos(benchmark::State& state) {
    static auto w = loaded_wallet();
    size_t n = w->get_utxos().size(); // the first call fills the caches: see the cold case
    for (auto _ : state)
        n = w->get_utxos().size();
    size_t recv = 0, sent = 0;
    for (const Address& a : w->get_addresses()) {
        auto io = w->get_addr_io(a);
        recv += io.received.size();
        sent += io.sent.size();
    }
    state.counters["coins"] = double(n);
    state.counters["received"] = double(recv);
    state.counters["sent"] = double(sent);
}
BENCHMARK(BM_GetUtxos)->Unit(benchmark::kMillisecond);

// The first call after loading, which fills the per-address caches.
void BM_GetUtxosCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto w = loaded_wallet();
        state.ResumeTiming();
        benchmark::DoNotOptimize(w->get_utxos());
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GetUtxosCold)->Iterations(3)->Unit(benchmark::kMillisecond);

// A stored transaction at least one of whose outputs a wallet transaction spends.
std::string spent_from_tx(const Abstract_Wallet& w) {
    const auto txs = w.get_transactions();
    for (const auto& [spender, by_addr] : w.get_txi())
        for (const auto& [addr, spends] : by_addr)
            for (const auto& [prevout, value] : spends) {
                std::string h = prevout.substr(0, prevout.find(':'));
                if (txs.count(h))
                    return h;
            }
    return {};
}

void BM_RemoveSpentFromTransaction(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto w = loaded_wallet();
        const std::string h = spent_from_tx(*w);
        state.ResumeTiming();
        w->remove_transaction(h);
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveSpentFromTransaction)->Iterations(3)->Unit(benchmark::kMicrosecond);

// Reference: a plain scan of every txi entry for spends of the transaction, the work the
// spend index replaces.
void BM_ScanTxiReference(benchmark::State& state) {
    static auto w = loaded_wallet();
    static const auto txi = w->get_txi();
    static const std::string h = spent_from_tx(*w);
    for (auto _ : state) {
        size_t found = 0;
        for (const auto& [spender, by_addr] : txi)
            for (const auto& [addr, spends] : by_addr)
                for (const auto& [prevout, value] : spends)
                    if (prevout.compare(0, h.size(), h) == 0)
                        ++found;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ScanTxiReference)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
