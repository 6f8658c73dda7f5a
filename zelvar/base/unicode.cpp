#include "zelvar/base/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "zelvar/base/util.h"

namespace zelvar::unicode {

namespace {

constexpr const char* ILL_FORMED = "text is not valid UTF-8";

// Calls f with each code point; stops at the first ill-formed sequence and returns false.
template <class F> bool for_each_code_point(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = int32_t(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            return false;
        f(char32_t(c));
    }
    return true;
}

// ICU's UTF-8 conversion replaces ill-formed sequences silently; a passphrase must never be
// changed behind the user's back, so such input is refused instead.
icu::UnicodeString from_utf8(std::string_view text) {
    if (!is_valid_utf8(text))
        throw ValueError(ILL_FORMED);
    // Passed with its length: the text may hold U+0000.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*get)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = get(status);
    if (U_FAILURE(status))
        throw Error("Unicode normalisation is unavailable");
    icu::UnicodeString result = norm->normalize(from_utf8(text), status);
    if (U_FAILURE(status))
        throw Error("Unicode normalisation failed");
    return to_utf8(result);
}

} // namespace

std::string nfc(std::string_view text) {
    return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfkd(std::string_view text) {
    return normalize(text, &icu::Normalizer2::getNFKDInstance);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString u = from_utf8(text);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string replace_invalid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t i = 0, n = int32_t(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, n, c);
        uint8_t buf[U8_MAX_LENGTH];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, c);
        out.append(reinterpret_cast<const char*>(buf), size_t(len));
    }
    return out;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    if (!for_each_code_point(text, [&](char32_t c) { out.push_back(c); }))
        throw ValueError(ILL_FORMED);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    return for_each_code_point(text, [](char32_t) {});
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        uint8_t buf[U8_MAX_LENGTH];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, UChar32(c));
        out.append(reinterpret_cast<const char*>(buf), size_t(len));
    }
    return out;
}

bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

size_t whitespace_at(std::string_view text, size_t i) {
    // One character is at most four bytes; looking no further keeps the index in range of ICU's
    // 32-bit lengths whatever the text's size.
    const std::string_view rest = text.substr(i, U8_MAX_LENGTH);
    const auto* s = reinterpret_cast<const uint8_t*>(rest.data());
    const auto n = int32_t(rest.size());
    int32_t len = 0;
    UChar32 c;
    U8_NEXT(s, len, n, c);
    return c >= 0 && is_whitespace(char32_t(c)) ? size_t(len) : 0;
}

} // namespace zelvar::unicode
