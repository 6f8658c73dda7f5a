// Throughput of transaction parsing and writing, in bytes of raw transaction per second, over a
// real block's transactions and the node's valid-transaction set. The floor is what any reader
// must do anyway: decode the hex and hash the bytes once (double SHA-256).
//
// Needs ZELVAR_VECTORS (the vectors folder). The block is bzip2-compressed; libbz2 is loaded
// at run time so that this program needs no extra link dependency.

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/slp/slp.h"

namespace {

using namespace zelvar;

std::optional<std::filesystem::path> vectors_dir() {
    const char* dir = std::getenv("ZELVAR_VECTORS");
    if (!dir || !std::filesystem::is_directory(dir))
        return std::nullopt;
    return std::filesystem::path(dir);
}

std::optional<bytes> decompress_bz2(const std::vector<char>& packed) {
    using Decompress = int (*)(char*, unsigned*, char*, unsigned, int, int);
    void* lib = dlopen("libbz2.so.1.0", RTLD_NOW);
    if (!lib)
        lib = dlopen("libbz2.so.1", RTLD_NOW);
    if (!lib)
        return std::nullopt;
    auto fn = reinterpret_cast<Decompress>(dlsym(lib, "BZ2_bzBuffToBuffDecompress"));
    if (!fn)
        return std::nullopt;
    std::vector<char> out(2'000'000);
    unsigned size = static_cast<unsigned>(out.size());
    std::vector<char> in = packed;
    if (fn(out.data(), &size, in.data(), static_cast<unsigned>(in.size()), 0, 0) != 0)
        return std::nullopt;
    return bytes(out.begin(), out.begin() + size);
}

// Hex of every transaction of the real block.
std::vector<std::string> load_block_txs() {
    std::vector<std::string> out;
    auto dir = vectors_dir();
    if (!dir)
        return out;
    std::ifstream f(*dir / "chain" / "block413567.raw.bz2", std::ios::binary);
    std::vector<char> packed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto block = decompress_bz2(packed);
    if (!block)
        return out;
    BCDataStream s(*block);
    s.read_bytes(80);
    const uint64_t n = s.read_compact_size();
    for (uint64_t t = 0; t < n; ++t) {
        const size_t start = s.read_cursor;
        s.read_bytes(4);
        for (uint64_t i = 0, k = s.read_compact_size(); i < k; ++i) {
            s.read_bytes(36);
            s.read_bytes(s.read_compact_size());
            s.read_bytes(4);
        }
        for (uint64_t i = 0, k = s.read_compact_size(); i < k; ++i) {
            s.read_bytes(8);
            s.read_bytes(s.read_compact_size());
        }
        s.read_bytes(4);
        out.push_back(bh2u(byte_span(block->data() + start, s.read_cursor - start)));
    }
    return out;
}

std::vector<std::string> load_valid_txs() {
    std::vector<std::string> out;
    auto dir = vectors_dir();
    if (!dir)
        return out;
    std::ifstream f(*dir / "tx_valid.json");
    const json rows = json::parse(f, nullptr, false);
    if (!rows.is_array())
        return out;
    for (const auto& row : rows)
        if (row.is_array() && row.size() >= 2 && row[1].is_string())
            out.push_back(row[1].get<std::string>());
    return out;
}

const std::vector<std::string>& txs(int set) {
    static const std::vector<std::string> block = load_block_txs();
    static const std::vector<std::string> valid = load_valid_txs();
    return set == 0 ? block : valid;
}

int64_t raw_bytes(const std::vector<std::string>& list) {
    int64_t n = 0;
    for (const auto& h : list)
        n += static_cast<int64_t>(h.size() / 2);
    return n;
}

bool ready(benchmark::State& state, const std::vector<std::string>& list) {
    if (list.empty()) {
        state.SkipWithError("vectors not available (ZELVAR_VECTORS)");
        return false;
    }
    state.SetLabel(state.range(0) == 0 ? "block 413567" : "tx_valid.json");
    return true;
}

// Table-driven hex decoding, as fast as the parser's own.
bytes floor_decode(const std::string& s) {
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 10; ++i)
            t['0' + i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 6; ++i)
            t['a' + i] = t['A' + i] = static_cast<uint8_t>(10 + i);
        return t;
    }();
    bytes out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(table[static_cast<uint8_t>(s[2 * i])] << 4 |
                                      table[static_cast<uint8_t>(s[2 * i + 1])]);
    return out;
}

void BM_Floor_HexDecodeAndHash(benchmark::State& state) {
    const auto& list = txs(static_cast<int>(state.range(0)));
    if (!ready(state, list))
        return;
    for (auto _ : state)
        for (const auto& h : list)
            benchmark::DoNotOptimize(Hash(floor_decode(h)));
    state.SetBytesProcessed(state.iterations() * raw_bytes(list));
}
BENCHMARK(BM_Floor_HexDecodeAndHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void parse_list(const std::vector<std::string>& list) {
    for (const auto& h : list) {
        Transaction tx(h);
        benchmark::DoNotOptimize(tx.inputs().data());
    }
}

void parse_all(benchmark::State& state) {
    const auto& list = txs(static_cast<int>(state.range(0)));
    if (!ready(state, list))
        return;
    for (auto _ : state)
        parse_list(list);
    state.SetBytesProcessed(state.iterations() * raw_bytes(list));
}

// The script-output registry with the token kinds only.
void BM_Parse(benchmark::State& state) {
    slp::register_protocols();
    parse_all(state);
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with the Cash Accounts kind registered too, as the program runs (it stays
// registered: this one runs after the plain parse).
void BM_Parse_WithCashAccounts(benchmark::State& state) {
    slp::register_protocols();
    init_payments();
    parse_all(state);
}
BENCHMARK(BM_Parse_WithCashAccounts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The two registries in turn: on a shared host one parse varies by a third between runs, which
// two separate benchmarks would read as the cost of the Cash Accounts kind. The floor is the
// parse with the token kinds only.
void BM_ParseCashAccountsOverFloor(benchmark::State& state) {
    const auto& list = txs(static_cast<int>(state.range(0)));
    if (!ready(state, list))
        return;
    slp::register_protocols();
    std::vector<ScriptProtocol> without = ScriptOutput::protocol_classes();
    std::erase_if(without, [](const ScriptProtocol& p) { return p.name == "CashAcct"; });
    init_payments();
    const std::vector<ScriptProtocol> with = ScriptOutput::protocol_classes();
    zelvar::bench::PairedTiming timing;
    for (auto _ : state) {
        ScriptOutput::set_protocol_classes(without);
        timing.floor([&] { parse_list(list); });
        ScriptOutput::set_protocol_classes(with);
        timing.measured(state, [&] { parse_list(list); });
    }
    timing.report(state);
    state.SetBytesProcessed(state.iterations() * raw_bytes(list));
}
BENCHMARK(BM_ParseCashAccountsOverFloor)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

void BM_Serialize(benchmark::State& state) {
    const auto& list = txs(static_cast<int>(state.range(0)));
    if (!ready(state, list))
        return;
    std::vector<std::unique_ptr<Transaction>> parsed;
    for (const auto& h : list) {
        parsed.push_back(std::make_unique<Transaction>(h));
        parsed.back()->inputs();
    }
    for (auto _ : state)
        for (const auto& tx : parsed)
            benchmark::DoNotOptimize(tx->serialize());
    state.SetBytesProcessed(state.iterations() * raw_bytes(list));
}
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The id straight from the stored hex, as the wallet does for its stored transactions.
void BM_TxidFast(benchmark::State& state) {
    const auto& list = txs(static_cast<int>(state.range(0)));
    if (!ready(state, list))
        return;
    std::vector<std::unique_ptr<Transaction>> stored;
    for (const auto& h : list)
        stored.push_back(std::make_unique<Transaction>(h));
    for (auto _ : state)
        for (const auto& tx : stored)
            benchmark::DoNotOptimize(tx->txid_fast());
    state.SetBytesProcessed(state.iterations() * raw_bytes(list));
}
BENCHMARK(BM_TxidFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

// Parse diagnostics (unclassified input scripts) are not part of what is measured.
int main(int argc, char** argv) {
    zelvar::set_verbosity(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
