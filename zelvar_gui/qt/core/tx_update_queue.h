#pragma once
// The two queues between the network thread and a wallet window: new transactions to announce
// and verifications to apply to history rows. The network thread appends; the GUI thread takes
// whole queues. The lock is held only for the swap, never while the GUI works.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelvar/base/thread_annotations.h"

namespace zelvar {
class Transaction;
}

namespace zelvar::qt::core {

// (txid, height, confirmations, timestamp)
using VerifEntry = std::tuple<std::string, int, int, int64_t>;

class TxUpdateQueue {
  public:
    void notif_add(std::shared_ptr<const Transaction> tx) EXCLUDES(mutex_);
    void verif_add(VerifEntry entry) EXCLUDES(mutex_);
    std::vector<std::shared_ptr<const Transaction>> notifs_get_and_clear() EXCLUDES(mutex_);
    std::vector<VerifEntry> verifs_get_and_clear() EXCLUDES(mutex_);
    // Whether each queue received something since the last call: (verifs, notifs).
    std::pair<bool, bool> take_flags() EXCLUDES(mutex_);
    bool verifs_pending() const EXCLUDES(mutex_);

  private:
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<const Transaction>> notif_q_ GUARDED_BY(mutex_);
    std::vector<VerifEntry> verif_q_ GUARDED_BY(mutex_);
    bool need_process_v_ GUARDED_BY(mutex_) = false;
    bool need_process_n_ GUARDED_BY(mutex_) = false;
};

} // namespace zelvar::qt::core
