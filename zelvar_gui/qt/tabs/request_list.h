#pragma once
// The Receive tab's list of the wallet's saved payment requests. Selecting one loads it into
// the window's Receive form; the list hides itself, with its caption, while there is none.

#include "zelvar/chain/address.h"
#include "zelvar_gui/qt/toolkit/wallet_list.h"

class QMenu;

namespace zelvar::qt {

class WalletTabsHost;

class RequestList : public WalletList {
    Q_OBJECT
  public:
    enum Col { date = 0, address = 1, signature = 2, description = 3, amount = 4, status = 5 };
    struct DataRoles {
        // Of the date column: the storage text of the request's address.
        enum : int { address = Qt::UserRole };
    };

    explicit RequestList(WalletTabsHost* host, QWidget* parent = nullptr);

    void on_update() override;
    // Loads the selected row's request into the Receive form.
    void item_changed(SortableTreeWidgetItem* item);
    void select_item_by_address(const Address& address);
    void on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) override;
    void chkVisible();

    QMenu* create_menu(const QPoint& position);
    QMenu* menu_for(SortableTreeWidgetItem* item, int column);

  private:
    std::optional<Address> address_of(const SortableTreeWidgetItem* item) const;

    WalletTabsHost* host_;
};

} // namespace zelvar::qt
