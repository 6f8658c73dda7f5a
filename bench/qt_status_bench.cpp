// The wallet window's status line, as the GUI timer refreshes it twice a second during a resync:
// update_status on a wallet of 10,000 addresses and 50,000 transactions, connected and up to
// date, so that the balance is formatted. The floor is the wallet's get_balance alone. Runs
// offscreen.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QMessageBox>
#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "bench/qt_bench_main.h"
#include "tests/fixtures/wallet_generator.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/held_wallets_daemon.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace {

using namespace zelvar;
namespace fs = std::filesystem;

// The generated wallet is watching-only, and the window says so in a box: nobody is there to
// close it.
class NoBoxes : public qt::Prompts {
  public:
    // Answers OK at once, without opening anything that would wait for a click.
    qt::MsgBoxResult message_box(const qt::MsgBoxSpec&) override { return {QMessageBox::Ok, {}}; }
};

// Members are destroyed in reverse order, so the prompts, declared first, stay replaced until the
// gui, the daemon and the wallet are gone.
struct StatusFixture {
    qt::ScopedPrompts no_boxes{std::make_unique<NoBoxes>()};
    fs::path dir;
    std::shared_ptr<SimpleConfig> config;
    qt::test::HeldWalletsDaemon daemon;
    std::shared_ptr<qt::test::FakeNetworkView> network =
        std::make_shared<qt::test::FakeNetworkView>();
    std::unique_ptr<qt::MavrinGui> gui;
    std::shared_ptr<Abstract_Wallet> wallet;
    // Not owned here; it stays null if no window opened or if it is of another type, and
    // BM_UpdateStatus checks for that.
    qt::MavrinWindow* window = nullptr;

    StatusFixture() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zelvar-status-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}});
        const fs::path path = dir / "wallet";
        test::WalletShape shape;
        shape.transactions = 50000;
        shape.addresses = 10000;
        test::write_wallet_file(path, test::generate_wallet(shape));
        // The wallet is loaded and given to the daemon before the gui is asked, further down, to
        // open a window for the same path.
        wallet = daemon.add_wallet(Wallet(std::make_shared<WalletStorage>(path)));
        wallet->set_up_to_date(true);

        qt::GuiParts parts;
        // The lambda captures this fixture and reads its network whenever a window is made, so the
        // fixture must outlive the gui. Each window gets its own Services sharing the one fake
        // network.
        parts.make_wallet_window =
            [this](qt::MavrinGui& g, std::shared_ptr<Abstract_Wallet> w) -> qt::WalletWindowBase* {
            qt::MavrinWindow::Services services;
            services.network = network;
            return new qt::MavrinWindow(g, std::move(w), std::move(services));
        };
        qt::MavrinGuiOptions options;
        // A quit request from the gui does nothing, so it cannot end the benchmark process.
        options.quit = [] {};
        gui = std::make_unique<qt::MavrinGui>(config, daemon, nullptr, parts, options);
        window =
            dynamic_cast<qt::MavrinWindow*>(gui->start_new_window(qt::qstr(path.string()), ""));
    }
    // The windows are closed while the gui still exists. Objects released with deleteLater wait
    // for an event loop, and none runs here, so their deletion is delivered by hand before the
    // files go. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~StatusFixture() {
        gui->close_all_windows_now();
        gui.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The fixture is built anew on each call of this function, outside the timed parts. Floor and
// update alternate within one iteration, so both meet similar machine conditions.
void BM_UpdateStatus(benchmark::State& state) {
    StatusFixture f;
    if (f.window == nullptr) {
        state.SkipWithError("the wallet window did not open");
        return;
    }
    bench::PairedTiming timing;
    for (auto _ : state) {
        timing.floor([&] { benchmark::DoNotOptimize(f.wallet->get_balance()); });
        timing.measured(state, [&] { f.window->update_status(); });
    }
    timing.report(state);
    state.counters["addresses"] = double(f.wallet->get_addresses().size());
}
// With manual time the library reports the time handed to it for each iteration instead of timing
// the whole loop, which also contains the floor.
BENCHMARK(BM_UpdateStatus)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

ZELVAR_QT_BENCHMARK_MAIN()
