/*
 * Writes diagnostic lines, describes exceptions and converts between bytes, hex, text and JSON.
 * Diagnostic output passes through detail::write_line, which a single process-wide lock
 * serialises, and its prefix combines the time since start with a small thread number. PrintError
 * takes its name from the demangled dynamic type and limits repeated messages through an atomic
 * timestamp. An Error may carry a stack trace, which describe_exception adds to its text. The
 * verbosity switches are atomics, so they can change while other threads print.
 */
#include "zelvar/util.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <cxxabi.h>
#include <openssl/crypto.h>

#include <boost/stacktrace.hpp>

#include "zelvar/i18n.h"

namespace zelvar {

std::atomic<bool> is_verbose{true};
std::atomic<bool> verbose_timestamps{true};
std::atomic<bool> verbose_thread_id{true};

namespace {
const auto start_time = std::chrono::steady_clock::now();

// A function-local static is constructed on first use, so printing also works from another
// static's initialiser. Being recursive, the lock lets a thread that already holds it print.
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

// Numbers threads from 0 in the order of their first call; the thread-local copy spares later
// calls the lock. Entries are not removed, so a new thread given a finished thread's id gets its
// number too.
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
// Text, line feed and flush happen under one lock, so lines from different threads do not mix.
void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard g(print_lock());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// With both parts on, 1.2345 seconds on thread 3 gives something like "|  1.234| |03|"; with both
// off the prefix is empty.
std::string diagnostic_prefix() {
    std::string out;
    if (verbose_timestamps) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time)
                          .count();
        out += fmt::format("|{:7.3f}|", secs);
    }
    if (verbose_thread_id) {
        if (!out.empty())
            out += ' ';
        out += fmt::format("|{:02d}|", thread_number());
    }
    return out;
}
} // namespace detail

std::string demangle(const char* mangled) {
    int status = 0;
    // The result is allocated with malloc, hence the free below, which also accepts null. On
    // failure the mangled name is returned instead.
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : mangled;
    std::free(d);
    return out;
}

// Keeps what follows the last "::", so zelvar::slp::WalletData would give "WalletData".
std::string PrintError::diagnostic_name() const {
    std::string name = demangle(typeid(*this).name());
    auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

namespace {
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::atomic<double (*)()> spam_clock{&steady_seconds};
} // namespace

// Null restores the steady clock.
void PrintError::set_spam_clock(double (*clock)()) { spam_clock = clock ? clock : &steady_seconds; }

// Lets one message through per interval, counted in microseconds, and the first one
// unconditionally.
bool PrintError::spam_allowed() const {
    int64_t now = int64_t(spam_clock.load()() * 1e6) + 1; // +1 keeps 0 meaning "never"
    int64_t last = spam_stamp_.load();
    const int64_t limit = int64_t(SPAM_MSG_RATE_LIMIT * 1e6);
    while (last == 0 || now - last >= limit) {
        // When another thread wins the exchange, `last` is reloaded with its stamp and the loop
        // condition then usually refuses, so rivals in the same interval do not both print.
        if (spam_stamp_.compare_exchange_weak(last, now))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

Error::Error(const std::string& text, bool capture_stack) : std::runtime_error(text) {
    if (capture_stack)
        stack_ = std::make_shared<boost::stacktrace::stacktrace>();
}

std::string Error::stack_text() const {
    if (!stack_)
        return {};
    return boost::stacktrace::to_string(
        *static_cast<const boost::stacktrace::stacktrace*>(stack_.get()));
}

// Captures no stack, so describe_exception reports it without a trace.
InvalidPassword::InvalidPassword() : Error(_("Incorrect password"), false) {}
FileImportFailed::FileImportFailed() : Error(_("Failed to import file.")) {}
FileImportFailedEncrypted::FileImportFailedEncrypted()
    : FileImportFailed(_("Failed to import file.") + " " + _("Perhaps it is encrypted...") + "\n" +
                       _("Importing encrypted files is not supported.")) {}
TimeoutException::TimeoutException(const std::string& text) : Error(text) {}
ServerError::ServerError(const std::string& message, json server_msg_)
    : Error(message), server_msg(std::move(server_msg_)) {}

// Error must be caught before std::exception, its base, or the stack text would be lost. A null
// pointer gives "no exception", which is also what describe_current_exception returns outside a
// handler.
std::string describe_exception(const std::exception_ptr& e) {
    if (!e)
        return "no exception";
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        std::string out = demangle(typeid(err).name()) + ": " + err.what();
        std::string st = err.stack_text();
        if (!st.empty())
            out += "\n" + st;
        return out;
    } catch (const std::exception& ex) {
        return demangle(typeid(ex).name()) + ": " + ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string describe_current_exception() { return describe_exception(std::current_exception()); }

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
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// Accepts either letter case but no spaces or prefix, and throws ValueError on an odd length or a
// bad digit. "0A" gives hi 0 and lo 10, hence the byte 10; an empty string gives no bytes.
bytes bfh(std::string_view hex) {
    if (hex.size() % 2)
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw ValueError("non-hexadecimal number found in fromhex() arg");
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

// Gives the hex digits themselves as ASCII bytes: 0x1f becomes 0x31 0x66.
bytes hfu(byte_span b) {
    std::string h = bh2u(b);
    return bytes(h.begin(), h.end());
}

bytes to_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }
std::string to_string(byte_span b) { return std::string(b.begin(), b.end()); }

// CRYPTO_memcmp takes one length for both sides, so unequal sizes are settled first; only the
// comparison of contents is constant-time.
bool constant_time_compare(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Non-ASCII characters are escaped, and invalid UTF-8 is replaced instead of throwing.
std::string json_encode(const json& value) {
    // nlohmann objects are std::map-ordered, so keys come out sorted.
    return value.dump(4, ' ', true, json::error_handler_t::replace);
}

// Text that does not parse comes back as a JSON string, so callers cannot tell abc from "abc".
json json_decode(std::string_view text) {
    try {
        return json::parse(text);
    } catch (...) {
        return json(std::string(text));
    }
}

std::optional<std::string> read_line(const std::string& prompt) {
    detail::write_line(stdout, prompt); // TODO(util): no line feed after the prompt
    std::string line;
    // End of input gives nullopt, while an empty line gives an empty string.
    if (!std::getline(std::cin, line))
        return std::nullopt;
    return line;
}

} // namespace zelvar
