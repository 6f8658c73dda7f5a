/*
 * Exports a wallet's private keys, as they are or BIP38-encrypted, into a read-only text view and
 * offers a file to save them to. A worker thread computes the keys so that the window stays
 * responsive; it shares one state object with the dialog and sends progress, rows or an error back
 * as posts to the GUI thread. The constructor fills that state before it starts the worker.
 * Closing or destroying the dialog sets the stop flag and waits briefly, and posts that arrive
 * afterwards are ignored.
 */
#include "zelvar_gui/qt/dialogs/privkey_export_dialog.h"

#include <QFont>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "zelvar/base/threads.h"
#include "zelvar/base/util.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/gui_post.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

using detail::PrivkeyExportState;

// Walks the addresses; talks to the dialog only through posts, and checks the stop flag before
// each address and before each post.
void run_key_worker(const std::shared_ptr<PrivkeyExportState>& state,
                    const std::shared_ptr<Abstract_Wallet>& wallet,
                    QPointer<PrivkeyExportDialog> dialog,
                    const std::function<void(PrivkeyExportDialog&, int, int)>& progress,
                    const std::function<void(PrivkeyExportDialog&, core::PrivkeyRows)>& done,
                    const std::function<void(PrivkeyExportDialog&, QString)>& failed) {
    const int total = int(state->addresses.size());
    const std::optional<std::string> password =
        state->password ? std::optional<std::string>(state->password->get()) : std::nullopt;
    try {
        for (int i = 0; i < total; ++i) {
            if (state->stop)
                return;
            // Plain keys are spaced out by a pause, during which the mutex is released and a stop
            // request can end the wait. Encrypted keys get no pause, as each encryption already
            // takes long.
            if (!state->passphrase) {
                UniqueLock lock(state->mutex);
                state->cv.wait_for(lock.native(), state->pause, [&] { return state->stop.load(); });
            }
            if (state->stop)
                return;
            const Address& address = state->addresses[size_t(i)];
            std::string key;
            try {
                key = wallet->export_private_key(address, password);
                if (state->passphrase)
                    key = Bip38Key::encrypt(key, state->passphrase->get()).to_string();
            } catch (const InvalidPassword&) {
                // A rejected password does not end the walk: a marker takes the place of the key,
                // so there is still one row for each address. Any other standard exception leaves
                // the loop and is reported as a failure.
                key = core::INVALID_PASSWORD_KEY;
            }
            state->rows.emplace_back(address.to_ui_string(), std::move(key));
            if (state->stop)
                return;
            // The callback and numbers are captured by value because the post may run after this
            // function has returned. Counting is one-based for the user: three addresses give 1/3,
            // 2/3 and 3/3.
            post_to_gui<PrivkeyExportDialog>(dialog, [progress, i, total](PrivkeyExportDialog& d) {
                progress(d, i + 1, total);
            });
        }
        if (state->stop)
            return;
        // Posts a copy of the rows, so the GUI thread does not read the worker's list. With no
        // addresses the loop is skipped and an empty list is delivered.
        post_to_gui<PrivkeyExportDialog>(
            dialog, [done, rows = state->rows](PrivkeyExportDialog& d) { done(d, rows); });
    } catch (const std::exception& e) {
        // The message is copied into the closure, since the exception is gone by the time the post
        // runs.
        if (!state->stop)
            post_to_gui<PrivkeyExportDialog>(
                dialog, [failed, text = QString::fromUtf8(e.what())](PrivkeyExportDialog& d) {
                    failed(d, text);
                });
    }
}

} // namespace

// Whether a passphrase is present, not what it contains, selects BIP38 mode, which decides the
// warning text, the passphrase label, the default file name and the worker's encryption.
PrivkeyExportDialog::PrivkeyExportDialog(QWidget* parent, std::shared_ptr<Abstract_Wallet> wallet,
                                         const std::shared_ptr<SimpleConfig>& config,
                                         Options options)
    : WindowModalDialog(parent, qtr("Private keys")),
      state_(std::make_shared<PrivkeyExportState>()),
      passphrase_(options.bip38_passphrase ? qstr(*options.bip38_passphrase) : QString()),
      bip38_(options.bip38_passphrase.has_value()) {
    setObjectName("privkey_export_dialog");
    setMinimumSize(850, 300);
    auto* vbox = new QVBoxLayout(this);
    QStringList lines;
    if (!bip38_)
        lines << qtr("WARNING: ALL your private keys are secret.");
    lines << qtr("Exposing a single private key can compromise your entire wallet!")
          << qtr("In particular, DO NOT use 'redeem private key' services proposed by third "
                 "parties.");
    vbox->addWidget(new QLabel(lines.join("\n")));
    if (bip38_) {
        passphrase_label_ = new WWLabel();
        passphrase_label_->setObjectName("passphrase_label");
        passphrase_label_->setTextFormat(Qt::RichText);
        connect(passphrase_label_, &QLabel::linkActivated, this,
                [this](const QString& link) { set_passphrase_shown(link == "show"); });
        set_passphrase_shown(false);
        vbox->addWidget(passphrase_label_);
    }
    keys_e_ = new QTextEdit();
    keys_e_->setObjectName("keys_e");
    keys_e_->setReadOnly(true);
    keys_e_->setLineWrapMode(QTextEdit::NoWrap);
    keys_e_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    vbox->addWidget(keys_e_);

    const QString defaultname = bip38_ ? "zelvar-bip38-keys.csv" : "zelvar-private-keys.csv";
    const FilenameField field =
        filename_field(config, defaultname, qtr("Select file to export your private keys to"));
    filename_e_ = field.filename_e;
    csv_button_ = field.csv_button;
    vbox->addWidget(field.box);

    export_button_ = new OkButton(this, qtr("Export"));
    // Stays disabled until on_finished() has the complete rows, so a partial list cannot be
    // exported.
    export_button_->setEnabled(false);
    vbox->addLayout(Buttons({new CancelButton(this), export_button_}));

    state_->password = options.password
                           ? std::optional<SecureString>(SecureString(*options.password))
                           : std::nullopt;
    state_->passphrase = options.bip38_passphrase
                             ? std::optional<SecureString>(SecureString(*options.bip38_passphrase))
                             : std::nullopt;
    state_->pause = options.pause;
    // The addresses are fixed here, so any the wallet gains later are not part of this export. The
    // worker reads the state's inputs without a lock, so they must all be set before it starts.
    state_->addresses = wallet->get_addresses();
    // The first key may take a while (BIP38 is slow by design): the count shows at once.
    on_progress(0, int(state_->addresses.size()));
    start_worker(std::move(wallet));
}

// Covers a dialog destroyed without being closed; after done() the stop is a no-op. The displayed
// passphrase is overwritten with zero characters.
PrivkeyExportDialog::~PrivkeyExportDialog() {
    stop_worker();
    passphrase_.fill(QChar(0));
}

// The thread holds the state and the wallet through shared pointers and the dialog only through a
// QPointer, so it may outlive the dialog.
void PrivkeyExportDialog::start_worker(std::shared_ptr<Abstract_Wallet> wallet) {
    QPointer<PrivkeyExportDialog> self(this);
    auto state = state_;
    ThreadOptions options;
    options.keeps_process_alive = false;
    options.may_write_wallet = false;
    start_stoppable_thread(
        "PrivkeyExport",
        [state, wallet = std::move(wallet), self] {
            run_key_worker(
                state, wallet, self,
                [](PrivkeyExportDialog& d, int num, int total) { d.on_progress(num, total); },
                [](PrivkeyExportDialog& d, core::PrivkeyRows rows) {
                    d.on_finished(std::move(rows));
                },
                [](PrivkeyExportDialog& d, const QString& text) { d.on_failed(text); });
            // The copies of the secrets go with the worker.
            state->password.reset();
            state->passphrase.reset();
            {
                // Set after the secrets are reset, so whoever sees the flag knows that the state
                // no longer holds them.
                MutexLock lock(state->mutex);
                state->finished = true;
            }
            state->cv.notify_all();
        },
        [state] {
            // Sets the same flag as stop_worker() but leaves stopped_ alone, as that member
            // belongs to the dialog.
            state->stop = true;
            state->cv.notify_all();
        },
        options);
}

// Runs once; later calls return at once. Setting stopped_ also silences posts that were queued
// before the stop and reach a dialog that still exists.
void PrivkeyExportDialog::stop_worker() {
    if (stopped_)
        return;
    stopped_ = true;
    state_->stop = true;
    state_->cv.notify_all();
    // A worker inside a slow key computation finishes alone, touching only its state.
    UniqueLock lock(state_->mutex);
    // Returns immediately if the worker has already ended, and otherwise holds up the GUI for at
    // most a second. The predicate runs with the mutex held, which the thread-safety analysis
    // cannot see inside a lambda.
    state_->cv.wait_for(lock.native(), std::chrono::seconds(1),
                        [this]() NO_THREAD_SAFETY_ANALYSIS { return state_->finished; });
}

bool PrivkeyExportDialog::worker_ended() const {
    MutexLock lock(state_->mutex);
    return state_->finished;
}

void PrivkeyExportDialog::on_progress(int num, int total) {
    if (stopped_)
        return;
    keys_e_->setText(qtr("Please wait... %1/%2").arg(num).arg(total));
}

void PrivkeyExportDialog::on_finished(core::PrivkeyRows rows) {
    if (stopped_)
        return;
    QStringList lines;
    // Padding lines the keys up in the fixed-width font: a 34-character address gets 11 spaces and
    // the separator. An address longer than 45 characters is not cut.
    for (const auto& [address, key] : rows)
        lines << qstr(address).leftJustified(45, ' ') + " " + qstr(key);
    keys_e_->setText(lines.join("\n"));
    rows_ = std::move(rows);
    finished_ = true;
    export_button_->setEnabled(true);
}

// Only reports the error; the export button stays disabled because no complete rows arrived.
void PrivkeyExportDialog::on_failed(const QString& text) {
    if (!stopped_)
        show_error(text);
}

// Needs the label, which exists only in BIP38 mode. The passphrase is escaped so that a character
// such as "<" is shown rather than read as markup, and both arguments go into one arg() call so
// that a "%2" inside the passphrase is not replaced. The link targets are the words that the
// linkActivated handler compares.
void PrivkeyExportDialog::set_passphrase_shown(bool shown) {
    const QString shown_text =
        shown ? QString("<b><font face=monospace>%1</font></b> <a href=\"hide\">%2</a>")
                    .arg(core::html_escaped(passphrase_), qtr("Hide"))
              : QString("<a href=\"show\">%1</a>").arg(qtr("Click to show"));
    passphrase_label_->setText(
        qtr("The below keys are BIP38 <i>encrypted</i> using the passphrase: {passphrase}<br>"
            "Please <i>write this passphrase down</i> and store it in a secret place, separate "
            "from these encrypted keys.")
            .replace("{passphrase}", shown_text));
}

QString PrivkeyExportDialog::filename() const { return filename_e_->text(); }
bool PrivkeyExportDialog::is_csv() const { return csv_button_->isChecked(); }

// Accepting and rejecting both pass through here, so the worker is told to stop before the dialog
// closes, whichever way it ends.
void PrivkeyExportDialog::done(int result) {
    stop_worker();
    WindowModalDialog::done(result);
}

} // namespace zelvar::qt
