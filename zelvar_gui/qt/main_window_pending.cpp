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
void MavrinWindow::show_address(const Address&, QWidget*) {}
void MavrinWindow::do_process_from_txid(const std::string&, QWidget*) {}

} // namespace zelvar::qt
