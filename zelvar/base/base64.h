#pragma once
// Base64 with the standard alphabet and "=" padding: the text form of encrypted secrets,
// "BIE1" messages and message signatures.

#include <string>
#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar {

class Base64Error : public ValueError {
  public:
    explicit Base64Error(const std::string& text) : ValueError(text) {}
};

std::string base64_encode(byte_span data);

// Characters outside the alphabet (line breaks, blanks) are skipped, so wrapped text decodes.
// The "=" padding is strict: it may only end the text and must complete the last group of
// four; anything else raises Base64Error.
bytes base64_decode(std::string_view text);
// The same, but any character outside the alphabet and the padding raises Base64Error: for
// texts that are never wrapped, such as the credentials of an HTTP header.
bytes base64_decode_strict(std::string_view text);

} // namespace zelvar
