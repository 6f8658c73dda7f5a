#include "zelvar/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zelvar/crypto/ripemd.h"

namespace zelvar {

namespace {

bytes evp_digest(const EVP_MD* md, byte_span data) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw Error("digest computation failed");
    out.resize(len);
    return out;
}

// OpenSSL's RIPEMD-160 when a loaded provider offers it; fetched once and kept for the process.
const EVP_MD* openssl_ripemd160() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    return md;
}

} // namespace

bytes sha1(byte_span data) { return evp_digest(EVP_sha1(), data); }
bytes sha256(byte_span data) { return evp_digest(EVP_sha256(), data); }
bytes sha256(std::string_view text) { return sha256(text_span(text)); }

bytes double_sha256(byte_span data) { return sha256(sha256(data)); }
bytes Hash(byte_span data) { return double_sha256(data); }
bytes Hash(std::string_view text) { return double_sha256(text_span(text)); }

bool ripemd160_from_openssl() { return openssl_ripemd160() != nullptr; }

bytes ripemd160(byte_span data) {
    if (const EVP_MD* md = openssl_ripemd160())
        return evp_digest(md, data);
    return ripemd::RIPEMD160(data).digest();
}

bytes hash160(byte_span data) { return ripemd160(sha256(data)); }
bytes hash_160(byte_span data) { return hash160(data); }

bytes hmac_sha_512(byte_span key, byte_span message) {
    bytes out(64);
    unsigned int len = 0;
    // A null key pointer makes OpenSSL refuse; an empty key is legitimate.
    static const uint8_t empty = 0;
    const uint8_t* k = key.empty() ? &empty : key.data();
    if (!HMAC(EVP_sha512(), k, int(key.size()), message.data(), message.size(), out.data(), &len) ||
        len != 64)
        throw Error("HMAC-SHA512 computation failed");
    return out;
}

} // namespace zelvar
