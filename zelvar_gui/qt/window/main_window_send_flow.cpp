// Send and Preview: the recipient checks, reading the form, building the transaction, the
// confirmation, signing on a worker and the broadcast (to the payee first when a payment request
// is being paid).

#include <iostream>
#include <variant>

#include <boost/stacktrace.hpp>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/send_checks.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_loading.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"

#include <QCheckBox>
#include <QPushButton>

namespace zelvar::qt {

namespace {

// Copies the field's lines from Qt strings to std::string, so that both recipient checks below run
// over the same snapshot of what was typed, one entry per line.
std::vector<std::string> payto_lines(const PayToEdit& payto) {
    std::vector<std::string> lines;
    for (const QString& line : payto.lines())
        lines.push_back(sstr(line));
    return lines;
}

// Shown by broadcast_transaction for a complete transaction whose fee can be worked out and is
// low; a transaction already flagged by do_send_resolved does not bring it up again.
QString low_fee_warning() {
    return qtr("Warning") + ": " +
           qtr("You're using a fee of less than 1.0 sats/B. It may take a very long time to "
               "confirm.");
}

// What the broadcast task brings back to the GUI thread.
struct BroadcastOutcome {
    // Decides between the "Payment sent" box and the error box, and is what the caller's callback
    // receives. It can be true while paid stays false: an ordinary send with no payment request
    // does just that.
    bool status = false;
    // The payee's acknowledgement text when there was one, otherwise the network's answer or the
    // reason nothing was sent.
    std::string message;
    // The payment request was paid (by the payee's acknowledgement or the network).
    bool paid = false;
    // The request expired before anything was sent.
    bool expired = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The checks before the form is read

namespace {

// False when the send must stop: a legacy script address may be the other chain's.
bool check_segwit(MavrinWindow& w, const SimpleConfig& config,
                  const std::vector<std::string>& lines) {
    // With the setting absent the check is on. Any truthy stored value turns it off, and then the
    // lines are not looked at.
    if (json_truthy(config.get("allow_legacy_p2sh", false)))
        return true;
    // Legacy script addresses are written the same way on both chains, so the text alone cannot
    // tell which one was meant. That is why a suspect stops the send instead of asking a question.
    const std::vector<std::string> suspects = core::segwit_suspects(lines, net());
    if (suspects.empty())
        return true;
    QString msg = suspects.size() > 1
                      ? qtr("Possible BTC Segwit addresses in 'Pay to' field. Please use CashAddr "
                            "format for p2sh addresses.")
                      : qtr("Possible BTC Segwit address in 'Pay to' field. Please use CashAddr "
                            "format for p2sh addresses.");
    msg += "\n\n";
    // Each suspect goes on its own line, so that in a pay-to-many list the user can find the
    // entries to rewrite. The last line break is trimmed before the box is shown.
    for (const std::string& s : suspects)
        msg += qstr(s) + "\n";
    MsgBoxOptions options;
    // The placeholder is filled with the first character of a legacy script address: 3 on the main
    // network, 2 on a test network.
    options.detail_text =
        qtr("Legacy '{prefix_char}...' p2sh address support in the Send tab is restricted by "
            "default in order to prevent inadvertently sending BCH to Segwit BTC addresses.")
            .replace("{prefix_char}", net().TESTNET ? "2" : "3") +
        "\n\n" +
        qtr("If you are an expert user, go to 'Preferences -> Transactions' to enable the use of "
            "legacy p2sh addresses in the Send tab.");
    w.show_error(msg.trimmed(), nullptr, {}, options);
    return false;
}

// Informs without stopping anything: it returns nothing, and do_send_resolved goes on to read the
// form however the box was closed. It runs after check_segwit, so a send that is refused there
// does not show this box as well.
void warn_legacy_address(MavrinWindow& w, SimpleConfig& config,
                         const std::vector<std::string>& lines) {
    if (!json_truthy(config.get("warn_legacy_address", true)))
        return;
    if (!core::first_legacy(lines, net()))
        return;
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = qtr("You are sending to a legacy address");
    spec.text = qtr("You are about to send BCH to a legacy address.") + "<br><br>" +
                qtr("Legacy addresses are deprecated for Bitcoin Cash (BCH), but they are used by "
                    "Bitcoin (BTC).");
    // The text holds br tags, which would be shown literally as plain text.
    spec.rich_text = true;
    spec.informative_text = qtr("Proceed if what you intend to do is to send BCH.");
    spec.detail_text = qtr("If you intend to send BTC, close the application and use a BTC wallet "
                           "instead. Zelvar is a BCH wallet, not a BTC wallet.");
    spec.checkbox_text = qtr("Never show this again");
    spec.checkbox_ischecked = false;
    const MsgBoxResult r = w.msg_box(spec);
    // A result without a checkbox state counts as not ticked. The setting is written just when the
    // box was ticked, so otherwise the warning returns at the next send to a legacy address.
    if (r.checked.value_or(false))
        config.set_key("warn_legacy_address", false);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading the form

std::optional<MavrinWindow::SendTabRead> MavrinWindow::read_send_tab() {
    // Turns the form into outputs, fee and coins. On each refusal the user has been told why, or
    // has just answered No, before nullopt is returned, so the caller simply stops. The expiry
    // test comes first because nothing else matters for a dead request.
    if (payment_request && payment_request->has_expired()) {
        show_error(qtr("Payment request has expired"));
        return std::nullopt;
    }
    SendTabRead r;
    r.description = message_e->text();
    const bool is_invoice = payment_request != nullptr;
    // A request's outputs are taken from the request itself and not from the text on screen, so
    // the line errors, the amount and the alias checks are skipped for it.
    if (payment_request) {
        for (const TxOutput& o : payment_request->get_outputs())
            r.outputs.push_back({o.type, o.destination, PaymentValue(o.value)});
    } else {
        // Paying the good lines of a list with bad ones would pay fewer outputs than meant.
        if (const std::vector<core::PayToError> errors = payto_e->get_errors(); !errors.empty()) {
            show_warning(qstr(core::invalid_lines_text(errors)).trimmed());
            return std::nullopt;
        }
        // With Max on, the amount is worked out when the transaction is built, so an empty amount
        // field is accepted further down.
        const bool max = max_button->isChecked();
        r.outputs = payto_e->get_outputs(max);
        // A recipient with neither Max nor an amount has nothing to be paid. For instance, an
        // address with an empty amount field stops here, while the same address with Max checked
        // passes.
        if (payto_e->get_recipient() && !max && !amount_e->get_amount()) {
            show_error(qtr("Invalid Amount"));
            return std::nullopt;
        }
        // An alias whose look-up could not be validated may name someone else's address, so the
        // user has to accept it explicitly; answering No leaves the form as it was.
        if (payto_e->is_alias && !payto_e->validated) {
            const QString alias = payto_e->toPlainText();
            const QString msg =
                qtr("WARNING: the alias \"{}\" could not be validated via an additional security "
                    "check, DNSSEC, and thus may not be correct.")
                    .replace("{}", alias) +
                "\n" + qtr("Do you wish to continue?");
            if (!question(msg).yes)
                return std::nullopt;
        }
    }
    // The data output is appended after the payment outputs, and for a payment request too. Only
    // the text is tested, not whether the field is shown, so whoever hides the field must also
    // empty it, as on_toggled_opreturn does.
    if (const QString op_return = message_opreturn_e->text(); !op_return.isEmpty()) {
        // Both builders report unusable text, such as bad hex, by throwing; the message is shown
        // and the send ends with the form untouched.
        try {
            const std::string text = sstr(op_return);
            const TxOutput o = opreturn_rawhex_cb->isChecked()
                                   ? OPReturn::output_for_rawhex(text)
                                   : OPReturn::output_for_stringdata(text);
            r.outputs.push_back({o.type, o.destination, PaymentValue(o.value)});
        } catch (const std::exception& e) {
            show_error(QString::fromUtf8(e.what()));
            return std::nullopt;
        }
    }
    // Tested after the data output was added, so a transaction carrying nothing but OP_RETURN data
    // is allowed with an empty 'Pay to' field.
    if (r.outputs.empty()) {
        show_error(qtr("No outputs"));
        return std::nullopt;
    }
    // The fee is the user's own if it was typed and is still there or still being typed. A fee
    // filled in by the preview does not count, and r.fee then stays unset so that the wallet picks
    // the fee.
    if (fee_e->isVisible() && fee_e->isModified() &&
        (!fee_e->text().isEmpty() || fee_e->hasFocus()))
        r.fee = fee_e->get_amount();
    // Coins are collected last, once the form is known to be usable, because get_coins runs
    // plug-in hooks and may redraw the list of chosen coins.
    r.coins = get_coins(is_invoice);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Send and Preview

void MavrinWindow::do_preview() { do_send(true); }

// Shared entry for Send and Preview. A plug-in can veto here before anything is read; when none
// answers, the send goes on.
void MavrinWindow::do_send(bool preview) {
    if (run_hook(hooks::abort_send, *this).value_or(false))
        return;
    // A name typed just before Send is read only once its look-up has answered.
    QPointer<MavrinWindow> self(this);
    // The answer may come after the window has closed, hence the guarded pointer. The preview flag
    // is carried along so that the later step knows which button was pressed.
    payto_e->resolve_for_send([self, preview] {
        if (self)
            self->do_send_resolved(preview);
    });
}

// The steps run from cheap to binding: recipient checks, form, unsigned transaction, then preview
// or confirmation, and signing last. Returning at any point before signing leaves the form filled,
// so the user can correct it and try again.
void MavrinWindow::do_send_resolved(bool preview) {
    const std::vector<std::string> lines = payto_lines(*payto_e);
    if (!check_segwit(*this, *config_, lines))
        return;
    warn_legacy_address(*this, *config_, lines);
    std::optional<SendTabRead> r = read_send_tab();
    if (!r)
        return;

    std::shared_ptr<Transaction> tx;
    // Handlers are tried in order, so the two expected cases must stand before the general one,
    // which also prints a stack trace to the console. In all three the message is shown and
    // nothing is signed.
    try {
        // Left empty unless the user fixed a fee, which tells the wallet to work one out from the
        // configuration.
        Abstract_Wallet::FeeArg fee;
        if (r->fee)
            fee = *r->fee;
        tx = wallet_->make_unsigned_transaction(r->coins, r->outputs, *config_, fee);
    } catch (const NotEnoughFunds& e) {
        show_message(QString::fromStdString(e.what()));
        return;
    } catch (const ExcessiveFee& e) {
        show_message(QString::fromStdString(e.what()));
        return;
    } catch (const std::exception& e) {
        std::cout << boost::stacktrace::stacktrace() << e.what() << std::endl;
        show_message(QString::fromUtf8(e.what()));
        return;
    }
    // Only the transaction of the sweep's own form is signed with the swept keys.
    if (tx_external_keypairs_.empty())
        sweep_shapes_.clear();
    else
        sweep_shapes_.insert(core::spend_shape(*tx));

    const QString description = r->description;
    // Preview ends here: no confirmation, no password and no signing, and the form is kept.
    if (preview) {
        show_transaction(tx, description);
        return;
    }

    core::ConfirmInputs in;
    // A request states its own amounts, so a checked Max button is not reported for it.
    in.max = max_button->isChecked() && !payment_request;
    in.form_outputs = r->outputs;
    in.output_value = tx->output_value();
    in.fee = tx->get_fee();
    in.size = tx->estimated_size();
    // A plug-in may charge something on top of the network fee; it is handed over separately so
    // that the confirmation can list it.
    if (auto extra = run_hook(hooks::get_tx_extra_fee, *wallet_, std::as_const(*tx)))
        in.extra_fee = extra->second;
    in.outputs = tx->outputs();
    if (payment_request)
        in.request_outputs = payment_request->get_outputs();
    in.amount_and_units = [this](int64_t v) { return sstr(format_amount_and_units(v)); };
    QStringList msg;
    for (const std::string& line : core::confirmation_lines(in))
        msg << qstr(line);
    // Marks the transaction so that broadcast_transaction does not ask about the low fee a second
    // time after this confirmation.
    if (core::is_low_fee(in.fee, in.size))
        tx->ephemeral.warned_low_fee_already = true;

    // Stays unset for a wallet without a password, and signing is then called with no password at
    // all. The password prompt doubles as the confirmation, so each path asks exactly once.
    std::optional<std::string> password;
    if (wallet_->has_password()) {
        msg << "" << qtr("Enter your password to proceed");
        const std::optional<QString> answer = password_dialog(msg.join("\n"), top_level_window());
        // An empty answer is treated like Cancel.
        if (!answer || answer->isEmpty())
            return;
        password = sstr(*answer);
    } else {
        msg << qtr("Proceed?");
        if (!question(msg.join("\n\n")).yes)
            return;
    }

    QPointer<MavrinWindow> self(this);
    // Signing goes on after this method has returned, so the lambda keeps its own hold on the
    // transaction and checks that the window still exists.
    sign_tx_with_password(
        tx,
        [self, tx, description](bool success) {
            if (!self || !success)
                return;
            // Signing can succeed and still leave signatures missing, as with a shared wallet.
            // Such a transaction is shown for passing on instead of being broadcast. The form is
            // cleared here because the broadcast, which otherwise clears it, does not happen.
            if (!tx->is_complete()) {
                self->show_transaction(tx, description);
                self->do_clear();
            } else {
                self->broadcast_transaction(tx, description);
            }
        },
        password);
}

// ---------------------------------------------------------------------------------------------
// Signing

void MavrinWindow::sign_tx(std::shared_ptr<Transaction> tx, std::function<void(bool)> callback,
                           std::function<void()> on_pw_cancel) {
    // The lambda borrows tx and callback by reference, so with_password has to call it before this
    // method returns.
    with_password(
        [&](const std::optional<std::string>& password) {
            sign_tx_with_password(tx, callback, password);
        },
        std::move(on_pw_cancel));
}

// Signs in place on a worker: the object the caller passed in is the one that gets the signatures.
// The callback receives true when the task ended without throwing, which does not mean the
// transaction is complete; callers test is_complete themselves.
void MavrinWindow::sign_tx_with_password(std::shared_ptr<Transaction> tx,
                                         std::function<void(bool)> callback,
                                         const std::optional<std::string>& password) {
    // Plug-ins see the transaction before the task is chosen and started, so they do not touch it
    // at the same time as the worker.
    run_hook(hooks::window_sign_tx, *this, *tx);
    std::function<void()> task;
    // Both conditions are needed: swept keys are held, and this transaction has the shape recorded
    // when the form built it. Any other transaction signed meanwhile takes the wallet's path.
    if (!tx_external_keypairs_.empty() && sweep_shapes_.count(core::spend_shape(*tx))) {
        // The keys are copied into the task, so clearing the form while the worker runs does not
        // take them away.
        task = [tx, keys = tx_external_keypairs_] {
            tx->sign(core::complete_swept_inputs(*tx, keys), true);
        };
    } else {
        // The task holds the wallet weakly while it waits and locks it just for the call, so a
        // queued signing does not by itself keep a closed wallet alive.
        std::weak_ptr<Abstract_Wallet> weak = wallet_;
        task = [tx, weak, password] {
            if (auto wallet = weak.lock())
                wallet->sign_transaction(*tx, password, true);
        };
    }
    QPointer<MavrinWindow> self(this);
    // The success branch does not check the window before calling back, so a callback that uses
    // the window must guard it, as the one in do_send_resolved does.
    new WaitingDialog(
        this, qtr("Signing transaction..."), std::move(task),
        [callback] {
            if (callback)
                callback(true);
        },
        [self, callback](const CapturedFailure& failure) {
            // The error is reported here, before the callback hears of the failure; the caller
            // need not show it again.
            if (self)
                self->on_error(failure.error);
            if (callback)
                callback(false);
        });
}

// ---------------------------------------------------------------------------------------------
// Broadcasting

bool MavrinWindow::warn_if_offline(QWidget* parent) {
    // The window's network view exists exactly when the daemon has a network.
    if (network)
        return false;
    // Tells the user, and the true result makes the caller give up.
    gui_object_->warn_if_no_network(parent);
    return true;
}

// May be called for any transaction, not just one from the form. The callback gets the result once
// the broadcast task has finished; the early returns below end without calling it.
void MavrinWindow::broadcast_transaction(std::shared_ptr<Transaction> tx, const QString& tx_desc,
                                         std::function<void(bool)> callback) {
    if (!tx)
        return;
    // An incomplete transaction has no final size to judge the fee by, and one already flagged at
    // confirmation is not asked about twice.
    if (tx->is_complete() && !tx->ephemeral.warned_low_fee_already) {
        std::optional<int64_t> fee;
        try {
            fee = tx->get_fee();
        } catch (const std::exception&) {
            // Inputs of unknown value: the fee is not known, nothing to warn about.
        }
        // serialize returns hex, two characters per byte: 450 characters make 225 bytes.
        const size_t size = tx->serialize().size() / 2;
        if (fee && core::is_low_fee(*fee, size) &&
            !question(low_fee_warning() + "\n\n" + qtr("Proceed?"), nullptr, qtr("Low Fee")).yes)
            return;
    }
    QPointer<QWidget> parent = top_level_window();
    if (warn_if_offline(parent))
        return;
    if (!network->is_connected()) {
        show_error(qtr("Not connected"), parent);
        return;
    }

    // The request being paid is taken now; the window lets go of it only on the GUI thread.
    std::shared_ptr<PaymentRequest> pr = payment_request;
    // The payee needs an address to send a refund to; the wallet's first receiving address is
    // used. It is read here, so the worker does not have to touch the wallet.
    std::optional<Address> refund;
    if (pr) {
        const std::vector<Address> receiving = wallet_->get_receiving_addresses();
        if (!receiving.empty())
            refund = receiving.front();
    }
    // A hold of its own keeps the network view alive for the worker even if the window lets go of
    // it during the broadcast.
    std::shared_ptr<NetworkView> net_view = network;
    // Runs off the GUI thread, so it captures values and shared pointers but not the window.
    // Everything the window has to know travels back in the BroadcastOutcome.
    auto task = [tx, pr, refund, net_view]() -> BroadcastOutcome {
        if (!pr) {
            auto [status, message] = net_view->broadcast_transaction(*tx);
            return {status, message, false, false};
        }
        // Checked again although read_send_tab did so: confirming, typing a password and signing
        // take time, and the request may have run out since.
        if (pr->has_expired())
            return {false, _("Payment request has expired"), false, true};
        // Without a refund address the request is not sent; the made-up failure goes through the
        // same test as a refusal, and nothing reaches the network.
        const auto [ack, ack_message] =
            refund ? pr->send_payment(tx->serialize(), *refund)
                   : std::pair<bool, std::string>{false, "no refund address"};
        // A payee that refused ends the payment; one without a payment address ("no url")
        // leaves it to the network.
        if (!ack && ack_message != "no url")
            return {false, ack_message, false, false};
        // The transaction goes to the network even after the payee accepted it. An acknowledgement
        // is enough for success: with ack true and a network failure the result is still paid,
        // with the payee's text. With "no url" the network alone decides.
        const auto [status, message] = net_view->broadcast_transaction(*tx);
        const bool ok = ack || status;
        return {ok, ack ? ack_message : message, ok, false};
    };
    // Both completion handlers can run after the window is gone, so neither captures it directly.
    QPointer<MavrinWindow> self(this);
    new WaitingDialog(
        parent ? parent.data() : this, qtr("Broadcasting transaction..."), std::move(task),
        [self, tx, tx_desc, callback, pr, parent](BroadcastOutcome outcome) {
            if (!self)
                return;
            QWidget* box_parent = parent ? parent.data() : self.data();
            // The form may hold another request by now. Comparing with pr makes sure that just the
            // request this task dealt with is dropped.
            if (outcome.expired && self->payment_request == pr)
                self->payment_request.reset();
            if (outcome.paid && pr) {
                if (const std::optional<std::string> txid = tx->txid())
                    if (self->invoices) {
                        // The invoice is marked as paid under the transaction's id and stored
                        // before the request is let go.
                        self->invoices->set_paid(pr, *txid);
                        self->invoices->save();
                    }
                if (self->payment_request == pr)
                    self->payment_request.reset();
            }
            if (outcome.status) {
                std::optional<std::string> link;
                // The label and the explorer link both need an id; without one the payment is
                // still reported as sent. An empty description leaves any existing label alone.
                if (const std::optional<std::string> txid = tx->txid()) {
                    if (!tx_desc.isEmpty())
                        self->wallet_->set_label(*txid, sstr(tx_desc));
                    link = BE_URL(*self->config_, "tx", *txid);
                }
                MsgBoxSpec spec;
                spec.icon = QMessageBox::Information;
                spec.parent = box_parent;
                spec.text = qtr("Payment sent.") + "\n" + qstr(outcome.message);
                // 'Copy link' is put first when there is a link, so index 0 means copy in that
                // case. Without a link index 0 is 'Ok', which is why the test below also checks
                // link.
                std::vector<MsgBoxButton> buttons;
                if (link)
                    buttons.push_back(qtr("Copy link"));
                buttons.push_back(qtr("Ok"));
                spec.buttons = buttons;
                spec.defaultButton = qtr("Ok");
                spec.escapeButton = qtr("Ok");
                const MsgBoxResult r = self->msg_box(spec);
                if (link && r.button == 0)
                    self->copy_to_clipboard(
                        qstr(*link), qtr("Block explorer link copied to clipboard"), box_parent);
                // Done after the box is closed, so the form stays as it was while the user reads
                // the result. do_clear also forgets chosen coins and swept keys.
                self->invoice_list->update();
                self->do_clear();
            } else {
                // The form is not cleared on failure, so the payment can be tried again without
                // typing it anew.
                self->show_error(qstr(core::strip_error_prefix(outcome.message)), box_parent);
            }
            if (callback)
                callback(outcome.status);
        },
        [self, callback](const CapturedFailure& failure) {
            // Reached when the task threw. A refusal by the payee or the network comes back as an
            // ordinary outcome with status false and is handled above.
            if (self)
                self->on_error(failure.error);
            if (callback)
                callback(false);
        });
}

} // namespace zelvar::qt
