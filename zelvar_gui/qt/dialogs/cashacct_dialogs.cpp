/*
 * Dialogs and widgets for looking up, verifying, choosing and showing Cash Accounts. Slow work
 * runs as the task of a modal VerifyingDialog, and its callbacks write into shared result objects
 * that the caller reads once the dialog is done. resolve_cashacct and the look-up dialog both go
 * through run_resolve; InfoGroupBox lists results for the user to choose from, and the details
 * window shows a single account. From the functions that open a dialog, an empty optional means
 * that the user backed out or was already shown an error.
 */
#include "zelvar_gui/qt/dialogs/cashacct_dialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include "zelvar/base/simple_config.h"
#include "zelvar/network/http_client.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/result_queue.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

using cashacct::CashAcct;
using cashacct::Info;
using core::CashAcctEntry;

namespace {

constexpr const char* logo_path = ":icons/cashacct-logo.png";

QPixmap cashacct_logo(int width) {
    return QPixmap(logo_path).scaledToWidth(width, Qt::SmoothTransformation);
}

// `pattern` with `key` replaced by `value`.
QString put(QString pattern, const QString& key, const QString& value) {
    // pattern comes by value, so the caller's text stays as it is. The value goes in after
    // translation, which keeps the name out of the text that qtr looks up.
    return pattern.replace(key, value);
}

// A span that keeps its text on one line.
QString nowrap(const QString& html) {
    return "<span style=\"white-space:nowrap\">" + html + "</span>";
}

// Errors of a window or dialog that is not known to carry the message boxes.
void show_error_at(QWidget* parent, const QString& text) {
    if (MessageBoxMixin* mixin = message_box_mixin(parent)) {
        mixin->show_error(text);
        return;
    }
    MsgBoxSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.parent = parent;
    spec.title = qtr("Error");
    spec.text = text;
    prompts().message_box(spec);
}

QString unsupported_text(const QString& name) {
    return qtr("Unsupported payment data type.") + "\n\n" +
           put(qtr("The Cash Account {name} uses an account type that is not supported by "
                   "Zelvar."),
               "{name}", name);
}

// The pointer leads into info and is good only as long as info lives, so a callback that outlives
// it must copy the address. Null means the account holds something other than an Address, which
// callers treat as an unsupported type.
const Address* address_of(const Info& info) { return std::get_if<Address>(&info.address()); }

// An exception_ptr shows its type only when rethrown. e must not be null, as
// std::rethrow_exception requires one that holds an exception.
bool is_connection_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const HttpError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// What a resolve_verify run on a task thread hands back; read on the GUI thread only.
struct ResolveOutcome {
    std::optional<std::vector<std::pair<Info, std::string>>> results;
    std::vector<std::exception_ptr> errors;
    std::optional<std::string> failure;
};

using ResolveResult = std::pair<std::optional<std::vector<std::pair<Info, std::string>>>,
                                std::vector<std::exception_ptr>>;

// resolve_verify of the text inside a modal verifying dialog; none when the user cancelled.
std::optional<ResolveOutcome> run_resolve(QWidget* parent, const std::shared_ptr<CashAcct>& ca,
                                          const std::string& text) {
    // Shared with the callbacks, so that they own what they write to and never point into this
    // frame.
    auto out = std::make_shared<ResolveOutcome>();
    VerifyingDialog::Options o;
    o.auto_exec = true;
    o.auto_cleanup = false;
    VerifyingDialog dialog(
        parent, put(qtr("Verifying Cash Account {name} please wait ..."), "{name}", qstr(text)),
        [ca, text]() -> ResolveResult {
            std::vector<std::exception_ptr> errors;
            // errors is handed back beside the results, so that an empty answer can still be told
            // from a failed connection; do_lookup looks at the last one.
            auto results = ca->resolve_verify(text, std::nullopt, &errors);
            return {std::move(results), std::move(errors)};
        },
        [out](ResolveResult r) {
            out->results = std::move(r.first);
            out->errors = std::move(r.second);
        },
        [out](const CapturedFailure& f) { out->failure = f.what; }, o);
    // The result is read straight after construction, which relies on auto_exec having run the
    // dialog to its end. A cancel gives no outcome at all, while a failed or empty search comes
    // back as an outcome, so callers can tell them apart.
    if (dialog.result() != QDialog::Accepted)
        return std::nullopt;
    return *out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// VerifyingDialog

WaitingOptions VerifyingDialog::base_options(const Options& options) {
    WaitingOptions w;
    w.auto_show = false;
    w.auto_exec = false;
    w.title = options.title.isEmpty() ? qtr("Verifying Cash Account") : options.title;
    w.disable_escape_key = options.disable_escape_key;
    w.progress_bar = true;
    // A Qt progress bar with minimum and maximum both 0 shows a busy indicator, which suits a task
    // of unknown length.
    w.progress_min = 0;
    w.progress_max = 0;
    return w;
}

// Moves the message label of the base dialog into a row beside the logo. It must look the label up
// before it creates the logo, which is itself a direct QLabel child. If the base layout is no
// QVBoxLayout or there is no such label, the dialog stays as it was.
void VerifyingDialog::decorate() {
    auto* vbox = qobject_cast<QVBoxLayout*>(layout());
    QLabel* message = findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    if (!vbox || !message)
        return;
    vbox->removeWidget(message);
    auto* row = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setPixmap(cashacct_logo(50));
    row->addWidget(logo);
    row->addWidget(message, 1);
    vbox->insertLayout(0, row);
}

// ---------------------------------------------------------------------------------------------
// Verifying several blocks

std::optional<int> verify_multiple_blocks(const std::vector<int>& numbers, QWidget* parent,
                                          const std::shared_ptr<Abstract_Wallet>& wallet,
                                          std::chrono::milliseconds timeout,
                                          BlockVerifier verifier) {
    // The tally waits for one result per distinct number, and a repeated block would be asked for
    // twice: {5, 7, 5} becomes two blocks.
    const std::vector<int> distinct = core::distinct_numbers(numbers);
    // 0 says that there was nothing to verify or nothing to verify it with, whereas an empty
    // return stands for a cancel or a failure that was shown.
    if (distinct.empty())
        return 0;
    if (!verifier) {
        std::shared_ptr<CashAcct> ca = wallet ? cashacct::cashacct_of(*wallet) : nullptr;
        if (!ca)
            return 0;
        // The lambda holds ca, so the object stays alive while the verifier is in use.
        verifier = [ca](int n, CashAcct::BlockSuccess ok, CashAcct::BlockError err,
                        std::chrono::milliseconds t) {
            ca->verify_block_asynch(n, std::move(ok), std::move(err), t);
        };
    }
    // The callbacks hold the queue, never the dialog or this frame.
    auto queue = std::make_shared<core::ResultQueue>();
    auto successes = std::make_shared<std::optional<int>>();
    auto failure = std::make_shared<std::optional<std::string>>();
    VerifyingDialog::Options o;
    o.auto_exec = true;
    o.auto_cleanup = false;
    VerifyingDialog dialog(
        parent, qstr(core::verifying_blocks_text(distinct.size())),
        [verifier, distinct, queue, timeout]() -> int {
            // Each request is meant to end in a result on the queue by one of three ways: the
            // success callback, the error callback, or the catch when the call itself throws.
            // Without the last, the tally would wait for a result that cannot come.
            for (int n : distinct) {
                try {
                    verifier(
                        n,
                        [queue](const cashacct::ProcessedBlock& block) {
                            // A block that verifies but holds no registrations counts as a miss.
                            queue->put(!block.reg_txs.empty());
                        },
                        [queue](std::exception_ptr) { queue->put(false); }, timeout);
                } catch (const std::exception&) {
                    queue->put(false);
                }
            }
            // Runs on the task's thread, so waiting for the answers does not block the GUI.
            return int(core::tally_blocks(*queue, distinct.size(), timeout).successes);
        },
        [successes](int n) { *successes = n; },
        [failure](const CapturedFailure& f) { *failure = f.what; }, o);
    if (dialog.result() != QDialog::Accepted) {
        queue->close();
        return std::nullopt;
    }
    // A failure leaves successes unset, so the return below is empty too.
    if (*failure)
        show_error_at(parent, qstr(**failure));
    return *successes;
}

// ---------------------------------------------------------------------------------------------
// Resolving one name

std::optional<std::pair<Info, std::string>>
resolve_cashacct(WalletTabsHost& window, const QString& name,
                 std::shared_ptr<Abstract_Wallet> wallet) {
    if (!wallet)
        wallet = window.wallet();
    std::shared_ptr<WalletNetwork> network = wallet ? wallet->network() : nullptr;
    std::shared_ptr<CashAcct> ca = wallet ? cashacct::cashacct_of(*wallet) : nullptr;
    // The network check comes before the name check, so an offline user hears about the connection
    // first, even for a malformed name.
    if (!network || !network->is_connected() || !ca) {
        window.show_error(qtr("Cannot verify Cash Account as the network appears to be offline."));
        return std::nullopt;
    }
    const std::string text = sstr(name.trimmed());
    if (!cashacct::parse_string(text)) {
        window.show_error(put(qtr("Invalid Cash Account name specified: {name}"), "{name}", name));
        return std::nullopt;
    }
    const std::optional<ResolveOutcome> out = run_resolve(window.top_level_window(), ca, text);
    if (!out)
        return std::nullopt;
    if (out->failure) {
        window.show_error(qstr(*out->failure));
        return std::nullopt;
    }
    if (!out->results || out->results->empty()) {
        window.show_error(put(qtr("Cash Account not found: {name}"), "{name}", name) + "\n\n" +
                          qtr("Could not find the Cash Account name specified. It either does "
                              "not exist or there may have been a network connectivity error. "
                              "Please double-check it and try again."));
        return std::nullopt;
    }
    std::pair<Info, std::string> chosen = out->results->front();
    // A sole result is taken without asking; with more, cancelling the picker ends the search
    // without a message.
    if (out->results->size() > 1) {
        auto picked = multiple_result_picker(window.top_level_window(), &window, *out->results);
        if (!picked)
            return std::nullopt;
        chosen = std::move(*picked);
    }
    // The pair changes its meaning here: in the results the string is the minimal collision hash,
    // in the value returned it is the formatted name made from it.
    const std::string formatted = ca->fmt_info(chosen.first, chosen.second);
    // A sole result never passes the picker, where unsupported entries cannot be selected, so the
    // type is checked here as well.
    if (!core::is_supported(chosen.first)) {
        window.show_error(unsupported_text(name));
        return std::nullopt;
    }
    return std::make_pair(chosen.first, formatted);
}

// ---------------------------------------------------------------------------------------------
// Small widgets

ButtonAssociatedLabel::ButtonAssociatedLabel(const QString& text, QAbstractButton* button,
                                             QWidget* parent)
    : QLabel(text, parent), button_(button) {
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

// Lets a click on the label act as a click on its button. QLabel handles the release first, so
// that hasSelectedText is up to date. A disabled button cannot be pressed, so its tooltip is shown
// to give the reason, unless the user was selecting text.
void ButtonAssociatedLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (!button_)
        return;
    if (button_->isEnabled())
        button_->click();
    else if (!hasSelectedText())
        QToolTip::showText(QCursor::pos(), button_->toolTip(), this);
}

QPushButton* naked_button(const QString& icon, const QString& tooltip, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setIcon(QIcon(icon));
    b->setToolTip(tooltip);
    b->setFixedSize(24, 24);
    QString style = "QPushButton { border-width: 1px; padding: 0px; margin: 0px; }";
    // The light scheme keeps a transparent border of the same width, so that the hover colour
    // appears without moving the icon.
    if (!color_scheme().dark_scheme())
        style += " QPushButton { border: 1px solid transparent; }"
                 " QPushButton:hover { border: 1px solid #3daee9; }";
    b->setStyleSheet(style);
    return b;
}

// ---------------------------------------------------------------------------------------------
// InfoGroupBox

InfoGroupBox::InfoGroupBox(QWidget* parent, WalletTabsHost* window, const std::vector<Entry>& items,
                           const QString& title, ButtonType button_type,
                           std::vector<ButtonFactory> extra_buttons, bool show_addresses,
                           std::optional<QMargins> margins)
    : QGroupBox(parent), no_items_text(qtr("No Cash Accounts")), window_(window),
      button_type_(button_type), extra_buttons_(std::move(extra_buttons)),
      show_addresses_(show_addresses) {
    auto* vbox = new QVBoxLayout(this);
    if (margins)
        vbox->setContentsMargins(*margins);
    // The group must exist before setItems, because refresh empties it and build_entry fills it.
    group_ = new QButtonGroup(this);
    setItems(items, title, false, true, button_type);
}

void InfoGroupBox::setItems(const std::vector<Entry>& items, const QString& title,
                            bool resize_parent, bool sort, ButtonType button_type) {
    items_ = items;
    if (sort) {
        // Only the info and the minimal hash are passed on, so make_entries builds the formatted
        // text again for the sorted entries.
        std::vector<std::pair<Info, std::string>> pairs;
        for (const Entry& e : items)
            pairs.emplace_back(e.info, e.minimal_chash);
        items_ = core::make_entries(pairs, true);
    }
    button_type_ = button_type;
    // A null title asks for the count text, while an empty but non-null one leaves the box without
    // a title: the picker passes QString(), the look-up dialog "".
    setTitle(title.isNull() ? qstr(core::cash_accounts_count_text(items_.size())) : title);
    refresh();
    // Put off to the next turn of the event loop, when the new content has been laid out and
    // sizeHint counts it. window() is the top-level widget here, not window_.
    if (resize_parent)
        QTimer::singleShot(0, this, [this] {
            if (QWidget* w = window())
                w->resize(w->sizeHint());
        });
}

void InfoGroupBox::setItems(const std::vector<std::pair<Info, std::string>>& pairs,
                            const QString& title, bool resize_parent, bool sort,
                            ButtonType button_type) {
    setItems(core::make_entries(pairs, false), title, resize_parent, sort, button_type);
}

// Maps buttons back to entries by id: build_entry gives the button of entry i the id i.
std::vector<InfoGroupBox::Entry> InfoGroupBox::selectedItems() const {
    std::vector<Entry> out;
    for (size_t i = 0; i < items_.size(); ++i)
        if (QAbstractButton* b = group_->button(int(i)); b && b->isChecked())
            out.push_back(items_[i]);
    return out;
}

std::optional<InfoGroupBox::Entry> InfoGroupBox::selectedItem() const {
    std::vector<Entry> all = selectedItems();
    if (all.empty())
        return std::nullopt;
    // In a radio group there is at most one; with check boxes this is the first in list order.
    return all.front();
}

void InfoGroupBox::checkItemWithInfo(const std::optional<Info>& info) {
    // An exclusive group refuses to uncheck its checked button.
    const bool exclusive = group_->exclusive();
    group_->setExclusive(false);
    // With no info each comparison is false, so this clears the selection.
    for (size_t i = 0; i < items_.size(); ++i)
        if (QAbstractButton* b = group_->button(int(i)))
            b->setChecked(info && items_[i].info == *info);
    group_->setExclusive(exclusive);
}

// Rebuilds the rows in a fresh content_ widget. The old buttons leave the group first, then
// deleting content_ takes the old rows with it, since build_entry parents them to it.
void InfoGroupBox::refresh() {
    std::vector<Info> checked;
    for (const Entry& e : selectedItems())
        checked.push_back(e.info);
    // One group for the box's life, so that connections to it hold across rebuilds.
    for (QAbstractButton* b : group_->buttons())
        group_->removeButton(b);
    delete content_;
    group_->setExclusive(button_type_ != CheckBox);
    content_ = new QWidget(this);
    layout()->addWidget(content_);
    auto* grid = new QGridLayout(content_);
    if (items_.empty()) {
        auto* none = new QLabel("<i>" + core::html_escaped(no_items_text) + "</i>", content_);
        none->setAlignment(Qt::AlignCenter);
        grid->addWidget(none, 0, 0);
    }
    // Two entries to a row, filled left to right: entry 3 lands in row 1, column 1.
    for (size_t i = 0; i < items_.size(); ++i)
        grid->addWidget(build_entry(i, items_[i]), int(i / 2), int(i % 2));
    if (button_type_ == NoButton)
        return;
    for (size_t i = 0; i < items_.size(); ++i)
        if (std::find(checked.begin(), checked.end(), items_[i].info) != checked.end())
            group_->button(int(i))->setChecked(true);
}

// Makes one row: the button, the name, a link, the caller's extra buttons and a copy button, with
// the address on a line below when show_addresses_ is set. The button is made in each mode, even
// NoButton, because the labels and the group are tied to it.
QWidget* InfoGroupBox::build_entry(size_t index, const Entry& entry) {
    auto* w = new QWidget(content_);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    QAbstractButton* button = button_type_ == CheckBox
                                  ? static_cast<QAbstractButton*>(new QCheckBox(w))
                                  : new QRadioButton(w);
    group_->addButton(button, int(index));
    if (button_type_ == NoButton) {
        button->setHidden(true);
        button->setEnabled(false);
    }
    const bool supported = core::is_supported(entry.info);
    // The tooltip matters although the button is disabled: ButtonAssociatedLabel shows it on a
    // click, and the address line below copies it.
    if (!supported) {
        button->setEnabled(false);
        button->setToolTip(qtr("Zelvar currently only supports Cash Account types 1 & 2"));
    }
    row->addWidget(button);
    auto* label = new ButtonAssociatedLabel(qstr(core::entry_label_html(entry)), button, w);
    label->setTextFormat(Qt::RichText);
    row->addWidget(label);

    const QString formatted = qstr(entry.formatted);
    auto* link = new QLabel(w);
    link->setTextFormat(Qt::RichText);
    // An unsupported account has no details window, since cash_account_detail_dialog refuses it,
    // so its link leads to the registration transaction.
    if (supported) {
        link->setText("<small><a href=\"details\">" + core::html_escaped(qtr("Details")) +
                      "...</a></small>");
        link->setToolTip(qtr("View Details"));
    } else {
        link->setText("<small><a href=\"tx\">" + core::html_escaped(qtr("View tx")) +
                      "...</a></small>");
        link->setToolTip(qtr("View Registration Transaction"));
    }
    WalletTabsHost* window = window_;
    connect(link, &QLabel::linkActivated, this,
            [window, formatted, txid = entry.info.txid()](const QString& which) {
                if (!window)
                    return;
                // which is the href put into the link above. The handler holds copies of the name
                // and the txid, as entry may be gone by the time of a click.
                if (which == "details")
                    cash_account_detail_dialog(*window, formatted);
                else
                    window->do_process_from_txid(txid, window->top_level_window());
            });
    row->addWidget(link);
    // A factory that is empty or returns null adds nothing, so callers can decide row by row.
    for (const ButtonFactory& make : extra_buttons_)
        if (QAbstractButton* b = make ? make(entry, w) : nullptr)
            row->addWidget(b);
    const QString emoji_form = qstr(core::emoji_form(entry));
    QPushButton* copy =
        naked_button(":icons/copy.png",
                     nowrap(put(qtr("Copy <b>{cash_account_name}</b>"), "{cash_account_name}",
                                core::html_escaped(emoji_form))),
                     w);
    connect(copy, &QPushButton::clicked, this, [window, emoji_form, copy] {
        if (window)
            window->copy_to_clipboard(emoji_form, qtr("Cash Account copied to clipboard"), copy);
    });
    row->addWidget(copy);
    if (!window_) {
        link->setHidden(true);
        copy->setHidden(true);
    }
    row->addStretch(1);
    v->addLayout(row);

    if (show_addresses_) {
        QLabel* line = nullptr;
        std::shared_ptr<Abstract_Wallet> wallet = window_ ? window_->wallet() : nullptr;
        // One of three lines: an own address becomes a link that opens it, another address a label
        // that works the button, and an account of another type a note with the button's tooltip.
        if (const Address* a = address_of(entry.info)) {
            const QString text = core::html_escaped(qstr(a->to_ui_string()));
            if (wallet && wallet->is_mine(*a)) {
                line = new QLabel("<a href=\"addr\">" + text + "</a>", w);
                line->setToolTip(
                    qtr("Wallet") + " - " +
                    (wallet->is_change(*a) ? qtr("Change Address") : qtr("Receiving Address")));
                // The address is copied into the handler, because a points into entry.
                connect(line, &QLabel::linkActivated, this, [window, address = *a] {
                    if (window)
                        window->show_address(address, window->top_level_window());
                });
            } else {
                line = new ButtonAssociatedLabel(text, button, w);
            }
            line->setFont(monospace_font(line->font()));
        } else {
            line = new ButtonAssociatedLabel("<i>" + qtr("Unsupported Account Type") + "</i>",
                                             button, w);
            line->setToolTip(button->toolTip());
        }
        line->setTextFormat(Qt::RichText);
        line->setContentsMargins(20, 0, 0, 0);
        v->addWidget(line);
    }
    v->addSpacing(8);
    return w;
}

// ---------------------------------------------------------------------------------------------
// Picker

std::optional<std::pair<Info, std::string>>
multiple_result_picker(QWidget* parent, WalletTabsHost* window,
                       const std::vector<std::pair<Info, std::string>>& results,
                       const QString& message, const QString& title) {
    WindowModalDialog d(parent, title.isEmpty() ? qtr("Select Cash Account") : title);
    auto* vbox = new QVBoxLayout(&d);
    vbox->addWidget(new WWLabel(message.isEmpty()
                                    ? qtr("Multiple results were found, please select an "
                                          "option from the items below:")
                                    : message));
    auto* box = new InfoGroupBox(&d, window, {}, QString(), InfoGroupBox::Radio);
    box->setItems(results, QString(), false, true, InfoGroupBox::Radio);
    vbox->addWidget(box);
    auto* ok = new OkButton(&d);
    // Stays off until a radio button is on. Unsupported entries have disabled buttons, so the user
    // cannot choose them here.
    ok->setEnabled(false);
    vbox->addLayout(Buttons({new CancelButton(&d), ok}));
    QObject::connect(box->buttonGroup(),
                     qOverload<QAbstractButton*, bool>(&QButtonGroup::buttonToggled), &d,
                     [box, ok] { ok->setEnabled(box->selectedItem().has_value()); });
    if (d.exec() != QDialog::Accepted)
        return std::nullopt;
    const std::optional<InfoGroupBox::Entry> chosen = box->selectedItem();
    if (!chosen)
        return std::nullopt;
    // Hands back the minimal hash rather than the formatted text, just as the results came in, so
    // resolve_cashacct can treat a picked result like a sole one.
    return std::make_pair(chosen->info, chosen->minimal_chash);
}

// ---------------------------------------------------------------------------------------------
// Look-up dialog

LookupCashAccountDialog::LookupCashAccountDialog(WalletTabsHost& window,
                                                 std::shared_ptr<Abstract_Wallet> wallet,
                                                 LookupDialogOptions options)
    : WindowModalDialog(window.top_level_window(),
                        options.title.isEmpty() ? qtr("Lookup Cash Account") : options.title),
      window_(window), wallet_(std::move(wallet)), options_(std::move(options)) {
    // The base class has read options.title before options was moved into options_, so from here
    // on only options_ may be used.
    auto* vbox = new QVBoxLayout(this);
    auto* heading = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setPixmap(cashacct_logo(50));
    heading->addWidget(logo);
    heading->addSpacing(10);
    // The title is escaped, but blurb goes in as markup, so it must be valid rich text; its links
    // reach the caller through on_link.
    auto* title = new QLabel("<b><font size=+1>" + core::html_escaped(windowTitle()) +
                                 "</font></b>" + options_.blurb,
                             this);
    title->setTextFormat(Qt::RichText);
    title->setWordWrap(true);
    connect(title, &QLabel::linkActivated, this, [this](const QString& link) {
        if (options_.on_link)
            options_.on_link(link);
    });
    heading->addWidget(title, 1);
    vbox->addLayout(heading);

    auto* input = new QHBoxLayout;
    input->setContentsMargins(62, 32, 12, 12);
    auto* help = new HelpLabel(qtr("&Cash Account Name"),
                               qtr("Enter a Cash Account name of the form Name#123.45, and Zelvar "
                                   "will search for the contact and present you with its "
                                   "resolved address."));
    line_ = new QLineEdit(this);
    line_->setPlaceholderText(qtr("Cash Account e.g. ") + "example#123.45");
    line_->setMinimumWidth(280);
    help->setBuddy(line_);
    lookup_button_ = new QPushButton(qtr("Lookup"), this);
    lookup_button_->setDefault(true);
    lookup_button_->setEnabled(false);
    input->addWidget(help);
    input->addWidget(line_, 1);
    input->addWidget(lookup_button_);
    std::shared_ptr<SimpleConfig> config = window_.config();
    const json url = config ? config->get("cashacct_lookup_url", "") : json("");
    // The online search link appears only when the setting is a non-empty string; the type is
    // tested first, as reading another JSON type as a string throws.
    if (url.is_string() && !url.get<std::string>().empty()) {
        auto* online = new QLabel(
            "<a href=\"search\">" + core::html_escaped(qtr("Search online...")) + "</a>", this);
        connect(online, &QLabel::linkActivated, this,
                [u = qstr(url.get<std::string>())] { webopen(u); });
        input->addWidget(online);
    }
    vbox->addLayout(input);

    status_ = new QLabel(this);
    status_->setTextFormat(Qt::RichText);
    vbox->addWidget(status_);
    results_heading_ = new QLabel(this);
    results_heading_->setTextFormat(Qt::RichText);
    vbox->addWidget(results_heading_);
    auto* scroll = new QScrollArea(this);
    scroll->setMinimumSize(765, 250);
    scroll->setWidgetResizable(true);
    std::vector<InfoGroupBox::ButtonFactory> extra;
    if (options_.add_to_contacts_button)
        extra.push_back([this](const CashAcctEntry& e, QWidget* parent) {
            return make_contact_button(e, parent);
        });
    if (options_.pay_to_button)
        extra.push_back([this](const CashAcctEntry& e, QWidget* parent) {
            return make_payto_button(e, parent);
        });
    // Has no parent here because setWidget below hands it to the scroll area. The empty title
    // keeps the count out of the box; results_heading_ shows it.
    box_ = new InfoGroupBox(nullptr, &window_, {}, "", options_.button_type, std::move(extra));
    scroll->setWidget(box_);
    vbox->addWidget(scroll, 1);

    // Only a dialog that lets the user choose has an OK button; otherwise ok_ stays null, which is
    // why update_ok and do_lookup test it.
    if (options_.button_type != InfoGroupBox::NoButton) {
        ok_ = new OkButton(this);
        ok_->setEnabled(false);
        ok_->setDefault(false);
        // Enter in the name field must start the lookup, not press OK or Cancel, so these give up
        // the default role to lookup_button_.
        ok_->setAutoDefault(false);
        auto* cancel = new CancelButton(this);
        cancel->setAutoDefault(false);
        vbox->addLayout(Buttons({cancel, ok_}));
        connect(box_->buttonGroup(),
                qOverload<QAbstractButton*, bool>(&QButtonGroup::buttonToggled), this,
                [this] { update_ok(); });
    } else {
        auto* close = new CloseButton(this);
        close->setDefault(false);
        close->setAutoDefault(false);
        vbox->addLayout(Buttons({close}));
    }
    connect(line_, &QLineEdit::textChanged, this, [this] { on_text_changed(); });
    connect(lookup_button_, &QPushButton::clicked, this, [this] { do_lookup(); });
    line_->setFocus();
}

void LookupCashAccountDialog::update_ok() {
    if (ok_)
        ok_->setEnabled(box_->selectedItem().has_value());
}

void LookupCashAccountDialog::on_text_changed() {
    const std::string text = sstr(line_->text().trimmed());
    lookup_button_->setEnabled(cashacct::parse_string(text).has_value());
    // The status goes only when the line is empty and nothing is listed, so typing a new name
    // keeps the last message in view.
    if (text.empty() && box_->items().empty())
        status_->clear();
}

// Decides whether the row offers to add the account: not if it was added through this dialog, lies
// on an address of the wallet, or is a contact of type cashacct with the same formatted name.
// added_ comes first and works without a wallet.
bool LookupCashAccountDialog::known_contact(const CashAcctEntry& entry) const {
    if (std::find(added_.begin(), added_.end(), entry.formatted) != added_.end())
        return true;
    std::shared_ptr<Abstract_Wallet> wallet = wallet_;
    if (!wallet)
        return false;
    if (const Address* a = address_of(entry.info); a && wallet->is_mine(*a))
        return true;
    if (wallet->contacts)
        for (const Contact& c : wallet->contacts->get_all())
            if (c.type == "cashacct" && c.name == entry.formatted)
                return true;
    return false;
}

// Gives a button in one of three states: off for an unsupported type, off for an account already
// known, or ready to add. The state is set when the row is built, and the click handler updates it
// after success.
QAbstractButton* LookupCashAccountDialog::make_contact_button(const CashAcctEntry& entry,
                                                              QWidget* parent) {
    QPushButton* b = naked_button(":icons/tab_contacts.png", QString(), parent);
    const QString form = core::html_escaped(qstr(core::emoji_form(entry)));
    if (!core::is_supported(entry.info)) {
        b->setEnabled(false);
        b->setToolTip("<i>" + qtr("Unsupported Account Type") + "</i>");
        return b;
    }
    if (known_contact(entry)) {
        b->setEnabled(false);
        b->setToolTip(
            nowrap(put(qtr("<b>{cash_account}</b> already in Contacts"), "{cash_account}", form)));
        return b;
    }
    b->setToolTip(qtr("Add to Contacts") + "<br>&nbsp;&nbsp;&nbsp;<b>" + form + "</b>");
    QPointer<QPushButton> self(b);
    connect(b, &QPushButton::clicked, this, [this, self, entry, form] {
        // a points into the handler's own copy of entry, so it stays good for the whole call; null
        // makes ok false without calling set_contact.
        const Address* a = address_of(entry.info);
        const bool ok =
            a && window_.set_contact(qstr(entry.formatted), qstr(a->to_ui_string()), "cashacct");
        QString tip;
        if (ok) {
            tip =
                nowrap(put(qtr("<b>{cash_account}</b> added to Contacts"), "{cash_account}", form));
            // Remembered by formatted text, so that known_contact turns the button off when a
            // later lookup lists the account again.
            added_.push_back(entry.formatted);
            if (self) {
                self->setToolTip(tip);
                self->setEnabled(false);
            }
        } else {
            tip = qtr("Error occurred adding to Contacts");
        }
        QToolTip::showText(QCursor::pos(), tip, this, QRect(), 5000);
    });
    return b;
}

QAbstractButton* LookupCashAccountDialog::make_payto_button(const CashAcctEntry& entry,
                                                            QWidget* parent) {
    QPushButton* b = naked_button(color_scheme().dark_scheme() ? ":icons/paper-plane_dark_theme.svg"
                                                               : ":icons/paper-plane.svg",
                                  QString(), parent);
    if (!core::is_supported(entry.info)) {
        b->setEnabled(false);
        b->setToolTip("<i>" + qtr("Unsupported Account Type") + "</i>");
        return b;
    }
    const QString form = qstr(core::emoji_form(entry));
    b->setToolTip(qtr("Pay to") + "<br>&nbsp;&nbsp;&nbsp;<b>" + core::html_escaped(form) + "</b>");
    connect(b, &QPushButton::clicked, this, [this, form] {
        if (!window_.is_alive())
            return;
        window_.payto_payees({sstr(form)});
        // Ends the dialog as cancelled: the payee is already handed over, and
        // lookup_cash_account_dialog returns no selection.
        reject();
    });
    return b;
}

// Runs one search: clears the old results, resolves the name in a modal dialog, then lists what
// came back or explains why nothing did. OK goes off at the start, since the earlier selection is
// discarded with its rows.
void LookupCashAccountDialog::do_lookup() {
    if (ok_)
        ok_->setEnabled(false);
    const QString shown = line_->text().trimmed();
    const std::string text = sstr(shown);
    results_heading_->clear();
    if (!cashacct::parse_string(text)) {
        status_->setText(qtr("Invalid Cash Account name, please try again"));
        box_->setItems(std::vector<CashAcctEntry>{}, "", false, true, options_.button_type);
        return;
    }
    status_->setText(put(qtr("Searching for <b>{cash_account_name}</b> please wait ..."),
                         "{cash_account_name}", core::html_escaped(shown)));
    box_->setItems(std::vector<CashAcctEntry>{}, "", false, true, options_.button_type);
    std::shared_ptr<CashAcct> ca = wallet_ ? cashacct::cashacct_of(*wallet_) : nullptr;
    if (!ca)
        return;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<ResolveOutcome> out = run_resolve(this, ca, text);
    // Cancelling the wait closes the look-up dialog as well.
    if (!out) {
        reject();
        return;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    const std::vector<std::pair<Info, std::string>> results =
        out->results.value_or(std::vector<std::pair<Info, std::string>>{});
    // This time the window may be resized to fit, hence the true for resize_parent; the clearing
    // calls above leave its size alone.
    box_->setItems(results, "", true, true, options_.button_type);
    if (results.empty()) {
        status_->setText(qtr("The specified Cash Account does not appear to be associated with "
                             "any address"));
        // With no results, the first cause that fits is reported: a search of at least slow_lookup
        // points to a wallet still updating or a timeout, then a last error of type HttpError to
        // the connection, then comes the text of a failure. A quick empty answer without these
        // only sets the status line.
        if (took >= options_.slow_lookup) {
            if (!wallet_->is_up_to_date())
                show_message(qtr("No results found. However, your wallet is busy updating. This "
                                 "can interfere with Cash Account lookups. You may want to try "
                                 "again when it is done."));
            else
                show_message(qtr("A network timeout occurred while looking up this Cash "
                                 "Account. You may want to check that your internet connection "
                                 "is up and not saturated processing other requests."));
        } else if (!out->errors.empty() && is_connection_error(out->errors.back())) {
            show_error(qtr("A network connectivity error occured. Please check your internet "
                           "connection and try again."));
        } else if (out->failure) {
            show_error(qstr(*out->failure));
        }
    } else {
        status_->clear();
    }
    results_heading_->setText("<b>" + core::html_escaped(shown) + "</b> - " +
                              qstr(core::cash_accounts_count_text(results.size())));
}

std::optional<std::vector<CashAcctEntry>>
lookup_cash_account_dialog(WalletTabsHost& window, std::shared_ptr<Abstract_Wallet> wallet,
                           LookupDialogOptions options) {
    if (!wallet)
        wallet = window.wallet();
    // Without a network no search can work, so the user is told before a dialog opens; the
    // application object gives the warning if there is one.
    if (!wallet || !wallet->network()) {
        if (MavrinGui* gui = window.gui_object())
            gui->warn_if_no_network(window.top_level_window());
        else
            window.show_error(qtr("You are using Zelvar in offline mode; restart Zelvar if you "
                                  "want to get connected"));
        return std::nullopt;
    }
    LookupCashAccountDialog d(window, wallet, std::move(options));
    if (d.exec() != QDialog::Accepted)
        return std::nullopt;
    return d.group_box()->selectedItems();
}

// ---------------------------------------------------------------------------------------------
// Details window

namespace {

QLabel* selectable_label(const QString& html, QWidget* parent) {
    auto* l = new QLabel(html, parent);
    l->setTextFormat(Qt::RichText);
    // Setting the flags replaces the default, so link access must be named along with selection or
    // the links would go dead.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    return l;
}

QString span(const QString& html, int points, const QString& extra = {}) {
    // html goes in as it is, so callers escape it; extra is appended inside the style attribute
    // and must be CSS.
    return "<span style=\"font-size:" + QString::number(points) + "pt;" + extra + "\">" + html +
           "</span>";
}

} // namespace

CashAccountDetailsDialog::CashAccountDetailsDialog(WalletTabsHost& window,
                                                   const CashAcctEntry& entry, const QString& title)
    : WindowModalDialog(window.top_level_window(),
                        title.isEmpty() ? qtr("Cash Account Details") : title),
      window_(window), entry_(entry) {
    std::shared_ptr<Abstract_Wallet> wallet = window_.wallet();
    const Info& info = entry_.info;
    const Address* address = address_of(info);
    // An account on an address outside the wallet, or of a type without an Address, is marked
    // external and gets no default button.
    const bool mine = wallet && address && wallet->is_mine(*address);
    const QString form = qstr(core::emoji_form(entry_));
    auto* grid = new QGridLayout(this);

    auto* emoji = new QLabel(span(core::html_escaped(qstr(info.emoji())), 75), this);
    emoji->setTextFormat(Qt::RichText);
    emoji->setToolTip(core::html_escaped(form));
    grid->addWidget(emoji, 0, 0, 3, 1);

    const std::string& full = info.collision_hash();
    const std::string& minimal = entry_.minimal_chash;
    QString name = "<b>" +
                   span(core::html_escaped(qstr(info.name())),
                        core::details_name_point_size(qstr(info.name()).size())) +
                   "</b>" + span("#" + QString::number(info.number()) + ".", 18) +
                   core::html_escaped(qstr(minimal));
    // Shows the digits beyond the minimal hash in small italics: minimal "12" of "1234567890" is
    // followed by "34567890". If minimal is not the start of the full hash, the rest cannot be
    // worked out, so the mismatch is logged and nothing is added.
    if (minimal.size() < full.size()) {
        if (full.compare(0, minimal.size(), minimal) == 0)
            name += span("<i>" + core::html_escaped(qstr(full.substr(minimal.size()))) + "</i>", 11,
                         "font-weight:200;");
        else
            zelvar::print_error("[CashAccountDetailsDialog]", "minimal hash", minimal,
                                "is not a prefix of", full);
    }
    name_label_ = selectable_label(name, this);
    auto* row0 = new QHBoxLayout;
    row0->addWidget(name_label_);
    QPushButton* copy_name = naked_button(":icons/copy.png",
                                          put(qtr("Copy <b>{cash_account_name}</b>"),
                                              "{cash_account_name}", core::html_escaped(form)),
                                          this);
    connect(copy_name, &QPushButton::clicked, this, [this, form, copy_name] {
        window_.copy_to_clipboard(form, qtr("Cash Account copied to clipboard"), copy_name);
    });
    row0->addWidget(copy_name);
    row0->addStretch(1);
    grid->addLayout(row0, 0, 1);

    const QString addr_text = qstr(cashacct::to_ui_string(info.address()));
    // The href is the address itself; on_link tells addresses, web links and transaction ids apart
    // by their text.
    address_label_ =
        selectable_label(span("<a href=\"" + core::html_escaped(addr_text) + "\"><code>" +
                                  core::html_escaped(addr_text) + "</code></a>",
                              15),
                         this);
    address_label_->setFont(monospace_font(address_label_->font()));
    auto* row1 = new QHBoxLayout;
    row1->addWidget(address_label_);
    QPushButton* copy_addr =
        naked_button(":icons/copy.png", fill_braces(qtr("Copy {}"), {qtr("Address")}), this);
    connect(copy_addr, &QPushButton::clicked, this, [this, addr_text, copy_addr] {
        window_.copy_to_clipboard(addr_text, qtr("Address copied to clipboard"), copy_addr);
    });
    row1->addWidget(copy_addr);
    row1->addStretch(1);
    grid->addLayout(row1, 1, 1);

    QString block = mine ? QString() : qtr("External Address") + ", ";
    int height = 0;
    // A number that num2bh rejects leaves the height at 0, and the window still opens.
    try {
        height = cashacct::num2bh(info.number());
    } catch (const std::exception&) {
    }
    block += qtr("Mined in block") + ": <a href=\"" + core::html_escaped(qstr(info.txid())) +
             "\">" + QString::number(height) + "</a>";
    block_label_ = selectable_label(block, this);
    block_label_->setToolTip(qtr("View Registration Transaction"));
    block_label_->setAlignment(Qt::AlignRight);
    grid->addWidget(block_label_, 2, 1);
    for (QLabel* l : {name_label_, address_label_, block_label_})
        connect(l, &QLabel::linkActivated, this, [this](const QString& link) { on_link(link); });

    tabs_ = new QTabWidget(this);
    // The QR code takes the address from to_full_ui_string, unlike the label; an account without
    // an Address falls back to the label's text.
    const QString full_address = address ? qstr(address->to_full_ui_string()) : addr_text;
    const QString account = qstr(entry_.formatted);
    for (const auto& [caption, data] :
         {std::pair{qtr("Address"), full_address}, std::pair{qtr("Cash Account"), account}}) {
        auto* qr = new QRCodeWidget(data);
        qr->setMinimumSize(300, 300);
        qr->setToolTip(core::html_escaped(data));
        tabs_->addTab(qr, caption);
    }
    grid->addWidget(tabs_, 3, 0, 1, 2);

    auto* buttons = new QHBoxLayout;
    if (mine) {
        default_button_ = new QPushButton(this);
        connect(default_button_, &QPushButton::clicked, this, [this] {
            std::shared_ptr<Abstract_Wallet> w = window_.wallet();
            std::shared_ptr<CashAcct> ca = w ? cashacct::cashacct_of(*w) : nullptr;
            if (!ca)
                return;
            ca->set_address_default(entry_.info);
            // Lets other listeners know. This dialog may hear it too, and the direct update below
            // covers the case without window signals.
            if (WindowSignals* s = window_.window_signals())
                emit s->ca_address_default_changed_signal(entry_.info);
            update_default_button();
            QToolTip::showText(QCursor::pos(), qtr("Is default for address"), default_button_);
        });
        buttons->addWidget(default_button_);
        update_default_button();
        if (WindowSignals* s = window_.window_signals())
            default_changed_ = connect(s, &WindowSignals::ca_address_default_changed_signal, this,
                                       [this](const Info& changed) {
                                           // Compares the address, not the account: making another
                                           // account the default takes the role from this one, so
                                           // the button must change here too.
                                           if (changed.address() == entry_.info.address())
                                               update_default_button();
                                       });
    }
    buttons->addStretch(1);
    auto* ok = new OkButton(this);
    buttons->addWidget(ok);
    grid->addLayout(buttons, 4, 0, 1, 2);
}

// Cut here rather than by the QObject destructor, which runs only after entry_ and the other
// members are gone. For a foreign address no connection was made and the call does nothing.
CashAccountDetailsDialog::~CashAccountDetailsDialog() { disconnect(default_changed_); }

// Works out the button from the wallet each time: the default picked among the accounts of this
// address is compared with this entry. The button is off when this account already has the role.
void CashAccountDetailsDialog::update_default_button() {
    if (!default_button_)
        return;
    std::shared_ptr<Abstract_Wallet> w = window_.wallet();
    std::shared_ptr<CashAcct> ca = w ? cashacct::cashacct_of(*w) : nullptr;
    bool is_default = false;
    if (ca)
        if (const Address* a = address_of(entry_.info)) {
            const std::optional<Info> def = ca->get_address_default(ca->get_cashaccounts({{*a}}));
            is_default = def && *def == entry_.info;
        }
    if (is_default) {
        default_button_->setText(qtr("Is default for address"));
        default_button_->setToolTip(qtr("Cash Account has been made the default for this address"));
        default_button_->setEnabled(false);
    } else {
        default_button_->setText(qtr("Make default for address"));
        default_button_->setToolTip(qtr("Make this Cash Account the default for this address"));
        default_button_->setEnabled(true);
    }
}

// Tries the link as an address first; from_string throws for text that is none, and the empty
// catch lets the later tests have their turn. An own address opens in the wallet, another one in
// the configured block explorer.
void CashAccountDetailsDialog::on_link(const QString& link) {
    std::shared_ptr<Abstract_Wallet> wallet = window_.wallet();
    const std::string text = sstr(link);
    try {
        const Address a = Address::from_string(text);
        if (wallet && wallet->is_mine(a)) {
            window_.show_address(a, this);
        } else if (std::shared_ptr<SimpleConfig> cfg = window_.config()) {
            if (auto url = BE_URL(*cfg, "addr", a.to_ui_string()))
                webopen(qstr(*url));
        }
        return;
    } catch (const std::exception&) {
    }
    if (link.startsWith("http")) {
        webopen(link);
    } else if (link.size() == 64) {
        // A transaction id is 32 bytes, so 64 hex digits. One the wallet holds is shown with its
        // label, another goes through do_process_from_txid.
        TransactionPtr tx = wallet ? wallet->get_transaction(text) : nullptr;
        if (tx)
            window_.show_transaction(tx, qstr(wallet->get_label(text)));
        else
            window_.do_process_from_txid(text, this);
    }
}

// True only once the details were shown; an invalid name, a missing wallet, a cancelled search or
// an unsupported type gives false.
bool cash_account_detail_dialog(WalletTabsHost& window, const QString& account,
                                const QString& title) {
    const std::string text = sstr(account.trimmed());
    const auto parsed = cashacct::parse_string(text);
    if (!parsed) {
        window.show_error(qtr("Invalid Cash Account:") + " " + account);
        return false;
    }
    std::shared_ptr<Abstract_Wallet> wallet = window.wallet();
    std::shared_ptr<CashAcct> ca = wallet ? cashacct::cashacct_of(*wallet) : nullptr;
    if (!ca)
        return false;
    const std::string plain = cashacct::strip_emoji(text);
    // An account already verified skips the search; resolve_cashacct runs only for the others and
    // reports its own errors.
    std::optional<Info> info = ca->get_verified(plain);
    std::string formatted;
    if (info) {
        formatted = ca->fmt_info(*info);
    } else {
        auto resolved = resolve_cashacct(window, qstr(plain), wallet);
        if (!resolved)
            return false;
        info = resolved->first;
        formatted = resolved->second;
    }
    // fmt_info returns only text, so the minimal hash is read back as the third part of the parsed
    // name; it stays empty if the text does not parse.
    const auto shown = cashacct::parse_string(formatted);
    const std::string minimal = shown ? std::get<2>(*shown) : std::string();
    // resolve_cashacct has refused these already; the check is for accounts that came from
    // get_verified.
    if (!core::is_supported(*info)) {
        window.show_error(unsupported_text(qstr(plain)));
        return false;
    }
    CashAccountDetailsDialog d(window, CashAcctEntry{*info, minimal, formatted}, title);
    d.exec();
    return true;
}

} // namespace zelvar::qt
