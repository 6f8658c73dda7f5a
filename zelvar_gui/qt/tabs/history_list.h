#pragma once
// The History tab's list: one row per wallet transaction, newest first, with its status icon,
// date or state, editable description, amount, running balance and, when fiat history is on,
// the fiat values at the transaction's date. A verification refreshes its row in place.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QHash>
#include <QPointer>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/wallet/wallet_history.h"
#include "zelvar_gui/qt/toolkit/wallet_list.h"

class QMenu;

namespace zelvar::qt {

class TaskThread;
class WalletTabsHost;

class HistoryList : public WalletList {
    Q_OBJECT
  public:
    enum Col {
        status_icon = 0,
        txid = 1,
        date = 2,
        description = 3,
        amount = 4,
        balance = 5,
        // While fiat history is shown.
        fiat_amount = 6,
        fiat_balance = 7,
    };
    // Row data beside the sort keys (DataRole).
    struct DataRoles {
        enum : int {
            // Of the status column: the transaction id.
            txid = Qt::UserRole,
            // Of the description column: the key of the invoice the transaction paid.
            invoice_key = Qt::UserRole + 1000,
        };
    };

    explicit HistoryList(WalletTabsHost* host, QWidget* parent = nullptr);
    ~HistoryList() override;

    // The header row, with the fiat columns while fiat history is shown.
    void refresh_headers();
    // update() rebuilds at most once a second for all history lists together; filter()
    // applies the search box's text at most every 0.25 s while the user types.
    void on_update() override;
    // The addresses whose history is shown; none: every wallet address.
    virtual std::optional<std::vector<Address>> get_domain() const { return std::nullopt; }
    // Refreshes a transaction's row after a verification; whether it had one.
    bool update_item(const std::string& txid, int height, int conf, int64_t timestamp);
    void update_labels();
    bool has_unknown_balances() const { return has_unknown_balances_; }
    void on_doubleclick(SortableTreeWidgetItem* item, int column) override;
    void on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) override;
    // After the Description of a row changed: plug-ins may hide it.
    void item_changed(SortableTreeWidgetItem* item, int column);
    void clear();

    // The context menu of the current row for the clicked column; null when there is none.
    QMenu* create_menu(const QPoint& position);
    QMenu* menu_for_column(int column);

    SortableTreeWidgetItem* item_of_txid(const QString& txid) const { return rows_.value(txid); }
    // The time of the fiat values of unconfirmed rows.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    // Counts rebuilds (for the deferral tests and the benchmark).
    int rebuild_count() const { return rebuild_count_; }
    // From now on update() builds the rows on `thread` and attaches them in one call when they
    // come, and only when they differ from the rows shown; without one (the default) it
    // rebuilds on the GUI thread with on_update, as direct calls of on_update always do.
    void set_task_thread(TaskThread* thread) { thread_ = thread; }
    // Whether a collated rebuild of the history lists is waiting.
    static bool update_pending() { return update_limiter().pending(); }

  protected:
    bool start_rebuild() override;
    void attach_built(BuiltRows& rows) override;
    void redo_changes_in_place(bool labels) override;

  private:
    struct Inputs;
    struct Built;
    // What a rebuild reads on the GUI thread before it starts.
    Inputs inputs() const;
    // The rows over the wallet, on any thread; nothing but the digest when it equals `shown`.
    static std::shared_ptr<Built> build(Abstract_Wallet& wallet, const Inputs& in,
                                        const std::optional<std::vector<uint8_t>>& shown);
    // Puts built rows in the list's place, keeping the selected transaction selected.
    void attach(Built& built);
    static SharedUpdateLimiter& update_limiter();
    bool filtered_by_plugins(const history::TxHistory* item, const std::string& label);

    WalletTabsHost* host_;
    bool has_unknown_balances_ = false;
    // Transaction id to its row, for in-place updates; emptied by clear.
    QHash<QString, SortableTreeWidgetItem*> rows_;
    Clock clock_;
    int rebuild_count_ = 0;
    QPointer<TaskThread> thread_;
    // What changed the shown rows in place while rows were being built, from a state the new
    // rows may predate: applied again to them.
    std::map<std::string, std::tuple<int, int, int64_t>> verified_while_building_;
};

} // namespace zelvar::qt
