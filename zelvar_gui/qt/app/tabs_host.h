#pragma once
// The one window interface that the wallet's lists and dialogs (history, coins, addresses,
// contacts, invoices, requests, the transaction dialog, the console, the Cash Accounts dialogs)
// call. The main window implements it; tests give a recording fake, so that a list or a dialog
// is driven without a whole window.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "zelvar/chain/address.h"
#include "zelvar/network/network_events.h"
#include "zelvar/payments/cashacct.h"
#include "zelvar/payments/contacts.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"

class QWidget;

namespace zelvar {
class FxThread;
class Transaction;
} // namespace zelvar

namespace zelvar::qt {

class MavrinGui;

// The window's signals that lists and dialogs listen to. The window re-emits its own four
// signals of these names here, so listeners need not know the window's class.
class WindowSignals : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void history_updated_signal();
    void labels_updated_signal();
    void network_signal(const QString& event, const zelvar::EventArgs& args);
    void ca_address_default_changed_signal(const zelvar::cashacct::Info& info);
};

// What a selected payment request puts into the Receive form.
struct ReceiveFormState {
    Address address;
    QString label;
    int64_t amount = 0;
    QString expires_text;
    bool opreturn_raw = false;
    QString opreturn_text;
};

// Address text -> (WIF key, compressed) of foreign keys being swept.
using ExternalKeypairs = std::map<std::string, std::pair<std::string, bool>>;

class WalletTabsHost : public TreeWidgetOwner {
  public:
    ~WalletTabsHost() override = default;

    virtual WindowSignals* window_signals() = 0;
    // The application controller; none in tests that do not need one.
    virtual MavrinGui* gui_object() const = 0;
    virtual std::shared_ptr<FxThread> fx() const = 0;
    virtual bool is_alive() const = 0;
    virtual QWidget* top_level_window() = 0;
    virtual void push_top_level_window(QWidget* window) = 0;
    virtual void pop_top_level_window(QWidget* window, bool raise_if_missing = false) = 0;

    // Formatting in the window's unit.
    virtual QString format_amount(int64_t satoshis, bool is_diff,
                                  bool whitespaces = false) const = 0;
    virtual QString format_fee_rate(int64_t sats_per_kb) const = 0;
    virtual QString base_unit() const = 0;
    // format_amount with the settings of now, for a list building its rows on the window's task
    // thread: a window whose format_amount reads settings the GUI thread may change gives a
    // function holding copies of them.
    using AmountFormat = std::function<QString(int64_t satoshis, bool is_diff, bool whitespaces)>;
    virtual AmountFormat amount_formatter() const {
        return [this](int64_t satoshis, bool is_diff, bool whitespaces) {
            return format_amount(satoshis, is_diff, whitespaces);
        };
    }

    // Refreshes and small tools.
    virtual void update_tabs() = 0;
    virtual void copy_to_clipboard(const QString& text, const QString& tooltip = {},
                                   QWidget* widget = nullptr) = 0;
    virtual QString getSaveFileName(const QString& title, const QString& filename,
                                    const QString& filter = {}) = 0;
    virtual std::filesystem::path get_wallet_folder() const = 0;
    virtual void show_qrcode(const QString& data, const QString& title = {},
                             QWidget* parent = nullptr) = 0;
    virtual void view_and_paste(const QString& title, const QString& msg, const QString& data) = 0;
    // The window's message boxes (MessageBoxMixin's), for dialogs that are not windows.
    virtual MsgBoxResult show_error(const QString& msg, QWidget* parent = nullptr,
                                    const QString& title = {},
                                    const MsgBoxOptions& options = {}) = 0;
    virtual MsgBoxResult show_message(const QString& msg, QWidget* parent = nullptr,
                                      const QString& title = {},
                                      const MsgBoxOptions& options = {}) = 0;

    // Transactions: opening, signing, broadcasting, fetching, input data.
    virtual void show_transaction(std::shared_ptr<const Transaction> tx,
                                  const QString& tx_desc = {}) = 0;
    // `callback` gets whether the transaction was signed; `on_pw_cancel` runs instead when the
    // password prompt is cancelled.
    virtual void sign_tx(std::shared_ptr<Transaction> tx, std::function<void(bool)> callback,
                         std::function<void()> on_pw_cancel = {}) = 0;
    // `callback` gets whether the broadcast succeeded.
    virtual void broadcast_transaction(std::shared_ptr<Transaction> tx, const QString& tx_desc,
                                       std::function<void(bool)> callback = {}) = 0;
    virtual void do_process_from_txid(const std::string& txid = {}, QWidget* parent = nullptr,
                                      const QString& tx_desc = {}) = 0;
    virtual bool is_fetch_input_data() const = 0;
    virtual void set_fetch_input_data(bool on) = 0;
    virtual ExternalKeypairs& tx_external_keypairs() = 0;

    // Coins and addresses.
    virtual void spend_coins(const std::vector<std::string>& coins) = 0;
    virtual void set_frozen_coin_state(const std::vector<std::string>& coins, bool freeze) = 0;
    virtual void set_frozen_state(const std::vector<Address>& addresses, bool freeze) = 0;
    virtual void show_address(const Address& address, QWidget* parent = nullptr) = 0;
    virtual void receive_at(const Address& address) = 0;
    virtual void remove_address(const Address& address) = 0;
    virtual void show_private_key(const Address& address, std::optional<std::string> password) = 0;
    virtual void sign_verify_message(const std::optional<Address>& address = std::nullopt) = 0;
    virtual void encrypt_message(const std::optional<Address>& address = std::nullopt) = 0;

    // Invoices and payment requests.
    virtual void show_invoice(const std::string& key) = 0;
    virtual void do_pay_invoice(const std::string& key) = 0;
    virtual void delete_invoice(const std::string& key) = 0;
    virtual void save_payment_request() = 0;
    virtual void delete_payment_request(const Address& address) = 0;
    virtual void export_payment_request(const Address& address) = 0;
    virtual void set_receive_address(const Address& address) = 0;
    virtual void show_request_in_receive_form(const ReceiveFormState& state) = 0;
    // The address the Receive form shows; none while its field is empty.
    virtual std::optional<Address> receive_form_address() const = 0;
    virtual QString get_request_URI(const Address& address) = 0;
    // The captions above the invoice and request lists, shown with their lists; while the
    // request list is hidden the Receive form shows its expiry chooser instead of the expiry.
    virtual void show_invoices_caption(bool shown) = 0;
    virtual void show_requests_caption(bool shown) = 0;

    // Contacts and Cash Accounts. The lists hand over the records their rows show: names and
    // addresses may repeat, so nothing else tells one contact from another.
    virtual void payto_contacts(const std::vector<Contact>& contacts) = 0;
    virtual void payto_payees(const std::vector<std::string>& payees) = 0;
    virtual void delete_contacts(const std::vector<Contact>& contacts) = 0;
    // Adds a contact, or puts it in the place of `replace`; whether it was stored.
    virtual bool set_contact(const QString& label, const QString& address,
                             const QString& typ = "address",
                             const std::optional<Contact>& replace = std::nullopt) = 0;
    virtual void new_contact_dialog() = 0;
    virtual void
    register_new_cash_account(const std::optional<Address>& address = std::nullopt) = 0;
};

} // namespace zelvar::qt
