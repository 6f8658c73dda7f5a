// The window's export files and the label import: private keys (plain or BIP38), labels and the
// transaction history. The files' layouts live in core/export_files.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <QAction>
#include <QDir>
#include <QHBoxLayout>
#include <QMenu>

#include "zelvar/base/atomic_file.h"
#include "zelvar/base/hooks.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/network/network.h"
#include "zelvar/payments/exchange_rate.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/export_files.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/history_export_dialog.h"
#include "zelvar_gui/qt/dialogs/privkey_export_dialog.h"
#include "zelvar_gui/qt/network/network_view.h"
#include "zelvar_gui/qt/tabs/address_list.h"
#include "zelvar_gui/qt/tabs/history_list.h"
#include "zelvar_gui/qt/tabs/utxo_list.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/window/main_window.h"

namespace zelvar::qt {

namespace fs = std::filesystem;

namespace {

fs::path to_path(const QString& name) { return fs::path(name.toStdString()); }

// A failure of the file system rather than of the content.
bool is_file_error(const std::exception& e) {
    // Standard file system and stream exceptions derive from std::system_error, so they count here
    // as well. The pointer form of dynamic_cast gives null for other types instead of throwing,
    // which makes the test usable inside a catch block.
    return dynamic_cast<const AtomicWriteError*>(&e) || dynamic_cast<const std::system_error*>(&e);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Private keys

void MavrinWindow::export_privkeys_dialog(bool bip38) {
    // The whole export runs inside the password callback, because the dialog needs the password to
    // derive the keys. The wallet checks come first, so an unsuitable wallet is turned away before
    // a passphrase or file name is asked for.
    with_password([&](const std::optional<std::string>& password) {
        if (wallet_->is_watching_only()) {
            show_message(qtr("This is a watching-only wallet"));
            return;
        }
        // A multi-signature wallet is refused for BIP38 but merely warned for a plain export,
        // which then continues: one wallet's keys alone do not make a backup of it.
        if (wallet_->is_multisig()) {
            if (bip38) {
                show_error(qtr("WARNING: This is a multi-signature wallet.") + "\n" +
                           qtr("It cannot be used with BIP38 encrypted keys."));
                return;
            }
            show_message(qtr("WARNING: This is a multi-signature wallet.") + "\n" +
                         qtr("It can not be \"backed up\" by simply exporting these private "
                             "keys."));
        }
        PrivkeyExportDialog::Options options;
        options.password = password;
        if (bip38) {
            // A fast cipher is demanded here because a whole wallet's keys are encrypted in one
            // go. The single-key dialog asks only whether encryption is possible at all.
            if (!Bip38Key::canEncrypt() || !Bip38Key::isFast()) {
                show_error(qtr("BIP38 Encryption is not available. Please install the scrypt "
                               "cipher library and restart Zelvar to enable BIP38."));
                return;
            }
            const auto passphrase = get_passphrase_dialog(
                qtr("You are exporting your wallet's private keys as BIP38 encrypted keys.") +
                "\n\n" + qtr("You must specify a passphrase to use for encryption.") + "\n" +
                qtr("Save this passphrase so you may decrypt your BIP38 keys later."));
            // A cancelled prompt and an empty passphrase both end the export, so a BIP38 export
            // does not start without a passphrase.
            if (!passphrase || passphrase->isEmpty())
                return;
            options.bip38_passphrase = passphrase->toStdString();
        }
        PrivkeyExportDialog d(this, wallet_, config_, std::move(options));
        // Accepting the dialog is not enough: unless it also reports that it has finished, nothing
        // is written, which keeps an incomplete set of keys out of the file.
        if (d.exec() != QDialog::Accepted || !d.finished())
            return;
        const QString filename = d.filename();
        if (filename.isEmpty())
            return;
        do_export_privkeys(filename, d.rows(), d.is_csv());
    });
}

void MavrinWindow::export_bip38_dialog() { export_privkeys_dialog(true); }

// Formats the rows, writes the file and reports both outcomes itself, so export_privkeys_dialog
// can ignore the result. Formatting happens inside the try block as well, so its failures are
// reported too.
bool MavrinWindow::do_export_privkeys(const QString& filename, const core::PrivkeyRows& rows,
                                      bool is_csv) {
    try {
        // Readable by the owner only, from the first byte on.
        write_file_atomic(to_path(filename),
                          is_csv ? core::privkeys_csv(rows) : core::privkeys_json(rows),
                          FileMode::private_0600);
    } catch (const std::exception& e) {
        // A failure to write gets the critical box with its own title. Anything else, such as a
        // formatting failure, is shown as a plain message.
        if (is_file_error(e))
            show_critical(qtr("Zelvar was unable to produce a private key-export.") + "\n" +
                              QString::fromUtf8(e.what()),
                          nullptr, qtr("Unable to create csv"));
        else
            show_message(QString::fromUtf8(e.what()));
        return false;
    }
    show_message(qtr("Private keys exported."));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Labels

void MavrinWindow::do_export_labels() {
    // An empty name means the file chooser was cancelled. Labels contain no keys, so the file
    // below gets the user's ordinary permissions and not the owner-only mode of the key export.
    const QString filename =
        getSaveFileName(qtr("Select file to save your labels"), "zelvar_labels.json", "*.json");
    if (filename.isEmpty())
        return;
    try {
        write_file_atomic(to_path(filename), core::labels_json(wallet_->get_labels()),
                          FileMode::from_umask);
    } catch (const std::exception& e) {
        show_critical(qtr("Zelvar was unable to export your labels.") + "\n" +
                      QString::fromUtf8(e.what()));
        return;
    }
    show_message(qtr("Your labels were exported to") + " '" + filename + "'");
}

// Merges the file into the wallet's labels: keys found in the file are set or overwritten, and
// labels with other keys stay as they are.
void MavrinWindow::do_import_labels() {
    const QString filename = getOpenFileName(qtr("Open labels file"), "*.json");
    if (filename.isEmpty())
        return;
    try {
        // An empty result means the file could not be read. It is turned into an exception
        // carrying errno, so that this case shares the error box below with the other failures.
        const auto text = read_whole_file(to_path(filename));
        if (!text)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open " + filename.toStdString());
        const auto labels = core::read_label_file(*text);
        if (!labels) {
            show_critical(qtr("The file you selected does not appear to contain labels."));
            return;
        }
        for (const auto& [key, label] : *labels) {
            // Labels are keyed by an address's storage form, whatever form the file wrote.
            if (Address::is_valid(key))
                wallet_->set_label(Address::from_string(key), label, /*save=*/false);
            else
                wallet_->set_label(key, label, /*save=*/false);
        }
        // The loop sets labels in memory only, and this one call stores them together, which
        // avoids a save for every label.
        wallet_->save_labels();
        show_message(qtr("Your labels were imported from") + " '" + filename + "'");
    } catch (const std::exception& e) {
        show_critical(qtr("Zelvar was unable to import your labels.") + "\n" +
                      QString::fromUtf8(e.what()));
    }
    // These updates run after an exception too, because some labels may already have been set in
    // memory before the failure. The early return for a file without labels skips them, as nothing
    // has changed by then.
    address_list->update();
    history_list->update();
    utxo_list->update();
    emit history_updated_signal();
}

// ---------------------------------------------------------------------------------------------
// History

bool MavrinWindow::is_fetch_input_data() const {
    // Without a wallet network, inputs cannot be fetched, so the answer is no whatever the setting
    // says. Otherwise the stored setting decides, and until one exists the auto_connect parameter
    // stands in: unset with auto_connect on gives true, a stored false gives false.
    if (!wallet_->network())
        return false;
    const bool auto_connect = network ? network->get_parameters().auto_connect : false;
    return json_truthy(config_->get("fetch_input_data", auto_connect));
}

void MavrinWindow::set_fetch_input_data(bool on) { config_->set_key("fetch_input_data", on); }

// Asks for the options, runs the export and reports the outcome. The hook comes before exec, so
// whatever a plug-in adds to the button row is there when the dialog appears.
void MavrinWindow::export_history_dialog() {
    HistoryExportDialog d(this, config_, wallet_->network() != nullptr, is_fetch_input_data());
    run_hook(hooks::export_history_dialog, *this, *d.button_row());
    if (d.exec() != QDialog::Accepted)
        return;
    const QString filename = d.filename();
    if (filename.isEmpty())
        return;
    // False without an exception means that the task delivered no rows. Its failure has already
    // gone through on_error, so nothing more is shown here.
    bool ok = false;
    try {
        ok = do_export_history(filename, d.is_csv(), d.fetch_fees(), d.timeout_seconds(),
                               d.include_addresses());
    } catch (const std::exception& e) {
        show_critical(qtr("Zelvar was unable to produce a transaction export.") + "\n" +
                          QString::fromUtf8(e.what()),
                      nullptr, qtr("Unable to export history"));
        return;
    }
    if (ok)
        show_message(qtr("Your wallet history has been successfully exported."));
}

// Builds the rows in a background task behind a progress dialog, then formats and writes them on
// the calling thread. A failed write throws, and export_history_dialog catches it.
bool MavrinWindow::do_export_history(const QString& filename, bool is_csv, bool download_inputs,
                                     double timeout, bool include_addresses) {
    history::ExportOptions options;
    options.fx = fx_.get();
    options.show_addresses = include_addresses;
    options.decimal_point = decimal_point;
    options.fee_calc_timeout = std::chrono::duration<double>(timeout);
    options.download_inputs = download_inputs;
    // The dialog exists before its task starts, so the task reaches its bar through this.
    auto dialog_ref = std::make_shared<std::atomic<WaitingDialog*>>(nullptr);
    // Turns a fraction into whole percent, rounding down: 0.5 gives 50 and 0.999 gives 99. Reports
    // that arrive while no dialog is stored are dropped.
    options.progress_callback = [dialog_ref](double fraction) {
        if (WaitingDialog* d = dialog_ref->load())
            d->update_progress(int(fraction * 100));
    };
    // The task holds the wallet weakly, so a pending export does not keep a closed wallet alive.
    // If the wallet is gone when the task starts, it ends as cancelled.
    std::weak_ptr<Abstract_Wallet> weak = wallet_;
    // The optional separates "no result" from "no transactions": an empty history still produces a
    // file, while a failed or cancelled task does not. Sharing it lets the success callback fill
    // it wherever it runs.
    auto rows = std::make_shared<std::optional<std::vector<history::export_history_item>>>();
    QPointer<MavrinWindow> self(this);
    WaitingOptions wopts;
    // The dialog is shown by the exec call below, so it must not show itself as well. Escape is
    // disabled to keep that key from ending the wait early.
    wopts.auto_show = false;
    wopts.disable_escape_key = true;
    wopts.progress_bar = true;
    wopts.progress_min = 0;
    wopts.progress_max = 100;
    auto* d = new WaitingDialog(
        top_level_window(), qtr("Exporting history, please wait ..."),
        [weak, options] {
            auto w = weak.lock();
            if (!w)
                throw UserCancelled();
            return w->export_history(options);
        },
        [rows](std::vector<history::export_history_item> result) { *rows = std::move(result); },
        [self](const CapturedFailure& f) {
            if (self)
                self->on_error(f.error);
        },
        true, wopts);
    dialog_ref->store(d);
    d->exec();
    // Cleared as soon as the wait is over, so that a late progress report does not reach a closed
    // dialog.
    dialog_ref->store(nullptr);
    if (!*rows)
        return false;
    std::optional<std::string> fiat_ccy;
    if (core::history_has_fiat(**rows, fx_ && fx_->show_history()))
        fiat_ccy = fx_->ccy();
    // The rows were already built with or without addresses. The CSV layout has to be told again,
    // while the JSON layout works from the rows and the currency alone.
    const std::string text = is_csv ? core::history_csv(**rows, fiat_ccy, include_addresses)
                                    : core::history_json(**rows, fiat_ccy);
    write_file_atomic(to_path(filename), text, FileMode::from_umask);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Menu entries

void MavrinWindow::connect_export_actions() {
    // The export_wif entry leaves the bip38 argument to its declared default, whereas export_bip38
    // passes true through its own method.
    connect_pending({
        {"export_wif", [this] { export_privkeys_dialog(); }},
        {"export_bip38", [this] { export_bip38_dialog(); }},
        {"labels_import", [this] { do_import_labels(); }},
        {"labels_export", [this] { do_export_labels(); }},
        {"history_export", [this] { export_history_dialog(); }},
    });
}

} // namespace zelvar::qt
