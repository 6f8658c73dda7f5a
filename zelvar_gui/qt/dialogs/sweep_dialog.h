#pragma once
// The dialog of Wallet > Private Keys > Sweep: outside private keys to sweep and the wallet
// address that receives their coins. It only collects them; the window does the sweep.

#include <vector>

#include <QString>

#include "zelvar/chain/address.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace zelvar::qt {

class ScanQRTextEdit;

class SweepDialog : public WindowModalDialog {
    Q_OBJECT
  public:
    // `addresses` are the destinations offered (the first chosen); `bip38_available` whether
    // passphrase-protected keys can be decrypted here.
    SweepDialog(QWidget* parent, const std::vector<Address>& addresses, bool bip38_available);

    // The keys' text and the destination's text as typed or chosen.
    QString keys_text() const;
    QString destination_text() const;

    ScanQRTextEdit* keys_edit() const { return keys_e_; }
    QComboBox* address_box() const { return address_e_; }
    QPushButton* sweep_button() const { return sweep_button_; }
    QLabel* bip38_warning() const { return bip38_warn_; }
    QLabel* keys_label() const { return keys_label_; }

  private:
    void on_edit();

    bool bip38_available_;
    QLabel* bip38_warn_;
    QLabel* keys_label_;
    ScanQRTextEdit* keys_e_;
    QComboBox* address_e_;
    QPushButton* sweep_button_;
};

} // namespace zelvar::qt
