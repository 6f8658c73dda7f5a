#pragma once
// The hooks the desktop fires. Each is declared by the code that fires it (the convention of
// zelvar/base/hooks.h); plug-ins with a desktop half implement them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/hooks.h"
#include "zelvar/chain/address.h"
#include "zelvar/payments/contacts.h"

class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QStatusBar;

namespace zelvar {
class Abstract_Wallet;
class Address;
class Transaction;
struct Coin;
namespace history {
struct TxHistory;
}
} // namespace zelvar

namespace zelvar::qt {
class MavrinGui;
class MavrinWindow;
class NetworkChoiceLayout;
class NetworkDialog;
class ScanQRTextEdit;
class ShowQRTextEdit;
class TxDialog;
class WalletWindowBase;
class HistoryList;
class UTXOList;
class SortableTreeWidgetItem;
} // namespace zelvar::qt

namespace zelvar::hooks {

// A place in the network settings that the dialog does not know (the lower-cased, trimmed
// word); a plug-in that shows it answers true.
inline Hook<bool(qt::NetworkChoiceLayout&, const std::string&)> on_network_dialog_jumpto{
    "on_network_dialog_jumpto"};
// The application object, once it is built.
inline Hook<void(qt::MavrinGui&)> init_qt{"init_qt", HookThread::main};
// A wallet window, after it joined the list of windows, and after it left it.
inline Hook<void(qt::WalletWindowBase&)> on_new_window{"on_new_window", HookThread::main};
inline Hook<void(qt::WalletWindowBase&)> on_close_window{"on_close_window", HookThread::main};
// The network dialog, each time it is shown.
inline Hook<void(qt::NetworkDialog*)> on_network_dialog{"on_network_dialog", HookThread::main};
// A new QR text box, at the end of its construction.
inline Hook<void(qt::ShowQRTextEdit*)> show_text_edit{"show_text_edit"};
inline Hook<void(qt::ScanQRTextEdit*)> scan_text_edit{"scan_text_edit"};
// The password dialog's field, its grid and the next free row, so that a plug-in can add one.
inline Hook<void(QLineEdit*, QGridLayout*, int)> password_dialog{"password_dialog"};

// A wallet window once its wallet is loaded, and its wallet when the window lets go of it.
inline Hook<void(Abstract_Wallet&, qt::MavrinWindow&)> load_wallet_window{"load_wallet",
                                                                          HookThread::main};
inline Hook<void(Abstract_Wallet&)> close_wallet_window{"close_wallet", HookThread::main};
// The window's Tools menu, for plug-in entries; its status bar, for plug-in buttons.
inline Hook<void(qt::MavrinWindow&, QMenu&)> init_menubar_tools{"init_menubar_tools",
                                                                HookThread::main};
inline Hook<void(QStatusBar&)> create_status_bar{"create_status_bar", HookThread::main};
// A text the balance line shows in brackets (empty for none), and the end of each status update.
inline Hook<std::string(qt::MavrinWindow&)> balance_label_extra{"balance_label_extra",
                                                                HookThread::main};
inline Hook<void(qt::MavrinWindow&)> window_update_status{"window_update_status", HookThread::main};

// A transaction dialog once its button lists exist, before they are laid out (a plug-in may
// insert into `buttons`), and at the end of each of its updates.
inline Hook<void(qt::TxDialog&)> transaction_dialog{"transaction_dialog", HookThread::main};
inline Hook<void(qt::TxDialog&)> transaction_dialog_update{"transaction_dialog_update",
                                                           HookThread::main};
// The wallet lists. history_list_filter: the list, the history row (none after a label edit)
// and its label; any true answer hides the row.
inline Hook<std::optional<bool>(qt::HistoryList&, const history::TxHistory*, const std::string&)>
    history_list_filter{"history_list_filter", HookThread::main};
// The history list's context menu, its row and the transaction id, before it is shown.
inline Hook<void(qt::HistoryList&, QMenu&, qt::SortableTreeWidgetItem*, const std::string&)>
    history_list_context_menu_setup{"history_list_context_menu_setup", HookThread::main};
// Each coin row before it is added, with its coin and "txid:n" name.
inline Hook<void(qt::UTXOList&, qt::SortableTreeWidgetItem&, const Coin&, const std::string&)>
    utxo_list_item_setup{"utxo_list_item_setup", HookThread::main};
// The coin list's context menu with the selected names and their flags.
inline Hook<void(qt::UTXOList&, QMenu&, const std::map<std::string, std::string>&)>
    utxo_list_context_menu_setup{"utxo_list_context_menu_setup", HookThread::main};
// The request list's context menu and the request's address.
inline Hook<void(QMenu&, const Address&)> receive_list_menu{"receive_list_menu", HookThread::main};
// The Send tab: its grid once built; the coins chosen to spend from; the spendable coins, which
// a plug-in may thin out in place; a text added to "Not enough funds"; the form's reset.
inline Hook<void(qt::MavrinWindow&, QGridLayout&)> create_send_tab{"create_send_tab",
                                                                   HookThread::main};
inline Hook<void(qt::MavrinWindow&, const std::vector<Coin>&)> on_spend_coins{"on_spend_coins",
                                                                              HookThread::main};
inline Hook<void(qt::MavrinWindow&, std::vector<Coin>&)> spendable_coin_filter{
    "spendable_coin_filter", HookThread::main};
inline Hook<std::string(qt::MavrinWindow&)> not_enough_funds_extra{"not_enough_funds_extra",
                                                                   HookThread::main};
inline Hook<void(qt::MavrinWindow&)> do_clear{"do_clear", HookThread::main};
// The wallet's password changed in the window: (window, old password, new password).
inline Hook<void(qt::MavrinWindow&, const std::optional<std::string>&,
                 const std::optional<std::string>&)>
    on_new_password{"on_new_password", HookThread::main};
// The history export dialog's button row, before the dialog runs.
inline Hook<void(qt::MavrinWindow&, QHBoxLayout&)> export_history_dialog{"export_history_dialog",
                                                                         HookThread::main};

// The send flow: a true answer stops Send before anything is read; an additional fee a plug-in
// adds to the transaction, shown in the confirmation as (its address, amount); the window's
// form of "sign_tx" (the wallet's form is hooks::sign_tx), before each signing; and the
// donation addresses of Help > Donate to Server as (description, address).
inline Hook<std::optional<bool>(qt::MavrinWindow&)> abort_send{"abort_send", HookThread::main};
inline Hook<std::optional<std::pair<Address, int64_t>>(Abstract_Wallet&, const Transaction&)>
    get_tx_extra_fee{"get_tx_extra_fee", HookThread::main};
inline Hook<void(qt::MavrinWindow&, Transaction&)> window_sign_tx{"sign_tx", HookThread::main};
inline Hook<std::optional<std::pair<std::string, Address>>(qt::MavrinWindow&)> donation_address{
    "donation_address", HookThread::main};
inline Hook<void()> close_settings_dialog{"close_settings_dialog", HookThread::main};
// The contact stored, and the one it replaced when there was one.
inline Hook<void(const Contact&, const std::optional<Contact>&)> update_contact2{"update_contact2",
                                                                                 HookThread::main};
inline Hook<void(const std::vector<Contact>&)> delete_contacts2{"delete_contacts2",
                                                                HookThread::main};

} // namespace zelvar::hooks
