#pragma once
// Diagnostics, standard-output/standard-error printing, small byte/text/JSON conversions and
// the error types that cross subsystem borders.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace zelvar {

using bytes = std::vector<uint8_t>;
using byte_span = std::span<const uint8_t>;
using json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Printing

extern std::atomic<bool> is_verbose;
extern std::atomic<bool> verbose_timestamps;
extern std::atomic<bool> verbose_thread_id;

void set_verbosity(bool on, bool timestamps = true, bool thread_id = true);

namespace detail {
// Values converted to text with fmt "{}" and joined by single blanks.
template <class... Args> std::string join_values(const Args&... args) {
    std::string out;
    bool first = true;
    auto add = [&](const auto& v) {
        if (!first)
            out += ' ';
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", v);
    };
    (add(args), ...);
    return out;
}
// Writes the line plus a line feed under the print lock and flushes; write errors are ignored.
void write_line(std::FILE* stream, std::string_view line);
// The "|%7.3f| |%02d|" prefix for the calling thread, per the current flags (may be empty).
std::string diagnostic_prefix();
// The same prefix for given values: "|%7.3f|" of the seconds, then "|%02d|" of the thread.
std::string format_diagnostic_prefix(double seconds, int thread, bool timestamps, bool thread_id);
// Replaces the source of "seconds since start" for the time column (tests); nullptr restores
// the real clock.
void set_diagnostic_clock(double (*seconds_since_start)());
// Writes the "[profiler]" diagnostic for a call that began at `start`.
void report_profile(const std::string& qualified_name, std::chrono::steady_clock::time_point start);
} // namespace detail

template <class... Args> void print_stderr(const Args&... args) {
    detail::write_line(stderr, detail::join_values(args...));
}
template <class... Args> void print_msg(const Args&... args) {
    detail::write_line(stdout, detail::join_values(args...));
}
template <class... Args> void print_error(const Args&... args) {
    if (!is_verbose.load(std::memory_order_relaxed))
        return;
    std::string prefix = detail::diagnostic_prefix();
    std::string body = detail::join_values(args...);
    if (!prefix.empty())
        prefix += ' ';
    detail::write_line(stderr, prefix + body);
}

// Number of this thread in diagnostics (0, 1, 2, ... in order of first diagnostic).
int thread_number();

// Text describing the exception currently being handled: type, message and call stack.
// Must be called inside a catch block; outside one it describes "no exception". For an Error
// the stack is the one captured where it was built; for other exceptions, which carry none,
// the stack of the handler is given instead.
std::string describe_current_exception();
// The type and message of the exception, and for an Error its captured stack.
std::string describe_exception(const std::exception_ptr& e);

// Wraps `func` so that each call that returns writes the diagnostic "[profiler]", the
// qualified name and the duration in seconds with four decimals. C++ has no run-time
// qualified names, so the caller gives it (for example "Network.run_jobs").
template <class F> auto profiler(std::string qualified_name, F func) {
    return [name = std::move(qualified_name),
            func = std::move(func)](auto&&... args) mutable -> decltype(auto) {
        const auto start = std::chrono::steady_clock::now();
        using R = std::invoke_result_t<F&, decltype(args)...>;
        if constexpr (std::is_void_v<R>) {
            std::invoke(func, std::forward<decltype(args)>(args)...);
            detail::report_profile(name, start);
        } else {
            R result = std::invoke(func, std::forward<decltype(args)>(args)...);
            detail::report_profile(name, start);
            if constexpr (std::is_reference_v<R>)
                return static_cast<R>(result);
            else
                return result;
        }
    };
}

// Mix-in: diagnostics prefixed with the object's name in brackets.
class PrintError {
  public:
    PrintError() = default;
    PrintError(const PrintError&) : spam_stamp_(0) {}
    PrintError& operator=(const PrintError&) { return *this; }
    virtual ~PrintError() = default;

    // The object's class name by default (demangled).
    virtual std::string diagnostic_name() const;

    template <class... Args> void print_error(const Args&... args) const {
        if (!is_verbose.load(std::memory_order_relaxed))
            return;
        zelvar::print_error(bracketed_name(), args...);
    }
    template <class... Args> void print_stderr(const Args&... args) const {
        zelvar::print_stderr(bracketed_name(), args...);
    }
    template <class... Args> void print_msg(const Args&... args) const {
        zelvar::print_msg(bracketed_name(), args...);
    }
    // Inside a catch block: the values, ": ", then the description of the error being handled.
    template <class... Args> void print_exception(const Args&... args) const {
        if (!is_verbose.load(std::memory_order_relaxed))
            return;
        std::string text = detail::join_values(args...);
        zelvar::print_error(bracketed_name(), text + ": " + describe_current_exception());
    }
    // At most one line per object per SPAM_MSG_RATE_LIMIT; suppressed lines are dropped.
    template <class... Args> void spam_error(const Args&... args) const {
        if (is_verbose.load(std::memory_order_relaxed) && spam_allowed())
            print_error(args...);
    }
    template <class... Args> void spam_msg(const Args&... args) const {
        if (spam_allowed())
            print_msg(args...);
    }
    template <class... Args> void spam_stderr(const Args&... args) const {
        if (spam_allowed())
            print_stderr(args...);
    }

    static constexpr double SPAM_MSG_RATE_LIMIT = 1.0;
    // Clock for the rate limit in seconds; replaceable by tests.
    static void set_spam_clock(double (*clock)());

  private:
    std::string bracketed_name() const { return "[" + diagnostic_name() + "]"; }
    bool spam_allowed() const;
    mutable std::atomic<int64_t> spam_stamp_{0}; // microseconds of the last line, 0 = never
};

// Demangled name of a type_info (used by diagnostic_name and exception descriptions).
std::string demangle(const char* mangled);

// ---------------------------------------------------------------------------------------------
// Errors. `what()` is the user-readable text.

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& text, bool capture_stack = true);
    // The call stack at construction, symbolised on demand; empty when not captured.
    std::string stack_text() const;

  private:
    std::shared_ptr<const void> stack_;
};

class ValueError : public Error {
  public:
    explicit ValueError(const std::string& text) : Error(text) {}
};
// Text that does not have the required form (PEM, Base64, key files, DER lengths).
class SyntaxError : public Error {
  public:
    explicit SyntaxError(const std::string& text) : Error(text) {}
};
// A structure of the wrong kind where another was required (DER tags and padding).
class TypeError : public Error {
  public:
    explicit TypeError(const std::string& text) : Error(text) {}
};
class FileNotFoundError : public Error {
  public:
    explicit FileNotFoundError(const std::string& text) : Error(text) {}
};
// The coins cannot pay the outputs and the fee: "Insufficient funds", or a refinement's text.
class NotEnoughFunds : public Error {
  public:
    NotEnoughFunds();
    explicit NotEnoughFunds(const std::string& text) : Error(text, false) {}
};
// A fee above the wallet's limit of 50 satoshis per byte.
class ExcessiveFee : public Error {
  public:
    ExcessiveFee();
};
class InvalidPassword : public Error {
  public:
    InvalidPassword();

  protected:
    // For refinements that carry a more specific text.
    explicit InvalidPassword(const std::string& text) : Error(text, false) {}
};
class FileImportFailed : public Error {
  public:
    FileImportFailed();

  protected:
    explicit FileImportFailed(const std::string& text) : Error(text) {}
};
class FileImportFailedEncrypted : public FileImportFailed {
  public:
    FileImportFailedEncrypted();
};
class UserCancelled : public Error {
  public:
    UserCancelled() : Error("", false) {}
};
class TimeoutException : public Error {
  public:
    TimeoutException(); // "Timed out"
    explicit TimeoutException(const std::string& text);
};
using timeout = TimeoutException;

class ServerError : public Error {
  public:
    // `message` is the translated, user-friendly text; `server_msg` is the server's raw reply,
    // kept apart and never part of what().
    explicit ServerError(const std::string& message, json server_msg = json());
    const json server_msg;
};
class ServerErrorResponse : public ServerError {
  public:
    using ServerError::ServerError;
};
class TxHashMismatch : public ServerError {
  public:
    using ServerError::ServerError;
};

// ---------------------------------------------------------------------------------------------
// Conversions

std::string bh2u(byte_span b);         // lower-case hex
bytes bfh(std::string_view hex);       // throws ValueError on bad hex
bytes hfu(byte_span b);                // hex as bytes
int hex_digit_value(char c);           // 0-15 for a hex digit of either case, else -1
bytes to_bytes(std::string_view text); // UTF-8 bytes of a text
// Hex digits of either case, an even number of them (none counts): what bfh accepts.
bool is_hex_text(std::string_view s);
inline bytes to_bytes(byte_span b) { return bytes(b.begin(), b.end()); }
// The UTF-8 bytes of a text, viewed in place.
inline byte_span text_span(std::string_view text) {
    return byte_span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
std::string to_string(byte_span b); // bytes taken as UTF-8 text
inline std::string to_string(std::string_view s) { return std::string(s); }

// Equality of the UTF-8 bytes in time independent of where they differ.
bool constant_time_compare(std::string_view a, std::string_view b);
bool constant_time_compare(byte_span a, byte_span b);

template <class K, class V> std::map<V, K> inv_dict(const std::map<K, V>& d) {
    std::map<V, K> out;
    for (const auto& [k, v] : d)
        out.emplace(v, k);
    return out;
}

// JSON text with sorted keys, an indent of 4 and non-ASCII characters escaped; never throws
// (invalid UTF-8 is replaced by U+FFFD). Exact decimals, which json_decode and Decimal hold as
// JSON strings with the number text, are therefore written as strings ("1.10").
std::string json_encode(const json& value);

namespace detail {
template <class T>
concept json_encodable = !std::is_same_v<std::remove_cvref_t<T>, json> &&
                         (std::is_constructible_v<json, const T&> || fmt::is_formattable<T>::value);
} // namespace detail
// Any other value: types that nlohmann can convert (standard containers, and types with an
// ADL `to_json`) go through that conversion; a value it cannot convert, or whose conversion
// fails, is written as its plain text rendering (fmt "{}") instead, or as null when it has none.
template <detail::json_encodable T> std::string json_encode(const T& value) {
    if constexpr (std::is_constructible_v<json, const T&>) {
        try {
            return json_encode(json(value));
        } catch (...) {
        }
    }
    if constexpr (fmt::is_formattable<T>::value) {
        try {
            return json_encode(json(fmt::format("{}", value)));
        } catch (...) {
        }
    }
    return "null";
}

// Decoded JSON text. A number with a fraction or an exponent is kept as its exact number text,
// held as a JSON string ("1.10" stays "1.10"; Decimal reads it back exactly); so is an integer
// too large for 64 bits. Other integers stay integers. On any failure (not JSON, trailing
// text, invalid UTF-8) the input text itself comes back, as a JSON string.
json json_decode(std::string_view text);
inline json json_decode(const std::string& text) { return json_decode(std::string_view(text)); }
inline json json_decode(const char* text) { return json_decode(std::string_view(text)); }
// A value that is not text is returned unchanged; a JSON string is decoded as above.
json json_decode(const json& value);

// The text of a JSON string; absent for any other value (null, numbers, containers).
std::optional<std::string> json_string(const json& value);

// Writes the prompt (without a line feed) to the current standard output, then reads one line
// from standard input, without its line end. Returns an empty optional at end of input.
std::optional<std::string> read_line(const std::string& prompt);
// The same with explicit streams (a console that replaced standard output, tests).
std::optional<std::string> read_line(const std::string& prompt, std::FILE* in, std::FILE* out);

// Wall-clock seconds since the epoch, injectable so that timers can be tested; an empty Clock
// stands for the system clock.
using Clock = std::function<double()>;
double clock_now(const Clock& clock);

// The text without leading and trailing ASCII white space (" \t\n\r\f\v").
std::string_view strip(std::string_view s);

// The text with A-Z made a-z; every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string_view s);

// The text with each "%s" or "%d" replaced by the next argument; markers beyond the arguments
// stay. Catalogue texts keep the printf-style markers, so translated messages go through here.
std::string percent_format(std::string_view text, std::initializer_list<std::string> args);

} // namespace zelvar
