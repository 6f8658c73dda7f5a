// The desktop's export files and label import at sizes real wallets reach: 10,000 labels
// imported into a wallet file (floor: one save of that file), 50,000 history rows written as
// CSV and as JSON (floor: nlohmann's dump of the same rows), and one BIP38 key export (floor:
// the scrypt run with BIP38's parameters).

#include <cstdint>
#include <filesystem>
#include <map>

#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench/paired_timing.h"
#include "zelvar/chain/address.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_history.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/export_files.h"

namespace {

using namespace zelvar;
namespace fs = std::filesystem;

const char* kSeed = "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                    "abandon abandon about";

// `n` labels, each ending in `round`: an import of another round's file changes every label.
std::string label_file(int n, int round) {
    std::map<std::string, std::string> labels;
    for (int i = 0; i < n; ++i) {
        std::string txid(64, '0');
        const std::string num = std::to_string(i);
        txid.replace(64 - num.size(), num.size(), num);
        labels[txid] = "payment number " + num + " of " + std::to_string(round);
    }
    return qt::core::labels_json(labels);
}

// What the window does with the file's text: check it, set each label unsaved, save once; then
// the wallet file is written. Each round imports new labels; its floor writes the same file
// (made dirty by a changed key of its own, without which the storage writes nothing).
void BM_LabelImport10k(benchmark::State& state) {
    const fs::path folder =
        fs::temp_directory_path() / ("zelvar-labels-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    RestoreWalletOptions o;
    o.encrypt_file = false;
    auto wallet = restore_wallet_from_text(kSeed, folder / "w", o).wallet;
    bench::PairedTiming timing;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string text = label_file(10000, ++round);
        state.ResumeTiming();
        timing.measured(state, [&] {
            const auto labels = qt::core::read_label_file(text);
            for (const auto& [key, label] : *labels)
                wallet->set_label(key, label, false);
            wallet->save_labels();
            wallet->storage().write();
        });
        timing.floor([&] {
            wallet->storage().put("bench_round", round);
            wallet->storage().write();
        });
    }
    timing.report(state);
    fs::remove_all(folder);
}
BENCHMARK(BM_LabelImport10k)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<history::export_history_item> history_rows(int n) {
    const std::vector<std::string> addresses = {"1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu",
                                                "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy"};
    std::vector<history::export_history_item> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto& r = rows[size_t(i)];
        r.txid = std::string(60, 'a') + std::to_string(1000 + i % 9000);
        r.height = 600000 + i;
        r.confirmations = n - i;
        r.timestamp = 1500000000 + i * 600;
        r.value = "0.01234567";
        r.fee = "0.00000226";
        r.balance = "12.34567890";
        r.date = "2017-07-14 02:40";
        r.label = i % 3 ? "coffee, \"large\"" : "";
        r.input_addresses = addresses;
        r.output_addresses = addresses;
        r.fiat_value = "1.23";
        r.fiat_balance = "1234.56";
        r.fiat_fee = "0.01";
    }
    return rows;
}

void json_floor(const std::vector<history::export_history_item>& rows) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : rows)
        list.push_back(r.to_json());
    benchmark::DoNotOptimize(list.dump(4));
}

void BM_HistoryCsv50k(benchmark::State& state) {
    const auto rows = history_rows(50000);
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.measured(state, [&] {
            benchmark::DoNotOptimize(qt::core::history_csv(rows, std::string("EUR"), true));
        });
        timing.floor([&] { json_floor(rows); });
    }
    timing.report(state);
}
BENCHMARK(BM_HistoryCsv50k)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HistoryJson50k(benchmark::State& state) {
    const auto rows = history_rows(50000);
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.measured(state, [&] {
            benchmark::DoNotOptimize(qt::core::history_json(rows, std::string("EUR")));
        });
        timing.floor([&] { json_floor(rows); });
    }
    timing.report(state);
}
BENCHMARK(BM_HistoryJson50k)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Bip38EncryptKey(benchmark::State& state) {
    const std::string wif = "5KN7MzqK5wt2TP1fQCYyHBtDrXdJuXbUzm4A9rKAteGu3Qi5CVR";
    const std::string pass = "TestingOneTwoThree";
    const uint8_t salt[4] = {0x43, 0xbe, 0x41, 0x79};
    uint8_t out[64];
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.measured(state, [&] { benchmark::DoNotOptimize(Bip38Key::encrypt(wif, pass)); });
        timing.floor([&] {
            if (EVP_PBE_scrypt(pass.data(), pass.size(), salt, sizeof salt, 16384, 8, 8,
                               64ull * 1024 * 1024, out, sizeof out) != 1)
                state.SkipWithError("scrypt failed");
            benchmark::DoNotOptimize(out);
        });
    }
    timing.report(state);
}
BENCHMARK(BM_Bip38EncryptKey)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
