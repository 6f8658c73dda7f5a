#pragma once
// Reads the common shapes of a JSON text token by token, without building a tree: loading
// reads the wallet file's largest maps this way, entry by entry, straight into the wallet's
// own maps. Each read answers false where the text holds something else (an escape in a
// string, a fraction, a number out of range, another token): the caller then leaves that
// entry to the general JSON reader, so that every entry means what it always meant.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace zelvar {

class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The next token is `c` (taken) after blanks and line breaks.
    bool take(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }
    // A string without escapes; `out` views its characters in the text.
    bool plain_string(std::string_view& out) {
        if (!take('"'))
            return false;
        const auto* close = static_cast<const char*>(std::memchr(p_, '"', size_t(end_ - p_)));
        if (!close || std::memchr(p_, '\\', size_t(close - p_)))
            return false;
        out = std::string_view(p_, size_t(close - p_));
        p_ = close + 1;
        return true;
    }
    // A whole number in [lo, hi]: a fraction or exponent is no whole number here.
    bool integer(int64_t& out, int64_t lo = std::numeric_limits<int64_t>::min(),
                 int64_t hi = std::numeric_limits<int64_t>::max()) {
        skip_space();
        const auto [end, ec] = std::from_chars(p_, end_, out);
        if (ec != std::errc() || end == p_ || out < lo || out > hi)
            return false;
        if (end != end_ && (*end == '.' || *end == 'e' || *end == 'E'))
            return false;
        p_ = end;
        return true;
    }
    bool boolean(bool& out) {
        skip_space();
        if (word("true"))
            out = true;
        else if (word("false"))
            out = false;
        else
            return false;
        return true;
    }
    // Nothing but blanks and line breaks is left.
    bool at_end() {
        skip_space();
        return p_ == end_;
    }

  private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }
    bool word(std::string_view w) {
        if (size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    const char* p_;
    const char* end_;
};

} // namespace zelvar
