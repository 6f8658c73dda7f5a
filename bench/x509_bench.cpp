// Loading the system's trusted-root bundle (the goal is under 30 ms), and RSA-2048 signing and
// verification against OpenSSL's EVP on the same key (the goal is within twice its time).

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "zelvar/crypto/hash.h"
#include "zelvar/network/rsakey.h"
#include "zelvar/network/x509.h"

namespace {

using zelvar::bytes;

const char* const SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

void BM_LoadCertificates_SystemBundle(benchmark::State& state) {
    // Tested once, before the timed loop. SkipWithError only marks the run as failed and does not
    // leave the function, hence the return.
    if (!std::filesystem::exists(SYSTEM_BUNDLE)) {
        state.SkipWithError("no system certificate bundle");
        return;
    }
    zelvar::set_verbosity(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(zelvar::load_certificates(SYSTEM_BUNDLE));
}
BENCHMARK(BM_LoadCertificates_SystemBundle)->Unit(benchmark::kMillisecond);

// One key for every RSA case, and the DigestInfo both sides sign.
struct Key {
    // Generated anew in each process, so absolute times belong to that run's key; the comparison
    // holds because both sides use the same one. Member initialisers run before the constructor
    // body, which relies on pkey and message being ready.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    std::unique_ptr<zelvar::RSAKey> ours;
    bytes message = zelvar::to_bytes(std::string_view("benchmark message"));
    bytes info;
    bytes signature;

    Key() {
        BIO* bio = BIO_new(BIO_s_mem());
        // The key crosses to the other implementation as PEM text. The null cipher and passphrase
        // arguments leave it unencrypted, so it can be parsed without a password.
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        // data points into the BIO's own buffer, which has no terminating zero. The length n
        // therefore bounds the view, and the BIO may be freed only after parsing has finished.
        const long n = BIO_get_mem_data(bio, &data);
        ours = std::make_unique<zelvar::RSAKey>(
            zelvar::parse_private_key(std::string_view(data, size_t(n))));
        BIO_free(bio);
        // The prefix followed by the 32-byte SHA-256 digest of the message: the complete block
        // that sign and verify take on our side.
        info = zelvar::PREFIX_RSA_SHA256;
        const bytes digest = zelvar::sha256(message);
        info.insert(info.end(), digest.begin(), digest.end());
        // Both verify benchmarks check this one signature, so OpenSSL is timed on a signature our
        // code made.
        signature = ours->sign(info);
    }
};

// Built on the first call. Each RSA benchmark calls this before its loop, so key generation is
// never timed.
const Key& key() {
    static const Key k;
    return k;
}

// OpenSSL's PKCS#1 v1.5 operation on the same DigestInfo: sign_init/verify_init with padding
// and digest set, so both sides do the same work per call.
EVP_PKEY_CTX* openssl_ctx(bool sign) {
    // The caller owns the context and must release it with EVP_PKEY_CTX_free.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key().pkey, nullptr);
    if (sign)
        EVP_PKEY_sign_init(ctx);
    else
        EVP_PKEY_verify_init(ctx);
    // Padding and digest can be set only once the context has been initialised for an operation.
    // With the digest set, OpenSSL adds the DigestInfo prefix itself, so callers pass the bare
    // 32-byte digest and not Key::info.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    return ctx;
}

void BM_RSA2048_Sign_Ours(benchmark::State& state) {
    const Key& k = key();
    for (auto _ : state)
        benchmark::DoNotOptimize(k.ours->sign(k.info));
}
BENCHMARK(BM_RSA2048_Sign_Ours)->Unit(benchmark::kMicrosecond);

void BM_RSA2048_Sign_OpenSSL(benchmark::State& state) {
    const Key& k = key();
    const bytes digest = zelvar::sha256(k.message);
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = openssl_ctx(true);
        unsigned char sig[256];
        // Goes in as the buffer's capacity and comes back as the length written, so it is reset on
        // every pass. A 2048-bit modulus gives 2048 / 8 = 256 bytes.
        size_t len = sizeof sig;
        EVP_PKEY_sign(ctx, sig, &len, digest.data(), digest.size());
        benchmark::DoNotOptimize(sig);
        EVP_PKEY_CTX_free(ctx);
    }
}
BENCHMARK(BM_RSA2048_Sign_OpenSSL)->Unit(benchmark::kMicrosecond);

void BM_RSA2048_Verify_Ours(benchmark::State& state) {
    const Key& k = key();
    for (auto _ : state)
        benchmark::DoNotOptimize(k.ours->verify(k.signature, k.info));
}
BENCHMARK(BM_RSA2048_Verify_Ours)->Unit(benchmark::kMicrosecond);

void BM_RSA2048_Verify_OpenSSL(benchmark::State& state) {
    const Key& k = key();
    const bytes digest = zelvar::sha256(k.message);
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = openssl_ctx(false);
        benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, k.signature.data(), k.signature.size(),
                                                 digest.data(), digest.size()));
        EVP_PKEY_CTX_free(ctx);
    }
}
BENCHMARK(BM_RSA2048_Verify_OpenSSL)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
