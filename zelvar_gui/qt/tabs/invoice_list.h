#pragma once
// The Send tab's list of unpaid invoices (payment requests received from others), with actions
// to show, pay or delete them and to import invoices from a file. It hides itself, with its
// caption, while there is nothing to show.

#include <string>

#include "zelvar_gui/qt/toolkit/wallet_list.h"

class QMenu;

namespace zelvar::qt {

class WalletTabsHost;

class InvoiceList : public WalletList {
    Q_OBJECT
  public:
    enum Col { expires = 0, requestor = 1, description = 2, amount = 3, status = 4 };
    struct DataRoles {
        // Of the expiry column: the invoice's key in the wallet's store.
        enum : int { key = Qt::UserRole };
    };

    explicit InvoiceList(WalletTabsHost* host, QWidget* parent = nullptr);

    void on_update() override;
    // Shown, with the window's caption, exactly while there are unpaid invoices and the
    // window is shown.
    void chkVisible();
    void import_invoices();

    QMenu* create_menu(const QPoint& position);
    QMenu* menu_for(SortableTreeWidgetItem* item, int column);

  private:
    WalletTabsHost* host_;
};

} // namespace zelvar::qt
