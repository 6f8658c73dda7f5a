// Screens of the key sweep: the dialog with a key typed in, and with a passphrase-protected key
// that cannot be decrypted here.

#include <string>
#include <vector>

#include "tests/fixtures/tx_builder.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/sweep_dialog.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"

namespace zelvar::qt::shots {

namespace {

// Makes a sweep dialog over three fixed test addresses, types the given key into it and returns it
// unshown. The two rows differ in the key and in the flag that says whether BIP38 is available.
// Keys and addresses come from constants, so the dialog gets the same input on each run.
SweepDialog* sweep_dialog(const std::string& keys, bool bip38_available) {
    std::vector<Address> addresses;
    for (uint32_t i = 1; i <= 3; ++i)
        addresses.push_back(Address::from_pubkey(zelvar::test::test_pubkey(i)));
    auto* d = new SweepDialog(nullptr, addresses, bip38_available);
    d->keys_edit()->setPlainText(qstr(keys));
    return d;
}

} // namespace

std::vector<Screen> tx_loading_screens() {
    return {
        {"sweep-dialog", "Sweep private keys: one key typed, the first fresh address chosen",
         [] { return sweep_dialog(serialize_privkey(bytes(32, 0x21), true, "p2pkh"), true); }},
        {"sweep-dialog-bip38", "Sweep private keys: a BIP38 key while BIP38 is unavailable",
         [] {
             // The key is really encrypted, with a passphrase, and the flag is false, so the
             // dialog holds a key it is told it cannot decrypt.
             return sweep_dialog(
                 Bip38Key::encrypt(serialize_privkey(bytes(32, 0x11), true, "p2pkh"), "secret")
                     .to_string(),
                 false);
         }},
    };
}

} // namespace zelvar::qt::shots
