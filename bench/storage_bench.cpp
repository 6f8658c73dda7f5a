// Opening and saving a large wallet file, plain and encrypted, with the stages of each.
// The wallet is synthetic: 100,000 transaction-sized hex blobs over 5,000 addresses with
// consistent-looking history, input and output maps (not real transactions).

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include "zelvar/base64.h"
#include "zelvar/crypto.h"
#include "zelvar/storage.h"

namespace {

namespace fs = std::filesystem;
using zelvar::json;
using zelvar::WalletStorage;

std::string hex_of(std::mt19937_64& rng, size_t nbytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s(nbytes * 2, '0');
    for (auto& c : s)
        c = digits[rng() % 16];
    return s;
}

json synthetic_wallet() {
    std::mt19937_64 rng(42);
    std::vector<std::string> addrs;
    for (int i = 0; i < 5000; ++i)
        addrs.push_back("1" + hex_of(rng, 16));
    json transactions = json::object(), txi = json::object(), txo = json::object(),
         history = json::object(), verified = json::object(), labels = json::object();
    for (int i = 0; i < 100000; ++i) {
        const std::string txid = hex_of(rng, 32);
        transactions[txid] = hex_of(rng, 226);
        const std::string& a = addrs[rng() % addrs.size()];
        txo[txid][a] = json::array({json::array({0, 10000 + i, false})});
        if (i > 0)
            txi[txid][a] = json::array({json::array({hex_of(rng, 32) + ":0", 5000})});
        history[a].push_back(json::array({txid, 600000 + i / 10}));
        if (i % 10 != 0)
            verified[txid] = json::array({600000 + i / 10, 1600000000 + i, i % 2000});
        if (i % 50 == 0)
            labels[txid] = fmt::format("label {}", i);
    }
    return {{"seed_version", 17},
            {"wallet_type", "standard"},
            {"transactions", transactions},
            {"txi", txi},
            {"txo", txo},
            {"addr_history", history},
            {"verified_tx3", verified},
            {"labels", labels},
            {"addresses", {{"receiving", addrs}, {"change", json::array()}}}};
}

struct Files {
    fs::path dir, plain, encrypted;
    std::string plain_text, encrypted_text;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const Files& files() {
    static const Files f = [] {
        Files out;
        out.dir = fs::temp_directory_path() / fmt::format("zelvar-storage-bench-{}", ::getpid());
        fs::create_directories(out.dir);
        out.plain = out.dir / "plain";
        out.encrypted = out.dir / "encrypted";
        const json data = synthetic_wallet();
        for (const fs::path& p : {out.plain, out.encrypted}) {
            WalletStorage s(p);
            for (const auto& [k, v] : data.items())
                s.put(k, v);
            if (p == out.encrypted)
                s.set_password("pw", true);
            s.write();
        }
        out.plain_text = slurp(out.plain);
        out.encrypted_text = slurp(out.encrypted);
        return out;
    }();
    return f;
}

void BM_RawJsonParse(benchmark::State& state) {
    const std::string& text = files().plain_text;
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_RawJsonParse)->Unit(benchmark::kMillisecond);

void BM_OpenPlain(benchmark::State& state) {
    for (auto _ : state) {
        WalletStorage s(files().plain, true);
        benchmark::DoNotOptimize(s.get_seed_version());
    }
}
BENCHMARK(BM_OpenPlain)->Unit(benchmark::kMillisecond);

void BM_OpenEncrypted(benchmark::State& state) {
    for (auto _ : state) {
        WalletStorage s(files().encrypted, true);
        s.decrypt("pw");
    }
}
BENCHMARK(BM_OpenEncrypted)->Unit(benchmark::kMillisecond);

void BM_OpenEncryptedStages(benchmark::State& state) {
    const std::string& text = files().encrypted_text;
    const zelvar::EC_KEY key = WalletStorage::get_key("pw");
    const zelvar::bytes z = zelvar::decrypt_message(text, key);
    std::string plain(files().plain_text.size() * 2, '\0');
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(zelvar::base64_decode(text));
            break;
        case 1:
            benchmark::DoNotOptimize(zelvar::decrypt_message(text, key));
            break;
        case 2: {
            uLongf size = plain.size();
            uncompress(reinterpret_cast<Bytef*>(plain.data()), &size, z.data(), z.size());
            benchmark::DoNotOptimize(size);
            break;
        }
        }
    }
}
// 0: Base64 only; 1: Base64 + ECIES with MAC; 2: inflate.
BENCHMARK(BM_OpenEncryptedStages)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
    const bool encrypted = state.range(0) != 0;
    WalletStorage s(encrypted ? files().encrypted : files().plain, true);
    if (encrypted)
        s.decrypt("pw");
    int i = 0;
    for (auto _ : state) {
        s.put("stored_height", ++i);
        s.write();
    }
}
// 0: plain; 1: encrypted. Includes fsync of the file and its folder.
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Copy(benchmark::State& state) {
    WalletStorage s(files().plain, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.get("transactions"));
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(files().dir, ec);
    return 0;
}
