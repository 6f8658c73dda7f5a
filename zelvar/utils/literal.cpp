/*
 * Reads values written in Python's literal notation and turns them into JSON. The Parser walks the
 * text once with a single index: value() picks a reader by the first character, and collection()
 * calls value() again for nested elements. Two kinds of failure are kept apart: malformed text
 * throws LiteralError at once, while a well-formed value that JSON cannot hold only clears `ok`,
 * which enclosing collections pass upwards. At the end parse_literal refuses such a value, whereas
 * parse_literal_map keeps the entry and leaves out its value.
 */
#include "zelvar/utils/literal.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zelvar {

namespace {

// Matters for map keys: text and integers can become JSON object names, `other` cannot.
enum class Kind { text, integer, other };

// A parsed value; `ok` is false when JSON cannot hold it (the text was still well formed).
struct Parsed {
    json value;
    bool ok = true;
    Kind kind = Kind::other;
};

// Encodes one code point in one to four bytes: 0x20AC takes the three-byte branch and becomes E2
// 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF)
        cp = 0xFFFD; // a lone surrogate has no UTF-8 form
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Parser {
  public:
    // Holds a view, so the text must outlive the parser.
    Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

    Parsed top() {
        Parsed p = value();
        expect_end();
        return p;
    }

    // Reads a map as a list of entries in source order, so duplicate keys are all kept and one
    // unusable value does not spoil the rest.
    std::vector<LiteralEntry> top_map() {
        skip_ws();
        if (peek() != '{')
            fail("not a map");
        std::vector<LiteralEntry> entries;
        bool is_map =
            collection('{', '}', [&](size_t key_start, size_t key_end, Parsed& key, Parsed* val) {
                // A set element; the check after the collection refuses the whole text.
                if (!val)
                    return;
                LiteralEntry e;
                auto name = key_text(key);
                // A key that cannot be a JSON name, such as a tuple or a float, is represented by
                // its source text.
                e.key = name ? *name : std::string(s_.substr(key_start, key_end - key_start));
                // Otherwise the entry keeps its key but has no value.
                if (name && val->ok)
                    e.value = std::move(val->value);
                entries.push_back(std::move(e));
            });
        if (!is_map)
            fail("not a map");
        expect_end();
        return entries;
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw LiteralError(what + " at position " + std::to_string(i_));
    }
    // Gives NUL at the end of the text. A real NUL character looks the same, which is why value()
    // and collection() also ask at_end().
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
                i_ += 2; // explicit line joining
            } else {
                break;
            }
        }
    }

    void expect_end() {
        skip_ws();
        if (!at_end())
            fail("unexpected text");
    }

    // Integers are named by their parsed value, not their spelling: +5 and 5L both give "5".
    static std::optional<std::string> key_text(const Parsed& key) {
        if (!key.ok)
            return std::nullopt;
        if (key.kind == Kind::text)
            return key.value.get<std::string>();
        if (key.kind == Kind::integer)
            return key.value.dump();
        return std::nullopt;
    }

    // Bounds the recursion so that deeply nested text cannot exhaust the stack. If the constructor
    // throws, the destructor does not run and depth_ stays raised, which does no harm because the
    // exception ends the parse.
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : p_(p) {
            if (++p_.depth_ > p_.max_depth_)
                p_.fail("nesting too deep");
        }
        ~DepthGuard() { --p_.depth_; }
        Parser& p_;
    };

    // Parses a bracketed collection. For '{' each element calls on_item(start, end, key,
    // &value) for map entries or (…, element, nullptr) for set elements; for '[' and '(' with
    // the element only. Returns whether a '{' collection was a map (true for others); the
    // number of separators at this level is left in last_separators_.
    template <class OnItem> bool collection(char open, char close, OnItem&& on_item) {
        DepthGuard guard(*this);
        ++i_; // the opening bracket
        bool is_map = true;
        bool first = true;
        size_t separators = 0;
        for (;;) {
            skip_ws();
            // Testing for the bracket before reading an element lets both an empty collection and
            // a trailing comma, as in [1,], end here. A lone comma, as in [,], fails in value().
            if (peek() == close) {
                ++i_;
                last_separators_ = separators;
                return is_map;
            }
            if (at_end())
                fail(std::string("missing '") + close + "'");
            size_t start = i_;
            Parsed item = value();
            const size_t end = i_;
            skip_ws();
            if (open == '{') {
                bool entry = peek() == ':';
                // The first element decides between map and set, and the others must agree. With
                // no element is_map stays true, so {} is an empty map.
                if (first)
                    is_map = entry;
                else if (entry != is_map)
                    fail("mixed map and set");
                if (entry) {
                    ++i_;
                    Parsed val = value();
                    on_item(start, end, item, &val);
                } else {
                    on_item(start, end, item, nullptr);
                }
                skip_ws();
            } else {
                on_item(start, end, item, nullptr);
            }
            first = false;
            if (peek() == ',') {
                ++i_;
                ++separators;
                continue;
            }
            if (peek() == close) {
                ++i_;
                last_separators_ = separators;
                return is_map;
            }
            fail(std::string("expected ',' or '") + close + "'");
        }
    }

    // Chooses the reader by the first character alone; each reader then moves i_ past what it
    // consumed.
    Parsed value() {
        skip_ws();
        char c = peek();
        if (c == '{')
            return braces();
        if (c == '[' || c == '(')
            return sequence(c);
        if (c == '\'' || c == '"')
            return string_literal(false, false);
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))
            return number();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
            return word();
        if (at_end())
            fail("unexpected end");
        fail("unexpected character");
    }

    Parsed braces() {
        Parsed out;
        out.value = json::object();
        bool is_map = collection('{', '}', [&](size_t, size_t, Parsed& key, Parsed* val) {
            if (!val) {
                // Parsing goes on to the closing bracket, so a syntax error later in the text is
                // still reported as one.
                out.ok = false; // a set
                return;
            }
            auto name = key_text(key);
            if (!name || !val->ok) {
                out.ok = false;
                return;
            }
            // A later duplicate replaces the earlier value, and the keys 1 and "1" share the name
            // "1".
            out.value[*name] = std::move(val->value);
        });
        if (!is_map) {
            out.ok = false;
            out.value = nullptr;
        }
        return out;
    }

    // Lists and tuples both become JSON arrays, since JSON has no tuple.
    Parsed sequence(char open) {
        Parsed out;
        out.value = json::array();
        const char close = open == '[' ? ']' : ')';
        Parsed single;
        size_t count = 0;
        collection(open, close, [&](size_t, size_t, Parsed& item, Parsed*) {
            if (!item.ok)
                out.ok = false;
            // Copied before the element is moved into the array below, as it may turn out to be a
            // parenthesised value and not a tuple.
            if (++count == 1 && open == '(')
                single = item;
            out.value.push_back(std::move(item.value));
        });
        // "(x)" is x in parentheses; only "(x,)" is a one-element tuple.
        if (open == '(' && count == 1 && last_separators_ == 0)
            return single;
        return out;
    }

    // Letters are either a string prefix, when a quote follows directly, or one of the three named
    // constants.
    Parsed word() {
        size_t start = i_;
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
            ++i_;
        std::string_view w = s_.substr(start, i_ - start);
        if (peek() == '\'' || peek() == '"') {
            bool bytes_prefix = false, raw = false, known = w.size() <= 2;
            for (char ch : w) {
                char l = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (l == 'b')
                    bytes_prefix = true;
                else if (l == 'r')
                    raw = true;
                else if (l != 'u')
                    known = false;
            }
            if (!known)
                fail("unknown string prefix");
            return string_literal(bytes_prefix, raw);
        }
        Parsed p;
        if (w == "True")
            p.value = true;
        else if (w == "False")
            p.value = false;
        else if (w == "None")
            p.value = nullptr;
        else {
            // Steps back so that the error position points at the start of the name.
            i_ = start;
            fail("unknown name");
        }
        return p;
    }

    // Reads exactly `digits` hex digits. The length is checked up front, so the loop cannot run
    // past the end.
    uint32_t hex_escape(int digits) {
        if (i_ + static_cast<size_t>(digits) > s_.size())
            fail("truncated escape");
        uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            int d = hex_digit_value(s_[i_++]);
            if (d < 0)
                fail("bad escape");
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    }

    // Reads the quoted string at i_, any prefix letters already read by word(). Either quote
    // works, tripled for a string that may span lines. The escapes are the notation's own:
    // backslash-newline joins lines, the letter escapes, one to three octal digits, \x, \u and
    // \U; an unknown escape stays as written and a named one is refused. Escaped code points
    // go through put_cp, which joins a surrogate pair into one character and turns a lone half
    // into U+FFFD, as UTF-8 cannot hold it. A raw string keeps its backslashes, yet a backslash
    // still keeps the next quote from ending it. Under a bytes prefix \u and \U are plain text
    // and the result is marked as a value JSON cannot hold, which parse_literal refuses.
    Parsed string_literal(bool bytes_prefix, bool raw) {
        const char q = s_[i_];
        const bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
        i_ += triple ? 3 : 1;
        std::string out;
        uint32_t high = 0; // a pending high surrogate, 0 when none
        auto put_cp = [&](uint32_t cp) {
            if (high) {
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
                    high = 0;
                    return;
                }
                append_utf8(out, 0xFFFD);
                high = 0;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF)
                high = cp;
            else
                append_utf8(out, cp);
        };
        // Must run before anything but an escaped code point is appended, or a pending half would
        // come out after the text that follows it. It also runs once after the closing quote.
        auto flush = [&] {
            if (high) {
                append_utf8(out, 0xFFFD);
                high = 0;
            }
        };
        for (;;) {
            if (at_end())
                fail("unterminated string");
            char c = s_[i_];
            // In a tripled string one or two quotes are ordinary text; only three in a row close
            // it.
            if (c == q && (!triple || (i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q))) {
                i_ += triple ? 3 : 1;
                break;
            }
            if (c == '\n' && !triple)
                fail("line break in string");
            if (c != '\\' || raw) {
                // Bytes are copied unchanged, so UTF-8 already in the text passes through as it
                // is.
                flush();
                out += c;
                ++i_;
                if (c == '\\' && i_ < s_.size()) { // a raw string still cannot end in \q
                    out += s_[i_];
                    ++i_;
                }
                continue;
            }
            ++i_;
            if (at_end())
                fail("unterminated string");
            char e = s_[i_++];
            switch (e) {
            // Adds nothing and does not flush, so a surrogate pair split across joined lines still
            // becomes one character.
            case '\n':
                break;
            case '\\':
            case '\'':
            case '"':
                flush();
                out += e;
                break;
            case 'a':
                flush();
                out += '\a';
                break;
            case 'b':
                flush();
                out += '\b';
                break;
            case 'f':
                flush();
                out += '\f';
                break;
            case 'n':
                flush();
                out += '\n';
                break;
            case 'r':
                flush();
                out += '\r';
                break;
            case 't':
                flush();
                out += '\t';
                break;
            case 'v':
                flush();
                out += '\v';
                break;
            case 'x':
                put_cp(hex_escape(2));
                break;
            case 'u':
                if (bytes_prefix) {
                    flush();
                    out += "\\u";
                } else
                    put_cp(hex_escape(4));
                break;
            case 'U':
                if (bytes_prefix) {
                    flush();
                    out += "\\U";
                } else {
                    uint32_t cp = hex_escape(8);
                    // 0x10FFFF is the last Unicode code point, and eight hex digits can exceed it.
                    if (cp > 0x10FFFF)
                        fail("bad escape");
                    put_cp(cp);
                }
                break;
            default:
                if (e >= '0' && e <= '7') {
                    // At most three digits count in all: \1018 is octal 101, the letter A,
                    // followed by a plain 8.
                    uint32_t v = static_cast<uint32_t>(e - '0');
                    for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
                        v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
                    put_cp(v);
                } else if (e == 'N') {
                    fail("named escapes are not supported");
                } else {
                    flush();
                    out += '\\';
                    out += e;
                }
            }
        }
        flush();
        Parsed p;
        p.value = std::move(out);
        p.kind = Kind::text;
        p.ok = !bytes_prefix;
        return p;
    }

    // Collects the characters loosely and leaves the exact check of floats to strtod. The whole of
    // 1.2.3 is collected, for example, and then refused because strtod stops after 1.2.
    Parsed number() {
        size_t start = i_;
        if (peek() == '-' || peek() == '+')
            ++i_;
        bool is_float = false;
        size_t digits = 0;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c >= '0' && c <= '9') {
                ++digits;
            } else if (c == '.') {
                is_float = true;
            } else if ((c == 'e' || c == 'E') && digits > 0) {
                is_float = true;
                // Steps over the sign of an exponent, which would otherwise end the number, as in
                // 1e-5.
                if (i_ + 1 < s_.size() && (s_[i_ + 1] == '-' || s_[i_ + 1] == '+'))
                    ++i_;
            } else {
                break;
            }
            ++i_;
        }
        if (digits == 0)
            fail("bad number");
        std::string text(s_.substr(start, i_ - start));
        Parsed p;
        if (is_float) {
            errno = 0;
            char* end = nullptr;
            double d = std::strtod(text.c_str(), &end);
            if (end != text.c_str() + text.size())
                fail("bad number");
            // 1e999 is well formed but overflows to infinity, which JSON cannot hold.
            if (!std::isfinite(d)) {
                p.ok = false;
                p.value = nullptr;
            } else {
                p.value = d;
            }
            return p;
        }
        // The long-integer suffix of Python 2 is accepted and dropped; `text` was cut before it.
        if (peek() == 'L' || peek() == 'l')
            ++i_;
        p.kind = Kind::integer;
        const bool negative = text[0] == '-';
        const size_t from = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        uint64_t mag = 0;
        bool overflow = false;
        for (size_t k = from; k < text.size(); ++k) {
            uint64_t d = static_cast<uint64_t>(text[k] - '0');
            // Tests before multiplying, as unsigned arithmetic would wrap silently. With mag
            // 1844674407370955161 a final 5 just fits, giving 2^64 - 1, while a final 6 overflows.
            if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            mag = mag * 10 + d;
        }
        // 2^63, the magnitude of the smallest int64_t, which is one more than the largest positive
        // value.
        const uint64_t neg_limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
        if (overflow || (negative && mag > neg_limit)) {
            p.ok = false;
            p.value = nullptr;
        } else if (negative) {
            // The smallest value is a case of its own because its magnitude does not fit int64_t
            // and so cannot be cast and negated.
            p.value =
                mag == neg_limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        } else if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            p.value = static_cast<int64_t>(mag);
        } else {
            // Only values from 2^63 up to 2^64 - 1 are stored as unsigned.
            p.value = mag;
        }
        return p;
    }

    std::string_view s_;
    size_t i_ = 0;
    int max_depth_;
    int depth_ = 0;
    size_t last_separators_ = 0; // of the collection parsed last (tells "(x)" from "(x,)")
};

} // namespace

// Needs the whole text to be one value; anything but whitespace after it throws. A part that JSON
// cannot hold, however deeply nested, makes the whole value refused.
json parse_literal(std::string_view text, int max_depth) {
    Parsed p = Parser(text, max_depth).top();
    if (!p.ok)
        throw LiteralError("value cannot be expressed in JSON");
    return std::move(p.value);
}

// The text must be a map, and syntax errors still throw. A value that JSON cannot hold costs only
// its own entry's value.
std::vector<LiteralEntry> parse_literal_map(std::string_view text, int max_depth) {
    return Parser(text, max_depth).top_map();
}

} // namespace zelvar
