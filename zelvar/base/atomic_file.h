#pragma once
// Atomic file replacement: readers see either the whole old contents or the whole new contents,
// never a torn file. Files that hold settings, keys or passwords are private: no one but the
// owner can read them, not even while they are being written.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar {

// The whole content of a file; absent when it cannot be opened (errno tells why). A failure
// while reading an opened file raises Error("Cannot read <path>").
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Raised when the new contents could not be put in place; the old file is then untouched (but
// see FolderFlushError). `step` names what failed ("cannot flush file"), `error_number` is the
// errno it gave.
class AtomicWriteError : public Error {
  public:
    AtomicWriteError(const std::filesystem::path& target, std::string step, int error_number);
    const std::string& step() const { return step_; }
    int error_number() const { return error_number_; }

  private:
    std::string step_;
    int error_number_;
};

// A file stood at the target where the write may only create one; it was left as it was.
class AtomicFileExists : public AtomicWriteError {
  public:
    using AtomicWriteError::AtomicWriteError;
};

// The new contents are in place, but the folder could not be flushed: the replacement may not
// survive a crash.
class FolderFlushError : public AtomicWriteError {
  public:
    using AtomicWriteError::AtomicWriteError;
};

// The mode of the written file.
enum class FileMode {
    private_0600,  // owner read and write only, whatever the old file allowed
    keep_existing, // the mode of the file it replaces; 0600 when there is none
    from_umask,    // what the umask leaves of 0666, whatever the old file allowed: files that
                   // other users read, such as those a web server publishes
};

// How the temporary file beside the target is named.
enum class TempName {
    unique,      // ".<name>.tmp-<random>": any number of writers may write at once
    per_process, // "<name>.tmp.<pid>": one writer per target in the process, which removes a
                 // leftover of a killed process of the same pid first
};

struct AtomicWriteOptions {
    TempName temp_name = TempName::unique;
    // Never replace a file: one that appeared at the target raises AtomicFileExists.
    // FileMode::keep_existing implies it when there is no file whose mode could be kept.
    bool create_only = false;
    // Called with the written and closed temporary file just before it takes the target's
    // place; an exception from it aborts the write (tests inject failures here).
    std::function<void(const std::filesystem::path& tmp)> before_rename;
};

// Replaces `target` with `data` (see atomic_file.cpp for the steps). On failure the temporary
// file is removed, the old file (if any) stays as it was, and AtomicWriteError is raised.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       FileMode mode = FileMode::private_0600,
                       const AtomicWriteOptions& options = {});
void write_file_atomic(const std::filesystem::path& target, byte_span data,
                       FileMode mode = FileMode::private_0600,
                       const AtomicWriteOptions& options = {});

// Removes the TempName::per_process files of `target` whose process is gone: a write killed
// midway leaves one behind, possibly a clear-text copy of what the target keeps encrypted.
// Those of live processes (this one included) are left alone. Returns how many were removed.
int remove_orphaned_temp_files(const std::filesystem::path& target);

} // namespace zelvar
