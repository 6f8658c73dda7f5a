#include "zelvar/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

#include <fmt/format.h>

#include "zelvar/crypto/ripemd.h"

namespace zelvar {

namespace {

// Digests fetched once for the process: EVP_sha256() and friends look the algorithm up in the
// provider tables on every call, which costs more than hashing a block header.
const EVP_MD* fetched(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md)
        throw Error(fmt::format("digest {} is not available", name));
    return md;
}
const EVP_MD* sha1_md() {
    static const EVP_MD* const md = fetched("SHA1");
    return md;
}

// One context per thread, reused by every digest: allocating a context per call is the other
// half of the one-shot call's cost.
EVP_MD_CTX* thread_context() {
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
        EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx)
        throw Error("digest computation failed");
    return ctx.get();
}

unsigned int evp_digest_into(const EVP_MD* md, byte_span data, uint8_t* out) {
    EVP_MD_CTX* ctx = thread_context();
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &len) != 1)
        throw Error("digest computation failed");
    return len;
}

bytes evp_digest(const EVP_MD* md, byte_span data) {
    bytes out(EVP_MAX_MD_SIZE);
    out.resize(evp_digest_into(md, data, out.data()));
    return out;
}

// OpenSSL's RIPEMD-160 when a loaded provider offers it; fetched once and kept for the process.
const EVP_MD* openssl_ripemd160() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    return md;
}

} // namespace

// SHA-256 uses the algorithm's own functions, which OpenSSL 3 marks deprecated in favour of the
// digest interface: that interface's set-up per digest costs about half as much again as hashing
// an 80-byte header, and its first use builds the provider tables, which costs more than a short
// command's whole work.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {
void sha256_into(byte_span data, uint8_t* out) {
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 ||
        SHA256_Final(out, &ctx) != 1)
        throw Error("digest computation failed");
}
} // namespace
#pragma GCC diagnostic pop

bytes sha1(byte_span data) { return evp_digest(sha1_md(), data); }
bytes sha256(byte_span data) {
    bytes out(SHA256_DIGEST_LENGTH);
    sha256_into(data, out.data());
    return out;
}
bytes sha256(std::string_view text) { return sha256(text_span(text)); }

bytes double_sha256(byte_span data) {
    bytes out(SHA256_DIGEST_LENGTH);
    Hash(data, std::span<uint8_t, 32>(out.data(), 32));
    return out;
}
bytes Hash(byte_span data) { return double_sha256(data); }
bytes Hash(std::string_view text) { return double_sha256(text_span(text)); }

void Hash(byte_span data, std::span<uint8_t, 32> out) {
    uint8_t once[SHA256_DIGEST_LENGTH];
    sha256_into(data, once);
    sha256_into(byte_span(once, sizeof once), out.data());
}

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
