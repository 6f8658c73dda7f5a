// Cost of deriving one wallet address: a public child of a cached branch key, then hash160
// into an Address. The floor is the same work done with direct libsecp256k1 calls.

#include <cstring>

#include <benchmark/benchmark.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include "zelvar/chain/address.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace {

using namespace zelvar;

// Branch key m/0 of the first published BIP32 vector's seed.
struct Branch {
    bytes cK;
    bytes c;
};

// Derived on the first call and kept, so that all cases start from the same branch key.
const Branch& branch() {
    static const Branch b = [] {
        auto [xprv, xpub] = bip32_private_derivation(
            bip32_root(bfh("000102030405060708090a0b0c0d0e0f"), "standard").first, "m/", "m/0");
        // Taking the xpub apart here leaves the raw key and chain code for the loops, which then
        // pay for no xpub decoding.
        DecodedXKey k = deserialize_xpub(xpub);
        return Branch{k.key, bytes(k.chain_code.begin(), k.chain_code.end())};
    }();
    return b;
}

// The loop shared by the two backend cases. It names no backend, so the caller must have the
// wanted one active before calling.
void derive_addresses(benchmark::State& state) {
    const Branch& b = branch();
    uint32_t i = 0;
    for (auto _ : state) {
        // The mask keeps the index below 2^31, because hardened children cannot be derived from a
        // public key. After 0x7fffffff the index starts again at 0.
        auto [child, chain_code] = CKD_pub(b.cK, b.c, i++ & 0x7fffffff);
        benchmark::DoNotOptimize(Address::from_P2PKH_hash(hash160(child)));
    }
}

void BM_AddressLibsecp256k1(benchmark::State& state) {
    init_ecc();
    // Skips the case rather than reporting another backend's time under this name.
    if (!is_using_fast_ecc()) {
        state.SkipWithError("libsecp256k1 not loaded");
        return;
    }
    derive_addresses(state);
}
BENCHMARK(BM_AddressLibsecp256k1);

void BM_AddressGeneric(benchmark::State& state) {
    init_ecc();
    set_ecc_backend(make_openssl_backend());
    derive_addresses(state);
    // The backend set above is shared by the whole process, so the libsecp256k1 one is put back,
    // when it can be loaded, for whatever runs next.
    if (auto lib = secp256k1::library())
        set_ecc_backend(secp256k1::make_backend(lib));
}
BENCHMARK(BM_AddressGeneric);

// Floor: HMAC-SHA512 for the tweak, one raw tweak-add, serialisation and hash160.
void BM_AddressFloor(benchmark::State& state) {
    const Branch& b = branch();
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    // Parsed once, outside the timing, as the branch key is the same for every child.
    secp256k1_pubkey parent;
    if (!secp256k1_ec_pubkey_parse(ctx, &parent, b.cK.data(), b.cK.size())) {
        state.SkipWithError("parse failed");
        return;
    }
    uint32_t i = 0;
    for (auto _ : state) {
        // The HMAC message is the 33-byte compressed parent key followed by the index as four
        // big-endian bytes: index 258 ends it with 00 00 01 02.
        uint8_t data[37];
        std::memcpy(data, b.cK.data(), 33);
        uint32_t n = i++ & 0x7fffffff;
        data[33] = uint8_t(n >> 24);
        data[34] = uint8_t(n >> 16);
        data[35] = uint8_t(n >> 8);
        data[36] = uint8_t(n);
        uint8_t I[64];
        unsigned int len = 64;
        HMAC(EVP_sha512(), b.c.data(), int(b.c.size()), data, sizeof data, I, &len);
        // The tweak changes the key in place, so each pass works on a fresh copy of the parent.
        secp256k1_pubkey child = parent;
        // Reads only the first 32 of the 64 HMAC bytes. The other half would be the child's chain
        // code, which an address does not need.
        if (!secp256k1_ec_pubkey_tweak_add(ctx, &child, I))
            state.SkipWithError("tweak failed");
        uint8_t ser[33];
        // Holds the buffer size going in and the written length coming out.
        size_t serlen = 33;
        secp256k1_ec_pubkey_serialize(ctx, ser, &serlen, &child, SECP256K1_EC_COMPRESSED);
        benchmark::DoNotOptimize(hash160(byte_span(ser, serlen)));
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_AddressFloor);

} // namespace

BENCHMARK_MAIN();
