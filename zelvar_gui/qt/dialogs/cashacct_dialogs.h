#pragma once
// The desktop side of Cash Accounts: the waiting dialog of look-ups, verifying several
// registration blocks at once, resolving one typed name to its record, the group box that lists
// accounts with selection buttons, the picker among look-alikes, the interactive look-up dialog
// and the details window of one account. All run on the GUI thread and block only inside modal
// dialogs; the network work runs on a waiting dialog's task thread or the companion's threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QGroupBox>
#include <QLabel>
#include <QMargins>
#include <QPushButton>

#include "zelvar/payments/cashacct.h"
#include "zelvar_gui/qt/core/cashacct_text.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

class QAbstractButton;
class QButtonGroup;
class QLineEdit;
class QScrollArea;
class QTabWidget;

namespace zelvar::qt {

class WalletTabsHost;

// A waiting dialog with the Cash Accounts logo beside the message and an endless bar below.
// Shown without blocking by default, or run modally when asked (`auto_exec`).
class VerifyingDialog : public WaitingDialog {
    Q_OBJECT
  public:
    struct Options {
        bool auto_cleanup = true;
        bool auto_show = true;
        bool auto_exec = false;
        QString title; // default "Verifying Cash Account"
        bool disable_escape_key = false;
    };

    template <class F>
    VerifyingDialog(QWidget* parent, const QString& message, F task,
                    SuccessCallback<F> on_success = {}, ErrorCallback on_error = {},
                    const Options& options = {})
        : WaitingDialog(parent, message, std::move(task), std::move(on_success),
                        std::move(on_error), options.auto_cleanup, base_options(options)) {
        decorate();
        if (options.auto_exec)
            exec();
        else if (options.auto_show)
            open();
    }

  private:
    static WaitingOptions base_options(const Options& options);
    void decorate();
};

// Starts the verification of one block; exactly one of the callbacks runs later, on any thread.
using BlockVerifier =
    std::function<void(int number, cashacct::CashAcct::BlockSuccess on_success,
                       cashacct::CashAcct::BlockError on_error, std::chrono::milliseconds timeout)>;

// Verifies the blocks of the numbers inside a modal waiting dialog: how many of the distinct
// numbers came back proven with registrations; 0 at once for no numbers; none when the user
// cancelled. Stops waiting once `timeout` passes without an answer. `verifier` defaults to the
// wallet's companion.
std::optional<int>
verify_multiple_blocks(const std::vector<int>& numbers, QWidget* parent,
                       const std::shared_ptr<Abstract_Wallet>& wallet,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       BlockVerifier verifier = {});

// The record and account text of a typed name, looked up and verified over the network, with
// a choice among look-alikes; none after an error message (or a cancel). `wallet` defaults to
// the window's.
std::optional<std::pair<cashacct::Info, std::string>>
resolve_cashacct(WalletTabsHost& window, const QString& name,
                 std::shared_ptr<Abstract_Wallet> wallet = {});

// A label that clicks its button on release when that is enabled, or else shows the button's
// tooltip (unless text is selected in it).
class ButtonAssociatedLabel : public QLabel {
    Q_OBJECT
  public:
    ButtonAssociatedLabel(const QString& text, QAbstractButton* button, QWidget* parent = nullptr);
    QAbstractButton* button() const { return button_; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QAbstractButton* button_;
};

// A small fixed-size icon button with a thin border.
QPushButton* naked_button(const QString& icon, const QString& tooltip, QWidget* parent = nullptr);

// A list of accounts, two per row, each with a selection button, its label, a details link
// and copy button, extra buttons and optionally its address.
class InfoGroupBox : public QGroupBox {
    Q_OBJECT
  public:
    enum ButtonType { NoButton = 0, Radio = 1, CheckBox = 2 };
    using Entry = core::CashAcctEntry;
    // Makes one extra button of an entry, parented to `parent`.
    using ButtonFactory = std::function<QAbstractButton*(const Entry& entry, QWidget* parent)>;

    InfoGroupBox(QWidget* parent, WalletTabsHost* window, const std::vector<Entry>& items = {},
                 const QString& title = {}, ButtonType button_type = Radio,
                 std::vector<ButtonFactory> extra_buttons = {}, bool show_addresses = true,
                 std::optional<QMargins> margins = std::nullopt);

    // Entries given as full ones or as (record, minimal hash) pairs; sorted by account text
    // when asked. A null title gives "{n} Cash Account(s)"; an empty one none.
    void setItems(const std::vector<Entry>& items, const QString& title = {},
                  bool resize_parent = true, bool sort = true, ButtonType button_type = Radio);
    void setItems(const std::vector<std::pair<cashacct::Info, std::string>>& pairs,
                  const QString& title = {}, bool resize_parent = true, bool sort = true,
                  ButtonType button_type = Radio);
    QButtonGroup* buttonGroup() const { return group_; }
    // Checks the entry with that record; none unchecks all.
    void checkItemWithInfo(const std::optional<cashacct::Info>& info);
    const std::vector<Entry>& items() const { return items_; }
    std::optional<Entry> selectedItem() const;
    std::vector<Entry> selectedItems() const;
    void refresh();
    ButtonType button_type() const { return button_type_; }

    QString no_items_text;

  private:
    QWidget* build_entry(size_t index, const Entry& entry);

    WalletTabsHost* window_;
    std::vector<Entry> items_;
    ButtonType button_type_;
    std::vector<ButtonFactory> extra_buttons_;
    bool show_addresses_;
    QButtonGroup* group_ = nullptr;
    QWidget* content_ = nullptr;
};

// A choice among several results; the checked (record, minimal hash), none when cancelled.
std::optional<std::pair<cashacct::Info, std::string>>
multiple_result_picker(QWidget* parent, WalletTabsHost* window,
                       const std::vector<std::pair<cashacct::Info, std::string>>& results,
                       const QString& message = {}, const QString& title = {});

struct LookupDialogOptions {
    QString title; // default "Lookup Cash Account"
    QString blurb;
    std::function<void(const QString& link)> on_link;
    InfoGroupBox::ButtonType button_type = InfoGroupBox::NoButton;
    bool add_to_contacts_button = false;
    bool pay_to_button = false;
    // A look-up that took this long and found nothing is blamed on a busy wallet or the
    // network: the companion's own time-out.
    std::chrono::milliseconds slow_lookup = cashacct::lookup_timeout;
};

// The interactive look-up: a name typed, looked up and verified, the results listed.
class LookupCashAccountDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    LookupCashAccountDialog(WalletTabsHost& window, std::shared_ptr<Abstract_Wallet> wallet,
                            LookupDialogOptions options);

    void do_lookup();
    QLineEdit* line() const { return line_; }
    QPushButton* lookup_button() const { return lookup_button_; }
    // Null with NoButton.
    QPushButton* ok_button() const { return ok_; }
    QLabel* status() const { return status_; }
    QLabel* results_heading() const { return results_heading_; }
    InfoGroupBox* group_box() const { return box_; }
    // The names added to contacts from this dialog.
    const std::vector<std::string>& added_contacts() const { return added_; }

  private:
    void on_text_changed();
    void update_ok();
    QAbstractButton* make_contact_button(const core::CashAcctEntry& entry, QWidget* parent);
    QAbstractButton* make_payto_button(const core::CashAcctEntry& entry, QWidget* parent);
    bool known_contact(const core::CashAcctEntry& entry) const;

    WalletTabsHost& window_;
    std::shared_ptr<Abstract_Wallet> wallet_;
    LookupDialogOptions options_;
    QLineEdit* line_ = nullptr;
    QPushButton* lookup_button_ = nullptr;
    QPushButton* ok_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* results_heading_ = nullptr;
    InfoGroupBox* box_ = nullptr;
    std::vector<std::string> added_;
};

// The checked entries when the user pressed OK; none otherwise (and offline).
std::optional<std::vector<core::CashAcctEntry>>
lookup_cash_account_dialog(WalletTabsHost& window, std::shared_ptr<Abstract_Wallet> wallet,
                           LookupDialogOptions options = {});

// The details window of one account, with QR codes of its address and its text and, for the
// wallet's own address, the choice of the address's default account.
class CashAccountDetailsDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    CashAccountDetailsDialog(WalletTabsHost& window, const core::CashAcctEntry& entry,
                             const QString& title = {});
    ~CashAccountDetailsDialog() override;

    QLabel* name_label() const { return name_label_; }
    QLabel* address_label() const { return address_label_; }
    QLabel* block_label() const { return block_label_; }
    // Null for a foreign address.
    QPushButton* default_button() const { return default_button_; }
    QTabWidget* qr_tabs() const { return tabs_; }
    void on_link(const QString& link);

  private:
    void update_default_button();

    WalletTabsHost& window_;
    core::CashAcctEntry entry_;
    QLabel* name_label_ = nullptr;
    QLabel* address_label_ = nullptr;
    QLabel* block_label_ = nullptr;
    QPushButton* default_button_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QMetaObject::Connection default_changed_;
};

// Shows the details window of the account text, resolving it over the network first when the
// wallet does not know it; false after an error message.
bool cash_account_detail_dialog(WalletTabsHost& window, const QString& account,
                                const QString& title = {});

} // namespace zelvar::qt
