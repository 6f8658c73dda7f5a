#include "zelvar/base/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvar {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw Error("Cannot read " + path.string());
    return std::move(text).str();
}

namespace fs = std::filesystem;

namespace {

// Closes the descriptor and removes the temporary file unless the write was committed.
class TempFile {
  public:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        close_fd();
        if (!committed_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // Returns 0 or the errno of a failed close (a failed close may mean lost data).
    int close_fd() {
        if (fd_ < 0)
            return 0;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }
    void commit() { committed_ = true; }

  private:
    fs::path path_;
    int fd_;
    bool committed_ = false;
};

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s(12, '0');
    for (auto& c : s)
        c = digits[rng() % 16];
    return s;
}

fs::path folder_of(const fs::path& target) {
    fs::path folder = target.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

[[noreturn]] void fail(const fs::path& target, const char* step, int err) {
    throw AtomicWriteError(target, step, err);
}

// The mode the new file gets, or none when there is no existing file to take it from.
std::optional<mode_t> existing_mode(const fs::path& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0)
        return st.st_mode & 07777;
    if (errno != ENOENT)
        fail(target, "cannot read its mode", errno);
    return std::nullopt;
}

constexpr int TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

TempFile create_unique_temp(const fs::path& target, mode_t create_mode) {
    const fs::path folder = folder_of(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
        int fd = ::open(candidate.c_str(), TEMP_FLAGS, create_mode);
        if (fd >= 0)
            return TempFile(candidate, fd);
        if (errno != EEXIST)
            fail(target, "cannot create temporary file", errno);
    }
    fail(target, "cannot create temporary file", EEXIST);
}

const char PER_PROCESS_TEMP_INFIX[] = ".tmp.";

TempFile create_per_process_temp(const fs::path& target, mode_t create_mode) {
    const fs::path tmp = target.string() + PER_PROCESS_TEMP_INFIX + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), TEMP_FLAGS, create_mode);
    if (fd < 0 && errno == EEXIST) {
        // A leftover of a killed process with our pid; unlink removes a planted link itself.
        ::unlink(tmp.c_str());
        fd = ::open(tmp.c_str(), TEMP_FLAGS, create_mode);
    }
    if (fd < 0)
        fail(target, "cannot create temporary file", errno);
    return TempFile(tmp, fd);
}

void write_all(const TempFile& tmp, const fs::path& target, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(tmp.fd(), p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail(target, "write failed", errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Gives the temporary file the target's name only if that name is free.
void move_into_free_place(const TempFile& tmp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return;
    const int err = errno;
    if (err == EEXIST)
        throw AtomicFileExists(target, "file already exists", err);
    if (err != EINVAL && err != ENOSYS)
        fail(target, "cannot move temporary file into place", err);
    // No RENAME_NOREPLACE on this file system: link is just as exclusive.
    if (::link(tmp.path().c_str(), target.c_str()) != 0) {
        if (errno == EEXIST)
            throw AtomicFileExists(target, "file already exists", errno);
        fail(target, "cannot move temporary file into place", errno);
    }
    ::unlink(tmp.path().c_str());
}

void fsync_folder(const fs::path& target) {
    int dfd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        throw FolderFlushError(target, "cannot open folder to flush it", errno);
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0)
        throw FolderFlushError(target, "cannot flush folder", err);
}

// How a file is replaced:
//
//   settle the mode   0600, or with FileMode::keep_existing the mode of the file being
//                     replaced. Without such a file the write may only create one: a file that
//                     appears meanwhile has a mode nobody looked at.
//   create temporary  beside the target, so that the rename stays within one file system;
//                     exclusively (never through a planted link) with mode 0600, then set to
//                     the settled mode exactly, whatever the umask. FileMode::from_umask
//                     creates it with 0666 instead and leaves the umask's result.
//   write and flush   all bytes, then fsync: the contents are on disk before they are named.
//   replace           rename over the target, atomic for every reader; when the write may only
//                     create, renameat2 without replacement (or link where the file system
//                     lacks it) so that a file that appeared meanwhile is left alone.
//   flush the folder  fsync of the folder makes the rename itself survive a crash.
//
// Until the replacement the temporary file is removed on any failure and the target is as it
// was; a failed folder flush comes after it and is raised as FolderFlushError.
void write_impl(const fs::path& target, const char* data, size_t size, FileMode mode,
                const AtomicWriteOptions& options) {
    bool create_only = options.create_only;
    mode_t file_mode = S_IRUSR | S_IWUSR;
    if (mode == FileMode::keep_existing && !create_only) {
        if (auto kept = existing_mode(target))
            file_mode = *kept;
        else
            create_only = true;
    }

    const bool from_umask = mode == FileMode::from_umask;
    const mode_t create_mode = from_umask ? 0666 : S_IRUSR | S_IWUSR;
    TempFile tmp = options.temp_name == TempName::per_process
                       ? create_per_process_temp(target, create_mode)
                       : create_unique_temp(target, create_mode);
    if (!from_umask && ::fchmod(tmp.fd(), file_mode) != 0)
        fail(target, "cannot set permissions", errno);

    write_all(tmp, target, data, size);
    if (::fsync(tmp.fd()) != 0)
        fail(target, "cannot flush file", errno);
    if (int err = tmp.close_fd())
        fail(target, "cannot close file", err);
    if (options.before_rename)
        options.before_rename(tmp.path());

    if (create_only)
        move_into_free_place(tmp, target);
    else if (::rename(tmp.path().c_str(), target.c_str()) != 0)
        fail(target, "cannot replace file", errno);
    tmp.commit();

    fsync_folder(target);
}

} // namespace

AtomicWriteError::AtomicWriteError(const fs::path& target, std::string step, int error_number)
    : Error("Cannot write " + target.string() + ": " + step + ": " + std::strerror(error_number)),
      step_(std::move(step)), error_number_(error_number) {}

void write_file_atomic(const fs::path& target, std::string_view data, FileMode mode,
                       const AtomicWriteOptions& options) {
    write_impl(target, data.data(), data.size(), mode, options);
}

void write_file_atomic(const fs::path& target, byte_span data, FileMode mode,
                       const AtomicWriteOptions& options) {
    write_impl(target, reinterpret_cast<const char*>(data.data()), data.size(), mode, options);
}

int remove_orphaned_temp_files(const fs::path& target) {
    const std::string prefix = target.filename().string() + PER_PROCESS_TEMP_INFIX;
    std::error_code ec;
    fs::directory_iterator it(folder_of(target), ec);
    if (ec)
        return 0;
    int removed = 0;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        // unlink removes a planted link itself, never what it points to.
        if (::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace zelvar
