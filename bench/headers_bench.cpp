// Header checks against their floor, the double SHA-256 of one 80-byte header with a reused
// context: verify_chunk on real and synthetic chunks, the ASERT step, and the 144-block rule.
// The synthetic chunk is also paired with the double SHA-256 of its headers through the
// low-level SHA-256 functions. The real headers and ASERT rows come from ZELVAR_VECTORS. Then a
// whole download from a local fixture server, with the parts it is made of (hex decoding, a chunk
// written with its fsync) measured alone; the rest of its time is the socket and JSON.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/quiet_main.h"
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "bench/bench_support.h"
#include "bench/paired_timing.h"

#include "tests/fixtures/index_server.h"
#include "tests/fixtures/test_chain_params.h"
#include "zelvar/chain/blockchain.h"
#include "zelvar/network/network.h"

namespace {

using namespace zelvar;
namespace fs = std::filesystem;

// Returns the folder named by ZELVAR_VECTORS, or nothing when the variable is unset or names no
// directory. The two benchmarks that read it then skip with an error, so the rest still run
// without the vectors.
std::optional<fs::path> vectors() {
    const char* dir = std::getenv("ZELVAR_VECTORS");
    if (!dir || !fs::is_directory(dir))
        return std::nullopt;
    return fs::path(dir);
}

// Packs the headers back to back in the given order, without separators, so with 80-byte headers
// number i starts at offset 80 * i. The result serves both as header file contents and as input
// for verify_chunk.
bytes join(const std::vector<BlockHeader>& headers) {
    bytes out;
    for (const auto& h : headers) {
        const auto raw = header_bytes(h);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

// A folder holding a main file with the given first headers, removed at exit.
struct ChainFolder {
    // The process id keeps two benchmark processes apart, but each ChainFolder in one process gets
    // the same path. Only one may be alive at a time, since its destructor would delete the
    // other's files.
    fs::path dir = fs::temp_directory_path() / ("zelvar-headers-bench-" + std::to_string(getpid()));
    explicit ChainFolder(const std::vector<BlockHeader>& first) {
        fs::create_directories(dir);
        const bytes raw = join(first);
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a Blockchain is built on the folder. An empty list leaves an empty file.
        std::ofstream(dir / "blockchain_headers", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    }
    ~ChainFolder() {
        // With an error code remove_all reports a failure instead of throwing, which in a
        // destructor would end the process.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A 1 followed by 79 zero bytes, shared by the three standalone hash benchmarks so that they
// differ only in how SHA-256 is called.
uint8_t header80[80] = {1};

void BM_FloorDoubleSha256ReusedContext(benchmark::State& state) {
    // The algorithm is fetched and the context allocated once, before the loop, so neither cost
    // enters the floor.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t once[32], twice[32];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, header80, sizeof header80);
        EVP_DigestFinal_ex(ctx, once, &len);
        // Initialising again resets the same context, so the second hash covers only the 32 bytes
        // of the first digest.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, once, sizeof once);
        EVP_DigestFinal_ex(ctx, twice, &len);
        benchmark::DoNotOptimize(twice);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_FloorDoubleSha256ReusedContext);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Reads exactly 80 bytes from the pointer, so the caller must have that many left. The hash state
// lives on the stack and no algorithm is fetched.
std::array<uint8_t, 32> low_level_double_sha256(const uint8_t* header) {
    std::array<uint8_t, 32> once, twice;
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, header, 80);
    SHA256_Final(once.data(), &ctx);
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, once.data(), once.size());
    SHA256_Final(twice.data(), &ctx);
    return twice;
}
#pragma GCC diagnostic pop

void BM_FloorDoubleSha256LowLevel(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(low_level_double_sha256(header80));
}
BENCHMARK(BM_FloorDoubleSha256LowLevel);

// Each EVP_Digest call sets up and frees a context of its own. The gap to the reused-context floor
// is the price of that set-up, paid twice per header.
void BM_DoubleSha256OneShot(benchmark::State& state) {
    uint8_t once[32], twice[32];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_Digest(header80, sizeof header80, once, &len, EVP_sha256(), nullptr);
        EVP_Digest(once, sizeof once, twice, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(twice);
    }
}
BENCHMARK(BM_DoubleSha256OneShot);

void BM_VerifyChunkRealTestnet(benchmark::State& state) {
    const auto dir = vectors();
    if (!dir) {
        state.SkipWithError("ZELVAR_VECTORS not set");
        return;
    }
    std::ifstream in(*dir / "chain" / "blockheader_testnet3.hex");
    std::vector<BlockHeader> headers;
    // Blank lines and those starting with "fork:" are passed over. Heights follow the kept lines:
    // the first is parsed with 0 headers stored and gets height 1, directly above the genesis
    // header below.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.rfind("fork:", 0) != 0)
            headers.push_back(deserialize_header(bfh(line), int(headers.size()) + 1));
    const BlockHeader genesis = deserialize_header(
        bfh("0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b1"
            "2b27ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4adae5494dffff001d1aa4ae18"),
        0);
    ChainParams params = TestNet;
    params.VERIFICATION_BLOCK_HEIGHT = 0;
    // The file needs the genesis header because the chunk starts at height 1 and its first header
    // must link to height 0.
    const ChainFolder folder({genesis});
    const Blockchain chain(params, folder.dir, {}, 0, std::nullopt);
    const bytes data = join(headers);
    for (auto _ : state)
        chain.verify_chunk(1, data);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(headers.size()));
}
BENCHMARK(BM_VerifyChunkRealTestnet)->Unit(benchmark::kMicrosecond);

// Tries nonces upwards from the one given and returns the first header whose hash meets its own
// bits. Success is the only exit, so the bits must be easy: 0x207fffff gives a target with top
// byte 0x7f, which about half of all hashes meet.
BlockHeader mined(BlockHeader h) {
    const auto target = target_bytes(bits_to_target(h.bits));
    for (;; ++h.nonce) {
        Hash32 hash = header_hash(h);
        // The array comparison goes from the first byte on, so it matches the numeric order only
        // with the most significant byte in front.
        std::reverse(hash.begin(), hash.end());
        if (hash <= target)
            return h;
    }
}

// The chunk's checks paired with their floor, the double SHA-256 of each of its headers through
// OpenSSL's own SHA-256 functions (those the digest interface wraps).
void BM_VerifyChunkSynthetic(benchmark::State& state) {
    std::vector<BlockHeader> chain_headers;
    BlockHeader genesis;
    genesis.version = 1;
    genesis.bits = 0x207fffff;
    genesis.timestamp = 1500000000;
    chain_headers.push_back(mined(genesis));
    for (int i = 1; i <= 2016; ++i) {
        BlockHeader h;
        h.version = 4;
        // The previous header must already be mined, since its nonce is part of the hash linked to
        // here.
        h.prev_block_hash = header_hash(chain_headers.back());
        h.bits = 0x207fffff;
        // Testnet rules allow the lowest difficulty when a block comes more than 20 minutes (1,200
        // s) after its parent. At 1,201 s each header may therefore keep the bits set as MAX_BITS
        // below.
        h.timestamp = chain_headers.back().timestamp + 1201;
        h.block_height = i;
        chain_headers.push_back(mined(h));
    }
    ChainParams params = TestNet;
    // The parameters must describe this made-up chain: its own genesis hash and the easy bits it
    // was mined with.
    params.GENESIS = hash_header_hex(chain_headers[0]);
    params.MAX_BITS = 0x207fffff;
    params.VERIFICATION_BLOCK_HEIGHT = 0;
    const ChainFolder folder({chain_headers[0]});
    const Blockchain chain(params, folder.dir, {}, 0, std::nullopt);
    // Genesis is left out, as it is already in the folder. The remaining 2,016 headers give
    // 161,280 bytes, starting at height 1.
    const bytes data = join({chain_headers.begin() + 1, chain_headers.end()});
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.floor([&] {
            for (size_t at = 0; at < data.size(); at += 80)
                benchmark::DoNotOptimize(low_level_double_sha256(&data[at]));
        });
        timing.measured(state, [&] { chain.verify_chunk(1, data); });
    }
    timing.report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2016);
}
BENCHMARK(BM_VerifyChunkSynthetic)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_AsertRun06(benchmark::State& state) {
    const auto dir = vectors();
    if (!dir) {
        state.SkipWithError("ZELVAR_VECTORS not set");
        return;
    }
    std::ifstream in(*dir / "asert" / "run06");
    int64_t anchor_height = 0, anchor_time = 0;
    uint32_t anchor_bits = 0;
    struct Row {
        int64_t height, time;
    };
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        // Takes the text after the first colon. From "anchor height: 1" it gives " 1", whose
        // leading space the number parsers skip.
        const auto value = [&] { return line.substr(line.find(':') + 1); };
        // The anchor lines are matched by their text before the '#' test, so they are found even
        // when they start with '#'. Other '#' lines are dropped.
        if (line.find("anchor height") != std::string::npos)
            anchor_height = std::stoll(value());
        else if (line.find("anchor ancestor time") != std::string::npos ||
                 line.find("anchor parent time") != std::string::npos)
            anchor_time = std::stoll(value());
        else if (line.find("anchor nBits") != std::string::npos)
            anchor_bits = uint32_t(std::stoul(value(), nullptr, 16));
        else if (!line.empty() && line[0] != '#') {
            std::istringstream f(line);
            int64_t it = 0;
            Row r{};
            // Only the first three columns are read; the iteration number merely has to be
            // consumed to reach height and time.
            f >> it >> r.height >> r.time;
            rows.push_back(r);
        }
    }
    // No anchor is configured because each call below passes the anchor's bits and the time and
    // height differences itself.
    const ASERTDaa daa({.is_testnet = false, .anchor = std::nullopt}, 0x1d00ffff);
    for (auto _ : state)
        for (const Row& r : rows)
            benchmark::DoNotOptimize(daa.next_bits_aserti3_2d(anchor_bits, r.time - anchor_time,
                                                              r.height - anchor_height));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows.size()));
}
BENCHMARK(BM_AsertRun06);

// The 144-block rule over a whole chunk, without proof of work: 144 work divisions per header.
void BM_GetBits144Chunk(benchmark::State& state) {
    ChainParams params = ScaleNet;
    params.CW144_HEIGHT = 150;
    // Heights 0 to 2,199. The loop asks for bits from 184 on, which makes 2200 - 184 = 2,016
    // results, and the first already has more than 144 headers below it.
    std::vector<BlockHeader> headers(2200);
    for (int i = 0; i < 2200; ++i) {
        headers[size_t(i)].bits = 0x1c0fffff;
        headers[size_t(i)].timestamp = uint32_t(1500000000 + 600 * i);
        headers[size_t(i)].block_height = i;
    }
    const HeaderChunk chunk(0, headers);
    // No header file is written for this chain; the chunk handed to get_bits carries the
    // ancestors.
    const Blockchain chain(params, fs::temp_directory_path(), {}, 0, std::nullopt);
    for (auto _ : state)
        for (int h = 184; h < 2200; ++h)
            benchmark::DoNotOptimize(chain.get_bits(chunk.get_header_at_height(h), &chunk));
}
BENCHMARK(BM_GetBits144Chunk)->Unit(benchmark::kMillisecond);

// From network start until the local height is the tip: a 100,000-header synthetic chain over
// loopback TCP into a fresh folder, one server, 2016-header chunks. Each download is paired
// with its floor, the same requests replayed by a bare socket client to the same server.
void BM_DownloadSyntheticChain(benchmark::State& state) {
    constexpr int length = 100000;
    test::FakeChain chain({.checkpoint = 300, .length = length});
    test::IndexServerOptions options;
    options.host = "127.0.0.1";
    test::IndexServer server(chain, options);
    install_chain_params(
        test::make_test_params(chain, {{"127.0.0.1", {{"t", std::to_string(server.port())}}}}));
    const fs::path dir =
        fs::temp_directory_path() / ("zelvar-download-bench-" + std::to_string(getpid()));
    double measured = 0, floor = 0;
    for (auto _ : state) {
        // Headers left from the previous iteration would shorten the download, so each one starts
        // without a folder.
        fs::remove_all(dir);
        // The server's log grows over all iterations. Its present size marks where this download's
        // entries begin, so that only those are replayed for the floor.
        const size_t connections_before = server.requests().size();
        auto config = SimpleConfig::create(
            {{"zelvar_path", dir.string()}, {"oneserver", true}, {"server", server.key()}}, {},
            [] { return std::optional<fs::path>(); });
        // The diagnostics would be part of the measure.
        is_verbose = false;
        const auto t0 = std::chrono::steady_clock::now();
        auto network = Network::create(config);
        // Heights count from 0, so the tip of 100,000 headers is 99,999. The passes run on this
        // thread until that height is stored.
        while (network->get_local_height() < length - 1)
            network->run_pass();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The client is torn down after the clock was read, so this is not timed, and before the
        // log is copied.
        network.reset();
        auto logged = server.requests();
        logged.erase(logged.begin(), logged.begin() + std::ptrdiff_t(connections_before));
        measured += secs;
        floor += bench::replay_requests(logged, "127.0.0.1", server.port());
        state.SetIterationTime(secs);
    }
    fs::remove_all(dir);
    // The test parameters were installed process-wide, so mainnet is put back for the benchmarks
    // that follow.
    set_mainnet();
    // Counts only headers above the checkpoint: 100,000 - 1 - 300 = 99,699 per download.
    state.counters["headers/s"] = benchmark::Counter(
        double(state.iterations()) * (length - 1 - 300), benchmark::Counter::kIsRate);
    state.counters["floor_ms"] = floor * 1e3 / double(state.iterations());
    state.counters["ratio"] = measured / floor;
}
BENCHMARK(BM_DownloadSyntheticChain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The download's parts, per 2016-header chunk.
void BM_HexDecodeChunk(benchmark::State& state) {
    // An 80-byte header takes 160 hex digits, so 322,560 digits decode to 161,280 bytes.
    const std::string hex(2016 * 160, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(bfh(hex));
}
BENCHMARK(BM_HexDecodeChunk)->Unit(benchmark::kMicrosecond);

void BM_WriteChunkWithFsync(benchmark::State& state) {
    const ChainFolder folder({});
    Blockchain chain(TestNet, folder.dir, {}, 0, std::nullopt);
    const bytes data(2016 * 80, 1);
    // Each iteration writes the same range, from byte 320,000, where header 4,000 starts in a file
    // of 80-byte headers.
    for (auto _ : state)
        chain.write(data, 80 * 4000);
}
// Waiting for the disk uses no CPU time, so the wall clock has to be the measure.
BENCHMARK(BM_WriteChunkWithFsync)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

ZELVAR_QUIET_BENCHMARK_MAIN()
