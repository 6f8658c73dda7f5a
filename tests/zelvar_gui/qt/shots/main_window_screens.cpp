// Screens of the wallet window: the History tab on a synchronized wallet, the status bar
// offline, the search box open over the balance, the Receive tab with a saved request, the
// Console tab's first show, Scan More Addresses' dialog and each menu open. The wallet is the
// "abandon" seed restored in the shots' folder; the network is the settings' fake.

#include <memory>
#include <optional>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QTabWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/fake_network_view.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/gap_scan.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/scan_beyond_gap.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt::shots {

namespace {

// One controller for every window screen, kept for the program's run.
struct WindowShots {
    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config =
        SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
    std::shared_ptr<test::FakeNetworkView> network;
    std::unique_ptr<test::WindowHarness> harness;

    WindowShots() {
        MavrinGuiOptions options;
        options.quit = [] {};
        harness = std::make_unique<test::WindowHarness>(config, MavrinWindow::Services{}, nullptr,
                                                        std::move(options));
        // Each window over the network of its screen.
        harness->make_window = [this](MavrinGui& g, std::shared_ptr<Abstract_Wallet> w,
                                      MavrinWindow::Services services) {
            services.network = network;
            return new MavrinWindow(g, std::move(w), std::move(services));
        };
    }

    // A window on a wallet of its own, over a network running or not.
    MavrinWindow* window(const std::string& name, bool running, bool synchronized) {
        const auto path = standardize_path(dir.path() / "data" / "wallets" / name);
        std::filesystem::create_directories(path.parent_path());
        // Each theme's run shows the same wallet again.
        auto wallet = harness->daemon().get_wallet(path);
        if (!wallet)
            wallet = harness->daemon().add_wallet(test::restore_test_wallet(path));
        wallet->set_up_to_date(synchronized);
        network = std::make_shared<test::FakeNetworkView>();
        network->running = running;
        network->server_height = 800;
        MavrinWindow* w = harness->open_path(path);
        w->resize(900, 560);
        w->timer_actions();
        return w;
    }
};

WindowShots& shots() {
    static WindowShots s;
    return s;
}

// The Receive tab with two saved requests, the second (expiring in a day) selected as Save
// leaves it. Each theme's run shows the same wallet: the requests are saved once.
QWidget* receive_with_request() {
    MavrinWindow* w = shots().window("receive", true, true);
    w->tabs->setCurrentWidget(w->receive_tab);
    static std::optional<Address> selected;
    if (!selected) {
        w->receive_message_e->setText("Coffee beans");
        w->receive_amount_e->setText("0.01");
        w->save_payment_request();
        w->new_payment_request();
        selected = w->receive_address;
        w->receive_message_e->setText("Invoice 42 - design work");
        w->receive_amount_e->setText("0.125");
        w->expires_combo->setCurrentIndex(1);
        w->save_payment_request();
    } else {
        w->request_list->select_item_by_address(*selected);
    }
    return w;
}

// The tabs a window shows when the user never chose: every optional one hidden.
void default_tabs() {
    for (const char* name : {"addresses", "utxo", "contacts", "converter", "console"})
        shots().config->set_key(std::string("show_") + name + "_tab", json(), true);
}

// The Console tab shown for the first time from the View menu: the risk warning over it. The
// choice is not kept, so that the other screens' tab bars stay as they are.
void show_console_tab(QWidget* widget) {
    auto* w = static_cast<MavrinWindow*>(widget);
    w->tab_toggle_actions.value(w->console_tab)->trigger();
    w->config()->set_key("show_console_tab", false, true);
    w->tabs->setCurrentWidget(w->console_tab);
}

// Scan More Addresses' dialog over its window, as the Wallet menu opens it.
void open_gap_scan(QWidget* widget) {
    auto* w = static_cast<MavrinWindow*>(widget);
    const std::optional<GapScanTarget> target = gap_scan_target(w->wallet());
    if (!target)
        return;
    auto* d = new ScanBeyondGap(w, *target, [](const std::string&) { return json::array(); });
    d->show();
}

// The wallet window with the menu at `index` of its menu bar open, as a click on its title.
Screen menu_screen(int index, const char* name, const char* what) {
    return {name, what, [name] { return static_cast<QWidget*>(shots().window(name, true, true)); },
            [index](QWidget* widget) {
                auto* w = static_cast<MavrinWindow*>(widget);
                w->menuBar()->setActiveAction(w->menuBar()->actions().at(index));
            }};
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
             QObject::connect(w, &QObject::destroyed, default_tabs);
             return static_cast<QWidget*>(w);
         }});
    rows.push_back({"main-window-receive-request",
                    "Wallet window: the Receive tab with a saved request selected",
                    receive_with_request});
    rows.push_back({"main-window-console-tab",
                    "Wallet window: the Console tab's first show, under its risk warning",
                    [] {
                        // The window before may not be deleted yet: its tabs must not be these.
                        default_tabs();
                        return static_cast<QWidget*>(shots().window("console", true, true));
                    },
                    show_console_tab});
    rows.push_back(
        {"main-window-scan-beyond-gap", "Wallet window: Scan More Addresses' dialog before a scan",
         [] { return static_cast<QWidget*>(shots().window("gap", true, true)); }, open_gap_scan});
    rows.push_back(menu_screen(0, "main-window-menu-file", "Wallet window: the File menu"));
    rows.push_back(menu_screen(1, "main-window-menu-wallet", "Wallet window: the Wallet menu"));
    rows.push_back(menu_screen(2, "main-window-menu-view", "Wallet window: the View menu"));
    rows.push_back(menu_screen(3, "main-window-menu-tools", "Wallet window: the Tools menu"));
    rows.push_back(menu_screen(4, "main-window-menu-help", "Wallet window: the Help menu"));
    return rows;
}

} // namespace zelvar::qt::shots
