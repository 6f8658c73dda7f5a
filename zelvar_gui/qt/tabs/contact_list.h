#pragma once
// The Contacts tab's list: the stored contacts and, when wanted, the wallet's own Cash Accounts
// as pseudo-contacts (verified, and registrations just broadcast); names and labels edited in
// place, with the menu that pays, deletes, imports, exports and adds contacts.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/hooks.h"
#include "zelvar/wallet/wallet_network.h"
#include "zelvar_gui/qt/core/contact_rows.h"
#include "zelvar_gui/qt/toolkit/event_subscription.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/wallet_list.h"

class QMenu;

namespace zelvar::qt {
class ContactList;
}

namespace zelvar::hooks {
// After every rebuild of the contact list.
inline Hook<void(qt::ContactList&)> update_contacts_tab{"update_contacts_tab", HookThread::main};
// The contact list's menu with the selected records.
inline Hook<void(QMenu&, const std::vector<Contact>&)> create_contact_menu{"create_contact_menu",
                                                                           HookThread::main};
} // namespace zelvar::hooks

namespace zelvar::qt {

class WalletTabsHost;

class ContactList : public WalletList, public MessageBoxMixin {
    Q_OBJECT
  public:
    struct Col {
        enum : int { icon = 0, name = 1, label = 2, address = 3, type = 4 };
    };
    // The icon column holds the row's index among the last rebuild's rows.
    struct DataRoles {
        enum : int { Contact = Qt::UserRole };
    };
    // Where the rows' sort keys would sit: nothing is stored there, so rows compare by text.
    static constexpr int sort_key_role = Qt::UserRole + 100;

    explicit ContactList(WalletTabsHost* host, QWidget* parent = nullptr);
    ~ContactList() override;
    QWidget* mixin_widget() override { return this; }

    // update() rebuilds at most every 0.333 s.
    void on_update() override;
    bool on_permit_edit(SortableTreeWidgetItem* item, int column) override;
    void on_edited(SortableTreeWidgetItem* item, int column, const QString& prior) override;

    std::vector<zelvar::Contact> get_full_contacts(bool include_pseudo = true);
    // Pending Cash Account registrations: txid -> (name, address text).
    void ca_update_potentially_unconfirmed_registrations(const core::PendingRegistrations& regs);

    bool show_my_cashaccts() const;
    void set_show_my_cashaccts(bool show);
    void toggle_show_my_cashaccts();
    void import_contacts();
    void export_contacts();
    // Looks an account up and adds the chosen one as a contact.
    void new_cash_account_contact_dialog();
    // Verifies the blocks of the unverified Cash Account rows.
    void verify_unverified();
    // The records of the unverified "cashacct" and own rows.
    std::vector<zelvar::Contact> unverified_records() const;

    // The row holding that record, if any.
    SortableTreeWidgetItem* find_item(const zelvar::Contact& contact) const;
    const core::ContactRow* row_of(const SortableTreeWidgetItem* item) const;

    QMenu* create_menu(const QPoint& position);
    QMenu* menu_for(SortableTreeWidgetItem* item, int column);
    int rebuild_count() const { return rebuild_count_; }

  protected:
    // Drops the network callback.
    void on_clean_up() override;

  private:
    std::shared_ptr<Contacts> contacts() const;
    void register_network_callback();
    void on_minimal_chash(const cashacct::Info& info);

    WalletTabsHost* host_;
    core::PendingRegistrations pending_;
    std::vector<core::ContactRow> rows_;
    // The record a Name edit made, to be current and selected again after the rebuild.
    std::optional<zelvar::Contact> edited_;
    bool edited_current_ = false, edited_selected_ = false;
    int rebuild_count_ = 0;
    EventSubscription subscription_;
};

} // namespace zelvar::qt
