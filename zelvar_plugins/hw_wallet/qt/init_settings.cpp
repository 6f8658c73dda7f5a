/*
 * Builds the form for setting up a device and reads the user's choices back as a
 * TrezorInitSettings. The radio button ids are the very values settings() returns, so the
 * constructor and settings() must agree on them. run_init_settings_dialog shows the form, turns
 * every ending but OK into UserCancelled, and reads the widgets while the dialog still exists.
 */
#include "zelvar_plugins/hw_wallet/qt/init_settings.h"

#include <QRadioButton>
#include <QVBoxLayout>

#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::plugins::hw_wallet::qt {

using zelvar::qt::qtr;

InitSettingsDialog::InitSettingsDialog(QWidget* parent, int method, const std::string& model,
                                       size_t max_label_length)
    : WindowModalDialog(parent, qtr("Initialize Device")), lengths_(new QButtonGroup(this)),
      label_(new QLineEdit()), pin_(new QCheckBox(qtr("Enable PIN protection"))),
      passphrase_(new QCheckBox(qtr("Enable passphrase protection"))),
      warning_(new QLabel(
          qtr("If you forget a passphrase you will be unable to access any coins in the wallet "
              "behind it.  A passphrase is not a PIN: only change this if you are sure you "
              "understand it."))) {
    // The layout is installed on the dialog, so the widgets added to it, made without a parent,
    // become the dialog's children and are deleted with it.
    auto* vbox = new QVBoxLayout(this);
    vbox->addWidget(new QLabel(method == 0 ? qtr("Choose the length of the new seed:")
                                           : qtr("Choose the number of words in your seed:")));
    auto* row = new QHBoxLayout();
    const char* texts[3] = {"12 words", "18 words", "24 words"};
    for (int item = 0; item < 3; ++item) {
        auto* b = new QRadioButton(qtr(texts[item]));
        // The id is the position in `texts`, and settings() returns it as `item`: choosing "24
        // words" gives 2, not 24.
        lengths_->addButton(b, item);
        row->addWidget(b);
    }
    // One button is checked from the start and the group is exclusive, so checkedId() doesn't give
    // -1.
    lengths_->button(0)->setChecked(true);
    row->addStretch(1);
    vbox->addLayout(row);

    vbox->addWidget(new QLabel(qtr("Enter a label to name your device:")));
    label_->setMaxLength(int(max_label_length));
    vbox->addWidget(label_);

    pin_->setChecked(true);
    vbox->addWidget(pin_);
    vbox->addWidget(passphrase_);
    warning_->setWordWrap(true);
    warning_->setStyleSheet(QStringLiteral("color: red"));
    warning_->setVisible(false);
    // The warning follows the box both ways. It starts hidden to match the box, which starts
    // unchecked and so sends no signal.
    connect(passphrase_, &QCheckBox::toggled, warning_, &QLabel::setVisible);
    vbox->addWidget(warning_);

    // In the other cases recovery_ stays null, which is how settings() knows that the question
    // wasn't asked.
    if (method == 1 && model == "1") {
        recovery_ = new QButtonGroup(this);
        vbox->addWidget(new QLabel(qtr("Select recovery type:")));
        auto* types = new QHBoxLayout();
        auto* words = new QRadioButton(qtr("Scrambled words"));
        auto* matrix = new QRadioButton(qtr("Matrix"));
        // The enum's own values serve as ids, which lets settings() cast the checked id straight
        // back.
        recovery_->addButton(words, int(RecoveryDeviceType::ScrambledWords));
        recovery_->addButton(matrix, int(RecoveryDeviceType::Matrix));
        words->setChecked(true);
        types->addWidget(words);
        types->addWidget(matrix);
        types->addStretch(1);
        vbox->addLayout(types);
    }
    vbox->addLayout(
        zelvar::qt::Buttons({new zelvar::qt::CancelButton(this), new zelvar::qt::OkButton(this)}));
}

TrezorInitSettings InitSettingsDialog::settings() const {
    TrezorInitSettings s;
    s.item = lengths_->checkedId();
    s.label = label_->text().toStdString();
    s.pin_protection = pin_->isChecked();
    s.passphrase_protection = passphrase_->isChecked();
    // Without the question, recovery_type keeps the value a fresh TrezorInitSettings has.
    if (recovery_)
        s.recovery_type = static_cast<RecoveryDeviceType>(recovery_->checkedId());
    return s;
}

TrezorInitSettings run_init_settings_dialog(QWidget* parent, int method, const std::string& model,
                                            size_t max_label_length) {
    InitSettingsDialog dialog(parent, method, model, max_label_length);
    // Cancel, Escape and closing the window all end here, so a caller that gets settings back
    // knows the user pressed OK.
    if (dialog.exec() != QDialog::Accepted)
        throw UserCancelled();
    return dialog.settings();
}

} // namespace zelvar::plugins::hw_wallet::qt
