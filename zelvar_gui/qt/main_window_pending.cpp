// The window operations of areas this build does not have yet. Each does nothing, so that lists,
// dialogs and plug-ins can already call them through the window; an area's own file replaces
// its entries here.

#include "zelvar_gui/qt/main_window.h"

namespace zelvar::qt {

// Send form
void MavrinWindow::show_invoices_caption(bool) {}

// Signing and broadcasting
void MavrinWindow::do_preview() {}
void MavrinWindow::do_send(bool) {}
void MavrinWindow::sign_tx(std::shared_ptr<Transaction>, std::function<void(bool)> callback,
                           std::function<void()>) {
    if (callback)
        callback(false);
}
void MavrinWindow::broadcast_transaction(std::shared_ptr<Transaction>, const QString&,
                                         std::function<void(bool)> callback) {
    if (callback)
        callback(false);
}

// URIs and invoices
void MavrinWindow::show_invoice(const std::string&) {}
void MavrinWindow::do_pay_invoice(const std::string&) {}
void MavrinWindow::delete_invoice(const std::string&) {}

// Receive form and requests
std::optional<Address> MavrinWindow::receive_form_address() const { return std::nullopt; }
void MavrinWindow::show_requests_caption(bool) {}

// Transactions: the dialog, loading, input data
void MavrinWindow::do_process_from_txid(const std::string&, QWidget*) {}

// Contacts and Cash Accounts
void MavrinWindow::delete_contacts(const std::vector<std::string>&) {}
bool MavrinWindow::set_contact(const QString&, const QString&, const QString&, bool) {
    return false;
}
void MavrinWindow::new_contact_dialog() {}
void MavrinWindow::register_new_cash_account(const std::optional<Address>&) {}

} // namespace zelvar::qt
