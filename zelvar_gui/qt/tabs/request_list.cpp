/*
 * Lists the saved payment requests for the wallet's receiving addresses and passes the selected
 * one to the Receive form. The address stored in a row's date column links the row to its request:
 * address_of parses it, and selection, editing and the menu all go through it. A rebuild first
 * makes sure the form shows a receiving address, then replaces the rows and makes the row of the
 * previously current address current again.
 */
#include "zelvar_gui/qt/tabs/request_list.h"

#include <set>

#include <QMenu>

#include "zelvar/base/simple_config.h"
#include "zelvar/chain/formatting.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/list_menus.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

MyTreeWidgetOptions request_options() {
    MyTreeWidgetOptions o;
    o.stretch_column = RequestList::description;
    o.filter_columns = {RequestList::date, RequestList::address, RequestList::signature,
                        RequestList::description, RequestList::amount};
    return o;
}

// A missing key and a value that is not a string both give an empty text, so get is only called on
// a string and cannot throw for a wrong type.
std::string text_of(const json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

RequestList::RequestList(WalletTabsHost* host, QWidget* parent)
    : WalletList(
          host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }),
          {qtr("Date"), qtr("Address"), "", qtr("Description"), qtr("Amount"), qtr("Status")},
          "RequestList", request_options(), {}, parent),
      host_(host) {
    setColumnWidth(date, 180);
    // Hidden and not left out, so that the headers and the texts of each row stay aligned with
    // Col.
    setColumnHidden(address, true);
    enable_sorting_without_default(*this);
    connect(this, &MyTreeWidget::currentItemChanged, this,
            [this](SortableTreeWidgetItem* current) { item_changed(current); });
    // A click on the row that is already current changes no current item, so this second
    // connection loads its request again. The view reports an index of the proxy model, which must
    // be mapped to the source before an item can be looked up.
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        item_changed(MyTreeModel::item_of(proxy()->mapToSource(index)));
    });
}

std::optional<Address> RequestList::address_of(const SortableTreeWidgetItem* item) const {
    if (!item)
        return std::nullopt;
    // Text that does not parse as an address is treated like no row at all, which keeps the
    // exception out of the signal handlers that call this.
    try {
        return Address::from_string(sstr(item->data(date, DataRoles::address).toString()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void RequestList::item_changed(SortableTreeWidgetItem* item) {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<SimpleConfig> cfg = config();
    // Current and selected are separate states in Qt: a row can be current without being selected,
    // and then the form is left alone. The item is null when the current row was cleared.
    if (!item || !wallet || !cfg || !selectionModel()->isSelected(view_index(item)))
        return;
    const std::optional<Address> addr = address_of(item);
    if (!addr)
        return;
    const std::optional<receive_request> req = wallet->get_payment_request(*addr, *cfg);
    if (!req)
        return;
    // The expiry is a span counted from the request's time: a request made at 1000 with a span of
    // 3600 ends at 4600, and that sum goes to age. Without a span the form shows "Never".
    const std::optional<int64_t> exp = request_exp(req->data);
    // A non-empty raw text wins over "op_return" and also sets the flag before it, so the form
    // knows which of the two it received.
    const std::string raw = text_of(req->data, "op_return_raw");
    const ReceiveFormState state{
        *addr,
        qstr(wallet->get_label_text(addr->to_storage_string()).value_or("")),
        request_amount(req->data).value_or(0),
        exp ? qstr(age(request_time(req->data) + *exp)) : qtr("Never"),
        !raw.empty(),
        qstr(raw.empty() ? text_of(req->data, "op_return") : raw)};
    host_->show_request_in_receive_form(state);
}

void RequestList::select_item_by_address(const Address& address) {
    // Dropping the current row first leaves nothing current when no row has this address, and
    // makes choosing the same address again count as a change.
    setCurrentIndex({});
    const QString key = qstr(address.to_storage_string());
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->data(date, DataRoles::address).toString() == key) {
            setCurrentItem(topLevelItem(i));
            return;
        }
}

void RequestList::on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) {
    MyTreeWidget::on_edited(item, column, prior);
    // The save below names no address, so the edited row is made current first; if another row was
    // current, this brings the edited request to the form through item_changed.
    setCurrentItem(item);
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    const std::optional<Address> addr = address_of(item);
    // The request is saved again so that its new description is signed and stored with it.
    if (wallet && addr && wallet->has_payment_request(*addr))
        host_->save_payment_request();
}

void RequestList::chkVisible() {
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    QWidget* window = host_->top_level_window();
    const bool shown =
        wallet && !wallet->get_receive_requests().empty() && (!window || window->isVisible());
    setVisible(shown);
    host_->show_requests_caption(shown);
}

void RequestList::on_update() {
    chkVisible();
    std::shared_ptr<Abstract_Wallet> wallet = host_->wallet();
    std::shared_ptr<SimpleConfig> cfg = config();
    if (!wallet || !cfg) {
        clear();
        return;
    }
    const std::vector<Address> receiving = wallet->get_receiving_addresses();
    const std::set<Address> receiving_set(receiving.begin(), receiving.end());
    const std::optional<Address> shown = host_->receive_form_address();
    // An address the user is working with stays in the form as long as it is a receiving address
    // of this wallet. Otherwise an unused one replaces it; if the wallet offers none, the form is
    // left as it is.
    if (!shown || !receiving_set.count(*shown))
        if (std::optional<Address> fresh = wallet->get_unused_address())
            host_->set_receive_address(*fresh);

    // Read before clear, which removes the items. The address is kept by value, so it can be
    // compared with the new rows.
    const std::optional<Address> current = address_of(currentItem());
    clear();
    std::vector<SortableTreeWidgetItem*> items;
    SortableTreeWidgetItem* make_current = nullptr;
    for (const receive_request& req : wallet->get_sorted_requests(*cfg)) {
        if (!receiving_set.count(req.address))
            continue;
        const json& d = req.data;
        const std::optional<int64_t> amount = request_amount(d);
        // A record without a status counts as PR_UNKNOWN, and a status without a tooltip leaves
        // its cell empty.
        const int status = d.value("status", PR_UNKNOWN);
        auto tip = pr_tooltips.find(status);
        auto* item = new SortableTreeWidgetItem(
            {qstr(format_time(request_time(d))), qstr(req.address.to_ui_string()), "",
             qstr(text_of(d, "memo")), amount ? host_->format_amount(*amount, false) : QString(),
             tip != pr_tooltips.end() ? qtr(tip->second) : QString()});
        item->setData(date, DataRoles::address, qstr(req.address.to_storage_string()));
        if (!text_of(d, "sig").empty()) {
            item->setIcon(signature, QIcon(":icons/seal.svg"));
            // The requestor's name comes from the request record: shown as text.
            item->setToolTip(signature,
                             core::html_escaped("signed by " + qstr(text_of(d, "name"))));
        }
        if (const QIcon icon = pr_icon(status); !icon.isNull())
            item->setIcon(RequestList::status, icon);
        if (current && *current == req.address)
            make_current = item;
        items.push_back(item);
    }
    addTopLevelItems(items);
    // Only possible after the rows are attached. If the earlier request is gone, no row is chosen
    // in its place.
    if (make_current)
        setCurrentItem(make_current);
}

QMenu* RequestList::create_menu(const QPoint& position) {
    const QModelIndex at = indexAt(position);
    return menu_for(itemAt(position), at.isValid() ? at.column() : 0);
}

QMenu* RequestList::menu_for(SortableTreeWidgetItem* item, int column) {
    const std::optional<Address> addr = address_of(item);
    // A null item ends here too, since address_of gives nothing for it; the item can be used
    // without a test below.
    if (!addr)
        return nullptr;
    setCurrentItem(item);
    auto* menu = new QMenu(this);
    add_copy_entry(*menu, *host_, column_title(*this, column), item->text(column));
    // The actions hold their own copy of the address because the row may be rebuilt while the menu
    // is open. The URI is asked for only when the entry is chosen.
    menu->addAction(qtr("Copy URI"), [this, a = *addr] {
        host_->view_and_paste("URI", "", host_->get_request_URI(a));
    });
    menu->addAction(qtr("Save as BIP70 file"),
                    [this, a = *addr] { host_->export_payment_request(a); });
    menu->addAction(qtr("Delete"), [this, a = *addr] { host_->delete_payment_request(a); });
    // Run last, so plug-ins receive the finished menu and whatever they append follows "Delete".
    run_hook(hooks::receive_list_menu, *menu, *addr);
    return menu;
}

} // namespace zelvar::qt
