/*
 * Keeps one map entry per key that failed; waiting_ counts the entries with a due time, so each
 * path that sets, clears or erases one adjusts it.
 */
#include "zelvar/network/retry_backoff.h"

#include <algorithm>

namespace zelvar {

void RetryBackoff::failed(const std::string& key, double now) {
    auto [it, added] = entries_.try_emplace(key);
    Entry& e = it->second;
    // With first 10 and max 600 the delays run 10, 20, 40, 80, 160, 320, then 640 is cut to 600.
    e.delay = added ? delays_.first : std::min(std::max(e.delay * 2, delays_.first), delays_.max);
    // A key that fails again while it waits is rescheduled, not counted twice.
    if (!e.due)
        ++waiting_;
    e.due = now + e.delay;
}

std::vector<std::string> RetryBackoff::take_due(double now) {
    std::vector<std::string> due;
    if (!waiting_)
        return due;
    for (auto& [key, e] : entries_)
        if (e.due && *e.due <= now) {
            e.due.reset();
            --waiting_;
            due.push_back(key);
        }
    return due;
}

std::vector<std::string> RetryBackoff::take_all() {
    std::vector<std::string> all;
    for (const auto& [key, e] : entries_)
        if (e.due)
            all.push_back(key);
    entries_.clear();
    waiting_ = 0;
    return all;
}

void RetryBackoff::forget(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    if (it->second.due)
        --waiting_;
    entries_.erase(it);
}

bool RetryBackoff::waiting(const std::string& key) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.due.has_value();
}

} // namespace zelvar
