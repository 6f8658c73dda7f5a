// The window's address operations built with the Addresses tab, and its Cash Accounts
// verification.

#include "zelvar_gui/qt/address_list.h"
#include "zelvar_gui/qt/cashacct_dialogs.h"
#include "zelvar_gui/qt/main_window.h"

namespace zelvar::qt {

void MavrinWindow::install_cash_account_dialogs() {
    verify_multiple_blocks = [this](const std::vector<int>& numbers,
                                    QWidget* parent) -> std::optional<int> {
        return qt::verify_multiple_blocks(numbers, parent ? parent : top_level_window(), wallet_);
    };
}

void MavrinWindow::show_address(const Address& address, QWidget* parent) {
    AddressDialog dialog(this, address, parent);
    dialog.exec_();
}

} // namespace zelvar::qt
