// ECDSA through the curve backends against direct libsecp256k1 calls (the floor). This program
// alone links libsecp256k1; the library itself only ever loads it at run time.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace {

using namespace zelvar;

// One signing case: a secret, a digest, and the public key and signature made from them, so that
// signing and verifying run on the same data.
struct Item {
    Scalar32 secret;
    Scalar32 digest;
    EcPoint pub;
    CompactSig sig;
};

// Makes 64 cases on the first call and keeps them. The seed 42 fixes the secrets and digests, and
// the OpenSSL backend makes the keys and signatures, so preparing them does not depend on
// libsecp256k1 being loadable at run time.
const std::vector<Item>& items() {
    static const std::vector<Item> list = [] {
        auto backend = make_openssl_backend();
        std::mt19937_64 rng(42);
        std::vector<Item> out;
        // Counts accepted cases, not attempts: a secret that is_valid_secret refuses is dropped
        // together with its digest, and new ones are drawn.
        while (out.size() < 64) {
            Item it;
            for (auto& b : it.secret)
                b = uint8_t(rng());
            for (auto& b : it.digest)
                b = uint8_t(rng());
            if (!is_valid_secret(it.secret))
                continue;
            it.pub = backend->pubkey_create(it.secret);
            it.sig = backend->ecdsa_sign(it.digest, it.secret);
            out.push_back(it);
        }
        return out;
    }();
    return list;
}

// One context for all the direct cases, made on first use and kept until the process ends, so that
// its costly creation stays out of the loops.
secp256k1_context* direct_context() {
    static secp256k1_context* ctx = [] {
        secp256k1_context* c =
            secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
        unsigned char seed[32];
        // Randomising blinds the secret-key computations against side channels; it does not change
        // the signatures. A failure of either step aborts the program.
        if (RAND_bytes(seed, sizeof seed) != 1 || !secp256k1_context_randomize(c, seed))
            std::abort();
        return c;
    }();
    return ctx;
}

// Loads the library at run time and wraps it as a backend, once. Aborts when it cannot be loaded,
// as there would be nothing to compare with the direct calls.
std::shared_ptr<const EccBackend> binding() {
    static auto b = [] {
        auto lib = secp256k1::library();
        if (!lib)
            std::abort();
        return secp256k1::make_backend(lib);
    }();
    return b;
}

std::shared_ptr<const EccBackend> generic() {
    static auto b = make_openssl_backend();
    return b;
}

// Holds only a reference to the backend. Callers pass *binding() or *generic(), whose returned
// pointer is a temporary; the static pointer inside those functions keeps the object alive.
void sign_backend(benchmark::State& state, const EccBackend& be) {
    const auto& list = items();
    size_t i = 0;
    for (auto _ : state) {
        const Item& it = list[i++ % list.size()];
        benchmark::DoNotOptimize(be.ecdsa_sign(it.digest, it.secret));
    }
}

void verify_backend(benchmark::State& state, const EccBackend& be) {
    const auto& list = items();
    size_t i = 0;
    for (auto _ : state) {
        const Item& it = list[i++ % list.size()];
        bool ok = be.ecdsa_verify(it.sig, it.digest, it.pub);
        // The signatures are genuine, so a refusal is an error, and the time of a failed check
        // must not pass for that of a verification.
        if (!ok)
            state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
}

void BM_Sign_Direct(benchmark::State& state) {
    secp256k1_context* ctx = direct_context();
    const auto& list = items();
    size_t i = 0;
    for (auto _ : state) {
        const Item& it = list[i++ % list.size()];
        secp256k1_ecdsa_signature sig;
        CompactSig out;
        // The two null pointers choose the library's default nonce function, which is
        // deterministic (RFC 6979), and give it no extra data.
        if (!secp256k1_ecdsa_sign(ctx, &sig, it.digest.data(), it.secret.data(), nullptr, nullptr))
            state.SkipWithError("sign failed");
        // Part of the timed work because the backends also return the compact form.
        secp256k1_ecdsa_signature_serialize_compact(ctx, out.data(), &sig);
        benchmark::DoNotOptimize(out);
    }
}

// Same inputs as the binding gets: bytes in, parsed on every call.
void BM_Verify_Direct(benchmark::State& state) {
    secp256k1_context* ctx = direct_context();
    const auto& list = items();
    size_t i = 0;
    for (auto _ : state) {
        const Item& it = list[i++ % list.size()];
        secp256k1_ecdsa_signature sig;
        secp256k1_pubkey pk;
        // Each step runs only if the one before succeeded, so a signature or key that fails to
        // parse never reaches the verification. The library accepts only low-S signatures, so the
        // prepared ones must have that form.
        int ok = secp256k1_ecdsa_signature_parse_compact(ctx, &sig, it.sig.data()) &&
                 secp256k1_ec_pubkey_parse(ctx, &pk, it.pub.data(), it.pub.size()) &&
                 secp256k1_ecdsa_verify(ctx, &sig, it.digest.data(), &pk);
        if (!ok)
            state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
}

// Only the verification itself, with signature and key parsed beforehand.
void BM_Verify_DirectPreparsed(benchmark::State& state) {
    secp256k1_context* ctx = direct_context();
    const auto& list = items();
    // Entry k holds the parsed signature and key of list[k]; the loop below uses one k for both
    // lists, so their order must stay the same.
    std::vector<std::pair<secp256k1_ecdsa_signature, secp256k1_pubkey>> parsed(list.size());
    for (size_t k = 0; k < list.size(); ++k) {
        // The length 65 is that of an uncompressed public key, the form in which the cases hold
        // theirs.
        if (!secp256k1_ecdsa_signature_parse_compact(ctx, &parsed[k].first, list[k].sig.data()) ||
            !secp256k1_ec_pubkey_parse(ctx, &parsed[k].second, list[k].pub.data(), 65))
            std::abort();
    }
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % list.size();
        int ok =
            secp256k1_ecdsa_verify(ctx, &parsed[k].first, list[k].digest.data(), &parsed[k].second);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_Sign_Binding(benchmark::State& state) { sign_backend(state, *binding()); }
void BM_Sign_OpenSSL(benchmark::State& state) { sign_backend(state, *generic()); }
void BM_Verify_Binding(benchmark::State& state) { verify_backend(state, *binding()); }
// Verifies from DER signatures instead of compact ones, so its distance from BM_Verify_Binding
// shows what the other signature form costs.
void BM_Verify_BindingDer(benchmark::State& state) {
    const EccBackend& be = *binding();
    const auto& list = items();
    // Converted before the loop, so that the encoding is not timed, only the call that takes the
    // DER bytes. Entry k belongs to list[k].
    std::vector<bytes> der;
    for (const auto& it : list)
        der.push_back(encode_der_signature(it.sig));
    size_t i = 0;
    for (auto _ : state) {
        size_t k = i++ % list.size();
        benchmark::DoNotOptimize(be.ecdsa_verify(der[k], list[k].digest, list[k].pub));
    }
}
void BM_Verify_OpenSSL(benchmark::State& state) { verify_backend(state, *generic()); }

// Benchmarks run in the order registered, which prints the signing cases together and then the
// verifying ones, each group starting with direct calls.
BENCHMARK(BM_Sign_Direct);
BENCHMARK(BM_Sign_Binding);
BENCHMARK(BM_Sign_OpenSSL);
BENCHMARK(BM_Verify_DirectPreparsed);
BENCHMARK(BM_Verify_Direct);
BENCHMARK(BM_Verify_Binding);
BENCHMARK(BM_Verify_BindingDer);
BENCHMARK(BM_Verify_OpenSSL);

} // namespace

BENCHMARK_MAIN();
