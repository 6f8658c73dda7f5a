#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_file_lock.h"

namespace {

namespace fs = std::filesystem;
using zelvar::WalletStorage;

// Whether another process could take the wallet's lock now: a descriptor of its own, as a
// process has.
bool others_can_lock(const fs::path& wallet) {
    const int fd = ::open((wallet.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Holds the lock of a wallet the way another process does.
class ForeignHolder {
  public:
    explicit ForeignHolder(const fs::path& wallet)
        : fd_(::open((wallet.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~ForeignHolder() { ::close(fd_); }
    ForeignHolder(const ForeignHolder&) = delete;
    ForeignHolder& operator=(const ForeignHolder&) = delete;

  private:
    int fd_;
};

class WalletFileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zelvar::detail::set_wallet_lock_wait(std::chrono::milliseconds(300));
        WalletStorage s(wallet);
        s.put("wallet_type", "imported_addr");
        s.put("addresses", zelvar::json::array({"1BoatSLRHtKNngkdXEeobR76b53LETtpyT"}));
        s.write();
    }
    void TearDown() override {
        zelvar::detail::set_wallet_lock_wait(std::chrono::seconds(10));
        zelvar::detail::set_storage_write_fault(nullptr);
    }
    zelvar::test::TempDir dir;
    fs::path wallet = dir / "wallet";
};

TEST_F(WalletFileLockTest, HeldFromOpenToClose) {
    const fs::path lock_file = wallet.string() + ".lock";
    ASSERT_TRUE(fs::exists(lock_file));
    struct stat st;
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        ForeignHolder other(wallet);
        const auto start = std::chrono::steady_clock::now();
        try {
            WalletStorage s(wallet);
            FAIL() << "opened a wallet another process holds";
        } catch (const zelvar::WalletFileInUse& e) {
            EXPECT_STREQ(e.what(), "Error: the wallet file is in use by another process");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    }
    {
        // Storages of one wallet in this process share its lock instead of waiting for it.
        WalletStorage first(wallet);
        WalletStorage second(wallet);
        EXPECT_FALSE(others_can_lock(wallet));
    }
    EXPECT_TRUE(others_can_lock(wallet));
    EXPECT_TRUE(fs::exists(lock_file)) << "the lock file is never deleted";
}

// Only a regular file is the lock: a FIFO (which a plain open waits on) or a link elsewhere at
// the lock's path is refused at once, naming it.
TEST_F(WalletFileLockTest, LockPathThatIsNoRegularFileIsRefused) {
    const fs::path lock_file = wallet.string() + ".lock";
    const fs::path elsewhere = dir / "elsewhere";
    zelvar::test::write_plain(elsewhere, "");
    using Make = std::function<void()>;
    const std::vector<std::pair<std::string, Make>> cases = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0); }},
        {"symlink", [&] { fs::create_symlink(elsewhere, lock_file); }},
        {"folder", [&] { fs::create_directory(lock_file); }},
    };
    for (const auto& [name, make] : cases) {
        fs::remove_all(lock_file);
        make();
        try {
            WalletStorage s(wallet);
            ADD_FAILURE() << name << ": opened";
        } catch (const zelvar::Error& e) {
            EXPECT_EQ(std::string(e.what()), "The wallet's lock file '" + lock_file.string() +
                                                 "' is not a regular file; remove it and try "
                                                 "again.")
                << name;
        }
    }
    fs::remove_all(lock_file);
    EXPECT_NO_THROW(WalletStorage s(wallet));
}

// A name that was opened and given up without a wallet being written (a typed name, a
// cancelled creation) leaves no lock file; a wallet's own stays.
TEST_F(WalletFileLockTest, ANameGivenUpLeavesNoLockFile) {
    const fs::path never = dir / "never";
    {
        WalletStorage s(never);
        EXPECT_TRUE(fs::exists(never.string() + ".lock"));
    }
    EXPECT_FALSE(fs::exists(never.string() + ".lock"));
    EXPECT_TRUE(fs::exists(wallet.string() + ".lock"));
}

// The holder of a lock file may delete it while another waits for it: the waiter then holds
// the file at the path, not the deleted one, so a third cannot take the lock beside it.
TEST_F(WalletFileLockTest, AWaiterWhoseFileWasDeletedLocksTheFileAtThePath) {
    // Long enough for any scheduling: the holder lets go first.
    zelvar::detail::set_wallet_lock_wait(std::chrono::seconds(10));
    const fs::path never = dir / "never";
    const std::string lock_file = never.string() + ".lock";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::unlink(lock_file.c_str());
        ::close(fd);
    });
    WalletStorage s(never);
    holder.join();
    EXPECT_FALSE(others_can_lock(never));
}

#ifdef ZELVAR_BINARY
pid_t spawn_zelvar(const std::vector<std::string>& args) {
    std::vector<std::string> all = {ZELVAR_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return zelvar::test::spawn_process(all);
}

int exit_status_of(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writers in parallel processes each load, change and save the whole file; without the lock
// the later save undid the earlier one.
TEST_F(WalletFileLockTest, ParallelProcessesKeepEveryChange) {
    constexpr int writers = 16;
    std::vector<pid_t> pids;
    for (int i = 0; i < writers; ++i)
        pids.push_back(spawn_zelvar({"-D", dir.path().string(), "-w", wallet.string(), "setlabel",
                                     fmt::format("{:064x}", i), "label " + std::to_string(i)}));
    for (pid_t pid : pids)
        EXPECT_EQ(exit_status_of(pid), 0);
    const zelvar::json labels = WalletStorage(wallet).get("labels");
    EXPECT_EQ(labels.size(), size_t(writers)) << labels.dump();
}

// A save killed before its rename leaves "<wallet>.tmp.<pid>"; the next opening removes it.
TEST_F(WalletFileLockTest, KilledWriteLeavesNothingBehindAtNextOpen) {
    const std::string before = zelvar::test::read_file(wallet);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        zelvar::detail::set_storage_write_fault([](const fs::path&) { ::raise(SIGKILL); });
        WalletStorage s(wallet);
        s.put("labels", zelvar::json{{"k", "secret copy"}});
        s.write();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const fs::path leftover = wallet.string() + ".tmp." + std::to_string(child);
    ASSERT_TRUE(fs::exists(leftover));
    const pid_t reader =
        spawn_zelvar({"-D", dir.path().string(), "-w", wallet.string(), "get", "labels"});
    EXPECT_EQ(exit_status_of(reader), 0);
    EXPECT_FALSE(fs::exists(leftover));
    // The opening may save the wallet (it adds its own empty sections), but never the killed
    // write's copy.
    EXPECT_EQ(zelvar::test::read_file(wallet).find("secret copy"), std::string::npos);
    EXPECT_EQ(zelvar::json::parse(zelvar::test::read_file(wallet)).at("addresses"),
              zelvar::json::parse(before).at("addresses"));
}
#endif

} // namespace
