// The cosigner pool's screen: a 2-of-3 wallet's transaction dialog, signed once by the wallet,
// with "Send to cosigner" as its first button. The relay is a closed local port: the window's
// listener only logs that it cannot reach it.

#include <filesystem>
#include <memory>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/cosigner_pool_fixture.h"
#include "tests/zelvar_gui/qt/fake_network_view.h"
#include "tests/zelvar_gui/qt/held_wallets_daemon.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/application.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/text.h"
#include "zelvar_gui/qt/transaction_dialog.h"
#include "zelvar_plugins/cosigner_pool/qt/plugin_qt.h"
#include "zelvar_plugins/internal_plugins.h"

namespace zelvar::qt::shots {
namespace {

// Kept for the program's run, like the other window screens.
struct CosignerShots {
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config =
        SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
    test::HeldWalletsDaemon daemon;
    std::shared_ptr<test::FakeNetworkView> network = std::make_shared<test::FakeNetworkView>();
    std::shared_ptr<Plugins> manager;
    std::unique_ptr<MavrinGui> gui;
    MavrinWindow* window = nullptr;

    CosignerShots() {
        config->set_key("use_cosigner_pool", true, false);
        config->set_key("cosigner_pool_url", "http://127.0.0.1:9/", false);
        manager = Plugins::create(config, "qt", test::cosigner_pool_table());
        MavrinGuiOptions options;
        options.quit = [] {};
        gui = std::make_unique<MavrinGui>(config, daemon, manager,
                                          test::fake_network_window_parts(&network), options);

        const auto path = standardize_path(dir.path() / "data" / "wallets" / "shared");
        auto storage = std::make_shared<WalletStorage>(path, false, true);
        storage->put("wallet_type", "2of3");
        for (uint8_t n = 1; n <= 3; ++n) {
            const bytes seed(16, n);
            auto [xprv, xpub] = bip32_root(byte_span(seed), "standard");
            storage->put("x" + std::to_string(n) + "/",
                         keystore::from_master_key(n == 1 ? xprv : xpub)->dump());
        }
        auto wallet = daemon.add_wallet(zelvar::Wallet(storage));
        wallet->synchronize();
        window = dynamic_cast<MavrinWindow*>(gui->start_new_window(qstr(path.string()), ""));
        window->hide();
    }

    QWidget* dialog() {
        auto wallet = window->wallet();
        const Coin coin{wallet->get_receiving_addresses().at(0), 150000, std::string(64, 'c'), 0,
                        700};
        auto tx = Transaction::from_io({wallet->add_input_info(coin)},
                                       {{TYPE_ADDRESS, zelvar::test::foreign_address(3), 140000}});
        wallet->sign_transaction(*tx, std::nullopt);
        // The input's value is known: nothing is downloaded.
        return new TxDialog(*tx, window, "Shared expenses");
    }
};

CosignerShots& cosigner_shots() {
    static CosignerShots s;
    return s;
}

} // namespace

std::vector<Screen> cosigner_pool_screens() {
    return {{"cosigner-pool-send", "multisig transaction dialog: signed 1 of 2, Send to cosigner",
             [] { return cosigner_shots().dialog(); }}};
}

} // namespace zelvar::qt::shots
