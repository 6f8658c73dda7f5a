#include "zelvar/base/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "zelvar/base/util.h"

namespace zelvar::unicode {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0, n = int32_t(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

namespace {

// ICU's UTF-8 conversion replaces ill-formed sequences silently; a passphrase must never be
// changed behind the user's back, so such input is refused instead.
icu::UnicodeString from_utf8(std::string_view text) {
    if (!is_valid_utf8(text))
        throw ValueError("text is not valid UTF-8");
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

} // namespace zelvar::unicode
