// Screens of a hardware device's dialogs: the PIN keypad part-way through, for the current PIN
// and for a new one with its repeat, the passphrase of a new wallet with its repeat and that
// of an existing one, a recovery word, both recovery matrices, the wizard's choice of how to
// set up a device without a seed, the set-up settings of a recovery, the warning before the
// 24 words, and the "act on your device" pop-up with its Cancel button. Boxes are the device
// handler's own, taken from the prompt seam.

#include <QLineEdit>
#include <QMessageBox>

#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/wallet/base_wizard.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/wizard/install_wizard.h"
#include "zelvar_plugins/hw_wallet/qt/dialogs.h"
#include "zelvar_plugins/hw_wallet/qt/handler_qt.h"
#include "zelvar_plugins/hw_wallet/qt/init_settings.h"

namespace zelvar::qt::shots {

namespace {

namespace hwqt = zelvar::plugins::hw_wallet::qt;

// The keypad with three positions pressed.
QWidget* pin_screen(const QString& text) {
    auto* d = new hwqt::PinDialog(nullptr, text);
    for (int digit : {7, 5, 3})
        d->matrix()->button(digit)->click();
    return d;
}

// Keeps the box the handler asks.
class BoxKeeper : public Prompts {
  public:
    MsgBoxResult message_box(const MsgBoxSpec& spec) override {
        kept = spec;
        return {QMessageBox::Ok, std::nullopt};
    }
    MsgBoxSpec kept;
};

// The error box of the device handler with `text`, shown on its own.
QWidget* handler_error(const std::string& text) {
    auto* keeper = new BoxKeeper();
    ScopedPrompts scope{std::unique_ptr<Prompts>(keeper)};
    auto handler = hwqt::QtHandler::create(nullptr, "Trezor");
    handler->show_error(text);
    QMessageBoxMixin* box = make_msg_box(keeper->kept).box;
    box->setWindowModality(Qt::NonModal);
    return box;
}

} // namespace

std::vector<Screen> hw_wallet_screens() {
    return {
        {"hw_pin", "Device PIN keypad, three positions pressed",
         [] { return pin_screen("Enter your current Trezor PIN:"); }},
        {"hw_pin_new", "Device PIN keypad for a new PIN",
         [] { return pin_screen("Enter a new PIN for your Trezor:"); }},
        {"hw_pin_repeat", "Device PIN keypad repeating a new PIN, the positions changed",
         [] {
             return pin_screen("Re-enter the new PIN for your Trezor.\n\nNOTE: the positions of "
                               "the numbers have changed!");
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
        {"hw_passphrase_unlock", "Passphrase of an existing wallet, entry on the device possible",
         [] {
             auto* d = new hwqt::PassphraseDialog(
                 nullptr, "Enter the passphrase to unlock this wallet:", false, true);
             d->line()->setText("correct horse");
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
        {"hw_matrix9", "Recovery matrix, nine positions",
         [] { return new hwqt::MatrixDialog(nullptr, 9); }},
        wizard_page("hw_init_method", "Wizard: how to set up a device without a seed",
                    [](InstallWizard& w) {
                        w.pages().choice_dialog(
                            "Initialize Device",
                            "Choose how you want to initialize your Trezor.\n\nEither method is "
                            "secure since no secret information will be entered into your "
                            "computer.",
                            {{int64_t(0), "Let the device generate a completely new seed randomly"},
                             {int64_t(1), "Recover from a seed you have previously written down"}},
                            [](WizardArgs) {}, std::nullopt);
                    }),
        {"hw_init_recover", "Device set-up for a recovery on model 1, passphrase ticked",
         [] {
             auto* d = new hwqt::InitSettingsDialog(nullptr, 1, "1", 32);
             d->label_line()->setText("My device");
             d->passphrase_box()->setChecked(true);
             return d;
         }},
        {"hw_recovery_warning", "Before a recovery of scrambled words: the 24 words",
         [] {
             return handler_error(
                 "You will be asked to enter 24 words regardless of your seed's actual length.  "
                 "If you enter a word incorrectly or misspell it, you cannot change it or go back "
                 "- you will need to start again from the beginning.\n\nSo please enter the "
                 "words carefully!");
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
