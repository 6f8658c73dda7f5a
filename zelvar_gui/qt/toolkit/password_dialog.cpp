/*
 * Builds the forms that ask for a wallet password or passphrase and returns what was typed as
 * optional strings. PasswordLayout holds the rules: each edit of the new or confirmation field
 * runs enable_OK, which drives the OK button, the mismatch text and the encrypt box. The change
 * and passphrase dialogs create their OK button first, hand it to a PasswordLayout, then install
 * its layout. Each dialog's run() blocks until it closes and reads the fields only after
 * acceptance.
 */
#include "zelvar_gui/qt/toolkit/password_dialog.h"

#include <cmath>
#include <set>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/qt_hooks.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

bool is_ascii_alnum(uint c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The field has no parent yet; it gets one when the layout holding it is installed on a widget.
QLineEdit* password_field() {
    auto* e = new QLineEdit();
    e->setEchoMode(QLineEdit::Password);
    return e;
}

bool run_accepted(QDialog* dialog) { return dialog->exec() == QDialog::Accepted; }

} // namespace

// The score is length times (ln of the distinct code points, plus one each for mixed case, for
// digits among other characters and for anything not ASCII alphanumeric), divided by 20.
// "Passw0rd" has 8 characters, 7 distinct: 8 * (1.95 + 1 + 1 + 0) / 20 = 1.58, floored to 1,
// "Medium". "aaaaaaaa" has ln 1 = 0 and no bonus, so it stays "Weak" at any length.
QString check_password_strength(const QString& password) {
    const QVector<uint> cps = password.toUcs4();
    const std::set<uint> distinct(cps.begin(), cps.end());
    const double n = double(cps.size());
    // An empty set would give ln 0, minus infinity, and 0 times that is NaN, which has no valid
    // conversion to an index.
    const double d = distinct.empty() ? 0.0 : std::log(double(distinct.size()));
    const int caps = password != password.toUpper() && password != password.toLower() ? 1 : 0;
    bool any_digit = false, all_digits = !cps.isEmpty(), extra_found = false;
    for (uint c : cps) {
        const bool digit = QChar::isDigit(c);
        any_digit = any_digit || digit;
        all_digits = all_digits && digit;
        extra_found = extra_found || !is_ascii_alnum(c);
    }
    const int num = any_digit && !all_digits ? 1 : 0;
    const int extra = extra_found ? 1 : 0;
    const double score = n * (d + caps + num + extra) / 20;
    static const char* const words[] = {"Weak", "Medium", "Strong", "Very Strong"};
    // Scores of 3 and above share the last word, which keeps the index inside the array.
    return words[std::min(3, int(std::floor(score)))];
}

// Grid rows are fixed: 0 current password, 1 new, 2 confirmation, 3 mismatch text, 4 strength and
// Show, 5 encrypt. pw_ and pw_strength_ stay null when their row is not built, so callers of pw()
// and pw_strength() must test for null. A null wallet counts as one without a password.
PasswordLayout::PasswordLayout(std::shared_ptr<Abstract_Wallet> wallet, const QString& msg,
                               PasswordKind kind, QPushButton* OK_button, bool permit_empty,
                               QObject* parent)
    : QObject(parent), kind_(kind), permit_empty_(permit_empty), OK_button_(OK_button) {
    new_pw_ = password_field();
    conf_pw_ = password_field();
    auto* vbox = new QVBoxLayout();
    layout_ = vbox;
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    grid->setColumnStretch(1, 1);

    if (kind == PW_PASSPHRASE) {
        vbox->addWidget(new WWLabel(msg + "\n"));
        grid->addWidget(new QLabel(qtr("Passphrase:")), 1, 0);
        grid->addWidget(new_pw_, 1, 1);
        grid->addWidget(new QLabel(qtr("Confirm Passphrase:")), 2, 0);
        grid->addWidget(conf_pw_, 2, 1);
    } else {
        auto* header = new QGridLayout();
        header->setSpacing(8);
        header->setColumnMinimumWidth(0, 70);
        header->setColumnStretch(1, 1);
        auto* lock = new QLabel();
        header->addWidget(lock, 0, 0);
        header->addWidget(new WWLabel(msg), 0, 1);
        vbox->addLayout(header);
        const bool has_password = wallet && wallet->has_password();
        if (has_password) {
            pw_ = password_field();
            grid->addWidget(new QLabel(qtr("Current Password:")), 0, 0);
            grid->addWidget(pw_, 0, 1);
        }
        lock->setPixmap(
            QIcon(has_password ? ":icons/lock.svg" : ":icons/unlock.svg").pixmap(36, 36));
        grid->addWidget(new QLabel(kind == PW_CHANGE ? qtr("New Password:") : qtr("Password:")), 1,
                        0);
        grid->addWidget(new_pw_, 1, 1);
        grid->addWidget(new QLabel(qtr("Confirm Password:")), 2, 0);
        grid->addWidget(conf_pw_, 2, 1);
        pw_strength_ = new QLabel();
        grid->addWidget(pw_strength_, 4, 0, 1, 2);
        // Connected only where pw_strength_ exists, because update_strength uses it unchecked.
        connect(new_pw_, &QLineEdit::textChanged, this,
                [this](const QString& text) { update_strength(text); });
    }
    show_cb_ = new QCheckBox(qtr("Show"));
    QFont f = show_cb_->font();
    // pointSizeF is -1 for a font sized in pixels, and setPointSizeF needs a value above 0.
    if (f.pointSizeF() > 1)
        f.setPointSizeF(f.pointSizeF() - 1);
    show_cb_->setFont(f);
    grid->addWidget(show_cb_, 4, 2, Qt::AlignRight);
    connect(show_cb_, &QCheckBox::toggled, this, [this](bool shown) {
        const auto mode = shown ? QLineEdit::Normal : QLineEdit::Password;
        for (QLineEdit* e : {pw_, new_pw_, conf_pw_})
            if (e)
                e->setEchoMode(mode);
    });
    // OK stays off while the two differ; this says why, under the confirmation.
    mismatch_ = new QLabel(kind == PW_PASSPHRASE ? qtr("Passphrases do not match")
                                                 : qtr("Passwords do not match"));
    mismatch_->setStyleSheet(color_scheme().RED.as_stylesheet());
    // Hidden explicitly, otherwise showing the dialog would show this child too.
    mismatch_->setVisible(false);
    grid->addWidget(mismatch_, 3, 1, 1, 2);
    encrypt_cb_ = new QCheckBox(qtr("Encrypt wallet file"));
    encrypt_cb_->setEnabled(false);
    grid->addWidget(encrypt_cb_, 5, 0, 1, 2);
    encrypt_cb_->setVisible(kind != PW_PASSPHRASE);
    vbox->addLayout(grid);

    // enable_OK uses mismatch_ and encrypt_cb_, so both must exist before the first call.
    connect(new_pw_, &QLineEdit::textChanged, this, [this] { enable_OK(); });
    connect(conf_pw_, &QLineEdit::textChanged, this, [this] { enable_OK(); });
    // Both fields are empty here, so this turns OK off from the start. With permit_empty_ the
    // button keeps the state it came with.
    if (!permit_empty_)
        enable_OK();
}

QString PasswordLayout::title() const {
    switch (kind_) {
    case PW_CHANGE:
        return qtr("Change Password");
    case PW_PASSPHRASE:
        return qtr("Enter Passphrase");
    default:
        return qtr("Enter Password");
    }
}

// Empty text clears the label, since an empty password would score "Weak". The words compared here
// must match those check_password_strength returns.
void PasswordLayout::update_strength(const QString& text) {
    if (text.isEmpty()) {
        pw_strength_->setText({});
        return;
    }
    const QString strength = check_password_strength(text);
    const char* colour = strength == "Weak" ? "Red" : strength == "Medium" ? "Blue" : "Green";
    pw_strength_->setText(qtr("Password Strength") + ": " + "<font color=" + colour + ">" +
                          strength + "</font>");
}

// With "abc" typed and no confirmation, OK is off but no mismatch shows; "abd" shows it, and "abc"
// hides it and turns OK on. Two empty fields pass only with permit_empty_, and the encrypt box
// stays disabled even then.
void PasswordLayout::enable_OK() {
    const bool same = new_pw_->text() == conf_pw_->text();
    mismatch_->setVisible(!same && !conf_pw_->text().isEmpty());
    const bool ok = same && (!new_pw_->text().isEmpty() || permit_empty_);
    if (OK_button_)
        OK_button_->setEnabled(ok);
    encrypt_cb_->setEnabled(ok && !new_pw_->text().isEmpty());
}

std::optional<QString> PasswordLayout::old_password() const {
    if (kind_ != PW_CHANGE || !pw_ || pw_->text().isEmpty())
        return std::nullopt;
    return pw_->text();
}

std::optional<QString> PasswordLayout::new_password() const {
    const QString text = new_pw_->text();
    // An empty passphrase comes back as an empty string, so an absent value from
    // PassphraseDialog::run means cancelled.
    if (text.isEmpty() && kind_ != PW_PASSPHRASE)
        return std::nullopt;
    return text;
}

// The encrypt box starts unchecked only for a wallet that has a password but an unencrypted file.
// The layout permits empty fields, so the dialog can be accepted with no new password, which run()
// reports as absent.
ChangePasswordDialog::ChangePasswordDialog(QWidget* parent, std::shared_ptr<Abstract_Wallet> wallet)
    : WindowModalDialog(parent, qtr("Change Password")) {
    const bool has_password = wallet && wallet->has_password();
    const bool encrypted = wallet && wallet->storage().is_encrypted();
    if (!has_password)
        msg_ = qtr("Your wallet is not protected.") + " " +
               qtr("Use this dialog to add a password to your wallet.");
    else if (!encrypted)
        msg_ = qtr("Your bitcoins are password protected. However, your wallet file is not "
                   "encrypted.") +
               " " + qtr("Use this dialog to change your password.");
    else
        msg_ = qtr("Your wallet is password protected and encrypted.") + " " +
               qtr("Use this dialog to change your password.");
    auto* ok = new OkButton(this);
    playout_ = new PasswordLayout(wallet, msg_, PW_CHANGE, ok, true, this);
    playout_->encrypt_cb()->setChecked(encrypted || !has_password);
    auto* vbox = new QVBoxLayout(this);
    vbox->addLayout(playout_->layout());
    vbox->addStretch(1);
    vbox->addLayout(Buttons({new CancelButton(this), ok}));
}

// Disabling the encrypt box does not clear its check mark, so encrypt_file can be true while
// new_password is absent; callers must look at both.
ChangePasswordResult ChangePasswordDialog::run() {
    if (!run_accepted(this))
        return {};
    return {true, playout_->old_password(), playout_->new_password(),
            playout_->encrypt_cb()->isChecked()};
}

PasswordDialog::PasswordDialog(QWidget* parent, const QString& msg)
    : WindowModalDialog(parent, qtr("Enter Password")), pw_(password_field()) {
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(new WWLabel(msg.isEmpty() ? qtr("Please enter your password") : msg));
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    grid->addWidget(new QLabel(qtr("Password")), 1, 0);
    grid->addWidget(pw_, 1, 1);
    vbox->addLayout(grid);
    vbox->addLayout(Buttons({new CancelButton(this), new OkButton(this)}));
    // Called last, when the field and grid already belong to the dialog, so a hook receives the
    // finished form.
    run_hook(hooks::password_dialog, pw_, grid, 1);
}

std::optional<QString> PasswordDialog::run() {
    if (!run_accepted(this))
        return std::nullopt;
    return pw_->text();
}

PassphraseDialog::PassphraseDialog(std::shared_ptr<Abstract_Wallet> wallet, QWidget* parent,
                                   const QString& msg, const QString& title, bool permit_empty)
    : WindowModalDialog(parent, title.isEmpty() ? qtr("Enter Passphrase") : title) {
    // Window modality blocks the parent's window; without a parent there is none to block, so the
    // whole application is blocked instead.
    if (!parent)
        setWindowModality(Qt::ApplicationModal);
    auto* ok = new OkButton(this);
    playout_ = new PasswordLayout(std::move(wallet),
                                  msg.isEmpty() ? qtr("Please enter a passphrase") : msg,
                                  PW_PASSPHRASE, ok, permit_empty, this);
    auto* vbox = new QVBoxLayout(this);
    vbox->addLayout(playout_->layout());
    vbox->addLayout(Buttons({new CancelButton(this), ok}));
}

std::optional<QString> PassphraseDialog::run() {
    if (!run_accepted(this))
        return std::nullopt;
    return playout_->new_password();
}

} // namespace zelvar::qt
