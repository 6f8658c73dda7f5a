#pragma once
// The hashes used everywhere (raw bytes). Text arguments are hashed as their UTF-8 bytes.

#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar {

bytes sha1(byte_span data); // certificate fingerprints and legacy signatures only
bytes sha256(std::string_view text);
bytes sha256(byte_span data);
bytes Hash(std::string_view text); // SHA-256 of SHA-256
bytes Hash(byte_span data);
bytes hash_160(byte_span data); // RIPEMD-160 of SHA-256
bytes hmac_sha_512(byte_span key, byte_span message);

bytes double_sha256(byte_span data);
bytes ripemd160(byte_span data);
bytes hash160(byte_span data);

// True when RIPEMD-160 comes from OpenSSL rather than our own implementation.
bool ripemd160_from_openssl();

} // namespace zelvar
