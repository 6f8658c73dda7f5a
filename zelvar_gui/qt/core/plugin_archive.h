#pragma once
// What the plug-in window shows and installs: the messages of the installer's result codes, and
// an archive read once so that the bytes installed are the bytes whose checksum was shown.

#include <filesystem>
#include <optional>
#include <string>

#include <QString>

#include "zelvar/base/plugins.h"

namespace zelvar::qt {

// The user's text for a result code; "Unexpected error %d" for values outside the table.
QString plugin_result_message(ExternalPluginCodes code);

// SHA-256 of a whole archive file in lower-case hex; absent when it cannot be read or is larger
// than the installer accepts.
std::optional<std::string> archive_sha256_hex(const std::filesystem::path& path);

// A private copy (owner-only, removed with the object) of an archive as it was read once.
class PreviewedArchive {
  public:
    // Absent with `error` set when the file cannot be read, is larger than the installer
    // accepts, or the copy cannot be written.
    static std::optional<PreviewedArchive> read(const std::filesystem::path& source,
                                                std::string& error);
    ~PreviewedArchive();
    PreviewedArchive(PreviewedArchive&& other) noexcept;
    PreviewedArchive& operator=(PreviewedArchive&&) = delete;
    PreviewedArchive(const PreviewedArchive&) = delete;
    PreviewedArchive& operator=(const PreviewedArchive&) = delete;

    // The copy to validate and install.
    const std::filesystem::path& copy() const { return copy_; }
    // SHA-256 of the bytes read, lower-case hex.
    const std::string& sha256_hex() const { return sha256_hex_; }

  private:
    PreviewedArchive(std::filesystem::path copy, std::string digest)
        : copy_(std::move(copy)), sha256_hex_(std::move(digest)) {}
    std::filesystem::path copy_;
    std::string sha256_hex_;
};

} // namespace zelvar::qt
