#pragma once
// A measured loop and its floor timed in turn within each iteration, so that both see the same
// machine: on a shared host one loop varies between runs by more than the margin being
// measured, which two separate benchmarks would read as the cost under test. The benchmark
// reports the measured time (register it with UseManualTime) and the counters "floor_ms" and
// "ratio" (measured over floor).

#include <chrono>
#include <utility>

#include <benchmark/benchmark.h>

namespace zelvar::bench {

class PairedTiming {
  public:
    template <class F> void floor(F&& f) { floor_ += timed(std::forward<F>(f)); }

    template <class F> void measured(benchmark::State& state, F&& f) {
        const Clock::duration d = timed(std::forward<F>(f));
        measured_ += d;
        state.SetIterationTime(std::chrono::duration<double>(d).count());
    }

    void report(benchmark::State& state) const {
        const double n = double(state.iterations());
        state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor_).count() / n;
        state.counters["ratio"] = std::chrono::duration<double>(measured_).count() /
                                  std::chrono::duration<double>(floor_).count();
    }

  private:
    using Clock = std::chrono::steady_clock;

    template <class F> static Clock::duration timed(F&& f) {
        const auto t0 = Clock::now();
        std::forward<F>(f)();
        return Clock::now() - t0;
    }

    Clock::duration floor_{}, measured_{};
};

} // namespace zelvar::bench
