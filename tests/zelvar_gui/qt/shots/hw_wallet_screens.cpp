// Screens of a hardware device's dialogs: the PIN keypad part-way through, a new passphrase with
// its repeat, a recovery word, the six-position matrix, the set-up settings of a recovery and
// the "act on your device" pop-up with its Cancel button.

#include <QLineEdit>

#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar_plugins/hw_wallet/qt/dialogs.h"
#include "zelvar_plugins/hw_wallet/qt/init_settings.h"

namespace zelvar::qt::shots {

std::vector<Screen> hw_wallet_screens() {
    namespace hwqt = zelvar::plugins::hw_wallet::qt;
    return {
        {"hw_pin", "Device PIN keypad, three positions pressed",
         [] {
             auto* d = new hwqt::PinDialog(nullptr, "Enter your current Trezor PIN:");
             for (int digit : {7, 5, 3})
                 d->matrix()->button(digit)->click();
             return d;
         }},
        {"hw_passphrase_new", "New passphrase with its repeat (OK waits for a match)",
         [] {
             auto* d = new hwqt::PassphraseDialog(
                 nullptr,
                 "Enter a passphrase to generate this wallet.  Each time you use this wallet "
                 "your Trezor will prompt you for the passphrase.  If you forget the passphrase "
                 "you cannot access the bitcoins in the wallet.",
                 true, true);
             d->line()->setText("correct horse");
             d->repeat()->setText("correct");
             return d;
         }},
        {"hw_word", "Recovery word with completion",
         [] {
             auto* d = new hwqt::WordDialog(
                 nullptr, "Step 3/24.  Enter seed word as explained on your Trezor:");
             d->line()->setText("aban");
             return d;
         }},
        {"hw_matrix6", "Recovery matrix, six positions",
         [] { return new hwqt::MatrixDialog(nullptr, 6); }},
        {"hw_init_recover", "Device set-up for a recovery on model 1, passphrase ticked",
         [] {
             auto* d = new hwqt::InitSettingsDialog(nullptr, 1, "1", 32);
             d->label_line()->setText("My device");
             d->passphrase_box()->setChecked(true);
             return d;
         }},
        {"hw_device_message", "Act on the device, with Cancel",
         [] {
             return new hwqt::DeviceMessagePopup(
                 nullptr,
                 "Confirm the total amount spent and the transaction fee on your Trezor device",
                 [] {});
         }},
    };
}

} // namespace zelvar::qt::shots
