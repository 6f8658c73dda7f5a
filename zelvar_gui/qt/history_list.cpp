/*
 * Shows the wallet's transactions as a table and opens their menus, dialogs and label edits.
 * Refresh requests pass through a rate limiter shared by the lists, and on_update then rebuilds
 * the rows from the wallet. Smaller changes take a shorter path: update_item and update_labels
 * alter rows in place, or note a deferred update when a hidden list cannot serve them yet. The map
 * rows_ leads from a transaction id to its item and must be emptied together with the tree. After
 * clean_up a late refresh does nothing.
 */
#include "zelvar_gui/qt/history_list.h"

#include <array>

#include <QFont>
#include <QHeaderView>
#include <QMenu>

#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/history_rows.h"
#include "zelvar_gui/qt/list_menus.h"
#include "zelvar_gui/qt/qt_hooks.h"
#include "zelvar_gui/qt/tabs_host.h"
#include "zelvar_gui/qt/text.h"
#include "zelvar_gui/qt/widgets.h"

namespace zelvar::qt {

namespace {

// One icon per state, shared by every history list; made on first use on the GUI thread.
const QIcon& status_icon(int status) {
    static std::array<QIcon, core::history_status_count> icons;
    // States outside the range take the first or last icon, so -1 gives icon 0 and the index stays
    // inside the array.
    const size_t i = size_t(std::clamp(status, 0, core::history_status_count - 1));
    if (icons[i].isNull())
        icons[i] = QIcon(core::history_status_icon(int(i)));
    return icons[i];
}

const QColor withdrawal_colour("#BC1E1E");

MyTreeWidgetOptions history_options() {
    MyTreeWidgetOptions o;
    o.stretch_column = HistoryList::description;
    o.deferred_updates = true;
    o.default_sort = SortSpec{HistoryList::status_icon, Qt::AscendingOrder};
    o.filter_columns = {HistoryList::date, HistoryList::description, HistoryList::amount};
    // The filter also looks at the transaction id, which on_update stores in the status column
    // under Qt::UserRole, because the column that shows the id is hidden.
    o.filter_data_columns = {HistoryList::status_icon};
    o.filter_data_role = Qt::UserRole;
    return o;
}

} // namespace

HistoryList::HistoryList(WalletTabsHost* host, QWidget* parent)
    : MyTreeWidget(host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }),
                   {}, "HistoryList", history_options(), parent),
      host_(host), filter_limiter_(this, &HistoryList::do_filter, 0.25, "HistoryList.filter") {
    refresh_headers();
}

HistoryList::~HistoryList() { update_limiter().forget(this); }

// The limiter is a function-local static, so the lists share it and it outlives them. That is why
// the destructor and clean_up both call forget.
ClassRateLimited<HistoryList, void()>& HistoryList::update_limiter() {
    static ClassRateLimited<HistoryList, void()> limiter(&HistoryList::do_update, 1.0,
                                                         "HistoryList.update", true);
    return limiter;
}

// The number of headers must agree with the cells that on_update writes: 6 without fiat history
// and 8 with it, where columns 6 and 7 are the fiat amount and balance. When that setting changes,
// the headers need a refresh as well as the rows.
void HistoryList::refresh_headers() {
    QStringList headers{"", "", qtr("Date"), qtr("Description"), qtr("Amount"), qtr("Balance")};
    std::shared_ptr<FxThread> fx = host_->fx();
    if (fx && fx->show_history()) {
        const QString ccy = qstr(fx->ccy());
        headers << ccy + " " + qtr("Amount") << ccy + " " + qtr("Balance");
    }
    update_headers(headers);
    setColumnHidden(txid, true);
}

void HistoryList::update() { update_limiter()(this); }

void HistoryList::do_update() {
    // An update() made after clean_up still reaches this point, so the flag stops it before the
    // wallet is read.
    if (cleaned_up_)
        return;
    MyTreeWidget::update();
}

void HistoryList::filter(const QString& text) { filter_limiter_(text); }

void HistoryList::do_filter(QString text) { MyTreeWidget::filter(text); }

void HistoryList::clean_up() {
    cleaned_up_ = true;
    update_limiter().forget(this);
}

void HistoryList::clear() {
    // The map goes first because it holds plain pointers to the items that the base call removes.
    rows_.clear();
    MyTreeWidget::clear();
}

// One yes from a plug-in is enough to hide a row. The item is null when the caller knows just the
// label, as in item_changed, so hooks have to accept null.
bool HistoryList::filtered_by_plugins(const history::TxHistory* item, const std::string& label) {
    for (bool hide : run_hook_multi(hooks::history_list_filter, *this, item, label))
        if (hide)
            return true;
    return false;
}

void HistoryList::on_update() {
    ++rebuild_count_;
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    // The selection is remembered by id, since the items are about to be replaced. The new item
    // with that id becomes current once it is in the tree; if the transaction is gone, nothing is
    // reselected.
    QString selected;
    if (auto sel = selectedItems(); !sel.empty())
        selected = sel.front()->data(0, Qt::UserRole).toString();
    clear();
    has_unknown_balances_ = false;
    if (!wallet)
        return;
    std::shared_ptr<FxThread> fx = host_->fx();
    if (fx)
        fx->set_history_used_spot(false);
    const bool fiat = fx && fx->show_history();
    core::HistoryRows built = core::build_history_rows(
        *wallet, get_domain(), fiat ? fx.get() : nullptr, int64_t(clock_now(clock_)));
    has_unknown_balances_ = built.has_unknown_balances;

    const QFont mono(MONOSPACE_FONT);
    const QIcon seal(":icons/seal.svg");
    const int columns = fiat ? 8 : 6;
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    std::vector<SortableTreeWidgetItem*> items;
    items.reserve(built.rows.size());
    SortableTreeWidgetItem* reselect = nullptr;
    for (core::HistoryRow& row : built.rows) {
        const history::TxHistory& h = row.item;
        const QString id = qstr(h.tx_hash);
        // The order of the cells follows the column constants. An unknown amount or balance
        // becomes an empty cell rather than a zero.
        QStringList texts{"",
                          id,
                          qstr(row.status_text),
                          qstr(row.label),
                          h.amount ? host_->format_amount(*h.amount, true, true) : QString(),
                          h.balance ? host_->format_amount(*h.balance, false, true) : QString()};
        if (fiat)
            texts << qstr(*row.fiat_value) << qstr(*row.fiat_balance);
        auto* item = new SortableTreeWidgetItem(texts);
        item->setIcon(status_icon, ::zelvar::qt::status_icon(row.status));
        item->setToolTip(status_icon, qstr(row.conf_tooltip));
        // DataRole holds raw numbers beside the formatted text, so that sorting can go by value:
        // compared as text, "10" would come before "9".
        item->setData(status_icon, DataRole, qint64(row.sort_key));
        item->setData(status_icon, Qt::UserRole, id);
        if (h.amount)
            item->setData(amount, DataRole, qint64(*h.amount));
        if (h.balance)
            item->setData(balance, DataRole, qint64(*h.balance));
        if (row.invoice_key) {
            item->setIcon(description, seal);
            // menu_for_column reads this key back to decide whether to offer "View invoice".
            item->setData(description, Qt::UserRole + 1000, qstr(*row.invoice_key));
        }
        for (int col = 0; col < columns; ++col) {
            if (col != date)
                item->setFont(col, mono);
            if (col >= amount)
                item->setTextAlignment(col, right);
        }
        if (row.withdrawal()) {
            const QBrush red(withdrawal_colour);
            item->setForeground(description, red);
            item->setForeground(amount, red);
            // Column 6 is the fiat amount, which exists only in the eight-column layout.
            if (fiat)
                item->setForeground(6, red);
        }
        if (filtered_by_plugins(&h, row.label))
            item->setHidden(true);
        rows_.insert(id, item);
        if (!selected.isEmpty() && id == selected)
            reselect = item;
        items.push_back(item);
    }
    addTopLevelItems(items);
    if (reselect)
        setCurrentItem(reselect);
}

// Finds the row by id and rewrites its status cells. False means nothing was changed, for want of
// a wallet or of a row. In the second case a hidden list also notes a deferred update, so that a
// later rebuild can bring the missing row.
bool HistoryList::update_item(const std::string& tx_hash, int height, int conf, int64_t timestamp) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return false;
    SortableTreeWidgetItem* item = rows_.value(qstr(tx_hash));
    if (!item) {
        if (!isVisible())
            should_defer_update_incr();
        return false;
    }
    // In place: the row keeps its selection, its current state and its filter state.
    const core::HistoryStatus st = core::history_status(*wallet, tx_hash, height, conf, timestamp);
    item->setIcon(status_icon, ::zelvar::qt::status_icon(st.status));
    item->setToolTip(status_icon, qstr(st.conf_tooltip));
    item->setData(status_icon, DataRole, qint64(st.sort_key));
    item->setText(date, qstr(st.text));
    return true;
}

void HistoryList::update_labels() {
    if (!isVisible()) {
        should_defer_update_incr();
        return;
    }
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        SortableTreeWidgetItem* item = topLevelItem(i);
        const QString label = qstr(wallet->get_label(sstr(item->data(0, Qt::UserRole).toString())));
        // Rows whose label is unchanged are skipped, which spares them both the write and the
        // plug-in hooks.
        if (item->text(description) != label) {
            item->setText(description, label);
            item_changed(item, description);
        }
    }
}

void HistoryList::on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) {
    // The base call comes first, so that the plug-in filter reads the text it leaves in the cell.
    MyTreeWidget::on_edited(item, column, prior);
    item_changed(item, column);
}

void HistoryList::item_changed(SortableTreeWidgetItem* item, int column) {
    if (!item || column != description)
        return;
    if (filtered_by_plugins(nullptr, sstr(item->text(description))))
        item->setHidden(true);
}

void HistoryList::on_doubleclick(SortableTreeWidgetItem* item, int column) {
    // A double-click on an editable cell starts an edit; on other cells the id stored in the row
    // leads to the transaction's dialog.
    if (permit_edit(item, column)) {
        MyTreeWidget::on_doubleclick(item, column);
        return;
    }
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet || !item)
        return;
    auto tx = wallet->get_transaction(sstr(item->data(0, Qt::UserRole).toString()));
    if (!tx)
        return;
    host_->show_transaction(tx, item->text(description));
}

QMenu* HistoryList::create_menu(const QPoint& position) {
    // The mouse position decides just the column; the row is the current item. Outside the rows
    // the current column is used.
    const QModelIndex at = indexAt(position);
    return menu_for_column(at.isValid() ? at.column() : currentColumn());
}

QMenu* HistoryList::menu_for_column(int column) {
    SortableTreeWidgetItem* item = currentItem();
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!item || !wallet)
        return nullptr;
    const QString id = item->data(0, Qt::UserRole).toString();
    if (id.isEmpty())
        return nullptr;
    auto tx = wallet->get_transaction(sstr(id));
    if (!tx)
        return nullptr;
    // currentColumn() is -1 when there is no current cell. Column 0 shows an icon without text, so
    // its copy action offers the transaction id.
    column = std::max(column, 0);
    const QString title = column == 0 ? "ID" : column_title(*this, column);
    const QString copy_text = column == 0 ? id : item->text(column).trimmed();
    const QString label = item->text(description);

    auto* menu = new QMenu(this);
    menu->addAction(fill_braces(qtr("&Copy {}"), {title}),
                    [this, copy_text] { host_->copy_to_clipboard(copy_text); });
    if (std::find(editable_columns().begin(), editable_columns().end(), column) !=
        editable_columns().end())
        menu->addAction(fill_braces(qtr("&Edit {}"), {title}), [this, item, column] {
            // key() searches the map for the pointer's value and does not dereference it, so the
            // check itself can be made after the item was destroyed.
            if (rows_.key(item).isEmpty())
                return; // rebuilt meanwhile
            editItem(item, column);
        });
    menu->addAction(qtr("&Details"), [this, tx, label] { host_->show_transaction(tx, label); });
    const QString invoice_key = item->data(description, Qt::UserRole + 1000).toString();
    if (!invoice_key.isEmpty())
        menu->addAction(QIcon(":icons/seal.svg"), qtr("View invoice"),
                        [this, invoice_key] { host_->show_invoice(sstr(invoice_key)); });
    if (std::shared_ptr<SimpleConfig> cfg = config())
        if (auto url = BE_URL(*cfg, "tx", sstr(id)))
            menu->addAction(qtr("View on block explorer"), [u = qstr(*url)] { webopen(u); });
    // The hook runs last, so plug-ins receive the menu with the built-in entries already in it.
    run_hook(hooks::history_list_context_menu_setup, *this, *menu, item, sstr(id));
    return menu;
}

} // namespace zelvar::qt
