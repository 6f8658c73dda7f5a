/*
 * Fills a tree with the wallet's unpaid payment requests and offers actions on them. The store is
 * fetched through the host at each use and never kept, so a closed wallet simply gives an empty,
 * hidden list. Each row carries its invoice's key in the expiry column; the context menu reads the
 * key back and hands it to the host, which shows, pays or deletes. A rebuild settles visibility
 * last, from the store and not from the rows.
 */
#include "zelvar_gui/qt/tabs/invoice_list.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <QFont>
#include <QHeaderView>
#include <QMenu>

#include "zelvar/chain/formatting.h"
#include "zelvar/payments/invoices.h"
#include "zelvar/payments/paymentrequest.h"
#include "zelvar/wallet/request_status.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/tabs/list_menus.h"
#include "zelvar_gui/qt/toolkit/prompts.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

MyTreeWidgetOptions invoice_options() {
    MyTreeWidgetOptions o;
    o.stretch_column = InvoiceList::description;
    o.filter_columns = {InvoiceList::expires, InvoiceList::requestor, InvoiceList::description,
                        InvoiceList::amount};
    return o;
}

// Null stands both for no wallet and for a wallet without a store, so callers test a single
// pointer. The shared pointer keeps the store alive while the caller works with it.
std::shared_ptr<InvoiceStore> store_of(const WalletTabsHost& host) {
    std::shared_ptr<Abstract_Wallet> wallet = host.wallet();
    return wallet ? wallet->invoices : nullptr;
}

} // namespace

// The base receives the menu callback before this object is complete. The lambda only keeps the
// pointer; create_menu runs when a menu is asked for. The header titles must stay in the order of
// Col.
InvoiceList::InvoiceList(WalletTabsHost* host, QWidget* parent)
    : WalletList(
          host, exec_menu(this, [this](const QPoint& pos) { return create_menu(pos); }),
          {qtr("Expires"), qtr("Requestor"), qtr("Description"), qtr("Amount"), qtr("Status")},
          "InvoiceList", invoice_options(), {}, parent),
      host_(host) {
    header()->setSectionResizeMode(requestor, QHeaderView::Interactive);
    setColumnWidth(requestor, 200);
    enable_sorting_without_default(*this);
}

void InvoiceList::on_update() {
    std::shared_ptr<InvoiceStore> store = store_of(*host_);
    clear();
    if (!store) {
        chkVisible();
        return;
    }
    const QFont mono = monospace_font(font());
    std::vector<SortableTreeWidgetItem*> items;
    for (const InvoiceStore::Request& pr : store->unpaid_invoices()) {
        const std::optional<std::string> key = pr->get_id();
        // A request without an id, or one whose id has no status in the store, gets no row,
        // because the menu actions could not refer to it.
        if (!key)
            continue;
        const std::optional<int> status = store->get_status(*key);
        if (!status)
            continue;
        const uint64_t exp = pr->get_expiration_date();
        // Zero means no expiry. Other values are capped before the cast, since 2^63 as a signed
        // number would turn negative and show as a time in the distant past.
        const QString expires =
            exp ? qstr(format_time(int64_t(std::min<uint64_t>(exp, INT64_MAX)))) : qtr("Never");
        auto* item = new SortableTreeWidgetItem(
            {expires, qstr(pr->get_requestor().value_or("")), qstr(pr->get_memo()),
             host_->format_amount(pr->get_amount(), false, true),
             qtr(pr_tooltips.count(*status) ? pr_tooltips.at(*status) : "")});
        // The column is qualified here because the local `status` hides the enumerator of that
        // name.
        if (const QIcon icon = pr_icon(*status); !icon.isNull())
            item->setIcon(InvoiceList::status, icon);
        item->setData(InvoiceList::expires, DataRoles::key, qstr(*key));
        item->setFont(requestor, mono);
        item->setFont(amount, mono);
        items.push_back(item);
    }
    addTopLevelItems(items);
    // The first request in store order becomes current; an earlier choice is not restored. The
    // test is needed because front() is undefined on an empty vector.
    if (!items.empty())
        setCurrentItem(items.front());
    chkVisible();
}

void InvoiceList::chkVisible() {
    std::shared_ptr<InvoiceStore> store = store_of(*host_);
    QWidget* window = host_->top_level_window();
    // A host without a top-level window counts as shown, so only an existing hidden window keeps
    // the list hidden.
    const bool shown =
        store && !store->unpaid_invoices().empty() && (!window || window->isVisible());
    setVisible(shown);
    host_->show_invoices_caption(shown);
}

void InvoiceList::import_invoices() {
    std::shared_ptr<InvoiceStore> store = store_of(*host_);
    if (!store)
        return;
    const std::optional<QString> path =
        prompts().open_file(host_->top_level_window(), "Select your wallet file",
                            QString::fromStdString(host_->get_wallet_folder().string()), {});
    if (!path || path->isEmpty())
        return;
    try {
        store->import_file(std::filesystem::path(sstr(*path)));
    } catch (const FileImportFailed& e) {
        MsgBoxSpec spec;
        spec.icon = QMessageBox::Information;
        spec.parent = host_->top_level_window();
        spec.title = qtr("Information");
        spec.text = QString::fromUtf8(e.what());
        prompts().message_box(spec);
    }
    // Reached after a failed import too, so the rows again match whatever the store then holds.
    on_update();
}

QMenu* InvoiceList::create_menu(const QPoint& position) {
    const QModelIndex at = indexAt(position);
    return menu_for(itemAt(position), at.isValid() ? at.column() : 0);
}

QMenu* InvoiceList::menu_for(SortableTreeWidgetItem* item, int column) {
    std::shared_ptr<InvoiceStore> store = store_of(*host_);
    if (!item || !store)
        return nullptr;
    // The actions capture this copy of the key and not the item, which a rebuild may delete before
    // an entry is chosen.
    const std::string key = sstr(item->data(expires, DataRoles::key).toString());
    auto* menu = new QMenu(this);
    const QString text = item->text(column).trimmed();
    if (!text.isEmpty())
        add_copy_entry(*menu, *host_, column_title(*this, column), text);
    menu->addAction(qtr("Details"), [this, key] { host_->show_invoice(key); });
    // An empty status never equals PR_UNPAID, so an invoice the store no longer knows gets no
    // payment entry.
    if (store->get_status(key) == PR_UNPAID)
        menu->addAction(qtr("Pay Now"), [this, key] { host_->do_pay_invoice(key); });
    menu->addAction(qtr("Delete"), [this, key] { host_->delete_invoice(key); });
    return menu;
}

} // namespace zelvar::qt
