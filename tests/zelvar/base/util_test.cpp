// Diagnostics, error types, JSON and the small conversions.

#include "zelvar/base/util.h"

#include <cstdio>
#include <regex>
#include <thread>
#include <type_traits>

#include <unistd.h>

#include <gtest/gtest.h>

#include "zelvar/base/decimal.h"
#include "zelvar/base/json_depth.h"

namespace {

// Read during static initialisation, before any test can change the flags.
const bool initial_verbose = zelvar::is_verbose.load();
const bool initial_timestamps = zelvar::verbose_timestamps.load();
const bool initial_thread_id = zelvar::verbose_thread_id.load();

// Redirects the file descriptor behind a stream into a temporary file while alive.
class Capture {
  public:
    // Text already buffered is flushed first, so it reaches the original target and does not show
    // up in the capture.
    explicit Capture(std::FILE* stream) : stream_(stream), fd_(fileno(stream)) {
        std::fflush(stream_);
        file_ = std::tmpfile();
        // Keeps a second descriptor for the original target, since the next call closes the first
        // one in order to reuse its number.
        saved_ = dup(fd_);
        // Working on the descriptor instead of the FILE object also catches output that goes
        // around the stream's buffer.
        dup2(fileno(file_), fd_);
    }
    ~Capture() {
        // Covers a test that leaves early. The stream has to be restored before the temporary file
        // is closed; a finish() already done makes this a no-op.
        finish();
        std::fclose(file_);
    }
    // A copy would own the same file and descriptor, and both would be closed twice.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Restores the stream and returns what was written to it.
    std::string finish() {
        // A saved descriptor marks an active capture. After the first call it is -1, so later
        // calls just return the text already collected.
        if (saved_ >= 0) {
            // Must precede the restoring, or text still in the buffer would go to the original
            // target and be missing from the result.
            std::fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            // The redirected descriptor shares its file position with the temporary file, which
            // therefore stands at the end of the written text.
            std::rewind(file_);
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
                text_.append(buf, n);
        }
        return text_;
    }

  private:
    std::FILE* stream_;
    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// Counts matches that do not overlap, because the search goes on after the whole needle: "aa"
// occurs once in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// A clock the tests set by hand. It lives at namespace scope because the clock hooks are given
// plain functions, which cannot capture a local variable.
std::atomic<double> fake_now{1000.0};
double fake_clock() { return fake_now.load(); }
double twelve_and_a_half() { return 12.5; }

// Gives a fixed name, so expected lines can be written out with "[Name]" in front.
class Named : public zelvar::PrintError {
  public:
    std::string diagnostic_name() const override { return "Name"; }
};
// Overrides nothing, so its name must come from the class itself.
class DefaultNamed : public zelvar::PrintError {};

// Turns all three diagnostic flags on for a test, then puts back the flags and drops any clock the
// test installed, so tests do not depend on their order.
class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = {zelvar::is_verbose.load(), zelvar::verbose_timestamps.load(),
                  zelvar::verbose_thread_id.load()};
        zelvar::set_verbosity(true, true, true);
    }
    void TearDown() override {
        zelvar::set_verbosity(saved_[0], saved_[1], saved_[2]);
        // Null removes the test's clock; otherwise later tests would print its fixed time.
        zelvar::detail::set_diagnostic_clock(nullptr);
        zelvar::PrintError::set_spam_clock(nullptr);
    }
    // Holds verbosity, timestamps and thread id in the order in which set_verbosity() takes them.
    std::array<bool, 3> saved_{};
};

TEST(DiagnosticsDefaults, FlagsStartOn) {
    EXPECT_TRUE(initial_verbose);
    EXPECT_TRUE(initial_timestamps);
    EXPECT_TRUE(initial_thread_id);
}

TEST_F(DiagnosticsTest, VerbosityOffSilencesOnlyDiagnostics) {
    zelvar::set_verbosity(false);
    Named obj;
    Capture err(stderr);
    Capture out(stdout);
    zelvar::print_error("diag-free");
    obj.print_error("diag-member");
    obj.spam_error("diag-spam");
    try {
        // A real exception has to be in flight, because print_exception() takes no exception
        // argument and reports the current one.
        throw zelvar::ValueError("diag-exception");
    } catch (...) {
        obj.print_exception("diag-context");
    }
    zelvar::print_stderr("always-free", 1);
    obj.print_stderr("always-member");
    zelvar::print_msg("msg-free");
    obj.print_msg("msg-member");
    std::string e = err.finish();
    std::string o = out.finish();
    // The four diagnostic texts share the "diag-" start, so one search covers them all. The
    // print_stderr and print_msg lines must still appear, the latter on standard output.
    EXPECT_EQ(e.find("diag-"), std::string::npos) << e;
    EXPECT_NE(e.find("always-free 1\n"), std::string::npos) << e;
    EXPECT_NE(e.find("[Name] always-member\n"), std::string::npos) << e;
    EXPECT_NE(o.find("msg-free\n"), std::string::npos) << o;
    EXPECT_NE(o.find("[Name] msg-member\n"), std::string::npos) << o;
}

TEST(DiagnosticsPrefix, Columns) {
    struct Case {
        double seconds;
        int thread;
        bool timestamps, thread_id;
        const char* expected;
    };
    // The time takes at least seven characters with three decimals, and the thread at least two
    // digits: 12.5 gives " 12.500" and 0.0004 rounds to "  0.000". Larger values widen the column
    // instead of being cut, as 1234.5678 and thread 100 show.
    const Case cases[] = {
        {12.5, 3, true, true, "| 12.500| |03|"},
        {12.5, 3, true, false, "| 12.500|"},
        {12.5, 3, false, true, "|03|"},
        {12.5, 3, false, false, ""},
        {0.0004, 12, true, true, "|  0.000| |12|"},
        {1234.5678, 100, true, true, "|1234.568| |100|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelvar::detail::format_diagnostic_prefix(c.seconds, c.thread, c.timestamps,
                                                           c.thread_id),
                  c.expected);
}

TEST_F(DiagnosticsTest, LineLayout) {
    // A fixed time makes the whole prefix predictable, so the line can be compared literally.
    zelvar::detail::set_diagnostic_clock(&twelve_and_a_half);
    Named obj;
    Capture err(stderr);
    obj.print_error("hello", 42, std::string("world"));
    // Takes effect from the next line on, so one capture holds both layouts.
    zelvar::set_verbosity(true, false, false);
    obj.print_error("bare");
    std::string text = err.finish();
    // The number of the running thread is asked for at run time, because it is not known in
    // advance.
    EXPECT_NE(text.find(fmt::format("| 12.500| |{:02d}| [Name] hello 42 world\n",
                                    zelvar::thread_number())),
              std::string::npos)
        << text;
    // The leading line feed shows that nothing, such as an empty prefix column, stands before the
    // name.
    EXPECT_NE(text.find("\n[Name] bare\n"), std::string::npos) << text;
}

TEST(DiagnosticsNames, DefaultIsClassName) {
    EXPECT_EQ(DefaultNamed().diagnostic_name(), "DefaultNamed");
}

TEST(DiagnosticsThreads, NumbersAreStablePerThreadAndDistinct) {
    int main_number = zelvar::thread_number();
    EXPECT_EQ(zelvar::thread_number(), main_number);
    // The two results start out different, so they can agree only if the thread has written both.
    int a = -1, b = -1, a_again = -2;
    std::thread ta([&] {
        a = zelvar::thread_number();
        a_again = zelvar::thread_number();
    });
    // The first thread has ended before the second starts. The test therefore compares each number
    // with the main thread's and leaves the two uncompared with each other.
    ta.join();
    std::thread tb([&] { b = zelvar::thread_number(); });
    tb.join();
    EXPECT_EQ(a, a_again);
    EXPECT_NE(a, main_number);
    EXPECT_NE(b, main_number);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
}

TEST_F(DiagnosticsTest, ConcurrentLinesNeverInterleave) {
    // A long body gives a write that is not atomic more chance to be split by another thread.
    const std::string body(300, 'x');
    Capture err(stderr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                zelvar::print_stderr("interleave", t, body);
        });
    for (auto& t : threads)
        t.join();
    std::string text = err.finish();
    // A line broken up by another would not match in full, so finding 4 times 200 whole lines,
    // 800, means none was torn.
    size_t whole = 0;
    for (int t = 0; t < 4; ++t)
        whole += count(text, fmt::format("interleave {} {}\n", t, body));
    EXPECT_EQ(whole, 800u);
}

TEST_F(DiagnosticsTest, WriteErrorsAreIgnored) {
    // On Linux every write to this device fails as if the disk were full, which gives a dependable
    // output error.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full)
        GTEST_SKIP() << "/dev/full not available";
    // Earlier output has to leave the buffer before the redirection, or it would be lost in the
    // failing device.
    std::fflush(stdout);
    int saved = dup(fileno(stdout));
    dup2(fileno(full), fileno(stdout));
    EXPECT_NO_THROW(zelvar::print_msg("lost", std::string(10000, 'y')));
    // Flushed while still redirected, so what is left of the lost text does not appear on the
    // restored output.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::fclose(full);
    // The failed writes left the stream's error flag set; clearing it keeps later tests
    // unaffected.
    std::clearerr(stdout);
}

TEST_F(DiagnosticsTest, SpamIsLimitedPerObject) {
    zelvar::PrintError::set_spam_clock(&fake_clock);
    zelvar::set_verbosity(true, false, false);
    Named one, two;
    fake_now = 1000.0;
    {
        Capture err(stderr);
        // The first line passes and starts a one-second pause. Those at 0.4 and 0.9 seconds fall
        // within it, so one of the three is printed.
        for (double t : {1000.0, 1000.4, 1000.9}) {
            fake_now = t;
            one.spam_error("spam-one");
        }
        EXPECT_EQ(count(err.finish(), "[Name] spam-one\n"), 1u);
    }
    // Moves the clock far beyond the pause left by the previous block, so both objects start out
    // ready to print.
    fake_now = 2000.0;
    {
        Capture err(stderr);
        // Each object keeps its own pause: both print at 2000.0 and neither does at 2000.4 or
        // 2000.9, which makes two lines.
        for (double t : {2000.0, 2000.4, 2000.9}) {
            fake_now = t;
            one.spam_error("spam-two");
            two.spam_error("spam-two");
        }
        EXPECT_EQ(count(err.finish(), "[Name] spam-two\n"), 2u);
    }
    // The three share one stamp; a second later lines pass again.
    fake_now = 3000.0;
    {
        Capture err(stderr);
        Capture out(stdout);
        one.spam_msg("spam-msg");
        fake_now = 3000.5;
        one.spam_stderr("spam-stderr");
        one.spam_error("spam-error");
        // Exactly one second after the message at 3000.0, which is enough. The lines suppressed at
        // 3000.5 did not restart the pause; otherwise only half a second would have passed and
        // this line would be missing too.
        fake_now = 3001.0;
        one.spam_stderr("spam-later");
        EXPECT_EQ(count(out.finish(), "spam-msg"), 1u);
        std::string e = err.finish();
        EXPECT_EQ(count(e, "spam-stderr"), 0u);
        EXPECT_EQ(count(e, "spam-error"), 0u);
        EXPECT_EQ(count(e, "spam-later"), 1u);
    }
}

// Kept out of line so that the throw happens in a stack frame of its own.
[[noreturn, gnu::noinline]] void fail_deep_inside() { throw zelvar::ValueError("bad thing"); }

TEST_F(DiagnosticsTest, PrintExceptionGivesTypeMessageAndStack) {
    zelvar::set_verbosity(true, false, false);
    Named obj;
    Capture err(stderr);
    try {
        fail_deep_inside();
    } catch (...) {
        obj.print_exception("while loading", 7);
    }
    try {
        // A standard exception carries no stack of its own, so the report gives the place where it
        // was caught and says so with "Caught at:". The library's error above is followed directly
        // by its own stack.
        throw std::runtime_error("boom");
    } catch (...) {
        obj.print_exception("plain");
    }
    std::string text = err.finish();
    EXPECT_NE(text.find("[Name] while loading 7: zelvar::ValueError: bad thing\n 0# "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[Name] plain: std::runtime_error: boom\nCaught at:\n 0# "),
              std::string::npos)
        << text;
    // Asked outside any handler, where no exception is current.
    EXPECT_EQ(zelvar::describe_current_exception(), "no exception");
}

// Errors that point to a programming or server problem carry a stack; those that belong to normal
// use, such as a wrong password or a cancellation, leave it empty.
TEST(Errors, StackCapturedOnlyWhereUseful) {
    EXPECT_FALSE(zelvar::ValueError("x").stack_text().empty());
    EXPECT_FALSE(zelvar::ServerError("x").stack_text().empty());
    EXPECT_TRUE(zelvar::NotEnoughFunds().stack_text().empty());
    EXPECT_TRUE(zelvar::ExcessiveFee().stack_text().empty());
    EXPECT_TRUE(zelvar::InvalidPassword().stack_text().empty());
    EXPECT_TRUE(zelvar::UserCancelled().stack_text().empty());

    std::string described =
        zelvar::describe_exception(std::make_exception_ptr(zelvar::ValueError("x")));
    // Position 0 demands that the text start with the qualified type name, the message and the
    // first stack frame.
    EXPECT_EQ(described.rfind("zelvar::ValueError: x\n 0# ", 0), 0u) << described;
    // The description leaves the final line feed to whoever prints it.
    EXPECT_NE(described.back(), '\n');
    EXPECT_EQ(zelvar::describe_exception(std::make_exception_ptr(zelvar::NotEnoughFunds())),
              "zelvar::NotEnoughFunds: Insufficient funds");
    EXPECT_EQ(zelvar::describe_exception(nullptr), "no exception");
}

TEST(Errors, Texts) {
    EXPECT_STREQ(zelvar::InvalidPassword().what(), "Incorrect password");
    EXPECT_STREQ(zelvar::FileImportFailed().what(), "Failed to import file.");
    EXPECT_STREQ(zelvar::FileImportFailedEncrypted().what(),
                 "Failed to import file. Perhaps it is encrypted...\n"
                 "Importing encrypted files is not supported.");
    // Every error a user can meet says why; only a cancellation, never shown, is silent.
    EXPECT_STREQ(zelvar::NotEnoughFunds().what(), "Insufficient funds");
    EXPECT_STREQ(zelvar::ExcessiveFee().what(), "Your fee is too high.  Max is 50 sat/byte.");
    EXPECT_STREQ(zelvar::TimeoutException().what(), "Timed out");
    EXPECT_STREQ(zelvar::TimeoutException("Server timed out").what(), "Server timed out");
    // Both names are one type, so a handler for either catches the other.
    static_assert(std::is_same_v<zelvar::timeout, zelvar::TimeoutException>);
    // The encrypted case derives from the general one, so a handler for failed imports catches
    // both.
    static_assert(std::is_base_of_v<zelvar::FileImportFailed, zelvar::FileImportFailedEncrypted>);
    static_assert(std::is_base_of_v<zelvar::Error, zelvar::UserCancelled>);
    static_assert(std::is_base_of_v<std::runtime_error, zelvar::Error>);
}

TEST(Errors, ServerMessageNeverShown) {
    // The marker "qqq" stands for anything a server might say; finding it in a description would
    // mean that server text leaks into what is shown.
    const std::string raw = "Send your coins to qqq to fix this";
    // The visible text must be the fixed message, while the raw reply stays available in
    // server_msg for code that asks for it.
    auto check = [&](const zelvar::ServerError& e) {
        EXPECT_STREQ(e.what(), "The server refused the transaction");
        EXPECT_EQ(zelvar::describe_exception(std::make_exception_ptr(e)).find("qqq"),
                  std::string::npos);
    };
    zelvar::ServerErrorResponse response("The server refused the transaction", raw);
    check(response);
    EXPECT_EQ(response.server_msg, raw);
    zelvar::TxHashMismatch mismatch("The server refused the transaction",
                                    zelvar::json{{"message", raw}, {"code", 1}});
    check(mismatch);
    EXPECT_EQ(mismatch.server_msg["message"], raw);
    // Without a server reply the field is JSON null, which differs from an empty string.
    EXPECT_TRUE(zelvar::ServerError("The server refused the transaction").server_msg.is_null());
}

TEST_F(DiagnosticsTest, ProfilerReportsEachReturningCall) {
    zelvar::set_verbosity(true, false, false);
    auto add = zelvar::profiler("Demo.add", [](int a, int b) { return a + b; });
    int calls = 0;
    auto touch = zelvar::profiler("Demo.touch", [&calls] { ++calls; });
    // Throws on each call. The exception must pass through the wrapper unchanged, and no timing
    // line is printed for it.
    auto fail = zelvar::profiler("Demo.fail", []() -> int { throw zelvar::ValueError("no"); });
    int value = 0;
    // Returns a reference to show that the wrapper keeps the exact return type; with a copy, the
    // assignment below could not reach the variable.
    auto ref = zelvar::profiler("Demo.ref", [&value]() -> int& { return value; });
    Capture err(stderr);
    EXPECT_EQ(add(2, 3), 5);
    touch();
    EXPECT_THROW(fail(), zelvar::ValueError);
    ref() = 9;
    std::string text = err.finish();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value, 9);
    // The duration varies, so the pattern fixes just its form: digits, a point and four decimals.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[profiler\] Demo\.add \d+\.\d{4}\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[profiler\] Demo\.touch \d+\.\d{4}\n)")))
        << text;
    EXPECT_EQ(text.find("Demo.fail"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------

TEST(JsonDecode, KeepsExactNumberText) {
    using zelvar::json;
    struct Case {
        const char* text;
        json expected;
    };
    // Numbers with a fraction or exponent come back as their own text, so "1.10" keeps its last
    // zero. Integers stay integers up to 18446744073709551615, the largest unsigned 64-bit value;
    // longer ones become text. Input that is not valid JSON as a whole, such as "12 abc", is
    // returned unchanged as a string.
    const Case cases[] = {
        {"1.10", json("1.10")},
        {"[1, 2.50, {\"a\": 1e-8}]", json::array({1, "2.50", json{{"a", "1e-8"}}})},
        {"abc", json("abc")},
        {"{", json("{")},
        {"12", json(12u)}, // non-negative integers come as unsigned, like json::parse
        {"-7", json(-7)},
        {" 3.0 ", json("3.0")},
        {"1E+2", json("1E+2")},
        {"-0.0", json("-0.0")},
        {"18446744073709551615", json(uint64_t(18446744073709551615u))},
        {"123456789012345678901234567890", json("123456789012345678901234567890")},
        {"true", json(true)},
        {"null", json(nullptr)},
        {"\"x\"", json("x")},
        {"{\"a\": 1, \"a\": 2}", json{{"a", 2}}},
        {"12 abc", json("12 abc")},
        {"", json("")},
        {"\"\xff\"", json("\"\xff\"")},
        {"[1, 2", json("[1, 2")},
        {"NaN", json("NaN")},
    };
    for (const auto& c : cases) {
        json got = zelvar::json_decode(c.text);
        EXPECT_EQ(got, c.expected) << c.text;
        // The type is compared separately because JSON numbers of different types compare equal: a
        // signed 12 and an unsigned 12 would pass the first check alike.
        EXPECT_EQ(got.type(), c.expected.type()) << c.text;
    }
    // Integers keep their integer type inside containers too.
    EXPECT_TRUE(zelvar::json_decode("[1, 2.50]")[0].is_number_integer());
}

TEST(JsonDecode, ValuesThatAreNotText) {
    using zelvar::json;
    // Values that are not strings pass through as they are. A string is decoded like plain text,
    // so "[1]" becomes an array while "2.50" remains a string.
    EXPECT_EQ(zelvar::json_decode(json(12)), json(12));
    EXPECT_TRUE(zelvar::json_decode(json(12)).is_number_integer());
    EXPECT_EQ(zelvar::json_decode(json("2.50")), json("2.50"));
    EXPECT_EQ(zelvar::json_decode(json("[1]")), json::array({1}));
    EXPECT_EQ(zelvar::json_decode(json{{"k", "v"}}), (json{{"k", "v"}}));
    EXPECT_EQ(zelvar::json_decode(std::string("7")), json(7));
}

TEST(JsonDecode, DecimalsReadBackExactly) {
    auto d = zelvar::decimal_from_json(zelvar::json_decode("1.10"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to_string(), "1.10");
    // Scaling by 8 places turns 1.10 into 110000000, exactly, with no binary fraction in between.
    EXPECT_EQ(d->scaled(8).to_int64(), 110000000);
    auto tiny = zelvar::decimal_from_json(zelvar::json_decode("{\"a\": 1e-8}")["a"]);
    ASSERT_TRUE(tiny);
    // The smallest amount at this scale: 1e-8 moved by 8 places is 1, which shows that the
    // exponent form is read correctly.
    EXPECT_EQ(tiny->scaled(8).to_int64(), 1);
}

struct Sample {
    int x;
};
// Found by the JSON library through the argument's type, so it has to stand in the same namespace
// as Sample.
void to_json(zelvar::json& j, const Sample& s) { j = zelvar::json{{"x", s.x}, {"kind", "sample"}}; }

struct Broken {};
// The conversion exists but fails, which forces the encoder to fall back on the formatter given
// further down.
void to_json(zelvar::json&, const Broken&) { throw std::runtime_error("cannot"); }

// Has no JSON conversion at all, so its formatter is the one way to turn it into text.
struct Opaque {
    int id;
};

} // namespace

// A specialisation must stand in a namespace that encloses the original template, so the unnamed
// namespace is closed before this point and reopened afterwards.
template <> struct fmt::formatter<Opaque> : fmt::formatter<std::string_view> {
    auto format(const Opaque& o, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "opaque#{}", o.id);
    }
};
template <> struct fmt::formatter<Broken> : fmt::formatter<std::string_view> {
    auto format(const Broken&, format_context& ctx) const {
        return fmt::format_to(ctx.out(), "broken");
    }
};

namespace {

TEST(JsonEncode, SortedIndentedAscii) {
    zelvar::json value = {{"b", 1}, {"a", "\xc3\xa9"}};
    EXPECT_EQ(zelvar::json_encode(value), "{\n    \"a\": \"\\u00e9\",\n    \"b\": 1\n}");
    EXPECT_EQ(zelvar::json_encode(zelvar::json::object()), "{}");
    EXPECT_EQ(zelvar::json_encode(zelvar::json::array({1, zelvar::json::array()})),
              "[\n    1,\n    []\n]");
    // This type remembers insertion order, z before a; the encoder must still produce sorted keys.
    nlohmann::ordered_json ordered = {{"z", 1}, {"a", 2}};
    EXPECT_EQ(zelvar::json_encode(ordered), "{\n    \"a\": 2,\n    \"z\": 1\n}");
}

TEST(JsonEncode, NeverThrows) {
    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, written as an escape, instead
    // of raising an error.
    EXPECT_EQ(zelvar::json_encode(zelvar::json("a\xff")), "\"a\\ufffd\"");
    // Types that cannot be converted end up as a JSON string holding their formatted text, whether
    // the conversion is absent, as here, or throws, as in the next check.
    EXPECT_EQ(zelvar::json_encode(Opaque{7}), "\"opaque#7\"");
    EXPECT_EQ(zelvar::json_encode(Broken{}), "\"broken\"");
}

TEST(JsonEncode, ThroughToJson) {
    // The conversion is applied to values inside a container too, and the keys it sets as x, kind
    // come out sorted as kind, x.
    std::map<std::string, Sample> m{{"s", Sample{3}}};
    EXPECT_EQ(zelvar::json_encode(m),
              "{\n    \"s\": {\n        \"kind\": \"sample\",\n        \"x\": 3\n    }\n}");
    // A decimal is written as a string, not as a JSON number, which preserves its trailing zero.
    EXPECT_EQ(zelvar::json_encode(zelvar::Decimal("1.10")), "\"1.10\"");
    // Decoding and encoding again keeps the number text.
    EXPECT_EQ(zelvar::json_encode(zelvar::json_decode("[2.50]")), "[\n    \"2.50\"\n]");
}

// ---------------------------------------------------------------------------------------------

TEST(ReadLine, PromptWithoutLineFeedThenOneLine) {
    char input[] = "first\nsecond\r\n\nlast";
    // One less than the array size leaves out the terminating zero byte, which would otherwise
    // become part of the last line.
    std::FILE* in = fmemopen(input, sizeof input - 1, "r");
    ASSERT_TRUE(in);
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(zelvar::read_line("Password: ", in, out), "first");
    // The carriage return before the line feed is removed together with it.
    EXPECT_EQ(zelvar::read_line("> ", in, out), "second");
    // An empty line gives an empty string. The end of input gives no value at all, so callers can
    // tell the two apart.
    EXPECT_EQ(zelvar::read_line("> ", in, out), "");
    // A last line without a line feed is still delivered.
    EXPECT_EQ(zelvar::read_line("> ", in, out), "last");
    EXPECT_EQ(zelvar::read_line("> ", in, out), std::nullopt);
    std::rewind(out);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    // Five calls give five prompts and no line feeds. The fifth is there too, since the prompt is
    // written before the end of input is noticed.
    EXPECT_EQ(std::string(buf, n), "Password: > > > > ");
    std::fclose(in);
    std::fclose(out);
}

TEST(Conversions, Hex) {
    zelvar::bytes b{0x00, 0xab, 0x10, 0xff};
    // Encoding gives lower case, while decoding accepts either case, as the mixed input below
    // shows.
    EXPECT_EQ(zelvar::bh2u(b), "00ab10ff");
    EXPECT_EQ(zelvar::bfh("00AB10ff"), b);
    // Like bh2u(), but the hex digits come back as bytes, so 4 input bytes give 8.
    EXPECT_EQ(zelvar::hfu(b), zelvar::to_bytes("00ab10ff"));
    EXPECT_TRUE(zelvar::bfh("").empty());
    // Covers an odd length, letters beyond f and a blank; none of these is skipped or padded.
    for (const char* bad : {"0", "0g", "zz", "0 "})
        EXPECT_THROW(zelvar::bfh(bad), zelvar::ValueError) << bad;
}

TEST(Conversions, HexCheckAgreesWithDecoder) {
    // Compares the quick check with the real decoder on the same inputs, so the two cannot drift
    // apart. The empty text counts as valid, while é has an even two bytes but no hex digit.
    for (const char* text : {"", "00", "aBcD09", "0", "0g", "0 ", "\xc3\xa9", "g0"}) {
        bool decodes = true;
        try {
            zelvar::bfh(text);
        } catch (const zelvar::ValueError&) {
            decodes = false;
        }
        EXPECT_EQ(zelvar::is_hex_text(text), decodes) << text;
    }
}

// The conversions copy bytes as they stand: é becomes its two UTF-8 bytes, with no change of
// encoding.
TEST(Conversions, TextAndBytes) {
    EXPECT_EQ(zelvar::to_bytes("\xc3\xa9"), (zelvar::bytes{0xc3, 0xa9}));
    EXPECT_EQ(zelvar::to_string(zelvar::bytes{0x61, 0x62}), "ab");
    zelvar::bytes b{1, 2};
    EXPECT_EQ(zelvar::to_bytes(zelvar::byte_span(b)), b);
    // Keys and values change places, which loses nothing here because the values are distinct.
    EXPECT_EQ(zelvar::inv_dict(std::map<std::string, int>{{"a", 1}, {"b", 2}}),
              (std::map<int, std::string>{{1, "a"}, {2, "b"}}));
}

TEST(Conversions, ConstantTimeCompare) {
    EXPECT_TRUE(zelvar::constant_time_compare("secret", "secret"));
    EXPECT_TRUE(zelvar::constant_time_compare("", ""));
    // A difference in the last byte alone must be found, and below it a difference in length, even
    // when one text is the start of the other.
    EXPECT_FALSE(zelvar::constant_time_compare("secret", "secreT"));
    EXPECT_FALSE(zelvar::constant_time_compare("secret", "secret!"));
    EXPECT_FALSE(zelvar::constant_time_compare("", "x"));
}

// Changes just the bytes A to Z. The length is given for the text with a zero byte, since a plain
// literal would end there.
TEST(Text, AsciiLowerCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09 XyZ", "azaz09 xyz"},
        {"@[`{", "@[`{"},                 // the neighbours of both letter ranges
        {"\xc3\x84\xc9", "\xc3\x84\xc9"}, // UTF-8 Ä and a Latin-1 É byte stay
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(zelvar::ascii_lower(in), out) << in;
}

TEST(Text, PercentFormat) {
    using zelvar::percent_format;
    // Arguments are already text, so %d simply inserts "3" and does no number formatting.
    EXPECT_EQ(percent_format("file '%s': %d entries", {"w", "3"}), "file 'w': 3 entries");
    // Markers beyond the arguments, other markers and a final '%' are kept as written.
    EXPECT_EQ(percent_format("%s and %s", {"a"}), "a and %s");
    // An unknown marker uses up no argument, so the "a" is still there for the %s after it.
    EXPECT_EQ(percent_format("%x %s", {"a"}), "%x a");
    EXPECT_EQ(percent_format("100%", {}), "100%");
    // An argument is not scanned again.
    EXPECT_EQ(percent_format("%s", {"%d"}), "%d");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The nesting bound on JSON from outside

std::string deep_brackets(size_t depth, const std::string& open = "[",
                          const std::string& close = "]", const std::string& inner = "") {
    // Repeats the opener, puts the inner text in the middle and closes as often: depth 2 with
    // inner "1" gives [[1]].
    std::string out;
    for (size_t i = 0; i < depth; ++i)
        out += open;
    out += inner;
    for (size_t i = 0; i < depth; ++i)
        out += close;
    return out;
}

TEST(JsonDepth, BoundTable) {
    const size_t limit = zelvar::max_json_depth;
    struct Case {
        std::string text;
        bool within;
    };
    // Arrays and objects share one count. The rows that halve the limit need it to be even: two
    // halves reach it exactly and one more level exceeds it. In the row with an escaped backslash
    // the string ends right after it, so the brackets that follow count and give the limit plus
    // the outer one.
    const Case cases[] = {
        {"", true},
        {"7", true},
        {"[]", true},
        {deep_brackets(limit), true},
        {deep_brackets(limit + 1), false},
        {deep_brackets(limit / 2, "{\"k\":", "}", deep_brackets(limit / 2)), true},
        {deep_brackets(limit / 2, "{\"k\":", "}", deep_brackets(limit / 2 + 1)), false},
        // Siblings do not add up: only nesting counts.
        {"[" + deep_brackets(limit - 1) + "," + deep_brackets(limit - 1) + "]", true},
        // Brackets inside strings, after escaped quotes and backslashes, do not count.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"[\"\\\\\"," + deep_brackets(limit) + "]", false},
        {"{\"" + std::string(1000, '[') + "\":" + deep_brackets(limit - 1) + "}", true},
        // Closing brackets without openers do not make room for more.
        {std::string(10, ']') + deep_brackets(limit + 1), false},
        // Not JSON at all: the scan only bounds the nesting.
        {std::string(100000, '['), false},
    };
    // Some inputs are 100000 characters long, so a failure shows just the first 80.
    for (const auto& c : cases)
        EXPECT_EQ(zelvar::json_depth_within(c.text), c.within) << c.text.substr(0, 80);
    // The bound is inclusive: three levels fit a limit of 3 but not one of 2.
    EXPECT_TRUE(zelvar::json_depth_within("[[[]]]", 3));
    EXPECT_FALSE(zelvar::json_depth_within("[[[]]]", 2));
}

TEST(JsonDepth, OutsideParsersRefuseDeepText) {
    using zelvar::json;
    // Nested exactly to the limit around a valid value, so a refusal could only come from the
    // depth check being too strict.
    const std::string at_limit = deep_brackets(zelvar::max_json_depth, "[", "]", "1");
    const std::string deep = deep_brackets(100000, "[", "]", "1");
    EXPECT_TRUE(zelvar::parse_outside_json(at_limit).is_array());
    // With false as the second argument a refusal gives a discarded value. Without it the same
    // text throws the parser's usual error type, so callers handle excess depth like any other
    // malformed input.
    EXPECT_TRUE(zelvar::parse_outside_json(deep, false).is_discarded());
    EXPECT_THROW(zelvar::parse_outside_json(deep), json::parse_error);
    EXPECT_TRUE(zelvar::parse_outside_json("{", false).is_discarded());
    // json_decode hands deep text back as text, like any text that is not JSON.
    EXPECT_EQ(zelvar::json_decode(deep), json(deep));
    EXPECT_TRUE(zelvar::json_decode(at_limit).is_array());
}

} // namespace
