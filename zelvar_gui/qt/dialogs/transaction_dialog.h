#pragma once
// The window that shows one transaction, the wallet's or not, signed or not: id, description,
// status, date, amount, size and fee, the inputs and outputs as clickable text, and the actions
// Freeze/Unfreeze, Sign, Broadcast, Copy, QR code and Save. Free-standing and non-modal; the
// process keeps every open one in `dialogs()` until it closes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QTextBrowser>

#include "zelvar/base/util.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/network/network_events.h"
#include "zelvar_gui/qt/core/tx_panes.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/rate_limited.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTextDocument;

namespace zelvar {
class Abstract_Wallet;
}

namespace zelvar::qt {

class WalletTabsHost;
class TxDialog;

// Starts and cancels a transaction's background input fetch. The dialog's callbacks may run
// on any thread.
class TxInputFetcher {
  public:
    virtual ~TxInputFetcher() = default;
    // True when a fetch started.
    virtual bool fetch(Transaction& tx, const std::shared_ptr<Abstract_Wallet>& wallet,
                       Transaction::FetchDone done, Transaction::FetchProgress progress, bool force,
                       bool use_network) = 0;
    virtual bool cancel(Transaction& tx) = 0;
};

// The transaction's own fetch over the wallet.
std::shared_ptr<TxInputFetcher> default_input_fetcher();

// What tests replace: the fetch, the clock and timers, and the hand-over of a Cash Accounts
// registration to the wallet's companion.
struct TxDialogSeams {
    std::shared_ptr<TxInputFetcher> fetcher; // empty: default_input_fetcher()
    Clock clock;                             // seconds; empty: monotonic
    Scheduler scheduler;                     // empty: a single-shot timer of the dialog
    // (txid, height, registration, complete); empty: add_ext_tx / add_ext_incomplete_tx.
    std::function<void(const std::string&, int, const ScriptOutputPtr&, bool)> cashacct_handover;
};

enum class FreezeOp { Freeze, Unfreeze };

// The read-only, monospace pane of inputs or outputs; its context menu is built by the dialog
// from the anchor under the mouse.
class TxPaneView : public TextBrowserKeyboardFocusFilter {
    Q_OBJECT
  public:
    TxPaneView(TxDialog& dialog, QWidget* parent = nullptr);
    // Renders the lines into a fresh document (text and char formats, never markup).
    void set_lines(const std::vector<PaneLine>& lines);
    // The anchor ("input N" / "output N") of the line nearest a viewport position; empty
    // before the panes are drawn.
    QString anchor_at(const QPoint& pos) const;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    TxDialog& dialog_;
    QPointer<QTextDocument> document_;
    std::vector<QString> anchors_;
};

class TxDialog : public QDialog, public MessageBoxMixin {
    Q_OBJECT
  public:
    static constexpr double BROADCAST_COOLDOWN_SECS = 5.0;

    TxDialog(const Transaction& tx, WalletTabsHost* parent, const QString& desc = {},
             bool prompt_if_unsaved = false, TxDialogSeams seams = {});
    ~TxDialog() override;

    QWidget* mixin_widget() override { return this; }

    // Refreshes labels and buttons, and the panes when what they show changed; nothing once
    // closed.
    void update();

    // The actions.
    void do_broadcast();
    void sign();
    void save();
    void show_qr();
    void do_freeze_unfreeze();
    void copy_raw_hex();

    void reject() override;

    // The context menu of a pane line ("input N" / "output N"), into `menu`.
    void build_context_menu(QMenu& menu, const QString& anchor, QTextBrowser* pane);
    // Opens what a link points to: an address's dialog or a transaction.
    void on_link(const QString& target);

    // Read by plug-ins and tests.
    std::shared_ptr<Transaction> tx;
    std::weak_ptr<Abstract_Wallet> wallet;
    // Freeze, Sign, Broadcast, Close; the transaction_dialog hook may insert before layout.
    std::vector<QPushButton*> buttons;
    // Copy, QR, Save.
    std::vector<QPushButton*> sharing_buttons;
    bool prompt_if_unsaved = false;
    bool saved = false;

    QPushButton* freeze_button() const { return freeze_button_; }
    QPushButton* sign_button() const { return sign_button_; }
    QPushButton* broadcast_button() const { return broadcast_button_; }
    QPushButton* save_button() const { return save_button_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* desc_label() const { return tx_desc_; }
    QLabel* date_label() const { return date_label_; }
    QLabel* amount_label() const { return amount_label_; }
    QLabel* size_label() const { return size_label_; }
    QLabel* fee_label() const { return fee_label_; }
    QLineEdit* tx_hash_edit() const { return tx_hash_e_; }
    QCheckBox* download_input_data_checkbox() const { return dl_input_chk_; }
    TxPaneView* inputs_pane() const { return i_text_; }
    TxPaneView* outputs_pane() const { return o_text_; }
    bool is_closed() const { return closed_; }
    const std::optional<std::string>& tx_hash() const { return tx_hash_; }
    std::optional<int> download_percent() const { return download_pct_; }
    int pane_redraws() const { return pane_redraws_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build_widgets(const QString& lock_time_text);
    void lay_out_buttons(class QVBoxLayout* vbox);
    void connect_window_signals();
    void disconnect_all();
    std::shared_ptr<Abstract_Wallet> locked_wallet() const { return wallet.lock(); }
    WalletTabsHost* host() const;
    void cleanup();
    // The window's top-level stack, counted so that closing removes every entry left.
    void push_on_host();
    void pop_from_host();

    // update's steps.
    void update_freeze_button(const std::vector<std::string>& coins, int status_enum);
    std::optional<int64_t> compute_fee(const std::optional<int64_t>& info_fee) const;
    void update_status_line(const QString& status);
    void redraw_panes_if_changed();
    void draw_panes();
    std::vector<TxOutput> outputs_for_display();

    // The input-data download.
    void start_fetch(bool force);
    void on_fetch_done(unsigned generation);
    // The window has handed the transaction back: what waited for it runs.
    void end_signing(bool update_now);
    void throttled_update_slot();
    void on_download_toggled(bool on);

    // Signals of the window.
    void on_history_or_labels();
    void on_network(const QString& event, const zelvar::EventArgs& args);

    void copy_with_tooltip(const QString& text);
    void open_in_explorer(const QString& target);

    // A host that is a QObject (the window) is watched; other hosts (tests) outlive the dialog.
    QPointer<QObject> host_object_;
    bool host_is_qobject_ = false;
    WalletTabsHost* host_ = nullptr;
    QString desc_;
    std::optional<std::string> tx_hash_;
    std::optional<int> tx_height_;
    std::optional<std::string> block_hash_;
    double last_broadcast_time_ = 0;
    std::optional<int> download_pct_;
    bool closed_ = false;
    int pushed_ = 0;
    TxDialogSeams seams_;
    std::shared_ptr<TxInputFetcher> fetcher_;

    // The coins the Freeze button acts on, and how.
    std::vector<std::string> freeze_coins_;
    FreezeOp freeze_op_ = FreezeOp::Freeze;

    // The fetch: each start makes a new generation, whose completion alone is handled.
    unsigned fetch_generation_ = 0;
    int fetch_attempts_ = 0;

    // While the window's task thread signs the transaction, the dialog does not read it: its
    // updates and the end of a fetch wait until the signing ends.
    bool signing_ = false;
    bool update_while_signing_ = false;
    std::optional<unsigned> fetch_done_while_signing_;

    // What the panes were last drawn from.
    std::string pane_key_;
    int pane_redraws_ = 0;
    // Registrations (by output index) already given to the companion, and whether complete.
    std::map<size_t, bool> ca_handed_;

    RateLimited<void()> throttled_update_;
    std::vector<QMetaObject::Connection> connections_;

    QLineEdit* tx_hash_e_ = nullptr;
    QLabel* tx_desc_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* date_label_ = nullptr;
    QLabel* amount_label_ = nullptr;
    QLabel* size_label_ = nullptr;
    QLabel* fee_label_ = nullptr;
    QLabel* inputs_header_ = nullptr;
    QLabel* outputs_header_ = nullptr;
    QLabel* schnorr_legend_ = nullptr;
    QLabel* recv_legend_ = nullptr;
    QLabel* change_legend_ = nullptr;
    QCheckBox* dl_input_chk_ = nullptr;
    TxPaneView* i_text_ = nullptr;
    TxPaneView* o_text_ = nullptr;
    QPushButton* freeze_button_ = nullptr;
    QPushButton* sign_button_ = nullptr;
    QPushButton* broadcast_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* qr_button_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;

    friend class TxPaneView;
};

// Builds the dialog, keeps it in `dialogs()`, shows it and returns it.
TxDialog* show_transaction(const Transaction& tx, WalletTabsHost* parent, const QString& desc = {},
                           bool prompt_if_unsaved = false);

} // namespace zelvar::qt
