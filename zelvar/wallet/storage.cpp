#include "zelvar/wallet/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/base64.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_depth.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/perf_timers.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/utils/literal.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

constexpr int JSON_MAX_DEPTH = 512;

std::mutex& fault_mutex() {
    static std::mutex m;
    return m;
}
detail::StorageWriteFault& fault_slot() {
    static detail::StorageWriteFault f;
    return f;
}

// Offset of the first ill-formed UTF-8 sequence, or npos.
size_t invalid_utf8_at(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Wallet files are mostly ASCII: skip eight such bytes at a time.
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t min;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return i;
        }
        if (i + len > n)
            return i;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += len;
    }
    return std::string_view::npos;
}

int hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size())
        return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
        char c = s[k];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// The JSON text with every unpaired \uD800-\uDFFF escape inside a string turned into \ufffd.
// Older writers stored such escapes in labels; pairs and escaped backslashes stay as they are.
std::string repair_lone_surrogates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_string = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            ++i;
            continue;
        }
        if (s[i + 1] != 'u') {
            out.append(s.substr(i, 2));
            i += 2;
            continue;
        }
        int v = hex4(s, i + 2);
        if (v >= 0xD800 && v <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
            int low = hex4(s, i + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(s.substr(i, 12));
                i += 12;
                continue;
            }
        }
        if (v >= 0xD800 && v <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
            continue;
        }
        out.append(s.substr(i, 2));
        i += 2;
    }
    return out;
}

std::optional<json> parse_json_map(std::string_view text) {
    if (!json_depth_within(text, JSON_MAX_DEPTH))
        return std::nullopt;
    json d;
    try {
        d = json::parse(text);
    } catch (const json::parse_error& e) {
        if (std::string_view(e.what()).find("surrogate") == std::string_view::npos)
            return std::nullopt;
        try {
            d = json::parse(repair_lone_surrogates(text));
        } catch (const json::exception&) {
            return std::nullopt;
        }
    } catch (const json::exception&) {
        // A number beyond the double range (found by fuzzing): not a map we can read.
        return std::nullopt;
    }
    if (!d.is_object())
        return std::nullopt;
    return d;
}

// A value is packed when it is a map or list of at least this many entries whose text is at
// least PACK_MIN_BYTES long: only the wallet's large maps, never the small settings.
constexpr size_t PACK_MIN_ENTRIES = 64;
constexpr size_t PACK_MIN_BYTES = 64 * 1024;

// The text of a top-level value as the plain file holds it: indented by 4, nested one level.
std::string packed_text(const json& value) {
    std::string out;
    nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                         json::error_handler_t::replace);
    s.dump(value, true, false, 4, 4);
    return out;
}

bool should_pack(const json& value) {
    return (value.is_object() || value.is_array()) && value.size() >= PACK_MIN_ENTRIES;
}

// Reads a map in exactly the layout the plain file is written in (sorted keys, 4-space indent,
// escapes and integers as the writer forms them), so that each top-level value's text is what
// writing it again would give. Anything else (another writer's layout, floats, escaped keys,
// a trailing line break) is refused and the map is read by the general parser instead.
class CanonicalMapReader {
  public:
    struct Entry {
        std::string_view key, text;
        size_t entries = 0; // of a map or list
        bool container = false;
    };

    explicit CanonicalMapReader(std::string_view text) : s_(text) {}

    std::optional<std::vector<Entry>> read() {
        std::vector<Entry> out;
        if (!take('{'))
            return std::nullopt;
        if (take('}'))
            return at_end() ? std::optional(std::move(out)) : std::nullopt;
        std::string_view previous;
        do {
            Entry e;
            if (!line_break(1) || !key(e.key, out.empty() ? nullptr : &previous) || !take(':') ||
                !take(' '))
                return std::nullopt;
            previous = e.key;
            const size_t start = i_;
            e.container = i_ < s_.size() && (s_[i_] == '{' || s_[i_] == '[');
            if (!value(1, &e.entries))
                return std::nullopt;
            e.text = s_.substr(start, i_ - start);
            out.push_back(e);
        } while (take(','));
        if (!line_break(0) || !take('}') || !at_end())
            return std::nullopt;
        return out;
    }

  private:
    bool at_end() const { return i_ == s_.size(); }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool line_break(int depth) {
        if (!take('\n'))
            return false;
        const size_t n = 4 * static_cast<size_t>(depth);
        if (s_.size() - i_ < n)
            return false;
        for (size_t k = 0; k < n; ++k)
            if (s_[i_ + k] != ' ')
                return false;
        i_ += n;
        return i_ >= s_.size() || s_[i_] != ' ';
    }
    // A key without escapes, after the previous one in byte order.
    bool key(std::string_view& out, const std::string_view* previous) {
        const size_t start = i_ + 1;
        bool escaped = false;
        if (!string(&escaped) || escaped)
            return false;
        out = s_.substr(start, i_ - 1 - start);
        return !previous || *previous < out;
    }
    bool value(int depth, size_t* entries = nullptr) {
        // Nested as deep as the general reader refuses: it refuses it again.
        if (at_end() || ((s_[i_] == '{' || s_[i_] == '[') && depth + 1 > JSON_MAX_DEPTH))
            return false;
        switch (s_[i_]) {
        case '{':
            return object(depth, entries);
        case '[':
            return array(depth, entries);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }
    bool object(int depth, size_t* entries) {
        ++i_;
        if (take('}'))
            return true;
        std::string_view previous;
        size_t n = 0;
        do {
            std::string_view k;
            if (!line_break(depth + 1) || !key(k, n ? &previous : nullptr) || !take(':') ||
                !take(' ') || !value(depth + 1))
                return false;
            previous = k;
            ++n;
        } while (take(','));
        if (entries)
            *entries = n;
        return line_break(depth) && take('}');
    }
    bool array(int depth, size_t* entries) {
        ++i_;
        if (take(']'))
            return true;
        size_t n = 0;
        do {
            if (!line_break(depth + 1) || !value(depth + 1))
                return false;
            ++n;
        } while (take(','));
        if (entries)
            *entries = n;
        return line_break(depth) && take(']');
    }
    // Escapes only where the writer makes them; the text is known to be valid UTF-8.
    bool string(bool* escaped = nullptr) {
        ++i_;
        while (i_ < s_.size()) {
            skip_plain_string_bytes();
            if (i_ >= s_.size())
                break;
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (escaped)
                *escaped = true;
            if (at_end())
                return false;
            const char e = s_[i_++];
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't')
                continue;
            // \u00xx in lower case, for the control characters without a short form.
            if (e != 'u' || s_.size() - i_ < 4 || s_.substr(i_, 2) != "00" ||
                s_.substr(i_ + 2, 2).find_first_not_of("0123456789abcdef") != std::string::npos)
                return false;
            const int code = hex4(s_, i_);
            if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C ||
                code == 0x0D)
                return false;
            i_ += 4;
        }
        return false;
    }
    // Past eight bytes at a time while none ends the string, escapes or is a control character:
    // the long hex strings of a large wallet are most of its text.
    void skip_plain_string_bytes() {
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        const auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
        while (s_.size() - i_ >= 8) {
            uint64_t w;
            std::memcpy(&w, s_.data() + i_, 8);
            // Whether any byte is below 0x20: exact as a yes or no, which is all that is asked.
            const uint64_t control = (w - ones * 0x20) & ~w & highs;
            if (control | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')))
                return;
            i_ += 8;
        }
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w)
            return false;
        i_ += w.size();
        return true;
    }
    // A number as the writer forms it: a short integer at once, anything else (a fraction, a
    // long integer) when reading and writing it gives it back.
    bool number() {
        const size_t start = i_;
        const auto number_char = [](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                   c == 'E';
        };
        while (i_ < s_.size() && number_char(s_[i_]))
            ++i_;
        const std::string_view token = s_.substr(start, i_ - start);
        const size_t digits = token.substr(0, 1) == "-" ? 1 : 0;
        if (token.size() > digits && token.size() - digits <= 18 && token[digits] != '0' &&
            token.find_first_not_of("0123456789", digits) == std::string::npos)
            return true;
        if (token == "0")
            return true;
        try {
            return !token.empty() && json::parse(token).dump() == token;
        } catch (const json::exception&) {
            return false;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

struct CanonicalMap {
    json small = json::object();
    std::map<std::string, std::string> packed;
};

std::optional<CanonicalMap> read_canonical_map(std::string_view text) {
    auto entries = CanonicalMapReader(text).read();
    if (!entries)
        return std::nullopt;
    CanonicalMap out;
    for (const auto& e : *entries) {
        if (e.container && e.entries >= PACK_MIN_ENTRIES && e.text.size() >= PACK_MIN_BYTES)
            out.packed.emplace(std::string(e.key), std::string(e.text));
        else
            try {
                out.small.emplace(std::string(e.key), json::parse(e.text));
            } catch (const json::exception&) {
                return std::nullopt; // the general reader decides
            }
    }
    return out;
}

// The one-line form of a packed text: every line break is layout, followed by indentation.
void append_one_line(std::string& out, std::string_view packed) {
    for (size_t i = 0; i < packed.size(); ++i) {
        const char c = packed[i];
        if (c != '\n') {
            out += c;
            continue;
        }
        while (i + 1 < packed.size() && packed[i + 1] == ' ')
            ++i;
        if (!out.empty() && out.back() == ',')
            out += ' ';
    }
}

bytes zlib_compress(std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    bytes out(size);
    int rc = compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                       static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK)
        throw Error("zlib compression failed");
    out.resize(size);
    return out;
}

// Inflates in steps into a growing buffer; the output size is never taken from the input.
std::string zlib_inflate(byte_span in) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw Error("zlib initialisation failed");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    size_t chunk = 64 * 1024;
    for (;;) {
        const size_t have = out.size();
        out.resize(have + chunk);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs.avail_out = static_cast<uInt>(chunk);
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(out.size() - zs.avail_out);
        if (rc == Z_STREAM_END)
            return out;
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in > 0))
            throw Error(zs.msg ? zs.msg : "invalid compressed data");
        if (zs.avail_in == 0 && zs.avail_out != 0)
            throw Error("incomplete compressed data");
        chunk = std::min<size_t>(chunk * 2, 16u << 20);
    }
}

// The one-line form ", " / ": " of the map, from the zero-indent dump: line breaks in strings
// are escaped, so every raw one is layout.
std::string one_line_json(const json& data) {
    const std::string d0 = data.dump(0, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(d0.size() + d0.size() / 8);
    for (size_t i = 0; i < d0.size(); ++i) {
        char c = d0[i];
        if (c == ',' && i + 1 < d0.size() && d0[i + 1] == '\n') {
            out += ", ";
            ++i;
        } else if (c != '\n') {
            out += c;
        }
    }
    return out;
}

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The file's text, mapped where possible: a plain file is parsed from the mapping and never
// copied, which for a large wallet saves the copy's memory and the time to fault it in.
class FileText {
  public:
    explicit FileText(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw WalletFileError(_("Error reading file: ") + std::strerror(errno));
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } closer{fd};
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                             MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED) {
                map_ = p;
                view_ =
                    std::string_view(static_cast<const char*>(p), static_cast<size_t>(st.st_size));
            }
        }
        if (!map_) {
            copy_ = read_all(fd);
            view_ = copy_;
        }
        const size_t bad = invalid_utf8_at(view_);
        if (bad != std::string::npos)
            throw WalletFileError(_("Error reading file: ") +
                                  fmt::format("invalid UTF-8 at byte {}", bad));
    }
    ~FileText() {
        if (map_)
            ::munmap(map_, view_.size());
    }
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    std::string_view text() const { return view_; }

  private:
    static std::string read_all(int fd);

    void* map_ = nullptr;
    std::string copy_;
    std::string_view view_;
};

std::string FileText::read_all(int fd) {
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw WalletFileError(_("Error reading file: ") + std::strerror(errno));
        }
        if (got == 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    return text;
}

// Whether the text is a whole-file-encrypted body: Base64 whose bytes start with "BIE1".
bool looks_encrypted(std::string_view raw) {
    std::string compact;
    compact.reserve(16);
    size_t chars = 0, pad = 0;
    for (char c : raw) {
        if (c == '\n' || c == '\r')
            continue;
        if (c == '=') {
            ++pad;
        } else if (!is_b64_char(c) || pad > 0) {
            return false;
        }
        if (compact.size() < 8)
            compact += c;
        ++chars;
    }
    if (chars < 8 || chars % 4 != 0 || pad > 2)
        return false;
    try {
        bytes head = base64_decode(compact);
        return head.size() >= 4 && std::memcmp(head.data(), "BIE1", 4) == 0;
    } catch (const Error&) {
        return false;
    }
}

[[noreturn]] void write_failed(const fs::path& path, const char* what, int err) {
    throw WalletFileError(fmt::format("Cannot write wallet file '{}': {}: {}", path.string(), what,
                                      std::strerror(err)));
}

} // namespace

bytes detail::storage_compress(std::string_view text) { return zlib_compress(text); }
std::string detail::storage_inflate(byte_span in) { return zlib_inflate(in); }
std::string detail::storage_one_line_json(const json& data) { return one_line_json(data); }

std::optional<std::pair<int, int>> multisig_type(std::string_view wallet_type) {
    auto digits = [&](size_t from) {
        size_t k = from;
        while (k < wallet_type.size() && k - from < 9 && wallet_type[k] >= '0' &&
               wallet_type[k] <= '9')
            ++k;
        return k;
    };
    size_t m_end = digits(0);
    if (m_end == 0 || wallet_type.substr(m_end, 2) != "of")
        return std::nullopt;
    size_t n_end = digits(m_end + 2);
    if (n_end == m_end + 2)
        return std::nullopt;
    return std::make_pair(std::stoi(std::string(wallet_type.substr(0, m_end))),
                          std::stoi(std::string(wallet_type.substr(m_end + 2, n_end - m_end - 2))));
}

void detail::set_storage_write_fault(StorageWriteFault fault) {
    std::lock_guard g(fault_mutex());
    fault_slot() = std::move(fault);
}

// ---------------------------------------------------------------------------------------------

WalletStorage::WalletStorage(const fs::path& path, bool manual_upgrades, bool in_memory_only)
    : path_(standardize_path(path)), manual_upgrades_(manual_upgrades),
      in_memory_only_(in_memory_only) {
    print_error("wallet path", path_.string());
    if (in_memory_only_) {
        file_exists_ = true;
    } else {
        // Before the file is read: a copy read while another process writes would undo its
        // changes at our next write.
        file_lock_ = WalletFileLock::acquire(path_);
        if (int removed = remove_orphaned_temp_files(path_))
            print_error("removed leftover temporary files:", removed);
        std::error_code ec;
        file_exists_ = fs::exists(path_, ec);
    }
    if (file_exists_ && !in_memory_only_) {
        const FileText file(path_);
        // Only an encrypted file's text is kept, for decrypt.
        if (looks_encrypted(file.text()))
            raw_ = std::string(file.text());
        else
            load_data(file.text());
    } else {
        put("seed_version", FINAL_SEED_VERSION);
    }
}

WalletStorage::WalletStorage(NewFile, const fs::path& path, json data)
    : path_(path), manual_upgrades_(true), in_memory_only_(false), data_(std::move(data)),
      modified_(true) {}

bool WalletStorage::modified() const {
    LockGuard<RecursiveMutex> g(lock_);
    return modified_;
}

std::optional<std::string> WalletStorage::pubkey() const {
    LockGuard<RecursiveMutex> g(lock_);
    return pubkey_;
}

std::string WalletStorage::raw() const {
    LockGuard<RecursiveMutex> g(lock_);
    return raw_;
}

bool WalletStorage::file_exists() const {
    LockGuard<RecursiveMutex> g(lock_);
    return file_exists_;
}

void WalletStorage::load_data(std::string_view text) {
    json d;
    std::map<std::string, std::string> packed;
    if (auto canonical = read_canonical_map(text)) {
        d = std::move(canonical->small);
        packed = std::move(canonical->packed);
    } else if (auto parsed = parse_json_map(text)) {
        d = std::move(*parsed);
    } else {
        std::vector<LiteralEntry> entries;
        try {
            entries = parse_literal_map(text);
        } catch (const LiteralError& e) {
            throw WalletFileError(
                percent_format(_("Cannot read wallet file '%s': %s"), {path_.string(), e.what()}));
        }
        d = json::object();
        for (auto& e : entries) {
            if (!e.value) {
                print_error("Failed to convert label to json format", e.key);
                continue;
            }
            d[e.key] = std::move(*e.value);
        }
    }
    std::string wallet_type;
    {
        LockGuard<RecursiveMutex> g(lock_);
        data_ = std::move(d);
        packed_ = std::move(packed);
        // Conversions work on the whole map; only a current file keeps values packed.
        if (auto v = data_.find("seed_version");
            v == data_.end() || *v != json(FINAL_SEED_VERSION) || !v->is_number_integer())
            unpack_all_locked();
        if (auto it = data_.find("wallet_type"); it != data_.end() && it->is_string())
            wallet_type = it->get<std::string>();
    }
    // Outside the lock: the loader runs plug-in code.
    if (!wallet_type.empty())
        if (auto loader = get_plugin_loader(wallet_type))
            (*loader)();
    if (!manual_upgrades_) {
        if (requires_split())
            throw WalletUpgradeError(_("This wallet has multiple accounts and must be split"));
        if (requires_upgrade())
            upgrade();
    }
}

WalletStorage::FileFlags WalletStorage::read_file_flags(const fs::path& path) {
    const FileText file(standardize_path(path));
    if (looks_encrypted(file.text()))
        return FileFlags{true, false};
    // A file in the writer's own layout gives its one small flag without building the map: the
    // validation is the same, the copies of the large values and the plug-in load are not made.
    if (auto entries = CanonicalMapReader(file.text()).read()) {
        const auto it = std::find_if(entries->begin(), entries->end(),
                                     [](const auto& e) { return e.key == "use_encryption"; });
        if (it == entries->end())
            return FileFlags{false, false};
        try {
            return FileFlags{false, json_is_true(json::parse(it->text))};
        } catch (const json::exception&) {
            // the general reader decides
        }
    }
    WalletStorage peek(path, /*manual_upgrades=*/true, /*in_memory_only=*/true);
    peek.load_data(file.text());
    return FileFlags{false, peek.use_encryption()};
}

bool WalletStorage::is_encrypted() const {
    LockGuard<RecursiveMutex> g(lock_);
    return looks_encrypted(raw_);
}

EC_KEY WalletStorage::get_key(std::string_view password) {
    unsigned char out[64];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), nullptr, 0, 1024,
                          EVP_sha512(), sizeof out, out) != 1)
        throw Error("PBKDF2 failed");
    const cpp_int n = bytes_to_int(byte_span(SECP256K1_ORDER.data(), SECP256K1_ORDER.size()));
    const bytes reduced = int_to_bytes(bytes_to_int(byte_span(out, sizeof out)) % n);
    bytes secret(32 - reduced.size(), 0);
    secret.insert(secret.end(), reduced.begin(), reduced.end());
    return EC_KEY(secret);
}

void WalletStorage::decrypt(std::string_view password) {
    const EC_KEY key = get_key(password);
    const bytes message = decrypt_message(raw(), key);
    std::string text;
    try {
        text = zlib_inflate(message);
    } catch (const Error& e) {
        throw WalletFileError(
            percent_format(_("Cannot read wallet file '%s': %s"), {path_.string(), e.what()}));
    }
    if (invalid_utf8_at(text) != std::string::npos)
        throw WalletFileError(_("Error reading file: ") + "invalid UTF-8");
    {
        LockGuard<RecursiveMutex> g(lock_);
        pubkey_ = key.get_public_key(true);
    }
    load_data(text);
}

void WalletStorage::set_password(std::optional<std::string_view> password, bool encrypt) {
    // An empty password counts as none, as the key stores treat it.
    const bool given = password && !password->empty();
    put("use_encryption", given);
    std::optional<std::string> next;
    if (encrypt && given)
        next = get_key(*password).get_public_key(true);
    LockGuard<RecursiveMutex> g(lock_);
    if (next != pubkey_) {
        pubkey_ = std::move(next);
        modified_ = true;
    }
}

bool WalletStorage::use_encryption() const { return json_is_true(get("use_encryption")); }

json WalletStorage::unpack(const std::string& text) { return json::parse(text); }

bool WalletStorage::split_packed_map(std::string_view text, std::vector<PackedEntry>& out) {
    // A packed map as the writer lays it out one level down: "{", each entry on a line indented
    // by 8 (a map or list value continues on further lines, up to its closing bracket at the
    // same indent), then "}" indented by 4. Strings hold no raw line break, so the text is
    // split by its lines alone.
    constexpr std::string_view ENTRY = "\n        \"", LAST = "\n    }";
    out.clear();
    if (text == "{}")
        return true;
    if (text.substr(0, 1) != "{")
        return false;
    size_t i = 1;
    for (;;) {
        if (text.compare(i, ENTRY.size(), ENTRY) != 0)
            return false;
        const size_t key_start = i + ENTRY.size();
        size_t k = key_start;
        while (k < text.size() && text[k] != '"')
            k += text[k] == '\\' ? 2 : 1;
        if (k >= text.size() || text.compare(k, 3, "\": ") != 0)
            return false;
        const size_t value_start = k + 3;
        if (value_start >= text.size())
            return false;
        const char open = text[value_start];
        const char close = open == '{' ? '}' : open == '[' ? ']' : 0;
        size_t value_end;
        if (close && text.compare(value_start + 1, 1, std::string_view(&close, 1)) != 0) {
            // A line indented by exactly 8 inside the value is its closing bracket.
            size_t nl = value_start;
            for (;;) {
                nl = text.find('\n', nl + 1);
                if (nl == std::string_view::npos || text.size() - nl < 10)
                    return false;
                if (text[nl + 9] != ' ' && text.compare(nl + 1, 8, "        ") == 0)
                    break;
            }
            if (text[nl + 9] != close)
                return false;
            value_end = nl + 10;
        } else {
            const size_t nl = text.find('\n', value_start);
            if (nl == std::string_view::npos)
                return false;
            value_end = text[nl - 1] == ',' ? nl - 1 : nl;
        }
        out.push_back({text.substr(key_start, k - key_start),
                       text.substr(value_start, value_end - value_start)});
        if (text.compare(value_end, 1, ",") == 0) {
            i = value_end + 1;
            continue;
        }
        return text.substr(value_end) == LAST;
    }
}

void WalletStorage::entry_key(const PackedEntry& entry, std::string& out) {
    if (entry.key.find('\\') == std::string_view::npos)
        out.assign(entry.key);
    else
        out = json::parse("\"" + std::string(entry.key) + "\"").get<std::string>();
}

void WalletStorage::unpack_all_locked() {
    for (auto& [key, text] : packed_)
        data_[key] = unpack(text);
    packed_.clear();
}

json WalletStorage::get(const std::string& key, json default_) const {
    LockGuard<RecursiveMutex> g(lock_);
    if (auto p = packed_.find(key); p != packed_.end())
        return unpack(p->second);
    auto it = data_.find(key);
    if (it == data_.end() || it->is_null())
        return default_;
    return *it;
}

void WalletStorage::put(const std::string& key, json value) {
    put(key, std::move(value), reserve_put_sequence());
}

void WalletStorage::PutBatch::add(std::string key, json value) {
    // A large value is turned into its text here, before any lock is taken (and its tree freed,
    // so that a batch of large maps holds only their texts); an equal one gives the same text.
    Item item{std::move(key), std::nullopt, json()};
    if (should_pack(value))
        if (std::string t = packed_text(value); t.size() >= PACK_MIN_BYTES)
            item.text = std::move(t);
    if (!item.text)
        item.value = std::move(value);
    items_.push_back(std::move(item));
}

void WalletStorage::put(const std::string& key, json value, uint64_t sequence) {
    PutBatch batch;
    batch.add(key, std::move(value));
    put(std::move(batch), sequence);
}

void WalletStorage::put(PutBatch batch, uint64_t sequence) {
    LockGuard<RecursiveMutex> g(lock_);
    for (PutBatch::Item& item : batch.items_)
        put_locked(item.key, std::move(item.text), std::move(item.value), sequence);
}

void WalletStorage::put_locked(const std::string& key, std::optional<std::string> text, json value,
                               uint64_t sequence) {
    uint64_t& last = put_sequence_[key];
    if (sequence < last)
        return;
    last = sequence;
    auto p = packed_.find(key);
    if (text) {
        if (p != packed_.end() && p->second == *text)
            return;
        data_.erase(key);
        packed_[key] = std::move(*text);
        modified_ = true;
        return;
    }
    if (p != packed_.end()) {
        packed_.erase(p);
        modified_ = true;
    }
    auto it = data_.find(key);
    if (!value.is_null()) {
        if (it == data_.end()) {
            data_.emplace(key, std::move(value));
            modified_ = true;
        } else if (*it != value) {
            *it = std::move(value);
            modified_ = true;
        }
    } else if (it != data_.end()) {
        data_.erase(it);
        modified_ = true;
    }
}

void WalletStorage::write() {
    if (in_memory_only_)
        return;
    LockGuard<RecursiveMutex> g(lock_);
    write_locked();
}

void WalletStorage::write_locked() {
    if (in_memory_only_)
        return;
    perf::Scope timed(perf::Phase::save);
    if (!this_thread_may_write_wallet()) {
        print_error("warning: daemon thread cannot write wallet");
        return;
    }
    if (!modified_)
        return;
    std::string text = serialise_locked();
    write_text_atomic(text);
    // A plain file's text is not kept: for a large wallet it is as large as the file.
    raw_ = pubkey_ ? std::move(text) : std::string();
    file_exists_ = true;
    print_error("saved", path_.string());
    modified_ = false;
}

std::string WalletStorage::serialise_locked() const {
    std::string text;
    if (packed_.empty()) {
        text = pubkey_ ? one_line_json(data_)
                       : data_.dump(4, ' ', false, json::error_handler_t::replace);
    } else {
        // The map's own layout, keys in order across both maps: packed texts are already in
        // the plain form, and the one-line form drops their line breaks.
        size_t size = 2;
        for (const auto& [key, packed] : packed_)
            size += key.size() + packed.size() + 8;
        text.reserve(size + (data_.size() * 64));
        text += '{';
        auto small = data_.begin();
        const auto small_end = data_.end();
        auto big = packed_.begin();
        bool first = true;
        while (small != small_end || big != packed_.end()) {
            const bool take_big =
                small == small_end || (big != packed_.end() && big->first < small.key());
            const std::string& key = take_big ? big->first : small.key();
            text += first ? (pubkey_ ? "" : "\n    ") : (pubkey_ ? ", " : ",\n    ");
            first = false;
            text += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
            text += ": ";
            if (take_big) {
                if (pubkey_)
                    append_one_line(text, big->second);
                else
                    text += big->second;
                ++big;
            } else {
                text += pubkey_ ? one_line_json(small.value()) : packed_text(small.value());
                ++small;
            }
        }
        text += pubkey_ ? "}" : "\n}";
    }
    if (!pubkey_)
        return text;
    const bytes compressed = zlib_compress(text);
    return encrypt_message(compressed, std::string_view(*pubkey_));
}

void WalletStorage::write_text_atomic(const std::string& text) {
    AtomicWriteOptions how;
    how.temp_name = TempName::per_process;
    // Never replace a file that appeared since we looked (offline creation relies on it).
    how.create_only = !file_exists_;
    {
        std::lock_guard g(fault_mutex());
        how.before_rename = fault_slot();
    }
    try {
        write_file_atomic(path_, text, FileMode::keep_existing, how);
    } catch (const AtomicFileExists&) {
        throw WalletFileError(
            fmt::format(fmt::runtime(_("File {} already exists")), path_.string()));
    } catch (const FolderFlushError& e) {
        // The new file is in place; only its durability across a crash is uncertain.
        print_error("cannot flush folder:", std::strerror(e.error_number()));
    } catch (const AtomicWriteError& e) {
        write_failed(path_, e.step().c_str(), e.error_number());
    }
}

bool WalletStorage::requires_split() const {
    const json accounts = get("accounts");
    return (accounts.is_object() || accounts.is_array()) && accounts.size() > 1;
}

bool WalletStorage::requires_upgrade() const {
    return file_exists() && get_seed_version() < FINAL_SEED_VERSION;
}

int WalletStorage::get_seed_version() const {
    LockGuard<RecursiveMutex> g(lock_);
    return detail::storage_seed_version(data_, path_);
}

void WalletStorage::upgrade() {
    LockGuard<RecursiveMutex> g(lock_);
    print_error("upgrading wallet format");
    unpack_all_locked();
    // On a copy: a step that fails must leave the loaded map, and the file, as they were.
    json next = data_;
    detail::storage_run_upgrade(next, path_);
    data_ = std::move(next);
    modified_ = true;
    write_locked();
}

std::optional<std::string> WalletStorage::get_action() {
    if (auto action = run_hook(hooks::get_action, *this); action && !action->empty())
        return action;
    if (!file_exists())
        return std::string("new");
    return std::nullopt;
}

} // namespace zelvar
