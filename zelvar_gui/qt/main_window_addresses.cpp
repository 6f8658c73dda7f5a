// The window's address operations built with the Addresses tab.

#include "zelvar_gui/qt/address_list.h"
#include "zelvar_gui/qt/main_window.h"

namespace zelvar::qt {

void MavrinWindow::show_address(const Address& address, QWidget* parent) {
    AddressDialog dialog(this, address, parent);
    dialog.exec_();
}

} // namespace zelvar::qt
