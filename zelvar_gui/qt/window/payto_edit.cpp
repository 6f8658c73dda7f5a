/*
 * Turns the text of the recipient field into one recipient or a list of outputs. Each text change
 * runs check_text, which hands URIs to the window and passes other results to apply_parse; that
 * sets what get_outputs reads and adjusts the amount box. Name look-ups run apart from this: an
 * alias is tried before Cash Accounts, and an answer is written back as text, which is then parsed
 * like typed input. While `is_pr` is set, a payment request owns the field and both parsing and
 * look-ups stand still. `previous_payto` records the text last examined for an alias, so it is not
 * looked up again needlessly.
 */
#include "zelvar_gui/qt/window/payto_edit.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QCompleter>
#include <QKeyEvent>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "zelvar/chain/networks.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

PayToEdit::PayToEdit(MavrinWindow* win) : ScanQRTextEdit({}, false, win), win_(win) {
    // Later style changes start from this saved sheet, so they replace one another and do not pile
    // up.
    base_style_ = styleSheet();
    line_spacing_ = QFontMetrics(document()->defaultFont()).lineSpacing();
    const QMargins m = contentsMargins();
    vertical_margins_ =
        m.top() + m.bottom() + 2 * frameWidth() + 2 * int(document()->documentMargin());
    // The field grows from one line to ten. With a line spacing of 16 and margins of 12, that is
    // 28 to 172 pixels.
    min_height_ = line_spacing_ + vertical_margins_;
    max_height_ = 10 * line_spacing_ + vertical_margins_;
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QPlainTextEdit::textChanged, this, &PayToEdit::check_text);
    connect(this, &QPlainTextEdit::textChanged, this, &PayToEdit::update_size);
    // Cursor moves count as well as edits, because update_size compares the cursor's position with
    // the overlay's.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &PayToEdit::update_size);
    // A one-line field never scrolls its text out of view.
    QScrollBar* bar = verticalScrollBar();
    // Setting the value emits this signal again, but then with the minimum, so the condition fails
    // and the recursion ends.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (document()->lineCount() == 1 && bar->maximum() - bar->minimum() == 1 &&
            value != bar->minimum())
            bar->setValue(bar->minimum());
    });
    if (win_ && win_->contacts) {
        // The resolver shares ownership of the contacts and does not refer to the field, so it can
        // run on another thread after the field is gone.
        std::shared_ptr<Contacts> store = win_->contacts;
        alias_resolver_ = [store](const std::string& key) { return store->resolve_openalias(key); };
    }
    if (win_) {
        // A weak pointer keeps this field from prolonging the wallet's life. A closed wallet, or
        // one without Cash Accounts, makes the look-up answer as for an unknown account.
        std::weak_ptr<Abstract_Wallet> weak = win_->wallet();
        account_lookup_ =
            [weak](const std::string& account) -> std::optional<core::ResolvedAccount> {
            auto wallet = weak.lock();
            auto ca =
                wallet ? std::dynamic_pointer_cast<cashacct::CashAcct>(wallet->cashacct) : nullptr;
            if (!ca)
                return std::nullopt;
            const std::optional<cashacct::Info> info = ca->get_verified(account);
            if (!info)
                return std::nullopt;
            return core::ResolvedAccount{ca->fmt_info(*info), info->emoji(),
                                         cashacct::to_ui_string(info->address())};
        };
    }
    update_size();
}

QStringList PayToEdit::lines() const { return toPlainText().split('\n'); }

// An empty field still has one line, as split returns one empty string. A trailing newline is
// enough to make two.
bool PayToEdit::is_multiline() const { return lines().size() > 1; }

void PayToEdit::paytomany() {
    // Three newlines make four empty lines, so the field is multi-line at once and the Up and Down
    // keys move inside it.
    setText("\n\n\n");
    update_size();
}

// The sheet is rebuilt from the base, which also removes the colour of setGreen or setExpired.
// Colour therefore has to be applied after freezing.
void PayToEdit::setFrozen(bool frozen) {
    setReadOnly(frozen);
    setStyleSheet(base_style_ + (frozen ? "PayToEdit { border:none;}" : "PayToEdit { }"));
    // The selector above names the class without its namespace; the frame says it as well.
    setFrameShape(frozen ? QFrame::NoFrame : QFrame::StyledPanel);
    if (overlay())
        overlay()->setVisible(!frozen);
}

void PayToEdit::setGreen() {
    setStyleSheet(base_style_ + color_scheme().GREEN.as_stylesheet(true));
}

void PayToEdit::setExpired() {
    setStyleSheet(base_style_ + color_scheme().RED.as_stylesheet(true));
}

std::vector<PaymentOutput> PayToEdit::get_outputs(bool is_max) const {
    // A single recipient takes precedence over `outputs`, which may still hold an earlier list.
    // Its amount comes from the amount box, with 0 for an empty one; listed outputs carry their
    // own amounts, so `is_max` does not affect them.
    if (payto_address) {
        PaymentValue amount = SpendMax{};
        if (!is_max)
            amount = win_->amount_e->get_amount().value_or(0);
        return {PaymentOutput{payto_address->type, payto_address->destination, amount}};
    }
    return outputs;
}

void PayToEdit::check_text() {
    // Writing into the field (a URI's address, the amount's lock) changes the text again.
    if (checking_)
        return;
    // The guard restores the flag on every return, including the early ones below.
    QScopedValueRollback<bool> guard(checking_, true);
    errors.clear();
    if (is_pr)
        return;
    const std::string text = sstr(toPlainText());
    const int dp = win_->get_decimal_point();
    core::PayToParse parsed = core::parse_payto(text, dp, net());
    if (parsed.kind == core::PayToParse::Kind::uri) {
        // The flag is still set here, so the address that pay_to_URI writes does not start a
        // second check. For a URI with an address and an amount, the parse below sees only the
        // address.
        win_->pay_to_URI(qstr(std::string(core::trim_line(text))));
        // The URI handling wrote the recipient here, or kept a URI it refused; parse what the
        // field holds now, once.
        if (is_pr)
            return;
        parsed = core::parse_payto(sstr(toPlainText()), dp, net(), false);
    }
    apply_parse(parsed);
}

void PayToEdit::apply_parse(const core::PayToParse& parsed) {
    // The amount is left for the user to enter. `outputs` keeps its old contents, which
    // get_outputs ignores while `payto_address` is set.
    if (parsed.kind == core::PayToParse::Kind::single) {
        payto_address = parsed.single;
        win_->lock_amount(false);
        return;
    }
    outputs = parsed.outputs;
    errors = parsed.errors;
    payto_address.reset();
    // If a line asks for the maximum there is no fixed sum to show, so the fee update is run
    // instead of writing the amount.
    win_->max_button->setChecked(parsed.any_max);
    if (parsed.any_max) {
        win_->lock_amount(parsed.freeze_amount);
        win_->do_update_fee();
        return;
    }
    // Lines of 1000 and 2500 put 3500 in the amount box. Without outputs the box is emptied, not
    // set to 0.
    win_->amount_e->setAmount(outputs.empty() ? std::nullopt : std::optional<int64_t>(parsed.sum));
    win_->lock_amount(parsed.freeze_amount);
}

void PayToEdit::update_size() {
    int lines = document()->lineCount();
    // When the cursor reaches the overlay's left edge, a line is added so that the text has room
    // beside the buttons.
    if (overlay() && cursorRect().right() + 1 >= overlay()->pos().x())
        ++lines;
    // With a spacing of 16, margins of 12 and bounds of 28 and 172, two lines give 44. Twelve give
    // 204, which is cut to 172 and allows the scroll bar.
    const int content = lines * line_spacing_ + vertical_margins_;
    // setFixedHeight moves both bounds, so the clamp uses the field's own.
    setFixedHeight(std::clamp(content, min_height_, max_height_));
    setVerticalScrollBarPolicy(content > max_height_ ? Qt::ScrollBarAsNeeded
                                                     : Qt::ScrollBarAlwaysOff);
}

void PayToEdit::qr_input() { ScanQRTextEdit::qr_input(); }

// ---------------------------------------------------------------------------------------------
// Completions and keys

void PayToEdit::setCompleter(QCompleter* completer) {
    // The completer must not be null, as it is used right away.
    completer_ = completer;
    completer_->setWidget(this);
    completer_->setCompletionMode(QCompleter::PopupCompletion);
    connect(completer_, QOverload<const QString&>::of(&QCompleter::activated), this,
            &PayToEdit::insertCompletion);
}

void PayToEdit::insertCompletion(const QString& completion) {
    // A completer serves one widget at a time; if it has since been given to another, the choice
    // is not meant for this field.
    if (!completer_ || completer_->widget() != this)
        return;
    QTextCursor tc = textCursor();
    // The whole line is replaced, matching text_under_cursor, which offers the whole line as the
    // prefix. Other recipients' lines stay as they are.
    tc.select(QTextCursor::LineUnderCursor);
    tc.insertText(completion + " ");
    setTextCursor(tc);
}

QString PayToEdit::text_under_cursor() const {
    QTextCursor tc = textCursor();
    tc.select(QTextCursor::LineUnderCursor);
    return tc.selectedText();
}

void PayToEdit::keyPressEvent(QKeyEvent* e) {
    // Ignored events pass on to the parent widget, so a frozen field does not swallow keys.
    if (isReadOnly() || !hasFocus()) {
        e->ignore();
        return;
    }
    const int key = e->key();
    // With the list open, Enter picks a completion and must not also insert a newline.
    if (completer_ && completer_->popup()->isVisible() &&
        (key == Qt::Key_Enter || key == Qt::Key_Return)) {
        e->ignore();
        return;
    }
    // Tab is left for moving the focus. Up and Down are of use here only when there is another
    // line to move to.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab ||
        ((key == Qt::Key_Up || key == Qt::Key_Down) && !is_multiline())) {
        e->ignore();
        return;
    }
    // The key has to reach the text first, since the prefix below is read from the changed line.
    ScanQRTextEdit::keyPressEvent(e);
    if (!completer_)
        return;
    const Qt::KeyboardModifiers mods = e->modifiers();
    const bool ctrl_or_shift = mods & (Qt::ControlModifier | Qt::ShiftModifier);
    // Pressing Ctrl or Shift alone yields no text and leaves an open list as it is.
    if (ctrl_or_shift && e->text().isEmpty())
        return;
    // Shift+A goes on to completion, while Alt+A counts as a modifier here and hides the list.
    const bool has_modifier = mods != Qt::NoModifier && !ctrl_or_shift;
    const QString prefix = text_under_cursor();
    if (has_modifier || e->text().isEmpty() || prefix.isEmpty()) {
        completer_->popup()->hide();
        return;
    }
    // The selection returns to the first row only for a new prefix; otherwise the row the user had
    // reached would be lost.
    if (prefix != completer_->completionPrefix()) {
        completer_->setCompletionPrefix(prefix);
        completer_->popup()->setCurrentIndex(completer_->completionModel()->index(0, 0));
    }
    QRect cr = cursorRect();
    cr.setWidth(completer_->popup()->sizeHintForColumn(0) +
                completer_->popup()->verticalScrollBar()->sizeHint().width());
    completer_->complete(cr);
}

// ---------------------------------------------------------------------------------------------
// Name resolution

void PayToEdit::resolve(bool force_if_has_focus) {
    if (is_resolving())
        return;
    // True means the field already holds a resolved alias. A look-up that has only just started
    // gives false, so Cash Accounts are still tried.
    if (resolve_openalias(force_if_has_focus))
        return;
    if ((hasFocus() && !force_if_has_focus) || is_pr)
        return;
    QScopedValueRollback<bool> busy(cashacct_busy_, true);
    resolve_cash_accounts(false);
}

bool PayToEdit::resolve_openalias(bool force) {
    // The flags are cleared up front and restored only if the text is unchanged, so any other exit
    // leaves the field marked as unresolved.
    const bool was_alias = is_alias, was_validated = validated;
    is_alias = validated = false;
    if ((hasFocus() && !force) || is_multiline() || is_pr)
        return false;
    const QString key = qstr(std::string(core::trim_line(sstr(toPlainText()))));
    if (key == previous_payto) {
        is_alias = was_alias;
        validated = was_validated;
        return is_alias;
    }
    // Recorded before the checks and before any answer, so an unchanged text is not looked up
    // again on the next call, even if it was no alias or the look-up failed.
    previous_payto = key;
    if (!core::openalias_key(sstr(key), net()) || !alias_resolver_ || !win_->wallet_thread())
        return false;
    // A slow or hostile DNS server must not hold the window: the look-up runs on the wallet's
    // task thread and its answer counts only if the field still holds the key.
    alias_busy_ = true;
    QPointer<PayToEdit> self(this);
    AliasResolver resolver = alias_resolver_;
    const std::string k = sstr(key);
    win_->wallet_thread()->add(
        [resolver, k] { return resolver(k); },
        [self, key](std::optional<std::tuple<Address, std::string, bool>> result) {
            if (self)
                self->apply_alias(key, result);
        },
        [self] {
            if (self)
                self->alias_busy_ = false;
        },
        [self](const CapturedFailure& failure) {
            if (self)
                self->print_error("error resolving alias:", failure.what);
        });
    // The answer arrives later through apply_alias, so at this point nothing is resolved yet.
    return false;
}

// Tells resolve_for_send whether it has to wait. A field that already holds a resolved alias gives
// no name, because apply_alias stored its rewritten text in `previous_payto`.
std::optional<QString> PayToEdit::alias_to_look_up() const {
    if (is_multiline() || is_pr || !alias_resolver_)
        return std::nullopt;
    const QString key = qstr(std::string(core::trim_line(sstr(toPlainText()))));
    // While a look-up runs, `previous_payto` is the name it looks up.
    if (key == previous_payto && !alias_busy_)
        return std::nullopt;
    if (!core::openalias_key(sstr(key), net()))
        return std::nullopt;
    return key;
}

void PayToEdit::resolve_for_send(std::function<void()> then) {
    // Without a name to wait for, `then` runs before this method returns; otherwise it runs after
    // the look-up. The look-up is forced, as the field may still have the focus.
    const std::optional<QString> key = alias_to_look_up();
    if (!key) {
        resolve(true);
        then();
        return;
    }
    // A look-up already running on the wallet's thread may answer first; the later answer then
    // finds the field changed and is dropped.
    previous_payto = *key;
    is_alias = validated = false;
    ++send_lookups_;
    QPointer<PayToEdit> self(this);
    // Success and failure both end here, so `then` runs in either case unless the field is gone.
    auto finish = [self, then] {
        if (!self)
            return;
        --self->send_lookups_;
        // Cash Account names are resolved only when no alias was.
        self->resolve(true);
        then();
    };
    new WaitingDialog(
        win_, qtr("Looking up {} please wait ...").replace("{}", *key),
        [resolver = alias_resolver_, k = sstr(*key)] { return resolver(k); },
        [self, key = *key, finish](std::optional<std::tuple<Address, std::string, bool>> result) {
            // The answer is applied before finish, whose resolve call then finds the rewritten
            // text and skips Cash Accounts. If nothing was found, the text is still the key with
            // no alias, and they are tried.
            if (self)
                self->apply_alias(key, result);
            finish();
        },
        [self, finish](const CapturedFailure& failure) {
            if (self)
                self->print_error("error resolving alias:", failure.what);
            finish();
        });
}

void PayToEdit::apply_alias(const QString& key,
                            const std::optional<std::tuple<Address, std::string, bool>>& result) {
    // An answer for a name the user has since changed must not overwrite the new text.
    if (!result || qstr(std::string(core::trim_line(sstr(toPlainText())))) != key)
        return;
    const auto& [address, name, dnssec_ok] = *result;
    const QString text = key + " <" + qstr(address.to_ui_string()) + ">";
    // This runs check_text, which parses the new text. `previous_payto` is set to the same text
    // next, so a later resolve recognises it as done.
    setText(text);
    previous_payto = text;
    is_alias = true;
    validated = dnssec_ok;
    if (win_->contacts) {
        const Contact contact{name, sstr(key), "openalias"};
        if (!win_->contacts->has(contact)) {
            win_->contacts->add(contact, std::nullopt, true);
            win_->contact_list->update();
        }
    }
    // Freezing comes before the colour because setFrozen resets the style sheet. Green marks an
    // answer confirmed by DNSSEC, and the expired colour one that was not.
    setFrozen(true);
    if (validated)
        setGreen();
    else
        setExpired();
}

// The caller passes false; true marks the second pass after a verification, which must not ask for
// another.
void PayToEdit::resolve_cash_accounts(bool skip_verif) {
    if (!account_lookup_)
        return;
    const QStringList current = lines();
    QStringList rewritten;
    // A set, so two accounts registered in the same block cause one verification.
    std::set<int> to_verify;
    bool changed = false;
    for (const QString& line : current) {
        const core::CashAcctLine split = core::cashacct_split_line(sstr(line));
        const auto parsed = cashacct::parse_string(split.name);
        if (!parsed) {
            rewritten << line;
            continue;
        }
        if (const auto account = account_lookup_(split.name)) {
            const QString new_line = qstr(core::cashacct_rewrite_line(split, *account));
            // Text that is already in its final form is not written again, which would run
            // check_text for nothing.
            changed = changed || new_line != line;
            rewritten << new_line;
        } else {
            // Kept as typed until the account is known.
            rewritten << line;
            to_verify.insert(std::get<1>(*parsed));
        }
    }
    const bool connected = win_->network && win_->network->is_connected();
    // A set of blocks that could not be verified last time is not asked for again until the set
    // changes.
    if (!to_verify.empty() && !skip_verif && to_verify != unverifiable_ && connected) {
        const auto verify = win_->verify_multiple_blocks;
        const std::optional<int> newly =
            verify ? verify(std::vector<int>(to_verify.begin(), to_verify.end()), win_)
                   : std::nullopt;
        if (!newly)
            return; // cancelled or failed: the text stays as it is
        if (*newly > 0) {
            // The second pass reads the field afresh. If blocks 100 and 200 were wanted and only
            // 100 was verified, it rewrites that account's line and remembers 200 as unverifiable.
            resolve_cash_accounts(true);
            return;
        }
    }
    unverifiable_ = to_verify;
    if (changed)
        setText(rewritten.join('\n'));
}

} // namespace zelvar::qt
