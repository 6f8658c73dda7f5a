#pragma once
// Cumulative phase timers for profiling a whole synchronisation, compiled in only with the
// build option ZELVAR_PERF_TIMERS. Off (the default), every call is an empty inline function.
//
// Phases are exclusive per thread: entering a phase pauses the one it is nested in, so the
// totals add up to the time spent, without double counting. The longest outermost wallet-lock
// hold is recorded for threads that asked to be watched (the network thread).

#include <array>
#include <chrono>
#include <cstdint>

namespace zelvar::perf {

enum class Phase { server_io, json, verification, bookkeeping, save };
inline constexpr size_t phase_count = 5;
const char* phase_name(Phase phase);

#ifdef ZELVAR_PERF_TIMERS
inline constexpr bool enabled = true;
void enter(Phase phase);
void leave();
void watch_this_thread();
bool this_thread_watched();
void note_lock_hold(std::chrono::nanoseconds held);
#else
inline constexpr bool enabled = false;
inline void enter(Phase) {}
inline void leave() {}
inline void watch_this_thread() {}
inline bool this_thread_watched() { return false; }
inline void note_lock_hold(std::chrono::nanoseconds) {}
#endif

struct Totals {
    std::array<std::chrono::nanoseconds, phase_count> time{};
    std::array<uint64_t, phase_count> count{};
    std::chrono::nanoseconds longest_lock_hold{};
};
// All zero when the timers are compiled out.
Totals totals();
void reset();

class Scope {
  public:
    explicit Scope(Phase phase) { enter(phase); }
    ~Scope() { leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

} // namespace zelvar::perf
