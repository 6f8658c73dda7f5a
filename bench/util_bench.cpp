// Cost of a diagnostic call while diagnostics are off, against the least it can cost: one
// relaxed atomic load and a branch.

#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include "zelvar/base/util.h"

namespace {

// A fixed count for all three benchmarks replaces the library's own search for one, so the floor
// and both calls are averaged over the same number of passes.
constexpr int64_t kCalls = 10'000'000;

// Nothing here sets the flag, so the loop times the load and the untaken branch, and floor_taken
// stays 0.
std::atomic<bool> floor_flag{false};
int64_t floor_taken = 0;

void BM_Floor_RelaxedLoadAndBranch(benchmark::State& state) {
    for (auto _ : state) {
        if (floor_flag.load(std::memory_order_relaxed))
            ++floor_taken;
        // Makes the compiler assume memory has changed, so the work of one pass cannot be merged
        // with the next or dropped.
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(floor_taken);
}
BENCHMARK(BM_Floor_RelaxedLoadAndBranch)->Iterations(kCalls);

void BM_PrintError_VerbosityOff(benchmark::State& state) {
    zelvar::set_verbosity(false);
    // Built before the loop, so the string's construction stays out of the figure.
    const std::string text = "connection lost";
    int code = 42;
    for (auto _ : state) {
        zelvar::print_error("[Interface]", text, code);
        benchmark::ClobberMemory();
    }
    zelvar::set_verbosity(true);
}
BENCHMARK(BM_PrintError_VerbosityOff)->Iterations(kCalls);

class Quiet : public zelvar::PrintError {
  public:
    std::string diagnostic_name() const override { return "Quiet"; }
};

void BM_PrintErrorMember_VerbosityOff(benchmark::State& state) {
    zelvar::set_verbosity(false);
    Quiet q;
    int code = 42;
    for (auto _ : state) {
        q.print_error("height", code);
        benchmark::ClobberMemory();
    }
    zelvar::set_verbosity(true);
}
BENCHMARK(BM_PrintErrorMember_VerbosityOff)->Iterations(kCalls);

} // namespace

BENCHMARK_MAIN();
