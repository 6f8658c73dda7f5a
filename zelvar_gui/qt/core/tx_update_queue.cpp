/*
 * Collects entries from one thread for another in two vectors, each with a flag, all behind one
 * mutex. Adding raises the flag; taking swaps in an empty vector and lowers it.
 */
#include "zelvar_gui/qt/core/tx_update_queue.h"

namespace zelvar::qt::core {

void TxUpdateQueue::notif_add(std::shared_ptr<const Transaction> tx) {
    MutexLock g(mutex_);
    notif_q_.push_back(std::move(tx));
    need_process_n_ = true;
}

void TxUpdateQueue::verif_add(VerifEntry entry) {
    MutexLock g(mutex_);
    verif_q_.push_back(std::move(entry));
    need_process_v_ = true;
}

std::vector<std::shared_ptr<const Transaction>> TxUpdateQueue::notifs_get_and_clear() {
    MutexLock g(mutex_);
    need_process_n_ = false;
    return std::exchange(notif_q_, {});
}

std::vector<VerifEntry> TxUpdateQueue::verifs_get_and_clear() {
    MutexLock g(mutex_);
    need_process_v_ = false;
    return std::exchange(verif_q_, {});
}

std::pair<bool, bool> TxUpdateQueue::take_flags() {
    MutexLock g(mutex_);
    // Lowers the flags but leaves the entries queued; they go only through the get_and_clear
    // calls.
    return {std::exchange(need_process_v_, false), std::exchange(need_process_n_, false)};
}

bool TxUpdateQueue::verifs_pending() const {
    MutexLock g(mutex_);
    // Looks at the queue itself, so it stays true after take_flags.
    return !verif_q_.empty();
}

} // namespace zelvar::qt::core
