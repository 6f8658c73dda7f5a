// The transaction dialog's update of a large transaction with both panes drawn again (the
// address format switched between runs, as the status bar's toggle does), against the floor of
// building the pane lines alone. Runs offscreen; the argument is the number of inputs and of
// outputs.

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_tabs_host.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar_gui/qt/core/tx_panes.h"
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"

namespace {

using namespace zelvar;

// A fetch that never runs: the benchmark measures drawing only.
class NoFetch : public qt::TxInputFetcher {
  public:
    // Returning false without touching the callbacks means that no fetched input ever arrives to
    // change the dialog during a run.
    bool fetch(Transaction&, const std::shared_ptr<Abstract_Wallet>&, Transaction::FetchDone,
               Transaction::FetchProgress, bool, bool) override {
        return false;
    }
    bool cancel(Transaction&) override { return false; }
};

// Only 16 different previous txids occur, but the output index is i, so every outpoint is unique:
// input 17 spends index 17 of the txid made of 64 ones. Keys cycle through the wallet's first 20.
// Even outputs pay foreign addresses and odd ones the wallet's own, so the panes hold both kinds.
TransactionPtr large_tx(const std::shared_ptr<test::TestDeterministicWallet>& wallet, int n) {
    test::TxBuilder b;
    for (int i = 0; i < n; ++i)
        b.add_p2pkh_input(std::string(64, "0123456789abcdef"[i % 16]), uint32_t(i),
                          wallet->pubkey_at(0, i % 20));
    const auto receiving = wallet->get_receiving_addresses();
    for (int i = 0; i < n; ++i)
        b.add_output(i % 2 ? receiving[size_t(i) % receiving.size()]
                           : test::foreign_address(uint32_t(i + 1)),
                     1000 + i);
    return b.build();
}

void BM_TxDialogUpdate(benchmark::State& state) {
    const int n = int(state.range(0));
    auto wallet = test::TestDeterministicWallet::create();
    auto config = SimpleConfig::create({{"zelvar_path", "/nonexistent"}});
    qt::test::FakeTabsHost host(config, wallet);
    const TransactionPtr tx = large_tx(wallet, n);
    qt::TxDialogSeams seams;
    seams.fetcher = std::make_shared<NoFetch>();
    qt::TxDialog dialog(*tx, &host, {}, false, std::move(seams));

    qt::PaneFormat format;
    format.format_amount = [&](int64_t v) {
        return host.format_amount(v, false, true).toStdString();
    };
    // Ownership is tested first, so a foreign address is plain and only the wallet's own are split
    // into change and receiving.
    format.address_kind = [&](const Address& a) {
        if (!wallet->is_mine(a))
            return qt::SegmentKind::plain;
        return wallet->is_change(a) ? qt::SegmentKind::change : qt::SegmentKind::receiving;
    };
    // One flag per input, all false.
    std::vector<bool> schnorr(tx->inputs().size());

    bench::PairedTiming timing;
    // Matches the setting in force when a run starts. It is flipped before each update, so the
    // first one already draws in the other format.
    bool cashaddr = true;
    size_t lines = 0;
    for (auto _ : state) {
        timing.floor([&] {
            lines += qt::build_input_lines(tx->inputs(), schnorr, format).lines.size();
            lines += qt::build_output_lines(tx->outputs(), format).lines.size();
        });
        cashaddr = !cashaddr;
        // This setting is shared by the whole process. It is switched between the two timed parts,
        // so the floor builds its lines in the format the dialog drew last.
        Address::show_cashaddr(cashaddr);
        timing.measured(state, [&] { dialog.update(); });
    }
    // An odd number of iterations would leave the other format on for the next run, which counts
    // on starting with cashaddr.
    Address::show_cashaddr(true);
    benchmark::DoNotOptimize(lines);
    timing.report(state);
    // The total over the run, not per iteration; set against the iteration count it shows whether
    // the updates really drew the panes again.
    state.counters["redraws"] = double(dialog.pane_redraws());
}
BENCHMARK(BM_TxDialogUpdate)
    ->Arg(100)
    ->Arg(2000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

// The platform must be chosen before QApplication is constructed, since that is when Qt loads it.
// The final 0 leaves a value already set in the environment alone. The dialog is a widget and
// needs the application object to exist first.
int main(int argc, char** argv) {
    zelvar::set_verbosity(false);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
