#pragma once
// The covert submitter: many connections to the server's covert endpoint, each opened at its
// own random time through its own Tor circuit, each carrying one slot's messages at random
// times inside a window, so that the server cannot tell which player sent what. Spare
// connections take over slots whose connection failed. One I/O thread runs every connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/network/dialer.h"

namespace zelvar::plugins::quorral {

class CovertSubmitter {
  public:
    using Clock = std::chrono::steady_clock;

    // `tor` absent: direct connections (only when the attempt was allowed to run without Tor).
    CovertSubmitter(std::string host, uint32_t port, bool ssl, std::optional<ProxySettings> tor,
                    size_t num_slots, double submit_window, double submit_timeout);
    ~CovertSubmitter();
    CovertSubmitter(const CovertSubmitter&) = delete;
    CovertSubmitter& operator=(const CovertSubmitter&) = delete;

    // One connection per slot and `spares` more, each opened at a random time in
    // [start, start + window] and given `timeout` seconds.
    void schedule_connections(Clock::time_point start, double window, int spares, double timeout)
        EXCLUDES(mutex_);
    size_t connected_slots() const EXCLUDES(mutex_);
    size_t connected_spares() const EXCLUDES(mutex_);

    // FusionError when the submitter failed, when not every slot has a connection, when a
    // scheduled submission has not been acknowledged.
    void check_ok() const EXCLUDES(mutex_);
    void check_connected() const EXCLUDES(mutex_);
    // The server may move on as soon as it holds every message, while some of its
    // acknowledgements are still on their way: until `wait_until` each outstanding one gets
    // its chance to arrive (or its submission to fail).
    void check_done(Clock::time_point wait_until = {}) const EXCLUDES(mutex_);

    // Every connection closes at `t`.
    void set_stop_time(Clock::time_point t) EXCLUDES(mutex_);
    // Slot i sends messages[i] (a serialised CovertMessage; absent sends nothing) at a random
    // time in [t, t + submit window] and waits for the server's answer.
    void schedule_submissions(Clock::time_point t, std::vector<std::optional<bytes>> messages)
        EXCLUDES(mutex_);
    // Closes everything and ends the I/O thread. Idempotent.
    void stop() EXCLUDES(mutex_);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    mutable Mutex mutex_;
    std::optional<std::string> failure_ GUARDED_BY(mutex_);
    size_t connected_slots_ GUARDED_BY(mutex_) = 0;
    size_t connected_spares_ GUARDED_BY(mutex_) = 0;
    size_t uncovered_slots_ GUARDED_BY(mutex_) = 0; // slots with no connection nor spare
    size_t pending_submissions_ GUARDED_BY(mutex_) = 0;
    // Signalled when a submission ends or the submitter fails.
    mutable std::condition_variable settled_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};

    friend struct Impl;
    void fail(const std::string& text) EXCLUDES(mutex_);
    void publish() EXCLUDES(mutex_);
};

} // namespace zelvar::plugins::quorral
