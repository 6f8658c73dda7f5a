#pragma once
// The dialogs a hardware device's prompts open: the scrambled PIN keypad, the passphrase, a
// recovery word, the recovery matrix, and the pop-up that asks the user to act on the device.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_plugins/hw_wallet/device_library.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zelvar::plugins::hw_wallet::qt {

// The keypad positions top row first, as the device numbers them: 7 8 9, 4 5 6, 1 2 3.
inline constexpr int KEYPAD[3][3] = {{7, 8, 9}, {4, 5, 6}, {1, 2, 3}};

// Nine blank buttons over the positions the device shows scrambled, a masked line with one
// mark per press, and a backspace. The answer is the pressed positions' digits.
class PinMatrixWidget : public QWidget {
  public:
    explicit PinMatrixWidget(QWidget* parent = nullptr);
    std::string get_value() const { return value_; }
    // The button of keypad position `digit` (1-9).
    QPushButton* button(int digit) const { return buttons_.at(size_t(digit - 1)); }
    QPushButton* backspace() const { return backspace_; }
    QLineEdit* line() const { return line_; }
    void clear();

  private:
    void press(int digit);
    void erase();
    std::vector<QPushButton*> buttons_;
    QPushButton* backspace_ = nullptr;
    QLineEdit* line_ = nullptr;
    std::string value_;
};

class PinDialog : public zelvar::qt::WindowModalDialog {
  public:
    PinDialog(QWidget* parent, const QString& text);
    PinMatrixWidget* matrix() const { return matrix_; }
    // The digits pressed; "" when cancelled.
    std::string pin() const;

  private:
    PinMatrixWidget* matrix_;
};

class PassphraseDialog : public zelvar::qt::WindowModalDialog {
  public:
    // `creating`: a second line asks for the passphrase again and OK waits for both to match.
    PassphraseDialog(QWidget* parent, const QString& text, bool creating, bool on_device);
    QLineEdit* line() const { return line_; }
    QLineEdit* repeat() const { return repeat_; }
    QPushButton* ok_button() const { return ok_; }
    QPushButton* on_device_button() const { return on_device_; }
    QCheckBox* show_toggle() const { return show_; }
    // The passphrase, the on-device marker, or absent when cancelled. After exec().
    std::optional<PassphraseAnswer> answer() const;

  private:
    void update_ok();
    QLineEdit* line_;
    QLineEdit* repeat_ = nullptr;
    QPushButton* ok_;
    QPushButton* on_device_ = nullptr;
    QCheckBox* show_;
    bool chose_on_device_ = false;
};

class WordDialog : public zelvar::qt::WindowModalDialog {
  public:
    WordDialog(QWidget* parent, const QString& text);
    QLineEdit* line() const { return line_; }
    // The word typed (trimmed, lower case); "" when cancelled.
    std::string word() const;

  private:
    QLineEdit* line_;
};

// The recovery matrix: a press answers that position's digit; with 6 positions the middle
// column is not used. Cancel or closing answers 'x'.
class MatrixDialog : public zelvar::qt::WindowModalDialog {
  public:
    MatrixDialog(QWidget* parent, int positions);
    QPushButton* button(int digit) const { return buttons_.at(size_t(digit - 1)); }
    char get_matrix() const { return answer_; }

  private:
    std::vector<QPushButton*> buttons_;
    char answer_ = 'x';
};

// "Confirm on your device" and the like, non-modal; with a cancel action, a Cancel button that
// runs it.
class DeviceMessagePopup : public QDialog {
  public:
    DeviceMessagePopup(QWidget* parent, const QString& text, std::function<void()> on_cancel);
    QLabel* label() const { return label_; }
    QPushButton* cancel_button() const { return cancel_; }

  private:
    QLabel* label_;
    QPushButton* cancel_ = nullptr;
};

} // namespace zelvar::plugins::hw_wallet::qt
