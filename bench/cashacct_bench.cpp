// Cost of the Cash Accounts state in the wallet file: the companion loading and then saving
// 50,000 stored registrations, half of them proven (with their indexes and the verifier queue
// rebuilt on load). Floor: parsing and dumping the same "cash_accounts_data" text, which any
// reader and writer of the key pays.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zelvar/base/util.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/payments_init.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace {

using namespace zelvar;

constexpr int REGISTRATIONS = 50000;

json stored_state() {
    json regs = json::object();
    json verified = json::object();
    for (int i = 0; i < REGISTRATIONS; ++i) {
        Address::Hash160 h{};
        for (size_t b = 0; b < h.size(); ++b)
            h[b] = uint8_t((i >> (8 * (b % 4))) + b);
        const std::string txid = fmt::format("{:064x}", uint64_t(i) * 2654435761u + 1);
        const int number = 100 + i % 5000;
        auto reg = cashacct::create_registration(fmt::format("name{}", i),
                                                 Address(h, Address::ADDR_P2PKH));
        reg = reg->make_complete2(number, fmt::format("{:010d}", i), "\u262F").first;
        regs[txid] = reg->to_dict();
        if (i % 2 == 0)
            verified[txid] = json::array({cashacct::num2bh(number), std::string(64, 'a')});
    }
    return {{"wallet_reg_tx", json::object()},
            {"ext_reg_tx", std::move(regs)},
            {"verified_tx", std::move(verified)},
            {"minimal_ch_cache", json::array()}};
}

const json& state() {
    static const json s = stored_state();
    return s;
}

void BM_CompanionLoadSave(benchmark::State& st) {
    init_payments();
    auto storage = std::make_shared<WalletStorage>("bench_wallet", false, true);
    storage->put("cash_accounts_data", state());
    auto wallet = std::make_shared<Abstract_Wallet>(storage);
    wallet->load_from_storage();
    auto companion = cashacct::cashacct_of(*wallet);
    for (auto _ : st) {
        companion->load();
        companion->save();
    }
    st.counters["proven"] = double(companion->v_tx().size());
}
BENCHMARK(BM_CompanionLoadSave)->Unit(benchmark::kMillisecond);

void BM_JsonParseDumpFloor(benchmark::State& st) {
    const std::string text = state().dump();
    for (auto _ : st) {
        json parsed = json::parse(text);
        benchmark::DoNotOptimize(parsed.dump());
    }
}
BENCHMARK(BM_JsonParseDumpFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
