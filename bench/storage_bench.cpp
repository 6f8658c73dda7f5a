// Opening and saving a large wallet file, plain and encrypted, with the stages of each, and the
// peak memory of opening it. The wallet comes from the deterministic test generator: 100,000
// real P2PKH transactions over 5,000 addresses with consistent history maps.
//
// Open, plain: compare BM_OpenPlain with BM_RawJsonParse of the same bytes (counter
// "x_raw_parse" is the ratio; the goal is at most 1.3).
// Memory: each BM_PeakRss case runs in a fresh process (this program re-run with --rss-child)
// and reports its VmHWM against the file size.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "tests/fixtures/wallet_generator.h"
#include "zelvar/base/base64.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/storage.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::WalletStorage;
using zelvar::bench::Clock;
using zelvar::bench::ms_since;

constexpr const char* PASSWORD = "pw";

const zelvar::bench::ScratchDir& scratch() {
    static const zelvar::bench::ScratchDir dir("storage-bench");
    return dir;
}

struct Files {
    fs::path dir, plain, encrypted;
    json data;
    std::string plain_text, encrypted_text;
};

const Files& files() {
    static const Files f = [] {
        Files out;
        out.dir = scratch().path();
        out.plain = out.dir / "plain";
        out.encrypted = out.dir / "encrypted";
        const auto t0 = Clock::now();
        out.data = zelvar::test::generate_wallet();
        const double generated = ms_since(t0) / 1e3;
        zelvar::test::write_wallet_file(out.plain, out.data);
        zelvar::test::write_wallet_file(out.encrypted, out.data, std::string(PASSWORD));
        std::fprintf(stderr, "generated in %.2f s\n", generated);
        out.plain_text = zelvar::bench::read_file(out.plain);
        out.encrypted_text = zelvar::bench::read_file(out.encrypted);
        std::fprintf(stderr,
                     "wallet: %zu transactions, plain file %.1f MB, encrypted file %.1f MB\n",
                     out.data["transactions"].size(), out.plain_text.size() / 1e6,
                     out.encrypted_text.size() / 1e6);
        return out;
    }();
    return f;
}

double mb(size_t n) { return static_cast<double>(n) / 1e6; }

std::string one_line_json(const json& data) { return zelvar::detail::storage_one_line_json(data); }
zelvar::bytes deflate_default(const std::string& text) {
    return zelvar::detail::storage_compress(text);
}
std::string inflate_all(const zelvar::bytes& in) { return zelvar::detail::storage_inflate(in); }

// Temporary file, write, fsync, rename over the target, fsync the folder.
void write_synced(const fs::path& path, const std::string& text) {
    const std::string tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
}

// ---- open ----

void BM_ReadFile(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(zelvar::bench::read_file(files().plain));
    state.counters["MB"] = mb(files().plain_text.size());
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// The parsed map is released outside the timed part: closing is not part of opening.
void BM_RawJsonParse(benchmark::State& state) {
    const std::string& text = files().plain_text;
    std::optional<json> d;
    for (auto _ : state) {
        state.PauseTiming();
        d.reset();
        state.ResumeTiming();
        d.emplace(json::parse(text));
    }
    state.counters["MB"] = mb(text.size());
}
BENCHMARK(BM_RawJsonParse)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Read and parse into the storage's map. "x_raw_parse" is the fastest open over the fastest of
// three raw parses of the same bytes measured here, both without the release of the map.
void BM_OpenPlain(benchmark::State& state) {
    const std::string& text = files().plain_text;
    double raw = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        json d = json::parse(text);
        raw = std::min(raw, ms_since(t0));
        benchmark::DoNotOptimize(d);
    }
    double best = 1e9;
    std::optional<WalletStorage> s;
    for (auto _ : state) {
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        s.emplace(files().plain, true);
        best = std::min(best, ms_since(t0));
    }
    state.counters["raw_ms"] = raw;
    state.counters["open_ms"] = best;
    state.counters["x_raw_parse"] = best / raw;
}
BENCHMARK(BM_OpenPlain)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_OpenEncrypted(benchmark::State& state) {
    for (auto _ : state) {
        WalletStorage s(files().encrypted, true);
        s.decrypt(PASSWORD);
    }
}
BENCHMARK(BM_OpenEncrypted)->Unit(benchmark::kMillisecond);

// 0: Base64; 1: Base64 + ECIES with MAC (subtract 0 for ECIES alone); 2: inflate; 3: parse.
void BM_OpenEncryptedStage(benchmark::State& state) {
    const std::string& text = files().encrypted_text;
    const zelvar::EC_KEY key = WalletStorage::get_key(PASSWORD);
    const zelvar::bytes z = zelvar::decrypt_message(text, key);
    const std::string inflated = inflate_all(z);
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(zelvar::base64_decode(text));
            break;
        case 1:
            benchmark::DoNotOptimize(zelvar::decrypt_message(text, key));
            break;
        case 2:
            benchmark::DoNotOptimize(inflate_all(z));
            break;
        case 3:
            benchmark::DoNotOptimize(json::parse(inflated));
            break;
        }
    }
    static const char* names[] = {"base64", "base64+ecies", "inflate", "parse"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_OpenEncryptedStage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ---- save ----

// One put of a changed value and one write (fsync of the file and its folder included).
// 0: plain; 1: encrypted.
void BM_Save(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    WalletStorage s(encrypted ? files().encrypted : files().plain, true);
    if (encrypted)
        s.decrypt(PASSWORD);
    int i = 0;
    for (auto _ : state) {
        s.put("stored_height", ++i);
        s.write();
    }
    state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The stages of a save. 0: copy of the map (what get/put of the big values costs);
// 1: plain dump (indented, sorted); 2: one-line dump; 3: compress the one-line text;
// 4: encrypt the compressed bytes (ECIES + Base64); 5: write plain with fsync;
// 6: write encrypted with fsync.
void BM_SaveStage(benchmark::State& state) {
    const json& data = files().data;
    const std::string line = one_line_json(data);
    const zelvar::bytes compressed = deflate_default(line);
    const std::string pubkey = WalletStorage::get_key(PASSWORD).get_public_key(true);
    const fs::path target = files().dir / "stage";
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0: {
            json copy = data;
            benchmark::DoNotOptimize(copy);
            break;
        }
        case 1:
            benchmark::DoNotOptimize(data.dump(4, ' ', false, json::error_handler_t::replace));
            break;
        case 2:
            benchmark::DoNotOptimize(one_line_json(data));
            break;
        case 3:
            benchmark::DoNotOptimize(deflate_default(line));
            break;
        case 4:
            benchmark::DoNotOptimize(zelvar::encrypt_message(compressed, std::string_view(pubkey)));
            break;
        case 5:
            write_synced(target, files().plain_text);
            break;
        case 6:
            write_synced(target, files().encrypted_text);
            break;
        }
    }
    static const char* names[] = {"copy",    "dump plain",  "dump one-line",  "compress",
                                  "encrypt", "write plain", "write encrypted"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_SaveStage)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// ---- memory ----

enum RssCase {
    RSS_BASELINE,
    RSS_RAW_PARSE,
    RSS_OPEN_PLAIN,
    RSS_OPEN_ENCRYPTED,
    RSS_SAVE_PLAIN,
    RSS_SAVE_ENCRYPTED
};

// Runs in the fresh process: does the case, prints its peak RSS in kB.
int rss_child(int which, const fs::path& plain, const fs::path& encrypted) {
    switch (which) {
    case RSS_BASELINE:
        break;
    case RSS_RAW_PARSE: {
        const json d = json::parse(zelvar::bench::read_file(plain));
        benchmark::DoNotOptimize(d);
        break;
    }
    case RSS_OPEN_PLAIN: {
        WalletStorage s(plain, true);
        benchmark::DoNotOptimize(s.get_seed_version());
        break;
    }
    case RSS_OPEN_ENCRYPTED: {
        WalletStorage s(encrypted, true);
        s.decrypt(PASSWORD);
        break;
    }
    case RSS_SAVE_PLAIN:
    case RSS_SAVE_ENCRYPTED: {
        const bool enc = which == RSS_SAVE_ENCRYPTED;
        WalletStorage s(enc ? encrypted : plain, true);
        if (enc)
            s.decrypt(PASSWORD);
        s.put("stored_height", 1);
        s.write();
        break;
    }
    }
    std::printf("%ld\n", zelvar::bench::peak_rss_kb());
    return 0;
}

long run_rss_child(int which) {
    const auto out = zelvar::bench::run_rss_child(
        {std::to_string(which), files().plain.string(), files().encrypted.string()});
    return out.size() == 1 ? out[0] : -1;
}

// Peak RSS of one fresh process per case; "x_file" is (peak - baseline) over the size of the file
// opened, "x_plain" over the size of the plain file (the text an encrypted file holds, indented).
void BM_PeakRss(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const bool enc = which == RSS_OPEN_ENCRYPTED || which == RSS_SAVE_ENCRYPTED;
    const size_t file_size = (enc ? files().encrypted_text : files().plain_text).size();
    static long baseline = -1;
    if (baseline < 0)
        baseline = run_rss_child(RSS_BASELINE);
    long peak = -1;
    for (auto _ : state)
        peak = run_rss_child(which);
    state.counters["peak_MB"] = peak * 1024.0 / 1e6;
    state.counters["file_MB"] = mb(file_size);
    state.counters["x_file"] = (peak - baseline) * 1024.0 / static_cast<double>(file_size);
    state.counters["x_plain"] =
        (peak - baseline) * 1024.0 / static_cast<double>(files().plain_text.size());
    static const char* names[] = {"baseline",       "raw parse",  "open plain",
                                  "open encrypted", "save plain", "save encrypted"};
    state.SetLabel(names[which]);
}
BENCHMARK(BM_PeakRss)
    ->DenseRange(RSS_BASELINE, RSS_SAVE_ENCRYPTED)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (zelvar::bench::is_rss_child(argc, argv) && argc == 5)
        return rss_child(std::atoi(argv[2]), argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    // Generate and write the wallet before any case is timed.
    files();
    benchmark::RunSpecifiedBenchmarks();
    scratch().remove();
    return 0;
}
