// The scan beyond the gap against an index server on loopback: stage 1 (derive and query one
// address at a time) and stage 2 (add up to the furthest find), in addresses per second. The
// floor is the derivation and script hashing of the same addresses without any query.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "bench/quiet_main.h"
#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/test_chain_params.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/gap_scan.h"

namespace {

using namespace zelvar;
namespace fs = std::filesystem;

// Receiving and change addresses scanned per chain: 10^4 in all.
constexpr long long PER_CHAIN = 5000;

void BM_GapScan(benchmark::State& state) {
    test::FakeChain chain;
    test::IndexServerOptions o;
    o.host = "127.0.0.3";
    test::IndexServer server(chain, o);
    const std::string port = std::to_string(server.port());
    install_chain_params(
        test::make_test_params(chain, {{"127.0.0.3", {{"t", port}, {"s", port}}}}));
    const fs::path dir = fs::temp_directory_path() / ("zelvar-gap-bench-" + port);
    fs::create_directories(dir);
    auto config =
        SimpleConfig::create({{"zelvar_path", (dir / "data").string()}, {"oneserver", true}}, {},
                             [] { return std::optional<fs::path>(); });
    config->set_key("server", server.key(), false);
    auto network = Network::create(config);
    network->start();
    while (!network->is_connected())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string xpub = bip32_root(bytes(32, 7), "standard").second;

    bench::PairedTiming timing;
    long long checked = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RestoreWalletOptions ro;
        ro.encrypt_file = false;
        auto wallet =
            restore_wallet_from_text(xpub, dir / ("wallet" + std::to_string(round++)), ro).wallet;
        const auto target = qt::gap_scan_target(wallet);
        // The last receiving address has a history, so stage 2 adds the whole chain's share.
        const Address last = target->deriver->pubkeys_to_address(
            target->deriver->derive_pubkeys(0, int(20 + PER_CHAIN - 1)));
        const std::string found = last.to_scripthash_hex();
        const qt::HistoryFetcher network_fetch = qt::network_history_fetcher(network);
        const qt::HistoryFetcher fetch = [&](const std::string& sh) {
            const json history = network_fetch(sh);
            return sh == found ? json::array({{{"tx_hash", std::string(64, 'a')}, {"height", 1}}})
                               : history;
        };
        state.ResumeTiming();

        timing.floor([&] {
            for (long long i = 0; i < PER_CHAIN; ++i)
                for (int change = 0; change < 2; ++change)
                    benchmark::DoNotOptimize(
                        target->deriver
                            ->pubkeys_to_address(
                                target->deriver->derive_pubkeys(change, int(20 + i)))
                            .to_scripthash_hex());
        });
        timing.measured(state, [&] {
            const auto result =
                qt::run_gap_scan(*target, PER_CHAIN, qt::GapScanChains::Both, fetch, {}, {});
            benchmark::DoNotOptimize(result);
        });
        checked += 2 * PER_CHAIN;
    }
    timing.report(state);
    state.counters["addresses_per_s"] =
        benchmark::Counter(double(checked), benchmark::Counter::kIsRate);
    network->stop();
    fs::remove_all(dir);
}
BENCHMARK(BM_GapScan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

ZELVAR_QUIET_BENCHMARK_MAIN();
