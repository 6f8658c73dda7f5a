#pragma once
// How a device without a seed is set up: the seed length (or the written seed's word count),
// the label, PIN and passphrase protection and, for a recovery on model "1", how the words are
// entered.

#include <string>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_plugins/hw_wallet/plugin.h"

namespace zelvar::plugins::hw_wallet::qt {

class InitSettingsDialog : public zelvar::qt::WindowModalDialog {
  public:
    // `method`: 0 a new seed, 1 a recovery; `model` the device's.
    InitSettingsDialog(QWidget* parent, int method, const std::string& model,
                       size_t max_label_length);
    TrezorInitSettings settings() const;

    QButtonGroup* lengths() const { return lengths_; }
    QLineEdit* label_line() const { return label_; }
    QCheckBox* pin_box() const { return pin_; }
    QCheckBox* passphrase_box() const { return passphrase_; }
    QLabel* passphrase_warning() const { return warning_; }
    // Absent except for a recovery on model "1".
    QButtonGroup* recovery_types() const { return recovery_; }

  private:
    QButtonGroup* lengths_;
    QLineEdit* label_;
    QCheckBox* pin_;
    QCheckBox* passphrase_;
    QLabel* warning_;
    QButtonGroup* recovery_ = nullptr;
};

// Runs the dialog; UserCancelled when the user closes it.
TrezorInitSettings run_init_settings_dialog(QWidget* parent, int method, const std::string& model,
                                            size_t max_label_length);

} // namespace zelvar::plugins::hw_wallet::qt
