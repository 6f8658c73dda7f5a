/*
 * Shows one transaction in a window of its own, with actions to sign, broadcast, save, share and
 * freeze. It works on a clone, which signing and the input download fill in. Window signals,
 * downloads and finished actions lead to update(), which asks the wallet again, refills the labels
 * and redraws the panes if their key changed. Download callbacks are posted to the GUI thread, and
 * what arrives during signing waits for end_signing. The window and the wallet may vanish first,
 * so methods fetch both afresh and check them. Closing ends in cleanup, which cancels the download
 * and deletes the dialog.
 */
#include "zelvar_gui/qt/dialogs/transaction_dialog.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>
#include <variant>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDateTime>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/i18n.h"
#include "zelvar/base/threads.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/wallet/fetch_wallet_view.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_exchange.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"

namespace zelvar::qt {
namespace {

// The default behind the fetcher seam: it forwards to the transaction's own download and cancel
// calls, so another TxInputFetcher can be passed in without the dialog noticing.
class TransactionFetcher : public TxInputFetcher {
  public:
    bool fetch(Transaction& tx, const std::shared_ptr<Abstract_Wallet>& wallet,
               Transaction::FetchDone done, Transaction::FetchProgress progress, bool force,
               bool use_network) override {
        return tx.fetch_input_data(make_fetch_wallet_view(wallet), std::move(done),
                                   std::move(progress), force, use_network);
    }
    bool cancel(Transaction& tx) override { return tx.fetch_cancel(); }
};

// The Schnorr mark is in none of the usual text fonts, and a fallback would draw an empty box:
// the desktop's packages install this font, which has it.
constexpr const char* SYMBOL_FONT = "Symbola";

QString qrcode_icon() {
    return color_scheme().dark_scheme() ? ":icons/qrcode_white.svg" : ":icons/qrcode.svg";
}

// ngettext picks the form by n, but placeholders stay in the text for the caller to fill: n = 1
// gives "&Input", while n = 3 gives "&Inputs ({num_inputs})" in English.
QString plural(const char* singular, const char* plural_text, unsigned long n) {
    return qstr(ngettext(singular, plural_text, n));
}

QString freeze_text(FreezeOp op, size_t count) {
    // With no coins the plural form stands.
    const unsigned long n = count == 0 ? 2 : count;
    return op == FreezeOp::Freeze ? plural("&Freeze Coin", "&Freeze Coins", n)
                                  : plural("&Unfreeze Coin", "&Unfreeze Coins", n);
}

// A label for text that comes from the wallet or the transaction: never read as markup.
QLabel* plain_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Reads anchors such as "input 3": kind "input" yields 3, kind "output" yields nothing. An empty
// anchor, extra words or a number that toUInt refuses also yield nothing, so callers need no check
// of their own beyond the range.
std::optional<size_t> anchor_index(const QString& anchor, const QString& kind) {
    const QStringList parts = anchor.split(' ');
    if (parts.size() != 2 || parts[0] != kind)
        return std::nullopt;
    bool ok = false;
    const uint index = parts[1].toUInt(&ok);
    return ok ? std::optional<size_t>(index) : std::nullopt;
}

} // namespace

std::shared_ptr<TxInputFetcher> default_input_fetcher() {
    return std::make_shared<TransactionFetcher>();
}

// ---------------------------------------------------------------------------------------------
// The panes

TxPaneView::TxPaneView(TxDialog& dialog, QWidget* parent)
    : TextBrowserKeyboardFocusFilter(parent), dialog_(dialog) {
    setReadOnly(true);
    // With link opening off, a click only emits anchorClicked. Otherwise the browser would try to
    // load the target itself and replace the document on show.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                            Qt::LinksAccessibleByKeyboard);
    setLineWrapMode(QTextEdit::NoWrap);
    connect(this, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { dialog_.on_link(url.toString()); });
}

// Builds a complete new document and swaps it in at the end. Each line gets the next index into
// `anchors`, and the blocks made from that line store the index as their user state, which
// anchor_at later turns back into the anchor.
void TxPaneView::set_lines(const std::vector<PaneLine>& lines) {
    auto* doc = new QTextDocument(this);
    // At 12 points an input's amount and mark would lie beyond the pane at the dialog's
    // minimum width.
    doc->setDefaultFont(monospace_font(QWidget::font()));
    const ColorScheme& scheme = color_scheme();
    // The line's anchor lives with its block (the block's user state indexes `anchors_`), not
    // in every character format: per-line formats would make each segment's format unique and
    // the document's format table as long as the transaction.
    QTextCursor cursor(doc);
    // Grouping the inserts into one edit block spares the document a layout pass for each segment
    // of a long transaction.
    cursor.beginEditBlock();
    std::vector<QString> anchors;
    anchors.reserve(lines.size());
    bool first = true;
    for (const PaneLine& line : lines) {
        // A new document already has one empty block, which the first line uses; inserting one for
        // it too would leave a blank line at the top.
        if (!first)
            cursor.insertBlock();
        first = false;
        const int state = static_cast<int>(anchors.size());
        anchors.push_back(QString::fromStdString(line.anchor));
        QTextBlock line_start = cursor.block();
        for (const Segment& seg : line.segments) {
            QTextCharFormat format;
            // Qt shows a tooltip that looks like markup as rich text, hence the escaping of a text
            // that may come from the transaction.
            format.setToolTip(core::html_escaped(qstr(seg.tooltip)));
            if (seg.symbol)
                format.setFontFamilies(QStringList{SYMBOL_FONT, MONOSPACE_FONT});
            if (seg.kind != SegmentKind::plain) {
                format.setAnchor(true);
                format.setAnchorHref(qstr(seg.target));
                format.setFontUnderline(true);
            }
            if (seg.kind == SegmentKind::receiving)
                format.setBackground(scheme.GREEN.as_color(true));
            else if (seg.kind == SegmentKind::change)
                format.setBackground(scheme.YELLOW.as_color(true));
            cursor.insertText(qstr(seg.text), format);
        }
        // A line feed in a segment (an amount pushed below a long destination) starts a block
        // of its own: every block of the line answers for the same input or output.
        for (QTextBlock b = line_start; b.isValid(); b = b.next()) {
            b.setUserState(state);
            if (b == cursor.block())
                break;
        }
    }
    cursor.endEditBlock();
    // The anchors and the document must change together, since the block states index this vector.
    anchors_ = std::move(anchors);
    // The browser deletes only the document it made itself; the earlier ones are ours.
    QPointer<QTextDocument> old = document_;
    // The old document is deleted after the swap, so the view does not point at a destroyed one.
    // On the first call the pointer is null and the delete does nothing.
    setDocument(doc);
    document_ = doc;
    delete old.data();
}

// Replaces the browser's standard menu, which is why build_context_menu adds its own entries for
// copying the selection and selecting all. exec blocks until the menu closes, so a menu on the
// stack is enough.
void TxPaneView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    dialog_.build_context_menu(menu, anchor_at(event->pos()), this);
    menu.exec(event->globalPos());
}

// A block that was not given a state has -1, which yields an empty anchor, as does an index past
// the end. cursorForPosition takes the nearest text, so a click beside a line still finds that
// line.
QString TxPaneView::anchor_at(const QPoint& pos) const {
    const int state = cursorForPosition(pos).block().userState();
    if (state < 0 || static_cast<size_t>(state) >= anchors_.size())
        return {};
    return anchors_[static_cast<size_t>(state)];
}

// ---------------------------------------------------------------------------------------------
// Construction

TxDialog::TxDialog(const Transaction& tx_in, WalletTabsHost* parent, const QString& desc,
                   bool prompt_if_unsaved_in, TxDialogSeams seams)
    : QDialog(nullptr), tx(tx_in.clone()), prompt_if_unsaved(prompt_if_unsaved_in),
      host_object_(dynamic_cast<QObject*>(parent)), host_is_qobject_(host_object_ != nullptr),
      host_(parent), desc_(desc), seams_(std::move(seams)),
      fetcher_(seams_.fetcher ? seams_.fetcher : default_input_fetcher()),
      throttled_update_(this, &TxDialog::throttled_update_slot, 0.5, "TxDialog.throttled_update",
                        true, {seams_.clock, seams_.scheduler}) {
    // The transient facts a caller may have learnt travel with the copy.
    tx->ephemeral.dust_to_fee = tx_in.ephemeral.dust_to_fee;
    // The source's fetch state is shared with its download thread, so its height is read under the
    // mutex. It serves as a fallback when the wallet knows no height, and is stored in the clone's
    // own state further down, where update() looks for it.
    std::optional<int> given_height;
    {
        MutexLock lock(tx_in.ephemeral.fetch->mutex);
        given_height = tx_in.ephemeral.fetch->block_height;
    }
    tx->inputs(); // parse now: every action works on the parsed copy

    if (host_)
        wallet = host_->wallet();
    auto w = locked_wallet();
    if (tx->is_complete())
        tx_hash_ = tx->txid_fast();
    // Height 0 stands for "not in a block" and is not taken over, which leaves room for the height
    // that came with the caller's transaction.
    if (w && tx_hash_)
        if (const int h = w->get_tx_height(*tx_hash_).height; h != 0)
            tx_height_ = h;
    if (!tx_height_)
        tx_height_ = given_height;

    setMinimumWidth(750);
    setWindowTitle(qtr("Transaction"));
    const uint32_t locktime = tx->locktime();
    build_widgets(locktime > 0 ? qtr("LockTime: {}").replace("{}", QString::number(locktime))
                               : QString());

    if (tx_height_) {
        MutexLock lock(tx->ephemeral.fetch->mutex);
        tx->ephemeral.fetch->block_height = tx_height_;
    }
    // The widgets must exist before this point, as update() writes to them. The first update draws
    // what is known now; the download refines it later through posted calls. The window's signals
    // are connected last, once the dialog is complete.
    start_fetch(true);
    update();
    connect_window_signals();
}

TxDialog::~TxDialog() {
    // A fetch still running must not call back into a destroyed dialog: its callbacks hold
    // only a weak pointer, and the copy it works on is cancelled here.
    if (!closed_)
        fetcher_->cancel(*tx);
}

// The host interface is not a QObject itself, so the constructor looks for its QObject side and
// watches that. host_is_qobject_ tells a destroyed window (result null) from a host that was not a
// QObject to begin with. Callbacks that run later must ask again instead of keeping the pointer.
WalletTabsHost* TxDialog::host() const {
    if (host_is_qobject_ && !host_object_)
        return nullptr;
    return host_;
}

void TxDialog::build_widgets(const QString& lock_time_text) {
    auto* vbox = new QVBoxLayout(this);

    auto* id_label = new QLabel(qtr("&Transaction ID:"), this);
    vbox->addWidget(id_label);
    auto* id_row = new QHBoxLayout();
    tx_hash_e_ = new QLineEdit(this);
    tx_hash_e_->setReadOnly(true);
    id_label->setBuddy(tx_hash_e_);
    id_row->addWidget(tx_hash_e_, 1);
    auto* id_copy = new QPushButton(QIcon(":icons/copy.png"), {}, this);
    id_copy->setToolTip(qtr("Copy to clipboard"));
    connect(id_copy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(tx_hash_e_->text()); });
    auto* id_qr = new QPushButton(QIcon(qrcode_icon()), {}, this);
    id_qr->setToolTip(qtr("Show as QR code"));
    connect(id_qr, &QPushButton::clicked, this, [this] {
        // The id is looked up at click time, because an unsigned transaction may gain one after
        // the dialog was built. Without an id the button does nothing.
        if (WalletTabsHost* h = host(); h && tx_hash_)
            h->show_qrcode(qstr(*tx_hash_), qtr("Transaction ID"), this);
    });
    id_row->addWidget(id_copy);
    id_row->addWidget(id_qr);
    vbox->addLayout(id_row);

    tx_desc_ = plain_label(this);
    vbox->addWidget(tx_desc_);
    status_label_ = new QLabel(this);
    status_label_->setTextFormat(Qt::RichText);
    status_label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    connect(status_label_, &QLabel::linkActivated, this, &TxDialog::open_in_explorer);
    vbox->addWidget(status_label_);
    date_label_ = plain_label(this);
    vbox->addWidget(date_label_);
    amount_label_ = plain_label(this);
    vbox->addWidget(amount_label_);
    size_label_ = plain_label(this);
    vbox->addWidget(size_label_);
    fee_label_ = new QLabel(this);
    fee_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    vbox->addWidget(fee_label_);
    if (!lock_time_text.isEmpty()) {
        QLabel* lock = plain_label(this);
        lock->setText(lock_time_text);
        vbox->addWidget(lock);
    }

    QFont small = font();
    // A font sized in pixels reports a point size of -1. Subtracting 1 gives -2, and setPointSizeF
    // needs a value above zero, hence the lower bound of 1.0.
    small.setPointSizeF(std::max(1.0, small.pointSizeF() - 1));

    auto* in_row = new QHBoxLayout();
    inputs_header_ = new QLabel(this);
    in_row->addWidget(inputs_header_);
    in_row->addStretch(1);
    dl_input_chk_ = new QCheckBox(qtr("&Download input data"), this);
    dl_input_chk_->setToolTip(
        qtr("If this is checked, accurate fee and input value data will be retrieved from the "
            "network"));
    // The box is set before its toggled signal is connected, so showing the stored choice neither
    // writes the setting back nor starts a download.
    if (WalletTabsHost* h = host())
        dl_input_chk_->setChecked(h->is_fetch_input_data());
    {
        auto w = locked_wallet();
        // Offered only with a wallet that has a network, since the choice is about fetching from
        // it.
        dl_input_chk_->setVisible(w && w->network());
    }
    connect(dl_input_chk_, &QCheckBox::toggled, this, &TxDialog::on_download_toggled);
    in_row->addWidget(dl_input_chk_);
    schnorr_legend_ = new QLabel(this);
    schnorr_legend_->setObjectName("schnorr_legend");
    schnorr_legend_->setTextFormat(Qt::RichText);
    // The text is escaped first and the span inserted afterwards; the other way round the span
    // itself would appear as text.
    schnorr_legend_->setText(
        core::html_escaped(qtr("{} = Schnorr signed"))
            .replace("{}", QString("<span style=\"font-family:'%1'\">%2</span>")
                               .arg(SYMBOL_FONT, QString::fromUtf8(SCHNORR_MARK))));
    schnorr_legend_->setFont(small);
    schnorr_legend_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    schnorr_legend_->setVisible(false);
    in_row->addWidget(schnorr_legend_);
    vbox->addLayout(in_row);
    i_text_ = new TxPaneView(*this, this);
    inputs_header_->setBuddy(i_text_);
    vbox->addWidget(i_text_);

    auto* out_row = new QHBoxLayout();
    outputs_header_ = new QLabel(this);
    out_row->addWidget(outputs_header_);
    out_row->addStretch(1);
    const ColorScheme& scheme = color_scheme();
    // Adds a hidden colour key to the outputs row. draw_panes shows it when a line in either pane
    // uses the colour.
    auto legend = [&](const ColorSchemeItem& colour, const QString& text) {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::RichText);
        label->setText(QString("<font color='%1'>\u2588</font> = %2")
                           .arg(colour.get_html(true), core::html_escaped(text)));
        label->setFont(small);
        label->setVisible(false);
        out_row->addWidget(label);
        return label;
    };
    recv_legend_ = legend(scheme.GREEN, qtr("Receiving Address"));
    change_legend_ = legend(scheme.YELLOW, qtr("Change Address"));
    vbox->addLayout(out_row);
    o_text_ = new TxPaneView(*this, this);
    outputs_header_->setBuddy(o_text_);
    vbox->addWidget(o_text_);

    freeze_button_ = new QPushButton(freeze_text(FreezeOp::Freeze, 0), this);
    freeze_button_->setToolTip(
        qtr("Lock/unlock the coin(s) being spent in this transaction.") + "\n\n" +
        qtr("Use this facility if you wish to broadcast this transaction later,") + "\n" +
        qtr("in order to prevent its inputs from being accidentally spent."));
    connect(freeze_button_, &QPushButton::clicked, this, &TxDialog::do_freeze_unfreeze);
    sign_button_ = new QPushButton(qtr("&Sign"), this);
    sign_button_->setToolTip(qtr("Sign the transaction"));
    connect(sign_button_, &QPushButton::clicked, this, &TxDialog::sign);
    broadcast_button_ = new QPushButton(qtr("&Broadcast"), this);
    broadcast_button_->setToolTip(qtr("Submit the transaction to the blockchain"));
    connect(broadcast_button_, &QPushButton::clicked, this, &TxDialog::do_broadcast);
    save_button_ = new QPushButton(qtr("S&ave"), this);
    save_button_->setToolTip(qtr("Save the transaction to a file"));
    connect(save_button_, &QPushButton::clicked, this, &TxDialog::save);
    cancel_button_ = new CloseButton(this);
    qr_button_ = new QPushButton(QIcon(qrcode_icon()), {}, this);
    qr_button_->setToolTip(qtr("Show transaction QR code"));
    qr_button_->setShortcut(QKeySequence(QStringLiteral("Alt+Q")));
    connect(qr_button_, &QPushButton::clicked, this, &TxDialog::show_qr);
    // The hex is produced at the moment of the click, so after signing it contains the new
    // signatures.
    copy_button_ = new CopyButton(
        [this] { return qstr(tx_exchange_hex(*tx)); },
        [this] { show_message(qtr("Transaction raw hex copied to clipboard.")); }, this);
    copy_button_->setToolTip(qtr("Copy transaction raw hex to the clipboard"));

    buttons = {freeze_button_, sign_button_, broadcast_button_, cancel_button_};
    sharing_buttons = {copy_button_, qr_button_, save_button_};
    // The hook runs after the two lists are filled and before they are laid out, so a button that
    // a plug-in puts into a list ends up in the row.
    run_hook(hooks::transaction_dialog, *this);
    lay_out_buttons(vbox);
}

void TxDialog::lay_out_buttons(QVBoxLayout* vbox) {
    auto* row = new QHBoxLayout();
    for (QPushButton* b : sharing_buttons)
        row->addWidget(b);
    row->addStretch(1);
    for (QPushButton* b : buttons)
        row->addWidget(b);
    vbox->addLayout(row);
}

// Keeps each connection so that cleanup can cut it at once: the dialog itself is deleted later,
// and a signal in between should not reach it. A host may lack either signal source.
void TxDialog::connect_window_signals() {
    WalletTabsHost* h = host();
    if (!h)
        return;
    if (WindowSignals* s = h->window_signals()) {
        connections_.push_back(connect(s, &WindowSignals::history_updated_signal, this,
                                       &TxDialog::on_history_or_labels));
        connections_.push_back(connect(s, &WindowSignals::labels_updated_signal, this,
                                       &TxDialog::on_history_or_labels));
        connections_.push_back(
            connect(s, &WindowSignals::network_signal, this, &TxDialog::on_network));
    }
    if (MavrinGui* gui = h->gui_object())
        connections_.push_back(connect(gui, &MavrinGui::cashaddr_toggled_signal, this, [this] {
            // A change of the address format touches only the panes' text. The format is part of
            // the pane key, so a full update is not needed.
            if (!closed_)
                redraw_panes_if_changed();
        }));
}

void TxDialog::disconnect_all() {
    for (const QMetaObject::Connection& c : connections_)
        disconnect(c);
    connections_.clear();
}

// ---------------------------------------------------------------------------------------------
// update

void TxDialog::update() {
    // The single place that brings the widgets in line with the wallet and the transaction. It can
    // be called at any time on the GUI thread: a closed dialog ignores it, and during signing it
    // is only noted, to be made up for by end_signing.
    if (closed_)
        return;
    if (signing_) {
        update_while_signing_ = true;
        return;
    }
    WalletTabsHost* h = host();
    auto w = locked_wallet();

    // 1. What the wallet knows of the transaction.
    history::WalletDelta2 delta;
    history::TxInfo2 info;
    if (w) {
        std::tie(delta, info) = w->get_tx_extended_info(*tx);
    } else {
        // The wallet is gone: the transaction stays on show, the wallet's actions go.
        info.tx_hash = tx->is_complete() ? tx->txid_fast() : std::nullopt;
        info.status = tx->is_complete() ? _("Signed") : _("Unsigned");
        info.status_enum =
            tx->is_complete() ? history::StatusEnum::Signed : history::StatusEnum::Unsigned;
    }
    std::optional<int> fetched_height;
    {
        MutexLock lock(tx->ephemeral.fetch->mutex);
        fetched_height = tx->ephemeral.fetch->block_height;
    }
    // The wallet's height comes first, then the one the download found; 0 counts as unknown in
    // both. With neither, the old value is dropped instead of kept from the last update.
    if (info.height && *info.height != 0)
        tx_height_ = info.height;
    else if (fetched_height && *fetched_height != 0)
        tx_height_ = fetched_height;
    else
        tx_height_.reset();
    tx_hash_ = info.tx_hash;
    // A label in the wallet takes precedence over the description the dialog was opened with, so
    // an edited label shows up after the next update.
    const QString desc = !info.label.empty() ? qstr(info.label) : desc_;
    const size_t size = tx->estimated_size();

    // 2. Freeze: the wallet's coins this transaction spends.
    update_freeze_button(w ? delta.spends_coins_mine : std::vector<std::string>{},
                         static_cast<int>(info.status_enum));

    // 3, 4. Broadcast after the cool-down; Sign while something is left to sign.
    const double now = seams_.clock ? seams_.clock() : detail::monotonic_seconds();
    const bool cooled =
        last_broadcast_time_ == 0 || now - last_broadcast_time_ >= BROADCAST_COOLDOWN_SECS;
    broadcast_button_->setEnabled(info.can_broadcast && cooled);
    // Signing is possible with the wallet's own keys or with keys that the window holds from
    // outside the wallet.
    const bool can_sign = !tx->is_complete() &&
                          ((w && w->can_sign(*tx)) || (h && !h->tx_external_keypairs().empty()));
    sign_button_->setEnabled(can_sign);

    // 5 to 12: the labels.
    tx_hash_e_->setText(tx_hash_ ? qstr(*tx_hash_) : qtr("Unknown"));
    const std::optional<int64_t> fee = compute_fee(info.fee);
    tx_desc_->setVisible(!desc.isEmpty());
    if (!desc.isEmpty())
        tx_desc_->setText(qtr("Description") + ": " + desc);
    update_status_line(qstr(info.status));

    // The wallet stores 0 for a transaction that is not in a block yet: no time to show.
    if (info.timestamp && *info.timestamp > 0) {
        const QDateTime when = QDateTime::fromSecsSinceEpoch(*info.timestamp);
        date_label_->setText(qtr("Date: {}").replace("{}", when.toString("yyyy-MM-dd HH:mm")));
        date_label_->show();
    } else if (info.exp_n) {
        const QString text = *info.exp_n > 0 ? QString::number(*info.exp_n) + qtr(" blocks")
                                             : qtr("unknown (low fee)");
        date_label_->setText(qtr("Expected confirmation time") + ": " + text);
        date_label_->show();
    } else {
        date_label_->hide();
    }

    const QString unit = h ? h->base_unit() : QString();
    // Without a window there is no unit or number format to use, so the raw integer is shown with
    // an empty unit.
    auto amount_text = [h](int64_t v) {
        return h ? h->format_amount(v, false).trimmed() : QString::number(v);
    };
    // No amount means that the transaction does not concern the wallet. A negative one is shown as
    // sent with its sign turned, so -1500 becomes 1500; zero also takes the "sent" branch.
    if (!info.amount)
        amount_label_->setText(qtr("Transaction unrelated to your wallet"));
    else if (*info.amount > 0)
        amount_label_->setText(qtr("Amount received:") + " " + amount_text(*info.amount) + " " +
                               unit);
    else
        amount_label_->setText(qtr("Amount sent:") + " " + amount_text(-*info.amount) + " " + unit);
    size_label_->setText(qtr("Size: {} bytes").replace("{}", QString::number(size)));

    if (fee) {
        // Fee per 1000 bytes in whole units: a fee of 500 for 226 bytes gives 500000 / 226 = 2212,
        // the rest cut off. Multiplying first keeps the precision, and a size of 0 gives 0 instead
        // of a division by zero.
        const int64_t rate = size ? *fee * 1000 / int64_t(size) : 0;
        QString text =
            qtr("Fee: {fee_amount} {fee_unit} ( {fee_rate} )")
                .replace("{fee_amount}", amount_text(*fee))
                .replace("{fee_unit}", unit)
                .replace("{fee_rate}", h ? h->format_fee_rate(rate) : QString::number(rate));
        const int64_t dust = tx->ephemeral.dust_to_fee.value_or(0);
        // The dust note needs markup for its colour, so the plain text is escaped and the label
        // switched to rich text. The same label is reused by each update, which is why the other
        // branches set the format back.
        if (dust != 0) {
            fee_label_->setTextFormat(Qt::RichText);
            text = core::html_escaped(text) + " <font color='#999999'>" +
                   core::html_escaped(qtr("( %s in dust was added to fee )")
                                          .replace("%s", amount_text(dust) + " " + unit)) +
                   "</font>";
        } else {
            fee_label_->setTextFormat(Qt::PlainText);
        }
        fee_label_->setText(text);
    } else {
        fee_label_->setTextFormat(Qt::PlainText);
        // The percentage is set while a download reports progress and is cleared when it ends or
        // is switched off, so the text falls back to "unknown" by itself.
        if (download_pct_)
            fee_label_->setText(qtr("Downloading input data, please wait...") + " " +
                                QString::number(*download_pct_) + "%");
        else
            fee_label_->setText(qtr("Fee") + ": " + qtr("unknown"));
    }

    // 13. The panes, then the plug-ins.
    redraw_panes_if_changed();
    // Plug-ins run last and find the labels and panes already up to date.
    run_hook(hooks::transaction_dialog_update, *this);
}

// Decides what a click on the button will do and stores it in freeze_op_ and freeze_coins_ for
// do_freeze_unfreeze. The list is emptied first, so coins from an earlier update cannot be acted
// on.
void TxDialog::update_freeze_button(const std::vector<std::string>& coins, int status_enum) {
    freeze_coins_.clear();
    auto w = locked_wallet();
    if (!w || coins.empty()) {
        freeze_op_ = FreezeOp::Freeze;
        freeze_button_->setText(freeze_text(FreezeOp::Freeze, 0));
        freeze_button_->setEnabled(false);
        return;
    }
    const bool any_frozen = std::any_of(coins.begin(), coins.end(),
                                        [&](const std::string& c) { return w->is_frozen_coin(c); });
    // One frozen coin is enough to offer unfreezing: with 3 coins of which 1 is frozen the button
    // reads "Unfreeze Coins" and acts on all 3.
    freeze_op_ = any_frozen ? FreezeOp::Unfreeze : FreezeOp::Freeze;
    freeze_coins_ = coins;
    freeze_button_->setText(freeze_text(freeze_op_, coins.size()));
    const auto status = static_cast<history::StatusEnum>(status_enum);
    // Unfreezing is open in any state, while freezing needs a transaction that is signed at least
    // in part.
    freeze_button_->setEnabled(any_frozen || status == history::StatusEnum::Signed ||
                               status == history::StatusEnum::PartiallySigned);
}

// Tries three sources in turn: the wallet's own answer, the input and output values of the
// transaction, and the fees the wallet has on record under the id. InputValueMissing is an
// expected outcome before the download is done, so it just leads on to the next source.
std::optional<int64_t> TxDialog::compute_fee(const std::optional<int64_t>& info_fee) const {
    if (info_fee)
        return info_fee;
    try {
        return tx->get_fee();
    } catch (const InputValueMissing&) {
    }
    if (auto w = locked_wallet(); w && tx_hash_) {
        const auto fees = w->get_tx_fees();
        if (auto it = fees.find(*tx_hash_); it != fees.end())
            return it->second;
    }
    return std::nullopt;
}

void TxDialog::update_status_line(const QString& status) {
    // Only the id and the height go into the link; the status comes from the wallet's catalogue
    // but is escaped all the same.
    QString text = core::html_escaped(qtr("Status:") + " " + status);
    // The link needs both an id and a height above zero. Its target has the form "tx:<id>", which
    // open_in_explorer takes apart again.
    if (tx_height_ && *tx_height_ > 0 && tx_hash_) {
        text += QString::fromUtf8("\u00A0\u00A0") + "( " +
                core::html_escaped(qtr("Mined in block")) + ": " +
                QString("<a href=\"tx:%1\">%2</a>")
                    .arg(core::html_escaped(qstr(*tx_hash_)), QString::number(*tx_height_)) +
                " )";
    }
    status_label_->setText(text);
}

void TxDialog::open_in_explorer(const QString& target) {
    // Splits at the first colon: "tx:ab12" gives kind "tx" and value "ab12". A target without a
    // colon gives -1, fails the test below and ends in the same message as a missing window or
    // explorer.
    const int colon = target.indexOf(':');
    const QString kind = target.left(colon);
    const QString value = target.mid(colon + 1);
    std::optional<std::string> url;
    if (WalletTabsHost* h = host(); h && h->config() && colon > 0)
        url = BE_URL(*h->config(), sstr(kind), sstr(value));
    if (!url) {
        show_error(qtr("Unable to open in block explorer. Please be sure your block explorer is "
                       "configured correctly in preferences."));
        return;
    }
    webopen(qstr(*url));
}

// ---------------------------------------------------------------------------------------------
// The panes: drawn again only when what they show changed

void TxDialog::redraw_panes_if_changed() {
    // The key gathers what the panes depend on: the transaction, the fetched values and addresses,
    // the address format, the id, the height and whether the wallet is there. Drawing again
    // replaces the documents and loses the reader's selection, so an equal key leaves them alone.
    // A new influence on the panes must be added here, or its change would not show.
    std::string key = tx->str();
    for (const TxInput& in : tx->fetched_inputs()) {
        // An input with value 1500 and a known address adds "1500a", one with neither adds "--",
        // so each bit of data that arrives changes the key.
        key += in.value ? std::to_string(*in.value) : "-";
        key += in.address ? "a" : "-";
    }
    key += "|" + std::to_string(Address::FMT_UI.load()) + "|" + tx_hash_.value_or("") + "|" +
           std::to_string(tx_height_.value_or(0)) + "|" + (locked_wallet() ? "w" : "-");
    if (key == pane_key_)
        return;
    pane_key_ = std::move(key);
    draw_panes();
}

// Returns a copy of the outputs in which Cash Accounts registrations are completed with their
// block data where possible, and passes such a registration on to the wallet's Cash Accounts
// store. The transaction's own outputs stay as they are.
std::vector<TxOutput> TxDialog::outputs_for_display() {
    std::vector<TxOutput> outputs = tx->outputs();
    auto w = locked_wallet();
    size_t opreturns = 0;
    std::optional<std::pair<size_t, ScriptOutputPtr>> handled;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto* script = std::get_if<ScriptOutputPtr>(&outputs[i].destination);
        if (!script || !*script)
            continue;
        // Adds a bool, that is 0 or 1, and so counts the OP_RETURN outputs. This comes before the
        // filters below so that outputs without a registration count too.
        opreturns += (*script)->is_opreturn();
        auto reg = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(*script);
        if (!reg || reg->is_complete() || !tx_hash_ || !tx_height_ ||
            *tx_height_ < cashacct::activation_height)
            continue;
        // The hash is looked up once and then kept for later draws and for the context menu. As
        // long as the wallet cannot supply it, the registration is shown incomplete.
        if (!block_hash_ && w)
            block_hash_ = w->get_block_hash(*tx_height_);
        ScriptOutputPtr shown = reg;
        if (block_hash_) {
            shown = reg->make_complete(*tx_height_, *block_hash_, *tx_hash_);
            outputs[i].destination = shown;
        }
        handled = {i, shown};
    }
    if (handled && opreturns == 1) {
        const bool complete = handled->second->is_complete();
        auto it = ca_handed_.find(handled->first);
        // Hands over at most twice per output. A first draw without the block hash passes the
        // incomplete form and records false; a later draw with the hash passes the complete form
        // and records true, after which nothing more is sent.
        if (it == ca_handed_.end() || (!it->second && complete)) {
            ca_handed_[handled->first] = complete;
            if (seams_.cashacct_handover) {
                seams_.cashacct_handover(*tx_hash_, *tx_height_, handled->second, complete);
            } else if (w) {
                if (auto ca = cashacct::cashacct_of(*w)) {
                    if (complete)
                        ca->add_ext_tx(*tx_hash_, handled->second);
                    else
                        ca->add_ext_incomplete_tx(*tx_hash_, *tx_height_, handled->second);
                }
            }
        }
    } else if (handled) {
        print_error("[TxDialog]", "Cash Accounts registration ignored: the transaction has",
                    opreturns, "OP_RETURN outputs");
    }
    return outputs;
}

// Fills both panes, the two headings and the legends from the current state. It is reached through
// redraw_panes_if_changed, which has already found a difference.
void TxDialog::draw_panes() {
    ++pane_redraws_;
    WalletTabsHost* h = host();
    auto w = locked_wallet();
    PaneFormat format;
    format.format_amount = [h](int64_t v) {
        return h ? sstr(h->format_amount(v, false, true)) : std::to_string(v);
    };
    // Without a wallet no classifier is set, so addresses get no receiving or change colour.
    // Ownership is tested before the change test, which has meaning only for the wallet's own
    // addresses.
    if (w)
        format.address_kind = [w](const Address& a) {
            if (!w->is_mine(a))
                return SegmentKind::plain;
            return w->is_change(a) ? SegmentKind::change : SegmentKind::receiving;
        };

    // The fetched list carries values and addresses but is empty until a download has filled it;
    // the transaction's own inputs stand in until then.
    std::vector<TxInput> inputs = tx->fetched_inputs();
    if (inputs.empty())
        inputs = tx->inputs();
    std::vector<bool> schnorr(inputs.size());
    // The flags run parallel to the inputs, index by index. A coinbase input spends no earlier
    // output, so it is not asked about a signature.
    for (size_t i = 0; i < inputs.size(); ++i)
        schnorr[i] = inputs[i].type != TxInType::coinbase && tx->is_schnorr_signed(i);
    const PaneLines in = build_input_lines(inputs, schnorr, format);
    const PaneLines out = build_output_lines(outputs_for_display(), format);
    i_text_->set_lines(in.lines);
    o_text_->set_lines(out.lines);

    const size_t n_in = inputs.size(), n_out = tx->outputs().size();
    inputs_header_->setText(plural("&Input", "&Inputs ({num_inputs})", n_in)
                                .replace("{num_inputs}", QString::number(n_in)));
    outputs_header_->setText(plural("&Output", "&Outputs ({num_outputs})", n_out)
                                 .replace("{num_outputs}", QString::number(n_out)));
    // A legend is shown only if a line drawn just now uses its mark or colour. The two address
    // colours can occur in either pane, the Schnorr mark is taken from the inputs.
    schnorr_legend_->setVisible(in.legends.schnorr);
    recv_legend_->setVisible(in.legends.receiving || out.legends.receiving);
    change_legend_->setVisible(in.legends.change || out.legends.change);
}

// ---------------------------------------------------------------------------------------------
// Context menus and links

void TxDialog::on_link(const QString& target) {
    WalletTabsHost* h = host();
    if (!h)
        return;
    const std::string text = sstr(target);
    // Targets are either addresses or transaction ids. The address test comes first, and whatever
    // fails it is treated as an id; "Show Prev Tx" also relies on this.
    if (Address::is_valid(text))
        h->show_address(Address::from_string(text), this);
    else
        h->do_process_from_txid(text, this);
}

void TxDialog::copy_with_tooltip(const QString& text) {
    QApplication::clipboard()->setText(text);
    QToolTip::showText(QCursor::pos(), qtr("Text copied to clipboard"), this);
}

// Collects the entries for the line under the cursor in two lists and adds them at the end, first
// the ones that open something, then the ones that copy. With an empty anchor both lists stay
// empty and only the entries for the pane's text appear.
void TxDialog::build_context_menu(QMenu& menu, const QString& anchor, QTextBrowser* pane) {
    using Entry = std::pair<QString, std::function<void()>>;
    std::vector<Entry> show, copy;
    bool added = false;
    WalletTabsHost* h = host();
    auto w = locked_wallet();
    auto copy_entry = [&](const QString& label, QString text) {
        copy.emplace_back(label, [this, text] { copy_with_tooltip(text); });
    };
    auto amount_entry = [&](int64_t value) {
        copy_entry(qtr("Copy Amount"),
                   h ? h->format_amount(value, false).trimmed() : QString::number(value));
    };
    auto destination_entries = [&](const Destination& d) {
        if (const auto* a = std::get_if<Address>(&d)) {
            if (w && w->is_mine(*a)) {
                const Address address = *a;
                // The action asks for the window again when it is triggered, because the window
                // may have gone while the menu was open.
                show.emplace_back(qtr("Address Details"), [this, address] {
                    if (WalletTabsHost* hh = host())
                        hh->show_address(address, this);
                });
            }
            if (h && h->config())
                if (auto url = BE_URL(*h->config(), "addr", *a))
                    show.emplace_back(qtr("View on block explorer"),
                                      [u = qstr(*url)] { webopen(u); });
        }
        if (const auto* s = std::get_if<ScriptOutputPtr>(&d); s && *s) {
            copy_entry(qtr("Copy Script Text"), qstr((*s)->to_ui_string()));
            if (!(*s)->script().empty())
                copy_entry(qtr("Copy Script Hex"), qstr(bh2u((*s)->script())));
        } else if (std::holds_alternative<PublicKey>(d)) {
            copy_entry(qtr("Copy Public Key"), qstr(to_ui_string(d)));
        } else {
            copy_entry(qtr("Copy Address"), qstr(to_ui_string(d)));
        }
    };

    const auto in_index = anchor_index(anchor, "input");
    const auto out_index = anchor_index(anchor, "output");
    // An error while the entries are being collected is logged, and the ones gathered up to then
    // still make it into the menu.
    try {
        if (in_index) {
            menu.addAction(qtr("Input") + " #" + QString::number(*in_index))->setEnabled(false);
            menu.addSeparator();
            std::vector<TxInput> inputs = tx->fetched_inputs();
            if (inputs.empty())
                inputs = tx->inputs();
            // The index comes from the text of the pane, so it is checked against the list as it
            // is now.
            if (*in_index < inputs.size()) {
                const TxInput& in = inputs[*in_index];
                if (in.type == TxInType::coinbase) {
                    menu.addAction(qtr("Coinbase Input"))->setEnabled(false);
                    added = true;
                } else if (in.prevout_hash && in.prevout_n) {
                    const QString hash = qstr(*in.prevout_hash);
                    show.emplace_back(qtr("Show Prev Tx"), [this, hash] { on_link(hash); });
                    // Gives the usual outpoint form, the id and the output number joined by a
                    // colon, for example "ab12:0".
                    copy_entry(qtr("Copy Prevout"), hash + ":" + QString::number(*in.prevout_n));
                }
                if (in.address)
                    if (const auto* a = std::get_if<Address>(&*in.address))
                        destination_entries(*a);
                if (in.value)
                    amount_entry(*in.value);
            }
        } else if (out_index) {
            menu.addAction(qtr("Output") + " #" + QString::number(*out_index))->setEnabled(false);
            menu.addSeparator();
            const auto& outputs = tx->outputs();
            if (*out_index < outputs.size()) {
                const TxOutput& o = outputs[*out_index];
                destination_entries(o.destination);
                amount_entry(o.value);
                if (const auto* s = std::get_if<ScriptOutputPtr>(&o.destination)) {
                    if (auto reg = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(*s)) {
                        copy_entry(qtr("Copy Address (Embedded)"),
                                   qstr(cashacct::to_ui_string(reg->address())));
                        ScriptOutputPtr shown = reg;
                        // Uses the block hash that outputs_for_display stored. If it is still
                        // unknown, the registration stays incomplete and the "Copy Cash Account"
                        // entry is left out below.
                        if (!reg->is_complete() && block_hash_ && tx_hash_ && tx_height_)
                            shown = reg->make_complete(*tx_height_, *block_hash_, *tx_hash_);
                        auto done = std::dynamic_pointer_cast<const cashacct::ScriptOutput>(shown);
                        if (done && done->is_complete() && tx_hash_ && w)
                            if (auto ca = cashacct::cashacct_of(*w)) {
                                const auto info = cashacct::Info::from_script(*done, *tx_hash_);
                                copy_entry(qtr("Copy Cash Account"),
                                           qstr(ca->fmt_info(info, std::nullopt, true)));
                            }
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        print_error("[TxDialog]", "context menu:", e.what());
    }

    for (auto& [label, fn] : show)
        connect(menu.addAction(label), &QAction::triggered, this, fn);
    if (!show.empty() && !copy.empty())
        menu.addSeparator();
    for (auto& [label, fn] : copy)
        connect(menu.addAction(label), &QAction::triggered, this, fn);
    // Sets the line's own entries apart from the general ones, but only if there are any.
    if (added || !show.empty() || !copy.empty())
        menu.addSeparator();
    if (pane && pane->textCursor().hasSelection())
        connect(menu.addAction(qtr("Copy Selected Text")), &QAction::triggered, this,
                [this, pane] { copy_with_tooltip(pane->textCursor().selectedText()); });
    if (pane)
        connect(menu.addAction(qtr("Select All")), &QAction::triggered, pane,
                &QTextEdit::selectAll);
}

// ---------------------------------------------------------------------------------------------
// Actions

void TxDialog::do_broadcast() {
    WalletTabsHost* h = host();
    if (!h)
        return;
    // Puts this dialog on the window's stack of top-level windows for the time of the call, so
    // that the window can use it as parent for its messages; the pop further down balances it.
    push_on_host();
    QPointer<TxDialog> self(this);
    h->broadcast_transaction(tx, desc_, [self](bool success) {
        if (!self || !success)
            return;
        // The time is taken before update(), which then finds the cool-down running and disables
        // the button.
        self->last_broadcast_time_ =
            self->seams_.clock ? self->seams_.clock() : detail::monotonic_seconds();
        self->update();
        // Broadcast comes back once the cool-down is over.
        const int ms = int(BROADCAST_COOLDOWN_SECS * 1000) + 100;
        auto again = [self] {
            if (self)
                self->update();
        };
        if (self->seams_.scheduler)
            self->seams_.scheduler(ms, again);
        else
            QTimer::singleShot(ms, self.data(), again);
    });
    pop_from_host();
    // Any attempt counts: the user has seen the outcome.
    saved = true;
    update();
}

void TxDialog::sign() {
    WalletTabsHost* h = host();
    if (!h)
        return;
    QPointer<TxDialog> self(this);
    auto pop = [self] {
        if (self)
            self->pop_from_host();
    };
    push_on_host();
    // Set before the call, since an update during signing would read a transaction that is being
    // changed. Both callbacks reset it through end_signing and then pop the window; they hold a
    // QPointer because the dialog may be destroyed before they run.
    signing_ = true;
    h->sign_tx(
        tx,
        [self, pop](bool success) {
            if (!self)
                return;
            if (success) {
                self->sign_button_->setDisabled(true);
                // New signatures exist only in this copy, so closing must ask about them, even if
                // the dialog was opened without the prompt.
                self->prompt_if_unsaved = true;
                self->saved = false;
            }
            self->end_signing(true);
            pop();
        },
        [self, pop] {
            if (self)
                self->end_signing(false);
            pop();
        });
}

void TxDialog::end_signing(bool update_now) {
    // Must come first, or the update() below would just postpone itself again.
    signing_ = false;
    // The exchange stands on the left so that the note is cleared in either case; behind the || it
    // would be skipped whenever update_now is true, and a stale note would cause one more update
    // after the next signing.
    if (std::exchange(update_while_signing_, false) || update_now)
        update();
    // A download that ended during signing is evaluated now. It waited because it may start
    // another download on the same transaction.
    if (const auto generation = std::exchange(fetch_done_while_signing_, std::nullopt))
        on_fetch_done(*generation);
}

void TxDialog::save() {
    WalletTabsHost* h = host();
    if (!h)
        return;
    const QString name = h->getSaveFileName(qtr("Select where to save your signed transaction"),
                                            qstr(default_txn_file_name(*tx)), "*.txn");
    // An empty name means that the file dialog was cancelled; `saved` stays as it was, and so does
    // the question on closing.
    if (name.isEmpty())
        return;
    try {
        write_file_atomic(std::filesystem::path(name.toStdString()), txn_file_text(*tx),
                          FileMode::from_umask);
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
        return;
    }
    show_message(qtr("Transaction saved successfully"));
    // Reached only after the write succeeded, so a failed attempt still leads to the question on
    // closing.
    saved = true;
}

void TxDialog::show_qr() {
    WalletTabsHost* h = host();
    if (!h)
        return;
    try {
        const QString text = qstr(tx_qr_text(*tx));
        // Checked before the window is opened, so a text that cannot be encoded leads to a message
        // instead of a code window.
        if (const auto error = qr_encode_error(text)) {
            show_message(*error);
            return;
        }
        h->show_qrcode(text, qtr("Transaction"), this);
    } catch (const std::exception& e) {
        show_message(QString::fromUtf8(e.what()));
    }
}

void TxDialog::do_freeze_unfreeze() {
    auto w = locked_wallet();
    if (freeze_coins_.empty() || !w)
        return;
    // The coins and the direction are taken out before update() runs, because it refills
    // freeze_coins_ and, with the coins now in their new state, turns freeze_op_ round. The
    // message below must describe what was done, not what the button offers next.
    const std::vector<std::string> coins = std::move(freeze_coins_);
    freeze_coins_.clear();
    const bool freeze = freeze_op_ == FreezeOp::Freeze;
    w->set_frozen_coin_state(coins, freeze);
    update();
    if (WalletTabsHost* h = host())
        h->update_tabs();
    const unsigned long n = coins.size();
    QString msg =
        freeze ? plural("{count} coin has been frozen.", "{count} coins have been frozen.", n)
               : plural("{count} coin has been unfrozen.", "{count} coins have been unfrozen.", n);
    msg.replace("{count}", QString::number(n));
    if (freeze)
        msg += "\n" + qtr("Check the Coins tab to unfreeze.");
    show_message(msg);
}

// ---------------------------------------------------------------------------------------------
// The input-data download

void TxDialog::start_fetch(bool force) {
    WalletTabsHost* h = host();
    // Each run gets its own number. If run 1 reports its end after run 2 has begun, on_fetch_done
    // sees 1 against 2 and ignores it, so a replaced run does not count as an attempt.
    const unsigned generation = ++fetch_generation_;
    QPointer<TxDialog> self(this);
    // These run on the fetch thread: they touch nothing but the posted call, which looks at the
    // dialog on the GUI thread only.
    auto progress = [self](int percent) {
        do_in_main_thread([self, percent] {
            if (!self || self->closed_)
                return;
            self->download_pct_ = percent;
            self->throttled_update_();
        });
    };
    auto done = [self, generation] {
        do_in_main_thread([self, generation] {
            if (!self || self->closed_)
                return;
            self->download_pct_.reset();
            self->throttled_update_();
            // During signing the number is only stored, and end_signing picks it up.
            if (self->signing_)
                self->fetch_done_while_signing_ = generation;
            else
                self->on_fetch_done(generation);
        });
    };
    // The download is started even with network use switched off; the last argument then tells it
    // to do without the network.
    fetcher_->fetch(*tx, locked_wallet(), done, progress, force, h && h->is_fetch_input_data());
}

// Decides whether the download is worth repeating. Attempt 1 without a known fee starts one more
// if network use is on, and from attempt 2 on it gives up. The counter is not reset, so a download
// started later through the checkbox is not repeated either.
void TxDialog::on_fetch_done(unsigned generation) {
    if (generation != fetch_generation_)
        return; // a replaced run
    ++fetch_attempts_;
    bool fee_known = true;
    try {
        tx->get_fee();
    } catch (const InputValueMissing&) {
        fee_known = false;
    }
    if (fee_known) {
        print_error("[TxDialog]", "input data download done; the fee is known");
        return;
    }
    if (fetch_attempts_ == 1) {
        WalletTabsHost* h = host();
        if (h && h->is_fetch_input_data()) {
            print_error("[TxDialog]",
                        "the fee is still unknown after the first download; trying once more");
            start_fetch(true);
        } else {
            print_error("[TxDialog]", "the fee is unknown and network use is off");
        }
    } else {
        print_error("[TxDialog]", "the fee is still unknown after", fetch_attempts_, "downloads");
    }
}

void TxDialog::throttled_update_slot() {
    if (!closed_)
        update();
}

void TxDialog::on_download_toggled(bool on) {
    WalletTabsHost* h = host();
    if (!h || closed_)
        return;
    // The setting is stored before the download starts, because start_fetch reads it back from the
    // window to decide on network use.
    h->set_fetch_input_data(on);
    if (on) {
        bool fee_unknown = false;
        try {
            tx->get_fee();
        } catch (const InputValueMissing&) {
            fee_unknown = true;
        }
        // With the fee already known the download is not forced.
        start_fetch(fee_unknown);
    } else {
        fetcher_->cancel(*tx);
        // A cancelled run may not report its end, so the percentage is cleared here, or the fee
        // line would go on speaking of a download.
        download_pct_.reset();
        update();
    }
}

// ---------------------------------------------------------------------------------------------
// The window's signals

void TxDialog::on_history_or_labels() {
    auto w = locked_wallet();
    if (closed_ || !w)
        return;
    // Only a complete transaction that the wallet holds is refreshed here. For others, changes of
    // the history or the labels are passed over.
    const auto id = tx->is_complete() ? tx->txid_fast() : std::nullopt;
    if (id && w->has_transaction(*id))
        update();
}

void TxDialog::on_network(const QString& event, const EventArgs& args) {
    if (closed_ || !tx_hash_)
        return;
    try {
        // Both events cover transactions of the whole wallet, so the id in argument 1 is compared
        // first. Arguments of an unexpected form end in the log instead of reaching Qt's event
        // loop as an exception.
        if (event == "verified2") {
            if (event_arg<std::string>(args, 1, "verified2") == *tx_hash_)
                update();
        } else if (event == "ca_verified_tx") {
            if (event_arg<cashacct::Info>(args, 1, "ca_verified_tx").txid() == *tx_hash_)
                update();
        }
    } catch (const std::exception& e) {
        print_error("[TxDialog]", "network event", sstr(event), e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Closing

void TxDialog::reject() { close(); }

// pushed_ counts the entries on the window's stack, so cleanup can remove those still there if the
// dialog closes during signing or a broadcast.
void TxDialog::push_on_host() {
    if (WalletTabsHost* h = host()) {
        h->push_top_level_window(this);
        ++pushed_;
    }
}

void TxDialog::pop_from_host() {
    // A callback may try to pop after cleanup has already done so; the counter at zero keeps it
    // from removing an entry twice.
    if (pushed_ == 0)
        return;
    --pushed_;
    if (WalletTabsHost* h = host())
        h->pop_top_level_window(this);
}

void TxDialog::closeEvent(QCloseEvent* event) {
    // "No" is the default, so pressing Enter keeps the dialog open. Without the accepting answer
    // nothing has been torn down yet, and the dialog can go on as before.
    if (!closed_ && prompt_if_unsaved && !saved) {
        MsgBoxOptions options;
        options.defaultButton = QMessageBox::No;
        if (!question(qtr("This transaction is not saved. Close anyway?"), this, qtr("Warning"),
                      options)
                 .yes) {
            event->ignore();
            return;
        }
    }
    event->accept();
    cleanup();
}

void TxDialog::cleanup() {
    if (closed_)
        return;
    // Set first, since the steps below can lead back into this dialog: posted calls, signals and
    // update() test it and return.
    closed_ = true;
    throttled_update_.kill_timer();
    fetcher_->cancel(*tx);
    disconnect_all();
    // Takes this dialog off the list of open ones, along with entries whose dialog has already
    // been destroyed.
    std::erase_if(dialogs(), [this](const QPointer<QWidget>& d) { return !d || d == this; });
    while (pushed_ > 0)
        pop_from_host();
    // A modal child runs its own event loop inside a call of this dialog. Rejecting it lets that
    // loop end before its parent is deleted.
    for (QDialog* child : findChildren<QDialog*>())
        if (child->isVisible() && child->isModal())
            child->reject();
    // Deletion is deferred because this runs inside the close event, where the object is still in
    // use.
    deleteLater();
}

// ---------------------------------------------------------------------------------------------

TxDialog* show_transaction(const Transaction& tx, WalletTabsHost* parent, const QString& desc,
                           bool prompt_if_unsaved) {
    // The dialog has no Qt parent and so does not close along with the wallet window. The list
    // holds a QPointer and does not own it; cleanup deletes the dialog when it closes, so the
    // caller must not.
    auto* d = new TxDialog(tx, parent, desc, prompt_if_unsaved);
    dialogs().emplace_back(d);
    d->show();
    return d;
}

} // namespace zelvar::qt
