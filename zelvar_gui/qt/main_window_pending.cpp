// The window operations of areas this build does not have yet. Each does nothing, so that lists,
// dialogs and plug-ins can already call them through the window; an area's own file replaces
// its entries here.

#include "zelvar_gui/qt/main_window.h"

namespace zelvar::qt {

// Send form
void MavrinWindow::spend_coins(const std::vector<std::string>&) {}
void MavrinWindow::set_frozen_state(const std::vector<Address>&, bool) {}
void MavrinWindow::set_frozen_coin_state(const std::vector<std::string>&, bool) {}
void MavrinWindow::show_invoices_caption(bool) {}

// Signing and broadcasting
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
void MavrinWindow::receive_at(const Address&) {}
void MavrinWindow::set_receive_address(const Address&) {}
void MavrinWindow::save_payment_request() {}
void MavrinWindow::delete_payment_request(const Address&) {}
void MavrinWindow::export_payment_request(const Address&) {}
void MavrinWindow::view_and_paste(const QString&, const QString&, const QString&) {}
void MavrinWindow::show_request_in_receive_form(const ReceiveFormState&) {}
std::optional<Address> MavrinWindow::receive_form_address() const { return std::nullopt; }
QString MavrinWindow::get_request_URI(const Address&) { return {}; }
void MavrinWindow::show_requests_caption(bool) {}

// Key and message dialogs
void MavrinWindow::show_private_key(const Address&, std::optional<std::string>) {}
void MavrinWindow::sign_verify_message(const std::optional<Address>&) {}
void MavrinWindow::encrypt_message(const std::optional<Address>&) {}
void MavrinWindow::show_qrcode(const QString&, const QString&, QWidget*) {}

// Transactions: the dialog, loading, input data
void MavrinWindow::do_process_from_txid(const std::string&, QWidget*) {}
bool MavrinWindow::is_fetch_input_data() const { return false; }
void MavrinWindow::set_fetch_input_data(bool) {}

// Contacts and Cash Accounts
void MavrinWindow::payto_contacts(const std::vector<std::string>&) {}
void MavrinWindow::payto_payees(const std::vector<std::string>&) {}
void MavrinWindow::delete_contacts(const std::vector<std::string>&) {}
bool MavrinWindow::set_contact(const QString&, const QString&, const QString&, bool) {
    return false;
}
void MavrinWindow::new_contact_dialog() {}
void MavrinWindow::register_new_cash_account(const std::optional<Address>&) {}

} // namespace zelvar::qt
