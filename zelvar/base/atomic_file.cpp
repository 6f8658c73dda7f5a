#include "zelvar/base/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvar {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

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

[[noreturn]] void fail(const fs::path& target, const std::string& what, int err) {
    throw AtomicWriteError("Cannot write " + target.string() + ": " + what + ": " +
                           errno_text(err));
}

TempFile create_temp(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return TempFile(candidate, fd);
        if (errno != EEXIST)
            fail(target, "cannot create temporary file", errno);
    }
    fail(target, "cannot create temporary file", EEXIST);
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

void fsync_folder(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        fail(target, "cannot open folder to flush it", errno);
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0)
        fail(target, "cannot flush folder", err);
}

void write_impl(const fs::path& target, const char* data, size_t size) {
    TempFile tmp = create_temp(target);
    // The creation mode is narrowed by the umask; set it exactly so the owner keeps write access.
    if (::fchmod(tmp.fd(), S_IRUSR | S_IWUSR) != 0)
        fail(target, "cannot set permissions", errno);
    write_all(tmp, target, data, size);
    if (::fsync(tmp.fd()) != 0)
        fail(target, "cannot flush file", errno);
    if (int err = tmp.close_fd())
        fail(target, "cannot close file", err);
    if (::rename(tmp.path().c_str(), target.c_str()) != 0)
        fail(target, "cannot replace file", errno);
    tmp.commit();
    // The new contents are in place; a failure here only means the rename may not yet be durable.
    fsync_folder(target);
}

} // namespace

void write_file_atomic(const fs::path& target, std::string_view data) {
    write_impl(target, data.data(), data.size());
}

void write_file_atomic(const fs::path& target, byte_span data) {
    write_impl(target, reinterpret_cast<const char*>(data.data()), data.size());
}

} // namespace zelvar
