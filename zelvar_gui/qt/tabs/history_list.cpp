/*
 * Shows the wallet's transactions, newest state included, and opens them or offers a menu for
 * them. A rebuild has three steps: inputs() gathers what is needed on the GUI thread, build()
 * makes rows that belong to no tree yet, and attach() swaps them in. on_update() runs all three in
 * one go, while start_rebuild() gives the middle step to the task thread. Between rebuilds,
 * update_item() and update_labels() change rows in place. Verifications that arrive during a build
 * are noted and applied again by redo_changes_in_place(), because the new rows may have been made
 * from older data.
 */
#include "zelvar_gui/qt/tabs/history_list.h"

#include <array>

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QMenu>

#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/history_rows.h"
#include "zelvar_gui/qt/core/shown_digest.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/list_menus.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// The icons, font and colour of the rows: made once on the GUI thread (inputs() asks first),
// then only copied, also by a build on the task thread.
struct RowLook {
    // Indexed by status, so core::history_status_icon() is asked once for each status and not for
    // each row.
    std::array<QIcon, core::history_status_count> status;
    QIcon seal{":icons/seal.svg"};
    // At the size of the text around it: the lists take the application's font.
    QFont mono{monospace_font(QApplication::font())};
    QBrush withdrawal{QColor("#BC1E1E")};
    RowLook() {
        for (int i = 0; i < core::history_status_count; ++i)
            status[size_t(i)] = QIcon(core::history_status_icon(i));
    }
};

// A static inside the function is made at the first call. By then the application exists, which
// its icons and font need; a global would be made too early.
const RowLook& row_look() {
    static const RowLook look;
    return look;
}

// A status outside the range gets the nearest icon: -1 is treated as 0, and anything too large as
// the last one.
const QIcon& status_icon(int status) {
    return row_look().status[size_t(std::clamp(status, 0, core::history_status_count - 1))];
}

// The id column is hidden, so the filter finds ids through the copy stored as data on the status
// column. Sorting starts on that same column, by the key that build() puts there.
MyTreeWidgetOptions history_options() {
    MyTreeWidgetOptions o;
    o.stretch_column = HistoryList::description;
    o.deferred_updates = true;
    o.default_sort = SortSpec{HistoryList::status_icon, Qt::AscendingOrder};
    o.filter_columns = {HistoryList::date, HistoryList::description, HistoryList::amount};
    o.filter_data_columns = {HistoryList::status_icon};
    o.filter_data_role = HistoryList::DataRoles::txid;
    return o;
}

} // namespace

// The headings are passed empty and set in the body, as their number depends on whether fiat
// history is shown.
HistoryList::HistoryList(WalletTabsHost* host, QWidget* parent)
    : WalletList(host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }), {},
                 "HistoryList", history_options(),
                 {.shared_update = &update_limiter(), .filter_rate = 0.25}, parent),
      host_(host) {
    refresh_headers();
}

HistoryList::~HistoryList() = default;

// One limiter serves all history lists of the program, so several open wallets share one pace for
// their updates.
SharedUpdateLimiter& HistoryList::update_limiter() {
    static SharedUpdateLimiter limiter(&HistoryList::do_update, 1.0, "HistoryList.update", true);
    return limiter;
}

// Gives six headings, or eight with the two fiat ones. build() makes the same choice for its
// cells, so the two must be changed together. The two blank headings belong to the status icon and
// the transaction id.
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

// rows_ holds bare pointers to the items, so it is emptied before the base class deletes them.
void HistoryList::clear() {
    rows_.clear();
    shown_rows_changed();
    MyTreeWidget::clear();
}

// One plug-in that answers true is enough to hide the row. The item is null when only a label has
// changed, so plug-ins must be ready for that.
bool HistoryList::filtered_by_plugins(const history::TxHistory* item, const std::string& label) {
    for (bool hide : run_hook_multi(hooks::history_list_filter, *this, item, label))
        if (hide)
            return true;
    return false;
}

// What a rebuild takes from the window and the GUI thread.
struct HistoryList::Inputs {
    std::optional<std::vector<Address>> domain;
    // The rate service while fiat history is shown.
    std::shared_ptr<FxThread> fx;
    int64_t now = 0;
    WalletTabsHost::AmountFormat format;
    // The order of now, for ranking the rows where they are built.
    int sort_column = -1;
    int sort_role = DataRole;
    // Plug-ins that may hide rows, which they are asked on the GUI thread.
    bool plugins = false;
};

// Rows built and not yet attached (deleted with it unless they were).
struct HistoryList::Built : BuiltRows {
    // Frees the rows of a build that is dropped. attach() empties the vector first, so rows that
    // are in the tree are not deleted here.
    ~Built() override {
        for (SortableTreeWidgetItem* item : items)
            delete item;
    }
    bool has_unknown_balances = false;
    // The row values, kept for the plug-ins alone.
    std::vector<core::HistoryRow> values;
    std::vector<SortableTreeWidgetItem*> items;
    RowRanks ranks;
    QHash<QString, SortableTreeWidgetItem*> by_txid;
};

// Reads the window, the host and the sort order on the GUI thread, so that build() need not touch
// any widget.
HistoryList::Inputs HistoryList::inputs() const {
    row_look();
    Inputs in;
    in.domain = get_domain();
    std::shared_ptr<FxThread> fx = host_->fx();
    if (fx)
        fx->set_history_used_spot(false);
    // The pointer also serves as the flag for the fiat columns: build() adds them exactly when it
    // is set.
    if (fx && fx->show_history())
        in.fx = std::move(fx);
    in.now = int64_t(clock_now(clock_));
    in.format = host_->amount_formatter();
    in.sort_column = proxy()->sortColumn();
    in.sort_role = sort_key_role();
    in.plugins = hooks::history_list_filter.has_entries();
    return in;
}

// Computes the values and their digest first and makes items only if the digest differs from the
// one given. It works from its arguments and the shared look alone, since it may run on the task
// thread.
std::shared_ptr<HistoryList::Built> HistoryList::build(Abstract_Wallet& wallet, const Inputs& in,
                                                       const std::optional<bytes>& shown) {
    auto built = std::make_shared<Built>();
    core::HistoryRows values = core::build_history_rows(wallet, in.domain, in.fx.get(), in.now);
    built->has_unknown_balances = values.has_unknown_balances;
    const bool fiat = bool(in.fx);
    std::vector<std::pair<QString, QString>> amounts;
    amounts.reserve(values.rows.size());
    // The digest must cover whatever a row shows or stores; a value left out could change without
    // the rows being replaced. It includes the formatted amounts, so a change of unit counts even
    // when the amounts themselves are the same.
    ShownDigest digest;
    digest.add(int64_t(fiat));
    for (const core::HistoryRow& row : values.rows) {
        const history::TxHistory& h = row.item;
        // Formatted once, for the digest here and the cells below. A missing amount or balance
        // becomes an empty text.
        amounts.emplace_back(h.amount ? in.format(*h.amount, true, true) : QString(),
                             h.balance ? in.format(*h.balance, false, true) : QString());
        digest.add(h.tx_hash);
        digest.add(int64_t(h.height));
        digest.add(int64_t(h.conf));
        digest.add(h.timestamp);
        digest.add(h.amount);
        digest.add(h.balance);
        digest.add(row.label);
        digest.add(int64_t(row.status));
        digest.add(row.status_text);
        digest.add(row.conf_tooltip);
        digest.add(row.sort_key);
        digest.add(row.fiat_value);
        digest.add(row.fiat_balance);
        digest.add(row.invoice_key);
        digest.add(amounts.back().first);
        digest.add(amounts.back().second);
    }
    built->digest = digest.finish();
    // Equal digests mean that the rows on screen are still right, so the costly part is skipped.
    // Without a digest to compare, the rows are always made.
    if (shown && *shown == built->digest) {
        built->unchanged = true;
        return built;
    }

    const RowLook& look = row_look();
    const int columns = fiat ? 8 : 6;
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    built->items.reserve(values.rows.size());
    built->by_txid.reserve(qsizetype(values.rows.size()));
    for (size_t i = 0; i < values.rows.size(); ++i) {
        const core::HistoryRow& row = values.rows[i];
        const history::TxHistory& h = row.item;
        const QString id = qstr(h.tx_hash);
        QStringList texts{"",
                          id,
                          qstr(row.status_text),
                          qstr(row.label),
                          std::move(amounts[i].first),
                          std::move(amounts[i].second)};
        // Relies on both fiat texts being set for each row whenever the rate service was passed
        // in.
        if (fiat)
            texts << qstr(*row.fiat_value) << qstr(*row.fiat_balance);
        auto* item = new SortableTreeWidgetItem(texts);
        built->items.push_back(item);
        // Inside the class the short name means the column, so the function needs its full name.
        item->setIcon(status_icon, ::zelvar::qt::status_icon(row.status));
        item->setToolTip(status_icon, qstr(row.conf_tooltip));
        item->setData(status_icon, DataRole, qint64(row.sort_key));
        item->setData(status_icon, DataRoles::txid, id);
        // The number is stored beside the text so that sorting goes by value; as text, "10.0"
        // would come before "9.0". A row without an amount gets no key.
        if (h.amount)
            item->setData(amount, DataRole, qint64(*h.amount));
        if (h.balance)
            item->setData(balance, DataRole, qint64(*h.balance));
        if (row.invoice_key) {
            item->setIcon(description, look.seal);
            item->setData(description, DataRoles::invoice_key, qstr(*row.invoice_key));
        }
        for (int col = 0; col < columns; ++col) {
            if (col != date)
                item->setFont(col, look.mono);
            if (col >= amount)
                item->setTextAlignment(col, right);
        }
        if (row.withdrawal()) {
            item->setForeground(description, look.withdrawal);
            item->setForeground(amount, look.withdrawal);
            if (fiat)
                item->setForeground(fiat_amount, look.withdrawal);
        }
        built->by_txid.insert(id, item);
    }
    // Ranked here so that the work of sorting need not be done on the GUI thread when the rows are
    // attached.
    built->ranks = rank_for_attach(built->items, in.sort_column, in.sort_role);
    // Moved only now, after the last use of the rows. Their order is that of the items, which
    // attach() relies on.
    if (in.plugins)
        built->values = std::move(values.rows);
    return built;
}

// Swaps the new rows in and selects the same transaction again. It is remembered by id, because
// the old items are about to go, and only the first selected one is kept.
void HistoryList::attach(Built& built) {
    QString selected;
    if (auto sel = selectedItems(); !sel.empty())
        selected = sel.front()->data(status_icon, DataRoles::txid).toString();
    has_unknown_balances_ = built.has_unknown_balances;
    // Plug-ins are asked on the GUI thread, before the rows are shown.
    if (!built.values.empty())
        for (size_t i = 0; i < built.items.size(); ++i) {
            const core::HistoryRow& row = built.values[i];
            if (filtered_by_plugins(&row.item, row.label))
                built.items[i]->setHidden(true);
        }
    // The new look-up is in place before the old rows are removed, so rows_ does not point at
    // deleted items in between.
    QHash<QString, SortableTreeWidgetItem*> old_rows =
        std::exchange(rows_, std::move(built.by_txid));
    // Emptying built.items hands the rows to the tree; without that, the destructor of Built would
    // delete them a second time.
    delete_rows(thread_, replace_top_level_items(std::exchange(built.items, {}), built.ranks));
    // The old look-up goes with the old rows, on the task thread when there is one.
    if (thread_ && old_rows.size() > 1000)
        thread_->add([old_rows] { (void)old_rows; });
    // If the transaction is no longer in the history, the look-up gives null and nothing is
    // selected.
    if (SortableTreeWidgetItem* reselect = selected.isEmpty() ? nullptr : rows_.value(selected))
        setCurrentItem(reselect);
}

// Rebuilds in one go on the calling thread. No digest is passed, so the rows are attached even
// when nothing has changed. Without a wallet the list is emptied.
void HistoryList::on_update() {
    ++rebuild_count_;
    shown_rows_changed();
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet) {
        clear();
        has_unknown_balances_ = false;
        return;
    }
    attach(*build(*wallet, inputs(), std::nullopt));
}

// Returns false without a task thread or a wallet, which leaves the rebuild to the caller. The
// inputs are gathered when the job is created, so still on the GUI thread, and the job holds the
// wallet so that it lives until the build is done.
bool HistoryList::start_rebuild() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!thread_ || !wallet)
        return false;
    // While a build is running, the noted verifications must stay, since its rows still need them.
    if (!building()) {
        ++rebuild_count_;
        verified_while_building_.clear();
    }
    // Rows that plug-ins may hide are always attached again: their answers may have changed.
    build_rows_on(
        *thread_, [wallet, in = inputs()](const auto& shown) { return build(*wallet, in, shown); },
        !hooks::history_list_filter.has_entries());
    return true;
}

void HistoryList::attach_built(BuiltRows& rows) { attach(static_cast<Built&>(rows)); }

void HistoryList::redo_changes_in_place(bool labels) {
    // The map is taken out of the member first, because update_item() writes to it while a build
    // is running and would otherwise change what this loop walks through.
    for (const auto& [txid, v] : std::exchange(verified_while_building_, {}))
        update_item(txid, std::get<0>(v), std::get<1>(v), std::get<2>(v));
    if (labels)
        update_labels();
}

// Brings one row up to date after a verification and returns true if the row was found. Amount and
// balance are left alone, as only the status, its sort key and the date depend on the values
// passed in.
bool HistoryList::update_item(const std::string& tx_hash, int height, int conf, int64_t timestamp) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return false;
    // Rows being built may predate it, or bring the row still missing.
    if (building())
        verified_while_building_[tx_hash] = {height, conf, timestamp};
    SortableTreeWidgetItem* item = rows_.value(qstr(tx_hash));
    if (!item) {
        if (!isVisible())
            should_defer_update_incr();
        return false;
    }
    shown_rows_changed();
    // In place: the row keeps its selection, its current state and its filter state.
    const core::HistoryStatus st = core::history_status(*wallet, tx_hash, height, conf, timestamp);
    item->setIcon(status_icon, ::zelvar::qt::status_icon(st.status));
    item->setToolTip(status_icon, qstr(st.conf_tooltip));
    item->setData(status_icon, DataRole, qint64(st.sort_key));
    item->setText(date, qstr(st.text));
    return true;
}

// Reads each label again by the id stored on the row. A hidden list skips the work and only calls
// should_defer_update_incr().
void HistoryList::update_labels() {
    if (!isVisible()) {
        should_defer_update_incr();
        return;
    }
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    labels_changed_in_place();
    for (int i = 0; i < topLevelItemCount(); ++i) {
        SortableTreeWidgetItem* item = topLevelItem(i);
        const QString label =
            qstr(wallet->get_label(sstr(item->data(status_icon, DataRoles::txid).toString())));
        // Rows whose label is the same are left alone, which spares the plug-ins a question for
        // each of them.
        if (item->text(description) != label) {
            item->setText(description, label);
            item_changed(item, description);
            shown_rows_changed();
        }
    }
}

void HistoryList::on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) {
    shown_rows_changed();
    labels_changed_in_place();
    // The base class handles the edit first, so item_changed() then shows the plug-ins the new
    // text.
    MyTreeWidget::on_edited(item, column, prior);
    item_changed(item, column);
}

// Asks the plug-ins again after a change of label. It can hide a row but not bring one back; that
// takes a rebuild.
void HistoryList::item_changed(SortableTreeWidgetItem* item, int column) {
    if (!item || column != description)
        return;
    if (filtered_by_plugins(nullptr, sstr(item->text(description))))
        item->setHidden(true);
}

// A cell that may be edited goes to the base class; a double click elsewhere opens the
// transaction, with the description as its label.
void HistoryList::on_doubleclick(SortableTreeWidgetItem* item, int column) {
    if (permit_edit(item, column)) {
        MyTreeWidget::on_doubleclick(item, column);
        return;
    }
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet || !item)
        return;
    auto tx = wallet->get_transaction(sstr(item->data(status_icon, DataRoles::txid).toString()));
    if (!tx)
        return;
    host_->show_transaction(tx, item->text(description));
}

QMenu* HistoryList::create_menu(const QPoint& position) {
    const QModelIndex at = indexAt(position);
    return menu_for_column(at.isValid() ? at.column() : currentColumn());
}

// Builds the menu for the current row, or returns null if there is no row, wallet, id or known
// transaction.
QMenu* HistoryList::menu_for_column(int column) {
    SortableTreeWidgetItem* item = currentItem();
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!item || !wallet)
        return nullptr;
    const QString id = item->data(status_icon, DataRoles::txid).toString();
    if (id.isEmpty())
        return nullptr;
    auto tx = wallet->get_transaction(sstr(id));
    if (!tx)
        return nullptr;
    // The column is -1 when there is no current cell and is then taken as 0. Column 0 shows only
    // an icon, so its copy entry offers the transaction id.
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
            // The item may have been deleted since the menu opened. It is only compared with the
            // pointers in rows_ here, not read, and an empty key means that it is gone.
            if (rows_.key(item).isEmpty())
                return; // rebuilt meanwhile
            editItem(item, column);
        });
    // The transaction and label are captured by value, so this entry works even after the row has
    // been replaced.
    menu->addAction(qtr("&Details"), [this, tx, label] { host_->show_transaction(tx, label); });
    const QString invoice_key = item->data(description, DataRoles::invoice_key).toString();
    if (!invoice_key.isEmpty())
        menu->addAction(QIcon(":icons/seal.svg"), qtr("View invoice"),
                        [this, invoice_key] { host_->show_invoice(sstr(invoice_key)); });
    // Without a configuration or a link for this id, the entry is left out.
    if (std::shared_ptr<SimpleConfig> cfg = config())
        if (auto url = BE_URL(*cfg, "tx", sstr(id)))
            menu->addAction(qtr("View on block explorer"), [u = qstr(*url)] { webopen(u); });
    run_hook(hooks::history_list_context_menu_setup, *this, *menu, item, sstr(id));
    return menu;
}

} // namespace zelvar::qt
