// BIP38 decryption of both kinds against the one passphrase-stage scrypt run that dominates it.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "zelvar/wallet/bip38.h"

namespace {

using namespace zelvar;

// Published BIP38 keys: a compressed non-EC-multiply key and an EC-multiply key with lot and
// sequence.
const char* const NON_EC = "6PYNKZ1EAgYgmQfmNVamxyXVWHzK5s6DGhwP4J5o44cvXdoY7sRzhtpUeo";
const char* const NON_EC_PASS = "TestingOneTwoThree";
const char* const EC = "6PgNBNNzDkKdhkT6uJntUXwwzQV8Rr2tZcbkDcuC9DZRsS6AtHts4Ypo1j";
const char* const EC_PASS = "MOLON LABE";

void BM_RawScrypt16384_8_8(benchmark::State& state) {
    const std::string pass = NON_EC_PASS;
    const uint8_t salt[4] = {0x43, 0xbe, 0x41, 0x79};
    uint8_t out[64];
    for (auto _ : state) {
        if (EVP_PBE_scrypt(pass.data(), pass.size(), salt, sizeof salt, 16384, 8, 8,
                           64ull * 1024 * 1024, out, sizeof out) != 1)
            state.SkipWithError("scrypt failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RawScrypt16384_8_8)->Unit(benchmark::kMillisecond);

void BM_Bip38DecryptNonEC(benchmark::State& state) {
    const Bip38Key key(NON_EC, MainNet);
    for (auto _ : state)
        benchmark::DoNotOptimize(key.decrypt(NON_EC_PASS));
}
BENCHMARK(BM_Bip38DecryptNonEC)->Unit(benchmark::kMillisecond);

void BM_Bip38DecryptECMult(benchmark::State& state) {
    const Bip38Key key(EC, MainNet);
    for (auto _ : state)
        benchmark::DoNotOptimize(key.decrypt(EC_PASS));
}
BENCHMARK(BM_Bip38DecryptECMult)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
