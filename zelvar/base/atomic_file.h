#pragma once
// Atomic, private file replacement for files that hold settings, keys or passwords: readers see
// either the whole old contents or the whole new contents, never a torn file, and the file is
// never readable by anyone but its owner.

#include <filesystem>
#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar {

// Raised when the new contents could not be put in place; the old file is then untouched.
class AtomicWriteError : public Error {
  public:
    explicit AtomicWriteError(const std::string& text) : Error(text) {}
};

// Replaces `target` with `data`: a unique temporary file in the target's folder is created
// exclusively with mode 0600, written, flushed to disk, renamed over the target, and the folder
// is flushed so the rename itself survives a crash. On failure the temporary file is removed,
// the old file (if any) stays as it was, and AtomicWriteError is raised.
void write_file_atomic(const std::filesystem::path& target, std::string_view data);
void write_file_atomic(const std::filesystem::path& target, byte_span data);

} // namespace zelvar
