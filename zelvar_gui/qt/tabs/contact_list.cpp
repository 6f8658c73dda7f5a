/*
 * Shows the wallet's contacts as a sortable tree that can be edited in place, with a menu that
 * acts on the selected rows. A rebuild in on_update() turns stored contacts, pending registrations
 * and the wallet's own accounts into rows_, and each tree item holds just an index into that
 * vector, which row_of() follows back to the record. Edits, toggles and imports change the wallet
 * or the contact store first and then have the rows rebuilt, so the tree is a view and not the
 * source of the data. Network events arrive through a callback that moves to the main thread
 * before it touches the widget. The wallet is fetched from the host at each use and may be null.
 */
#include "zelvar_gui/qt/tabs/contact_list.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QToolTip>

#include "zelvar/base/simple_config.h"
#include "zelvar/base/threads.h"
#include "zelvar/network/network_events.h"
#include "zelvar/payments/block_explorers.h"
#include "zelvar/wallet/storage.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/cashacct_dialogs.h"
#include "zelvar_gui/qt/tabs/list_menus.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// The choice is kept in the wallet's own storage, so it differs from wallet to wallet. Changing
// this text would lose the saved choices and bring back the default, which is to show the
// accounts.
constexpr const char* show_my_cashaccts_key = "contact_list_show_cash_accounts";

// Name and Label are listed here as editable, but on_permit_edit() decides row by row and refuses
// Name for some types. Type is the one visible text column that the filter does not search.
MyTreeWidgetOptions contact_options() {
    MyTreeWidgetOptions o;
    o.stretch_column = ContactList::Col::label;
    o.editable_columns = std::vector<int>{ContactList::Col::name, ContactList::Col::label};
    o.deferred_updates = true;
    o.save_sort_settings = true;
    o.default_sort = SortSpec{ContactList::Col::name, Qt::AscendingOrder};
    o.filter_columns = {ContactList::Col::name, ContactList::Col::label, ContactList::Col::address};
    return o;
}

// The order must match ContactList::Col, because cells are filled and read by those numbers. The
// icon column has an empty heading.
QStringList contact_headers() {
    return {QString(), qtr("Name"), qtr("Label"), qtr("Address"), qtr("Type")};
}

} // namespace

ContactList::ContactList(WalletTabsHost* host, QWidget* parent)
    : WalletList(host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }),
                 contact_headers(), "ContactList", contact_options(), {.update_rate = 0.333},
                 parent),
      host_(host) {
    // The list is flat, so no space is kept for branch arrows.
    setIndentation(0);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    set_sort_key_role(sort_key_role);
    // The address texts are made during a rebuild, so a switch of address format shows only after
    // another one. Without a GUI object there is nothing to listen to.
    if (MavrinGui* gui = host_->gui_object())
        keep_until_clean_up(
            connect(gui, &MavrinGui::cashaddr_toggled_signal, this, [this] { update(); }));
    register_network_callback();
}

ContactList::~ContactList() = default;

// Ties the list to events about this wallet's Cash Accounts. Without a wallet or a network nothing
// is subscribed, and the list then changes through local actions alone.
void ContactList::register_network_callback() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<WalletNetwork> network = wallet ? wallet->network() : nullptr;
    if (!network)
        return;
    // Held weakly so that the subscription does not keep the object alive. Comparing it with the
    // event's object also drops events that belong to another wallet, as well as those that come
    // after this one is gone.
    std::weak_ptr<cashacct::CashAcct> own = cashacct::cashacct_of(*wallet);
    // Turns null when the widget is destroyed, so a posted update can tell that there is no list
    // left.
    QPointer<ContactList> self(this);
    EventCallback callback = make_event_callback(
        [self, own](const std::string& event, const EventArgs& args) {
            try {
                const auto& ca = event_arg<std::shared_ptr<cashacct::CashAcct>>(args, 0, event);
                if (!ca || ca != own.lock())
                    return;
                if (event == "ca_verified_tx") {
                    // The checks stand inside the posted function because the list may be closed
                    // between the posting and the run. Checking here, before the post, would prove
                    // nothing about that later moment.
                    do_in_main_thread([self] {
                        if (self && !self->cleaned_up())
                            self->update();
                    });
                } else if (event == "ca_updated_minimal_chash") {
                    // Copied out of the arguments, since the posted function may run after this
                    // callback has returned.
                    const cashacct::Info info = event_arg<cashacct::Info>(args, 1, event);
                    do_in_main_thread([self, info] {
                        if (self && !self->cleaned_up())
                            self->on_minimal_chash(info);
                    });
                }
            } catch (const std::logic_error&) {
                // Malformed arguments change nothing.
            }
        },
        "ContactList.on_network");
    subscription_.set(network, std::move(callback), {"ca_verified_tx", "ca_updated_minimal_chash"});
}

// Rebuilds only if some row shows the account. The test looks for a part of the name and ignores
// case: name "bob" and number 12 give "bob#12", which also matches a row named "Bob#123". Such an
// extra match costs one rebuild and nothing else.
void ContactList::on_minimal_chash(const cashacct::Info& info) {
    const QString account = qstr(info.name()) + "#" + QString::number(info.number());
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->text(Col::name).contains(account, Qt::CaseInsensitive)) {
            // One rebuild covers all rows, so the search ends at the first match.
            update();
            return;
        }
}

void ContactList::on_clean_up() { subscription_.reset(); }

// Null when there is no wallet, so callers test the result before using it.
std::shared_ptr<Contacts> ContactList::contacts() const {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    return wallet ? wallet->contacts : nullptr;
}

// Only a stored false hides the accounts. A missing wallet, a missing key or a value of another
// type, such as the number 0, all count as true.
bool ContactList::show_my_cashaccts() const {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return true;
    const json v = wallet->storage().get(show_my_cashaccts_key, true);
    return !v.is_boolean() || v.get<bool>();
}

// Writes the setting only. The rows stay as they are until the caller asks for a rebuild.
void ContactList::set_show_my_cashaccts(bool show) {
    if (std::shared_ptr<Abstract_Wallet> wallet = host_->wallet())
        wallet->storage().put(show_my_cashaccts_key, show);
}

void ContactList::toggle_show_my_cashaccts() {
    const bool show = !show_my_cashaccts();
    // Stored before update(), because on_update() reads the setting back from storage to choose
    // the rows.
    set_show_my_cashaccts(show);
    update();
    QToolTip::showText(QCursor::pos(),
                       show ? qtr("Your own Cash Accounts are now shown")
                            : qtr("Your own Cash Accounts are now hidden"),
                       this);
}

// Merges the stored contacts with what the wallet and pending_ add when include_pseudo is true.
// The result is empty if the wallet or its contact store is missing.
std::vector<Contact> ContactList::get_full_contacts(bool include_pseudo) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<Contacts> store = contacts();
    if (!wallet || !store)
        return {};
    std::shared_ptr<cashacct::CashAcct> ca = cashacct::cashacct_of(*wallet);
    return core::full_contacts(store->get_all(), *wallet, ca.get(), pending_, include_pseudo);
}

void ContactList::ca_update_potentially_unconfirmed_registrations(
    const core::PendingRegistrations& regs) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<cashacct::CashAcct> ca = wallet ? cashacct::cashacct_of(*wallet) : nullptr;
    // pending_ lives in the list and not in the wallet, so these entries last no longer than this
    // widget. When the call returns false the rows are left alone.
    if (core::add_pending_registrations(regs, ca.get(), pending_))
        update();
}

// Gives the record behind an item, or null for a null item, for one without an index and for an
// index outside rows_: with three rows, 0 to 2 are accepted and 3 is not. The pointer leads into
// rows_ and dies with the next rebuild, so whatever must live longer has to be copied.
const core::ContactRow* ContactList::row_of(const SortableTreeWidgetItem* item) const {
    if (!item)
        return nullptr;
    bool ok = false;
    const int i = item->data(Col::icon, DataRoles::Contact).toInt(&ok);
    return ok && i >= 0 && size_t(i) < rows_.size() ? &rows_[size_t(i)] : nullptr;
}

// Compares whole records and returns the first match, or null. It sees the rows of the last
// rebuild, so a contact added since then is not found yet.
SortableTreeWidgetItem* ContactList::find_item(const Contact& contact) const {
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (const core::ContactRow* r = row_of(topLevelItem(i)); r && r->contact == contact)
            return topLevelItem(i);
    return nullptr;
}

// Throws the rows away and builds them again, then puts back the current row and the selection.
// Both are remembered as copies of the records, since neither the items nor the entries of rows_
// survive the rebuild.
void ContactList::on_update() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (cleaned_up() || !wallet)
        return;
    ++rebuild_count_;
    std::optional<Contact> current;
    if (const core::ContactRow* r = row_of(currentItem()))
        current.emplace(r->contact);
    std::vector<Contact> selected;
    for (SortableTreeWidgetItem* item : selectedItems())
        if (const core::ContactRow* r = row_of(item))
            selected.push_back(r->contact);
    // After a rename the old record matches no new row. When "Al" becomes "Alan", the lines above
    // have still collected "Al", so the record in edited_ is what finds the row again. It replaces
    // the current record but joins the selected ones, which may include other rows.
    if (edited_) {
        if (edited_current_)
            current.emplace(*edited_);
        if (edited_selected_)
            selected.push_back(*edited_);
    }
    // The old items go before rows_ is replaced; otherwise their indexes would for a while point
    // at other contacts.
    clear();
    const bool show_mine = show_my_cashaccts();
    std::shared_ptr<cashacct::CashAcct> ca = cashacct::cashacct_of(*wallet);
    // The same setting goes to both calls, so the records gathered and the rows made from them
    // agree on whether own accounts are shown.
    rows_ = core::build_contact_rows(get_full_contacts(show_mine), *wallet, ca.get(), show_mine);
    const bool dark = color_scheme().dark_scheme();
    const QFont mono = monospace_font(font());
    std::vector<SortableTreeWidgetItem*> items;
    SortableTreeWidgetItem* make_current = nullptr;
    std::vector<SortableTreeWidgetItem*> reselect;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const core::ContactRow& r = rows_[i];
        // The texts follow the order of Col. The icon column starts empty and is filled below for
        // Cash Accounts.
        auto* item = new SortableTreeWidgetItem({QString(), qstr(r.contact.name), qstr(r.label),
                                                 qstr(r.address_text), qstr(r.type_text)});
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        // This index is what row_of() reads, so it must be the position in rows_ and not the
        // position on screen, which changes with sorting.
        item->setData(Col::icon, DataRoles::Contact, int(i));
        // A verified account shows its emoji as text, any other the unverified icon. The
        // unverified row repeats its tooltip on the name, where the pointer is more likely to
        // rest.
        if (core::is_cashacct_type(r.contact.type)) {
            if (r.verified)
                item->setText(0, qstr(r.verified->emoji()));
            else
                item->setIcon(Col::icon, QIcon(":icons/unverified.svg"));
            item->setToolTip(Col::icon, qstr(r.tooltip));
            if (!r.verified)
                item->setToolTip(1, qstr(r.tooltip));
        }
        const std::string icon = core::contact_type_icon(r.contact.type, dark);
        if (!icon.empty())
            item->setIcon(Col::type, QIcon(qstr(icon)));
        item->setFont(Col::address, mono);
        if (current && *current == r.contact)
            make_current = item;
        if (std::find(selected.begin(), selected.end(), r.contact) != selected.end())
            reselect.push_back(item);
        items.push_back(item);
    }
    // Added in one call, and before the steps below, which need items that are already in the
    // tree.
    addTopLevelItems(items);
    // The current row comes first because making a row current can replace the selection. The loop
    // after it then adds whole rows without clearing anything.
    if (make_current)
        setCurrentItem(make_current);
    for (SortableTreeWidgetItem* item : reselect)
        if (QModelIndex idx = view_index(item); idx.isValid())
            selectionModel()->select(idx, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Meant for one rebuild only. If it were kept, later rebuilds would pull the selection back to
    // the renamed contact.
    edited_.reset();
    // Run last, so that plug-ins find the finished rows with current row and selection in place.
    run_hook(hooks::update_contacts_tab, *this);
}

// A label can be set on any row that has a record. A name can be changed only for the types
// "address" and "cashacct", so the wallet's own and pending accounts are refused here.
bool ContactList::on_permit_edit(SortableTreeWidgetItem* item, int column) {
    const core::ContactRow* r = row_of(item);
    if (!r)
        return false;
    if (column == Col::label)
        return true;
    return column == Col::name && (r->contact.type == "address" || r->contact.type == "cashacct");
}

// Sends the typed text to where the data lives: a label to the wallet under the row's label key, a
// name to the host as a replacement for the old record. The rebuild that follows then reads it
// back.
void ContactList::on_edited(SortableTreeWidgetItem* item, int column, const QString&) {
    const core::ContactRow* r = row_of(item);
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!r || !wallet)
        return;
    if (column == Col::label) {
        wallet->set_label(r->label_key, sstr(item->text(column)));
        update();
        return;
    }
    if (column != Col::name)
        return;
    // A copy, because r points into rows_ and would not outlast a rebuild.
    const Contact old = r->contact;
    const QString name = item->text(column);
    // Taken before set_contact(), while the item is still known to be in the tree.
    const bool was_current = currentItem() == item;
    const auto sel = selectedItems();
    const bool was_selected = std::find(sel.begin(), sel.end(), item) != sel.end();
    // If the change is refused, edited_ stays unset, and the update() below still runs so that the
    // typed name gives way to the stored one.
    if (host_->set_contact(name, qstr(old.address), qstr(old.type), old)) {
        edited_.emplace(Contact{sstr(name), old.address, old.type});
        edited_current_ = was_current;
        edited_selected_ = was_selected;
    }
    update();
}

// Adds contacts from a file that the user picks. Closing the file dialog leaves everything as it
// was, and an exception from the import is shown as a message and goes no further.
void ContactList::import_contacts() {
    std::shared_ptr<Contacts> store = contacts();
    if (!store)
        return;
    const std::optional<QString> path =
        prompts().open_file(top_level_window(), "Select your wallet file",
                            qstr(host_->get_wallet_folder().string()), QString());
    if (!path || path->isEmpty())
        return;
    try {
        const int n = store->import_file(sstr(*path));
        show_message(fill_braces(qtr("{} contacts successfully imported."), {QString::number(n)}));
    } catch (const std::exception& e) {
        show_error(qtr("Zelvar was unable to import your contacts.") + "\n" + qstr(e.what()));
    }
    // Runs after a failed import too, and calls on_update() directly so that the rows are rebuilt
    // at once and not at the pace set for update().
    on_update();
}

void ContactList::export_contacts() {
    std::shared_ptr<Contacts> store = contacts();
    if (!store)
        return;
    // Checked before asking for a file name, so no file is chosen in vain. Only the store counts
    // here: a list that shows nothing but the wallet's own accounts is empty for this purpose.
    if (store->empty()) {
        show_error(qtr("Your contact list is empty."));
        return;
    }
    const QString path = host_->getSaveFileName(qtr("Select file to save your contacts"),
                                                "zelvar-contacts.json", "*.json");
    if (path.isEmpty())
        return;
    try {
        const int n = store->export_file(sstr(path));
        show_message(fill_braces(qtr("{} contacts exported to '{}'"), {QString::number(n), path}));
    } catch (const std::exception& e) {
        show_error(qtr("Zelvar was unable to export your contacts.") + "\n" + qstr(e.what()));
    }
}

// A click below the last row hits no cell. The column then falls back to the current one, and
// menu_for() gets a null item.
QMenu* ContactList::create_menu(const QPoint& position) {
    const QModelIndex at = indexAt(position);
    return menu_for(itemAt(position), at.isValid() ? at.column() : currentColumn());
}

// Builds the menu from the selection, the clicked cell and the state of the wallet, or returns
// null without a wallet. The actions run later, so those on records, addresses and links capture
// copies and not pointers into rows_.
QMenu* ContactList::menu_for(SortableTreeWidgetItem* item, int column) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (cleaned_up() || !wallet)
        return nullptr;
    auto* menu = new QMenu(this);
    std::vector<const core::ContactRow*> sel;
    std::vector<SortableTreeWidgetItem*> sel_items = selectedItems();
    for (SortableTreeWidgetItem* it : sel_items)
        if (const core::ContactRow* r = row_of(it))
            sel.push_back(r);
    // The clicked row, or the current one when the click hit none. It serves the entries about a
    // single account, while the others work on the whole selection.
    const core::ContactRow* cur = row_of(item ? item : currentItem());
    const bool dark = color_scheme().dark_scheme();
    const QIcon ca_icon(qstr(core::contact_type_icon("cashacct", dark)));
    if (!sel.empty()) {
        QString title = column_title(*this, column);
        QStringList texts;
        // Rows without a record are skipped, as they were for sel. Two rows with the labels "rent"
        // and "food" are copied as two lines.
        for (SortableTreeWidgetItem* it : sel_items)
            if (row_of(it))
                texts << it->text(column).trimmed();
        QString text = texts.join('\n');
        // For one account clicked in the Name column, the copied text is the account with its
        // shortest collision hash and not the bare cell. Until the account is verified, the cell's
        // text stays in use.
        if (cur && sel.size() == 1 && column == Col::name &&
            (cur->contact.type == "cashacct" || cur->contact.type == core::cashacct_W)) {
            title = qtr("Cash Account");
            if (cur->verified)
                text =
                    qstr(cashacct::account_text(*cur->verified,
                                                cashacct::cashacct_of(*wallet)->get_minimal_chash(
                                                    cur->verified->name(), cur->verified->number(),
                                                    cur->verified->collision_hash()),
                                                true));
        }
        if (sel.size() > 1)
            title += " (" + QString::number(sel.size()) + ")";
        add_copy_entry(*menu, *host_, title, text);
        if (item && permit_edit(item, column))
            menu->addAction(fill_braces(qtr("Edit {}"), {column_title(*this, column)}),
                            [this, item, column] { editItem(item, column); });
        // The two lists can differ: a pending registration cannot be paid, and only records of a
        // stored type can be deleted. Each action gets its own list, so a mixed selection is
        // trimmed and not refused.
        std::vector<Contact> payable, deletable;
        bool any_unverified = false;
        for (const core::ContactRow* r : sel) {
            any_unverified = any_unverified || r->unverified;
            if (r->contact.type != core::cashacct_T)
                payable.push_back(r->contact);
            if (core::is_stored_type(r->contact.type))
                deletable.push_back(r->contact);
        }
        QAction* pay =
            menu->addAction(qtr("Pay to"), [this, payable] { host_->payto_contacts(payable); });
        // A single unverified row turns payment off for the whole selection, because its address
        // is not confirmed yet.
        pay->setEnabled(!any_unverified && !payable.empty());
        QAction* del = menu->addAction(qtr("Delete"),
                                       [this, deletable] { host_->delete_contacts(deletable); });
        del->setEnabled(!deletable.empty());
        if (sel.size() == 1 && sel.front()->address) {
            const Address a = *sel.front()->address;
            QAction* sign = menu->addAction(qtr("Sign/verify message") + "...",
                                            [this, a] { host_->sign_verify_message(a); });
            // Signing a message needs one key behind the address, which a P2PKH address has and a
            // script address does not.
            sign->setEnabled(a.kind() == Address::ADDR_P2PKH);
        }
        // The links are made now and not on the click. Rows without an address or a link are left
        // out, and each remaining link opens its own page.
        QStringList urls;
        if (std::shared_ptr<SimpleConfig> cfg = config())
            for (const core::ContactRow* r : sel)
                if (r->address)
                    if (auto url = BE_URL(*cfg, "addr", r->address->to_ui_string()))
                        urls << qstr(*url);
        QAction* explorer = menu->addAction(qtr("View on block explorer"), [urls] {
            for (const QString& u : urls)
                webopen(u);
        });
        explorer->setEnabled(!urls.isEmpty());
        if (cur && core::is_cashacct_type(cur->contact.type) && cur->verified) {
            menu->addAction(qtr("View registration tx..."), [this, txid = cur->verified->txid()] {
                host_->do_process_from_txid(txid);
            });
            menu->addAction(qtr("Details..."), [this, name = qstr(cur->contact.name)] {
                cash_account_detail_dialog(*host_, name);
            });
        }
        menu->addSeparator();
    }
    // From here on the entries do not depend on the selection, so they also appear on an empty
    // list.
    menu->addAction(ca_icon, qtr("Add Contact") + " - " + qtr("Cash Account"),
                    [this] { new_cash_account_contact_dialog(); });
    menu->addAction(QIcon(":icons/tab_contacts.png"), qtr("Add Contact") + " - " + qtr("Address"),
                    [this] { host_->new_contact_dialog(); });
    menu->addSeparator();
    menu->addAction(ca_icon, qtr("Register Cash Account..."),
                    [this] { host_->register_new_cash_account(std::nullopt); });
    menu->addSeparator();
    menu->addAction(QIcon(dark ? ":icons/import_dark_theme.svg" : ":icons/import.svg"),
                    qtr("Import file"), [this] { import_contacts(); });
    if (std::shared_ptr<Contacts> store = contacts(); store && !store->empty())
        menu->addAction(QIcon(dark ? ":icons/save_dark_theme.svg" : ":icons/save.svg"),
                        qtr("Export file"), [this] { export_contacts(); });
    menu->addSeparator();
    QAction* mine = menu->addAction(qtr("Show My Cash Accounts"));
    mine->setCheckable(true);
    mine->setChecked(show_my_cashaccts());
    // The handler flips the stored setting and does not read the check mark. The two stay in step
    // because the mark was just set from that setting.
    connect(mine, &QAction::triggered, this, [this] { toggle_show_my_cashaccts(); });
    // Counts unverified rows in the whole list and not just the selected ones. With 1 the entry
    // reads "Verify 1 Cash Account", with 3 "Verify 3 Cash Accounts", and with 0 it is absent.
    if (const size_t n = unverified_records().size()) {
        menu->addSeparator();
        QAction* verify = menu->addAction(
            QIcon(":icons/unverified.svg"),
            qstr(ngettext("Verify {count} Cash Account", "Verify {count} Cash Accounts", n))
                .replace("{count}", QString::number(n)),
            [this] { verify_unverified(); });
        std::shared_ptr<WalletNetwork> network = wallet->network();
        verify->setEnabled(network && network->is_connected());
    }
    // Plug-ins receive copies of the records, an empty vector if nothing is selected, and a menu
    // that already has its own entries.
    std::vector<Contact> records;
    for (const core::ContactRow* r : sel)
        records.push_back(r->contact);
    run_hook(hooks::create_contact_menu, *menu, records);
    return menu;
}

// Reads the state of the last rebuild, so an account verified since then is still listed until the
// rows are made again.
std::vector<Contact> ContactList::unverified_records() const {
    std::vector<Contact> out;
    for (const core::ContactRow& r : rows_)
        if (r.unverified)
            out.push_back(r.contact);
    return out;
}

void ContactList::verify_unverified() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    // Copied first, since the rows may be rebuilt while the verification is under way, and the
    // same names are checked again afterwards.
    const std::vector<Contact> before = unverified_records();
    std::vector<int> numbers;
    // Only the number is needed to find an account's block. Names that do not parse are skipped.
    for (const Contact& c : before)
        if (auto parsed = cashacct::parse_string(c.name))
            numbers.push_back(std::get<1>(*parsed));
    const std::optional<int> verified =
        verify_multiple_blocks(numbers, host_->top_level_window(), wallet);
    // No result means no message and no rebuild.
    if (!verified)
        return;
    std::shared_ptr<cashacct::CashAcct> ca = cashacct::cashacct_of(*wallet);
    // One success is enough: if one of three accounts is now verified, no error appears and the
    // other two simply stay marked as unverified. The error is for the case where none is.
    const bool any = ca && std::any_of(before.begin(), before.end(), [&](const Contact& c) {
                         return ca->get_verified(c.name).has_value();
                     });
    if (!any)
        show_error(qtr("Cash Account verification failure"));
    update();
}

void ContactList::new_cash_account_contact_dialog() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    if (!wallet)
        return;
    LookupDialogOptions o;
    o.title = qtr("New Cash Account Contact");
    o.blurb = "<br>" + qtr("Add anyone's Cash Account to your Contacts");
    // Radio buttons allow a single choice, which is why the first entry is taken below.
    o.button_type = InfoGroupBox::Radio;
    const auto entries = lookup_cash_account_dialog(*host_, wallet, o);
    if (!entries || entries->empty())
        return;
    const core::CashAcctEntry& e = entries->front();
    host_->set_contact(qstr(e.formatted), qstr(cashacct::to_ui_string(e.info.address())),
                       "cashacct");
    run_hook(hooks::update_contacts_tab, *this);
}

} // namespace zelvar::qt
