// Schnorr signing and verification, and one blind-signature round, on each curve backend.

#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/quiet_main.h"

#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/crypto/secp256k1.h"

namespace {

using namespace zelvar;

// One prepared case: `pub` belongs to `secret` and `sig` is its signature over `msg`, so a
// benchmark can sign, verify or blind without preparing anything inside the timed loop.
struct Item {
    bytes secret, msg, pub, sig;
};

std::shared_ptr<const EccBackend> backend(int index) {
    // Index 0 is OpenSSL and any other index is libsecp256k1. The result is null when that library
    // is not available, which install() turns into a skipped benchmark.
    if (index == 0)
        return make_openssl_backend();
    auto lib = secp256k1::library();
    return lib ? secp256k1::make_backend(lib) : nullptr;
}

// Signed on the generic backend; both give the same bytes.
const std::vector<Item>& items() {
    static const std::vector<Item> list = [] {
        set_ecc_backend(make_openssl_backend());
        // The fixed seed gives the same keys and messages in each run, so timings of different
        // runs cover the same inputs.
        std::mt19937_64 rng(42);
        std::vector<Item> out;
        while (out.size() < 64) {
            Item it{bytes(32), bytes(32), {}, {}};
            for (auto& b : it.secret)
                b = uint8_t(rng());
            for (auto& b : it.msg)
                b = uint8_t(rng());
            // Random bytes can be zero or reach the group order, and such a secret is drawn again.
            // The loop counts accepted items, so the list still ends with 64.
            if (!is_valid_secret(it.secret))
                continue;
            it.pub = encode_point(ecc().pubkey_create(it.secret));
            it.sig = schnorr::sign(it.secret, it.msg);
            out.push_back(it);
        }
        return out;
    }();
    return list;
}

// Makes the backend chosen by the benchmark's argument the global one. On false the caller must
// return without entering its loop.
bool install(benchmark::State& state) {
    auto b = backend(int(state.range(0)));
    if (!b) {
        state.SkipWithError("libsecp256k1 not available");
        return false;
    }
    set_ecc_backend(b);
    state.SetLabel(b->name());
    return true;
}

void BM_SchnorrSign(benchmark::State& state) {
    // Must come before install(): the first call to items() sets the OpenSSL backend globally and
    // would otherwise replace the one under test.
    const auto& list = items();
    if (!install(state))
        return;
    size_t i = 0;
    for (auto _ : state) {
        // Walks the 64 items in a circle, so iteration 64 uses item 0 again.
        const Item& it = list[i++ % list.size()];
        benchmark::DoNotOptimize(schnorr::sign(it.secret, it.msg));
    }
}

void BM_SchnorrVerify(benchmark::State& state) {
    const auto& list = items();
    if (!install(state))
        return;
    size_t i = 0;
    for (auto _ : state) {
        const Item& it = list[i++ % list.size()];
        if (!schnorr::verify(it.pub, it.sig, it.msg))
            state.SkipWithError("signature did not verify");
    }
}

// Signer nonce, blinded request, answer and checked unblinding.
void BM_BlindRound(benchmark::State& state) {
    const auto& list = items();
    if (!install(state))
        return;
    size_t i = 0;
    for (auto _ : state) {
        const Item& it = list[i++ % list.size()];
        // A new signer for each round keeps the making of its nonce inside the measured time. The
        // request needs the signer's R before it can blind the message, and finalize() needs the
        // answer to that request.
        schnorr::BlindSigner signer;
        schnorr::BlindSignatureRequest request(it.pub, signer.get_R(), it.msg);
        benchmark::DoNotOptimize(request.finalize(signer.sign(it.secret, request.get_request())));
    }
}

// The argument reaches backend() through state.range(0): 0 runs OpenSSL, 1 runs libsecp256k1.
BENCHMARK(BM_SchnorrSign)->Arg(0)->Arg(1);
BENCHMARK(BM_SchnorrVerify)->Arg(0)->Arg(1);
BENCHMARK(BM_BlindRound)->Arg(0)->Arg(1);

} // namespace

ZELVAR_QUIET_BENCHMARK_MAIN()
