// Cost of firing a hook that no plug-in implements, against the least it can cost: one relaxed
// atomic load and a branch. Windows fire such hooks on every refresh.

#include <atomic>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "zelvar/base/plugins.h"

namespace {

// All four benchmarks run this same fixed count instead of one the library picks, so the floor and
// the hook calls are averaged over equally many iterations.
constexpr int64_t kCalls = 10'000'000;

// Nothing here sets it to true, so the floor's branch is never taken and floor_taken stays 0.
std::atomic<bool> floor_flag{false};
int64_t floor_taken = 0;

zelvar::Hook<void(int)> void_hook{"bench_void"};
zelvar::Hook<std::optional<std::string>(const std::string&)> value_hook{"bench_value"};

void BM_Floor_RelaxedLoadAndBranch(benchmark::State& state) {
    for (auto _ : state) {
        if (floor_flag.load(std::memory_order_relaxed))
            ++floor_taken;
        // A compiler barrier: memory counts as changed after each pass, which keeps the loop's
        // work from being merged across iterations.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(floor_taken);
}
BENCHMARK(BM_Floor_RelaxedLoadAndBranch)->Iterations(kCalls);

void BM_RunHook_Void_NoImplementations(benchmark::State& state) {
    int arg = 7;
    for (auto _ : state) {
        zelvar::run_hook(void_hook, arg);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RunHook_Void_NoImplementations)->Iterations(kCalls);

void BM_RunHook_Value_NoImplementations(benchmark::State& state) {
    // Built once outside the loop, so constructing the string is not part of the time per call.
    const std::string arg = "window";
    for (auto _ : state) {
        auto result = zelvar::run_hook(value_hook, arg);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RunHook_Value_NoImplementations)->Iterations(kCalls);

void BM_RunHookMulti_NoImplementations(benchmark::State& state) {
    const std::string arg = "window";
    for (auto _ : state) {
        // Same hook and argument as the run_hook benchmark above, so the two figures differ only
        // by the call used.
        auto results = zelvar::run_hook_multi(value_hook, arg);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_RunHookMulti_NoImplementations)->Iterations(kCalls);

} // namespace

BENCHMARK_MAIN();
