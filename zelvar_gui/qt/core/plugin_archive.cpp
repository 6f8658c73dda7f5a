/*
 * Supplies the installer's result texts and holds a plug-in archive steady between preview and
 * installation. The source is read once into memory, and both the checksum and a temporary copy
 * are made from those same bytes, so a later change to the source affects neither. The preview
 * object owns the copy and deletes it when destroyed; moving the object hands that duty on.
 */
#include "zelvar_gui/qt/core/plugin_archive.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "zelvar/base/util.h"
#include "zelvar/crypto/hash.h"
#include "zelvar_gui/qt/core/text.h"

namespace zelvar::qt {

namespace fs = std::filesystem;

QString plugin_result_message(ExternalPluginCodes code) {
    using C = ExternalPluginCodes;
    switch (code) {
    case C::MISSING_MANIFEST:
        return qtr("The plugin archive you selected is missing a manifest. It was therefore not "
                   "possible to install it.");
    case C::NAME_ALREADY_IN_USE:
        return qtr("There is already a plugin installed using the internal package name of the "
                   "plugin you selected. It was therefore not possible to install it.");
    case C::UNABLE_TO_COPY_FILE:
        return qtr("It was not possible to copy the plugin archive into Zelvar's plugin storage "
                   "location. It was therefore not possible to install it.");
    case C::INSTALLED_BUT_FAILED_LOAD:
        return qtr("The plugin is installed, but in the process of enabling and loading it, an "
                   "error occurred. Restart Zelvar and try again, or uninstall it and report it "
                   "to it's developers.");
    case C::INCOMPATIBLE_VERSION:
        return qtr("The plugin is targeted at a later version of Zelvar.");
    case C::INCOMPATIBLE_ZIP_FORMAT:
        return qtr("The plugin archive is not recognized as a valid Zip file.");
    case C::INVALID_MANIFEST_JSON:
        return qtr("The plugin manifest is not recognized as valid JSON.");
    case C::INVALID_MAMIFEST_DISPLAY_NAME:
        return qtr("The plugin manifest lacks a valid display name.");
    case C::INVALID_MAMIFEST_DESCRIPTION:
        return qtr("The plugin manifest lacks a valid description.");
    case C::INVALID_MAMIFEST_VERSION:
        return qtr("The plugin manifest lacks a valid version.");
    case C::INVALID_MAMIFEST_MINIMUM_ZV_VERSION:
        return qtr("The plugin manifest lacks a valid minimum Zelvar version.");
    case C::INVALID_MAMIFEST_PACKAGE_NAME:
        return qtr("The plugin manifest lacks a valid package name.");
    case C::UNSPECIFIED_ERROR:
        return qtr("An unspecified exception was raised. Cannot open plugin.");
    default:
        // The number is put in after translation, so one translated text serves every unknown
        // code.
        return qtr("Unexpected error %d").replace("%d", QString::number(int(code)));
    }
}

namespace {

// A single write may take fewer bytes than asked, so the loop goes on from the first unwritten
// byte until the whole buffer is out. Empty data succeeds without a write.
bool write_all(int fd, const bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // A signal that interrupts the call before any byte is written is no failure; the same
        // range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure too, since retrying without progress could loop
        // forever.
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

std::optional<std::string> archive_sha256_hex(const fs::path& path) {
    std::string error;
    // The reason for a failure is dropped here; the caller learns just that there is no checksum.
    const std::optional<bytes> data = detail::read_file_capped(path, MAX_ARCHIVE_SIZE, error);
    if (!data)
        return std::nullopt;
    return bh2u(sha256(byte_span(*data)));
}

std::optional<PreviewedArchive> PreviewedArchive::read(const fs::path& source, std::string& error) {
    const std::optional<bytes> data = detail::read_file_capped(source, MAX_ARCHIVE_SIZE, error);
    if (!data)
        return std::nullopt;
    // mkstemp makes the file 0600; the name keeps the source's, which the installer logs.
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    std::string pattern = (dir / "zelvar-plugin-XXXXXX").string();
    // mkstemp replaces the six X characters in place, so from here on the pattern holds the real
    // path of the new file.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        // errno must be read before another call can overwrite it.
        error = std::strerror(errno);
        return std::nullopt;
    }
    const bool written = write_all(fd, *data);
    ::close(fd);
    // No object owns the file yet, so a partly written copy has to be removed here. The descriptor
    // is already closed on both paths.
    if (!written) {
        error = "cannot write the archive's copy";
        ::unlink(pattern.c_str());
        return std::nullopt;
    }
    // The digest is taken from the bytes in memory; hashing the source again could describe
    // different content.
    return PreviewedArchive(pattern, bh2u(sha256(byte_span(*data))));
}

PreviewedArchive::PreviewedArchive(PreviewedArchive&& other) noexcept
    : copy_(std::move(other.copy_)), sha256_hex_(std::move(other.sha256_hex_)) {
    // A moved-from path is left in an unspecified state. Clearing it makes the other object's
    // destructor skip the unlink, which would otherwise delete the copy that now belongs to this
    // one.
    other.copy_.clear();
}

PreviewedArchive::~PreviewedArchive() {
    // An empty path marks an object whose copy was moved away.
    if (!copy_.empty())
        ::unlink(copy_.c_str());
}

} // namespace zelvar::qt
