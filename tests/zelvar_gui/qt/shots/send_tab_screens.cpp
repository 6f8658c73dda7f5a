// Screens of the wallet window's Send tab over a funded offline wallet: empty, filled with a
// fee preview, short of funds with a frozen coin, spending from chosen coins, and paying many.

#include <QStatusBar>
#include <QTabWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/send_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt::shots {

namespace {

const QString kA = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const QString kB = "qr95sy3j9xwd2ap32xkykttr4cvcu7as4y0qverfuy";

// One controller for every screen, kept to the end of the run: the program deletes each
// window after its grab, and the controller only holds guarded references to them.
test::WindowHarness& harness() {
    static zelvar::test::TempDir dir;
    // The absolute fee field shows what the preview computed.
    static auto* h = new test::WindowHarness(zelvar::test::temp_config(dir, {{"show_fee", true}}));
    return *h;
}

MavrinWindow* send_window(const std::string& name) {
    static zelvar::test::TempDir dir;
    // Each theme's run opens a wallet file of its own.
    static int opened = 0;
    auto wallet = test::funded_wallet(dir.path() / (name + std::to_string(opened++)),
                                      {60'000'000, 40'000'000});
    MavrinWindow* w = harness().open(wallet);
    w->tabs->setCurrentWidget(w->send_tab);
    w->resize(900, 520);
    return w;
}

} // namespace

std::vector<Screen> send_tab_screens() {
    std::vector<Screen> rows;
    rows.push_back({"send-tab", "Send tab: empty",
                    [] { return static_cast<QWidget*>(send_window("empty")); }});
    rows.push_back(
        {"send-tab-filled", "Send tab: one recipient, an amount and its fee preview", [] {
             MavrinWindow* w = send_window("filled");
             w->payto_e->setText("Bob  <bitcoincash:" + kA + ">");
             w->message_e->setText("Rent for March");
             w->amount_e->setText("0.25");
             w->timer_actions();
             return static_cast<QWidget*>(w);
         }});
    rows.push_back({"send-tab-not-enough-funds",
                    "Send tab: more than the unfrozen coins hold, the frozen part named", [] {
                        MavrinWindow* w = send_window("short");
                        w->set_frozen_state({w->wallet()->get_receiving_addresses()[1]}, true);
                        w->payto_e->setText(kA);
                        w->amount_e->setText("0.8");
                        w->timer_actions();
                        return static_cast<QWidget*>(w);
                    }});
    rows.push_back({"send-tab-spend-from", "Send tab: spending from two chosen coins", [] {
                        MavrinWindow* w = send_window("from");
                        std::vector<std::string> names;
                        for (const Coin& c : w->wallet()->get_utxos())
                            names.push_back(c.name());
                        w->spend_coins(names);
                        w->payto_e->setText(kA);
                        w->amount_e->setText("0.7");
                        w->timer_actions();
                        return static_cast<QWidget*>(w);
                    }});
    rows.push_back({"send-tab-pay-to-many", "Send tab: pay to many, with Max on the last line", [] {
                        MavrinWindow* w = send_window("many");
                        w->payto_e->setText(kA + ", 0.1\n" + kB + ", 0.2\n" + kA + ", !");
                        w->timer_actions();
                        return static_cast<QWidget*>(w);
                    }});
    return rows;
}

} // namespace zelvar::qt::shots
