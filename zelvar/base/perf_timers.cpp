/*
 * Charges elapsed time to phases through a per-thread stack of open phases and process-wide atomic
 * totals. `enter` and `leave` must pair up on the same thread, since each touches only that
 * thread's stack. The totals use relaxed atomics: they are plain sums and order no other data.
 */
#include "zelvar/base/perf_timers.h"

#include <atomic>
#include <vector>

namespace zelvar::perf {

const char* phase_name(Phase phase) {
    static constexpr const char* names[phase_count] = {"server I/O", "JSON", "verification",
                                                       "wallet bookkeeping", "saves"};
    return names[static_cast<size_t>(phase)];
}

#ifdef ZELVAR_PERF_TIMERS
namespace {
using clock = std::chrono::steady_clock;

std::array<std::atomic<int64_t>, phase_count> time_ns{};
std::array<std::atomic<uint64_t>, phase_count> counts{};
std::atomic<int64_t> longest_hold_ns{0};

struct Open {
    Phase phase;
    clock::time_point since;
};
thread_local std::vector<Open> open_phases;
thread_local bool watched = false;

void charge(const Open& open, clock::time_point now) {
    time_ns[static_cast<size_t>(open.phase)].fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - open.since).count(),
        std::memory_order_relaxed);
}
} // namespace

// Entering B at 10 inside A begun at 0 charges A 10; leaving B at 15 charges B 5 and restarts A
// there, so leaving A at 20 adds 5, giving A 15.
void enter(Phase phase) {
    auto now = clock::now();
    if (!open_phases.empty())
        charge(open_phases.back(), now);
    counts[static_cast<size_t>(phase)].fetch_add(1, std::memory_order_relaxed);
    open_phases.push_back({phase, now});
}

void leave() {
    if (open_phases.empty())
        return;
    auto now = clock::now();
    charge(open_phases.back(), now);
    open_phases.pop_back();
    if (!open_phases.empty())
        open_phases.back().since = now;
}

void watch_this_thread() { watched = true; }
bool this_thread_watched() { return watched; }

void note_lock_hold(std::chrono::nanoseconds held) {
    int64_t ns = held.count();
    int64_t seen = longest_hold_ns.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
    // hold at least as long.
    while (ns > seen && !longest_hold_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed))
        ;
}

// Each counter is read on its own, so totals taken while phases run are not one consistent
// snapshot, and open phases lack their current stretch.
Totals totals() {
    Totals t;
    for (size_t i = 0; i < phase_count; ++i) {
        t.time[i] = std::chrono::nanoseconds(time_ns[i].load(std::memory_order_relaxed));
        t.count[i] = counts[i].load(std::memory_order_relaxed);
    }
    t.longest_lock_hold = std::chrono::nanoseconds(longest_hold_ns.load(std::memory_order_relaxed));
    return t;
}

void reset() {
    for (size_t i = 0; i < phase_count; ++i) {
        time_ns[i].store(0, std::memory_order_relaxed);
        counts[i].store(0, std::memory_order_relaxed);
    }
    longest_hold_ns.store(0, std::memory_order_relaxed);
}
#else
Totals totals() { return {}; }
void reset() {}
#endif

} // namespace zelvar::perf
