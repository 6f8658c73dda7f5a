// The Send tab of the wallet window: the form, its live fee preview and the coin choice.

#include <algorithm>
#include <set>

#include <QCheckBox>
#include <QCompleter>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QStringListModel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "zelvar/base/hooks.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/amount_text.h"
#include "zelvar_gui/qt/core/fee_preview.h"
#include "zelvar_gui/qt/core/send_texts.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/contact_list.h"
#include "zelvar_gui/qt/tabs/invoice_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/fee_slider.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt {

namespace {

// The coin's name and whether a plug-in insisted on it.
constexpr int CoinNameRole = Qt::UserRole;
// Both roles are set on column 0 by redraw_from_list and read back by from_list_menu. The name,
// not the row, identifies the coin, because rows are thrown away at each redraw.
constexpr int UnremovableRole = Qt::UserRole + 2;

// Accepts real booleans alone. A stored 1 or "true" is not converted but gives the fallback, so
// with fallback false a stored 1 reads as false.
bool truthy_config(const SimpleConfig& config, const std::string& key, bool fallback) {
    const json v = config.get(key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

// Gives null when there is no wallet or its companion object is of another type; get_contact_payto
// then goes on without verified data.
std::shared_ptr<cashacct::CashAcct> companion(const std::shared_ptr<Abstract_Wallet>& wallet) {
    return wallet ? std::dynamic_pointer_cast<cashacct::CashAcct>(wallet->cashacct) : nullptr;
}

QString stylesheet(core::FieldColour colour) {
    switch (colour) {
    case core::FieldColour::blue:
        return color_scheme().BLUE.as_stylesheet();
    case core::FieldColour::red:
        return color_scheme().RED.as_stylesheet();
    // The normal colour leaves the switch and takes the default style after it, as would any value
    // not listed.
    case core::FieldColour::normal:
        break;
    }
    return color_scheme().DEFAULT.as_stylesheet();
}

// Null entries are skipped, so a caller can name widgets whose tab has not been built yet.
void set_visible(std::initializer_list<QWidget*> widgets, bool shown) {
    for (QWidget* widget : widgets)
        if (widget)
            widget->setVisible(shown);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The form

QWidget* MavrinWindow::create_send_tab() {
    // Builds the form, then wires it, then clears it once to reach the starting state.
    // invoice_list and completions must exist before this is called, since both are used without a
    // check.
    auto* w = new QWidget(this);
    w->setObjectName("send_tab");
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    grid->setColumnStretch(3, 1);

    // The amount field comes first: the pay-to field writes sums into it.
    amount_e = new BTCAmountEdit([this] { return get_decimal_point(); });
    amount_e->setObjectName("amount_e");
    max_button = new QPushButton(qtr("&Max"));
    max_button->setFixedWidth(140);
    // The checked state is the one record of "spend everything": the preview, the send and the fee
    // slider all read it from the button.
    max_button->setCheckable(true);

    payto_e = new PayToEdit(this);
    payto_e->setObjectName("payto_e");
    const QString payto_help = lines_text(
        {qtr("Recipient of the funds.") + "\n", qtr("You may enter:"),
         "• " + qtr("Bitcoin Cash address") + " ★", "• " + qtr("Bitcoin Legacy address") + " ★",
         "• " + qtr("Cash Account") + " ★ " + qtr("e.g. satoshi#123"),
         "• " + qtr("Contact name") + " ★ " + qtr("from the Contacts tab"),
         "• " + qtr("OpenAlias") + " " + qtr("e.g. satoshi@domain.com") + "\n",
         "    ★ = " +
             qtr("Supports pay-to-many, where you may optionally enter multiple lines "
                 "of the form:") +
             "\n",
         "        recipient1, amount1", "        recipient2, amount2", "        etc..."});
    payto_label = new HelpLabel(qtr("Pay &to"), payto_help);
    payto_label->setBuddy(payto_e);
    const QString qmark =
        color_scheme().dark_scheme() ? "question-mark-dark.svg" : "question-mark-light.svg";
    QPushButton* help = payto_e->addButton(
        {}, [this, payto_help] { show_help_box(this, payto_help); }, qtr("Help"), 0, "?");
    // The "?" text stays as the fallback and is removed just when the icon could be loaded.
    if (const QIcon& icon = window_icon(qmark); !icon.isNull()) {
        help->setText({});
        help->setIcon(icon);
    }
    auto* completer = new QCompleter(payto_e);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    // The model is shared with the window, so update_completions changes the suggestions in place
    // and the completer need not be rebuilt.
    completer->setModel(completions);
    payto_e->setCompleter(completer);
    grid->addWidget(payto_label, 1, 0);
    grid->addWidget(payto_e, 1, 1, 1, -1);

    message_e = new MyLineEdit();
    message_e->setObjectName("message_e");
    auto* description_label = new HelpLabel(
        qtr("&Description"),
        lines_text({qtr("Description of the transaction (not mandatory)."), "",
                    qtr("The description is not sent to the recipient of the funds. It is "
                        "stored in your wallet file, and displayed in the 'History' tab.")}));
    description_label->setBuddy(message_e);
    grid->addWidget(description_label, 2, 0);
    grid->addWidget(message_e, 2, 1, 1, -1);

    message_opreturn_e = new MyLineEdit();
    message_opreturn_e->setObjectName("message_opreturn_e");
    opreturn_label = new HelpLabel(
        qtr("&OP_RETURN"),
        lines_text({qtr("OP_RETURN data (optional)."), "",
                    qtr("Posts a PERMANENT note to the BCH blockchain as part of this "
                        "transaction."),
                    "",
                    qtr("If you specify OP_RETURN text, you may leave the 'Pay to' field "
                        "blank.")}));
    opreturn_label->setBuddy(message_opreturn_e);
    opreturn_rawhex_cb = new QCheckBox(qtr("&Raw hex script"));
    opreturn_rawhex_cb->setToolTip(
        qtr("If unchecked, the textbox contents are UTF8-encoded into a single-push script: "
            "<tt>OP_RETURN PUSH &lt;text&gt;</tt>. If checked, the text contents will be "
            "interpreted as a raw hexadecimal script to be appended after the OP_RETURN opcode: "
            "<tt>OP_RETURN &lt;script&gt;</tt>."));
    grid->addWidget(opreturn_label, 3, 0);
    grid->addWidget(message_opreturn_e, 3, 1, 1, 3);
    grid->addWidget(opreturn_rawhex_cb, 3, 4);

    from_label = new QLabel(qtr("&From"));
    // The coin's text takes the free width and the value keeps what it needs: the rows come
    // and go with the spend, long after the columns were first fitted to an empty list.
    MyTreeWidgetOptions from_options;
    from_options.stretch_column = 0;
    from_options.editable_columns = std::vector<int>{};
    from_list = new MyTreeWidget(
        this, [this](const QPoint& p) { from_list_menu(p); }, {"", ""}, "send_from", from_options);
    // The value column follows its contents, leaving the stretched first column to absorb the
    // remaining width.
    from_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    from_list->setObjectName("from_list");
    from_list->setHeaderHidden(true);
    from_list->setMaximumHeight(80);
    from_label->setBuddy(from_list);
    grid->addWidget(from_label, 4, 0);
    grid->addWidget(from_list, 4, 1, 1, -1);

    auto* amount_label = new HelpLabel(
        qtr("&Amount"),
        lines_text({qtr("Amount to be sent.") + "\n",
                    qtr("The amount will be displayed in red if you do not have enough funds in "
                        "your wallet.") +
                        " " +
                        qtr("Note that if you have frozen some of your addresses, the available "
                            "funds will be lower than your total balance.") +
                        "\n",
                    qtr("Keyboard shortcut: type \"!\" to send all your coins.")}));
    amount_label->setBuddy(amount_e);
    grid->addWidget(amount_label, 5, 0);
    grid->addWidget(amount_e, 5, 1);
    // The unit is asked for through the lambda rather than fixed here, so a change of currency is
    // picked up. Without an exchange rate object it is empty.
    fiat_send_e = new AmountEdit([this] { return fx() ? qstr(fx()->get_currency()) : QString(); });
    fiat_send_e->setObjectName("fiat_send_e");
    fiat_send_e->setVisible(fx() && fx()->is_enabled());
    grid->addWidget(fiat_send_e, 5, 2);
    // The two amounts are linked, so a locked amount must lock its fiat twin as well; otherwise
    // typing fiat would be a way to change it.
    connect(amount_e, &MyLineEdit::frozen, this,
            [this] { fiat_send_e->setFrozen(amount_e->isReadOnly()); });
    auto* max_row = new QHBoxLayout();
    max_row->addWidget(max_button);
    send_tab_extra_plugin_controls_hbox = new QHBoxLayout();
    max_row->addLayout(send_tab_extra_plugin_controls_hbox);
    max_row->addStretch(1);
    grid->addLayout(max_row, 5, 3);

    const QString fee_help = lines_text(
        {qtr("Bitcoin Cash transactions are in general not free. A transaction fee is paid by "
             "the sender of the funds.") +
             "\n",
         qtr("The amount of fee can be decided freely by the sender. However, transactions with "
             "low fees take more time to be processed.") +
             "\n",
         qtr("A suggested fee is automatically added to this field. You may override it. The "
             "suggested fee increases with the size of the transaction.")});
    auto* fee_label = new HelpLabel(qtr("F&ee"), fee_help);
    // A dynamic slider stores its position, a static one the rate it stands for. With Max on, the
    // amount depends on the fee, so both are recomputed at once; otherwise the preview is just
    // marked stale.
    fee_slider = new FeeSlider(*this, *config_, [this](bool dynamic, int position, int64_t rate) {
        if (dynamic)
            config_->set_key("fee_level", position, false);
        else
            config_->set_key("fee_per_kb", rate, false);
        if (max_button->isChecked())
            spend_max();
        else
            update_fee();
    });
    fee_slider->setFixedWidth(140);
    fee_slider->setObjectName("fee_slider");
    fee_custom_lbl = new HelpLabel(
        {}, lines_text({qtr("This is the fee rate that will be used for this transaction.") + "\n",
                        qtr("It is calculated from the Custom Fee Rate in preferences, but can be "
                            "overridden from the manual fee edit on this form (if enabled).") +
                            "\n",
                        qtr("Generally, a fee of 1.0 sats/B is a good minimal rate to ensure your "
                            "transaction will make it into the next block.")}));
    fee_custom_lbl->setFixedWidth(140);
    fee_custom_lbl->setObjectName("fee_custom_lbl");
    fee_e = new BTCAmountEdit([this] { return get_decimal_point(); });
    fee_e->setObjectName("fee_e");
    // Hidden unless the user asked for it in the settings. read_send_tab ignores a typed fee while
    // this field is not visible.
    fee_e->setVisible(truthy_config(*config_, "show_fee", false));
    fee_label->setBuddy(fee_slider);
    auto* fee_row = new QHBoxLayout();
    fee_row->addWidget(fee_slider);
    fee_row->addWidget(fee_custom_lbl);
    fee_row->addWidget(fee_e);
    fee_row->addStretch(1);
    // Laid out from the start, so that the first preview moves nothing.
    lay_out_fee_row();
    grid->addWidget(fee_label, 6, 0);
    grid->addLayout(fee_row, 6, 1, 1, -1);

    clear_button = new QPushButton(qtr("&Clear"));
    preview_button = new QPushButton(qtr("&Preview"));
    preview_button->setToolTip(qtr("Display the details of your transactions before signing it."));
    send_button = new QPushButton(qtr("&Send"));
    connect(clear_button, &QPushButton::clicked, this, [this] { do_clear(); });
    connect(preview_button, &QPushButton::clicked, this, [this] { do_preview(); });
    connect(send_button, &QPushButton::clicked, this, [this] { do_send(); });
    // Clicking toggles the button first, but spend_max checks it again, so a click always ends
    // with Max on. Typing an amount or clearing the form turns it off.
    connect(max_button, &QPushButton::clicked, this, [this] { spend_max(); });
    auto* buttons = Buttons({clear_button, preview_button, send_button});
    grid->addLayout(buttons, 7, 1, 1, -1);

    // What makes the preview stale, and what only recolours.
    connect(payto_e, &QPlainTextEdit::textChanged, this, [this] {
        // The buttons are brought up to date at once, while the costlier fee preview is just
        // requested.
        update_buttons_on_seed();
        update_fee();
    });
    connect(amount_e, &AmountEdit::shortcut, this, [this] { spend_max(); });
    connect(amount_e, &QLineEdit::textEdited, this, [this] { update_fee(); });
    // textEdited reports typing alone; textChanged also covers text set by code, such as an amount
    // filled in for a payment request or converted from fiat.
    connect(amount_e, &QLineEdit::textChanged, this, [this] { update_fee(); });
    connect(message_opreturn_e, &QLineEdit::textEdited, this, [this] { update_fee(); });
    connect(message_opreturn_e, &QLineEdit::textChanged, this, [this] { update_fee(); });
    connect(message_opreturn_e, &QLineEdit::editingFinished, this, [this] { update_fee(); });
    connect(opreturn_rawhex_cb, &QCheckBox::stateChanged, this, [this] { update_fee(); });
    // Must stay on textEdited. With Max on, do_update_fee writes the computed amount into this
    // field, and reacting to textChanged would switch Max off again straight away.
    connect(amount_e, &QLineEdit::textEdited, this, [this] { reset_max(); });
    connect(fiat_send_e, &QLineEdit::textEdited, this, [this] { reset_max(); });
    // These fields feed the colours and the status line, so they are redrawn at each change
    // without waiting for the next preview.
    for (QLineEdit* e : {static_cast<QLineEdit*>(amount_e), static_cast<QLineEdit*>(fee_e),
                         static_cast<QLineEdit*>(message_opreturn_e)})
        connect(e, &QLineEdit::textChanged, this, [this] { entry_changed(); });
    connect(opreturn_rawhex_cb, &QCheckBox::stateChanged, this, [this] { entry_changed(); });
    // The fee field is watched for typing, not for textChanged: the preview writes the fee here
    // itself, and treating that as a change would make its own result stale.
    connect(fee_e, &QLineEdit::textEdited, this, [this] { update_fee(); });
    connect(fee_e, &QLineEdit::editingFinished, this, [this] { update_fee(); });
    connect_fields(this, amount_e, fiat_send_e, fee_e);

    invoices_label = new QLabel(qtr("Invoices"));
    auto* vbox0 = new QVBoxLayout();
    vbox0->addLayout(grid);
    auto* vbox = new QVBoxLayout(w);
    vbox->addLayout(vbox0);
    vbox->addStretch(1);
    vbox->addWidget(invoices_label);
    vbox->addWidget(invoice_list);
    // The large factor lets the invoice list, when shown, take nearly all the spare height from
    // the plain stretch above it, which has a factor of 1.
    vbox->setStretchFactor(invoice_list, 1000);
    // Shown once unpaid invoices exist (the invoice list's refresh).
    invoices_label->hide();
    invoice_list->hide();

    // Plug-ins add their controls before the first do_clear, because that call runs their own
    // clearing hook as well.
    run_hook(hooks::create_send_tab, *this, *grid);
    do_clear();
    update_completions();
    return w;
}

// Ties a coin amount, its fiat twin and a fee field together. The lambdas hold the window through
// a guarded pointer; once it is gone, or while there is no exchange rate object, there is no rate
// and the fiat text is empty.
void MavrinWindow::connect_fields(MavrinWindow* window, BTCAmountEdit* btc_e, AmountEdit* fiat_e,
                                  BTCAmountEdit* fee_e) {
    QPointer<MavrinWindow> self(window);
    FiatRateSource source;
    source.rate = [self]() -> std::optional<Decimal> {
        if (!self || !self->fx())
            return std::nullopt;
        return self->fx()->exchange_rate();
    };
    source.amount_text = [self](const Decimal& fiat) {
        return self && self->fx() ? qstr(self->fx()->ccy_amount_str(fiat, false)) : QString();
    };
    // The refresher returned for this pair is kept by the window, so the fiat text can be renewed
    // later without anyone typing.
    window->fiat_twin_refreshers_.push_back(
        link_amount_fields(btc_e, fiat_e, fee_e, std::move(source), [self] {
            if (self)
                self->update_fee();
        }));
}

void MavrinWindow::show_invoices_caption(bool shown) {
    // The caption may be asked for before the tab is built, hence the null test.
    if (invoices_label)
        invoices_label->setVisible(shown);
}

// Called when the user types an amount. Max is offered again just when the amount field is empty
// and not locked: typing 5 greys the button, and deleting the 5 brings it back.
void MavrinWindow::reset_max() {
    max_button->setChecked(false);
    max_button->setEnabled(amount_e->text().isEmpty() && !amount_e->isReadOnly());
}

// Max is disabled along with the field, since it would write a new amount into it. The fiat field
// follows through the amount field's frozen signal.
void MavrinWindow::lock_amount(bool frozen) {
    amount_e->setFrozen(frozen);
    max_button->setEnabled(!frozen);
}

// Just sets a flag, so it costs nothing to call it several times per keystroke, as the connections
// above do. The work itself is in do_update_fee.
void MavrinWindow::update_fee() { require_fee_update = true; }

// Computes right away instead of setting the flag, so the amount appears as soon as Max is
// pressed.
void MavrinWindow::spend_max() {
    max_button->setChecked(true);
    do_update_fee();
}

// Finds a destination for pricing a transaction before a recipient is entered: the typed
// recipient, else the wallet's dummy address, else an unknown address. It always yields something,
// so the fee can be previewed from the amount alone.
std::pair<int, Destination> MavrinWindow::get_payto_or_dummy() const {
    if (const auto r = payto_e->get_recipient())
        return {r->type, r->destination};
    const std::optional<Address> dummy = wallet_->dummy_address();
    if (dummy)
        return {TYPE_ADDRESS, *dummy};
    return {TYPE_ADDRESS, UnknownAddress()};
}

// Builds a trial transaction from the form and shows its fee, and with Max its amount. It writes
// into the same fields it reads, so it must tell the user's input from its own earlier results.
void MavrinWindow::do_update_fee() {
    // The user's own fee: edited while focused, and still there (or still being typed).
    const bool freeze_fee = fee_e->isModified() && (!fee_e->text().isEmpty() || fee_e->hasFocus());
    const bool max = max_button->isChecked();
    // With Max on, the number in the field is the previous result, not input, so it is ignored.
    const std::optional<int64_t> amount = max ? std::optional<int64_t>() : amount_e->get_amount();
    // Nothing to price. The suggested fee is removed, but a fee typed by the user stays, and an
    // old shortage of funds is forgotten.
    if (!max && !amount) {
        if (!freeze_fee)
            fee_e->setAmount(std::nullopt);
        not_enough_funds = false;
        statusBar()->clearMessage();
    } else {
        core::FeePreviewInput input;
        input.outputs = payto_e->get_outputs(max);
        if (input.outputs.empty()) {
            const auto [type, destination] = get_payto_or_dummy();
            input.outputs.push_back(
                {type, destination, max ? PaymentValue(SpendMax{}) : PaymentValue(*amount)});
        }
        input.max = max;
        input.fee_frozen = freeze_fee;
        input.frozen_fee = fee_e->get_amount();
        // Whatever Send would add is priced here too, also a URI's data with the option off.
        if (!message_opreturn_e->isHidden() && !message_opreturn_e->text().isEmpty())
            input.op_return = core::OpReturnInput{sstr(message_opreturn_e->text()),
                                                  opreturn_rawhex_cb->isChecked()};
        // Goes through the same coin choice as Send, including the plug-in filter. With
        // hand-picked coins this also redraws their list.
        input.coins = get_coins();
        const core::FeePreviewResult r = core::run_fee_preview(input, *wallet_, *config_);
        not_enough_funds = r.not_enough_funds;
        op_return_toolong = r.op_return_toolong;
        op_return_toolong_text_ = r.op_return_toolong_text;
        // No trial transaction could be built. The suggested fee is emptied if funds are short,
        // since it no longer applies; the flags set just above decide the colours in
        // entry_changed.
        if (!r.built) {
            if (r.not_enough_funds && !freeze_fee)
                fee_e->setAmount(std::nullopt);
            if (!r.status_text.empty())
                statusBar()->showMessage(qstr(r.status_text));
            entry_changed();
            return;
        }
        // A fee the user typed was an input to the trial and is not overwritten.
        if (!freeze_fee)
            fee_e->setAmount(r.fee);
        if (max)
            amount_e->setAmount(r.shown_amount);
        // Handed to lay_out_fee_row just below and reset after it, so a later call from elsewhere
        // shows the configured rate rather than that of an old preview.
        last_fee_rate_ = r.rate;
    }
    lay_out_fee_row();
    last_fee_rate_.reset();
    entry_changed();
}

void MavrinWindow::lay_out_fee_row() {
    // The custom rate's label stands in place of the slider when one is configured.
    const bool custom = config_->has_custom_fee_rate();
    fee_slider->setVisible(!custom);
    fee_custom_lbl->setVisible(custom);
    QString label;
    // Prefers the rate of the trial transaction just built. Otherwise the configured rate, held
    // per 1000 bytes, is scaled by three decimal places: 1500 becomes 1.50 sats/B.
    if (custom) {
        const Decimal rate =
            last_fee_rate_ ? *last_fee_rate_ : Decimal(*config_->custom_fee_rate()).scaled(-3);
        label = qstr(core::format_rate_two_decimals(rate)) + " sats/B";
    }
    // With the slider in use the label is hidden and its text is emptied too.
    fee_custom_lbl->setText(label);
}

// Redraws the status line and the field colours from the flags of the last preview. It builds no
// transaction, so it can run at each keystroke.
void MavrinWindow::entry_changed() {
    core::PreviewStatusInput in;
    in.not_enough_funds = not_enough_funds;
    in.op_return_toolong = op_return_toolong;
    in.op_return_toolong_text = op_return_toolong_text_;
    in.fee_edited = fee_e->isModified();
    in.amount_edited = amount_e->isModified();
    // Frozen coins are a common reason for missing funds, so their total is added to the
    // explanation. The balance and the plug-ins are asked just in this case.
    if (not_enough_funds) {
        const Balance frozen = wallet_->get_frozen_balance();
        in.frozen_balance = frozen.confirmed + frozen.unconfirmed + frozen.unmatured;
        if (auto extra = run_hook(hooks::not_enough_funds_extra, *this))
            in.extra = *extra;
    }
    // The wording is decided without Qt; the window supplies its unit and its number format, so
    // that amounts look the same here as in the fields.
    const core::PreviewStatus s = core::preview_status(in, sstr(base_unit()), [this](int64_t v) {
        return sstr(format_amount(v, false).trimmed());
    });
    statusBar()->showMessage(qstr(s.text));
    amount_e->setStyleSheet(stylesheet(s.amount));
    fee_e->setStyleSheet(stylesheet(s.fee));
    message_opreturn_e->setStyleSheet(
        stylesheet(s.op_return_red ? core::FieldColour::red : core::FieldColour::normal));
}

// ---------------------------------------------------------------------------------------------
// Coins

std::vector<Coin> MavrinWindow::get_coins(bool isInvoice) {
    // Coins picked by hand take the place of the wallet's own choice; an empty pay_from means the
    // wallet chooses.
    std::vector<Coin> coins = pay_from.empty()
                                  ? wallet_->get_spendable_coins(std::nullopt, *config_, isInvoice)
                                  : pay_from;
    // Plug-ins change this working copy, so pay_from still holds what the user picked, and the
    // next call starts from that again.
    run_hook(hooks::spendable_coin_filter, *this, coins);
    // Shows what the filter did to the picked coins. Without picked coins the list is hidden and
    // needs no redraw.
    if (!pay_from.empty())
        redraw_from_list(coins);
    return coins;
}

// An empty list goes back to the wallet's own choice and hides the 'From' row. Until the next
// get_coins call the rows are shown unfiltered.
void MavrinWindow::set_pay_from(const std::vector<Coin>& coins) {
    pay_from = coins;
    redraw_from_list();
}

// With spendable given, the picked coins are compared with it. Picked A and B against spendable B
// and C give A in grey, B as usual and C as an added row that cannot be removed. Without it all
// picked coins look usual.
void MavrinWindow::redraw_from_list(const std::optional<std::vector<Coin>>& spendable) {
    // Clearing the list destroys its rows, so the selection is remembered by coin name and
    // restored on the new ones.
    std::set<QString> selected;
    for (SortableTreeWidgetItem* item : from_list->selectedItems())
        selected.insert(item->data(0, CoinNameRole).toString());
    from_list->clear();
    from_label->setHidden(pay_from.empty());
    from_list->setHidden(pay_from.empty());
    std::set<std::string> spendable_names, chosen_names;
    if (spendable)
        for (const Coin& c : *spendable)
            spendable_names.insert(c.name());
    std::vector<SortableTreeWidgetItem*> to_select;
    auto add = [&](const Coin& coin, bool unremovable, bool unused) {
        const core::SpendFromRow row = core::spend_from_row(coin);
        auto* item = new SortableTreeWidgetItem({qstr(row.text), format_amount(coin.value, false)});
        item->setData(0, CoinNameRole, qstr(row.name));
        item->setData(0, UnremovableRole, unremovable);
        // Grey marks a coin the user picked but the current spend will not use; it stays in
        // pay_from and can still be removed.
        if (unused)
            for (int col : {0, 1})
                item->setForeground(col, QBrush(color_scheme().GRAY.as_color()));
        from_list->addTopLevelItem(item);
        if (selected.count(qstr(row.name)))
            to_select.push_back(item);
    };
    for (const Coin& coin : pay_from) {
        chosen_names.insert(coin.name());
        add(coin, false, spendable && !spendable_names.count(coin.name()));
    }
    // Coins a plug-in added to the spend must be spent with the others.
    if (spendable)
        for (const Coin& coin : *spendable)
            if (!chosen_names.count(coin.name()))
                add(coin, true, false);
    // The selection is restored after all rows are in place, adding to it row by row; a row
    // without a valid index is passed over.
    for (SortableTreeWidgetItem* item : to_select)
        if (QModelIndex index = from_list->view_index(item); index.isValid())
            from_list->selectionModel()->select(index, QItemSelectionModel::Select |
                                                           QItemSelectionModel::Rows);
}

void MavrinWindow::from_list_menu(const QPoint& position) {
    SortableTreeWidgetItem* item = from_list->itemAt(position);
    if (!item)
        return;
    QMenu menu;
    const bool unremovable = item->data(0, UnremovableRole).toBool();
    if (unremovable) {
        // A disabled entry explains why there is nothing to do, instead of an empty menu.
        menu.addAction(qtr("Not Removable"))->setEnabled(false);
    } else {
        const QString name = item->data(0, CoinNameRole).toString();
        // The list can be redrawn while the menu is open, which deletes its rows. So the name is
        // copied beforehand, and item is just compared as a pointer, not read.
        menu.addAction(qtr("Remove"), this, [this, name, item] {
            if (from_list->currentItem() != item)
                return;
            // Looked up again by name, since pay_from may have changed since the menu was opened.
            // Removing the last coin returns the choice to the wallet.
            auto it = std::find_if(pay_from.begin(), pay_from.end(),
                                   [&](const Coin& c) { return qstr(c.name()) == name; });
            if (it == pay_from.end())
                return;
            pay_from.erase(it);
            redraw_from_list();
            update_fee();
        });
    }
    // The click position is relative to the viewport, so it has to be mapped from there.
    menu.exec(from_list->viewport()->mapToGlobal(position));
}

// Turns coin names into the wallet's current coins, in the order of the names. A name the wallet
// no longer lists, for example because the coin was spent, is left out.
void MavrinWindow::spend_coins(const std::vector<std::string>& names) {
    std::vector<Coin> coins;
    const std::vector<Coin> all = wallet_->get_utxos();
    for (const std::string& name : names)
        for (const Coin& c : all)
            if (c.name() == name) {
                coins.push_back(c);
                break;
            }
    set_pay_from(coins);
    tabs->setCurrentWidget(send_tab);
    // Plug-ins are told after the coins are set and the tab is shown, so they find the form in its
    // new state.
    run_hook(hooks::on_spend_coins, *this, coins);
    update_fee();
}

// Freezing addresses changes which coins can be spent, so both lists are refreshed and the fee
// preview is requested again.
void MavrinWindow::set_frozen_state(const std::vector<Address>& addresses, bool freeze) {
    wallet_->set_frozen_state(addresses, freeze);
    address_list->update();
    utxo_list->update();
    update_fee();
}

// As above for single coins; the address list is left alone here.
void MavrinWindow::set_frozen_coin_state(const std::vector<std::string>& coins, bool freeze) {
    wallet_->set_frozen_coin_state(coins, freeze);
    utxo_list->update();
    update_fee();
}

// ---------------------------------------------------------------------------------------------
// Filling the form

std::optional<QString> MavrinWindow::get_contact_payto(const Contact& contact) const {
    // Just the two account types are looked up. For others, and without a companion object,
    // verified stays unset and contact_payto_text decides from the contact alone.
    std::optional<cashacct::Info> verified;
    if (contact.type == "cashacct" || contact.type == "cashacct_W")
        if (auto ca = companion(wallet_))
            verified = ca->get_verified(contact.name);
    const auto text = core::contact_payto_text(contact, verified);
    // No text means the contact cannot be offered as a recipient; the callers leave such contacts
    // out.
    if (!text)
        return std::nullopt;
    return qstr(*text);
}

void MavrinWindow::update_completions() {
    // The contact list's records: the stored contacts and the wallet's own accounts.
    const std::vector<Contact> all = contact_list ? contact_list->get_full_contacts()
                                     : contacts   ? contacts->get_all()
                                                  : std::vector<Contact>{};
    QStringList list;
    for (const Contact& c : all)
        if (auto text = get_contact_payto(c))
            list << *text;
    // Sorted without regard to case, as the completer also matches: "alice" comes before "Bob",
    // which a plain comparison would reverse.
    std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    completions->setStringList(list);
}

// Contacts that give no recipient text are dropped silently. If none is left, payto_payees returns
// without touching the form.
void MavrinWindow::payto_contacts(const std::vector<Contact>& chosen) {
    std::vector<std::string> payees;
    for (const Contact& c : chosen)
        if (auto text = get_contact_payto(c))
            payees.push_back(sstr(*text));
    payto_payees(payees);
}

void MavrinWindow::payto_payees(const std::vector<std::string>& payees) {
    if (payees.empty())
        return;
    // New recipients replace a request: its outputs would be paid, not the ones shown.
    if (holds_payment_request())
        do_clear();
    tabs->setCurrentWidget(send_tab);
    // A single recipient goes in alone and the cursor moves to the amount, the next thing to fill
    // in.
    if (payees.size() == 1) {
        payto_e->setText(qstr(payees.front()));
        amount_e->setFocus();
        return;
    }
    QStringList lines;
    // Several recipients need the pay-to-many form, one "name, amount" line each. The 0 is a
    // placeholder for the user to replace: two payees give "a, 0" and "b, 0".
    for (const std::string& p : payees)
        lines << qstr(p) + ", 0";
    payto_e->setText(lines.join('\n'));
    payto_e->setFocus();
}

void MavrinWindow::paytomany() {
    tabs->setCurrentWidget(send_tab);
    // Clearing comes first because it empties and unlocks the field; done afterwards it would undo
    // the pay-to-many state.
    do_clear();
    payto_e->paytomany();
    show_message(lines_text({qtr("Enter a list of outputs in the 'Pay to' field."),
                             qtr("One output per line."), qtr("Format: address, amount"),
                             qtr("You may load a CSV file using the file icon.")}),
                 nullptr, qtr("Pay to many"));
}

void MavrinWindow::on_toggled_opreturn(bool enabled) {
    config_->set_key("enable_opreturn", enabled);
    if (!enabled) {
        // The text must go along with the field: read_send_tab adds an output for any text found
        // here, shown or not, so data left behind would still be sent.
        message_opreturn_e->setText({});
        op_return_toolong = false;
    }
    set_visible({message_opreturn_e, opreturn_rawhex_cb, opreturn_label}, enabled);
    // A hidden Receive line adds nothing to the request: its URI and QR are redrawn without it.
    set_visible({receive_opreturn_e, receive_opreturn_rawhex_cb, receive_opreturn_label}, enabled);
    // The toggle can arrive before the Receive tab has a QR widget.
    if (receive_qr)
        update_receive_qr();
}

// Returns the form to its starting state: flags, request, recipient, fields, chosen coins and
// swept keys. It also serves as the first set-up in create_send_tab, so it relies on all of the
// form's widgets being there.
void MavrinWindow::do_clear() {
    max_button->setChecked(false);
    max_button->setEnabled(true);
    not_enough_funds = false;
    require_fee_update = false;
    op_return_toolong = false;
    op_return_toolong_text_.clear();
    payment_request.reset();
    // A request still being fetched or verified was for the form just cleared.
    ++payment_generation_;
    // What was known about the old recipient must go as well; a leftover validated flag, for
    // instance, would spare the next alias its warning.
    payto_e->is_pr = false;
    payto_e->is_alias = false;
    payto_e->validated = false;
    payto_e->previous_payto.clear();
    for (QLineEdit* e : {static_cast<QLineEdit*>(message_e), static_cast<QLineEdit*>(amount_e),
                         static_cast<QLineEdit*>(fiat_send_e), static_cast<QLineEdit*>(fee_e),
                         static_cast<QLineEdit*>(message_opreturn_e)}) {
        // Setting the text also resets Qt's modified mark, so the emptied fee is no longer taken
        // for one typed by the user.
        e->setText({});
        // setFrozen belongs to MyLineEdit while the loop runs over plain QLineEdit pointers.
        // Unlocking is needed because a payment request may have locked the fields.
        if (auto* m = dynamic_cast<MyLineEdit*>(e))
            m->setFrozen(false);
    }
    payto_e->setText({});
    payto_e->setFrozen(false);
    payto_e->setStyleSheet({});
    payto_e->show();
    payto_label->show();
    opreturn_rawhex_cb->setChecked(false);
    opreturn_rawhex_cb->setEnabled(true);
    set_pay_from({});
    // From here on signing uses the wallet's own keys. The recorded sweep shapes need no clearing,
    // since they are not consulted while there are no swept keys, and the next send empties them.
    tx_external_keypairs_.clear();
    // Visibility goes back to the setting, because a payment URI with data can show these fields
    // while the option is off.
    set_visible({message_opreturn_e, opreturn_rawhex_cb, opreturn_label},
                truthy_config(*config_, "enable_opreturn", false));
    update_status();
    // Runs last, so plug-ins find the form already empty.
    run_hook(hooks::do_clear, *this);
}

} // namespace zelvar::qt
