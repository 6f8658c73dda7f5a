#include "zelvar/wallet/wallet_file_lock.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/base/thread_annotations.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// The locks this process holds, by lock-file path: flock conflicts between two descriptors of
// one process too, so a second storage of an open wallet must reuse the first one's.
struct HeldLocks {
    Mutex mutex;
    std::map<std::string, std::weak_ptr<WalletFileLock>> by_path GUARDED_BY(mutex);
    std::chrono::milliseconds wait GUARDED_BY(mutex){10000};
};

HeldLocks& held_locks() {
    static HeldLocks h;
    return h;
}

std::string not_a_regular_file(const std::string& path) {
    return fmt::format(fmt::runtime(_("The wallet's lock file '{}' is not a regular file; remove "
                                      "it and try again.")),
                       path);
}

} // namespace

WalletFileInUse::WalletFileInUse()
    : Error(_("Error: the wallet file is in use by another process")) {}

WalletFileLock::~WalletFileLock() {
    // Still holding the lock: a process waiting for this file finds it gone once it gets it,
    // and opens the path anew.
    struct stat st {};
    if (::stat(wallet_path_.c_str(), &st) != 0 && errno == ENOENT)
        ::unlink(lock_path_.c_str());
    ::close(fd_);
}

std::shared_ptr<WalletFileLock> WalletFileLock::acquire(const fs::path& wallet_path) {
    const std::string lock_path = wallet_path.string() + ".lock";
    HeldLocks& held = held_locks();
    // Held for the whole wait: a second opener of the same wallet in this process must find
    // the first one's lock instead of waiting for it.
    MutexLock g(held.mutex);
    if (auto it = held.by_path.find(lock_path); it != held.by_path.end())
        if (auto lock = it->second.lock())
            return lock;
    const auto deadline = std::chrono::steady_clock::now() + held.wait;
    int fd = -1;
    while (fd < 0) {
        // A FIFO or device at the path must neither block the open nor be taken for the lock.
        fd =
            ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ENOENT)
                return nullptr;
            if (errno == ELOOP || errno == EISDIR)
                throw Error(not_a_regular_file(lock_path));
            throw Error(
                fmt::format("Cannot open lock file '{}': {}", lock_path, std::strerror(errno)));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw Error(not_a_regular_file(lock_path));
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                if (err != EWOULDBLOCK)
                    throw Error(
                        fmt::format("Cannot lock file '{}': {}", lock_path, std::strerror(err)));
                throw WalletFileInUse();
            }
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
        // The holder before may have deleted the file while this one waited for it: then the
        // lock is on a file nobody else can find, and the path is opened again.
        struct stat at_path {};
        if (::lstat(lock_path.c_str(), &at_path) != 0 || at_path.st_dev != st.st_dev ||
            at_path.st_ino != st.st_ino) {
            ::close(fd);
            fd = -1;
        }
    }
    std::shared_ptr<WalletFileLock> lock(new WalletFileLock(fd, wallet_path, lock_path));
    held.by_path[lock_path] = lock;
    return lock;
}

void detail::set_wallet_lock_wait(std::chrono::milliseconds wait) {
    HeldLocks& held = held_locks();
    MutexLock g(held.mutex);
    held.wait = wait;
}

} // namespace zelvar
