// Cost of the fiat column of a history: historical_value_str over 100,000 (time, amount) pairs
// against a 5,000-day USD history, as the history list, the export and `history --show_fiat`
// call it once per row. Floor: the same loop doing only the UTC-day text and the map look-up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "zelvar/base/decimal.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/exchange_rate.h"

namespace {

constexpr int PAIRS = 100000;
constexpr int DAYS = 5000;
constexpr int64_t FIRST_DAY = 1300000000 / 86400 * 86400;

struct Pair {
    int64_t time;
    int64_t amount;
};

std::vector<Pair> make_pairs() {
    std::vector<Pair> pairs;
    pairs.reserve(PAIRS);
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < PAIRS; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const int64_t t = FIRST_DAY + int64_t((state >> 16) % (uint64_t(DAYS) * 86400));
        pairs.push_back({t, int64_t((state >> 8) % 2'000'000'000) - 1'000'000'000});
    }
    return pairs;
}

// An offline service whose history comes from its cache file, as after a restart.
struct Service {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zelvar-fx-bench-" + std::to_string(getpid()));
    std::shared_ptr<zelvar::SimpleConfig> config;
    std::unique_ptr<zelvar::FxThread> fx;
    zelvar::Rates history;

    Service() {
        std::filesystem::create_directories(dir / "cache");
        zelvar::json file = zelvar::json::object();
        for (int d = 0; d < DAYS; ++d) {
            const std::string day = zelvar::utc_day_text(FIRST_DAY + int64_t(d) * 86400);
            const zelvar::Decimal rate(std::to_string(100 + d % 900) + "." +
                                       std::to_string(10 + d % 90));
            history[day] = rate;
            file[day] = rate;
        }
        std::ofstream(dir / "cache" / "CoinGecko_USD") << file.dump();
        config = zelvar::SimpleConfig::create(
            {{"zelvar_path", dir.string()}, {"history_rates", true}},
            [](const std::optional<std::filesystem::path>&) { return zelvar::json::object(); },
            [] { return std::optional<std::filesystem::path>(); });
        fx = std::make_unique<zelvar::FxThread>(*config, nullptr);
        fx->run();
        while (!fx->exchange()->history("USD"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Service() {
        fx.reset();
        std::filesystem::remove_all(dir);
    }
};

Service& service() {
    static Service s;
    return s;
}

void value_loop(const Service& service, const std::vector<Pair>& pairs) {
    for (const auto& p : pairs)
        benchmark::DoNotOptimize(service.fx->historical_value_str(p.amount, p.time));
}

void floor_loop(const Service& service, const std::vector<Pair>& pairs) {
    for (const auto& p : pairs)
        benchmark::DoNotOptimize(service.history.find(zelvar::utc_day_text(p.time)));
}

void BM_HistoricalValueStr(benchmark::State& state) {
    const Service& s = service();
    const auto pairs = make_pairs();
    for (auto _ : state)
        value_loop(s, pairs);
    state.SetItemsProcessed(state.iterations() * PAIRS);
}
BENCHMARK(BM_HistoricalValueStr)->Unit(benchmark::kMillisecond);

void BM_DayTextAndLookupFloor(benchmark::State& state) {
    const Service& s = service();
    const auto pairs = make_pairs();
    for (auto _ : state)
        floor_loop(s, pairs);
    state.SetItemsProcessed(state.iterations() * PAIRS);
}
BENCHMARK(BM_DayTextAndLookupFloor)->Unit(benchmark::kMillisecond);

// The values and the floor in turn: on a shared host separate runs differ by more than the
// margin being measured.
void BM_ValuesOverFloor(benchmark::State& state) {
    const Service& s = service();
    const auto pairs = make_pairs();
    zelvar::bench::PairedTiming timing;
    for (auto _ : state) {
        timing.floor([&] { floor_loop(s, pairs); });
        timing.measured(state, [&] { value_loop(s, pairs); });
    }
    timing.report(state);
    state.SetItemsProcessed(state.iterations() * PAIRS);
}
BENCHMARK(BM_ValuesOverFloor)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
