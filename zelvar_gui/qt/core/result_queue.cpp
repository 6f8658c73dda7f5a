/*
 * Passes outcomes between threads under one mutex and tallies them; put and close notify after
 * releasing the lock, so a woken waiter can take it at once.
 */
#include "zelvar_gui/qt/core/result_queue.h"

namespace zelvar::qt::core {

void ResultQueue::put(bool success) {
    {
        MutexLock g(mutex_);
        if (closed_)
            return;
        items_.push_back(success);
    }
    cv_.notify_one();
}

std::optional<bool> ResultQueue::get(std::chrono::milliseconds timeout) {
    UniqueLock lock(mutex_);
    // Fixed once, so a spurious wake-up does not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (items_.empty() && !closed_)
        if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            break;
    // Checked again after a timeout: an outcome that arrived just then is still returned.
    if (closed_ || items_.empty())
        return std::nullopt;
    const bool v = items_.front();
    items_.pop_front();
    return v;
}

void ResultQueue::close() {
    {
        MutexLock g(mutex_);
        closed_ = true;
        items_.clear();
    }
    cv_.notify_all();
}

bool ResultQueue::closed() const {
    MutexLock g(mutex_);
    return closed_;
}

BlockTally tally_blocks(ResultQueue& queue, size_t expected, std::chrono::milliseconds timeout) {
    BlockTally t;
    // `timeout` bounds each wait, not the sum: with 3 expected and 10 s, slow answers can take
    // nearly 30 s.
    while (t.successes + t.failures < expected) {
        const std::optional<bool> r = queue.get(timeout);
        if (!r)
            break;
        ++(*r ? t.successes : t.failures);
    }
    return t;
}

} // namespace zelvar::qt::core
