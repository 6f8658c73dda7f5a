#pragma once
// The Coins tab's list: one row per unspent output of the wallet, token coins included, marked
// when frozen (by coin or by address), immature or carrying an SLP token, with a menu that
// spends, freezes and unfreezes coins or their addresses.

#include <map>
#include <string>
#include <vector>

#include <QMetaObject>

#include "zelvar_gui/qt/core/coin_rows.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"

class QMenu;

namespace zelvar::qt {

class WalletTabsHost;

class UTXOList : public MyTreeWidget {
    Q_OBJECT
  public:
    struct Col {
        enum : int { address = 0, label = 1, amount = 2, height = 3, output_point = 4 };
    };
    // Row data of column 0.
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

    void update();
    void on_update() override;
    // The search box's text, applied at most every 0.25 s while the user types.
    void filter(const QString& text) override;
    void update_labels();
    void clean_up();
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
    void do_update();
    void do_filter(QString text);
    void apply_mark(SortableTreeWidgetItem& item, core::CoinMark mark) const;

    WalletTabsHost* host_;
    bool cleaned_up_ = false;
    RateLimited<void()> update_limiter_;
    // The rows of the last rebuild by name.
    std::map<std::string, core::CoinRow> coins_;
    std::vector<QMetaObject::Connection> connections_;
    int rebuild_count_ = 0;
    RateLimited<void(QString)> filter_limiter_;
};

} // namespace zelvar::qt
