#pragma once
// The Addresses tab's tree: the wallet's receiving and change addresses with index, label,
// balance, optional fiat balance and transaction count, used receiving and empty change
// addresses folded away, marked when frozen, beyond the gap limit or retired, with the menu of
// every per-address action. In picker mode (single selection, no editing, no menu) the window
// uses it to choose an address.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QHashFunctions>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "zelvar/base/hooks.h"
#include "zelvar/network/network_events.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar_gui/qt/core/address_rows.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/event_subscription.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/wallet_list.h"

class QLineEdit;
class QMenu;

namespace zelvar::qt {
class AddressList;
}

namespace zelvar::hooks {
// The address list's context menu with the selected addresses.
inline Hook<void(qt::AddressList&, QMenu&, const std::vector<Address>&)>
    address_list_context_menu_setup{"address_list_context_menu_setup", HookThread::main};
inline Hook<void(QMenu&, const std::vector<Address>&, Abstract_Wallet&)> receive_menu{
    "receive_menu", HookThread::main};
} // namespace zelvar::hooks

namespace zelvar::qt {

class InfoGroupBox;
class TaskThread;
class WalletTabsHost;

class AddressList : public WalletList {
    Q_OBJECT
  public:
    // Row data of the address column (the first).
    struct DataRoles {
        enum : int {
            // The address's storage text; also the key of label edits.
            address = Qt::UserRole,
            // True on address rows; the sort-key role, so that address rows keep their order.
            can_edit_label,
            // The account texts of the address's verified Cash Accounts, when it has any.
            cash_accounts,
        };
    };

    explicit AddressList(WalletTabsHost* host, bool picker = false, QWidget* parent = nullptr);
    ~AddressList() override;

    bool picker() const { return picker_; }
    // update() rebuilds at most once a second.
    void on_update() override;
    void refresh_headers();
    void update_labels();
    void filter(const QString& text) override;
    bool on_permit_edit(SortableTreeWidgetItem* item, int column) override;
    void on_doubleclick(SortableTreeWidgetItem* item, int column) override;

    // The context menu for the row under the mouse (may be null) and its column; null when
    // there is no menu (picker mode, nothing selected, a group row, which toggles instead).
    QMenu* create_menu(const QPoint& position);
    QMenu* menu_for(SortableTreeWidgetItem* item, int column);

    // The addresses of the selected address rows, in row order.
    std::vector<Address> selected_addresses() const;
    // The row of an address, at any depth; null when absent.
    SortableTreeWidgetItem* item_of(const Address& address) const;
    // The row's built values; null for group rows.
    const core::AddressRow* row_of(const SortableTreeWidgetItem* item) const;
    // Makes the account its address's default and tells every listener.
    void ca_set_default(const cashacct::Info& info, bool show_tip = true);

    int rebuild_count() const { return rebuild_count_; }
    // From now on update() builds the rows on `thread` and attaches them in one call, only when
    // they differ from the rows shown (as HistoryList::set_task_thread).
    void set_task_thread(TaskThread* thread) { thread_ = thread; }
    // A shorter minimal collision hash of an account: the rows of its address take it in place.
    void on_minimal_chash(const cashacct::Info& info, const std::string& minimal_chash);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    // From the first address rows: the top rows are only the group rows.
    void fit_columns() override;
    bool start_rebuild() override;
    void attach_built(BuiltRows& rows) override;
    void redo_changes_in_place(bool labels) override;
    void on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) override;
    // Drops the network callback.
    void on_clean_up() override;

  private:
    struct Inputs;
    struct Built;
    Inputs inputs() const;
    static std::shared_ptr<Built> build(Abstract_Wallet& wallet, const Inputs& in,
                                        const std::optional<std::vector<uint8_t>>& shown);
    // Puts built rows in place, keeping the selected addresses and the unfolded groups.
    void attach(Built& built);
    QStringList headers() const;
    void add_cash_account_menu(QMenu& menu, const core::AddressRow& row, QAction* before_details);
    bool show_fiat() const;
    void register_network_callback(Abstract_Wallet& wallet);

    WalletTabsHost* host_;
    bool picker_;
    struct KeyHash {
        size_t operator()(const QString& key) const { return qHash(key); }
    };
    // A row's values and its row in the list (while those rows are shown).
    struct Shown {
        core::AddressRow row;
        SortableTreeWidgetItem* item = nullptr;
    };
    using RowsByKey = std::unordered_map<QString, Shown, KeyHash>;
    // The rows of the last rebuild by storage text.
    RowsByKey rows_;
    // The group rows shown (sequences and foldings), which alone fold.
    std::vector<SortableTreeWidgetItem*> groups_;
    int rebuild_count_ = 0;
    EventSubscription subscription_;
    QPointer<TaskThread> thread_;
    // Collision hashes shortened in place while rows were being built, applied again to them.
    std::vector<std::pair<cashacct::Info, std::string>> chashes_while_building_;
};

// The history list of one address.
class AddressHistoryList : public HistoryList {
    Q_OBJECT
  public:
    AddressHistoryList(WalletTabsHost* host, Address address, QWidget* parent = nullptr)
        : HistoryList(host, parent), address_(std::move(address)) {}
    std::optional<std::vector<Address>> get_domain() const override {
        return std::vector<Address>{address_};
    }
    // The dialog builds the list before it is shown and rebuilds it in place: the columns
    // follow the rows each time, or dates and amounts are cut off.
    void on_update() override {
        HistoryList::on_update();
        fit_columns();
    }

  private:
    Address address_;
};

// The details window of one address: the address with QR and copy buttons, its public keys,
// its redeem script (multisig) and its own history. One modal run per object.
class AddressDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    static constexpr int MIN_WIDTH_NO_FX_HIST = 700;
    static constexpr int MIN_WIDTH_FX_HIST = MIN_WIDTH_NO_FX_HIST + 75;

    // `window_parent` (default: the window) is the parent for modality.
    AddressDialog(WalletTabsHost* host, Address address, QWidget* window_parent = nullptr);
    ~AddressDialog() override;

    // Connects the window's signals, runs the dialog modally, drops them, answers the result.
    int exec_();
    std::vector<Address> get_domain() const { return {address_}; }

    QLineEdit* address_line() const { return address_line_; }
    const std::vector<QLineEdit*>& pubkey_lines() const { return pubkey_lines_; }
    // The redeem script's text; empty when the wallet builds none.
    QString redeem_script() const { return redeem_script_; }
    HistoryList* history_list() const { return hist_; }
    InfoGroupBox* cash_accounts_box() const { return ca_box_; }
    // Shows the address's verified accounts with its default checked (hidden without any).
    void refresh_cash_accounts();
    // The signal connections of a run (dropped after it).
    void connect_signals();
    void disconnect_signals();

  private:
    void show_qr();
    void on_cash_account_event(const QString& event, const EventArgs& args);

    WalletTabsHost* host_;
    Address address_;
    QLineEdit* address_line_ = nullptr;
    std::vector<QLineEdit*> pubkey_lines_;
    QString redeem_script_;
    AddressHistoryList* hist_ = nullptr;
    InfoGroupBox* ca_box_ = nullptr;
    std::vector<std::pair<cashacct::Info, std::string>> shown_accounts_;
    std::vector<QMetaObject::Connection> connections_;
};

} // namespace zelvar::qt
