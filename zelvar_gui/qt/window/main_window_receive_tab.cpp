// The Receive tab: one receiving address, the request's description, OP_RETURN data and expiry,
// its URI in a QR code and the detached QR window; saving, signing (with the OpenAlias key),
// exporting and deleting the wallet's payment requests.

#include <exception>
#include <optional>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <boost/core/demangle.hpp>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/core/request_uri.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/cashacct_line.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/request_list.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace {

// A click on the QR code opens the detached window.
class ClickFilter : public QObject {
  public:
    // The parent only sets the lifetime: create_receive_tab passes the QR widget itself, so the
    // filter is destroyed together with the widget it watches.
    ClickFilter(QObject* parent, std::function<void()> on_click)
        : QObject(parent), on_click_(std::move(on_click)) {}

  protected:
    // Runs for each event of the watched widget and reacts to the release of any mouse button, not
    // just the left one. The event then goes on to the base class, which does not consume it, so
    // the widget still gets its own mouse handling.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease)
            on_click_();
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> on_click_;
};

// A new receiving address beyond the gap, for the deterministic kinds.
std::optional<Address> derive_receiving_address(Abstract_Wallet& wallet) {
    // The two wallet kinds are tried in turn because each has its own create_new_address.
    if (auto* s = dynamic_cast<Standard_Wallet*>(&wallet))
        return s->create_new_address(false);
    if (auto* m = dynamic_cast<Multisig_Wallet*>(&wallet))
        return m->create_new_address(false);
    // Any other kind of wallet cannot derive an address here. Callers must test the result:
    // new_payment_request then leaves the form's address as it was, and
    // do_check_and_reset_receive_address gives up.
    return std::nullopt;
}

} // namespace

// Builds the form and hands the page back to the caller. request_list must exist beforehand, since
// it is placed in the layout and made a label's buddy. The handlers connected on the way use
// save_request_button and receive_qr, which are created further down, so no field may change its
// text while an address is set until both exist.
QWidget* MavrinWindow::create_receive_tab() {
    auto* w = new QWidget(this);
    w->setObjectName("receive_tab");
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    // Column 3 takes the spare width, so the short amount and expiry fields in columns 1 and 2 are
    // not pulled apart.
    grid->setColumnStretch(3, 1);

    receive_address_e = new ButtonsLineEdit();
    receive_address_e->setObjectName("receive_address_e");
    receive_address_e->addCopyButton();
    // The user cannot type an address. The value lives in receive_address, and this field is only
    // its display, filled by update_receive_address_widget.
    receive_address_e->setReadOnly(true);
    auto* address_label =
        new HelpLabel(qtr("&Receiving address"),
                      qtr("Bitcoin Cash address where the payment should be received. Note that "
                          "each payment request uses a different Bitcoin Cash address."));
    address_label->setBuddy(receive_address_e);
    grid->addWidget(address_label, 0, 0);
    // A column span of -1 reaches to the last column of the grid, whatever the other rows add.
    grid->addWidget(receive_address_e, 0, 1, 1, -1);

    cash_account_e = new CashAccountLine(*this);
    cash_account_e->setObjectName("cash_account_e");
    auto* cash_account_label = new HelpLabel(
        qtr("Cash Accoun&t"),
        qtr("The Cash Account (if any) associated with this address. It doesn't get saved "
            "with the request, but it is shown here for your convenience.") +
            "\n\n" +
            qtr("You may use the Cash Accounts button to register a new Cash Account for this "
                "address."));
    cash_account_label->setBuddy(cash_account_e);
    grid->addWidget(cash_account_label, 1, 0);
    grid->addWidget(cash_account_e, 1, 1, 1, -1);

    receive_message_e = new QLineEdit();
    receive_message_e->setObjectName("receive_message_e");
    auto* message_label = new QLabel(qtr("&Description"));
    message_label->setBuddy(receive_message_e);
    grid->addWidget(message_label, 2, 0);
    grid->addWidget(receive_message_e, 2, 1, 1, -1);
    connect(receive_message_e, &QLineEdit::textChanged, this, [this] { update_receive_qr(); });

    receive_opreturn_e = new QLineEdit();
    receive_opreturn_e->setObjectName("receive_opreturn_e");
    receive_opreturn_rawhex_cb = new QCheckBox(qtr("Raw &hex script"));
    receive_opreturn_rawhex_cb->setToolTip(
        qtr("If unchecked, the textbox contents are UTF8-encoded into a single-push script: "
            "<tt>OP_RETURN PUSH &lt;text&gt;</tt>. If checked, the text contents will be "
            "interpreted as a raw hexadecimal script to be appended after the OP_RETURN opcode: "
            "<tt>OP_RETURN &lt;script&gt;</tt>."));
    receive_opreturn_label = new HelpLabel(
        qtr("&OP_RETURN"),
        qtr("You may optionally append an OP_RETURN message to the payment URI and/or QR you "
            "generate.") +
            "\n\n" +
            qtr("Note: Not all wallets yet support OP_RETURN parameters, so make sure the other "
                "party's wallet supports OP_RETURN URIs."));
    receive_opreturn_label->setBuddy(receive_opreturn_e);
    grid->addWidget(receive_opreturn_label, 3, 0);
    grid->addWidget(receive_opreturn_e, 3, 1, 1, 3);
    grid->addWidget(receive_opreturn_rawhex_cb, 3, 4, Qt::AlignLeft);
    connect(receive_opreturn_e, &QLineEdit::textChanged, this, [this] { update_receive_qr(); });
    // clicked fires for the user but not for setChecked, so code that sets the box must call
    // update_receive_qr itself, as set_receive_address and show_request_in_receive_form do.
    connect(receive_opreturn_rawhex_cb, &QCheckBox::clicked, this, [this] { update_receive_qr(); });
    // Visibility is more than looks here: receive_op_return ignores a hidden field, so with the
    // option off no OP_RETURN data gets into the URI or the saved request.
    const bool opreturn = json_truthy(config_->get("enable_opreturn", false));
    for (QWidget* x : std::initializer_list<QWidget*>{
             receive_opreturn_e, receive_opreturn_rawhex_cb, receive_opreturn_label})
        x->setVisible(opreturn);

    // The decimal point is passed as a callback, so the field can ask for the unit in force
    // instead of keeping the one from when the tab was built.
    receive_amount_e = new BTCAmountEdit([this] { return get_decimal_point(); });
    receive_amount_e->setObjectName("receive_amount_e");
    auto* amount_label = new QLabel(qtr("Requested &amount"));
    amount_label->setBuddy(receive_amount_e);
    grid->addWidget(amount_label, 4, 0);
    grid->addWidget(receive_amount_e, 4, 1);
    // fx() can be null, in which case the currency name is empty and the field stays hidden.
    fiat_receive_e =
        new AmountEdit([this] { return fx() ? qstr(fx()->get_currency()) : QString(); });
    fiat_receive_e->setObjectName("fiat_receive_e");
    fiat_receive_e->setVisible(fx() && fx()->is_enabled());
    grid->addWidget(fiat_receive_e, 4, 2, Qt::AlignLeft);
    connect_fields(this, receive_amount_e, fiat_receive_e, nullptr);
    // Only the bitcoin field feeds the QR code, because receive_amount reads that one and never
    // the fiat field.
    connect(receive_amount_e, &QLineEdit::textChanged, this, [this] { update_receive_qr(); });

    expires_combo = new QComboBox();
    expires_combo->setObjectName("expires_combo");
    // Rows are added in the order of expiration_values(), and save_payment_request uses the row
    // number as an index into that table. Sorting or inserting rows here alone would save the
    // wrong expiry.
    for (const auto& [label, seconds] : expiration_values())
        expires_combo->addItem(qtr(label));
    // Starts on the last entry: with four entries, index 3. An empty table would give -1, which
    // means no selection and is later read as no expiry.
    expires_combo->setCurrentIndex(int(expiration_values().size()) - 1);
    expires_combo->setFixedWidth(receive_amount_e->width());
    auto* expires_help = new HelpLabel(
        qtr("Request &expires"),
        qtr("Expiration date of your request.") + " " +
            qtr("This information is seen by the recipient if you send them a signed payment "
                "request.") +
            "\n\n" +
            qtr("Expired requests have to be deleted manually from your list, in order to free "
                "the corresponding Bitcoin Cash addresses.") +
            "\n\n" +
            qtr("The Bitcoin Cash address never expires and will always be part of this Zelvar "
                "wallet."));
    expires_help->setBuddy(expires_combo);
    grid->addWidget(expires_help, 5, 0);
    grid->addWidget(expires_combo, 5, 1);
    // Shares grid cell (5, 1) with expires_combo, so just one of the two may be visible: the combo
    // while a new request is written, this read-only text while a saved one is shown. Code that
    // shows one must hide the other.
    expires_label = new QLineEdit();
    expires_label->setReadOnly(true);
    expires_label->hide();
    grid->addWidget(expires_label, 5, 1);

    save_request_button = new QPushButton(qtr("&Save"));
    save_request_button->setObjectName("save_request_button");
    connect(save_request_button, &QPushButton::clicked, this, [this] { save_payment_request(); });
    new_request_button = new QPushButton(qtr("&Clear"));
    new_request_button->setObjectName("new_request_button");
    connect(new_request_button, &QPushButton::clicked, this, [this] { new_payment_request(); });
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(save_request_button);
    buttons->addWidget(new_request_button);
    buttons->addStretch(1);
    grid->addLayout(buttons, 6, 2, 1, -1);

    receive_qr = new QRCodeWidget(std::nullopt, 200);
    receive_qr->setObjectName("receive_qr");
    receive_qr->setCursor(Qt::PointingHandCursor);
    receive_qr->setToolTip(qtr("Receive request QR code (click for details)"));
    receive_qr->installEventFilter(new ClickFilter(receive_qr, [this] { show_qr_window(); }));
    auto* copy_uri = new QPushButton(qtr("Copy &URI"));
    copy_uri->setObjectName("copy_uri_button");
    copy_uri->setToolTip(qtr("Click to copy the receive request URI to the clipboard"));
    connect(copy_uri, &QPushButton::clicked, this, [this, copy_uri] {
        // Copies what the QR widget holds instead of building the URI anew, so the clipboard
        // matches the code on screen. Without data it copies an empty string.
        copy_to_clipboard(receive_qr->data().value_or(QString()),
                          qtr("Receive request URI copied to clipboard"), copy_uri);
    });

    auto* qr_box = new QVBoxLayout();
    qr_box->addWidget(receive_qr);
    qr_box->addWidget(copy_uri);
    qr_box->addStretch(1);
    auto* top = new QHBoxLayout();
    top->addLayout(grid);
    top->addLayout(qr_box);

    receive_requests_label = new QLabel(qtr("Re&quests"));
    receive_requests_label->setBuddy(request_list);
    auto* vbox = new QVBoxLayout(w);
    vbox->addLayout(top);
    vbox->addWidget(receive_requests_label);
    vbox->addWidget(request_list, 1);
    // Takes the space while the request list is hidden, so the form keeps its rows together.
    vbox->addStretch(0);
    return w;
}

// ---------------------------------------------------------------------------------------------
// The form

std::optional<int64_t> MavrinWindow::receive_amount() const {
    // The pointer is tested because the amount can be asked for before the tab is built. An empty
    // result means that no amount was entered, which differs from an amount of 0.
    return receive_amount_e ? receive_amount_e->get_amount() : std::nullopt;
}

// Returns the text and whether it is raw hex. Typing " hello " with the box unchecked gives
// {"hello", false}; the hex itself is not checked here.
std::optional<std::pair<std::string, bool>> MavrinWindow::receive_op_return() const {
    // isHidden is true only when the field itself was hidden. isVisible would also be false while
    // another tab is in front, and the OP_RETURN data would then drop out of the request.
    if (!receive_opreturn_e || receive_opreturn_e->isHidden())
        return std::nullopt;
    const QString text = receive_opreturn_e->text().trimmed();
    // Text made of spaces alone counts as no OP_RETURN at all.
    if (text.isEmpty())
        return std::nullopt;
    return std::pair{text.toStdString(), receive_opreturn_rawhex_cb->isChecked()};
}

// Starts an empty form for the address. Use receive_at instead when the description, amount and
// OP_RETURN text should survive the change.
void MavrinWindow::set_receive_address(const Address& address) {
    // Set before the fields are cleared, because each clear that changes a text runs
    // update_receive_qr, which should already work with the new address.
    receive_address = address;
    receive_message_e->clear();
    receive_opreturn_rawhex_cb->setChecked(false);
    receive_opreturn_e->clear();
    receive_amount_e->setAmount(std::nullopt);
    update_receive_address_widget();
    // Still needed after the clears above: fields that were empty already send no textChanged, and
    // the QR code would keep the former address. With everything empty this also disables Save.
    update_receive_qr();
}

std::optional<Address> MavrinWindow::receive_form_address() const { return receive_address; }

void MavrinWindow::show_requests_caption(bool shown) {
    // The caption label exists only once the tab has been built, so an earlier call does nothing.
    if (receive_requests_label)
        receive_requests_label->setVisible(shown);
}

// Copies receive_address to the screen, so callers assign it first. It does not touch the QR code;
// they call update_receive_qr separately.
void MavrinWindow::update_receive_address_widget() {
    receive_address_e->setText(receive_address ? qstr(receive_address->to_full_ui_string())
                                               : QString());
    if (cash_account_e)
        cash_account_e->set_cash_acct();
}

void MavrinWindow::receive_at(const Address& address) {
    // Assigned before the tab is brought to the front, and the widgets follow. The fields keep
    // what was typed, so the QR code now asks for the same payment at the new address.
    receive_address = address;
    show_receive_tab();
    update_receive_address_widget();
    update_receive_qr();
}

void MavrinWindow::show_receive_tab() { tabs->setCurrentWidget(receive_tab); }
void MavrinWindow::show_send_tab() { tabs->setCurrentWidget(send_tab); }

void MavrinWindow::clear_receive_tab() {
    // Leaves the view of a saved request: the expiry can be chosen again and no row stays
    // selected.
    expires_combo->show();
    expires_label->hide();
    request_list->setCurrentItem(nullptr);
    // Frozen addresses are not accepted, so there may be none to offer. The form's address is then
    // reset and its field goes blank.
    const auto address = wallet_->get_receiving_address(/*frozen_ok=*/false);
    if (address)
        set_receive_address(*address);
    else {
        receive_address.reset();
        update_receive_address_widget();
        update_receive_qr();
    }
}

// Fills the form from a saved request. The address goes first, because the text changes below each
// rebuild the QR code from whatever the form holds at that moment.
void MavrinWindow::show_request_in_receive_form(const ReceiveFormState& state) {
    receive_address = state.address;
    update_receive_address_widget();
    receive_message_e->setText(state.label);
    receive_opreturn_rawhex_cb->setChecked(state.opreturn_raw);
    receive_opreturn_e->setText(state.opreturn_text);
    // An amount of 0 stands for a request without one and leaves the field empty, so the URI gets
    // no amount; 5000 is shown as an amount of 5000.
    receive_amount_e->setAmount(state.amount > 0 ? std::optional<int64_t>(state.amount)
                                                 : std::nullopt);
    expires_combo->hide();
    expires_label->show();
    expires_label->setText(state.expires_text);
    update_receive_qr();
    // Must stay last: update_receive_qr enables Save whenever there is an amount or description.
    // The request is already stored, so the button stays off until the user edits a field, which
    // enables it again.
    save_request_button->setEnabled(false);
}

// The single place that turns the form into a URI. Field edits and address changes all end here,
// and it also sets the Save button and feeds the detached window, so these cannot drift apart.
void MavrinWindow::update_receive_qr() {
    if (!receive_address)
        return;
    const auto amount = receive_amount();
    const std::string message = receive_message_e->text().toStdString();
    // The same condition that save_payment_request checks: an amount or a description is required,
    // while OP_RETURN data alone is not enough.
    save_request_button->setEnabled(amount.has_value() || !message.empty());
    const auto op_return = receive_op_return();
    std::string uri;
    // With legacy addresses and nothing else filled in, the code holds the bare address. One
    // filled field, or another address format, switches to a full URI.
    if (Address::FMT_UI == Address::FMT_LEGACY && !op_return && !amount && message.empty())
        uri = receive_address->to_ui_string();
    else
        uri = create_URI(*receive_address, amount, message,
                         op_return && !op_return->second ? op_return->first : "",
                         op_return && op_return->second ? op_return->first : "");
    receive_qr->setData(qstr(uri));
    if (qr_window && qr_window->isVisible()) {
        std::optional<QString> text, raw;
        // The conditional picks the variable to assign to, so at most one of text and raw is set.
        if (op_return)
            (op_return->second ? raw : text) = qstr(op_return->first);
        // The window takes a plain number, so a missing amount is passed as 0.
        qr_window->set_content(*this, qstr(receive_address->to_ui_string()), amount.value_or(0),
                               qstr(message), qstr(uri), text, raw);
    }
}

void MavrinWindow::show_qr_window() {
    // Created on first use and kept while open, so further clicks on the QR code bring the same
    // window forward.
    if (!qr_window) {
        qr_window = new QR_Window();
        // Closing destroys the window instead of hiding it. The destroyed handler below clears the
        // pointer, and the next click builds a new one.
        qr_window->setAttribute(Qt::WA_DeleteOnClose);
        connect(qr_window.data(), &QObject::destroyed, this, [this] {
            qr_window.clear();
            print_error("QR Window destroyed.");
        });
    }
    // Refreshed before it shows: update_receive_qr only feeds a visible window.
    qr_window->show();
    update_receive_qr();
    // show() does not bring a minimized window back, so it is restored explicitly before it is
    // raised.
    if (qr_window->isMinimized())
        qr_window->showNormal();
    qr_window->raise();
    qr_window->activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Requests

void MavrinWindow::new_payment_request() {
    // Tries an unused address first. Only when there is none does the wallet kind matter: a
    // deterministic wallet may derive a further one, others have to reuse an existing address.
    std::optional<Address> address = wallet_->get_unused_address(false, /*frozen_ok=*/false);
    if (!address) {
        if (!wallet_->is_deterministic()) {
            show_message(qtr("No more addresses in your wallet.") + " " +
                         qtr("You are using a non-deterministic wallet, which cannot create new "
                             "addresses.") +
                         " " +
                         qtr("If you want to create new addresses, use a deterministic wallet "
                             "instead."));
            // Falls back to an address the wallet already has, after the user was told why it is
            // not a new one.
            address = wallet_->get_receiving_address(false);
        } else {
            const QString msg =
                qtr("Warning: The next address will not be recovered automatically if you "
                    "restore your wallet from seed; you may need to add it manually.") +
                "\n\n" +
                qtr("This occurs because you have too many unused addresses in your wallet. To "
                    "avoid this situation, use the existing addresses first.") +
                "\n\n" + qtr("Create anyway?");
            // Declining returns before anything is reset, so the form keeps its address and text.
            if (!question(msg).yes)
                return;
            address = derive_receiving_address(*wallet_);
        }
    }
    // With no address from any of the paths above, the fields keep their contents and only the
    // expiry row and the list selection are reset.
    if (address)
        set_receive_address(*address);
    expires_combo->show();
    expires_label->hide();
    request_list->setCurrentItem(nullptr);
    receive_message_e->setFocus(Qt::OtherFocusReason);
}

void MavrinWindow::save_payment_request() {
    if (!receive_address) {
        show_error(qtr("No receiving address"));
        return;
    }
    const auto amount = receive_amount();
    const std::string message = receive_message_e->text().toStdString();
    // Repeats the Save button's condition so that the method holds the rule by itself, whoever
    // calls it.
    if (!amount && message.empty()) {
        show_error(qtr("No message or amount"));
        return;
    }
    const int index = expires_combo->currentIndex();
    std::optional<int64_t> expiration;
    // currentIndex is -1 when nothing is selected, and the cast to size_t is made only after that
    // is ruled out. An entry without a number of seconds leaves expiration empty, so the request
    // has no expiry.
    if (index >= 0 && size_t(index) < expiration_values().size())
        if (const auto& s = expiration_values()[size_t(index)].second)
            expiration = *s;
    RequestExtras extras;
    // Fills just one of the two extras, following the Raw hex box in the same way as
    // update_receive_qr does for the URI.
    if (const auto op_return = receive_op_return())
        (op_return->second ? extras.op_return_raw : extras.op_return) = op_return->first;
    // Making and storing the request can both throw. The error is shown and the form stays as
    // typed, so the user can correct it and save again.
    try {
        const receive_request req =
            wallet_->make_payment_request(*receive_address, amount, message, expiration, extras);
        wallet_->add_payment_request(req, *config_);
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    // A copy, because the list calls below can load a request into the form and so assign
    // receive_address while the address is still in use.
    const Address saved = *receive_address;
    // Signs the request already stored, before the list is redrawn so that its row can reflect the
    // signature. If signing is skipped, cancelled or fails, the request stays saved without one.
    sign_payment_request(saved);
    request_list->update();
    // The form now shows the saved request, as a click on its row would.
    request_list->select_item_by_address(saved);
    address_list->update();
    // Comes after the list calls, since any update_receive_qr they cause would enable the button
    // again.
    save_request_button->setEnabled(false);
}

void MavrinWindow::sign_payment_request(const Address& address) {
    const json alias = config_->get("alias", "");
    // The type is tested first because reading a non-string JSON value as a string throws. No
    // alias, or one without alias_info, means there is nothing to sign with, which is not an
    // error.
    if (!alias.is_string() || alias.get<std::string>().empty() || !alias_info)
        return;
    const Address& alias_addr = std::get<0>(*alias_info);
    // The signature is made with the alias address, so that address has to belong to this wallet.
    if (!wallet_->is_mine(alias_addr))
        return;
    // A wallet without a password signs at once; with one, its own prompt asks.
    std::optional<std::string> password;
    if (wallet_->has_password()) {
        const auto answer = password_dialog(qtr("This payment request will be signed.") + "\n" +
                                            qtr("Please enter your password"));
        // Cancelling or leaving the password empty skips signing without a message.
        if (!answer || answer->isEmpty())
            return;
        password = answer->toStdString();
    }
    try {
        wallet_->sign_payment_request(address, alias.get<std::string>(), alias_addr, password);
    } catch (const std::exception& e) {
        print_error("sign_payment_request:", e.what());
        const QString text = QString::fromUtf8(e.what());
        // Some exceptions carry no text. The name of their actual type is shown then, as e is a
        // reference and typeid looks through it, so the error box is never blank.
        show_error(text.isEmpty() ? qstr(boost::core::demangle(typeid(e).name())) : text);
    }
}

// The wallet is changed first because both lists are redrawn from it. The form is cleared last, as
// it may still show the deleted request.
void MavrinWindow::delete_payment_request(const Address& address) {
    wallet_->remove_payment_request(address, *config_);
    request_list->update();
    address_list->update();
    clear_receive_tab();
}

QString MavrinWindow::get_request_URI(const Address& address) {
    const auto req = wallet_->get_payment_request(address, *config_);
    if (!req)
        return {};
    // The description comes from the wallet's label for the address, looked up by its storage
    // string; without a label it is empty. An address without a request gave an empty URI above.
    return qstr(core::saved_request_uri(
        *req, wallet_->get_label_text(address.to_storage_string()).value_or("")));
}

void MavrinWindow::export_payment_request(const Address& address) {
    const auto req = wallet_->get_payment_request(address, *config_);
    if (!req)
        return;
    bytes message;
    try {
        // Serialized before the file dialog opens, so a request that cannot be exported is
        // reported before the user picks a name.
        message = paymentrequest::serialize_request(wallet_->serialize_request(*req));
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    // The id only suggests a file name: "a1b2" gives "a1b2.bip70", and a request without an id
    // gives ".bip70".
    const std::string id = req->data.value("id", std::string());
    const QString name = getSaveFileName(qtr("Select where to save your payment request"),
                                         qstr(id) + ".bip70", "*.bip70");
    // An empty name means that the dialog was cancelled.
    if (name.isEmpty())
        return;
    try {
        // The atomic write replaces the target as a whole, so a failure midway does not leave half
        // a request under the chosen name.
        write_file_atomic(std::filesystem::path(name.toStdString()), byte_span(message),
                          FileMode::from_umask);
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    show_message(qtr("Request saved successfully"));
}

void MavrinWindow::view_and_paste(const QString& title, const QString& msg, const QString& data) {
    // The dialog lives on the stack and exec() blocks until it closes, so pr_e outlives every
    // click on the copy button, whose callback reads the text at that moment.
    WindowModalDialog dialog(this, title);
    auto* vbox = new QVBoxLayout(&dialog);
    auto* label = new QLabel(msg);
    label->setWordWrap(true);
    vbox->addWidget(label);
    auto* pr_e = new ShowQRTextEdit(data);
    vbox->addWidget(pr_e);
    vbox->addLayout(Buttons({new CopyCloseButton([pr_e] { return pr_e->text(); }, &dialog)}));
    dialog.exec();
}

// ---------------------------------------------------------------------------------------------
// Used addresses

void MavrinWindow::do_check_and_reset_receive_address() {
    if (cleaned_up_ || !wallet_->use_change())
        return;
    // The order matters, as the first test guards the later dereferences. A frozen address is
    // always replaced, a used one only if no request is saved for it: after a payment to an
    // address with a saved request, the form keeps showing that request's address.
    const bool replace =
        !receive_address || wallet_->is_frozen(*receive_address) ||
        (wallet_->has_history(*receive_address) && !wallet_->has_payment_request(*receive_address));
    if (!replace)
        return;
    std::optional<Address> address = wallet_->get_unused_address(false, /*frozen_ok=*/false);
    // Derives a further address without asking, unlike new_payment_request, as this check is
    // started by network events and not by the user.
    if (!address)
        address = wallet_->is_deterministic() ? derive_receiving_address(*wallet_)
                                              : wallet_->get_receiving_address(false);
    if (!address)
        return;
    // Only the address changes. set_receive_address would also wipe a description or amount that
    // the user is typing.
    receive_address = address;
    update_receive_address_widget();
    update_receive_qr();
}

void MavrinWindow::check_and_reset_receive_address_if_needed() { check_receive_address_limiter_(); }

} // namespace zelvar::qt
