#pragma once
// The one-line dialog that asks the account name of a new Cash Account registration for an
// address (the window's registration runs it until a valid name or a cancel).

#include <QString>

#include "zelvar/chain/address.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"

namespace zelvar::qt {

class MavrinWindow;

// Not yet shown; `name` fills the line (a refused name comes back in it).
LineDialogParts registration_name_dialog(MavrinWindow* window, const Address& address,
                                         const QString& name);

} // namespace zelvar::qt
