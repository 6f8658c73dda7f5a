// Wallet bookkeeping on the generated wallet (100,000 transactions over 5,000 addresses):
// balances, coin lists, removal of a spent-from transaction, load time with peak memory, and
// opening and saving the wallet file.
//
// Open: BM_WalletOpenFile times the storage open and the wallet maps of the written file and,
// next to each open, the raw JSON parse of the same bytes ("x_raw_parse" is the ratio of the
// whole open to it, paired). Memory: BM_WalletOpenPeakRss opens the file in a fresh process (this
// program re-run with --rss-child) and reports its VmHWM against the file size.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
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

void BM_WalletLoad(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto storage = fresh_storage();
        state.ResumeTiming();
        auto w = TestDeterministicWallet::reopen(storage);
        benchmark::DoNotOptimize(w);
    }
    state.counters["peak_rss_MB"] = double(bench::peak_rss_kb()) / 1024.0;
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

// ---- the wallet file ----

namespace fs = std::filesystem;

std::shared_ptr<TestDeterministicWallet> open_wallet(const fs::path& path) {
    return TestDeterministicWallet::reopen(std::make_shared<WalletStorage>(path));
}

const bench::ScratchDir& scratch() {
    static const bench::ScratchDir dir("wallet-bench");
    return dir;
}

struct Files {
    fs::path dir, large, small, large_unsaved;
};

// The generated wallet and a 100-transaction one, written once as plain files.
const Files& files() {
    static const Files f = [] {
        Files out;
        out.dir = scratch().path();
        out.large = out.dir / "large";
        out.small = out.dir / "small";
        zelvar::test::write_wallet_file(out.large, wallet_data());
        zelvar::test::write_wallet_file(out.small, zelvar::test::generate_wallet({100, 20, 1}));
        // Saved once by the wallet, as a wallet in use is: the first open builds the token
        // index, which the generator leaves out (BM_WalletOpenFirstTime times that open).
        out.large_unsaved = out.dir / "large-unsaved";
        fs::copy_file(out.large, out.large_unsaved);
        for (const fs::path& p : {out.large, out.small})
            open_wallet(p)->save_transactions(true);
        return out;
    }();
    return f;
}

// Storage open (read, parse) and wallet maps of a file, fastest of the iterations each, with a
// raw parse of the same bytes timed next to each open: "x_raw_parse" is the ratio of their
// sums, so that both sides of it see the same machine. 0: large; 1: 100 transactions.
void BM_WalletOpenFile(benchmark::State& state) {
    const fs::path& path = state.range(0) == 0 ? files().large : files().small;
    const std::string text = bench::read_file(path);
    double raw = 1e9, open = 1e9, storage = 1e9, maps = 1e9, raw_sum = 0, open_sum = 0;
    for (auto _ : state) {
        state.PauseTiming(); // the floor is not part of opening
        {
            const auto t0 = bench::Clock::now();
            json d = json::parse(text);
            const double t_raw = bench::ms_since(t0);
            benchmark::DoNotOptimize(d);
            raw = std::min(raw, t_raw);
            raw_sum += t_raw;
        }
        state.ResumeTiming();
        const auto t0 = bench::Clock::now();
        auto st = std::make_shared<WalletStorage>(path);
        const double t_storage = bench::ms_since(t0);
        const auto t1 = bench::Clock::now();
        auto w = TestDeterministicWallet::reopen(st);
        const double t_maps = bench::ms_since(t1);
        storage = std::min(storage, t_storage);
        maps = std::min(maps, t_maps);
        open = std::min(open, t_storage + t_maps);
        open_sum += t_storage + t_maps;
        state.PauseTiming(); // closing is not part of opening
        w.reset();
        st.reset();
        state.ResumeTiming();
    }
    state.counters["raw_ms"] = raw;
    state.counters["storage_ms"] = storage;
    state.counters["maps_ms"] = maps;
    state.counters["open_ms"] = open;
    state.counters["x_raw_parse"] = open_sum / raw_sum;
    state.counters["MB"] = double(text.size()) / 1e6;
    state.SetLabel(state.range(0) == 0 ? "large" : "100 transactions");
}
BENCHMARK(BM_WalletOpenFile)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletOpenFile)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

// The open of the file as the generator writes it, without the token index, which this
// open builds and a save point keeps.
void BM_WalletOpenFirstTime(benchmark::State& state) {
    double open = 1e9;
    for (auto _ : state) {
        const auto t0 = bench::Clock::now();
        auto w = open_wallet(files().large_unsaved);
        open = std::min(open, bench::ms_since(t0));
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["open_ms"] = open;
}
BENCHMARK(BM_WalletOpenFirstTime)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first balance and coin list of a wallet just opened from the file.
void BM_FirstCallsAfterOpen(benchmark::State& state) {
    double balance = 1e9, utxos = 1e9;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = open_wallet(files().large);
        state.ResumeTiming();
        auto t0 = bench::Clock::now();
        benchmark::DoNotOptimize(w->get_balance());
        balance = std::min(balance, bench::ms_since(t0));
        state.PauseTiming();
        w = open_wallet(files().large);
        state.ResumeTiming();
        t0 = bench::Clock::now();
        benchmark::DoNotOptimize(w->get_utxos());
        utxos = std::min(utxos, bench::ms_since(t0));
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["get_balance_ms"] = balance;
    state.counters["get_utxos_ms"] = utxos;
}
BENCHMARK(BM_FirstCallsAfterOpen)->Iterations(2)->Unit(benchmark::kMillisecond);

// A save point of the opened wallet and the write of its file (fsync included), fastest of the
// iterations each. 0: large; 1: 100 transactions.
void BM_WalletSave(benchmark::State& state) {
    const fs::path src = state.range(0) == 0 ? files().large : files().small;
    const fs::path path = files().dir / "save";
    fs::remove(path);
    fs::copy_file(src, path);
    auto w = open_wallet(path);
    WalletStorage& st = *w->storage_ptr();
    double maps = 1e9, write = 1e9;
    int i = 0;
    for (auto _ : state) {
        auto t0 = bench::Clock::now();
        w->save_transactions(false);
        maps = std::min(maps, bench::ms_since(t0));
        st.put("stored_height", ++i);
        t0 = bench::Clock::now();
        st.write();
        write = std::min(write, bench::ms_since(t0));
    }
    state.counters["maps_ms"] = maps;
    state.counters["write_ms"] = write;
    state.SetLabel(state.range(0) == 0 ? "large" : "100 transactions");
}
BENCHMARK(BM_WalletSave)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletSave)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

// ---- memory of opening ----

enum RssCase { RSS_BASELINE, RSS_RAW_PARSE, RSS_OPEN };

// Runs in the fresh process: does the case, prints its peak RSS in kB.
int rss_child(int which, const fs::path& path) {
    switch (which) {
    case RSS_BASELINE:
        break;
    case RSS_RAW_PARSE: {
        const json d = json::parse(bench::read_file(path));
        benchmark::DoNotOptimize(d);
        break;
    }
    case RSS_OPEN: {
        auto w = open_wallet(path);
        benchmark::DoNotOptimize(w);
        std::printf("%ld\n", bench::peak_rss_kb());
        // What the opened wallet's first calls add.
        w->get_balance();
        w->get_utxos();
        break;
    }
    }
    std::printf("%ld\n", bench::peak_rss_kb());
    return 0;
}

// The numbers the child printed for `which`; empty when it failed.
std::vector<long> run_rss_child(int which) {
    return bench::run_rss_child({std::to_string(which), files().large.string()});
}

// Peak RSS of fresh processes: "x_file" is (peak - baseline) over the file size, for the raw
// parse, the open, and the open followed by the first balance and coin list.
void BM_WalletOpenPeakRss(benchmark::State& state) {
    const double file = double(fs::file_size(files().large));
    long baseline = -1, raw = -1, open = -1, first_calls = -1;
    for (auto _ : state) {
        const auto base = run_rss_child(RSS_BASELINE), parse = run_rss_child(RSS_RAW_PARSE),
                   opened = run_rss_child(RSS_OPEN);
        if (base.size() != 1 || parse.size() != 1 || opened.size() != 2) {
            state.SkipWithError("a measuring process failed");
            return;
        }
        baseline = base[0], raw = parse[0], open = opened[0], first_calls = opened[1];
    }
    auto x_file = [&](long peak) { return (peak - baseline) * 1024.0 / file; };
    state.counters["file_MB"] = file / 1e6;
    state.counters["open_peak_MB"] = open * 1024.0 / 1e6;
    state.counters["open_x_file"] = x_file(open);
    state.counters["raw_parse_x_file"] = x_file(raw);
    state.counters["first_calls_x_file"] = x_file(first_calls);
}
BENCHMARK(BM_WalletOpenPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (bench::is_rss_child(argc, argv) && argc == 4) {
        set_verbosity(false);
        return rss_child(std::atoi(argv[2]), argv[3]);
    }
    // For timing the command line on the large wallet as whole processes: --write-large PATH
    // leaves the file there; --open PATH opens it and ends, the floor of an offline command.
    if (argc == 3 && std::string(argv[1]) == "--write-large") {
        set_verbosity(false);
        fs::copy_file(files().large, argv[2], fs::copy_options::overwrite_existing);
        scratch().remove();
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--open") {
        set_verbosity(false);
        auto w = open_wallet(argv[2]);
        benchmark::DoNotOptimize(w);
        std::fflush(nullptr);
        std::_Exit(0); // as the program ends: the file is not written again
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    scratch().remove();
    return 0;
}
