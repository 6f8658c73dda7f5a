#pragma once
// Password entry: a reusable layout for new, changed and extension passwords with a strength
// meter, and the dialogs built on it.

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "zelvar_gui/qt/toolkit/message_box.h"

class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;

namespace zelvar {
class Abstract_Wallet;
}

namespace zelvar::qt {

enum PasswordKind { PW_NEW = 0, PW_CHANGE = 1, PW_PASSPHRASE = 2 };

// "Weak", "Medium", "Strong" or "Very Strong" for a non-empty password.
QString check_password_strength(const QString& password);

// The fields of a password entry and the OK rule over the button it drives. The layout goes to
// the widget that shows it.
class PasswordLayout : public QObject {
    Q_OBJECT
  public:
    PasswordLayout(std::shared_ptr<Abstract_Wallet> wallet, const QString& msg, PasswordKind kind,
                   QPushButton* OK_button, bool permit_empty = true, QObject* parent = nullptr);

    QString title() const;
    QLayout* layout() const { return layout_; }
    // The current password of a change (absent when empty, or for the other kinds).
    std::optional<QString> old_password() const;
    // The new password; an empty one is absent except for passphrases.
    std::optional<QString> new_password() const;

    QCheckBox* encrypt_cb() const { return encrypt_cb_; }
    QLineEdit* pw() const { return pw_; }
    QLineEdit* new_pw() const { return new_pw_; }
    QLineEdit* conf_pw() const { return conf_pw_; }
    QLabel* pw_strength() const { return pw_strength_; }
    // "Passwords do not match", shown while the confirmation differs.
    QLabel* mismatch() const { return mismatch_; }
    QCheckBox* show_cb() const { return show_cb_; }

  private:
    void enable_OK();
    void update_strength(const QString& text);

    PasswordKind kind_;
    bool permit_empty_;
    QPointer<QPushButton> OK_button_;
    QLineEdit* pw_ = nullptr;
    QLineEdit* new_pw_;
    QLineEdit* conf_pw_;
    QLabel* pw_strength_ = nullptr;
    QLabel* mismatch_;
    QCheckBox* show_cb_;
    QCheckBox* encrypt_cb_;
    QPointer<QLayout> layout_;
};

struct ChangePasswordResult {
    bool ok = false;
    std::optional<QString> old_password;
    std::optional<QString> new_password;
    bool encrypt_file = false;
};

class ChangePasswordDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    ChangePasswordDialog(QWidget* parent, std::shared_ptr<Abstract_Wallet> wallet);
    ChangePasswordResult run();
    PasswordLayout* playout() const { return playout_; }
    QString msg() const { return msg_; }

  private:
    QString msg_;
    PasswordLayout* playout_;
};

class PasswordDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    explicit PasswordDialog(QWidget* parent = nullptr, const QString& msg = {});
    std::optional<QString> run();
    QLineEdit* pw() const { return pw_; }

  private:
    QLineEdit* pw_;
};

class PassphraseDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    PassphraseDialog(std::shared_ptr<Abstract_Wallet> wallet, QWidget* parent = nullptr,
                     const QString& msg = {}, const QString& title = {}, bool permit_empty = false);
    std::optional<QString> run();
    PasswordLayout* playout() const { return playout_; }

  private:
    PasswordLayout* playout_;
};

} // namespace zelvar::qt
