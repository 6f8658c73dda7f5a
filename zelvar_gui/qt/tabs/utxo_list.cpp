/*
 * Shows the wallet's coins, one row each, and turns the selection into spend, freeze and copy
 * actions. A rebuild takes the coin rows from core, makes an item of each and moves its data into
 * coins_ under the coin's name, the same text the item stores. The menu takes names and flag
 * letters from the items and looks up the rest in coins_, so both must be refilled together.
 * Freezing and spending are passed to the host. After cleaned_up() turns true, rebuilds, label
 * refreshes, setting changes, freezes and menus do nothing.
 */
#include "zelvar_gui/qt/tabs/utxo_list.h"

#include <algorithm>
#include <set>

#include <QFont>
#include <QMainWindow>
#include <QMenu>

#include "zelvar/wallet/storage.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/list_menus.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

constexpr const char* show_cash_accounts_key = "utxo_list_show_cash_accounts";

MyTreeWidgetOptions utxo_options() {
    MyTreeWidgetOptions o;
    o.stretch_column = UTXOList::Col::label;
    o.editable_columns = std::vector<int>{};
    o.deferred_updates = true;
    o.save_sort_settings = true;
    o.default_sort = SortSpec{UTXOList::Col::amount, Qt::DescendingOrder};
    o.filter_columns = {UTXOList::Col::address, UTXOList::Col::label};
    return o;
}

// The last title depends on the number of coins: the constructor passes 0, and each rebuild passes
// the number of rows it made.
QStringList utxo_headers(size_t coins) {
    return {qtr("Address"), qtr("Label"), qtr("Amount"), qtr("Height"),
            qstr(core::output_point_header(coins))};
}

} // namespace

UTXOList::UTXOList(WalletTabsHost* host, QWidget* parent)
    : WalletList(host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }),
                 utxo_headers(0), "UTXOList", utxo_options(),
                 {.update_rate = 1.0, .filter_rate = 0.25}, parent),
      host_(host) {
    set_sort_key_role(sort_key_role);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Either source may be absent, and its connection is then skipped. A changed default matters
    // only while cash accounts are shown, so a rebuild is spared otherwise; the address format
    // affects the rows in both cases, so its signal has no such test.
    if (WindowSignals* s = host_->window_signals())
        keep_until_clean_up(
            connect(s, &WindowSignals::ca_address_default_changed_signal, this, [this] {
                if (show_cash_accounts())
                    update();
            }));
    if (MavrinGui* gui = host_->gui_object())
        keep_until_clean_up(
            connect(gui, &MavrinGui::cashaddr_toggled_signal, this, [this] { update(); }));
}

UTXOList::~UTXOList() = default;

bool UTXOList::show_cash_accounts() const {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return false;
    // The setting lives in the wallet's storage and is read at each use. A stored value that is
    // not a boolean counts as off instead of throwing.
    const json v = wallet->storage().get(show_cash_accounts_key, false);
    return v.is_boolean() && v.get<bool>();
}

void UTXOList::set_show_cash_accounts(bool show) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    // An unchanged value ends here, so it causes neither a write to storage nor a rebuild.
    if (cleaned_up() || !wallet || show == show_cash_accounts())
        return;
    wallet->storage().put(show_cash_accounts_key, show);
    update();
}

SortableTreeWidgetItem* UTXOList::item_of_name(const std::string& name) const {
    const QString n = qstr(name);
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->data(Col::address, DataRoles::name).toString() == n)
            return topLevelItem(i);
    return nullptr;
}

// Colours a row for the one mark core chose for it. An immature coin changes the text colour of
// every column but the label; the other marks touch the address column only. The tooltip set at
// the end replaces the cash account tooltip that on_update gave the row, and `none` returns early
// so that this one stays.
void UTXOList::apply_mark(SortableTreeWidgetItem& item, core::CoinMark mark) const {
    using core::CoinMark;
    ColorScheme& scheme = color_scheme();
    const QColor frozen_address = scheme.dark_scheme() ? QColor("blue") : QColor("lightblue");
    switch (mark) {
    case CoinMark::immature:
        for (int col = 0; col < tree_model()->columnCount(); ++col)
            if (col != Col::label)
                item.setForeground(col, scheme.BLUE.as_color(false));
        break;
    case CoinMark::slp:
        item.setBackground(Col::address, scheme.SLPGREEN.as_color(true));
        break;
    case CoinMark::address_frozen:
        item.setBackground(Col::address, frozen_address);
        break;
    case CoinMark::coin_frozen:
        item.setBackground(Col::address, scheme.BLUE.as_color(true));
        break;
    case CoinMark::both_frozen:
        item.setBackground(Col::address, frozen_address);
        item.setForeground(Col::address, QColor("#3399ff"));
        break;
    case CoinMark::none:
        return;
    }
    item.setToolTip(Col::address, qstr(core::coin_mark_tooltip(mark)));
}

void UTXOList::on_update() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (cleaned_up() || !wallet)
        return;
    ++rebuild_count_;
    // The selection is remembered by coin name, because clear removes the items. A coin that is
    // gone after the rebuild drops out of the selection by itself.
    std::set<QString> selected;
    for (SortableTreeWidgetItem* item : selectedItems())
        selected.insert(item->data(Col::address, DataRoles::name).toString());
    clear();
    // Emptied with the rows, so that no name can find the data of a coin that is no longer listed.
    coins_.clear();
    std::vector<core::CoinRow> rows = core::build_coin_rows(*wallet, show_cash_accounts());

    const QFont mono = monospace_font(font());
    std::vector<SortableTreeWidgetItem*> items;
    std::vector<SortableTreeWidgetItem*> reselect;
    items.reserve(rows.size());
    for (core::CoinRow& row : rows) {
        QString address = qstr(row.coin.address.to_ui_string());
        if (row.cash_account && !row.cash_account->emoji().empty())
            address = qstr(row.cash_account->emoji()) + " " + address;
        const QString label = qstr(row.label);
        auto* item = new SortableTreeWidgetItem(
            {address, label, host_->format_amount(row.coin.value, false, true),
             QString::number(row.coin.height), qstr(row.name_short)});
        for (int col : {int(Col::address), int(Col::amount), int(Col::output_point)})
            item->setFont(col, mono);
        item->setTextAlignment(Col::amount, Qt::AlignRight | Qt::AlignVCenter);
        // Labels come from outside (payment requests, imported files): shown as text.
        if (!label.isEmpty())
            item->setToolTip(Col::label, core::html_escaped(label));
        item->setToolTip(Col::output_point, qstr(row.name));
        item->setData(Col::address, DataRoles::name, qstr(row.name));
        // The flag letters the menu works with: 'c' for a frozen coin, 'a' for a frozen address,
        // 's' for an SLP token, 'i' for an immature coinbase. An empty text means the coin can be
        // spent.
        item->setData(Col::address, DataRoles::frozen_flags, qstr(row.flags));
        item->setData(Col::address, DataRoles::address, qstr(row.coin.address.to_storage_string()));
        if (row.cash_account) {
            item->setData(Col::address, DataRoles::cash_account, qstr(row.cash_account_text));
            item->setToolTip(Col::address, core::html_escaped(qstr(row.cash_account_text)));
        }
        item->setData(Col::address, DataRoles::slp_token,
                      row.coin.slp_token ? qstr(row.coin.slp_token->token_id) : QString());
        apply_mark(*item, row.mark);
        // Plug-ins come after the marks, so their changes to the item prevail, and before the row
        // is moved from below, so they see its full data.
        run_hook(hooks::utxo_list_item_setup, *this, *item, row.coin, row.name);
        if (selected.count(qstr(row.name)))
            reselect.push_back(item);
        items.push_back(item);
        // The move is safe in the same call because the map's pair copies its key from row.name
        // before it takes over the row. Nothing may read `row` after this line.
        coins_.emplace(row.name, std::move(row));
    }
    addTopLevelItems(items);
    // Items have a place in the view only once attached, so selecting waits until here. Select
    // without Clear adds each row to those already chosen.
    for (SortableTreeWidgetItem* item : reselect)
        selectionModel()->select(view_index(item),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    tree_model()->set_headers(utxo_headers(items.size()));
}

void UTXOList::update_labels() {
    if (cleaned_up())
        return;
    // A hidden list leaves its rows untouched and only notes that an update is due.
    if (!isVisible()) {
        should_defer_update_incr();
        return;
    }
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        SortableTreeWidgetItem* item = topLevelItem(i);
        const std::string name = sstr(item->data(Col::address, DataRoles::name).toString());
        // Labels belong to transactions, and a coin's name is the transaction id, a colon and the
        // output index: "ab12:0" looks up "ab12". Without a colon, find gives npos and the whole
        // name is used.
        const QString label = qstr(wallet->get_label(name.substr(0, name.find(':'))));
        // Rows whose label is unchanged are skipped, which avoids needless change signals from the
        // model.
        if (item->text(Col::label) != label) {
            item->setText(Col::label, label);
            item->setToolTip(Col::label, label.isEmpty() ? QString() : core::html_escaped(label));
        }
    }
}

// Maps each selected coin's name to its flag letters. The map sorts by name, so the lists the menu
// makes from it follow name order and not row order.
std::map<std::string, std::string> UTXOList::get_selected() const {
    std::map<std::string, std::string> out;
    for (SortableTreeWidgetItem* item : selectedItems())
        out[sstr(item->data(Col::address, DataRoles::name).toString())] =
            sstr(item->data(Col::address, DataRoles::frozen_flags).toString());
    return out;
}

void UTXOList::set_frozen_coins(const std::vector<std::string>& names, bool freeze) {
    // Tested again although the menu was built with a wallet: the wallet may close while the menu
    // is still open.
    if (cleaned_up() || !host_->wallet())
        return;
    host_->set_frozen_coin_state(names, freeze);
}

void UTXOList::set_frozen_addresses_for_coins(const std::vector<std::string>& names, bool freeze) {
    if (cleaned_up() || !host_->wallet())
        return;
    // Several coins can share an address, and each address is passed once: coins on A, B and A
    // give A and B. Names that a rebuild has removed from coins_ are skipped, and with no address
    // left the host is not called.
    std::vector<Address> addresses;
    for (const std::string& name : names)
        if (auto it = coins_.find(name); it != coins_.end())
            if (std::find(addresses.begin(), addresses.end(), it->second.coin.address) ==
                addresses.end())
                addresses.push_back(it->second.coin.address);
    if (!addresses.empty())
        host_->set_frozen_state(addresses, freeze);
}

QMenu* UTXOList::create_menu(const QPoint& position) {
    const QModelIndex at = indexAt(position);
    // A click beside the rows has no column of its own, so the current column stands in.
    return menu_for(itemAt(position), at.isValid() ? at.column() : currentColumn());
}

QMenu* UTXOList::menu_for(SortableTreeWidgetItem* item, int column) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (cleaned_up() || !wallet)
        return nullptr;
    const std::map<std::string, std::string> selected = get_selected();
    auto* menu = new QMenu(this);
    // Picks the selected names whose flags satisfy a test. It captures by reference and is used
    // only while this method runs; the menu actions outlive the method and therefore copy what
    // they need.
    auto names_where = [&](auto pred) {
        std::vector<std::string> names;
        for (const auto& [name, flags] : selected)
            if (pred(flags))
                names.push_back(name);
        return names;
    };
    auto has = [](char c) {
        return [c](const std::string& flags) { return flags.find(c) != std::string::npos; };
    };
    auto lacks = [](char c) {
        return [c](const std::string& flags) { return flags.find(c) == std::string::npos; };
    };
    if (!selected.empty()) {
        // Only coins without any flag are spent. With the flags "", "c" and "s" selected, the
        // entry spends one coin; with none left it stays visible but disabled.
        const std::vector<std::string> spendable =
            names_where([](const std::string& flags) { return flags.empty(); });
        QAction* spend =
            menu->addAction(qtr("Spend"), [this, spendable] { host_->spend_coins(spendable); });
        spend->setEnabled(!spendable.empty());
        if (selected.size() == 1 && item) {
            const std::string name = sstr(item->data(Col::address, DataRoles::name).toString());
            const std::string flags =
                sstr(item->data(Col::address, DataRoles::frozen_flags).toString());
            // May find nothing, so the address and details entries below test it before use.
            auto it = coins_.find(name);
            const QString title = column_title(*this, column);
            auto copy = [this, menu](const QString& text, const QString& what) {
                menu->addAction(fill_braces(qtr("Copy {}"), {what}),
                                [this, t = text.trimmed()] { host_->copy_to_clipboard(t); });
            };
            if (column == Col::output_point) {
                copy(qstr(name), title);
            } else if (column == Col::address && it != coins_.end()) {
                const Address& a = it->second.coin.address;
                copy(qstr(a.to_full_ui_string()), title);
                // The address is offered in the format on display and then in the other one: the
                // cash address beside a legacy display, the legacy address otherwise.
                if (Address::FMT_UI == Address::FMT_LEGACY)
                    copy(qstr(a.to_full_string(Address::FMT_CASHADDR)), qtr("Cash Address"));
                else
                    copy(qstr(a.to_full_string(Address::FMT_LEGACY)), qtr("Legacy Address"));
                if (it->second.cash_account)
                    menu->addAction(qtr("Copy Cash Account"),
                                    [this, t = qstr(it->second.cash_account_text).trimmed()] {
                                        host_->copy_to_clipboard(t);
                                    });
            } else {
                copy(item->text(column), title);
            }
            if (it != coins_.end())
                if (auto tx = wallet->get_transaction(it->second.coin.prevout_hash))
                    menu->addAction(qtr("Details"), [this, tx, label = qstr(it->second.label)] {
                        host_->show_transaction(tx, label);
                    });
            // Records that the frozen-coin block already ended with a separator, so that flags
            // with both 'c' and 'a' do not produce two in a row.
            bool separated = false;
            if (has('c')(flags)) {
                menu->addSeparator();
                menu->addAction(qtr("Coin is frozen"))->setEnabled(false);
                menu->addAction(qtr("Unfreeze Coin"),
                                [this, name] { set_frozen_coins({name}, false); });
                menu->addSeparator();
                separated = true;
            } else {
                menu->addAction(qtr("Freeze Coin"),
                                [this, name] { set_frozen_coins({name}, true); });
            }
            if (has('a')(flags)) {
                if (!separated)
                    menu->addSeparator();
                menu->addAction(qtr("Address is frozen"))->setEnabled(false);
                menu->addAction(qtr("Unfreeze Address"),
                                [this, name] { set_frozen_addresses_for_coins({name}, false); });
            } else {
                menu->addAction(qtr("Freeze Address"),
                                [this, name] { set_frozen_addresses_for_coins({name}, true); });
            }
            // The disabled entry explains itself for tokens and immature coins, with the token
            // first if both apply. Coins that are merely frozen keep the plain text, as the lines
            // above already show their state.
            if (!spend->isEnabled()) {
                if (has('s')(flags))
                    spend->setText(qtr("SLP Token: Spend Locked"));
                else if (has('i')(flags))
                    spend->setText(qtr("Immature Coinbase: Spend Locked"));
            }
        } else if (selected.size() > 1) {
            menu->addSeparator();
            std::vector<std::string> all;
            for (const auto& [name, flags] : selected)
                all.push_back(name);
            auto add = [&](const char* text, bool shown, bool coins, bool freeze) {
                if (!shown)
                    return;
                menu->addAction(qtr(text), [this, all, coins, freeze] {
                    if (coins)
                        set_frozen_coins(all, freeze);
                    else
                        set_frozen_addresses_for_coins(all, freeze);
                });
            };
            // An entry appears when at least one selected coin would change, yet acts on all of
            // them. With the flags "c" and "" both "Freeze Coins" and "Unfreeze Coins" are
            // offered.
            auto any = [&](auto pred) { return !names_where(pred).empty(); };
            add("Freeze Coins", any(lacks('c')), true, true);
            add("Unfreeze Coins", any(has('c')), true, false);
            add("Freeze Addresses", any(lacks('a')), false, true);
            add("Unfreeze Addresses", any(has('a')), false, false);
        }
    }
    // This and the entries after it are also reached with nothing selected, so a click on empty
    // space still gives a menu.
    run_hook(hooks::utxo_list_context_menu_setup, *this, *menu, selected);
    menu->addSeparator();
    QAction* show_ca = menu->addAction(qtr("Show Cash Accounts"));
    show_ca->setCheckable(true);
    // Set before the connection is made, so showing the stored state does not itself count as a
    // toggle.
    show_ca->setChecked(show_cash_accounts());
    connect(show_ca, &QAction::toggled, this, [this](bool on) { set_show_cash_accounts(on); });
    return menu;
}

} // namespace zelvar::qt
