// Coin fusion: signing a player's own inputs of a 120-input fusion transaction with and without
// the cached common sighash parts (floor: one Schnorr signature per input signed), the
// generation of 128 committed components (floor: 128 Pedersen commitments), and the coin check
// an attempt repeats while it runs, on a wallet of 100,000 transactions, after its first scan
// (floor: the check's look-ups of its ten coins and their transactions in plain containers).

#include <set>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_plugins/quorral/fusion.h"
#include "zelvar_plugins/quorral/pedersen.h"

namespace {

using namespace zelvar;
using namespace zelvar::plugins::quorral;

bytes secret_of(uint32_t i) {
    bytes s(32, 0);
    s[28] = static_cast<uint8_t>(i >> 24);
    s[29] = static_cast<uint8_t>(i >> 16);
    s[30] = static_cast<uint8_t>(i >> 8);
    s[31] = static_cast<uint8_t>(i + 1);
    return s;
}

// 120 input components and 8 outputs, as every player builds them.
std::vector<bytes> fusion_components() {
    std::vector<bytes> out;
    for (uint32_t i = 0; i < 120; ++i) {
        pb::Component c;
        c.set_salt_commitment(std::string(32, 's'));
        auto* in = c.mutable_input();
        in->set_prev_txid(pb_bytes(sha256(secret_of(i))));
        in->set_prev_index(i % 3);
        in->set_pubkey(pb_bytes(encode_point(ecc().pubkey_create(secret_of(i)))));
        in->set_amount(100000 + i);
        out.push_back(serialize_pb(c));
    }
    for (uint32_t i = 0; i < 8; ++i) {
        pb::Component c;
        c.mutable_output()->set_scriptpubkey(pb_bytes(Script::P2PKH_script(bytes(20, uint8_t(i)))));
        c.mutable_output()->set_amount(1000000);
        out.push_back(serialize_pb(c));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void BM_SignOwnInputs(benchmark::State& state) {
    init_ecc();
    const size_t own = static_cast<size_t>(state.range(0));
    const bool cache = state.range(1) != 0;
    auto comps = fusion_components();
    const bytes session(32, 0x5e);
    bench::PairedTiming timing;
    bytes digest(32, 0x11);
    for (auto _ : state) {
        auto [tx, indices] = tx_from_components(comps, session);
        timing.measured(state, [&] {
            for (size_t j = 0; j < own; ++j) {
                bytes d = Hash(bfh(tx->serialize_preimage(j, 0x41, cache)));
                benchmark::DoNotOptimize(schnorr::sign(secret_of(0), d));
            }
        });
        timing.floor([&] {
            for (size_t j = 0; j < own; ++j)
                benchmark::DoNotOptimize(schnorr::sign(secret_of(0), digest));
        });
    }
    timing.report(state);
}
BENCHMARK(BM_SignOwnInputs)
    ->ArgsProduct({{10, 20, 40}, {1, 0}})
    ->ArgNames({"own", "cache"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GenComponents(benchmark::State& state) {
    init_ecc();
    std::vector<FusionInput> inputs;
    for (uint32_t i = 0; i < 10; ++i)
        inputs.push_back({bh2u(sha256(secret_of(i))), i,
                          encode_point(ecc().pubkey_create(secret_of(i))), 500000});
    std::vector<std::pair<int64_t, Address>> outputs;
    for (int i = 0; i < 20; ++i)
        outputs.emplace_back(200000, Address(bytes(20, uint8_t(i)), Address::ADDR_P2PKH));
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.measured(
            state, [&] { benchmark::DoNotOptimize(gen_components(98, inputs, outputs, 1000)); });
        timing.floor([&] {
            for (int i = 0; i < 128; ++i)
                benchmark::DoNotOptimize(PEDERSEN().commit(i - 64));
        });
    }
    timing.report(state);
}
BENCHMARK(BM_GenComponents)->UseManualTime()->Unit(benchmark::kMillisecond);

// The generated wallet with the secret of its key store, so that its coins can be fused.
std::shared_ptr<Abstract_Wallet> fusable_wallet() {
    set_verbosity(false);
    json data = test::generate_wallet();
    data["keystore"] = {{"type", "bip32"},
                        {"xpub", data["keystore"]["xpub"]},
                        {"xprv", bip32_root(bytes(32, 0x7e), "standard").first}};
    auto storage = std::make_shared<WalletStorage>(std::filesystem::path("bench_fusion_wallet"),
                                                   false, /*in_memory_only=*/true);
    for (const auto& [key, value] : data.items())
        storage->put(key, value);
    return Standard_Wallet::open(storage);
}

class NoNetwork : public FusionNetwork {
  public:
    json synchronous_get(const ServerRequest&, double) override { throw ServerError("offline"); }
    std::string broadcast_transaction2(const Transaction&, double) override {
        throw ServerError("offline");
    }
};

void BM_CheckCoins(benchmark::State& state) {
    init_ecc();
    static const std::shared_ptr<Abstract_Wallet> wallet = fusable_wallet();
    std::vector<Coin> coins = wallet->get_utxos();
    if (coins.size() > 10)
        coins.erase(coins.begin() + 10, coins.end());
    FusionOptions options;
    options.network = std::make_shared<NoNetwork>();
    Fusion fusion({}, wallet, "127.0.0.1", 1, false, std::nullopt, std::nullopt, options);
    fusion.add_coins_from_wallet(wallet, std::nullopt, coins);
    fusion.check_coins(); // the first scan
    // The floor: the check's own look-ups, each of the ten coins among the wallet's coins and
    // each of their transactions among its transactions, in plain containers made beforehand.
    std::set<std::string> coin_names, stored;
    for (const Coin& c : wallet->get_utxos())
        coin_names.insert(c.name());
    {
        WalletGuard guard(wallet->lock());
        for (const auto& [txid, tx] : wallet->get_transactions())
            stored.insert(txid);
    }
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.measured(state, [&] { fusion.check_coins(); });
        timing.floor([&] {
            size_t found = 0;
            for (const Coin& c : coins)
                found += coin_names.count(c.name()) + stored.count(c.prevout_hash);
            benchmark::DoNotOptimize(found);
        });
    }
    timing.report(state);
    fusion.clear_coins();
}
BENCHMARK(BM_CheckCoins)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
