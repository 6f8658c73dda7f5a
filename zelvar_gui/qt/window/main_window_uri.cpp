// Payments that reach the Send tab from outside: payment URIs, fetched and stored payment
// requests (invoices) with their details dialog, and Help > Donate to Server.

#include <algorithm>

#include <QCheckBox>
#include <QPushButton>
#include <QTabWidget>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/chain/networks.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/payment_uri.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/donation.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/invoice_dialog.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt {

namespace {

QString joined(const std::vector<std::string>& keys) {
    QStringList l;
    for (const std::string& k : keys)
        l << qstr(k);
    return l.join(", ");
}

} // namespace

// Run this once per window: a second run would connect the slots again, and each signal would then
// handle a request twice. The two signals are emitted from the GUI-thread half of
// verify_and_deliver.
void MavrinWindow::connect_send_flow_actions() {
    connect(this, &MavrinWindow::payment_request_ok_signal, this,
            &MavrinWindow::payment_request_ok);
    connect(this, &MavrinWindow::payment_request_error_signal, this,
            &MavrinWindow::payment_request_error);
    if (auto it = pending_actions.find("donate"); it != pending_actions.end()) {
        it->second->setEnabled(true);
        connect(it->second, &QAction::triggered, this, [this] { donate_to_server(); });
    }
}

// ---------------------------------------------------------------------------------------------
// Payment URIs

void MavrinWindow::pay_to_URI(const QString& uri) {
    // An empty URI leaves the form and the payment in progress untouched.
    if (uri.isEmpty())
        return;
    // The callbacks below can outlive this window, so they hold a QPointer to it and their own
    // share of the contacts instead of a bare `this`.
    QPointer<MavrinWindow> self(this);
    std::shared_ptr<Contacts> request_contacts = contacts;
    // The payment this URI begins, known once the URI parsed; read on the GUI thread only.
    auto generation = std::make_shared<uint64_t>(0);
    OnPr on_request = [self, request_contacts, generation](std::shared_ptr<PaymentRequest> pr) {
        verify_and_deliver(self, request_contacts, std::move(pr), generation);
    };
    OnExc on_exc = [self, generation](std::exception_ptr e) {
        if (self && *generation == self->payment_generation_)
            self->drop_failed_request(e);
    };
    // Ignored extra parameters still leave a usable result in the warning, so that case goes on.
    // The other failures return before the form is cleared or a new payment number is drawn, so a
    // refused URI does not disturb a payment already under way.
    parsed_uri out;
    std::vector<std::string> extra_keys;
    try {
        out = parse_URI(sstr(uri), on_request, nullptr, true, on_exc);
    } catch (const ExtraParametersInURIWarning& w) {
        out = w.result;
        extra_keys = w.keys;
    } catch (const BadURIParameter& e) {
        QString extra_info;
        if (e.error && !e.error->empty())
            extra_info = "\n\n" + qstr(*e.error);
        show_error(qtr("Bad parameter: {bad_param_name}{extra_info}")
                       .replace("{bad_param_name}", qstr(e.parameter))
                       .replace("{extra_info}", extra_info));
        return;
    } catch (const DuplicateKeyInURIError& e) {
        show_error(QString::fromUtf8(e.what()) + ":\n\n" + joined(e.keys));
        return;
    } catch (const std::exception& e) {
        show_error(qtr("Invalid bitcoincash URI:") + "\n\n" + QString::fromUtf8(e.what()));
        return;
    }
    // What is shown must be what is paid: a request held or awaited belongs to an earlier
    // payment, and its memo and amount with it.
    if (holds_payment_request())
        do_clear();
    *generation = ++payment_generation_;
    // A URI counts as a request when it has a non-empty `r`, or both a name and a signature. A
    // name alone, or an empty `r`, is handled as a plain payment below.
    const bool is_request = (out.r && !out.r->empty()) || (out.name && out.sig);
    // The fetch has started: the form waits for it before any box can run its event loop, so
    // that a request answered meanwhile is not overwritten by "please wait...".
    if (is_request)
        prepare_for_payment_request();
    if (!extra_keys.empty()) {
        const QString head = extra_keys.size() > 1 ? qtr("Extra parameters in URI were ignored:")
                                                   : qtr("Extra parameter in URI was ignored:");
        show_warning(head + "\n\n" + joined(extra_keys));
    }
    // A request stops after this: its fields are filled later by payment_request_ok, and writing
    // the URI's own values now would replace the waiting text.
    show_send_tab();
    if (is_request)
        return;

    // The scheme is what precedes the first colon, in lower case: "ABC:xyz" gives "abc". Without a
    // colon, find returns npos and min turns that into the whole text.
    const std::string text = sstr(uri);
    const std::string scheme = ascii_lower(text.substr(0, std::min(text.find(':'), text.size())));
    const std::vector<std::string> schemes = parseable_schemes();
    const bool parseable = std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
    // The label stands in only when the message is absent; a message that is present but empty is
    // still the one used.
    const std::optional<std::string> message = out.message ? out.message : out.label;
    // A parseable scheme without an address empties the recipient field, so the URI's own text
    // does not stay there as if it were a recipient.
    if (out.address || parseable)
        payto_e->setText(qstr(out.address.value_or("")));
    if (message)
        message_e->setText(qstr(*message));
    if (out.amount) {
        // textEdited is the signal Qt uses for typing by the user. Emitting it by hand makes its
        // listeners treat this amount as a typed one.
        amount_e->setAmount(*out.amount);
        emit amount_e->textEdited("");
    }
    auto show_opreturn = [this](bool visible) {
        for (QWidget* widget :
             {static_cast<QWidget*>(message_opreturn_e), static_cast<QWidget*>(opreturn_rawhex_cb),
              static_cast<QWidget*>(opreturn_label)})
            widget->setVisible(visible);
    };
    // The text form wins if a URI carries both. The check box tells the two apart: clear for plain
    // text, set for raw hex.
    if (out.op_return) {
        message_opreturn_e->setText(qstr(*out.op_return));
        show_opreturn(true);
        opreturn_rawhex_cb->setChecked(false);
    } else if (out.op_return_raw) {
        // An empty value is an OP_RETURN without data.
        message_opreturn_e->setText(out.op_return_raw->empty() ? QString("empty")
                                                               : qstr(*out.op_return_raw));
        show_opreturn(true);
        opreturn_rawhex_cb->setChecked(true);
    } else if (!json_truthy(config_->get("enable_opreturn", false))) {
        // With neither form in the URI, the row is hidden only while the setting is off, which is
        // also its default.
        message_opreturn_e->setText({});
        show_opreturn(false);
    }
    // Unless forced, PayToEdit::resolve does nothing while the recipient field has the focus, so
    // the focus moves on for an account name that has yet to be resolved.
    if (out.address && scheme == "cashacct")
        message_e->setFocus();
}

// ---------------------------------------------------------------------------------------------
// Payment requests

void MavrinWindow::on_pr(std::shared_ptr<PaymentRequest> request) {
    // The request belongs to the payment current at this moment, so its number is read now. No new
    // number is drawn, and a payment begun during verification makes the result stale.
    verify_and_deliver(QPointer<MavrinWindow>(this), contacts, std::move(request),
                       std::make_shared<const uint64_t>(payment_generation_.load()));
}

// Verification runs on the calling thread, and everything that touches the window waits for the
// posted lambda. That is why the window comes as a QPointer and the contacts as a separate
// argument.
void MavrinWindow::verify_and_deliver(QPointer<MavrinWindow> window,
                                      std::shared_ptr<Contacts> contacts,
                                      std::shared_ptr<PaymentRequest> pr,
                                      std::shared_ptr<const uint64_t> generation) {
    bool ok = false;
    std::exception_ptr failure;
    try {
        // Missing contacts count as a failed verification. A thrown exception is kept apart from a
        // plain false because the two take different paths below.
        ok = contacts && pr->verify(*contacts);
    } catch (...) {
        failure = std::current_exception();
    }
    // The number is read here and not earlier, since pay_to_URI fills it in only after parsing. If
    // this request belongs to payment 5 and another URI has since drawn 6, the result is dropped.
    do_in_main_thread([window, pr, ok, failure, generation] {
        if (!window || *generation != window->payment_generation_)
            return;
        if (failure) {
            window->drop_failed_request(failure);
            return;
        }
        // The request is stored even when verification failed, because payment_request_error takes
        // the error text from it.
        window->payment_request = pr;
        if (ok)
            emit window->payment_request_ok_signal();
        else
            emit window->payment_request_error_signal();
    });
}

// Both tests are needed: while a request is awaited only `is_pr` is set, and `payment_request`
// stays null until the answer arrives.
bool MavrinWindow::holds_payment_request() const { return payment_request || payto_e->is_pr; }

void MavrinWindow::drop_failed_request(std::exception_ptr failure) {
    // The form was frozen for the request: it is given back before the box, which runs an
    // event loop in which another payment may already reach the form.
    do_clear();
    on_error(failure);
}

// Locks the form until the request is verified, since recipient, amount and memo will all come
// from it. The result is true in every case.
bool MavrinWindow::prepare_for_payment_request() {
    show_send_tab();
    // This must precede the setText below: the text change runs PayToEdit::check_text, which would
    // otherwise parse "please wait..." as a recipient.
    payto_e->is_pr = true;
    payto_e->setFrozen(true);
    amount_e->setFrozen(true);
    message_e->setFrozen(true);
    max_button->setDisabled(true);
    payto_e->setText(qtr("please wait..."));
    return true;
}

void MavrinWindow::payment_request_ok() {
    // The local share keeps the request alive to the end of the method, even if the member is
    // reset on the way.
    const std::shared_ptr<PaymentRequest> pr = payment_request;
    if (!pr)
        return;
    // Stays empty without an invoice store or when add returns no key. An empty status never
    // equals PR_PAID, so the payment then proceeds.
    std::optional<int> status;
    if (invoices)
        if (const std::optional<std::string> key = invoices->add(pr))
            status = invoices->get_status(*key);
    invoice_list->update();
    if (status == PR_PAID) {
        show_message(qtr("invoice already paid"));
        do_clear();
        payment_request.reset();
        return;
    }
    // Set again because a request that comes through on_pr has not necessarily passed
    // prepare_for_payment_request. It has to be true before the text is written, or the lines
    // would be parsed as typed recipients.
    payto_e->is_pr = true;
    if (!pr->has_expired())
        payto_e->setGreen();
    else
        payto_e->setExpired();
    // Every output of a request with several is listed, so that the user sees each address
    // that receives money, whatever the requestor says it is.
    QStringList payto_lines{qstr(pr->get_requestor().value_or(""))};
    // A request with one output shows the requestor alone; one with two outputs gives three lines,
    // the requestor and then an address and amount for each.
    if (const std::vector<TxOutput> outputs = pr->get_outputs(); outputs.size() > 1)
        for (const TxOutput& o : outputs)
            payto_lines << qstr(to_ui_string(o.destination)) + ", " +
                               qstr(format_satoshis_plain(o.value, decimal_point));
    payto_e->setText(payto_lines.join('\n'));
    amount_e->setText(qstr(format_satoshis_plain(pr->get_amount(), decimal_point)));
    message_e->setText(qstr(pr->get_memo()));
    emit amount_e->textEdited("");
}

void MavrinWindow::payment_request_error() {
    // The text is copied out first, since the reset on the next line may free the request that
    // holds it.
    const std::string request_error =
        payment_request ? payment_request->error.value_or("") : std::string();
    payment_request.reset();
    print_error("PaymentRequest error:", request_error);
    MsgBoxOptions options;
    // The error may quote text from the request, so it is shown as plain text and not interpreted
    // as markup.
    options.rich_text = false;
    options.detail_text = qstr(request_error);
    show_error(qtr("There was an error processing the payment request"), nullptr, {}, options);
    do_clear();
}

// ---------------------------------------------------------------------------------------------
// Invoices

void MavrinWindow::verify_invoice(std::shared_ptr<PaymentRequest> pr,
                                  std::function<void(MavrinWindow&, bool ok)> then) {
    // The copy is checked: the invoice list reads the stored request meanwhile.
    std::shared_ptr<PaymentRequest> copy = pr->clone();
    // The lambda owns all it needs, so the check can run on the wallet's thread without reaching
    // into the window.
    auto task = [self = QPointer<MavrinWindow>(this), contacts = contacts, copy, pr,
                 then = std::move(then)] {
        bool ok = false;
        try {
            ok = contacts && copy->verify(*contacts);
        } catch (const std::exception& e) {
            // An exception becomes an ordinary failure: `ok` stays false and the text travels back
            // with the copy.
            copy->error = e.what();
        }
        // The stored request is changed only here, back on the GUI thread, and before `then` runs,
        // so that `then` sees the fresh error and requestor.
        post_to_gui<MavrinWindow>(self, [copy, pr, ok, then](MavrinWindow& w) {
            pr->error = copy->error;
            pr->requestor = copy->requestor;
            then(w, ok);
        });
    };
    if (wallet_thread_)
        wallet_thread_->add(std::move(task));
}

void MavrinWindow::show_invoice(const std::string& key) {
    const InvoiceStore::Request pr = invoices ? invoices->get(key) : nullptr;
    if (!pr)
        return;
    // The outcome is ignored on purpose of the dialog: it opens for a failed request too, with the
    // error and requestor just refreshed.
    verify_invoice(pr, [pr](MavrinWindow& w, bool) { w.show_pr_details(pr); });
}

void MavrinWindow::show_pr_details(std::shared_ptr<PaymentRequest> pr) {
    InvoiceDialog d(*this, std::move(pr));
    // exec runs its own event loop and returns when the dialog closes, so `d` can live on the
    // stack.
    d.exec();
}

void MavrinWindow::do_pay_invoice(const std::string& key) {
    const InvoiceStore::Request pr = invoices ? invoices->get(key) : nullptr;
    if (!pr)
        return;
    // Drawing a new number makes answers still on their way for an earlier payment stale.
    const uint64_t generation = ++payment_generation_;
    payment_request = pr;
    prepare_for_payment_request();
    // Cleared before verify_invoice makes its clone, or an error from an earlier check would be
    // copied along with it.
    pr->error.reset();
    verify_invoice(pr, [pr, generation](MavrinWindow& w, bool ok) {
        // The number catches a newer payment; the pointer also catches a request that was reset or
        // replaced without a new number being drawn.
        if (w.payment_generation_ != generation || w.payment_request != pr)
            return;
        if (ok)
            w.payment_request_ok();
        else
            w.payment_request_error();
    });
}

void MavrinWindow::delete_invoice(const std::string& key) {
    if (invoices)
        invoices->remove(key);
    invoice_list->update();
}

// ---------------------------------------------------------------------------------------------
// Donate to Server

void MavrinWindow::donate_to_server() {
    if (warn_if_offline(this))
        return;
    std::vector<std::pair<std::string, Address>> plugin_results;
    for (auto& r : run_hook_multi(hooks::donation_address, *this))
        plugin_results.push_back(std::move(r));
    // The choices combine the connected server's own donation address with the addresses that
    // plugins returned through the hook.
    const std::vector<core::DonationChoice> choices = core::collect_donation_choices(
        network->get_parameters().host, network->get_donation_address(), plugin_results, net());
    if (choices.empty()) {
        show_error(qtr("No donation address for this server"));
        return;
    }
    size_t chosen = 0;
    // A single choice is taken without asking. A dismissed question or an index outside the list
    // ends the donation with the form unchanged.
    if (choices.size() > 1) {
        QStringList descriptions;
        for (const core::DonationChoice& c : choices)
            descriptions << qstr(c.description);
        const std::optional<int> index = query_choice(
            qtr("Please select which server you would like to donate to:"), descriptions, true);
        if (!index || *index < 0 || size_t(*index) >= choices.size())
            return;
        chosen = size_t(*index);
    }
    // Going through a URI gives a donation the same treatment as any other payment, including the
    // clearing of a request the form still holds.
    pay_to_URI(
        qstr(core::donation_uri(choices[chosen].address, choices[chosen].description, net())));
}

} // namespace zelvar::qt
