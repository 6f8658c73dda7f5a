// Screens of the wallet window: the History tab on a synchronized wallet, the status bar
// offline, and the search box open over the balance. The wallet is the "abandon" seed restored
// in the shots' folder; the network is the settings' fake.

#include <memory>

#include <QLineEdit>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fake_network_view.h"
#include "tests/zelvar_gui/qt/held_wallets_daemon.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/application.h"
#include "zelvar_gui/qt/main_window.h"
#include "zelvar_gui/qt/text.h"

namespace zelvar::qt::shots {

namespace {

const char* const kSeed = "abandon abandon abandon abandon abandon abandon abandon abandon "
                          "abandon abandon abandon about";

// One controller for every window screen, kept for the program's run.
struct WindowShots {
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config =
        SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
    test::HeldWalletsDaemon daemon;
    std::shared_ptr<test::FakeNetworkView> network;
    std::unique_ptr<MavrinGui> gui;

    WindowShots() {
        GuiParts parts;
        parts.make_wallet_window = [this](MavrinGui& g,
                                          std::shared_ptr<Abstract_Wallet> w) -> WalletWindowBase* {
            MavrinWindow::Services services;
            services.network = network;
            return new MavrinWindow(g, std::move(w), std::move(services));
        };
        MavrinGuiOptions options;
        options.quit = [] {};
        gui = std::make_unique<MavrinGui>(config, daemon, nullptr, parts, options);
    }

    // A window on a wallet of its own, over a network running or not.
    MavrinWindow* window(const std::string& name, bool running, bool synchronized) {
        const auto path = standardize_path(dir.path() / "data" / "wallets" / name);
        std::filesystem::create_directories(path.parent_path());
        // Each theme's run shows the same wallet again.
        auto wallet = daemon.get_wallet(path);
        if (!wallet) {
            RestoreWalletOptions o;
            o.encrypt_file = false;
            wallet = daemon.add_wallet(restore_wallet_from_text(kSeed, path, o).wallet);
        }
        wallet->set_up_to_date(synchronized);
        network = std::make_shared<test::FakeNetworkView>();
        network->running = running;
        network->server_height = 800;
        auto* w = dynamic_cast<MavrinWindow*>(gui->start_new_window(qstr(path.string()), ""));
        w->resize(900, 560);
        w->timer_actions();
        return w;
    }
};

WindowShots& shots() {
    static WindowShots s;
    return s;
}

} // namespace

std::vector<Screen> main_window_screens() {
    std::vector<Screen> rows;
    rows.push_back({"main-window-history", "Wallet window: the History tab, connected",
                    [] { return static_cast<QWidget*>(shots().window("history", true, true)); }});
    rows.push_back({"main-window-status-offline", "Wallet window: the status bar offline",
                    [] { return static_cast<QWidget*>(shots().window("offline", false, false)); }});
    rows.push_back({"main-window-search", "Wallet window: the search box open",
                    [] { return static_cast<QWidget*>(shots().window("search", true, true)); },
                    [](QWidget* widget) {
                        auto* w = static_cast<MavrinWindow*>(widget);
                        w->toggle_search();
                        w->search_box->setText("coffee");
                    }});
    rows.push_back(
        {"main-window-all-tabs", "Wallet window: every tab shown, at 900 pixels wide", [] {
             MavrinWindow* w = shots().window("all-tabs", true, true);
             for (QWidget* tab : {w->addresses_tab, w->utxo_tab, w->contacts_tab, w->converter_tab,
                                  w->console_tab})
                 if (w->tabs->indexOf(tab) < 0)
                     w->toggle_tab(tab);
             // The other windows keep their default tabs.
             QObject::connect(w, &QObject::destroyed, [] {
                 for (const char* name : {"addresses", "utxo", "contacts", "converter", "console"})
                     shots().config->set_key(std::string("show_") + name + "_tab", json(), true);
             });
             return static_cast<QWidget*>(w);
         }});
    return rows;
}

} // namespace zelvar::qt::shots
