/*
 * Collects private keys and a destination address for a sweep and enables the Sweep button once
 * both are usable. Each edit of either field runs on_edit, which parses the whole key text again
 * and sets the button and the BIP38 warning together. The caller reads both texts through the
 * accessors; no key is kept outside the edit field.
 */
#include "zelvar_gui/qt/dialogs/sweep_dialog.h"

#include <string>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar_gui/qt/core/rich_text.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/qr_text_edit.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt {

namespace {

// Tests line by line. simplified() turns tabs and runs of blanks into single spaces, which are
// then removed, so a key pasted in spaced groups is still recognised; blank lines are skipped.
bool has_bip38_key(const QString& text) {
    for (const QString& line : text.split('\n')) {
        const std::string key = sstr(line.simplified().remove(' '));
        if (!key.empty() && Bip38Key::isBip38(key))
            return true;
    }
    return false;
}

} // namespace

SweepDialog::SweepDialog(QWidget* parent, const std::vector<Address>& addresses,
                         bool bip38_available)
    : WindowModalDialog(parent, qtr("Sweep private keys")), bip38_available_(bip38_available) {
    setMinimumSize(600, 300);
    auto* vbox = new QVBoxLayout(this);

    bip38_warn_ = new QLabel(
        "<b>" +
            core::html_escaped(
                qtr("BIP38 keys cannot be decrypted here: the library they need is missing. Leave "
                    "out the keys that start with \"6P\", or decrypt them to WIF keys first.")) +
            "</b>",
        this);
    bip38_warn_->setTextFormat(Qt::RichText);
    bip38_warn_->setWordWrap(true);
    bip38_warn_->setHidden(true);
    vbox->addWidget(bip38_warn_);

    QString label = qtr("Enter private keys");
    if (bip38_available_)
        label += " " + qtr("or BIP38 keys");
    keys_label_ = new QLabel(label + " :", this);
    vbox->addWidget(keys_label_);

    keys_e_ = new ScanQRTextEdit({}, /*allow_multi=*/true, this);
    keys_e_->setTabChangesFocus(true);
    vbox->addWidget(keys_e_);

    auto [row, combo] = address_combo(addresses);
    address_e_ = combo;
    address_e_->setEditable(true);
    vbox->addLayout(row);

    auto* cancel = new CancelButton(this);
    sweep_button_ = new OkButton(this, qtr("Sweep"));
    vbox->addLayout(Buttons({cancel, sweep_button_}));

    connect(keys_e_, &QPlainTextEdit::textChanged, this, &SweepDialog::on_edit);
    connect(address_e_, &QComboBox::editTextChanged, this, &SweepDialog::on_edit);
    // The signals report later edits only, so this call sets the starting state: with no keys
    // entered the button is off.
    on_edit();
}

QString SweepDialog::keys_text() const { return keys_e_->toPlainText(); }

QString SweepDialog::destination_text() const { return address_e_->currentText(); }

void SweepDialog::on_edit() {
    const QString text = keys_text();
    const bool blocked = !bip38_available_ && has_bip38_key(text);
    // BIP38 keys count as valid input here even where they cannot be decrypted. It is `blocked`
    // that keeps the button off then, together with the warning that says why.
    const bool keys_ok = keystore::get_private_keys(sstr(text), /*allow_bip38=*/true).has_value();
    sweep_button_->setEnabled(!destination_text().isEmpty() && keys_ok && !blocked);
    bip38_warn_->setVisible(blocked);
}

} // namespace zelvar::qt
