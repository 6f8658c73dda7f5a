/*
 * Shows the wallet's addresses as a folding tree with a context menu, and a single address in a
 * dialog. A rebuild has two halves: build() turns the wallet and a set of copied inputs into
 * detached rows with a digest, and attach() swaps them into the tree and restores selection and
 * open groups. on_update() runs both in one go, while start_rebuild() gives the first half to the
 * task thread. Labels and cash account hashes can also change in place, and hashes that arrive
 * during a build are kept for replay. The dialog follows the window's signals only while exec_()
 * runs.
 */
#include "zelvar_gui/qt/tabs/address_list.h"

#include <algorithm>
#include <utility>

#include <QButtonGroup>
#include <QCursor>
#include <QFont>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QToolTip>
#include <QVBoxLayout>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"
#include "zelvar/network/network_events.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/shown_digest.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/cashacct_dialogs.h"
#include "zelvar_gui/qt/tabs/list_menus.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// Only columns with a fixed place have a name. The fiat balance, when shown, takes index 4 and
// moves the transaction count from 4 to 5.
constexpr int col_address = 0, col_index = 1, col_label = 2, col_balance = 3;

MyTreeWidgetOptions address_options(bool picker) {
    MyTreeWidgetOptions o;
    o.stretch_column = col_label;
    if (picker)
        o.editable_columns = std::vector<int>{};
    o.deferred_updates = true;
    o.filter_columns = {col_address, col_index, col_label};
    return o;
}

// The order must match the cells that build() fills for each row: five columns without the fiat
// balance, six with it.
QStringList address_headers(const std::shared_ptr<FxThread>& fx) {
    QStringList h{qtr("Address"), qtr("Index"), qtr("Label"), qtr("Balance")};
    if (fx && fx->get_fiat_address_config())
        h << qstr(fx->get_currency()) + " " + qtr("Balance");
    h << qtr("Tx");
    return h;
}

QString full_text(const Address& a) { return qstr(a.to_full_ui_string()); }

} // namespace

AddressList::AddressList(WalletTabsHost* host, bool picker, QWidget* parent)
    : WalletList(host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }),
                 address_headers(host->fx()), "AddressList", address_options(picker),
                 {.update_rate = 1.0}, parent),
      host_(host), picker_(picker) {
    set_sort_key_role(DataRoles::can_edit_label);
    enable_sorting_without_default(*this);
    // The Receiving, Change, Used and Empty groups fold: each shows the arrow that unfolds it.
    setRootIsDecorated(true);
    setSelectionMode(picker ? QAbstractItemView::SingleSelection
                            : QAbstractItemView::ExtendedSelection);
    // Both events alter what the rows show, the first the marked account and the second the
    // address text, so each asks for an update. The host may lack either source, and then that
    // connection is left out.
    if (WindowSignals* s = host_->window_signals())
        keep_until_clean_up(connect(s, &WindowSignals::ca_address_default_changed_signal, this,
                                    [this] { update(); }));
    if (MavrinGui* gui = host_->gui_object())
        keep_until_clean_up(
            connect(gui, &MavrinGui::cashaddr_toggled_signal, this, [this] { update(); }));
}

AddressList::~AddressList() = default;

// Ends the network subscription. A call already queued to the main thread is stopped by the
// cleaned_up() test it makes there.
void AddressList::on_clean_up() { subscription_.reset(); }

bool AddressList::show_fiat() const {
    std::shared_ptr<FxThread> fx = host_->fx();
    return fx && fx->get_fiat_address_config();
}

QStringList AddressList::headers() const { return address_headers(host_->fx()); }

void AddressList::refresh_headers() { update_headers(headers()); }

// The typed text is adapted with the network's address prefix before the base class matches it
// against the filter columns.
void AddressList::filter(const QString& text) {
    MyTreeWidget::filter(qstr(core::address_filter_text(sstr(text), net().CASHADDR_PREFIX)));
}

// Group rows never get the can_edit_label mark in build(), so they cannot be edited; in a picker
// nothing can.
bool AddressList::on_permit_edit(SortableTreeWidgetItem* item, int) {
    return !picker_ && item && item->data(col_address, DataRoles::can_edit_label).toBool();
}

void AddressList::on_doubleclick(SortableTreeWidgetItem* item, int column) {
    if (!item)
        return;
    // Editing comes first where the cell permits it, and other cells of an address row open its
    // details. A group row has no address values, so a double click does neither here.
    if (permit_edit(item, column))
        editItem(item, column);
    else if (const core::AddressRow* row = row_of(item))
        host_->show_address(row->address);
}

// The key is the storage text kept in column 0. Group rows have none, so they give null, which
// callers use to tell them from address rows. The pointer leads into rows_ and must not be kept
// past the next attach().
const core::AddressRow* AddressList::row_of(const SortableTreeWidgetItem* item) const {
    if (!item)
        return nullptr;
    auto it = rows_.find(item->data(col_address, DataRoles::address).toString());
    return it == rows_.end() ? nullptr : &it->second.row;
}

// Walks the leaves and returns the first with the address's storage text, or null when none has
// it.
SortableTreeWidgetItem* AddressList::item_of(const Address& address) const {
    const QString key = qstr(address.to_storage_string());
    for (SortableTreeWidgetItem* item : get_leaves())
        if (item->data(col_address, DataRoles::address).toString() == key)
            return item;
    return nullptr;
}

std::vector<Address> AddressList::selected_addresses() const {
    std::vector<Address> out;
    // Group rows in the selection are passed over, so the result can be shorter than the
    // selection, or empty.
    for (SortableTreeWidgetItem* item : selectedItems())
        if (const core::AddressRow* row = row_of(item))
            out.push_back(row->address);
    return out;
}

namespace {

// The path of a row: its and its ancestors' column 0 texts joined by "/".
QString item_path(const SortableTreeWidgetItem* item) {
    QStringList parts;
    // The invisible root has no parent, so the walk ends there and its text stays out. A folding
    // inside a sequence gets both titles, which keeps foldings of equal title in two sequences
    // apart.
    for (; item && item->parent(); item = item->parent())
        parts.prepend(item->text(col_address));
    return parts.join('/');
}

} // namespace

// What a rebuild takes from the window and the GUI thread.
struct AddressList::Inputs {
    QStringList headers;
    // The rate service and its rate while fiat balances are shown.
    std::shared_ptr<FxThread> fx;
    std::optional<Decimal> rate;
    // Called from build(), and so on the task thread when the build runs there.
    WalletTabsHost::AmountFormat format;
    bool picker = false;
    // The marks' colours of the present scheme.
    QColor frozen, beyond_limit, retired;
    // The order of now, for ranking the rows where they are built.
    int sort_column = -1;
    int sort_role = 0;
    QFont mono;
};

// Rows built and not yet attached (deleted with it unless they were).
struct AddressList::Built : BuiltRows {
    ~Built() override {
        // attach() leaves `top` empty when it takes the rows, which keeps this loop away from rows
        // that are in the tree. `groups` and `rows` point at the same items and must not delete
        // them a second time.
        for (SortableTreeWidgetItem* item : top)
            delete item;
    }
    QStringList headers;
    bool two = false; // a Receiving and a Change group
    std::vector<SortableTreeWidgetItem*> top;
    // The group rows (sequences and foldings) inside `top`.
    std::vector<SortableTreeWidgetItem*> groups;
    RowsByKey rows;
    RowRanks ranks;
};

// Reads widget state, so it belongs on the GUI thread. start_rebuild() calls it while making the
// task's closure, before the work is handed over.
AddressList::Inputs AddressList::inputs() const {
    Inputs in;
    in.headers = headers();
    // The service is passed on only while the fiat column is shown: build() takes a set `fx` as
    // the switch for that column, so it has to agree with the headers taken above.
    if (std::shared_ptr<FxThread> fx = host_->fx(); fx && fx->get_fiat_address_config()) {
        in.rate = fx->exchange_rate();
        in.fx = std::move(fx);
    }
    in.format = host_->amount_formatter();
    in.picker = picker_;
    ColorScheme& scheme = color_scheme();
    in.frozen = scheme.BLUE.as_color(true);
    in.beyond_limit = scheme.RED.as_color(true);
    in.retired = scheme.GRAY.as_color(false);
    in.sort_column = proxy()->sortColumn();
    in.sort_role = sort_key_role();
    in.mono = monospace_font(font());
    return in;
}

// Works in two passes. The first makes every row's texts and a digest of them; if that equals
// `shown`, the function returns before a single item exists. The second makes the items. It uses
// only its arguments and no list object, which lets it run on the task thread.
std::shared_ptr<AddressList::Built> AddressList::build(Abstract_Wallet& wallet, const Inputs& in,
                                                       const std::optional<bytes>& shown) {
    auto built = std::make_shared<Built>();
    built->headers = in.headers;
    std::vector<core::AddressSequence> seqs = core::build_address_rows(wallet);
    built->two = seqs.size() > 1;
    const bool fiat = bool(in.fx);
    // What each row shows, in the order of the rows.
    struct RowTexts {
        QStringList columns;
        QString key; // the storage text
        QString tooltip;
    };
    std::vector<RowTexts> texts;
    // Whatever changes the look of the rows has to go in here. A value left out could change on
    // its own, the digest would stay the same, and the list would keep its old rows.
    ShownDigest digest;
    for (const QString& h : in.headers)
        digest.add(h);
    digest.add(int64_t(in.picker));
    digest.add(in.mono.toString());
    for (const QColor& c : {in.frozen, in.beyond_limit, in.retired})
        digest.add(int64_t(c.rgba64()));
    for (const core::AddressSequence& seq : seqs) {
        digest.add(int64_t(seq.is_change));
        // The count marks where a sequence ends, so the same rows divided differently between two
        // sequences give another digest.
        digest.add(int64_t(seq.rows.size()));
        for (const core::AddressRow& row : seq.rows) {
            QString text = qstr(row.address.to_ui_string());
            // The default account's emoji goes before the address, so the cell can hold more than
            // the address alone. on_minimal_chash() therefore searches the text for the address
            // and does not compare it whole.
            if (row.default_account &&
                !row.cash_accounts[*row.default_account].info.emoji().empty())
                text = qstr(row.cash_accounts[*row.default_account].info.emoji()) + " " + text;
            QStringList cols{text, QString::number(row.index), qstr(row.label),
                             in.format(row.balance, false, true)};
            if (fiat)
                cols << qstr(in.fx->value_str(row.balance, in.rate));
            cols << QString::number(row.num_tx);
            for (const QString& c : cols)
                digest.add(c);
            QString key = qstr(row.address.to_storage_string());
            digest.add(key);
            digest.add(int64_t(row.folded));
            digest.add(int64_t(row.frozen));
            digest.add(int64_t(row.beyond_limit));
            digest.add(int64_t(row.retired_change));
            // An index is never negative, so -1 keeps "no default" distinct from "the first
            // account is the default".
            digest.add(row.default_account ? int64_t(*row.default_account) : int64_t(-1));
            for (const core::CashAcctEntry& e : row.cash_accounts)
                digest.add(e.formatted);
            QString tooltip = qstr(core::address_tooltip(row));
            digest.add(tooltip);
            texts.push_back({std::move(cols), std::move(key), std::move(tooltip)});
        }
    }
    built->digest = digest.finish();
    // Without a digest to compare, as when on_update() calls, the rows are always made.
    if (shown && *shown == built->digest) {
        built->unchanged = true;
        return built;
    }

    const QFont& mono = in.mono;
    // Counts through `texts` across all sequences. The loops below must visit sequences and rows
    // in the order of the first pass, or rows would get the texts of others.
    size_t n = 0;
    built->rows.reserve(texts.size());
    for (core::AddressSequence& seq : seqs) {
        SortableTreeWidgetItem* seq_item = nullptr;
        // A lone sequence gets no row of its own; its addresses then stand at the top level.
        if (built->two) {
            seq_item = new SortableTreeWidgetItem({qstr(core::sequence_title(seq.is_change))});
            built->groups.push_back(seq_item);
            built->top.push_back(seq_item);
        }
        std::vector<SortableTreeWidgetItem*> plain, folded;
        for (core::AddressRow& row : seq.rows) {
            const RowTexts& t = texts[n++];
            auto* item = new SortableTreeWidgetItem(t.columns);
            (row.folded ? folded : plain).push_back(item);
            item->setFont(col_address, mono);
            // Covers column 3 alone, or columns 3 and 4 when the fiat balance is shown.
            for (int c = col_balance; c < (fiat ? col_balance + 2 : col_balance + 1); ++c) {
                item->setFont(c, mono);
                item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
            }
            item->setData(col_address, DataRoles::address, t.key);
            item->setData(col_address, DataRoles::can_edit_label, true);
            if (!row.cash_accounts.empty()) {
                QStringList accounts;
                for (const core::CashAcctEntry& e : row.cash_accounts)
                    accounts << qstr(e.formatted);
                item->setData(col_address, DataRoles::cash_accounts, accounts);
            }
            if (!in.picker)
                item->setFlags(item->flags() | Qt::ItemIsEditable);
            if (row.frozen)
                item->setBackground(col_address, in.frozen);
            // Set after the frozen colour on the same cell, so a row that is both shows this one.
            if (row.beyond_limit)
                item->setBackground(col_address, in.beyond_limit);
            if (row.retired_change)
                item->setForeground(col_address, in.retired);
            // Whatever is still needed from `row` has to be read by here: the next statement moves
            // its values into `rows`.
            if (!t.tooltip.isEmpty())
                item->setToolTip(col_address, t.tooltip);
            // Of two rows with one key the values of the first are kept and the last row is
            // the one selected again.
            built->rows.try_emplace(t.key, Shown{std::move(row), nullptr}).first->second.item =
                item;
        }
        // The folded rows of a sequence gather under one extra row, placed before the plain ones.
        // With nothing folded there is no such row.
        if (!folded.empty()) {
            auto* fold = new SortableTreeWidgetItem({qstr(core::folding_title(seq.is_change))});
            fold->addChildren(folded);
            built->groups.push_back(fold);
            plain.insert(plain.begin(), fold);
        }
        if (seq_item)
            seq_item->addChildren(plain);
        else
            built->top.insert(built->top.end(), plain.begin(), plain.end());
    }
    built->ranks = rank_for_attach(built->top, in.sort_column, in.sort_role);
    return built;
}

// Selection and open groups are read from the old rows before these are replaced, and put back
// afterwards. The items themselves are new, so addresses are matched by storage text and groups by
// path.
void AddressList::attach(Built& built) {
    const bool had_rows = topLevelItemCount() > 0;
    std::set<QString> selected;
    for (SortableTreeWidgetItem* item : selectedItems())
        if (row_of(item))
            selected.insert(item->data(col_address, DataRoles::address).toString());
    // The row's own mark: a group the search hides keeps its state.
    std::set<QString> expanded;
    for (const SortableTreeWidgetItem* g : groups_)
        if (g->isExpanded())
            expanded.insert(item_path(g));
    // New columns (the fiat balance came or went) are set up while the list is empty.
    std::vector<SortableTreeWidgetItem*> old;
    if (tree_model()->headers() != built.headers) {
        old = replace_top_level_items({});
        tree_model()->set_headers(built.headers);
    }
    for (SortableTreeWidgetItem* item :
         replace_top_level_items(std::exchange(built.top, {}), built.ranks))
        old.push_back(item);
    // rows_ gets the new map before the old items are given up for deletion, so a lookup does not
    // lead to one of them. The shared pointer lets the task below keep the old map alive; a map of
    // 1000 rows or fewer is freed when this function returns.
    auto old_rows = std::make_shared<RowsByKey>(std::exchange(rows_, std::move(built.rows)));
    delete_rows(thread_, std::move(old));
    // The old values go with the old rows, on the task thread when there is one.
    if (thread_ && old_rows->size() > 1000)
        thread_->add([old_rows] { old_rows->clear(); });
    groups_ = built.groups;
    for (SortableTreeWidgetItem* g : built.groups) {
        // When the list was empty before, the sequence rows open by themselves and the foldings
        // stay shut. Later only groups that were open are opened again, so one the user closed
        // stays closed.
        const bool sequence_row = g->parent() == invisibleRootItem() && built.two;
        if ((!had_rows && sequence_row) || expanded.count(item_path(g)))
            g->setExpanded(true);
    }
    // An address no longer in the wallet has no entry in the new map and drops out of the
    // selection.
    for (const QString& key : selected)
        if (auto it = rows_.find(key); it != rows_.end())
            if (QModelIndex idx = view_index(it->second.item); idx.isValid())
                selectionModel()->select(idx,
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void AddressList::on_update() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (cleaned_up() || !wallet)
        return;
    register_network_callback(*wallet);
    ++rebuild_count_;
    shown_rows_changed();
    // Passing no digest matters: a build found unchanged carries no rows, and attaching it would
    // empty the list.
    attach(*build(*wallet, inputs(), std::nullopt));
    fit_columns();
}

// Returns false, with nothing started, when there is no task thread or wallet or the list is
// cleaned up.
bool AddressList::start_rebuild() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!thread_ || cleaned_up() || !wallet)
        return false;
    // Only a fresh start clears the kept hashes. When a build is already running, those collected
    // so far may be newer than what it read, and they must survive a further request.
    if (!building()) {
        register_network_callback(*wallet);
        ++rebuild_count_;
        chashes_while_building_.clear();
    }
    // The task holds the wallet by shared pointer and the inputs by value, so the wallet outlives
    // the build and the task never touches the list.
    build_rows_on(
        *thread_, [wallet, in = inputs()](const auto& shown) { return build(*wallet, in, shown); },
        true);
    return true;
}

void AddressList::attach_built(BuiltRows& rows) { attach(static_cast<Built&>(rows)); }

// The new rows may come from a reading of the wallet older than these changes, so the changes are
// applied once more. The kept list is emptied before the loop because on_minimal_chash() adds to
// it again if a build is running.
void AddressList::redo_changes_in_place(bool labels) {
    for (const auto& [info, minimal] : std::exchange(chashes_while_building_, {}))
        on_minimal_chash(info, minimal);
    if (labels)
        update_labels();
}

void AddressList::on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) {
    // An edit alters a row without a rebuild, so both notes are made before the base class deals
    // with it.
    shown_rows_changed();
    labels_changed_in_place();
    MyTreeWidget::on_edited(item, column, prior);
}

// Called at every start of a rebuild, because a wallet may have no network at first. Once a
// subscription exists, further calls do nothing.
void AddressList::register_network_callback(Abstract_Wallet& wallet) {
    if (subscription_)
        return;
    std::shared_ptr<WalletNetwork> network = wallet.network();
    if (!network)
        return;
    // The callback holds the account service weakly and the list through a QPointer. It therefore
    // keeps neither alive, and a deleted list reads as null.
    std::weak_ptr<cashacct::CashAcct> own = cashacct::cashacct_of(wallet);
    QPointer<AddressList> self(this);
    EventCallback callback = make_event_callback(
        [self, own](const std::string& event, const EventArgs& args) {
            if (event != "ca_updated_minimal_chash")
                return;
            try {
                const auto& ca = event_arg<std::shared_ptr<cashacct::CashAcct>>(args, 0, event);
                // The same network may report on another wallet's accounts; only events of this
                // wallet's own service pass. If that service is gone, lock() gives null and the
                // event is dropped as well.
                if (!ca || ca != own.lock())
                    return;
                const cashacct::Info info = event_arg<cashacct::Info>(args, 1, event);
                const std::string minimal = event_arg<std::string>(args, 2, event);
                // The values are copied into the closure since the event's arguments need not last
                // until it runs. The list is tested there and not here, as it can be cleaned up or
                // deleted in between.
                do_in_main_thread([self, info, minimal] {
                    if (self && !self->cleaned_up())
                        self->on_minimal_chash(info, minimal);
                });
            } catch (const std::logic_error&) {
                // Malformed arguments change nothing.
            }
        },
        "AddressList.ca_updated_minimal_chash");
    subscription_.set(network, std::move(callback), {"ca_updated_minimal_chash"});
}

void AddressList::on_minimal_chash(const cashacct::Info& info, const std::string& minimal_chash) {
    // An account whose address is not known matches no row.
    const Address* address = std::get_if<Address>(&info.address());
    if (!address)
        return;
    // Kept for the rows being built and still applied below to the rows now shown.
    if (building())
        chashes_while_building_.emplace_back(info, minimal_chash);
    shown_rows_changed();
    const QString text = qstr(address->to_ui_string());
    // Tells whether two entries are the same registration. Names compare without regard to case,
    // so "Shop" and "shop" with equal number and collision hash are one.
    const auto key = [](const cashacct::Info& i) {
        return std::make_tuple(ascii_lower(i.name()), i.number(), i.collision_hash());
    };
    for (SortableTreeWidgetItem* item : get_leaves()) {
        if (!item->text(col_address).contains(text))
            continue;
        auto it = rows_.find(item->data(col_address, DataRoles::address).toString());
        if (it == rows_.end())
            continue;
        core::AddressRow& row = it->second.row;
        // Takes in the texts of all the row's accounts, changed or not, because the item stores
        // them as one list that is replaced whole.
        QStringList texts;
        for (core::CashAcctEntry& e : row.cash_accounts) {
            if (key(e.info) == key(info)) {
                e.minimal_chash = minimal_chash;
                e.formatted = cashacct::account_text(e.info, minimal_chash);
            }
            texts << qstr(e.formatted);
        }
        if (!texts.isEmpty())
            item->setData(col_address, DataRoles::cash_accounts, texts);
        // The tooltip is made anew only when the changed account is the row's default. The
        // optional is tested first, since it is used as an index right after.
        if (row.default_account && key(row.cash_accounts[*row.default_account].info) == key(info))
            item->setToolTip(col_address, qstr(core::address_tooltip(row)));
    }
}

void AddressList::update_labels() {
    if (cleaned_up())
        return;
    // A hidden list is not walked; the update is noted as deferred instead.
    if (!isVisible()) {
        should_defer_update_incr();
        return;
    }
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    labels_changed_in_place();
    for (SortableTreeWidgetItem* item : get_leaves()) {
        if (!row_of(item))
            continue;
        const QString label =
            qstr(wallet->get_label(sstr(item->data(col_address, DataRoles::address).toString())));
        // Only cells whose label differs are written, so a pass that finds nothing new does not
        // report the rows as changed.
        if (item->text(col_label) != label) {
            item->setText(col_label, label);
            shown_rows_changed();
        }
    }
}

// The service gets the new default before the signal goes out, so listeners that read it again
// find the new one. This list is itself a listener through the connection made in its constructor.
void AddressList::ca_set_default(const cashacct::Info& info, bool show_tip) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    if (std::shared_ptr<cashacct::CashAcct> ca = cashacct::cashacct_of(*wallet))
        ca->set_address_default(info);
    if (show_tip)
        QToolTip::showText(QCursor::pos(),
                           qtr("Cash Account has been made the default for this address"), this);
    if (WindowSignals* s = host_->window_signals())
        emit s->ca_address_default_changed_signal(info);
}

void AddressList::fit_columns() {
    const std::vector<SortableTreeWidgetItem*> leaves = get_leaves(nullptr, 200);
    const QStyleOptionViewItem option = viewOptions();
    for (int col = 0; col < tree_model()->columnCount(); ++col) {
        // The stretch column has no width of its own to fit: it takes what the others leave.
        if (stretch_column() && col == *stretch_column())
            continue;
        // The header's width is the least a column gets, and all it gets when there are no rows.
        int width = header()->sectionSizeHint(col);
        for (SortableTreeWidgetItem* item : leaves) {
            const QModelIndex i = view_index(item, col);
            if (!i.isValid())
                continue;
            int depth = 0;
            for (const SortableTreeWidgetItem* p = item->parent(); p && p != invisibleRootItem();
                 p = p->parent())
                ++depth;
            // Column 0 also holds the indentation, one step per ancestor and one for the top
            // level's arrow: with 20 pixels a step, a row inside a folding inside a sequence has
            // depth 2 and needs 3 × 20 = 60 more.
            width = std::max(width, itemDelegate(i)->sizeHint(option, i).width() +
                                        (col == 0 ? (depth + 1) * indentation() : 0));
        }
        setColumnWidth(col, width);
    }
}

void AddressList::keyPressEvent(QKeyEvent* event) {
    // Copies the full address of the first selected row, not the cell's text, which may begin with
    // an emoji. With no address selected the base class handles the key.
    if (event->matches(QKeySequence::Copy) && currentColumn() == col_address) {
        const std::vector<Address> addrs = selected_addresses();
        if (!addrs.empty()) {
            host_->copy_to_clipboard(full_text(addrs.front()));
            return;
        }
    }
    MyTreeWidget::keyPressEvent(event);
}

QMenu* AddressList::create_menu(const QPoint& position) {
    const QModelIndex at = indexAt(position);
    // A click beside the rows has no column, so the current one is used.
    return menu_for(itemAt(position), at.isValid() ? at.column() : currentColumn());
}

// `before_details` is the entry that the default account's copy action is placed before; null
// leaves that action out.
void AddressList::add_cash_account_menu(QMenu& menu, const core::AddressRow& row,
                                        QAction* before_details) {
    menu.addSeparator();
    menu.addAction(row.cash_accounts.empty() ? qtr("No Cash Accounts") : qtr("Cash Accounts"))
        ->setEnabled(false);
    for (size_t i = 0; i < row.cash_accounts.size(); ++i) {
        const core::CashAcctEntry& e = row.cash_accounts[i];
        // An empty optional equals no index, so without a default every account is offered as one.
        const bool is_default = row.default_account == i;
        const QString emoji = qstr(e.info.emoji());
        QString title = emoji + " " + qstr(e.formatted);
        if (is_default)
            title += "    ★";
        QMenu* sub = menu.addMenu(title);
        // The actions run later, when a rebuild may have replaced the row, so the closures below
        // carry copies of text, transaction id and account and never refer to `row`.
        const QString copy_text = (emoji.isEmpty() ? QString() : emoji + " ") + qstr(e.formatted);
        auto copy = [this, copy_text] { host_->copy_to_clipboard(copy_text.trimmed()); };
        sub->addAction(qtr("Copy Cash Account"), copy);
        sub->addAction(qtr("Details") + "...", [this, text = qstr(e.formatted)] {
            cash_account_detail_dialog(*host_, text);
        });
        sub->addAction(qtr("View registration tx") + "...",
                       [this, txid = e.info.txid()] { host_->do_process_from_txid(txid); });
        if (is_default) {
            QAction* a = sub->addAction(qtr("Is default for address"));
            a->setCheckable(true);
            a->setChecked(true);
            a->setEnabled(false);
            if (before_details) {
                auto* main_copy = new QAction(qtr("Copy Cash Account"), &menu);
                connect(main_copy, &QAction::triggered, this, copy);
                menu.insertAction(before_details, main_copy);
            }
        } else {
            sub->addAction(qtr("Make default for address"),
                           [this, info = e.info] { ca_set_default(info); });
        }
    }
    menu.addAction(QIcon(":icons/cashacct-logo.png"), qtr("Register new..."),
                   [this, a = row.address] { host_->register_new_cash_account(a); });
}

// Works from the selection, not from the item under the pointer. Null means that no menu is shown:
// in a picker, after clean-up, without a wallet or with nothing selected.
QMenu* AddressList::menu_for(SortableTreeWidgetItem* /*item*/, int column) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (picker_ || cleaned_up() || !wallet)
        return nullptr;
    const std::vector<SortableTreeWidgetItem*> sel = selectedItems();
    if (sel.empty())
        return nullptr;
    // A group row selected alone has no menu; the request folds or unfolds it instead.
    if (sel.size() == 1 && !row_of(sel.front())) {
        const QModelIndex idx = view_index(sel.front());
        setExpanded(idx, !isExpanded(idx));
        return nullptr;
    }
    const std::vector<Address> addrs = selected_addresses();
    auto* menu = new QMenu(this);
    const QString title = column_title(*this, column);
    const core::AddressRow* one = sel.size() == 1 ? row_of(sel.front()) : nullptr;
    QAction* details = nullptr;
    if (one) {
        // Refers into rows_, but the closures below capture the address by value, so a rebuild
        // while the menu is open does not reach them.
        const Address& a = one->address;
        if (column == col_address) {
            add_copy_entry(*menu, *host_, title, full_text(a));
            // Besides the shown form, the other one is offered: the cash address when legacy
            // addresses are displayed, the legacy address otherwise.
            if (Address::FMT_UI == Address::FMT_LEGACY)
                add_copy_entry(*menu, *host_, qtr("Cash Address"),
                               qstr(a.to_full_string(Address::FMT_CASHADDR)));
            else
                add_copy_entry(*menu, *host_, qtr("Legacy Address"),
                               qstr(a.to_full_string(Address::FMT_LEGACY)));
        } else {
            add_copy_entry(*menu, *host_, title, sel.front()->text(column));
        }
        details = menu->addAction(qtr("Details") + "...", [this, a] { host_->show_address(a); });
        if (permit_edit(sel.front(), column))
            menu->addAction(fill_braces(qtr("Edit {}"), {title}),
                            [this, it = sel.front(), column] { editItem(it, column); });
        QAction* req = menu->addAction(qtr("Request payment"), [this, a] { host_->receive_at(a); });
        std::shared_ptr<SimpleConfig> cfg = config();
        // Enabled only for an address with no transactions and no payment request yet. Without a
        // configuration no request can be looked up, and the transaction count alone decides.
        req->setEnabled(one->num_tx == 0 && !(cfg && wallet->get_payment_request(a, *cfg)));
        if (wallet->can_export())
            menu->addAction(qtr("Private key"),
                            [this, a] { host_->show_private_key(a, std::nullopt); });
        // Signing and decrypting need the address's one private key, which a multisig or
        // watching-only wallet cannot supply.
        if (!wallet->is_multisig() && !wallet->is_watching_only()) {
            menu->addAction(qtr("Sign/verify message") + "...",
                            [this, a] { host_->sign_verify_message(a); });
            menu->addAction(qtr("Encrypt/decrypt message") + "...",
                            [this, a] { host_->encrypt_message(a); });
        }
        if (wallet->can_delete_address())
            menu->addAction(qtr("Remove from wallet"), [this, a] { host_->remove_address(a); });
        if (cfg)
            if (auto url = BE_URL(*cfg, "addr", a.to_ui_string()))
                menu->addAction(qtr("View on block explorer"), [u = qstr(*url)] { webopen(u); });
    } else if (!addrs.empty()) {
        // Counts addresses, so selected group rows are not part of the number.
        const QString n = " (" + QString::number(addrs.size()) + ")";
        if (column == col_address) {
            QStringList lines, with_balance;
            for (const Address& a : addrs) {
                const QString t = qstr(a.to_ui_string());
                lines << t;
                const core::AddressRow* r = row_of(item_of(a));
                // An address whose row is not found is listed with a balance of 0.
                with_balance << t + ", " + host_->format_amount(r ? r->balance : 0, false);
            }
            add_copy_entry(*menu, *host_, title + n, lines.join('\n'));
            add_copy_entry(*menu, *host_, qtr("Address") + ", " + qtr("Balance") + n,
                           with_balance.join('\n'));
        } else {
            // Blank cells are passed over: of three addresses, one without a label, two lines are
            // copied.
            QStringList lines;
            for (SortableTreeWidgetItem* it : sel)
                if (row_of(it) && !it->text(column).trimmed().isEmpty())
                    lines << it->text(column).trimmed();
            add_copy_entry(*menu, *host_, title + n, lines.join('\n'));
        }
    }
    if (!addrs.empty()) {
        // A mixed selection gets both entries: with 2 of 5 addresses frozen, "Unfreeze" and
        // "Freeze" appear. With none frozen there is only "Freeze", with all 5 only "Unfreeze".
        const size_t frozen = size_t(std::count_if(addrs.begin(), addrs.end(),
                                                   [&](auto& a) { return wallet->is_frozen(a); }));
        if (frozen > 0)
            menu->addAction(qtr("Unfreeze"),
                            [this, addrs] { host_->set_frozen_state(addrs, false); });
        if (frozen < addrs.size())
            menu->addAction(qtr("Freeze"), [this, addrs] { host_->set_frozen_state(addrs, true); });
        // The entry appears only if the selected addresses hold spendable coins; without a
        // configuration none are looked up.
        std::vector<std::string> coins;
        if (std::shared_ptr<SimpleConfig> cfg = config())
            for (const Coin& c : wallet->get_spendable_coins(addrs, *cfg))
                coins.push_back(c.name());
        if (!coins.empty())
            menu->addAction(qtr("Spend from"), [this, coins] { host_->spend_coins(coins); });
    }
    // The order of these calls sets the order of the entries: this hook's come before the cash
    // account block, those of the receive hook after it.
    run_hook(hooks::address_list_context_menu_setup, *this, *menu, addrs);
    if (one)
        add_cash_account_menu(*menu, *one, column == col_address ? details : nullptr);
    run_hook(hooks::receive_menu, *menu, addrs, *wallet);
    return menu;
}

} // namespace zelvar::qt

namespace zelvar::qt {

// Builds every part once. Afterwards only the address text, the cash account box and the history
// change, through the connections of connect_signals().
AddressDialog::AddressDialog(WalletTabsHost* host, Address address, QWidget* window_parent)
    : WindowModalDialog(window_parent ? window_parent : host->top_level_window(), qtr("Address")),
      host_(host), address_(std::move(address)) {
    std::shared_ptr<FxThread> fx = host_->fx();
    setMinimumWidth(fx && fx->show_history() ? MIN_WIDTH_FX_HIST : MIN_WIDTH_NO_FX_HIST);
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(new QLabel(qtr("Address:")));
    auto* line = new ButtonsLineEdit(full_text(address_));
    line->addButton(
        color_scheme().dark_scheme() ? ":icons/qrcode_white.svg" : ":icons/qrcode.svg",
        [this] { show_qr(); }, qtr("Show QR Code"));
    line->addCopyButton();
    line->setReadOnly(true);
    line->setFont(monospace_font(line->font()));
    address_line_ = line;
    vbox->addWidget(line);

    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::vector<std::string> pubkeys;
    if (wallet) {
        // A wallet that cannot give public keys for the address may throw; the dialog then goes
        // without the keys section.
        try {
            pubkeys = wallet->get_public_keys(address_);
        } catch (const std::exception&) {
            pubkeys.clear();
        }
        // An imported private key wallet may give its key through another call only, so that one
        // is tried when the first brought nothing.
        if (pubkeys.empty())
            if (auto* imported = dynamic_cast<ImportedPrivkeyWallet*>(wallet.get())) {
                try {
                    pubkeys.push_back(imported->get_public_key(address_).to_ui_string());
                } catch (const std::exception&) {
                }
            }
    }
    if (!pubkeys.empty()) {
        vbox->addWidget(new QLabel(qtr("Public keys") + ":"));
        for (const std::string& key : pubkeys) {
            auto* e = new ButtonsLineEdit(qstr(key));
            e->addCopyButton();
            e->setReadOnly(true);
            e->setFont(monospace_font(e->font()));
            pubkey_lines_.push_back(e);
            vbox->addWidget(e);
        }
        // The script is made from the keys just found. If that fails it stays empty, and its box
        // is left out.
        if (auto* multi = dynamic_cast<Multisig_Wallet*>(wallet.get())) {
            try {
                redeem_script_ = qstr(multi->pubkeys_to_redeem_script(pubkeys));
            } catch (const std::exception&) {
                redeem_script_.clear();
            }
        }
        if (!redeem_script_.isEmpty()) {
            vbox->addWidget(new QLabel(qtr("Redeem Script") + ":"));
            auto* box = new ShowQRTextEdit(redeem_script_);
            box->addCopyButton();
            vbox->addWidget(box);
        }
    }
    vbox->addSpacing(10);
    ca_box_ = new InfoGroupBox(this, host_, {}, {}, InfoGroupBox::Radio, {}, false);
    vbox->addWidget(ca_box_);
    // Clicks send idClicked, while checking a button from code does not, so
    // refresh_cash_accounts() can mark an entry without setting a default.
    connect(ca_box_->buttonGroup(), &QButtonGroup::idClicked, this, [this](int id) {
        if (id < 0 || size_t(id) >= ca_box_->items().size())
            return;
        // Copied, not referenced: the signal below can lead to refresh_cash_accounts(), which may
        // refill the box's items.
        const cashacct::Info info = ca_box_->items()[size_t(id)].info;
        std::shared_ptr<Abstract_Wallet> w = host_->wallet();
        if (std::shared_ptr<cashacct::CashAcct> ca = w ? cashacct::cashacct_of(*w) : nullptr)
            ca->set_address_default(info);
        QToolTip::showText(QCursor::pos(),
                           qtr("Cash Account has been made the default for this address"), this);
        if (WindowSignals* s = host_->window_signals())
            emit s->ca_address_default_changed_signal(info);
    });
    refresh_cash_accounts();
    vbox->addWidget(new QLabel(qtr("History")));
    hist_ = new AddressHistoryList(host_, address_, this);
    vbox->addWidget(hist_);
    hist_->on_update();
    vbox->addLayout(Buttons({new CloseButton(this)}));
}

AddressDialog::~AddressDialog() { disconnect_signals(); }

void AddressDialog::show_qr() {
    try {
        host_->show_qrcode(full_text(address_), qtr("Address"), this);
    } catch (const std::exception& e) {
        show_message(qstr(e.what()));
    }
}

void AddressDialog::refresh_cash_accounts() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<cashacct::CashAcct> ca = wallet ? cashacct::cashacct_of(*wallet) : nullptr;
    std::vector<cashacct::Info> infos;
    std::vector<std::pair<cashacct::Info, std::string>> pairs;
    if (ca)
        for (cashacct::Info& info : ca->get_cashaccounts(std::vector<Address>{address_})) {
            std::string minimal =
                ca->get_minimal_chash(info.name(), info.number(), info.collision_hash());
            infos.push_back(info);
            pairs.emplace_back(std::move(info), std::move(minimal));
        }
    // The box is filled again only when accounts or their shortest hashes differ from those shown,
    // so an event without news leaves its buttons alone.
    if (pairs != shown_accounts_) {
        ca_box_->setItems(pairs, {}, false, true, InfoGroupBox::Radio);
        shown_accounts_ = pairs;
    }
    // A missing service also ends here, since it yields no accounts; below, `ca` needs no test.
    if (infos.empty()) {
        ca_box_->hide();
        return;
    }
    ca_box_->checkItemWithInfo(ca->get_address_default(infos));
    // When the service's default is not among the entries, the last account is marked, so a
    // visible box has a choice.
    if (!ca_box_->selectedItem())
        ca_box_->checkItemWithInfo(infos.back());
    ca_box_->show();
}

void AddressDialog::connect_signals() {
    // Starting from none keeps a second call from connecting everything twice, which would run
    // each handler twice per signal.
    disconnect_signals();
    if (MavrinGui* gui = host_->gui_object())
        connections_.push_back(connect(gui, &MavrinGui::cashaddr_toggled_signal, this,
                                       [this] { address_line_->setText(full_text(address_)); }));
    WindowSignals* s = host_->window_signals();
    if (!s)
        return;
    connections_.push_back(
        connect(s, &WindowSignals::history_updated_signal, this, [this] { hist_->update(); }));
    connections_.push_back(connect(s, &WindowSignals::labels_updated_signal, this,
                                   [this] { hist_->update_labels(); }));
    connections_.push_back(connect(s, &WindowSignals::ca_address_default_changed_signal, this,
                                   [this](const cashacct::Info& info) {
                                       if (info.address() == cashacct::AddressOrUnknown(address_))
                                           refresh_cash_accounts();
                                   }));
    connections_.push_back(
        connect(s, &WindowSignals::network_signal, this,
                [this](const QString& event, const EventArgs& args) {
                    if (event == "ca_verified_tx" || event == "ca_verification_failed") {
                        on_cash_account_event(event, args);
                        return;
                    }
                    // Arguments 1 to 4 are read below, so at least five must be there.
                    if (event != "verified2" || args.size() < 5)
                        return;
                    try {
                        hist_->update_item(event_arg<std::string>(args, 1, "verified2"),
                                           event_arg<int>(args, 2, "verified2"),
                                           event_arg<int>(args, 3, "verified2"),
                                           event_arg<int64_t>(args, 4, "verified2"));
                    } catch (const std::logic_error&) {
                        // Malformed arguments change nothing.
                    }
                }));
}

void AddressDialog::on_cash_account_event(const QString& event, const EventArgs& args) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<cashacct::CashAcct> own = wallet ? cashacct::cashacct_of(*wallet) : nullptr;
    const std::string name = sstr(event);
    try {
        if (!own || event_arg<std::shared_ptr<cashacct::CashAcct>>(args, 0, name) != own)
            return;
        // A verified registration matters only if it is for this address. A failed one is not
        // compared with the address and refreshes the box in any case.
        if (event == "ca_verified_tx" && event_arg<cashacct::Info>(args, 1, name).address() !=
                                             cashacct::AddressOrUnknown(address_))
            return;
    } catch (const std::logic_error&) {
        return;
    }
    refresh_cash_accounts();
}

void AddressDialog::disconnect_signals() {
    for (const auto& c : connections_)
        disconnect(c);
    connections_.clear();
}

// The signals are connected just for the time the modal loop runs. Opened with plain exec(), the
// dialog would show its first contents and not follow later changes.
int AddressDialog::exec_() {
    connect_signals();
    const int result = exec();
    disconnect_signals();
    return result;
}

} // namespace zelvar::qt
