#pragma once
// CashAddr: the checksummed base-32 address text ("prefix:payload"). The raw layer handles the
// prefix, the 5-bit values and the 40-bit checksum; the address layer above it packs a version
// byte (kind and hash size) and a hash into those values.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvar/base/util.h"

namespace zelvar::cashaddr {

// Address kinds carried in the version byte.
inline constexpr int PUBKEY_TYPE = 0;
inline constexpr int SCRIPT_TYPE = 1;

// Text prefix and 5-bit values (checksum removed) of a CashAddr text.
struct RawAddress {
    std::string prefix;
    std::vector<uint8_t> values;
};

// Prefix, kind and hash of an address text.
struct DecodedAddress {
    std::string prefix;
    int kind = 0;
    bytes hash;
};

// Splits "prefix:payload" and verifies the checksum; values exclude the 8 checksum groups.
// The prefix keeps the case of the input. Failures are ValueError.
RawAddress decode_raw(std::string_view text);
// Payload text (no prefix) of the values followed by their checksum under `prefix`.
// Every value must be below 32.
std::string encode_raw(std::string_view prefix, std::span<const uint8_t> values);

// (prefix, kind, hash) of a full address text; prefix in the case of the input (capitals for
// an all-capital text). Failures are ValueError.
DecodedAddress decode(std::string_view address);
// Address text without the prefix. Kind must be 0 or 1; hash 20, 24, 28, 32, 40, 48, 56 or 64
// bytes.
std::string encode(std::string_view prefix, int kind, byte_span hash);
// "prefix:" followed by `encode`.
std::string encode_full(std::string_view prefix, int kind, byte_span hash);

} // namespace zelvar::cashaddr
