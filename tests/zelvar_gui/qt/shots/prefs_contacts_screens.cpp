// Screens of Preferences (each of its tabs) and of the address picker and the
// name dialog of a new Cash Account registration, over a funded offline wallet window.

#include <QTabWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/cashacct_register.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/window/address_picker.h"
#include "zelvar_gui/qt/window/settings_dialog.h"

namespace zelvar::qt::shots {

namespace {

// One controller for every screen, kept to the end of the run; each dialog gets a window of
// its own (over its own wallet file), which stays open behind it.
MavrinWindow* prefs_window() {
    static zelvar::test::TempDir dir;
    static auto* h = new test::WindowHarness(zelvar::test::temp_config(dir));
    static int opened = 0;
    return h->open(test::funded_wallet(dir.path() / ("prefs" + std::to_string(opened++)),
                                       {60'000'000, 40'000'000}));
}

// A window whose exchange-rate service has a currency table, for the Fiat tab.
MavrinWindow* fiat_window() {
    static zelvar::test::TempDir dir;
    static test::WindowHarness* h = [] {
        const auto table = dir.path() / "currencies.json";
        zelvar::test::write_plain(table, R"({"CoinGecko": ["EUR", "USD"], "BitPay": ["USD"]})");
        set_currencies_path(table);
        auto config = zelvar::test::temp_config(dir);
        MavrinWindow::Services services;
        services.fx = std::make_shared<FxThread>(*config, nullptr);
        return new test::WindowHarness(config, services);
    }();
    static int opened = 0;
    return h->open(test::funded_wallet(dir.path() / ("fiat" + std::to_string(opened++)),
                                       {60'000'000, 40'000'000}));
}

QWidget* prefs_on_tab(int tab, MavrinWindow* (*window)() = prefs_window) {
    // Fixed camera list, so that the screen does not depend on the machine.
    static ScopedSettingsSeams seams(
        {[] {
             return CameraProbeResult{std::nullopt, {{"/dev/video0", "Built-in camera"}}};
         },
         [] { return true; },
         {}});
    auto* d = new SettingsDialog(window());
    d->tabs()->setCurrentIndex(tab);
    return d;
}

} // namespace

std::vector<Screen> prefs_contacts_screens() {
    std::vector<Screen> rows;
    rows.push_back(
        {"preferences-general", "Preferences: the General tab", [] { return prefs_on_tab(0); }});
    rows.push_back(
        {"preferences-fees", "Preferences: the Fees & Misc. tab", [] { return prefs_on_tab(1); }});
    rows.push_back({"preferences-transactions", "Preferences: the Transactions tab",
                    [] { return prefs_on_tab(2); }});
    rows.push_back({"preferences-fiat", "Preferences: the Fiat tab with its currency and source",
                    [] { return prefs_on_tab(3, fiat_window); }});
    rows.push_back({"address-picker", "Register a new Cash Account: the address picker", [] {
                        MavrinWindow* w = prefs_window();
                        AddressPickerParts p =
                            address_picker_dialog(w, qtr("Register A New Cash Account"),
                                                  window_icon("cashacct-logo.png"));
                        return static_cast<QWidget*>(p.dialog);
                    }});
    rows.push_back(
        {"register-cash-account", "Register a new Cash Account: the name asked for an address", [] {
             MavrinWindow* w = prefs_window();
             const Address a = w->wallet()->get_receiving_addresses().front();
             return static_cast<QWidget*>(registration_name_dialog(w, a, {}).dialog);
         }});
    return rows;
}

} // namespace zelvar::qt::shots
