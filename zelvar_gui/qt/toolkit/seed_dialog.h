#pragma once
// Seed phrases on screen: the layout that shows a seed with its warnings or checks a typed one,
// the entry of a list of keys, and the read-only seed window.

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;
class QLayout;
class QPushButton;

namespace zelvar::qt {

class ButtonsTextEdit;
class ScanQRTextEdit;

// A page host with a Next button that the entry layouts enable and disable (the wizard).
class NextButtonHost {
  public:
    virtual ~NextButtonHost() = default;
    virtual QPushButton* next_button() = 0;
};

// The warning shown under a seed: the number of its words, what else to save, never to
// disclose it.
QString seed_warning_msg(const QString& seed, bool has_der = false, bool has_ext = false);

struct SeedLayoutOptions {
    std::optional<QString> seed;
    QString title;
    bool icon = true;
    // Show the seed warning.
    bool msg = false;
    // "ext" (a seed extension) and "bip39" (force BIP39).
    std::set<std::string> options;
    std::function<bool(const QString&)> is_seed;
    std::optional<QString> passphrase;
    // Needs to be a NextButtonHost when editable.
    QWidget* parent = nullptr;
    bool editable = true;
    std::optional<QString> derivation;
    std::optional<QString> seed_type;
};

class SeedLayout : public QObject {
    Q_OBJECT
  public:
    // std::logic_error when editable without a NextButtonHost parent.
    explicit SeedLayout(const SeedLayoutOptions& o);

    QLayout* layout() const { return layout_; }
    // The text with runs of white space collapsed to single blanks, trimmed.
    QString get_seed() const;
    bool is_ext() const { return is_ext_; }
    bool is_bip39() const { return is_bip39_; }

    // The options dialog (modal).
    void seed_options();
    // Forces BIP39 (any non-empty text is accepted) or restores the given validity test.
    void set_bip39_forced(bool forced);
    // The check run on every edit of an editable seed.
    void on_edit();

    ButtonsTextEdit* seed_e() const { return seed_e_; }
    QLabel* seed_type_label() const { return seed_type_label_; }
    QLabel* seed_warning() const { return seed_warning_; }

  private:
    std::set<std::string> options_;
    bool is_ext_ = false;
    bool is_bip39_ = false;
    std::function<bool(const QString&)> is_seed_;
    std::function<bool(const QString&)> saved_is_seed_;
    bool editable_;
    bool has_warning_message_;
    NextButtonHost* host_ = nullptr;
    ButtonsTextEdit* seed_e_;
    QLabel* seed_type_label_ = nullptr;
    QLabel* seed_warning_;
    QPointer<QLayout> layout_;
};

class KeysLayout : public QObject {
    Q_OBJECT
  public:
    // std::logic_error without a NextButtonHost parent.
    KeysLayout(QWidget* parent, const QString& title, std::function<bool(const QString&)> is_valid,
               bool allow_multi = false);
    QLayout* layout() const { return layout_; }
    QString get_text() const;
    ScanQRTextEdit* text_e() const { return text_e_; }

  private:
    std::function<bool(const QString&)> is_valid_;
    NextButtonHost* host_;
    ScanQRTextEdit* text_e_;
    QPointer<QLayout> layout_;
};

class SeedDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    SeedDialog(QWidget* parent, const QString& seed, const std::optional<QString>& passphrase,
               const std::optional<QString>& derivation = std::nullopt,
               const std::optional<QString>& seed_type = std::nullopt);
    SeedLayout* slayout() const { return slayout_; }

  private:
    SeedLayout* slayout_;
};

} // namespace zelvar::qt
