// Cost of formatting a history list: 10,000 rows of two amounts each (the signed amount and the
// running balance, as the history view writes them, right-aligned). Warm: every amount is in
// the format_satoshis cache. Cold: every amount is new to it. Floor: the same rows through the
// uncached integer formatting.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvar/base/expiring_cache.h"
#include "zelvar/chain/formatting.h"

namespace {

constexpr int ROWS = 10000;

struct Row {
    int64_t amount;
    int64_t balance;
};

std::vector<Row> make_rows(int64_t salt) {
    std::vector<Row> rows;
    rows.reserve(ROWS);
    uint64_t state = 0x243f6a8885a308d3ULL ^ static_cast<uint64_t>(salt);
    int64_t balance = 0;
    for (int i = 0; i < ROWS; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        int64_t amount = static_cast<int64_t>((state >> 20) % 500'000'000) - 200'000'000;
        balance += amount;
        rows.push_back({amount, balance + salt * 1'000'000'007});
    }
    return rows;
}

void format_rows(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
        benchmark::DoNotOptimize(zelvar::format_satoshis(r.amount, 0, 8, {}, true, true));
        benchmark::DoNotOptimize(zelvar::format_satoshis(r.balance, 0, 8, {}, false, true));
    }
}

void BM_FormatSatoshisWarm(benchmark::State& state) {
    zelvar::set_locale_decimal_point(".");
    const auto rows = make_rows(0);
    format_rows(rows);
    for (auto _ : state)
        format_rows(rows);
    state.SetItemsProcessed(state.iterations() * ROWS * 2);
}
BENCHMARK(BM_FormatSatoshisWarm)->Unit(benchmark::kMillisecond);

void BM_FormatSatoshisCold(benchmark::State& state) {
    zelvar::set_locale_decimal_point(".");
    int64_t salt = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const auto rows = make_rows(salt++);
        // Trim what earlier rounds left, as the manager thread would.
        zelvar::_ExpiringCacheMgr::tick_once();
        state.ResumeTiming();
        format_rows(rows);
    }
    state.SetItemsProcessed(state.iterations() * ROWS * 2);
}
BENCHMARK(BM_FormatSatoshisCold)->Unit(benchmark::kMillisecond);

void BM_UncachedFloor(benchmark::State& state) {
    const auto rows = make_rows(0);
    const std::string mark = ".";
    for (auto _ : state) {
        for (const auto& r : rows) {
            benchmark::DoNotOptimize(
                zelvar::detail::format_satoshis_uncached(r.amount, 0, 8, 8, true, true, mark));
            benchmark::DoNotOptimize(
                zelvar::detail::format_satoshis_uncached(r.balance, 0, 8, 8, false, true, mark));
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS * 2);
}
BENCHMARK(BM_UncachedFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
