// The online wallet's costs against their floors.
//
// Proofs: 10,000 Merkle roots at branch depth 12 through SPV::hash_merkle_root (hex in, hex
// out, as the server's answers come), beside the floor of the same 12 double SHA-256 of 64
// bytes each with one reused EVP context and the inputs already binary. Goal: at most 1.5× the
// floor and under 50 ms for the 10,000.
//
// Status hash: Synchronizer::get_status of a 10,000-entry history beside one SHA-256 over the
// same text built beforehand. Goal: at most 2× the floor, under 5 ms.
//
// Full sync: 10,000 payments to the first 1,000 receiving addresses of one xpub on the fixture
// chain and server; a wallet restored from the xpub starts empty, and the wall time runs from
// start_threads until every payment is held and proven, with the transactions per second.
// Floor: the same requests, as the server logged them, sent at once by a bare line client that
// only reads the answers (the server's own work and the socket I/O).
// The CPU seconds of the network thread and of the other threads (the fixture server's among
// them) during the sync show whether the client's work overlaps the server's.
//
// Configured with -DZELVAR_PERF_TIMERS=ON, the full sync also reports its phases on the
// network thread (server I/O, JSON, verification, wallet bookkeeping under the wallet lock,
// saves with their count), the wall time without the saves against the floor, the longest
// single wallet-lock hold there, and the cost of one save of the final file.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/quiet_main.h"
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/sync_load.h"
#include "tests/fixtures/test_chain_params.h"
#include "zelvar/base/perf_timers.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/network/network.h"
#include "zelvar/network/synchronizer.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"

#include "zelvar/chain/block_header.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/verifier.h"

namespace {

using namespace zelvar;
using Clock = std::chrono::steady_clock;

constexpr int kProofs = 10000;
constexpr int kDepth = 12;

struct Proof {
    std::string tx_hash;
    std::vector<std::string> branch;
    uint64_t pos;
    Hash32 leaf;
    std::vector<Hash32> siblings;
};

// Distinct inputs for every call, so no cache flatters either side.
const std::vector<Proof>& proofs() {
    static const std::vector<Proof> all = [] {
        std::vector<Proof> out(kProofs);
        uint32_t counter = 0;
        const auto next = [&] {
            Hash32 h{};
            const uint32_t n = counter++;
            std::memcpy(h.data(), &n, sizeof n);
            Hash(byte_span(h.data(), h.size()), h);
            return h;
        };
        for (int i = 0; i < kProofs; ++i) {
            Proof& p = out[size_t(i)];
            p.leaf = next();
            p.tx_hash = hash_to_hex(p.leaf);
            for (int d = 0; d < kDepth; ++d) {
                p.siblings.push_back(next());
                p.branch.push_back(hash_to_hex(p.siblings.back()));
            }
            p.pos = uint64_t(i) % (uint64_t(1) << kDepth);
        }
        return out;
    }();
    return all;
}

double floor_ms = 0; // per 10,000, set by the floor, which runs first

void report(benchmark::State& state, double total_ms) {
    const double per_run = total_ms / double(state.iterations());
    state.counters["ms_per_10k"] = per_run;
    if (floor_ms > 0)
        state.counters["x_floor"] = per_run / floor_ms;
}

void BM_ProofsFloor_DoubleSha256ReusedContext(benchmark::State& state) {
    const auto& all = proofs();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const Proof& p : all) {
            uint8_t pair[64], once[32], node[32];
            unsigned len = 0;
            std::memcpy(node, p.leaf.data(), 32);
            for (int d = 0; d < kDepth; ++d) {
                const bool right = (p.pos >> d) & 1;
                std::memcpy(pair, right ? p.siblings[size_t(d)].data() : node, 32);
                std::memcpy(pair + 32, right ? node : p.siblings[size_t(d)].data(), 32);
                EVP_DigestInit_ex2(ctx, md, nullptr);
                EVP_DigestUpdate(ctx, pair, sizeof pair);
                EVP_DigestFinal_ex(ctx, once, &len);
                EVP_DigestInit_ex2(ctx, md, nullptr);
                EVP_DigestUpdate(ctx, once, sizeof once);
                EVP_DigestFinal_ex(ctx, node, &len);
            }
            benchmark::DoNotOptimize(node);
        }
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    floor_ms = total_ms / double(state.iterations());
    report(state, total_ms);
}
BENCHMARK(BM_ProofsFloor_DoubleSha256ReusedContext)->Unit(benchmark::kMillisecond);

void BM_Proofs_HashMerkleRoot(benchmark::State& state) {
    const auto& all = proofs();
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const Proof& p : all)
            benchmark::DoNotOptimize(SPV::hash_merkle_root(p.branch, p.tx_hash, p.pos));
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    report(state, total_ms);
}
BENCHMARK(BM_Proofs_HashMerkleRoot)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------

const TxHistory& long_history() {
    static const TxHistory h = [] {
        TxHistory out;
        for (int i = 0; i < 10000; ++i) {
            Hash32 x{};
            std::memcpy(x.data(), &i, sizeof i);
            Hash(byte_span(x.data(), x.size()), x);
            out.emplace_back(hash_to_hex(x), i < 9990 ? 500000 + i : 0);
        }
        return out;
    }();
    return h;
}

double status_floor_ms = 0;

void BM_StatusFloor_Sha256OfBuiltText(benchmark::State& state) {
    std::string text;
    for (const auto& [txid, height] : long_history())
        text += txid + ":" + std::to_string(height) + ":";
    unsigned char out[SHA256_DIGEST_LENGTH];
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
        benchmark::DoNotOptimize(out);
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    status_floor_ms = total_ms / double(state.iterations());
    state.counters["ms"] = status_floor_ms;
}
BENCHMARK(BM_StatusFloor_Sha256OfBuiltText)->Unit(benchmark::kMillisecond);

void BM_Status_GetStatus(benchmark::State& state) {
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(Synchronizer::get_status(long_history()));
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    const double per_run = total_ms / double(state.iterations());
    state.counters["ms"] = per_run;
    if (status_floor_ms > 0)
        state.counters["x_floor"] = per_run / status_floor_ms;
}
BENCHMARK(BM_Status_GetStatus)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------

// CPU seconds of the process's live threads, summed by thread name: where a sync's wall time
// is spent, the network thread's own work against the server's and the rest.
std::map<std::string, double> cpu_seconds_by_thread() {
    std::map<std::string, double> out;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name, stat;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // The fields after the name in parentheses: utime and stime are the 12th and 13th.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i)
            if (i >= 12)
                ticks += std::stod(field);
        out[name] += ticks / tick;
    }
    return out;
}

void BM_FullSync(benchmark::State& state) {
    namespace fs = std::filesystem;
    const int n_tx = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::FakeChain chain;
        test::IndexServerOptions o;
        o.host = "127.0.0.2";
        test::IndexServer server(chain, o);
        const std::string port = std::to_string(server.port());
        install_chain_params(
            test::make_test_params(chain, {{"127.0.0.2", {{"t", port}, {"s", port}}}}));
        const std::string xpub = bip32_root(bytes(32, 9), "standard").second;
        test::load_sync_payments(chain, {.xpub = xpub, .transactions = n_tx});
        const fs::path dir = fs::temp_directory_path() / ("zelvar-sync-bench-" + port);
        fs::create_directories(dir);
        auto config =
            SimpleConfig::create({{"zelvar_path", (dir / "data").string()}, {"oneserver", true}},
                                 {}, [] { return std::optional<fs::path>(); });
        config->set_key("server", server.key(), false);
        auto network = Network::create(config);
        network->start();
        while (!(network->is_connected() && network->verified_checkpoint() &&
                 network->get_local_height() == chain.height()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RestoreWalletOptions ro;
        ro.encrypt_file = false;
        auto wallet = restore_wallet_from_text(xpub, dir / "wallet", ro).wallet;
        perf::reset();
        state.ResumeTiming();

        const auto cpu0 = cpu_seconds_by_thread();
        const auto t0 = Clock::now();
        wallet->start_threads(network);
        // The pending count walks every unverified transaction under the wallet's lock: asked
        // every 2 ms it took a tenth of the run's processor time and held the lock against the
        // sync it measures. Every 20 ms costs at most that much resolution on a run of seconds.
        while (!(wallet->is_up_to_date() && wallet->get_unverified_tx_pending_count() == 0 &&
                 wallet->get_transactions().size() >= size_t(n_tx)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const perf::Totals t = perf::totals(); // before the floor's replay adds its own I/O
        auto cpu = cpu_seconds_by_thread();
        for (const auto& [name, secs0] : cpu0)
            cpu[name] -= secs0;

        state.PauseTiming();
        state.counters["seconds"] = secs;
        state.counters["tx_per_s"] = double(n_tx) / secs;
        const double floor = bench::replay_requests(server.requests(), "127.0.0.2", server.port());
        state.counters["floor_seconds"] = floor;
        state.counters["x_floor"] = secs / floor;
        double others = 0;
        for (const auto& [name, cpu_secs] : cpu)
            if (name == "network")
                state.counters["cpu_network_s"] = cpu_secs;
            else
                others += cpu_secs;
        state.counters["cpu_other_threads_s"] = others;
        if constexpr (perf::enabled) {
            const auto ms = [](std::chrono::nanoseconds d) { return double(d.count()) / 1e6; };
            static constexpr const char* keys[perf::phase_count] = {"io_ms", "json_ms", "verify_ms",
                                                                    "bookkeeping_ms", "saves_ms"};
            for (size_t i = 0; i < perf::phase_count; ++i)
                state.counters[keys[i]] = ms(t.time[i]);
            const size_t save = size_t(perf::Phase::save);
            state.counters["save_count"] = double(t.count[save]);
            state.counters["longest_lock_ms"] = ms(t.longest_lock_hold);
            const double without_saves = secs - ms(t.time[save]) / 1e3;
            state.counters["x_floor_no_saves"] = without_saves / floor;
            wallet->storage().put("bench_saved", true); // something to write
            const auto s0 = Clock::now();
            wallet->storage().write();
            state.counters["one_save_ms"] =
                std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        }
        wallet->stop_threads();
        network->stop();
        network->join();
        fs::remove_all(dir);
        set_mainnet();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FullSync)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

ZELVAR_QUIET_BENCHMARK_MAIN()
