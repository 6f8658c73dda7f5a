#pragma once
// The desktop window of one open wallet. It owns the tabs, the menu bar, the status bar and the
// wallet's dialogs, and it is the hub through which lists, dialogs and plug-ins reach the
// wallet, the configuration, the network, the exchange rates and the application controller.
//
// Its code is split by area: main_window.cpp (construction, loading and closing, the password
// gate, file choosers, formatting), main_window_refresh.cpp (network events and refreshes),
// main_window_menus.cpp and main_window_status.cpp (menus, status bar, search, small tools),
// and one file per later area (send form, URIs, receive tab, key dialogs, exports, contacts,
// transaction loading).

#include <any>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <QHash>
#include <QIcon>
#include <QMainWindow>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "zelvar/base/decimal.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/network/network_events.h"
#include "zelvar/payments/contacts.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar/wallet/wallet_window.h"
#include "zelvar_gui/qt/app/tabs_host.h"
#include "zelvar_gui/qt/app/wallet_window_base.h"
#include "zelvar_gui/qt/core/export_files.h"
#include "zelvar_gui/qt/core/tx_update_queue.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"
#include "zelvar_gui/qt/toolkit/qrcode_widget.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

class QAction;
class QApplication;
class QCheckBox;
class QGridLayout;
class QComboBox;
class QDialog;
class QPushButton;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QShortcut;
class QStatusBar;
class QStringListModel;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;

namespace zelvar {
class Abstract_Wallet;
class Contacts;
class FxThread;
class InvoiceStore;
class SimpleConfig;
class Transaction;
namespace paymentrequest {
class PaymentRequest;
}
} // namespace zelvar

namespace zelvar::qt {

using paymentrequest::PaymentRequest;

class AddressList;
class AmountEdit;
class FeeSlider;
class HelpLabel;
class MyLineEdit;
class PayToEdit;
class BTCAmountEdit;
class CashAccountLine;
class ButtonsLineEdit;
class Console;
class ContactList;
class HistoryList;
class InvoiceList;
class MavrinGui;
class MavrinWindow;
class NetworkView;
class PopupWidget;
class QR_Window;
class QrCameraDialog;
class RequestList;
class StatusBarButton;
class TaskThread;
class TxUpdateMgr;
class UTXOList;

// The named icon of the program's resources, loaded once; an empty icon when this build lacks
// it. GUI thread only.
const QIcon& window_icon(const QString& name);

// The extra attributes of an optional tab, and the search of every tab that has a list.
struct TabInfo {
    QIcon icon;
    QString description; // with its "&" mnemonic
    int position = -1;   // order of creation; -1 for the fixed tabs
    QString name;        // the key part of "show_{name}_tab"
    std::function<void(const QString&)> searchable_list;
};

// What the network thread may touch of a window: flags, the update queues and a guarded way
// back to the window. It is the wallet's `weak_window`, and network callbacks hold it only
// weakly; the window itself is reached only on the GUI thread.
class WindowEventSink : public WalletWindow {
  public:
    std::atomic<bool> alive{true};
    std::atomic<bool> need_update{false};
    std::atomic<bool> labels_need_update{false};
    core::TxUpdateQueue queue;
    // The wallet this window shows, for telling its events from other wallets'; compared only.
    const Abstract_Wallet* wallet = nullptr;
    // Its Cash Accounts companion, which fires the "ca_" events with itself first; compared only.
    const void* companion = nullptr;
    // Dereferenced only on the GUI thread.
    QPointer<MavrinWindow> window;
};

// The network thread's side of the event table: flags, queues, and events to re-emit on the
// GUI thread (handed to `post`). Unknown events come back as false.
bool handle_network_event(WindowEventSink& sink, const std::string& event, const EventArgs& args,
                          const std::function<void()>& post);

class MavrinWindow : public QMainWindow,
                     public MessageBoxMixin,
                     public PrintError,
                     public WalletWindowBase,
                     public WalletTabsHost,
                     public AmountFormatter {
    Q_OBJECT
  public:
    // What the window reads of the application beyond the controller; tests give fakes.
    struct Services {
        std::shared_ptr<NetworkView> network; // none offline
        std::shared_ptr<FxThread> fx;         // may be none
        // Stops the wallet in the daemon; deletes its file (whether one was removed).
        std::function<void(const std::filesystem::path&)> stop_wallet;
        std::function<bool(const std::filesystem::path&)> delete_wallet;
        // The timing seams of the window's rate limits.
        RateLimitSeams seams;
        // How long clean-up waits for the wallet's task thread.
        double task_thread_stop_seconds = 5.0;
    };

    // Throws std::logic_error when the wallet already has a window.
    MavrinWindow(MavrinGui& gui_object, std::shared_ptr<Abstract_Wallet> wallet, Services services);
    ~MavrinWindow() override;

    // --- Lifecycle and hub (the window shell) ---
    QWidget* mixin_widget() override { return this; }
    QMainWindow* widget() override { return this; }
    std::shared_ptr<Abstract_Wallet> wallet() const override { return wallet_; }
    std::shared_ptr<SimpleConfig> config() const override { return config_; }
    std::string diagnostic_name() const override;
    bool cleaned_up() const override { return cleaned_up_; }
    // The window's own rate limits (tests look at what is pending).
    const std::vector<detail::RateLimiterCore*>& rate_limiters() const { return limiters_; }
    bool is_alive() const override { return !cleaned_up_; }
    bool is_hidden() const override;
    void show_or_hide() override;
    void bring_to_top() override;
    void hide() override { QMainWindow::hide(); }
    void close() override { QMainWindow::close(); }
    void notify(const QString& message);
    QWidget* top_level_window() override;
    void push_top_level_window(QWidget* window) override;
    void pop_top_level_window(QWidget* window, bool raise_if_missing = false) override;
    void on_error(std::exception_ptr error);
    std::optional<QString> password_dialog(const QString& msg = {}, QWidget* parent = nullptr);
    std::optional<int> query_choice(const QString& msg, const QStringList& choices,
                                    bool add_cancel_button = false);
    QString getOpenFileName(const QString& title, const QString& filter = {});
    QString getSaveFileName(const QString& title, const QString& filename,
                            const QString& filter = {}) override;
    static QString static_getOpenFileName(QWidget* parent, const QString& title,
                                          const QString& filter = {},
                                          SimpleConfig* config = nullptr);
    static QString static_getSaveFileName(QWidget* parent, const QString& title,
                                          const QString& filename, const QString& filter = {},
                                          SimpleConfig* config = nullptr);
    std::filesystem::path get_wallet_folder() const override;
    QString format_amount(int64_t satoshis, bool is_diff, bool whitespaces = false) const override;
    AmountFormat amount_formatter() const override;
    QString format_amount(int64_t satoshis) const override {
        return format_amount(satoshis, false);
    }
    QString format_amount_and_units(int64_t satoshis, bool is_diff = false) const;
    QString format_fee_rate(int64_t sats_per_kb) const override;
    int get_decimal_point() const { return decimal_point; }
    QString base_unit() const override;
    void copy_to_clipboard(const QString& text, const QString& tooltip = {},
                           QWidget* widget = nullptr) override;
    void show_address(const Address& address, QWidget* parent = nullptr) override;
    void show_transaction(std::shared_ptr<const Transaction> tx,
                          const QString& tx_desc = {}) override;
    void remove_address(const Address& address) override;
    // The password gate: with a password, asks until it is right or cancelled (then
    // `on_pw_cancel` runs and the result is none); without one, none is passed at once.
    template <class F> auto with_password(F op, std::function<void()> on_pw_cancel = {}) {
        using R = std::invoke_result_t<F&, std::optional<std::string>>;
        using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
        bool cancelled = false;
        std::optional<std::string> password = ask_password_for_gate(on_pw_cancel, cancelled);
        if (cancelled)
            return std::optional<Out>{};
        if constexpr (std::is_void_v<R>) {
            op(password);
            return std::optional<Out>{true};
        } else {
            return std::optional<Out>{op(password)};
        }
    }
    // The wallet's task thread (desktop state: the core has no such field).
    TaskThread* wallet_thread() const { return wallet_thread_; }
    TxUpdateMgr* get_tx_update_mgr() const { return tx_update_mgr; }
    const std::shared_ptr<WindowEventSink>& event_sink() const { return sink_; }
    bool is_schnorr_enabled() const;
    void clean_up();

    // --- Network events and refresh ---
    void on_network(const std::string& event, const EventArgs& args);
    void on_network_qt(const QString& event, const EventArgs& args);
    void on_quotes();
    void on_history(const EventArgs& args);
    void timer_actions();
    void update_wallet();
    void update_labels() override;
    void update_tabs() override;
    void update_fiat();

    // --- Send form ---
    void spend_coins(const std::vector<std::string>& coins) override;
    void set_frozen_state(const std::vector<Address>& addresses, bool freeze) override;
    void set_frozen_coin_state(const std::vector<std::string>& coins, bool freeze) override;
    void payto_contacts(const std::vector<Contact>& contacts) override;
    void payto_payees(const std::vector<std::string>& payees) override;
    // The coins a spend may use: the chosen ones, else the spendable ones (confirmed only for
    // invoices or with "confirmed_only"), as plug-ins filter them.
    std::vector<Coin> get_coins(bool isInvoice = false);
    void set_pay_from(const std::vector<Coin>& coins);
    void redraw_from_list(const std::optional<std::vector<Coin>>& spendable = std::nullopt);
    // Flags the preview for the next tick; do_update_fee runs it now.
    void update_fee();
    void do_update_fee();
    void spend_max();
    void lock_amount(bool frozen);
    void do_clear();
    void paytomany();
    std::optional<QString> get_contact_payto(const Contact& contact) const;
    void update_completions();
    void on_toggled_opreturn(bool enabled);
    // The pay-to field's single recipient, else the wallet's dummy address.
    std::pair<int, Destination> get_payto_or_dummy() const;
    // Preview and Send start the send flow.
    void do_preview();
    void do_send(bool preview = false);
    // Links an amount field and its fiat twin through the window's exchange rates; with a fee
    // field, a fiat edit also refreshes the fee (the Send tab).
    static void connect_fields(MavrinWindow* window, BTCAmountEdit* btc_e, AmountEdit* fiat_e,
                               BTCAmountEdit* fee_e);

    // What Send reads from the form: outputs, the fee when the user fixed it, the
    // description and the coins to spend.
    struct SendTabRead {
        std::vector<PaymentOutput> outputs;
        std::optional<int64_t> fee;
        QString description;
        std::vector<Coin> coins;
    };
    // None after an error was shown.
    std::optional<SendTabRead> read_send_tab();

    // --- Signing and broadcasting ---
    void sign_tx(std::shared_ptr<Transaction> tx, std::function<void(bool)> callback,
                 std::function<void()> on_pw_cancel = {}) override;
    void sign_tx_with_password(std::shared_ptr<Transaction> tx, std::function<void(bool)> callback,
                               const std::optional<std::string>& password);
    void broadcast_transaction(std::shared_ptr<Transaction> tx, const QString& tx_desc,
                               std::function<void(bool)> callback = {}) override;

    // --- URIs and invoices ---
    void pay_to_URI(const QString& uri) override;
    // Runs on the URI parser's fetch thread; the request is for the payment the form is being
    // prepared for at this moment.
    void on_pr(std::shared_ptr<PaymentRequest> request);
    void payment_request_ok();
    void payment_request_error();
    bool prepare_for_payment_request();
    void show_pr_details(std::shared_ptr<PaymentRequest> pr);
    void donate_to_server();
    void show_invoice(const std::string& key) override;
    void do_pay_invoice(const std::string& key) override;
    void delete_invoice(const std::string& key) override;

    // --- Receive form and requests ---
    void update_receive_address_widget();
    void clear_receive_tab();
    void new_payment_request();
    void sign_payment_request(const Address& address);
    void update_receive_qr();
    void show_qr_window();
    void show_receive_tab();
    void show_send_tab();
    // Replaces a used or frozen address; at most once per 0.25 s, counted from the last run's end.
    void check_and_reset_receive_address_if_needed();
    // The requested amount; none until the form's amount field is wired.
    std::optional<int64_t> receive_amount() const;
    void receive_at(const Address& address) override;
    void set_receive_address(const Address& address) override;
    void save_payment_request() override;
    void delete_payment_request(const Address& address) override;
    QString get_request_URI(const Address& address) override;
    std::optional<Address> receive_form_address() const override;
    void show_invoices_caption(bool shown) override;
    void show_requests_caption(bool shown) override;
    void export_payment_request(const Address& address) override;
    void view_and_paste(const QString& title, const QString& msg, const QString& data) override;
    MsgBoxResult show_error(const QString& msg, QWidget* parent = nullptr,
                            const QString& title = {}, const MsgBoxOptions& options = {}) override {
        return MessageBoxMixin::show_error(msg, parent, title, options);
    }
    MsgBoxResult show_message(const QString& msg, QWidget* parent = nullptr,
                              const QString& title = {},
                              const MsgBoxOptions& options = {}) override {
        return MessageBoxMixin::show_message(msg, parent, title, options);
    }
    void show_request_in_receive_form(const ReceiveFormState& state) override;

    // --- Key and message dialogs ---
    // The gated operations take the password the gate gave; without one they run the gate.
    void show_master_public_keys();
    void show_private_key(const Address& address, std::optional<std::string> password) override;
    void sign_verify_message(const std::optional<Address>& address = std::nullopt) override;
    void encrypt_message(const std::optional<Address>& address = std::nullopt) override;
    void show_qrcode(const QString& data, const QString& title = {},
                     QWidget* parent = nullptr) override;
    std::optional<QString> get_passphrase_dialog(const QString& msg = {}, const QString& title = {},
                                                 bool permit_empty = false);
    void do_sign(QLineEdit* address_e, QPlainTextEdit* message_e, QPlainTextEdit* signature_e);
    void do_verify(QLineEdit* address_e, QPlainTextEdit* message_e, QPlainTextEdit* signature_e);
    void do_encrypt(QPlainTextEdit* message_e, QLineEdit* pubkey_e, QPlainTextEdit* encrypted_e);
    void do_decrypt(QPlainTextEdit* encrypted_e, QLineEdit* pubkey_e, QPlainTextEdit* message_e);

    // --- Exports and the label import ---
    // Behind the password gate.
    void export_privkeys_dialog(bool bip38 = false);
    void export_bip38_dialog();
    // Written readable by the owner only. Whether it was written (else a box said why).
    bool do_export_privkeys(const QString& filename, const core::PrivkeyRows& rows, bool is_csv);
    void do_export_labels();
    void do_import_labels();
    void export_history_dialog();
    // False when the export task failed (on_error showed it); a file error raises.
    bool do_export_history(const QString& filename, bool is_csv, bool download_inputs = false,
                           double timeout = 30.0, bool include_addresses = true);

    // --- Transaction loading, input data ---
    // The transaction of pasted text, each input spending a coin of the wallet carrying its
    // value; none after the box that says it could not be parsed.
    std::shared_ptr<Transaction> tx_from_text(const QString& text);
    void do_process_from_text();
    // The transaction of a ".txn" file, the name asked when empty; none after a box said why.
    std::shared_ptr<Transaction> read_tx_from_file(const QString& fileName = {});
    void read_tx_from_qrcode();
    // A finished scan: a payment URI goes to the Send tab, other text is Base43 of a
    // transaction, which is shown.
    void on_qr_result(const QString& text);
    // Asks the server off the GUI thread; the answer must be the transaction asked for.
    void do_process_from_txid(const std::string& txid = {}, QWidget* parent = nullptr,
                              const QString& tx_desc = {}) override;
    void sweep_key_dialog();
    void import_addresses();
    // Gated: the menu runs the password gate first.
    void do_import_privkey(std::optional<std::string> password);
    bool is_fetch_input_data() const override;
    void set_fetch_input_data(bool on) override;
    ExternalKeypairs& tx_external_keypairs() override { return tx_external_keypairs_; }

    // --- Contacts and Cash Accounts ---
    bool set_contact(const QString& label, const QString& address, const QString& typ = "address",
                     const std::optional<Contact>& replace = std::nullopt) override;
    // Asks, then removes exactly these records from the store.
    void delete_contacts(const std::vector<Contact>& contacts) override;
    void new_contact_dialog() override;
    // Adds a contact, or replaces `replace` with it; the contact, or none when refused.
    std::optional<Contact> set_contact2(const QString& label, const QString& address,
                                        const QString& typ = "address",
                                        const std::optional<Contact>& replace = std::nullopt);
    // (info, formatted name) of the account, or none; the Cash Accounts dialogs' resolver.
    std::optional<std::pair<cashacct::Info, std::string>> resolve_cashacct(const QString& name);
    // Fills verify_multiple_blocks and cashacct_resolver with the Cash Accounts dialogs.
    void install_cash_account_dialogs();
    // Tools > Lookup Cash Account.
    void lookup_cash_account_dialog();
    void register_new_cash_account(const std::optional<Address>& address = std::nullopt) override;
    // Registration starting with the address picker.
    void register_new_cash_account_pick();
    // None when cancelled.
    std::optional<Address> pick_address(const QString& title = {}, const QIcon& icon = {});
    void internal_plugins_dialog();
    void external_plugins_dialog();
    void hardware_wallet_support();

    // --- Menus, status bar, search and window tools ---
    void init_menubar();
    void create_status_bar();
    void update_status();
    void update_lock_icon();
    void update_cashaddr_icon();
    void toggle_cashaddr_status_bar();
    void on_update_available(bool available);
    void update_recently_visited(const std::filesystem::path& path);
    void toggle_search();
    void do_search(const QString& text);
    void toggle_tab(QWidget* tab);
    void update_console();
    void open_wallet();
    void new_wallet();
    void backup_wallet();
    void remove_wallet();
    void rebuild_history();
    void scan_beyond_gap();
    void show_about();
    void show_report_bug();
    void settings_dialog();
    void show_seed_dialog(std::optional<std::string> password = std::nullopt);
    void change_password_dialog();
    // Loads a transaction file (name ending in ".txn").
    void do_process_from_file(const QString& path = {});

    // --- Hub fields ---
    MavrinGui* gui_object() const override { return gui_object_; }
    std::shared_ptr<FxThread> fx() const override { return fx_; }
    WindowSignals* window_signals() override { return window_signals_; }
    std::shared_ptr<NetworkView> network;
    std::shared_ptr<InvoiceStore> invoices;
    std::shared_ptr<Contacts> contacts;
    QSystemTrayIcon* tray = nullptr;
    QApplication* app = nullptr;
    std::shared_ptr<PaymentRequest> payment_request;
    QPointer<QR_Window> qr_window;
    bool not_enough_funds = false;
    bool op_return_toolong = false;
    bool require_fee_update = false;
    std::optional<QString> force_use_single_change_addr;
    // Set by Preferences when a change applies only after a restart.
    bool need_restart = false;
    TxUpdateMgr* tx_update_mgr = nullptr;
    int decimal_point = 8;
    int num_zeros = 0;
    QStringListModel* completions = nullptr;
    // (address, name, validated) of the configured OpenAlias, once resolved.
    std::optional<std::tuple<Address, std::string, bool>> alias_info;

    // The Send tab.
    PayToEdit* payto_e = nullptr;
    HelpLabel* payto_label = nullptr;
    MyLineEdit* message_e = nullptr;
    MyLineEdit* message_opreturn_e = nullptr;
    QCheckBox* opreturn_rawhex_cb = nullptr;
    HelpLabel* opreturn_label = nullptr;
    QLabel* from_label = nullptr;
    MyTreeWidget* from_list = nullptr;
    std::vector<Coin> pay_from;
    BTCAmountEdit* amount_e = nullptr;
    AmountEdit* fiat_send_e = nullptr;
    QPushButton* max_button = nullptr;
    QHBoxLayout* send_tab_extra_plugin_controls_hbox = nullptr;
    FeeSlider* fee_slider = nullptr;
    HelpLabel* fee_custom_lbl = nullptr;
    BTCAmountEdit* fee_e = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* preview_button = nullptr;
    QPushButton* send_button = nullptr;
    QLabel* invoices_label = nullptr;
    // Verifies the blocks of Cash Account numbers behind a waiting dialog; how many
    // registrations were newly verified, none when cancelled or failed. Set by the Cash
    // Accounts dialogs; empty means none.
    std::function<std::optional<int>(const std::vector<int>& numbers, QWidget* parent)>
        verify_multiple_blocks;
    // Fetches, verifies and lets the user choose a Cash Account: (info, formatted name), or none
    // after the resolver showed why. Set by the Cash Accounts dialogs; empty means none.
    std::function<std::optional<std::pair<cashacct::Info, std::string>>(const QString& name,
                                                                        QWidget* parent)>
        cashacct_resolver;
    // The open plug-in dialogs, raised by a second request.
    QPointer<QDialog> internal_plugins_dialog_;
    QPointer<QDialog> external_plugins_dialog_;
    // The Receive tab
    std::optional<Address> receive_address;
    ButtonsLineEdit* receive_address_e = nullptr;
    CashAccountLine* cash_account_e = nullptr;
    QLineEdit* receive_message_e = nullptr;
    QLineEdit* receive_opreturn_e = nullptr;
    BTCAmountEdit* receive_amount_e = nullptr;
    AmountEdit* fiat_receive_e = nullptr;
    QCheckBox* receive_opreturn_rawhex_cb = nullptr;
    QLabel* receive_opreturn_label = nullptr;
    QComboBox* expires_combo = nullptr;
    QLineEdit* expires_label = nullptr;
    QPushButton* save_request_button = nullptr;
    QPushButton* new_request_button = nullptr;
    QRCodeWidget* receive_qr = nullptr;
    QLabel* receive_requests_label = nullptr;

    QTabWidget* tabs = nullptr;
    HistoryList* history_list = nullptr;
    AddressList* address_list = nullptr;
    UTXOList* utxo_list = nullptr;
    ContactList* contact_list = nullptr;
    InvoiceList* invoice_list = nullptr;
    RequestList* request_list = nullptr;
    Console* console = nullptr;
    QWidget* send_tab = nullptr;
    QWidget* receive_tab = nullptr;
    QWidget* addresses_tab = nullptr;
    QWidget* utxo_tab = nullptr;
    QWidget* contacts_tab = nullptr;
    QWidget* converter_tab = nullptr;
    QWidget* console_tab = nullptr;
    QHash<QWidget*, TabInfo> tab_info;

    QLabel* balance_label = nullptr;
    QLineEdit* search_box = nullptr;
    StatusBarButton* update_available_button = nullptr;
    StatusBarButton* password_button = nullptr;
    StatusBarButton* addr_converter_button = nullptr;
    StatusBarButton* preferences_button = nullptr;
    StatusBarButton* seed_button = nullptr;
    StatusBarButton* status_button = nullptr;

    QAction* password_menu = nullptr;
    QAction* seed_menu = nullptr;
    QAction* import_privkey_menu = nullptr;
    QAction* import_address_menu = nullptr;
    QMenu* export_menu = nullptr;
    QAction* rebuild_history_action = nullptr;
    QMenu* recently_visited_menu = nullptr;
    QMenu* raw_transaction_menu = nullptr;
    // The View menu's entry of each optional tab.
    QHash<QWidget*, QAction*> tab_toggle_actions;
    // The actions of the later areas, disabled until they are connected.
    std::map<std::string, QAction*> pending_actions;

  signals:
    void network_signal(const QString& event, const zelvar::EventArgs& args);
    void history_updated_signal();
    void labels_updated_signal();
    void ca_address_default_changed_signal(const zelvar::cashacct::Info& info);
    void on_timer_signal();
    void alias_received_signal();
    void payment_request_ok_signal();
    void payment_request_error_signal();
    void new_fx_quotes_signal();
    void new_fx_history_signal();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // Shell
    void build_tabs();
    // Send tab
    QWidget* create_send_tab();
    void entry_changed();
    void reset_max();
    void from_list_menu(const QPoint& position);
    // The last preview's size error text of a raw script, and its rate for the fee row.
    std::string op_return_toolong_text_;
    std::optional<Decimal> last_fee_rate_;
    // The slider, or the custom rate's label showing the last preview's rate (else the
    // configured one).
    void lay_out_fee_row();
    QWidget* add_optional_tab(QWidget* tab, const QIcon& icon, const QString& description,
                              const QString& name, bool default_shown);
    void setup_shortcuts();
    void load_wallet();
    void watching_only_changed();
    void update_buttons_on_seed();
    void restore_geometry();
    void fetch_alias();
    void check_testnet_master_key();
    void clean_up_steps();
    std::optional<std::string> ask_password_for_gate(const std::function<void()>& on_pw_cancel,
                                                     bool& cancelled);

    // Refresh
    void do_update_tabs();
    void do_update_labels();
    void do_on_fx_quotes();
    void do_on_fx_history();
    // An own Cash Account registration shows a tab the user never chose to hide.
    void show_tab_for_registration(QWidget* tab);
    void register_network_callbacks();
    void unregister_network_callbacks();

    // Menus and status
    QMenu* build_file_menu();
    QMenu* build_wallet_menu();
    QMenu* build_view_menu();
    QMenu* build_tools_menu();
    QMenu* build_help_menu();
    QAction* pending(QMenu* menu, const std::string& key, const QString& text);
    void rebuild_recent_menu(const std::vector<std::string>& recent);
    void set_tab_toggle_text(QWidget* tab);
    QWidget* build_converter_tab();
    void connect_key_dialog_actions();
    QWidget* create_receive_tab();
    // The OP_RETURN text of the form and whether it is raw hex; none when hidden or empty.
    std::optional<std::pair<std::string, bool>> receive_op_return() const;
    void do_check_and_reset_receive_address();
    void connect_export_actions();
    void connect_tx_loading_actions();
    // Enables the pending menu entries of `entries` and connects them.
    void connect_pending(const std::vector<std::pair<const char*, std::function<void()>>>& entries);
    // Steps after the sweep dialog: the keys' coins and key pairs into the Send form.
    void sweep_keys(const QString& keys_text, const QString& destination);
    void do_import(const QString& title, const QString& msg,
                   const std::function<std::string(const std::string&)>& import_one);
    void connect_send_flow_actions();
    // The send flow once the pay-to field's names are resolved.
    void do_send_resolved(bool preview);
    // Whether the form holds a payment request or is waiting for one.
    bool holds_payment_request() const;
    // A request that could not be fetched or whose check failed to run: the waiting form is
    // cleared and the failure shown.
    void drop_failed_request(std::exception_ptr failure);
    // On the fetch thread: verifies a fetched request and hands it to the window on the GUI
    // thread, unless the form has moved on to another payment since `generation` began.
    static void verify_and_deliver(QPointer<MavrinWindow> window,
                                   std::shared_ptr<Contacts> contacts,
                                   std::shared_ptr<PaymentRequest> pr,
                                   std::shared_ptr<const uint64_t> generation);
    // Verifies a stored invoice on the wallet's task thread (a signed one may need a DNS
    // look-up), then, on the GUI thread, updates the invoice with the outcome and calls `then`
    // with it. A check that fails to run counts as a failed one, its text as the error.
    void verify_invoice(std::shared_ptr<PaymentRequest> pr,
                        std::function<void(MavrinWindow&, bool ok)> then);
    // Whether the window has no network; then the controller's offline warning was shown.
    bool warn_if_offline(QWidget* parent);
    void process_open(const QString& path);

    MavrinGui* gui_object_;
    std::shared_ptr<FxThread> fx_;
    // Address text → (WIF key, compressed) of swept foreign keys.
    ExternalKeypairs tx_external_keypairs_;
    // The spend shapes (core::spend_shape) of the transactions Send and Preview built from a
    // sweep's form: only these are signed with the swept keys.
    std::set<std::string> sweep_shapes_;
    // Re-emits the window's signals for the lists and dialogs; a child of the window.
    WindowSignals* window_signals_ = nullptr;
    std::shared_ptr<Abstract_Wallet> wallet_;
    std::shared_ptr<SimpleConfig> config_;
    Services services_;
    std::shared_ptr<WindowEventSink> sink_;
    EventCallback network_callback_;
    EventCallback fx_quotes_callback_;
    EventCallback fx_history_callback_;
    bool cleaned_up_ = false;
    bool shown_once_ = false;
    bool close_after_console_run_ = false;
    std::vector<QPointer<QWidget>> tl_windows_;
    std::vector<QPointer<QWidget>> tx_dialogs_;
    QPointer<TaskThread> wallet_thread_;
    // Counts the payments the Send form was given (URIs, invoices, clears). A request fetched or
    // verified for an earlier one arrives too late and is dropped, so that the form never pays
    // a recipient it no longer shows.
    std::atomic<uint64_t> payment_generation_{0};
    std::vector<QShortcut*> shortcuts_;
    std::vector<QMetaObject::Connection> gui_connections_;
    QWidget* search_spacer_ = nullptr;
    QPointer<PopupWidget> update_popup_;
    // The camera dialog of From QR Code while it is open.
    QPointer<QrCameraDialog> qr_camera_dialog_;

    // Rate limits: the full refresh is one per second for all windows together.
    static ClassRateLimited<MavrinWindow, void()>& update_tabs_limiter();
    RateLimited<void()> update_labels_limiter_;
    RateLimited<void()> fx_quotes_limiter_;
    RateLimited<void()> fx_history_limiter_;
    // One per amount field and fiat twin (Send, Receive): writes the twin again at a new rate.
    std::vector<std::function<void()>> fiat_twin_refreshers_;
    RateLimited<void()> check_receive_address_limiter_;
    std::vector<detail::RateLimiterCore*> limiters_;

    void connect_prefs_contact_actions();

    friend class TxUpdateMgr;
    friend class SettingsDialog;
};

} // namespace zelvar::qt

Q_DECLARE_METATYPE(std::any)
