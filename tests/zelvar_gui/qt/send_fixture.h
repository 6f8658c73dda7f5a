#pragma once
// A wallet window over a funded, offline standard wallet, for the Send tab's tests and screens:
// the controller with a daemon that only holds the wallets it is given.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/held_wallets_daemon.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/application.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/network_view.h"
#include "zelvar_gui/qt/text.h"

namespace zelvar::qt::test {

inline const char* kSendSeed = "abandon abandon abandon abandon abandon abandon abandon abandon "
                               "abandon abandon abandon about";

// One transaction paying `value` to `address`, proven at `height`; at height 0 it waits
// unconfirmed, with no proof and no time.
inline std::string fund_coin(Abstract_Wallet& wallet, const Address& address, int64_t value,
                             int seq, int height = 50) {
    zelvar::test::TxBuilder b;
    b.add_p2pkh_input(fmt::format("{:064x}", 0x5e0d000 + seq), 0, zelvar::test::test_pubkey(3));
    b.add_output(address, value);
    auto hist = wallet.get_address_history(address);
    hist.emplace_back(b.txid(), height);
    wallet.receive_history_callback(address, hist, {});
    wallet.receive_tx_callback(b.txid(), b.build(), height);
    if (height > 0)
        wallet.add_verified_tx(b.txid(), {height, 1600000000, 1}, BlockHeader{});
    return b.txid();
}

// A standard wallet restored at `path` (file not encrypted) with one coin per value, each on
// its own receiving address.
inline std::shared_ptr<Abstract_Wallet> funded_wallet(const std::filesystem::path& path,
                                                      const std::vector<int64_t>& values) {
    RestoreWalletOptions o;
    o.encrypt_file = false;
    std::shared_ptr<Abstract_Wallet> w = restore_wallet_from_text(kSendSeed, path, o).wallet;
    const std::vector<Address> recv = w->get_receiving_addresses();
    for (size_t i = 0; i < values.size(); ++i)
        fund_coin(*w, recv.at(i), values[i], int(i));
    return w;
}

// The controller and one window per wallet, with the services a test chooses.
class SendWindowHarness {
  public:
    SendWindowHarness(std::shared_ptr<SimpleConfig> config, MavrinWindow::Services services = {},
                      std::shared_ptr<Plugins> plugins = nullptr)
        : config_(std::move(config)), services_(std::move(services)) {
        GuiParts parts;
        parts.make_wallet_window = [this](MavrinGui& g,
                                          std::shared_ptr<Abstract_Wallet> w) -> WalletWindowBase* {
            if (make_window)
                return make_window(g, std::move(w), services_);
            return new MavrinWindow(g, std::move(w), services_);
        };
        MavrinGuiOptions options;
        options.quit = [] {};
        // The tests run the window's tick themselves.
        options.timings.refresh = std::chrono::hours(1);
        gui_ = std::make_unique<MavrinGui>(config_, daemon_, std::move(plugins), parts, options);
    }
    ~SendWindowHarness() {
        gui_->close_all_windows_now();
        gui_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    SendWindowHarness(const SendWindowHarness&) = delete;
    SendWindowHarness& operator=(const SendWindowHarness&) = delete;

    MavrinWindow* open(const std::shared_ptr<Abstract_Wallet>& wallet) {
        daemon_.add_wallet(wallet);
        return dynamic_cast<MavrinWindow*>(
            gui_->start_new_window(qstr(wallet->storage().path().string()), ""));
    }
    MavrinGui& gui() { return *gui_; }
    HeldWalletsDaemon& daemon() { return daemon_; }
    // A window of a subclass, for tests that watch what the window hands on; unset: the window.
    std::function<MavrinWindow*(MavrinGui&, std::shared_ptr<Abstract_Wallet>,
                                MavrinWindow::Services)>
        make_window;

  private:
    std::shared_ptr<SimpleConfig> config_;
    MavrinWindow::Services services_;
    HeldWalletsDaemon daemon_;
    std::unique_ptr<MavrinGui> gui_;
};

} // namespace zelvar::qt::test
