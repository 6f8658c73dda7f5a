#pragma once
// A window-modal chooser of one of the wallet's addresses.

#include <optional>

#include <QIcon>
#include <QString>

#include "zelvar/chain/address.h"

namespace zelvar::qt {

class AddressList;
class MavrinWindow;
class OkButton;
class WindowModalDialog;

// The parts of the picker before it runs; the caller owns the dialog.
struct AddressPickerParts {
    WindowModalDialog* dialog = nullptr;
    // The window's address list in picker mode, refreshed.
    AddressList* list = nullptr;
    OkButton* ok = nullptr;
};

// The dialog, not yet run. `title` defaults to "Choose an address"; with an icon the title is
// repeated beside it in bold.
AddressPickerParts address_picker_dialog(MavrinWindow* window, const QString& title = {},
                                         const QIcon& icon = {});

// The chosen address after OK; none when cancelled.
std::optional<Address> run_address_picker(MavrinWindow* window, const QString& title = {},
                                          const QIcon& icon = {});

} // namespace zelvar::qt
