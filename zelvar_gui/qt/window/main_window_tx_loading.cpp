// The window's Tools > Load Transaction entries (text, ".txn" file, QR code, the server), the
// sweep of outside private keys into the Send form, and the imports of addresses and keys.

#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QTabWidget>

#include "zelvar/base/json_depth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/network/network.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/app/application.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/core/tx_loading.h"
#include "zelvar_gui/qt/dialogs/bip38_importer.h"
#include "zelvar_gui/qt/dialogs/sweep_dialog.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/qr_camera.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/window/amount_edit.h"
#include "zelvar_gui/qt/window/main_window.h"
#include "zelvar_gui/qt/window/payto_edit.h"

namespace zelvar::qt {

namespace {

// The separator goes only between items: one line comes back unchanged, and an empty list gives an
// empty string.
QString joined(const std::vector<std::string>& lines, const QString& separator) {
    QStringList list;
    for (const std::string& line : lines)
        list << qstr(line);
    return list.join(separator);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Loading

std::shared_ptr<Transaction> MavrinWindow::tx_from_text(const QString& text) {
    try {
        // The loader also receives the wallet's spendable coins. If it throws, the user is told
        // here and null is returned, so callers only test the pointer and need no message of their
        // own.
        return core::load_transaction(sstr(text), is_schnorr_enabled(),
                                      wallet_->get_spendable_coins(std::nullopt, *config_));
    } catch (const std::exception&) {
        // The exact reason goes to the log, while the dialog shows only a general message.
        print_error("tx_from_text:", describe_current_exception()); // verbose mode only
        show_critical(qtr("Zelvar was unable to parse your transaction"));
        return nullptr;
    }
}

void MavrinWindow::do_process_from_text() {
    const std::optional<QString> text = text_dialog(
        this, qtr("Input raw transaction"), qtr("Transaction:"), qtr("Load transaction"), {});
    // A dismissed dialog and an empty text both end here without a message.
    if (!text || text->isEmpty())
        return;
    if (std::shared_ptr<Transaction> tx = tx_from_text(*text))
        show_transaction(tx);
}

std::shared_ptr<Transaction> MavrinWindow::read_tx_from_file(const QString& fileName) {
    QString name = fileName;
    // An empty name means that no file was chosen yet, which is the case for the menu entry.
    // Cancelling the file chooser returns null silently.
    if (name.isEmpty()) {
        name = getOpenFileName(qtr("Select your transaction file"), "*.txn");
        if (name.isEmpty())
            return nullptr;
    }
    QString text;
    try {
        QFile file(name);
        // Throwing sends an open failure to the same catch as a parse failure, so both give one
        // kind of message.
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(sstr(file.errorString()));
        text = QString::fromUtf8(file.readAll()).trimmed();
        // The parsed value is not used. The call matters for the exception it can throw, which
        // stops the file here with the file error message instead of passing its text to
        // tx_from_text.
        parse_outside_json(sstr(text));
    } catch (const std::exception& e) {
        show_critical(qtr("Zelvar was unable to open your transaction file") + "\n" +
                          qstr(e.what()),
                      nullptr, qtr("Unable to read file or no transaction found"));
        return nullptr;
    }
    return tx_from_text(text);
}

void MavrinWindow::do_process_from_file(const QString& path) {
    if (std::shared_ptr<Transaction> tx = read_tx_from_file(path))
        show_transaction(tx);
}

void MavrinWindow::read_tx_from_qrcode() {
    // The check for a usable reader is made only while there is no camera dialog yet; an existing
    // one is used without asking again.
    if (!qr_camera_dialog_ && gui_object_->warn_if_cant_import_qrreader(this))
        return;
    run_qr_scan(
        this, top_level_window(), qr_camera_dialog_, qstr(config_->get_video_device()),
        "read_tx_from_qrcode:",
        [this](const QString& result) {
            // An empty result means nothing was scanned, so it is ignored without a message.
            if (!result.isEmpty())
                on_qr_result(result);
        },
        [this](const QString& error) { show_error(error); });
}

// Sorts a scanned code into one of two kinds: text with the CashAddr prefix goes to pay_to_URI,
// and anything else is treated as a base 43 encoded transaction.
void MavrinWindow::on_qr_result(const QString& text) {
    // Only the comparison is in lower case. If the prefix is "bitcoincash", a code starting with
    // "BITCOINCASH:" matches too, and pay_to_URI receives the text as scanned.
    if (text.toLower().startsWith(qstr(net().CASHADDR_PREFIX) + ":")) {
        pay_to_URI(text);
        return;
    }
    std::string hex;
    try {
        // The decoded bytes are turned into hex because tx_from_text takes text. A decode without
        // a value becomes an empty string and still goes through tx_from_text; an exception is
        // shown and ends the attempt.
        const std::optional<bytes> raw = base_decode(sstr(text), std::nullopt, 43);
        hex = raw ? bh2u(*raw) : std::string();
    } catch (const std::exception& e) {
        show_error(qstr(e.what()));
        return;
    }
    if (std::shared_ptr<Transaction> tx = tx_from_text(qstr(hex)))
        show_transaction(tx);
}

// Gets an ID, from the caller or by asking, fetches the raw transaction on a worker, then parses
// and shows it in the completion callback. An empty txid brings up the prompt, and a null parent
// makes this window the owner of the dialogs.
void MavrinWindow::do_process_from_txid(const std::string& txid, QWidget* parent,
                                        const QString& tx_desc) {
    QWidget* const owner = parent ? parent : this;
    if (gui_object_->warn_if_no_network(owner))
        return;
    std::string id = txid;
    if (id.empty()) {
        bool ok = false;
        const QString text =
            QInputDialog::getText(owner, qtr("Lookup transaction"), qtr("Transaction ID") + ":",
                                  QLineEdit::Normal, {}, &ok);
        if (!ok || text.trimmed().isEmpty())
            return;
        id = sstr(text.trimmed());
    }
    // The shared pointer is copied into the worker, so the network object stays alive for the
    // whole request even if other owners release it.
    const std::shared_ptr<Network> network_ = gui_object_->daemon().network();
    if (!network_)
        return;
    // Read before the wait, so the answer is parsed with the setting in force when the lookup
    // started.
    const bool schnorr = is_schnorr_enabled();
    // The window or the calling dialog may be closed during the wait. A QPointer becomes null when
    // its widget is destroyed, so the callbacks can test it before use.
    QPointer<MavrinWindow> self(this);
    QPointer<QWidget> where(owner);
    // Shared by all three failure paths: a server refusal, a parse error and an exception in the
    // worker. The message falls back to the main window if the original owner is gone, and is
    // dropped if the window is gone too.
    auto fail = [self, where](const QString& why) {
        if (self)
            self->show_message(qtr("Error retrieving transaction") + ":\n" + why,
                               where ? where.data() : self.data());
    };
    // The server may take its time: the wait belongs on a worker, not on every window.
    new WaitingDialog(
        owner, qtr("Retrieving transaction, please wait..."),
        [network_, id] { return network_->get_raw_tx_for_txid(id, 10.0); },
        [self, fail, id, schnorr, tx_desc](std::pair<bool, std::string> answer) {
            if (!self)
                return;
            // The second member has two meanings: the error text when the first is false, and the
            // raw transaction when it is true.
            if (!answer.first) {
                fail(qstr(answer.second));
                return;
            }
            std::shared_ptr<Transaction> tx;
            try {
                // Takes the requested ID along with the server's answer. If it throws, the reason
                // is shown and no transaction window opens.
                tx = core::fetched_transaction(answer.second, id, schnorr);
            } catch (const std::exception& e) {
                fail(qstr(e.what()));
                return;
            }
            self->show_transaction(tx, tx_desc);
        },
        [fail](const CapturedFailure& failure) { fail(qstr(failure.what)); });
}

// ---------------------------------------------------------------------------------------------
// Sweeping

void MavrinWindow::sweep_key_dialog() {
    // The destination choices are tried in order: unused addresses, then receiving ones, then any
    // address of the wallet. Later lists are used only when the earlier ones are empty, and with
    // none at all the sweep is refused.
    std::vector<Address> addresses = wallet_->get_unused_addresses();
    if (addresses.empty())
        addresses = wallet_->get_receiving_addresses();
    if (addresses.empty())
        addresses = wallet_->get_addresses();
    if (addresses.empty()) {
        show_warning(qtr("Wallet has no address to sweep to"));
        return;
    }
    SweepDialog d(this, addresses, is_bip38_available());
    if (d.exec() != QDialog::Accepted)
        return;
    sweep_keys(d.keys_text(), d.destination_text());
}

void MavrinWindow::sweep_keys(const QString& keys_text, const QString& destination) {
    // The Send form is cleared before the keys are examined, so its former contents are lost even
    // when the sweep stops at a later step.
    do_clear();
    std::optional<std::vector<std::string>> keys =
        keystore::get_private_keys(sstr(keys_text), /*allow_bip38=*/true);
    // Text that does not yield private keys ends the sweep without a message.
    if (!keys)
        return;
    // All encrypted keys are collected first so that one importer dialog can handle them together.
    std::vector<std::string> encrypted;
    for (const std::string& key : *keys)
        if (Bip38Key::isBip38(key))
            encrypted.push_back(key);
    if (!encrypted.empty()) {
        try {
            Bip38Importer importer(encrypted, top_level_window());
            importer.exec();
            const Bip38DecodedKeys& decoded = importer.decoded_keys();
            if (decoded.empty()) {
                show_message(qtr("User cancelled"));
                return;
            }
            // Replaces each decoded key in place and leaves the others alone: from A, B, C with
            // only B encrypted, the list becomes A, decoded B, C. Order and count do not change.
            for (std::string& key : *keys)
                if (auto it = decoded.find(key); it != decoded.end())
                    key = it->second.first;
        } catch (const std::exception& e) {
            show_message(qstr(e.what()));
            return;
        }
    }
    const std::shared_ptr<Network> network_ = gui_object_->daemon().network();
    if (!network_) {
        gui_object_->warn_if_no_network(this);
        return;
    }
    // The window can close while the server is being asked, so both callbacks test this pointer
    // before touching any member.
    QPointer<MavrinWindow> self(this);
    // One server question per key and kind: never on the GUI thread.
    new WaitingDialog(
        this, qtr("Please wait..."),
        [network_, keys = std::move(*keys)] {
            // The worker has its own key list and network pointer and calls a static function, so
            // it does not touch the window or its widgets. The outer list has been moved from and
            // must not be read again.
            return Abstract_Wallet::sweep_preparations(keys, *network_);
        },
        [self, destination](std::pair<std::vector<TxInput>, KeyPairMap> found) {
            if (!self)
                return;
            const std::vector<Coin> coins = core::sweep_coins(found.first);
            // Having no coins to sweep is a normal outcome, so it gets a message and the Send form
            // is left empty.
            if (coins.empty()) {
                self->show_message(qtr("No inputs found. (Note that inputs need to be confirmed)"));
                return;
            }
            // The swept coins are locked by keys outside this wallet, so their key pairs are kept
            // on the window for the transaction being prepared.
            self->tx_external_keypairs_ = core::swept_keypairs(found.second);
            self->payto_e->setText(destination);
            // The coin selection has to be in place before spend_max, so that the maximum is
            // worked out from the swept coins and not from the wallet's own.
            self->set_pay_from(coins);
            self->tabs->setCurrentWidget(self->send_tab);
            self->spend_max();
            // Recipient and amount are frozen only after both have been filled in, which keeps the
            // prepared sweep from being edited.
            self->payto_e->setFrozen(true);
            self->amount_e->setFrozen(true);
            // Called after tx_external_keypairs_ is set, so the refresh already sees the outside
            // keys.
            if (self->wallet_->is_watching_only())
                self->watching_only_changed();
        },
        [self](const CapturedFailure& failure) {
            if (self)
                self->show_message(qstr(failure.what));
        });
}

// ---------------------------------------------------------------------------------------------
// Imports

void MavrinWindow::do_import(const QString& title, const QString& msg,
                             const std::function<std::string(const std::string&)>& import_one) {
    const std::optional<QString> text =
        text_dialog(this, title, msg + " :", qtr("Import"), {}, /*allow_multi=*/true);
    if (!text)
        return;
    // import_one is called for the pieces of the entered text and gives back the text to list as
    // added. The tally separates added from failed pieces, so one run can show both messages
    // below.
    const core::ImportTally tally = core::import_pieces(sstr(*text), import_one);
    if (!tally.added.empty())
        show_message(qtr("The following addresses were added") + ":\n" + joined(tally.added, "\n"));
    if (!tally.failed.empty()) {
        MsgBoxOptions options;
        // The failed pieces appear in the message itself, while the reasons go into the details,
        // separated by blank lines.
        options.detail_text = joined(tally.errors, "\n\n");
        show_warning(qtr("The following could not be imported") + ":\n" +
                         joined(tally.failed, "\n"),
                     nullptr, {}, options);
    }
    // These refreshes run whatever the tally holds, including when no piece was added.
    address_list->update();
    history_list->update();
    emit history_updated_signal();
}

void MavrinWindow::import_addresses() {
    if (!wallet_->can_import_address())
        return;
    // The cast gives access to import_address on the concrete wallet class. A wallet of another
    // class ends the import silently.
    auto* wallet = dynamic_cast<ImportedAddressWallet*>(wallet_.get());
    if (!wallet)
        return;
    // The callback returns the piece when the wallet accepts it and an empty string when it does
    // not; a malformed address leaves through an exception from Address::from_string. The raw
    // pointer is enough because do_import is finished with the callback when it returns.
    do_import(qtr("Import addresses"), qtr("Enter addresses"), [wallet](const std::string& piece) {
        return wallet->import_address(Address::from_string(piece)) ? piece : std::string();
    });
}

// Expects the password to have been obtained already, as the menu entry does through
// with_password. It is captured by value and used for each key in the text.
void MavrinWindow::do_import_privkey(std::optional<std::string> password) {
    if (!wallet_->can_import_privkey())
        return;
    auto* wallet = dynamic_cast<ImportedPrivkeyWallet*>(wallet_.get());
    if (!wallet)
        return;
    // Read once, so the prompt and the handling of the keys agree on whether BIP38 keys are
    // accepted.
    const bool bip38 = is_bip38_available();
    QString msg = qtr("Enter private keys");
    if (bip38)
        msg += " " + qtr("or BIP38 keys");
    do_import(qtr("Import private keys"), msg,
              [this, wallet, bip38, password](const std::string& piece) {
                  std::string key = piece;
                  // Here each encrypted key opens its own importer when its turn comes, unlike
                  // sweep_keys, which hands them all to one dialog. The list therefore always has
                  // one entry, and the count is switched off.
                  if (bip38 && Bip38Key::isBip38(piece)) {
                      Bip38ImporterOptions options;
                      options.show_count = false;
                      options.message =
                          qtr("A BIP38 key was specified, please enter a password to decrypt it");
                      Bip38Importer importer({piece}, top_level_window(), options);
                      importer.exec();
                      auto it = importer.decoded_keys().find(piece);
                      // Cancelling raises an exception instead of returning, so import_pieces gets
                      // a reason for this key and the encrypted text never reaches
                      // import_private_key.
                      if (it == importer.decoded_keys().end())
                          throw Error(_("User cancelled"));
                      key = it->second.first;
                  }
                  return wallet->import_private_key(key, password);
              });
}

// ---------------------------------------------------------------------------------------------
// Menu entries

void MavrinWindow::connect_tx_loading_actions() {
    // Binds the handlers to menu entries by name. The load entries rely on default arguments:
    // do_process_from_file without a path opens the file chooser, and do_process_from_txid without
    // an ID asks for one.
    connect_pending({
        {"load_file", [this] { do_process_from_file(); }},
        {"load_text", [this] { do_process_from_text(); }},
        {"load_blockchain", [this] { do_process_from_txid(); }},
        {"load_qr", [this] { read_tx_from_qrcode(); }},
        {"sweep", [this] { sweep_key_dialog(); }},
        {"import_addresses", [this] { import_addresses(); }},
        {"import_privkey",
         [this] {
             // The password is asked for before the key dialog opens, and do_import_privkey runs
             // only from this callback.
             with_password(
                 [this](std::optional<std::string> password) { do_import_privkey(password); });
         }},
    });
}

} // namespace zelvar::qt
