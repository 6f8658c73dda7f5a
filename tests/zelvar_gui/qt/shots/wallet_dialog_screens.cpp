// Screens of the wallet's key dialogs, exports and Receive tab: one address's private key, the
// private-key exports, and the Receive tab of a window over a restored wallet.

#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <QLineEdit>
#include <QTabWidget>

#include "tests/fixtures/fixture_kinds.h"
#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/window_fixture.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/key_dialogs.h"
#include "zelvar_gui/qt/dialogs/privkey_export_dialog.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt::shots {

namespace {

// A controller over one restored wallet, for screens of its window; kept for the whole run.
struct ShotDesktop {
    ShotDesktop() {
        MavrinGuiOptions options;
        // Quitting through these options does nothing, so it cannot end the program that is
        // working through the screens.
        options.quit = [] {};
        harness = std::make_unique<test::WindowHarness>(shot_config(), MavrinWindow::Services{},
                                                        nullptr, std::move(options));
        // The same standardized path is used to restore the wallet and later to open it, so both
        // name one file.
        path = standardize_path(dir.path() / "receive_wallet");
        // Handed to the daemon here, before open() can ask for the path.
        harness->daemon().add_wallet(test::restore_test_wallet(path));
    }
    MavrinWindow* open() { return harness->open_path(path); }
    // Members are destroyed in reverse order, so the harness, declared last, goes before the
    // folder that holds its wallet file. Keep the folder first.
    zelvar::test::TempDir dir;
    std::filesystem::path path;
    std::unique_ptr<test::WindowHarness> harness;
};

// Built on the first call and not at program start, so the application object can exist before the
// controller does.
ShotDesktop& desktop() {
    static ShotDesktop d;
    return d;
}

// One wallet, created on first use and shared by the private-key screen and both export screens,
// which read keys from it and change nothing in it here.
std::shared_ptr<Abstract_Wallet> shot_wallet() {
    static auto wallet = zelvar::test::FixtureDeterministicWallet::create(
        {zelvar::test::fixture_bip32_keystore(7)}, 1, 5);
    return wallet;
}

} // namespace

std::vector<Screen> wallet_dialog_screens() {
    std::vector<Screen> rows;
    rows.push_back({"private-key-dialog", "Private key of one address, BIP38 button enabled", [] {
                        auto wallet = shot_wallet();
                        const Address a = wallet->get_receiving_addresses().at(0);
                        QWidget* d = make_private_key_dialog(
                            nullptr, a, wallet->export_private_key(a, std::nullopt), {});
                        d->setWindowModality(Qt::NonModal);
                        return d;
                    }});
    rows.push_back({"export-private-keys", "Private-key export, every key computed",
                    [] {
                        PrivkeyExportDialog::Options o;
                        // Takes out the wait between keys, so the loop in the second function is
                        // over sooner.
                        o.pause = std::chrono::milliseconds(0);
                        auto* d = new PrivkeyExportDialog(nullptr, shot_wallet(), shot_config(), o);
                        d->setWindowModality(Qt::NonModal);
                        return static_cast<QWidget*>(d);
                    },
                    [](QWidget* w) {
                        // The cast is unchecked; it holds because the first function of this row
                        // returns this very type.
                        auto* d = static_cast<PrivkeyExportDialog*>(w);
                        QElapsedTimer t;
                        t.start();
                        // The export advances while events are processed, so the loop keeps the
                        // event queue running until the dialog says it has finished. After 20
                        // seconds it gives up without an error, and the screen shows however many
                        // keys there are by then.
                        while (!d->finished() && t.elapsed() < 20000)
                            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                    }});
    rows.push_back({"export-bip38-keys", "BIP38 key export, passphrase shown", [] {
                        PrivkeyExportDialog::Options o;
                        // Contains <, > and &, which mean something in rich text, so a label that
                        // failed to escape them would visibly garble the passphrase.
                        o.bip38_passphrase = "correct <horse> & battery";
                        auto* d = new PrivkeyExportDialog(nullptr, shot_wallet(), shot_config(), o);
                        d->setWindowModality(Qt::NonModal);
                        // Stands in for a click on the label's "show" link. This row has no second
                        // function, so it does not wait for the keys.
                        emit d->passphrase_label()->linkActivated("show");
                        return static_cast<QWidget*>(d);
                    }});
    rows.push_back({"receive-tab-request", "Receive tab with a described request", [] {
                        // The window belongs to the static controller, not to this row, so the
                        // tab, texts and size set below stay on it after the lambda returns.
                        MavrinWindow* w = desktop().open();
                        w->tabs->setCurrentWidget(w->receive_tab);
                        w->receive_message_e->setText("Coffee beans, 2 kg");
                        w->receive_amount_e->setText("0.0125");
                        w->resize(900, 560);
                        return static_cast<QWidget*>(w);
                    }});
    return rows;
}

} // namespace zelvar::qt::shots
