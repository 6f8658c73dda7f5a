#pragma once
// The exclusive advisory lock of a wallet file, held by whoever has the wallet open from load
// to close, so that two processes never write the same wallet: each would save its own copy of
// the map and undo the other's changes. The lock is `flock` on "<wallet>.lock" beside the
// wallet (created owner-only, never deleted: deleting it would let two processes lock two
// different files of the same name).

#include <chrono>
#include <filesystem>
#include <memory>

#include "zelvar/base/util.h"

namespace zelvar {

// Another process kept the wallet open for the whole wait.
class WalletFileInUse : public Error {
  public:
    WalletFileInUse();
};

class WalletFileLock {
  public:
    // Waits for the lock of the wallet at `wallet_path` (standardised) up to the wait time
    // (10 s), then raises WalletFileInUse. Storages of one wallet within this process share
    // one lock: the process already holds it. Absent when the wallet's folder does not exist,
    // so that no file can be written there either.
    static std::shared_ptr<WalletFileLock> acquire(const std::filesystem::path& wallet_path);

    ~WalletFileLock();
    WalletFileLock(const WalletFileLock&) = delete;
    WalletFileLock& operator=(const WalletFileLock&) = delete;

  private:
    explicit WalletFileLock(int fd) : fd_(fd) {}
    const int fd_;
};

namespace detail {
// Test seam: how long acquire waits for another process (10 s unless set).
void set_wallet_lock_wait(std::chrono::milliseconds wait);
} // namespace detail

} // namespace zelvar
