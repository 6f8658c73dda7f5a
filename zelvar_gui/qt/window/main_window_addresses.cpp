// The window's address operations built with the Addresses tab, and its Cash Accounts
// verification.

#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/cashacct_dialogs.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

// Stores two callbacks that capture this window, and opens the lookup and address dialogs
// directly. The callbacks hold a plain this, so they must not be called after the window is
// destroyed.
void MavrinWindow::install_cash_account_dialogs() {
    verify_multiple_blocks = [this](const std::vector<int>& numbers,
                                    QWidget* parent) -> std::optional<int> {
        // The qt:: prefix selects the free function, because the bare name would find the member
        // being assigned here. A null parent falls back to the top-level window.
        return qt::verify_multiple_blocks(numbers, parent ? parent : top_level_window(), wallet_);
    };
    cashacct_resolver = [this](const QString& name, QWidget*) {
        return qt::resolve_cashacct(*this, name);
    };
}

void MavrinWindow::lookup_cash_account_dialog() {
    LookupDialogOptions options;
    options.blurb = "<br><br>" + qtr("Enter a string of the form <b>name#<i>number</i></b>");
    options.add_to_contacts_button = true;
    options.pay_to_button = true;
    // Without qt:: the name would resolve to this method, which takes no arguments.
    qt::lookup_cash_account_dialog(*this, wallet_, std::move(options));
}

void MavrinWindow::show_address(const Address& address, QWidget* parent) {
    AddressDialog dialog(this, address, parent);
    dialog.exec_();
}

} // namespace zelvar::qt
