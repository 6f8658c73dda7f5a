// The online wallet's costs against their floors.
//
// Proofs: 10,000 Merkle roots at branch depth 12 through SPV::hash_merkle_root (hex in, hex
// out, as the server's answers come), beside the floor of the same 12 double SHA-256 of 64
// bytes each with one reused EVP context and the inputs already binary. Goal: at most 1.5× the
// floor and under 50 ms for the 10,000.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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

} // namespace

BENCHMARK_MAIN();
