#pragma once
// The answers of asynchronous block verifications as one waiting task collects them. The
// callbacks that fill it run on the Cash Accounts companion's threads and hold it by shared
// ownership, never the dialog that waits: one that comes after the task gave up lands in a
// queue nobody reads and goes with its last owner.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "zelvar/base/thread_annotations.h"

namespace zelvar::qt::core {

class ResultQueue {
  public:
    // One block's outcome: it was proven and holds registrations, or not.
    void put(bool success) EXCLUDES(mutex_);
    // The next outcome; none when `timeout` passed without one or the queue was closed.
    std::optional<bool> get(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
    // Wakes the waiter for good; later outcomes are dropped.
    void close() EXCLUDES(mutex_);
    bool closed() const EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    std::condition_variable cv_;
    std::deque<bool> items_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

// Successes and failures taken from the queue until they reach `expected`, or until one wait
// of `timeout` brings nothing.
struct BlockTally {
    size_t successes = 0;
    size_t failures = 0;
};
BlockTally tally_blocks(ResultQueue& queue, size_t expected, std::chrono::milliseconds timeout);

} // namespace zelvar::qt::core
