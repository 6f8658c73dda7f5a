#pragma once
// The private-key dialog of one address, built apart from the window so that it can be shown
// on its own (the window's show_private_key runs it after the password gate).

#include <functional>
#include <optional>
#include <string>

#include <QString>

class QWidget;

namespace zelvar {
class Address;
}

namespace zelvar::qt {

class WindowModalDialog;

// The dialog showing `wif` of `address`, with its "Encrypt BIP38..." button asking
// `ask_passphrase` for the passphrase (none or empty: nothing happens). Not yet shown.
WindowModalDialog* make_private_key_dialog(QWidget* parent, const Address& address,
                                           const std::string& wif,
                                           std::function<std::optional<QString>()> ask_passphrase);

} // namespace zelvar::qt
