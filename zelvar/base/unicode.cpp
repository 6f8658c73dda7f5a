#include "zelvar/base/unicode.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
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

// Runs one of ICU's C conversions twice: for the length, then into a buffer of that size.
template <class Out, class F> Out sized(F&& convert, const char* failure) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = convert(nullptr, 0, status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        throw Error(failure);
    Out out(size_t(length), typename Out::value_type{});
    status = U_ZERO_ERROR;
    convert(out.data(), length, status);
    if (U_FAILURE(status))
        throw Error(failure);
    return out;
}

// u_strFromUTF8 and u_strToUTF8 alike: (dest, capacity, &length, source, source length, &status).
template <class Out, class In, class F> Out transcode(F convert, const In& in) {
    return sized<Out>(
        [&](typename Out::value_type* out, int32_t cap, UErrorCode& status) {
            int32_t n = 0;
            convert(out, cap, &n, in.data(), int32_t(in.size()), &status);
            return n;
        },
        ILL_FORMED);
}

// ICU's UTF-8 conversion replaces ill-formed sequences silently; a passphrase must never be
// changed behind the user's back, so such input is refused instead.
std::u16string from_utf8(std::string_view text) {
    if (!is_valid_utf8(text))
        throw ValueError(ILL_FORMED);
    // Passed with its length: the text may hold U+0000.
    return transcode<std::u16string>(u_strFromUTF8, text);
}

std::string to_utf8(const std::u16string& u) { return transcode<std::string>(u_strToUTF8, u); }

std::string normalize(std::string_view text, const UNormalizer2* (*get)(UErrorCode*)) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* norm = get(&status);
    if (U_FAILURE(status))
        throw Error("Unicode normalisation is unavailable");
    const std::u16string source = from_utf8(text);
    return to_utf8(sized<std::u16string>(
        [&](UChar* out, int32_t cap, UErrorCode& s) {
            return unorm2_normalize(norm, source.data(), int32_t(source.size()), out, cap, &s);
        },
        "Unicode normalisation failed"));
}

} // namespace

std::string nfc(std::string_view text) { return normalize(text, &unorm2_getNFCInstance); }

std::string nfkd(std::string_view text) { return normalize(text, &unorm2_getNFKDInstance); }

std::string to_lower(std::string_view text) {
    const std::u16string source = from_utf8(text);
    // The root locale's rules ("" is root), as for every language alike.
    return to_utf8(sized<std::u16string>(
        [&](UChar* out, int32_t cap, UErrorCode& status) {
            return u_strToLower(out, cap, source.data(), int32_t(source.size()), "", &status);
        },
        ILL_FORMED));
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
