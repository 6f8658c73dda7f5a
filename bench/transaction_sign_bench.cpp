// Signing a 1,000-input P2PKH transaction with ECDSA and with Schnorr, against two floors on the
// same machine: 1,000 raw libsecp256k1 signatures (A), and 1,000 raw signatures each followed by
// a raw verification (B), since every new signature is verified before it is stored.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "bench/quiet_main.h"

#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace {

using namespace zelvar;

constexpr int N_INPUTS = 1000;

Scalar32 secret_of(int i) {
    Scalar32 s{};
    s[0] = 0x3c;
    s[30] = static_cast<uint8_t>(i >> 8);
    s[31] = static_cast<uint8_t>(i);
    return s;
}

std::shared_ptr<const secp256k1::Library> lib() {
    static const auto l = secp256k1::library();
    return l;
}

bool install_fast(benchmark::State& state) {
    if (!lib()) {
        state.SkipWithError("libsecp256k1 not available");
        return false;
    }
    set_ecc_backend(secp256k1::make_backend(lib()));
    return true;
}

struct Fixture {
    std::vector<TxInput> inputs;
    KeyPairMap keys;
    std::vector<TxOutput> outputs;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        for (int i = 0; i < N_INPUTS; ++i) {
            const Scalar32 secret = secret_of(i + 1);
            const std::string pub = bh2u(encode_point(ecc().pubkey_create(secret)));
            TxInput in;
            in.prevout_hash = bh2u(double_sha256(bytes{uint8_t(i), uint8_t(i >> 8)}));
            in.prevout_n = static_cast<uint32_t>(i % 3);
            in.type = TxInType::p2pkh;
            in.x_pubkeys = std::vector<std::string>{pub};
            in.signatures = {""};
            in.num_sig = 1;
            in.value = 10000 + i;
            in.address = Address::from_pubkey(pub);
            out.inputs.push_back(std::move(in));
            out.keys.emplace(pub, KeyPair{SecretKey(secret), true});
        }
        out.outputs.push_back(
            {TYPE_ADDRESS, Address::from_pubkey(out.inputs[0].x_pubkeys->at(0)), 5000000});
        return out;
    }();
    return f;
}

// 1,000 raw libsecp256k1 signatures over the same secrets and distinct digests, each followed
// by a raw verification when asked.
class RawSigning {
  public:
    RawSigning() : l_(*lib()), pubs_(N_INPUTS), secrets_(N_INPUTS) {
        for (int i = 0; i < N_INPUTS; ++i) {
            secrets_[size_t(i)] = secret_of(i + 1);
            const int ok =
                l_.ec_pubkey_create(l_.ctx, &pubs_[size_t(i)], secrets_[size_t(i)].data());
            benchmark::DoNotOptimize(ok);
        }
    }

    void run(bool verify) const {
        for (int i = 0; i < N_INPUTS; ++i) {
            Scalar32 digest{};
            digest[0] = uint8_t(i);
            digest[1] = uint8_t(i >> 8);
            secp256k1_ecdsa_signature sig;
            const int ok = l_.ecdsa_sign(l_.ctx, &sig, digest.data(), secrets_[size_t(i)].data(),
                                         nullptr, nullptr);
            benchmark::DoNotOptimize(ok);
            if (verify)
                benchmark::DoNotOptimize(
                    l_.ecdsa_verify(l_.ctx, &sig, digest.data(), &pubs_[size_t(i)]));
            benchmark::DoNotOptimize(sig);
        }
    }

  private:
    const secp256k1::Library& l_;
    std::vector<secp256k1_pubkey> pubs_;
    std::vector<Scalar32> secrets_;
};

// The signing, with floor B timed in turn within each iteration: "ratio" is signing over floor B
// on the same stretch of the machine's time.
void BM_SignTransaction(benchmark::State& state) {
    if (!install_fast(state))
        return;
    const bool schnorr = state.range(0) != 0;
    const Fixture& f = fixture();
    const RawSigning raw;
    bench::PairedTiming timing;
    for (auto _ : state) {
        auto tx = Transaction::from_io(f.inputs, f.outputs, 0, schnorr);
        timing.measured(state, [&] {
            tx->sign(f.keys);
            benchmark::DoNotOptimize(tx->raw());
        });
        timing.floor([&] { raw.run(true); });
    }
    timing.report(state);
    state.SetLabel(schnorr ? "Schnorr" : "ECDSA");
}
BENCHMARK(BM_SignTransaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FloorRawSign(benchmark::State& state) {
    if (!install_fast(state))
        return;
    const bool verify = state.range(0) != 0;
    const RawSigning raw;
    for (auto _ : state)
        raw.run(verify);
    state.SetLabel(verify ? "floor B: raw sign + raw verify" : "floor A: raw sign");
}
BENCHMARK(BM_FloorRawSign)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

ZELVAR_QUIET_BENCHMARK_MAIN()
