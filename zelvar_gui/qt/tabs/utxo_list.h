#pragma once
// The Coins tab's list: one row per unspent output of the wallet, token coins included, marked
// when frozen (by coin or by address), immature or carrying an SLP token, with a menu that
// spends, freezes and unfreezes coins or their addresses.

#include <map>
#include <string>
#include <vector>

#include "zelvar_gui/qt/core/coin_rows.h"
#include "zelvar_gui/qt/toolkit/wallet_list.h"

class QMenu;

namespace zelvar::qt {

class WalletTabsHost;

class UTXOList : public WalletList {
    Q_OBJECT
  public:
    struct Col {
        enum : int { address = 0, label = 1, amount = 2, height = 3, output_point = 4 };
    };
    // Row data of the address column.
    struct DataRoles {
        enum : int {
            name = Qt::UserRole,
            frozen_flags,
            address,
            cash_account,
            slp_token,
        };
    };
    // Where the rows' sort keys would sit: nothing is stored there, so rows compare by text.
    static constexpr int sort_key_role = Qt::UserRole + 100;

    explicit UTXOList(WalletTabsHost* host, QWidget* parent = nullptr);
    ~UTXOList() override;

    // update() rebuilds at most once a second; filter() applies the search box's text at most
    // every 0.25 s while the user types.
    void on_update() override;
    void update_labels();
    bool on_permit_edit(SortableTreeWidgetItem*, int) override { return false; }

    static std::string get_name(const Coin& coin) { return core::coin_name(coin); }
    static std::string get_name_short(const Coin& coin) { return core::coin_name_short(coin); }
    // Names of the selected rows to their flags.
    std::map<std::string, std::string> get_selected() const;
    void set_frozen_coins(const std::vector<std::string>& names, bool freeze);
    void set_frozen_addresses_for_coins(const std::vector<std::string>& names, bool freeze);

    bool show_cash_accounts() const;
    void set_show_cash_accounts(bool show);

    // The context menu for the row under the mouse (may be null) and its column.
    QMenu* create_menu(const QPoint& position);
    QMenu* menu_for(SortableTreeWidgetItem* item, int column);

    SortableTreeWidgetItem* item_of_name(const std::string& name) const;
    int rebuild_count() const { return rebuild_count_; }

  private:
    void apply_mark(SortableTreeWidgetItem& item, core::CoinMark mark) const;

    WalletTabsHost* host_;
    // The rows of the last rebuild by name.
    std::map<std::string, core::CoinRow> coins_;
    int rebuild_count_ = 0;
};

} // namespace zelvar::qt
