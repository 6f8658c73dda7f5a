#pragma once
// A window-modal chooser of one of the wallet's addresses.

#include <optional>

#include <QIcon>
#include <QString>

#include "zelvar/chain/address.h"

namespace zelvar::qt {

class MavrinWindow;

// The chosen address after OK; none when cancelled. `title` defaults to "Choose an address";
// with an icon the title is repeated beside it in bold.
std::optional<Address> run_address_picker(MavrinWindow* window, const QString& title = {},
                                          const QIcon& icon = {});

} // namespace zelvar::qt
