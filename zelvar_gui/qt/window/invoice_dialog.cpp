/*
 * Shows one payment request in a grid and lets the user export it to a file or delete it from the
 * wallet's invoices. The constructor reads the request once into labels; save() and
 * delete_invoice() work from the same shared request and go through the wallet window. That window
 * is held by a QPointer and checked first in both, so they do nothing once it is gone. Deleting
 * refreshes the window's lists and closes the dialog, while saving leaves it open.
 */
#include "zelvar_gui/qt/window/invoice_dialog.h"

#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace {

// By default QLabel guesses the format and would render markup; with Qt::PlainText a memo holding
// "<b>" shows those characters as they are.
QLabel* plain_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

InvoiceDialog::InvoiceDialog(MavrinWindow& window,
                             std::shared_ptr<paymentrequest::PaymentRequest> pr)
    : WindowModalDialog(&window, qtr("Invoice")), window_(&window), pr_(std::move(pr)) {
    auto* vbox = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    grid->addWidget(new QLabel(qtr("Requestor") + ":"), 0, 0);
    requestor_label = plain_label(qstr(pr_->get_requestor().value_or("")));
    grid->addWidget(requestor_label, 0, 1);
    grid->addWidget(new QLabel(qtr("Amount") + ":"), 1, 0);
    QStringList outputs;
    // One line for each output, so the label grows with a request that pays several addresses.
    for (const TxOutput& o : pr_->get_outputs())
        outputs << window.format_amount(o.value) + window.base_unit() + " @ " +
                       qstr(to_ui_string(o.destination));
    amount_label = plain_label(outputs.join("\n"));
    grid->addWidget(amount_label, 1, 1);
    grid->addWidget(new QLabel(qtr("Memo") + ":"), 2, 0);
    memo_label = plain_label(qstr(pr_->get_memo()));
    memo_label->setWordWrap(true);
    grid->addWidget(memo_label, 2, 1);
    grid->addWidget(new QLabel(qtr("Signature") + ":"), 3, 0);
    status_label = plain_label(qstr(pr_->get_verify_status()));
    grid->addWidget(status_label, 3, 1);
    // An expiration date of 0 stands for none: the row is left out and expires_label stays null.
    if (const uint64_t exp = pr_->get_expiration_date()) {
        grid->addWidget(new QLabel(qtr("Expires") + ":"), 4, 0);
        expires_label = plain_label(qstr(format_time(static_cast<int64_t>(exp))));
        grid->addWidget(expires_label, 4, 1);
    }
    vbox->addLayout(grid);

    save_button = new QPushButton(qtr("Save"));
    delete_button = new QPushButton(qtr("Delete"));
    close_button = new CloseButton(this);
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_invoice(); });
    vbox->addLayout(Buttons({save_button, delete_button, close_button}));
}

void InvoiceDialog::save() {
    if (!window_)
        return;
    const QString name =
        window_->getSaveFileName(qtr("Save invoice to file"), "*." + qstr(pr_->export_file_ext()));
    // The chooser returns an empty name when it is cancelled, which is no error and shows no
    // message.
    if (name.isEmpty())
        return;
    const bytes data = pr_->export_file_data();
    QFile file(name);
    // Truncating keeps the tail of a longer old file from staying behind the new data. A write
    // that takes fewer bytes than asked counts as a failure, just like a file that does not open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(data.data()), qint64(data.size())) !=
            qint64(data.size())) {
        show_error(file.errorString());
        return;
    }
    file.close();
    show_message(qtr("Invoice saved as ") + name);
}

void InvoiceDialog::delete_invoice() {
    if (!window_ || !question(qtr("Delete invoice?")).yes)
        return;
    // A request without an id, or a window without an invoice store, removes nothing; the lists
    // are still refreshed and the dialog still closes.
    if (const auto key = pr_->get_id(); key && window_->invoices)
        window_->invoices->remove(*key);
    // The refresh has to follow the removal, or the lists would be rebuilt with the invoice still
    // in the store.
    window_->history_list->update();
    emit window_->history_updated_signal();
    window_->invoice_list->update();
    accept();
}

} // namespace zelvar::qt
