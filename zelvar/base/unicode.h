#pragma once
// Unicode normalisation and case mapping for passphrases and seed phrases (through ICU).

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

} // namespace zelvar::unicode
