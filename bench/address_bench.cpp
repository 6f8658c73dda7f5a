// CashAddr encoding and decoding, and the address parsing and display built on them.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/cashaddr.h"

namespace {

using namespace zelvar;

// Builds 64 hashes of 20 bytes on the first call and returns the same list afterwards. The fixed
// seed 7 gives every run the same inputs. cash_texts() and legacy_texts() encode this list in
// order, so an index stands for the same hash in all three.
const std::vector<bytes>& hashes() {
    static const std::vector<bytes> list = [] {
        std::mt19937_64 rng(7);
        std::vector<bytes> out(64, bytes(20));
        for (auto& h : out)
            for (auto& b : h)
                b = static_cast<uint8_t>(rng());
        return out;
    }();
    return list;
}

const std::vector<std::string>& cash_texts() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (const auto& h : hashes())
            out.push_back(cashaddr::encode_full("bitcoincash", cashaddr::PUBKEY_TYPE, h));
        return out;
    }();
    return list;
}

// The same hashes in the legacy text form, so that BM_AddressFromLegacy and BM_AddressFromCashAddr
// parse addresses of equal content and differ only in how these are written.
const std::vector<std::string>& legacy_texts() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (const auto& h : hashes())
            out.push_back(hash160_to_p2pkh(h, MainNet));
        return out;
    }();
    return list;
}

void BM_CashAddrEncode(benchmark::State& state) {
    // Fetched before the loop, so building the list is not timed. The index wraps with the list
    // size: call 64 takes entry 0 again.
    const auto& list = hashes();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cashaddr::encode("bitcoincash", cashaddr::PUBKEY_TYPE, list[i++ % list.size()]));
    }
}
BENCHMARK(BM_CashAddrEncode);

void BM_CashAddrDecode(benchmark::State& state) {
    const auto& list = cash_texts();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(cashaddr::decode(list[i++ % list.size()]));
}
BENCHMARK(BM_CashAddrDecode);

void BM_AddressFromCashAddr(benchmark::State& state) {
    const auto& list = cash_texts();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Address::from_string(list[i++ % list.size()], MainNet));
}
BENCHMARK(BM_AddressFromCashAddr);

void BM_AddressFromLegacy(benchmark::State& state) {
    const auto& list = legacy_texts();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Address::from_string(list[i++ % list.size()], MainNet));
}
BENCHMARK(BM_AddressFromLegacy);

// Times the Base58Check decoding by itself, over the texts that BM_AddressFromLegacy turns into
// Address objects, so that the two figures can be set side by side.
void BM_Base58CheckDecodeAddress(benchmark::State& state) {
    const auto& list = legacy_texts();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeBase58Check(list[i++ % list.size()]));
}
BENCHMARK(BM_Base58CheckDecodeAddress);

void BM_Base58CheckDecodeWif(benchmark::State& state) {
    // One constant text is decoded on each pass, so this case needs no list or index.
    const std::string wif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeBase58Check(wif));
}
BENCHMARK(BM_Base58CheckDecodeWif);

// A display text asked again: served from the object's memo.
void BM_AddressUiStringMemo(benchmark::State& state) {
    Address a(hashes()[0], Address::ADDR_P2PKH);
    // Asked once before timing, so the first timed call already finds the memo filled. The memo
    // belongs to the object, which is why one Address lives through the whole loop.
    benchmark::DoNotOptimize(a.to_ui_string());
    for (auto _ : state)
        benchmark::DoNotOptimize(a.to_ui_string());
}
BENCHMARK(BM_AddressUiStringMemo);

} // namespace

BENCHMARK_MAIN();
