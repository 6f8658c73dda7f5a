#pragma once
// When the wallet's jobs ask a server again for what it failed to give: a proof that did not
// hold, a transaction that did not come or did not match its id, a history that was refused.
// A server that fails once may be right the next time, or be replaced by another; a daemon runs
// for weeks, so nothing that failed is given up on, but each further failure in a row waits
// twice as long, up to a ceiling.
//
// Not thread-safe: each job keeps its own on the network thread, or under its own lock.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvar {

// In seconds of the job's clock: the wait after a first failure, and the longest one.
struct RetryDelays {
    double first = 10;
    double max = 600;
};

class RetryBackoff {
  public:
    explicit RetryBackoff(RetryDelays delays = {}) : delays_(delays) {}

    // `key` failed at `now`: it waits for its delay, which doubles with every failure since it
    // last succeeded.
    void failed(const std::string& key, double now);
    // The keys whose wait is over; they no longer wait, but their delay is kept.
    std::vector<std::string> take_due(double now);
    // Every waiting key, all delays forgotten: another server deserves a first chance.
    std::vector<std::string> take_all();
    // Succeeded, or no longer wanted: forgotten.
    void forget(const std::string& key);
    bool waiting(const std::string& key) const;
    // How many keys wait.
    size_t waiting_count() const { return waiting_; }

  private:
    struct Entry {
        double delay = 0;
        std::optional<double> due; // set while waiting
    };
    const RetryDelays delays_;
    std::map<std::string, Entry> entries_;
    size_t waiting_ = 0;
};

} // namespace zelvar
