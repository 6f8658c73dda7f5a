#pragma once
// Unicode for passphrases, seed phrases and pasted keys: UTF-8 decoding, the white-space set,
// normalisation and case mapping (through ICU).

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvar::unicode {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Canonical composition (NFC) of UTF-8 text. Ill-formed UTF-8 is a ValueError.
std::string nfc(std::string_view text);
// Compatibility decomposition (NFKD) of UTF-8 text. Ill-formed UTF-8 is a ValueError.
std::string nfkd(std::string_view text);
// Full lower-case mapping in the root locale (final sigma included).
std::string to_lower(std::string_view text);

// The code points of UTF-8 text. Ill-formed UTF-8 (overlong forms, surrogates, truncated or
// stray bytes) is a ValueError.
std::u32string decode_utf8(std::string_view text);
// The same test without the error.
bool is_valid_utf8(std::string_view text);
// UTF-8 of code points, which must be scalar values (decode_utf8 gives only those).
std::string encode_utf8(std::u32string_view code_points);
// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Unicode white space: U+0009-000D, U+001C-0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. The information separators U+001C-001F count; the zero-width
// space U+200B does not.
bool is_whitespace(char32_t c);
// Byte length of the white-space character that starts at byte i of UTF-8 text, or 0 when none
// does (ill-formed bytes included), so that text need not be valid to be split.
size_t whitespace_at(std::string_view text, size_t i);

} // namespace zelvar::unicode
