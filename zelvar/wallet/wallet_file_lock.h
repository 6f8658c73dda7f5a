#pragma once
// The exclusive advisory lock of a wallet file, held by whoever has the wallet open from load
// to close, so that two processes never write the same wallet: each would save its own copy of
// the map and undo the other's changes. The lock is `flock` on "<wallet>.lock" beside the
// wallet, created owner-only. It is deleted only by the holder, and only when no wallet file
// was written beside it, so that a name that was opened and given up leaves nothing behind;
// whoever takes a lock checks that the file it locked is still the one at the path, so that two
// processes never hold two different files of the same name.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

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
    WalletFileLock(int fd, std::filesystem::path wallet_path, std::string lock_path)
        : fd_(fd), wallet_path_(std::move(wallet_path)), lock_path_(std::move(lock_path)) {}
    const int fd_;
    const std::filesystem::path wallet_path_;
    const std::string lock_path_;
};

namespace detail {
// Test seam: how long acquire waits for another process (10 s unless set).
void set_wallet_lock_wait(std::chrono::milliseconds wait);
} // namespace detail

} // namespace zelvar
