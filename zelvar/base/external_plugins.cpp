// External plug-ins of the plug-in manager: archives with a "manifest.json" and one shared
// library per interface, validated, installed into the "external_plugins" folder, pinned by
// their SHA-256 and loaded from memory.
//
// An archive is read into one buffer once; its hash is checked and the zip is opened from that
// buffer, so the bytes checked are the bytes loaded. Only the exact members "manifest.json" and
// "<package_name>/<gui>.so" are ever read, and nothing is extracted under a member's own name.
// Loaded libraries are never closed: vtables, hook functions and std::functions from them may
// outlive the plug-in object.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/unicode.h"
#include "zelvar/base/util.h"
#include "zelvar/base/version.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

using Code = ExternalPluginCodes;

// 1 MiB (1,048,576 bytes), counted on the inflated bytes as ZipArchive::read collects them, so a
// tiny archive that inflates to something huge is stopped at this size.
constexpr std::size_t MAX_MANIFEST_SIZE = std::size_t(1) << 20;
// 64 MiB (67,108,864 bytes). Bounds both the library member inside an archive and the stored copy
// that open_from_cache reads back for comparison.
constexpr std::size_t MAX_LIBRARY_SIZE = std::size_t(64) << 20;
constexpr const char* MANIFEST_NAME = "manifest.json";

// When set, create_external_plugin skips the memory file and goes straight to the on-disk cache.
std::atomic<bool> cache_only{false};

// The foundation sits below crypto/, so the pin uses OpenSSL's digest directly.
std::string sha256_hex(const bytes& data) {
    // Room for the largest digest OpenSSL can produce (64 bytes). SHA-256 fills 32 of them and
    // reports that in `len`, so just those bytes are converted.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1)
        throw Error("digest computation failed");
    return bh2u(byte_span(out, len));
}

// A zip archive opened read-only over a buffer that outlives it.
class ZipArchive {
  public:
    // Null with `zip_error` set (a ZIP_ER_ code) when the bytes are no usable archive.
    static std::unique_ptr<ZipArchive> open(const bytes& data, int& zip_error) {
        zip_error_t err;
        zip_error_init(&err);
        // The zero tells libzip not to free the buffer: the caller keeps ownership, and the
        // archive reads from it for as long as it is open.
        zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
        if (!src) {
            zip_error = zip_error_code_zip(&err);
            zip_error_fini(&err);
            return nullptr;
        }
        zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
        if (!za) {
            // A failed open leaves the source with the caller, so it is freed here. After a
            // successful open the archive owns it, and zip_discard releases both.
            zip_source_free(src);
            zip_error = zip_error_code_zip(&err);
            zip_error_fini(&err);
            return nullptr;
        }
        zip_error_fini(&err);
        return std::unique_ptr<ZipArchive>(new ZipArchive(za));
    }
    // Discarding closes the archive without writing anything back, which is all a read-only
    // archive needs.
    ~ZipArchive() { zip_discard(za_); }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Whether a member name is absolute or climbs out with "..": such an archive was made to
    // write outside its folder, and nothing in it is trusted.
    bool has_unsafe_names() const {
        // Looks at every entry, including those read() would not touch, and at the names as
        // stored, without any character set conversion. A name libzip cannot return counts as
        // unsafe as well.
        const zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* raw = zip_get_name(za_, zip_uint64_t(i), ZIP_FL_ENC_RAW);
            if (!raw)
                return true;
            const std::string_view name(raw);
            if (!name.empty() && (name.front() == '/' || name.front() == '\\'))
                return true;
            std::size_t start = 0;
            // Splits the name at both kinds of slash and compares whole components. "a/../b" gives
            // "a" and then "..", and is refused; "a..b/c" gives "a..b" and "c", and passes. The
            // last component sets `end` to the size, so `start` becomes size + 1 and the loop
            // ends.
            while (start <= name.size()) {
                std::size_t end = name.find_first_of("/\\", start);
                if (end == std::string_view::npos)
                    end = name.size();
                if (name.substr(start, end - start) == "..")
                    return true;
                start = end + 1;
            }
        }
        return false;
    }

    // `missing` is kept apart from the other faults because callers treat it differently: the
    // manifest gets its own result code, and load_external_plugin throws for an absent library
    // while it logs the rest.
    enum class Status { ok, missing, unsafe, failed };
    struct Member {
        // Starts as failed, so the early returns in read() that set nothing but `error` already
        // report a failure. `data` may then hold part of the member; use it only when the status
        // is ok.
        Status status = Status::failed;
        bytes data;
        std::string error;
    };

    // The member of exactly this name, read with a count capped at `cap` (never trusting the
    // declared size).
    Member read(const std::string& name, std::size_t cap) const {
        Member m;
        // Without a no-case flag the lookup is case-sensitive, so "Manifest.json" does not stand
        // in for "manifest.json".
        const zip_int64_t index = zip_name_locate(za_, name.c_str(), ZIP_FL_ENC_RAW);
        if (index < 0) {
            m.status = Status::missing;
            return m;
        }
        const auto idx = zip_uint64_t(index);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // Archives made on Unix keep the file mode in the upper 16 bits of the attributes. For
        // 0xA1FF0000 the shift gives 0xA1FF, and masking with S_IFMT (0xF000) leaves 0xA000, which
        // is S_IFLNK. The data of such a member is the path of the link's target, not file
        // contents.
        if (zip_file_get_external_attributes(za_, idx, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK) {
            m.status = Status::unsafe;
            m.error = "symbolic link";
            return m;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, idx, 0, &st) != 0) {
            m.error = zip_strerror(za_);
            return m;
        }
        // The valid bit is tested first because libzip fills in only the fields it knows; without
        // the bit, encryption_method means nothing.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            m.error = "encrypted member";
            return m;
        }
        zip_file_t* f = zip_fopen_index(za_, idx, 0);
        if (!f) {
            m.error = zip_strerror(za_);
            return m;
        }
        uint8_t buf[1 << 16];
        for (;;) {
            const zip_int64_t n = zip_fread(f, buf, sizeof buf);
            if (n < 0) {
                m.error = zip_file_strerror(f);
                zip_fclose(f);
                return m;
            }
            if (n == 0)
                break;
            // Checked before the append, so `data` never grows past `cap`. A member of exactly
            // `cap` bytes is still accepted.
            if (m.data.size() + std::size_t(n) > cap) {
                m.error = fmt::format("member larger than {} bytes", cap);
                zip_fclose(f);
                return m;
            }
            m.data.insert(m.data.end(), buf, buf + n);
        }
        // Closing can report an error of its own even after the reads succeeded, so the status
        // becomes ok only after this check.
        if (const int rc = zip_fclose(f); rc != 0) {
            zip_error_t err;
            zip_error_init_with_code(&err, rc);
            m.error = zip_error_strerror(&err);
            zip_error_fini(&err);
            return m;
        }
        m.status = Status::ok;
        return m;
    }

  private:
    explicit ZipArchive(zip_t* za) : za_(za) {}
    zip_t* za_;
};

// UTF-16 or UTF-32 code units of `b` from `offset`, as UTF-8; absent on a broken sequence (an
// unpaired surrogate, a value past U+10FFFF, a truncated unit).
std::optional<std::string> decode_utf16(const bytes& b, std::size_t offset, bool big_endian) {
    // `offset` skips a byte-order mark. It must not exceed the size, which manifest_text ensures
    // by matching the mark first. Each unit takes two bytes, so an odd remainder means a truncated
    // text.
    if ((b.size() - offset) % 2)
        return std::nullopt;
    std::u32string out;
    auto unit = [&](std::size_t i) -> char32_t {
        return big_endian ? char32_t(b[i] << 8 | b[i + 1]) : char32_t(b[i + 1] << 8 | b[i]);
    };
    for (std::size_t i = offset; i < b.size(); i += 2) {
        const char32_t u = unit(i);
        // A low surrogate is valid only as the second half of a pair, and the branch below
        // consumes those, so one met here has no partner.
        if (u >= 0xDC00 && u <= 0xDFFF)
            return std::nullopt;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The second unit occupies bytes i + 2 and i + 3; both must exist before they are
            // read.
            if (i + 3 >= b.size())
                return std::nullopt;
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x10000
            // + 0xF400 + 0x200 = 0x1F600.
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            // Together with the loop's own step this moves four bytes on, past both halves of the
            // pair.
            i += 2;
        } else {
            out.push_back(u);
        }
    }
    return unicode::encode_utf8(out);
}

// Counterpart of decode_utf16 with four bytes per character. Surrogate values are refused here
// even in pairs, since UTF-32 has no use for them.
std::optional<std::string> decode_utf32(const bytes& b, std::size_t offset, bool big_endian) {
    if ((b.size() - offset) % 4)
        return std::nullopt;
    std::u32string out;
    for (std::size_t i = offset; i < b.size(); i += 4) {
        // The bytes are widened to uint32_t before shifting; left as int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        const uint32_t v = big_endian ? uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 |
                                            uint32_t(b[i + 2]) << 8 | b[i + 3]
                                      : uint32_t(b[i + 3]) << 24 | uint32_t(b[i + 2]) << 16 |
                                            uint32_t(b[i + 1]) << 8 | b[i];
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return std::nullopt;
        out.push_back(char32_t(v));
    }
    return unicode::encode_utf8(out);
}

// The manifest as UTF-8 text, its encoding told by a byte-order mark or by where the zero
// bytes of the first characters fall (JSON starts with ASCII).
std::optional<std::string> manifest_text(const bytes& b) {
    auto starts = [&](std::initializer_list<uint8_t> mark) {
        return b.size() >= mark.size() && std::equal(mark.begin(), mark.end(), b.begin());
    };
    // The four-byte marks must be tried first: the little-endian UTF-32 mark FF FE 00 00 begins
    // with the UTF-16 mark FF FE and would otherwise be taken for it.
    if (starts({0xFF, 0xFE, 0x00, 0x00}))
        return decode_utf32(b, 4, false);
    if (starts({0x00, 0x00, 0xFE, 0xFF}))
        return decode_utf32(b, 4, true);
    if (starts({0xFF, 0xFE}))
        return decode_utf16(b, 2, false);
    if (starts({0xFE, 0xFF}))
        return decode_utf16(b, 2, true);
    // The mark is dropped, so the JSON parser gets text that starts with the first real character.
    if (starts({0xEF, 0xBB, 0xBF}))
        return std::string(b.begin() + 3, b.end());
    if (b.size() >= 4) {
        // Without a mark, the zeros around an opening "{" (7B) decide. 00 7B 00 22 is big-endian
        // UTF-16, because the second byte is not zero; 00 00 00 7B is big-endian UTF-32.
        if (b[0] == 0)
            return b[1] != 0 ? decode_utf16(b, 0, true) : decode_utf32(b, 0, true);
        // The little-endian mirror image: 7B 00 22 00 is UTF-16, while 7B 00 00 00 is UTF-32.
        if (b[1] == 0)
            return b[2] != 0 || b[3] != 0 ? decode_utf16(b, 0, false) : decode_utf32(b, 0, false);
    } else if (b.size() == 2) {
        // Two bytes can hold a single UTF-16 unit but no UTF-32 one, so only the byte order is
        // left to find out.
        if (b[0] == 0)
            return decode_utf16(b, 0, true);
        if (b[1] == 0)
            return decode_utf16(b, 0, false);
    }
    // Everything else is handed on as UTF-8 unchanged, including an empty member and texts of one
    // or three bytes. Bad sequences are not looked for here.
    return std::string(b.begin(), b.end());
}

// Turns the ValueError of parse_package_version into a yes or no. Because the manifest check runs
// this on "minimum_zv_version", install_external_plugin can parse that value again without a
// handler of its own.
bool is_version_text(const json& v) {
    if (!v.is_string())
        return false;
    try {
        parse_package_version(v.get_ref<const std::string&>());
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

// It becomes a member path, a cache folder and a configuration key.
bool is_package_name(const json& v) {
    // The whole string must match: 1 to 64 characters, the first not a digit. "my_plugin2" passes,
    // "2fa" and "a/b" do not. With no dots or slashes possible, a name adds exactly one component
    // to the paths built from it. The pattern is compiled once, on first use.
    static const std::regex pattern("[A-Za-z_][A-Za-z0-9_]{0,63}");
    return v.is_string() && std::regex_match(v.get_ref<const std::string&>(), pattern);
}

// Checks the required keys in order; the first fault decides.
Code check_manifest_keys(const json& manifest, const std::string& file, const PrintError& log) {
    // The table ties each key to the check it needs and to the result code for its failure. Its
    // order is the order of checking, so a manifest with several faults reports the one listed
    // first. A new required key needs a row here.
    enum class Kind { text, version, package };
    struct Rule {
        const char* key;
        Kind kind;
        Code code;
    };
    static const Rule rules[] = {
        {"display_name", Kind::text, Code::INVALID_MAMIFEST_DISPLAY_NAME},
        {"description", Kind::text, Code::INVALID_MAMIFEST_DESCRIPTION},
        {"version", Kind::version, Code::INVALID_MAMIFEST_VERSION},
        {"minimum_zv_version", Kind::version, Code::INVALID_MAMIFEST_MINIMUM_ZV_VERSION},
        {"package_name", Kind::package, Code::INVALID_MAMIFEST_PACKAGE_NAME},
    };
    for (const Rule& rule : rules) {
        auto it = manifest.find(rule.key);
        // An explicit JSON null counts as a missing key, not as a value of the wrong type.
        if (it == manifest.end() || it->is_null()) {
            log.print_error(fmt::format("missing metadata key {} (zip plugin {})", rule.key, file));
            return rule.code;
        }
        switch (rule.kind) {
        case Kind::version:
            if (!is_version_text(*it)) {
                log.print_error(
                    fmt::format("metadata {} = {}, expected a.b.c version string (zip plugin {})",
                                rule.key, it->dump(), file));
                return rule.code;
            }
            break;
        case Kind::text:
        case Kind::package:
            // Both kinds must be strings; a package name must also pass is_package_name. An empty
            // display name or description is accepted.
            if (!it->is_string() || (rule.kind == Kind::package && !is_package_name(*it))) {
                log.print_error(fmt::format(
                    "metadata {} = {}, expected {} (zip plugin {})", rule.key, it->dump(),
                    rule.kind == Kind::text ? "str" : "a name of letters, digits and underscores",
                    file));
                return rule.code;
            }
            break;
        }
    }
    return Code::SUCCESS;
}

// The manifest of the archive held in `data` (named `file` in diagnostics).
std::pair<std::optional<json>, Code>
metadata_from_archive(const bytes& data, const std::string& file, const PrintError& log) {
    // Takes the archive bytes through opening, the name check, reading the manifest, decoding,
    // parsing and the key check, and stops at the first failure with a logged reason. The metadata
    // is present exactly when the code is SUCCESS, so callers test the code before they
    // dereference it.
    int zip_error = 0;
    const std::unique_ptr<ZipArchive> archive = ZipArchive::open(data, zip_error);
    if (!archive) {
        // These two codes mean the bytes are not a consistent zip, which is the archive's own
        // fault. Other libzip errors, such as running out of memory, say nothing certain about the
        // format and become UNSPECIFIED_ERROR.
        if (zip_error == ZIP_ER_NOZIP || zip_error == ZIP_ER_INCONS) {
            log.print_error(fmt::format("unable to load zip plugin for {}", file));
            return {std::nullopt, Code::INCOMPATIBLE_ZIP_FORMAT};
        }
        zip_error_t err;
        zip_error_init_with_code(&err, zip_error);
        log.print_error(fmt::format("zip plugin {}: {}", file, zip_error_strerror(&err)));
        zip_error_fini(&err);
        return {std::nullopt, Code::UNSPECIFIED_ERROR};
    }
    if (archive->has_unsafe_names()) {
        log.print_error(fmt::format("unable to load zip plugin for {}: unsafe member name", file));
        return {std::nullopt, Code::INCOMPATIBLE_ZIP_FORMAT};
    }
    const ZipArchive::Member member = archive->read(MANIFEST_NAME, MAX_MANIFEST_SIZE);
    switch (member.status) {
    case ZipArchive::Status::ok:
        break;
    case ZipArchive::Status::missing:
        log.print_error(fmt::format("missing 'manifest.json' (zip plugin {})", file));
        return {std::nullopt, Code::MISSING_MANIFEST};
    case ZipArchive::Status::unsafe:
        log.print_error(fmt::format("unable to load zip plugin for {}: {}", file, member.error));
        return {std::nullopt, Code::INCOMPATIBLE_ZIP_FORMAT};
    case ZipArchive::Status::failed:
        log.print_error(fmt::format("zip plugin {}: {}", file, member.error));
        return {std::nullopt, Code::UNSPECIFIED_ERROR};
    }
    json manifest;
    const std::optional<std::string> text = manifest_text(member.data);
    if (text)
        manifest = parse_outside_json(*text, false);
    // Undecodable text, text that does not parse and valid JSON of another type, such as an array,
    // all end here. The key lookups that follow need an object.
    if (!text || manifest.is_discarded() || !manifest.is_object()) {
        log.print_error(fmt::format("invalid json in 'manifest.json' (zip plugin {})", file));
        return {std::nullopt, Code::INVALID_MANIFEST_JSON};
    }
    const Code code = check_manifest_keys(manifest, file, log);
    if (code != Code::SUCCESS)
        return {std::nullopt, code};
    return {std::move(manifest), Code::SUCCESS};
}

bool has_zip_extension(const fs::path& path) {
    // Compared in lower case, so "plugin.ZIP" is picked up too.
    return ascii_lower(path.extension().string()) == ".zip";
}

// Loaded libraries by the SHA-256 of their bytes: the same bytes give the same handle, so a
// plug-in enabled again is not mapped twice. Handles (and memfd descriptors) stay open for the
// life of the process.
Mutex& library_mutex() {
    static Mutex mutex;
    return mutex;
}
// The map is reachable only through this function, whose annotation demands library_mutex(). Keep
// the lock for as long as the returned reference or an iterator from it is in use.
std::map<std::string, void*>& loaded_libraries() REQUIRES(library_mutex()) {
    static std::map<std::string, void*> libraries;
    return libraries;
}

// Maps the library from an anonymous memory file, so nothing on disk can be swapped under it.
void* open_from_memory(const bytes& library, const std::string& label, std::string& error) {
    // The close-on-exec flag keeps the descriptor from leaking into programs this process starts.
    const int fd = ::memfd_create(label.c_str(), MFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return nullptr;
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop carries on from `done`. An interrupted
    // call is repeated; a result of zero ends the attempt instead of spinning.
    while (done < library.size()) {
        const ssize_t n = ::write(fd, library.data() + done, library.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("memfd write: ") + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        done += std::size_t(n);
    }
    // RTLD_NOW resolves every function symbol here, so an unresolved one fails the load instead of
    // a later call. RTLD_LOCAL keeps the library's symbols out of the global scope, which lets
    // each plug-in export entry points of the same names.
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The descriptor is closed only on failure. After success its number is part of the path
        // glibc knows the library by; if it were closed and reused, loading the next plug-in
        // through the same path could return this library again.
        error = ::dlerror();
        ::close(fd);
    }
    return handle;
}

// The fallback: a content-addressed file, so new bytes always get a new path (glibc matches
// loaded objects by path and inode) and the same bytes the same one.
void* open_from_cache(const fs::path& plugin_dir, const std::string& digest, const std::string& gui,
                      const bytes& library, std::string& error) {
    try {
        const fs::path cache = plugin_dir / ".so-cache";
        make_dir(cache);
        make_dir(cache / digest);
        const fs::path file = cache / digest / (gui + ".so");
        std::string stored_error;
        const std::optional<bytes> stored =
            detail::read_file_capped(file, MAX_LIBRARY_SIZE, stored_error);
        // The stored copy is compared byte for byte and not assumed right because of its folder
        // name. A missing, unreadable, oversized or altered file is written anew; a matching one
        // is left alone.
        if (!stored || *stored != library)
            write_file_atomic(file, byte_span(library));
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            error = ::dlerror();
        return handle;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

// Clears the loading marker however the load ends, short of the process dying in it.
class LoadingMarker {
  public:
    // The marker holds the name of the plug-in being loaded, which disable_crashed_external_plugin
    // reads at the next start. The configuration is kept by reference and must outlive this
    // object.
    LoadingMarker(SimpleConfig& config, const std::string& name) : config_(config) {
        config_.set_key(EXTERNAL_PLUGIN_LOADING_KEY, name, true);
    }
    ~LoadingMarker() {
        // An exception leaving a destructor would end the program, and this one also runs while a
        // failed load is being unwound, so a failure to clear the marker is only printed.
        try {
            config_.set_key(EXTERNAL_PLUGIN_LOADING_KEY, nullptr, true);
        } catch (...) {
            print_stderr("cannot clear", EXTERNAL_PLUGIN_LOADING_KEY, describe_current_exception());
        }
    }
    LoadingMarker(const LoadingMarker&) = delete;
    LoadingMarker& operator=(const LoadingMarker&) = delete;

  private:
    SimpleConfig& config_;
};

} // namespace

// Reads the whole file, counting the bytes as they arrive instead of asking for the size
// beforehand, so a file that grows during the read still cannot pass `cap`. Exactly `cap` bytes
// are accepted. On failure the result is absent and `error` says why; on success `error` is left
// as it was.
std::optional<bytes> detail::read_file_capped(const fs::path& path, std::size_t cap,
                                              std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    bytes out;
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        if (out.size() + std::size_t(n) > cap) {
            error = fmt::format("larger than {} bytes", cap);
            ::close(fd);
            return std::nullopt;
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

void detail::set_external_plugin_cache_only(bool on) { cache_only = on; }

// Absent when the configuration has no data folder. Otherwise the folder is created on demand, and
// a failure to do so leaves as an exception that callers must expect.
std::optional<fs::path> Plugins::get_external_plugin_dir() const {
    if (!config->path)
        return std::nullopt;
    const fs::path dir = *config->path / "external_plugins";
    make_dir(dir);
    return dir;
}

// Validates an archive and returns its manifest without running any of its code. The bytes are
// dropped afterwards, which is why load_external_plugin reads the file again and checks it against
// the pin.
std::pair<std::optional<json>, ExternalPluginCodes>
Plugins::get_metadata_from_external_plugin_zip_file(const fs::path& path) const {
    const std::string file = path.filename().string();
    std::string error;
    const std::optional<bytes> data = detail::read_file_capped(path, MAX_ARCHIVE_SIZE, error);
    if (!data) {
        print_error(fmt::format("zip plugin {}: {}", file, error));
        return {std::nullopt, Code::UNSPECIFIED_ERROR};
    }
    return metadata_from_archive(*data, file, *this);
}

void Plugins::disable_crashed_external_plugin() {
    const json marker = config->get(EXTERNAL_PLUGIN_LOADING_KEY);
    if (!marker.is_string())
        return;
    const std::string name = marker.get<std::string>();
    // The plug-in is switched off before the marker is cleared. If the program stops between the
    // two, the marker is still there and the next start repeats both steps.
    config->set_key(EXTERNAL_USE_PREFIX + name, false, true);
    config->set_key(EXTERNAL_PLUGIN_LOADING_KEY, nullptr, true);
    print_stderr(fmt::format(
        "external plugin {} stopped the program while loading last time; it has been disabled",
        name));
}

// The start-up pass: records each valid archive in the folder and loads those the user has
// enabled. A plug-in that crashed the previous start must be switched off first, or it would be
// loaded again below. Failures are handled per archive, so one bad plug-in does not keep the
// others from loading.
void Plugins::load_external_plugins() {
    disable_crashed_external_plugin();
    std::optional<fs::path> dir;
    try {
        dir = get_external_plugin_dir();
    } catch (...) {
        print_error("cannot open the external plugin folder:", describe_current_exception());
        return;
    }
    if (!dir)
        return;
    // Name order, so that the result never depends on the order of the folder.
    std::vector<fs::path> archives;
    std::error_code ec;
    // If the folder cannot be opened, `ec` is set and the iterator equals the end, so the loop
    // body is skipped.
    for (const fs::directory_entry& entry : fs::directory_iterator(*dir, ec))
        if (entry.is_regular_file(ec) && has_zip_extension(entry.path()))
            archives.push_back(entry.path());
    std::sort(archives.begin(), archives.end());
    for (const fs::path& path : archives) {
        // Declared outside the try block so that the handler below can name the package.
        std::string name;
        try {
            auto [metadata, code] = get_metadata_from_external_plugin_zip_file(path);
            if (code != Code::SUCCESS)
                continue;
            name = metadata->at("package_name").get<std::string>();
            if (internal_plugin_metadata(name)) {
                print_error(fmt::format("internal plugin also named '{}', external '{}' rejected",
                                        name, path.filename().string()));
                continue;
            }
            // The first archive in name order wins: if "a.zip" and "b.zip" both hold package
            // "foo", "a.zip" is recorded and "b.zip" skipped.
            if (external_plugin_metadata(name)) {
                print_error(fmt::format("external plugin '{}' of {} skipped: that package is "
                                        "already recorded",
                                        name, path.filename().string()));
                continue;
            }
            if (!register_plugin(name, *metadata, true))
                continue;
            (*metadata)[EXTERNAL_PLUGIN_PATH_KEY] = path.string();
            // Worked out before the metadata is moved into the record. A plug-in that lists wallet
            // types is only recorded here, not loaded, even when it is enabled.
            const bool waits_for_wallet =
                !detail::string_list(*metadata, "requires_wallet_type").empty();
            record_external_plugin(name, std::move(*metadata));
            if (!waits_for_wallet && json_truthy(config->get(EXTERNAL_USE_PREFIX + name)))
                load_external_plugin(name);
        } catch (...) {
            print_error(fmt::format("cannot initialize plugin {}:", name),
                        describe_current_exception());
        }
    }
}

// Returns the plug-in already loaded under this name, or reads, verifies and loads its archive. A
// refusal is logged and gives null, whereas a missing library or a failure in
// create_external_plugin throws, so callers have to handle both.
std::shared_ptr<BasePlugin> Plugins::load_external_plugin(const std::string& name) {
    std::lock_guard life(lifecycle_mutex_);
    if (auto loaded = get_plugin(true, name, false))
        return loaded;
    const std::optional<json> metadata = external_plugin_metadata(name);
    if (!metadata) {
        print_error(fmt::format("attempted to load unknown external plugin {}", name));
        return nullptr;
    }
    const fs::path path = metadata->value(EXTERNAL_PLUGIN_PATH_KEY, std::string());
    std::string error;
    const std::optional<bytes> data = detail::read_file_capped(path, MAX_ARCHIVE_SIZE, error);
    if (!data) {
        print_error(fmt::format("unable to load zip plugin '{}'", name), error);
        return nullptr;
    }
    const json pins = config->get(EXTERNAL_PLUGIN_HASHES_KEY);
    const auto pin = pins.is_object() ? pins.find(name) : pins.end();
    // The object test comes first because the iterator means something only for an object. An
    // archive merely dropped into the folder has no entry here and is refused, since
    // install_external_plugin is what records one.
    if (!pins.is_object() || pin == pins.end() || !pin->is_string()) {
        print_stderr(fmt::format(
            "external plugin {}: no checksum recorded at installation; install it again", name));
        return nullptr;
    }
    const std::string digest = sha256_hex(*data);
    if (pin->get_ref<const std::string&>() != digest) {
        print_stderr(fmt::format(
            "external plugin {}: archive differs from the one installed; not loaded", name));
        return nullptr;
    }
    int zip_error = 0;
    const std::unique_ptr<ZipArchive> archive = ZipArchive::open(*data, zip_error);
    if (!archive || archive->has_unsafe_names()) {
        print_error(fmt::format("unable to load zip plugin '{}'", name));
        return nullptr;
    }
    // For package "foo" and a gui_name of "qt" the member is "foo/qt.so". One archive can
    // therefore carry a library for each interface, and just the one in use is read.
    const ZipArchive::Member member =
        archive->read(fmt::format("{}/{}.so", name, gui_name), MAX_LIBRARY_SIZE);
    if (member.status == ZipArchive::Status::missing)
        throw Error(fmt::format("{} implementation for {} plugin not found", gui_name, name));
    if (member.status != ZipArchive::Status::ok) {
        print_error(fmt::format("unable to load zip plugin '{}' package '{}'", name, name),
                    member.error);
        return nullptr;
    }
    return create_external_plugin(name, member.data);
}

// Opens the library, or reuses its handle, then checks that it matches this program, creates the
// plug-in object and publishes it. Any failure throws; the marker is then cleared during
// unwinding, so only the end of the process leaves it set.
std::shared_ptr<BasePlugin> Plugins::create_external_plugin(const std::string& name,
                                                            const bytes& library) {
    // Set before any of the library's code runs (its static initialisers run inside dlopen):
    // a crash from here on leaves the marker for the next start to find.
    LoadingMarker marker(*config, name);
    // This is the hash of the library alone. The pin checked earlier covers the whole archive, so
    // the two values are not interchangeable.
    const std::string digest = sha256_hex(library);
    void* handle = nullptr;
    {
        MutexLock lock(library_mutex());
        if (auto it = loaded_libraries().find(digest); it != loaded_libraries().end())
            handle = it->second;
    }
    // The library is opened without library_mutex() held, as its static initialisers run during
    // the load and may take any amount of time. The handle is stored before the checks below, so a
    // library they reject stays mapped and a second attempt reuses it.
    if (!handle) {
        std::string error;
        if (!cache_only)
            handle = open_from_memory(library, fmt::format("zelvar-plugin-{}-{}", name, gui_name),
                                      error);
        if (!handle) {
            const std::optional<fs::path> dir = get_external_plugin_dir();
            if (dir)
                handle = open_from_cache(*dir, digest, gui_name, library, error);
        }
        if (!handle)
            throw Error(fmt::format("cannot load the library of {}: {}", name, error));
        MutexLock lock(library_mutex());
        loaded_libraries().emplace(digest, handle);
    }
    auto abi = reinterpret_cast<PluginAbiFn>(::dlsym(handle, PLUGIN_ABI_SYMBOL));
    auto build_id = reinterpret_cast<PluginBuildIdFn>(::dlsym(handle, PLUGIN_BUILD_ID_SYMBOL));
    auto create = reinterpret_cast<PluginCreateFn>(::dlsym(handle, PLUGIN_CREATE_SYMBOL));
    if (!abi || !build_id || !create)
        throw Error(fmt::format("the library of {} lacks the plugin entry points", name));
    const char* its_id = build_id();
    // Both values must match before `create` is called, because C++ objects cross the boundary and
    // their layouts have to agree on both sides. The null test must stay ahead of strcmp.
    if (abi() != program_plugin_abi() || !its_id || std::strcmp(its_id, program_build_id()) != 0)
        throw Error(fmt::format("built for another program build ({})", its_id ? its_id : ""));
    auto self = std::static_pointer_cast<Plugins>(shared_from_this());
    // `create` hands over a raw pointer, and the shared pointer takes ownership at once, so later
    // failures still release the object.
    std::shared_ptr<BasePlugin> plugin(create(self, config, name));
    if (!plugin)
        throw Error(fmt::format("{} implementation for {} plugin not found", gui_name, name));
    // The prefix and the jobs are set up before the plug-in is published under its name. The job
    // list is kept in the plug-in, so the very jobs that were added are on record.
    plugin->set_enabled_prefix(EXTERNAL_USE_PREFIX);
    plugin->added_jobs_ = plugin->thread_jobs();
    add_plugin_jobs(plugin->added_jobs_);
    publish(true, name, plugin);
    print_error("loaded external plugin", name);
    return plugin;
}

// Validates the archive, copies it into the plug-in folder, pins it, records it and tries to
// enable it. Every check that can reject the package comes before the first write, so a rejected
// archive leaves nothing behind.
ExternalPluginCodes Plugins::install_external_plugin(const fs::path& path) {
    std::lock_guard life(lifecycle_mutex_);
    const std::string file = path.filename().string();
    // One read of the source: these bytes are validated, written and pinned.
    std::string error;
    const std::optional<bytes> data = detail::read_file_capped(path, MAX_ARCHIVE_SIZE, error);
    if (!data) {
        print_error(fmt::format("zip plugin {}: {}", file, error));
        return Code::UNSPECIFIED_ERROR;
    }
    auto [metadata, code] = metadata_from_archive(*data, file, *this);
    if (code != Code::SUCCESS)
        return code;
    const std::string name = metadata->at("package_name").get<std::string>();
    // The table is searched as well as the recorded metadata, so a built-in plug-in's name stays
    // reserved even when no metadata is held for it.
    const bool internal_name =
        internal_plugin_metadata(name) ||
        std::any_of(table_.begin(), table_.end(),
                    [&](const InternalPluginEntry& e) { return e.name == name; });
    if (internal_name || external_plugin_metadata(name) || get_plugin(true, name, false))
        return Code::NAME_ALREADY_IN_USE;
    const PackageVersion needed =
        parse_package_version(metadata->at("minimum_zv_version").get<std::string>());
    // Only a strictly greater minimum is refused; a plug-in that asks for exactly this version
    // installs.
    if (needed.numbers > parse_package_version(PACKAGE_VERSION).numbers)
        return Code::INCOMPATIBLE_VERSION;

    // Stored under the package's own name, so two packages never share (or delete) one file.
    fs::path target;
    try {
        const std::optional<fs::path> dir = get_external_plugin_dir();
        if (!dir)
            throw Error("no data directory");
        target = *dir / (name + ".zip");
        write_file_atomic(target, byte_span(*data));
    } catch (const std::exception& e) {
        print_error(fmt::format("unable to copy zip plugin {}:", file), e.what());
        return Code::UNABLE_TO_COPY_FILE;
    }
    json pins = config->get(EXTERNAL_PLUGIN_HASHES_KEY);
    if (!pins.is_object())
        pins = json::object();
    // The pin follows the file. If the program stops between the two writes, the new archive has
    // no pin of its own, and load_external_plugin refuses it for want of a matching checksum.
    pins[name] = sha256_hex(*data);
    config->set_key(EXTERNAL_PLUGIN_HASHES_KEY, pins, true);

    (*metadata)[EXTERNAL_PLUGIN_PATH_KEY] = target.string();
    const bool waits_for_wallet = !detail::string_list(*metadata, "requires_wallet_type").empty();
    record_external_plugin(name, std::move(*metadata));
    // Such a plug-in is installed and recorded but not enabled here, and that already counts as
    // success.
    if (waits_for_wallet)
        return Code::SUCCESS;
    try {
        if (!enable_external_plugin(name))
            throw Error("not loaded");
    } catch (...) {
        const std::string description = describe_current_exception();
        print_stderr(description);
        print_error(fmt::format("cannot enable/load external plugin {}:", name), description);
        // The archive, its pin and its record all stay in place, so the plug-in can be enabled
        // later without installing it again.
        return Code::INSTALLED_BUT_FAILED_LOAD;
    }
    return Code::SUCCESS;
}

// Undoes an installation in order: the plug-in is disabled, then its record, its pin and its file
// go. The library stays mapped in the process.
void Plugins::uninstall_external_plugin(const std::string& name) {
    std::lock_guard life(lifecycle_mutex_);
    disable_external_plugin(name);
    const std::optional<std::string> path = forget_external_plugin(name);
    json pins = config->get(EXTERNAL_PLUGIN_HASHES_KEY);
    if (pins.is_object() && pins.contains(name)) {
        pins.erase(name);
        config->set_key(EXTERNAL_PLUGIN_HASHES_KEY, pins, true);
    }
    // The file goes last, and a failed deletion is only logged. An archive left behind may be
    // recorded again at the next start, but with its pin erased load_external_plugin will not load
    // it. A file that is already gone is no error.
    if (path && !path->empty()) {
        std::error_code ec;
        fs::remove(*path, ec);
        if (ec)
            print_error(fmt::format("cannot delete {}:", *path), ec.message());
    }
}

} // namespace zelvar
