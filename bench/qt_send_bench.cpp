// The Send tab's per-tick work: the trial transaction of the fee preview at 200, 2,000 and
// 20,000 coins, against its floor (listing the spendable coins and copying them once), and the
// pay-to parse of 1,000 "address, amount" lines against 1,000 address parses.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tests/fixtures/tx_builder.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/networks.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/fee_preview.h"
#include "zelvar_gui/qt/core/payto_parse.h"

namespace {

using namespace zelvar;

// The static is filled on the first call only, so leftovers of an earlier run are deleted once and
// later calls get the same directory. Nothing removes it at exit.
const std::filesystem::path& bench_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "zelvar-qt-send-bench";
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// The static shared_ptr keeps the config alive for the whole process, so the returned reference
// stays valid. Its data goes under bench_dir() rather than into a user's own directory.
SimpleConfig& config() {
    static std::shared_ptr<SimpleConfig> c =
        SimpleConfig::create({{"zelvar_path", (bench_dir() / "data").string()}});
    return *c;
}

// A standard wallet whose receiving addresses hold `coins` confirmed coins between them, one
// funding transaction per address.
std::shared_ptr<Abstract_Wallet> wallet_with(int coins) {
    RestoreWalletOptions o;
    o.encrypt_file = false;
    // The seed phrase is the same for each size, so the coin count goes into the file name: 200
    // coins use w200 and 2,000 use w2000, side by side.
    auto w = restore_wallet_from_text("abandon abandon abandon abandon abandon abandon abandon "
                                      "abandon abandon abandon abandon about",
                                      bench_dir() / fmt::format("w{}", coins), o)
                 .wallet;
    const std::vector<Address> recv = w->get_receiving_addresses();
    // Division rounded up, so that the addresses together have room for all the coins. With 20
    // addresses, 200 coins give 10 each, and 201 would give 11, the last addresses then getting
    // fewer or none.
    const int per = (coins + int(recv.size()) - 1) / int(recv.size());
    int made = 0;
    for (size_t a = 0; a < recv.size() && made < coins; ++a) {
        test::TxBuilder b;
        // Each funding transaction spends a different made-up outpoint, the number padded to 64
        // hex digits, so no two of them conflict.
        b.add_p2pkh_input(fmt::format("{:064x}", 0xbe0c000 + a), 0, test::test_pubkey(3));
        for (int i = 0; i < per && made < coins; ++i, ++made)
            b.add_output(recv[a], 100'000 + i);
        // All three calls name the same txid and height 50: the history entry, then the
        // transaction itself, then its verification, which makes the outputs confirmed coins.
        w->receive_history_callback(recv[a], {{b.txid(), 50}}, {});
        w->receive_tx_callback(b.txid(), b.build(), 50);
        w->add_verified_tx(b.txid(), {50, 1600000000, 1}, BlockHeader{});
    }
    return w;
}

// The library may call a benchmark function several times while it settles the iteration count.
// The map keeps one wallet per size, so the slow build happens once and the preview and its floor
// measure the same wallet. A new key starts as a null pointer, which is what triggers the build.
Abstract_Wallet& cached_wallet(int coins) {
    static std::map<int, std::shared_ptr<Abstract_Wallet>> wallets;
    auto& w = wallets[coins];
    if (!w)
        w = wallet_with(coins);
    return *w;
}

void BM_FeePreview(benchmark::State& state) {
    Abstract_Wallet& w = cached_wallet(int(state.range(0)));
    for (auto _ : state) {
        qt::core::FeePreviewInput in;
        // Coins hold 100,000 plus a small index, at most 119,999 even if one address held all
        // 20,000, so an output of 150,000 needs at least two of them.
        in.outputs.push_back({TYPE_ADDRESS, *w.dummy_address(), int64_t(150'000)});
        // Listed inside the timed loop, because the floor pays for the same listing.
        in.coins = w.get_spendable_coins(std::nullopt, config());
        const auto r = qt::core::run_fee_preview(in, w, config());
        // The error ends the loop at its next step; the rest of this pass still runs.
        if (!r.built)
            state.SkipWithError("no trial transaction");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FeePreview)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The floor: what the preview cannot avoid, the spendable coins and one copy of them.
void BM_FeePreviewFloor(benchmark::State& state) {
    Abstract_Wallet& w = cached_wallet(int(state.range(0)));
    for (auto _ : state) {
        std::vector<Coin> coins = w.get_spendable_coins(std::nullopt, config());
        std::vector<Coin> copy = coins;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_FeePreviewFloor)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The index goes into the first two hash bytes, low byte first, so addresses differ for n up to
// 65,536: index 259 gives bytes 3 and 1.
std::vector<std::string> addresses(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        Address::Hash160 h{};
        h[0] = uint8_t(i);
        h[1] = uint8_t(i >> 8);
        out.push_back(Address(h, Address::ADDR_P2PKH).to_cashaddr());
    }
    return out;
}

void BM_ParsePayTo(benchmark::State& state) {
    std::string text;
    for (const std::string& a : addresses(1000))
        text += a + ", 0.001\n";
    for (auto _ : state) {
        auto p = qt::core::parse_payto(text, 8, net());
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ParsePayTo)->Unit(benchmark::kMillisecond);

void BM_ParsePayToFloor(benchmark::State& state) {
    // The same 1,000 addresses as in the pay-to text, encoded before the loop. One iteration
    // parses them all, so its time compares directly with one parse of the whole text.
    const std::vector<std::string> all = addresses(1000);
    for (auto _ : state)
        for (const std::string& a : all)
            benchmark::DoNotOptimize(Address::from_string(a, net()));
}
BENCHMARK(BM_ParsePayToFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
