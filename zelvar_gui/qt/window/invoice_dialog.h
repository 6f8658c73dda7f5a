#pragma once
// The "Invoice" dialog of a stored payment request: who asked, the amounts and addresses, the
// memo, the signature's status and the expiry, with Save, Delete and Close. Built apart from
// its exec() so that tests can drive it.

#include <memory>

#include <QPointer>

#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;
class QPushButton;

namespace zelvar::paymentrequest {
class PaymentRequest;
}

namespace zelvar::qt {

class MavrinWindow;

class InvoiceDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    InvoiceDialog(MavrinWindow& window, std::shared_ptr<paymentrequest::PaymentRequest> pr);

    // Writes the request's export bytes to a chosen file.
    void save();
    // Asks, then removes the invoice and closes.
    void delete_invoice();

    // The texts come from the payee: shown as plain text.
    QLabel* requestor_label = nullptr;
    QLabel* amount_label = nullptr;
    QLabel* memo_label = nullptr;
    QLabel* status_label = nullptr;
    QLabel* expires_label = nullptr; // null without an expiry
    QPushButton* save_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* close_button = nullptr;

  private:
    QPointer<MavrinWindow> window_;
    std::shared_ptr<paymentrequest::PaymentRequest> pr_;
};

} // namespace zelvar::qt
