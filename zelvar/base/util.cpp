/*
 * Provides shared helpers for diagnostics, errors, hex, JSON, console input and plain text.
 * Diagnostic prefixes combine the time since start with a small per-thread number, and finished
 * lines share one lock with the prompts of read_line, so the two do not mix. An Error may carry
 * the stack of its construction, which the describe functions later turn into text, falling back
 * to the place of the catch where one is available. Hex decoding and hex checking read the same
 * digit table. JSON decoding builds its document from parser events and hands back the input as a
 * JSON string when it cannot be parsed.
 */
#include "zelvar/base/util.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <cxxabi.h>
#include <openssl/crypto.h>

#include <boost/stacktrace.hpp>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_depth.h"

namespace zelvar {

std::atomic<bool> is_verbose{true};
std::atomic<bool> verbose_timestamps{true};
std::atomic<bool> verbose_thread_id{true};

namespace {
// A function-local static, so that diagnostics written by other modules' static initialisers
// see a set start time; the namespace-scope touch below fixes it when this module loads.
std::chrono::steady_clock::time_point start_time() {
    static const auto t = std::chrono::steady_clock::now();
    return t;
}
[[maybe_unused]] const auto start_time_at_load = start_time();

// Null selects the real steady clock; otherwise the function supplies the seconds printed in
// prefixes.
std::atomic<double (*)()> diagnostic_clock{nullptr};

double seconds_since_start() {
    if (auto clock = diagnostic_clock.load(std::memory_order_relaxed))
        return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time()).count();
}

// Recursive, so a thread that already holds the lock can still write a line. Being function-local,
// it is constructed on first use, even during static initialisation.
std::recursive_mutex& print_lock() {
    static std::recursive_mutex m;
    return m;
}
} // namespace

void set_verbosity(bool on, bool timestamps, bool thread_id) {
    is_verbose = on;
    verbose_timestamps = timestamps;
    verbose_thread_id = thread_id;
}

// Numbers threads from 0 in the order they first ask. The size is read before the insertion, so
// the first thread gets 0 and the next 1. When the system reuses the id of an ended thread,
// emplace keeps the old entry and the new thread takes over that number. The thread-local copy
// avoids the mutex on later calls.
int thread_number() {
    thread_local int cached = -1;
    if (cached >= 0)
        return cached;
    static std::mutex m;
    static std::unordered_map<std::thread::id, int> numbers;
    std::lock_guard g(m);
    auto [it, inserted] = numbers.emplace(std::this_thread::get_id(), int(numbers.size()));
    cached = it->second;
    return cached;
}

namespace detail {
void write_line(std::FILE* stream, std::string_view line) {
    // Held across text, newline and flush, so that lines from different threads cannot interleave.
    std::lock_guard g(print_lock());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// With both parts on, 1.5 seconds on thread 3 gives "|  1.500| |03|"; with both off the result is
// empty.
std::string format_diagnostic_prefix(double seconds, int thread, bool timestamps, bool thread_id) {
    std::string out;
    if (timestamps)
        out += fmt::format("|{:7.3f}|", seconds);
    if (thread_id) {
        if (!out.empty())
            out += ' ';
        out += fmt::format("|{:02d}|", thread);
    }
    return out;
}

std::string diagnostic_prefix() {
    // Each flag is read once, so the values computed and the parts printed agree even if
    // set_verbosity runs meanwhile. A thread gets no number here while numbers are switched off.
    const bool timestamps = verbose_timestamps.load(std::memory_order_relaxed);
    const bool thread_id = verbose_thread_id.load(std::memory_order_relaxed);
    return format_diagnostic_prefix(timestamps ? seconds_since_start() : 0.0,
                                    thread_id ? thread_number() : 0, timestamps, thread_id);
}

void set_diagnostic_clock(double (*clock)()) { diagnostic_clock = clock; }

void report_profile(const std::string& qualified_name,
                    std::chrono::steady_clock::time_point start) {
    if (!is_verbose.load(std::memory_order_relaxed))
        return;
    // Measured on the steady clock that `start` came from, not on the replaceable diagnostic
    // clock.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_error("[profiler]", qualified_name, fmt::format("{:.4f}", secs));
}
} // namespace detail

std::string demangle(const char* mangled) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : mangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free after being
    // copied; on failure the pointer is null, which free accepts, and the mangled name is
    // returned.
    std::free(d);
    return out;
}

std::string PrintError::diagnostic_name() const {
    // typeid on the object gives its dynamic type, so a subclass reports its own name:
    // "zelvar::DaemonThread" becomes "DaemonThread".
    std::string name = demangle(typeid(*this).name());
    auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

namespace {
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Never null: set_spam_clock swaps a null argument for the steady clock, so spam_allowed calls it
// unchecked.
std::atomic<double (*)()> spam_clock{&steady_seconds};
} // namespace

void PrintError::set_spam_clock(double (*clock)()) { spam_clock = clock ? clock : &steady_seconds; }

bool PrintError::spam_allowed() const {
    // The stamp is in whole microseconds: a clock at 2.5 s gives 2500001.
    int64_t now = int64_t(spam_clock.load()() * 1e6) + 1; // +1 keeps 0 meaning "never"
    int64_t last = spam_stamp_.load();
    const int64_t limit = int64_t(SPAM_MSG_RATE_LIMIT * 1e6);
    while (last == 0 || now - last >= limit) {
        // A failed exchange reloads `last`, and the loop tests it again. When threads race, one
        // stores its stamp and the others then find it recent and are refused. A refused call
        // leaves the stamp alone, so the interval runs from the last allowed message.
        if (spam_stamp_.compare_exchange_weak(last, now))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Frames only (return addresses); names are looked up when the stack is printed.
[[gnu::noinline]] std::shared_ptr<const void> capture_stack() {
    constexpr std::size_t skip = 2; // this helper and Error's constructor
    constexpr std::size_t max_depth = 128;
    // Stored as a pointer to void; Error::stack_text casts it back to exactly this type, so the
    // two must change together.
    return std::make_shared<boost::stacktrace::stacktrace>(skip, max_depth);
}
} // namespace

Error::Error(const std::string& text, bool capture_stack_) : std::runtime_error(text) {
    if (capture_stack_)
        stack_ = capture_stack();
}

std::string Error::stack_text() const {
    if (!stack_)
        return {};
    return boost::stacktrace::to_string(
        *static_cast<const boost::stacktrace::stacktrace*>(stack_.get()));
}

// Every front end (the command line, the daemon's RPC errors, the desktop) shows these texts.
NotEnoughFunds::NotEnoughFunds() : Error(_("Insufficient funds"), false) {}
// With capture off, describe finds no stack in such an error, and describe_current_exception adds
// the stack of the catching place instead.
ExcessiveFee::ExcessiveFee() : Error(_("Your fee is too high.  Max is 50 sat/byte."), false) {}
InvalidPassword::InvalidPassword() : Error(_("Incorrect password"), false) {}
FileImportFailed::FileImportFailed() : Error(_("Failed to import file.")) {}
FileImportFailedEncrypted::FileImportFailedEncrypted()
    : FileImportFailed(_("Failed to import file.") + " " + _("Perhaps it is encrypted...") + "\n" +
                       _("Importing encrypted files is not supported.")) {}
TimeoutException::TimeoutException() : Error(_("Timed out")) {}
TimeoutException::TimeoutException(const std::string& text) : Error(text) {}
ServerError::ServerError(const std::string& message, json server_msg_)
    : Error(message), server_msg(std::move(server_msg_)) {}

namespace {
// Type and message; sets `has_stack` when the text already ends with a captured stack.
std::string describe(const std::exception_ptr& e, bool& has_stack) {
    has_stack = false;
    if (!e)
        return "no exception";
    try {
        // Rethrowing is the way to reach the object behind the pointer. Error has to be caught
        // before std::exception, its base, or its stack would be lost.
        std::rethrow_exception(e);
    } catch (const Error& err) {
        std::string out = demangle(typeid(err).name()) + ": " + err.what();
        std::string st = err.stack_text();
        if (!st.empty() && st.back() == '\n')
            st.pop_back();
        if (!st.empty()) {
            out += "\n" + st;
            has_stack = true;
        }
        return out;
    } catch (const std::exception& ex) {
        return demangle(typeid(ex).name()) + ": " + ex.what();
    } catch (...) {
        return "unknown exception";
    }
}
} // namespace

std::string describe_exception(const std::exception_ptr& e) {
    bool has_stack;
    return describe(e, has_stack);
}

std::string describe_current_exception() {
    // Meant to be called while an exception is being handled; elsewhere the pointer is null and
    // the text is "no exception".
    auto e = std::current_exception();
    bool has_stack;
    std::string out = describe(e, has_stack);
    if (e && !has_stack) {
        out += "\nCaught at:\n";
        out += boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 128));
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// ---------------------------------------------------------------------------------------------

std::string bh2u(byte_span b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {
// Digit values, -1 for anything else: hex of whole transactions goes through here, so both the
// decoder and the check test every digit without a branch.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
    std::array<int8_t, 256> t{};
    // Zero cannot mark a non-digit because it is the value of '0'.
    t.fill(-1);
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<int8_t>(10 + i);
        t['A' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
}();
} // namespace

bytes bfh(std::string_view hex) {
    if (hex.size() % 2)
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    bytes out(hex.size() / 2);
    int bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // The cast keeps the index within 0 to 255, since a plain char may be negative.
        const int hi = HEX_VALUES[static_cast<uint8_t>(hex[2 * i])];
        const int lo = HEX_VALUES[static_cast<uint8_t>(hex[2 * i + 1])];
        // Digit values 0 to 15 leave the sign bit clear, while a single -1 makes `bad` negative
        // for good. "3f" gives 3 and 15, so the byte 63; "3g" gives 3 and -1, and the output is
        // discarded by the throw after the loop.
        bad |= hi | lo;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (bad < 0)
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    return out;
}

int hex_digit_value(char c) { return HEX_VALUES[static_cast<uint8_t>(c)]; }

bool is_hex_text(std::string_view s) {
    if (s.size() % 2)
        return false;
    uint8_t bad = 0;
    for (char c : s)
        bad |= static_cast<uint8_t>(HEX_VALUES[static_cast<uint8_t>(c)]);
    // As a byte, -1 is 0xFF, so the top bit shows whether a non-digit was seen. Accepts the same
    // texts as bfh, the empty one included.
    return !(bad & 0x80);
}

// The result holds the hex digits as characters: the byte 0x3F becomes the two bytes 0x33 and
// 0x66.
bytes hfu(byte_span b) {
    std::string h = bh2u(b);
    return bytes(h.begin(), h.end());
}

bytes to_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }
std::string to_string(byte_span b) { return std::string(b.begin(), b.end()); }

bool constant_time_compare(std::string_view a, std::string_view b) {
    return constant_time_compare(text_span(a), text_span(b));
}

bool constant_time_compare(byte_span a, byte_span b) {
    if (a.size() != b.size())
        return false;
    // Takes the same time wherever the contents differ. It needs equal lengths, which the test
    // above ensures.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string json_encode(const json& value) {
    // nlohmann objects are std::map-ordered, so keys come out sorted.
    return value.dump(4, ' ', true, json::error_handler_t::replace);
}

namespace {
// Builds the document like nlohmann's own DOM parser, except that a number with a fraction or
// an exponent becomes its exact number text instead of a double.
class ExactNumberBuilder : public nlohmann::json_sax<json> {
  public:
    explicit ExactNumberBuilder(json& root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    // Keeps the digits as written, so 0.10 becomes the string "0.10". The parser also reports
    // integers too large for 64 bits here.
    bool number_float(number_float_t, const string_t& text) override { return put(text); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        // Creates the member as null and remembers where its value goes. A repeated key yields the
        // same slot, so the last value wins.
        key_slot_ = &(*open_.back())[k];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) override {
        return false;
    }

  private:
    json* place(json v) {
        // No open container means that this value is the document itself.
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        *key_slot_ = std::move(v);
        return key_slot_;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    // Pointers into an enclosing array stay valid: nothing is appended to it while a child
    // is open.
    bool open(json v) {
        // The empty container is put into its parent first and then filled through the pointer, so
        // closing it only has to pop the stack.
        open_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;
    json* key_slot_ = nullptr;
};
} // namespace

json json_decode(std::string_view text) {
    // Checked before parsing starts; text nested too deeply is returned as a string, like text
    // that is not JSON.
    if (!json_depth_within(text))
        return json(std::string(text));
    try {
        json out;
        ExactNumberBuilder builder(out);
        // The final true demands that the whole text be one value: "1 2" fails and comes back as a
        // string. A partly built `out` is dropped on failure.
        if (json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true))
            return out;
    } catch (...) {
    }
    return json(std::string(text));
}

json json_decode(const json& value) {
    if (value.is_string())
        return json_decode(std::string_view(value.get_ref<const std::string&>()));
    return value;
}

std::optional<std::string> json_string(const json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_line(const std::string& prompt) {
    return read_line(prompt, stdin, stdout);
}

std::optional<std::string> read_line(const std::string& prompt, std::FILE* in, std::FILE* out) {
    {
        // Covers only the prompt, so other threads can still write lines while this one waits for
        // input.
        std::lock_guard g(print_lock());
        std::fwrite(prompt.data(), 1, prompt.size(), out);
        std::fflush(out);
    }
    std::string line;
    bool got_any = false;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        got_any = true;
        if (c == '\n')
            break;
        line += char(c);
    }
    // Separates end of input from an empty line: a lone newline returns "", and a last line
    // without a newline is still returned.
    if (!got_any)
        return std::nullopt;
    // A console on another system may end lines with CR LF.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string_view strip(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    // For " ab " the first kept index is 1 and the last is 2, giving length 2. The view points
    // into the caller's text and must not outlive it.
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string percent_format(std::string_view text, std::initializer_list<std::string> args) {
    std::string out;
    auto arg = args.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd') &&
            arg != args.end()) {
            // %s and %d are treated alike, and inserted text is not scanned again. Placeholders
            // beyond the last argument stay: "%d of %s" with only "3" gives "3 of %s".
            out += *arg++;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

double clock_now(const Clock& clock) {
    if (clock)
        return clock();
    // Without a clock of its own the caller gets wall time in seconds since the system clock's
    // epoch, which can jump when the system time is set.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace zelvar
