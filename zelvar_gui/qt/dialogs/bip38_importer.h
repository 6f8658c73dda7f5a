#pragma once
// The dialog that decrypts passphrase-protected private keys one by one: it asks for each key's
// password, decrypts in the background while the user types (scrypt takes long), shows the WIF
// key and address found, and moves on with Next until OK on the last key.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QTimer>

#include "zelvar/chain/address.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar_gui/qt/toolkit/message_box.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelvar::qt {

// Encrypted key → (WIF key, address).
using Bip38DecodedKeys = std::map<std::string, std::pair<std::string, Address>>;
// Absent when the key cannot be decrypted at all; wrong_password for a wrong password.
using Bip38Decrypter = std::function<std::optional<Bip38Decrypted>(const std::string& key,
                                                                   const std::string& password)>;

struct Bip38ImporterOptions {
    QString title;   // default "Zelvar - BIP38 Import"
    QString message; // default "{n} BIP38 keys were detected and require a password to decode"
    bool show_count = true;
    std::function<void(Bip38DecodedKeys)> on_success;
    std::function<void()> on_cancel;
    Bip38Decrypter decrypter; // default bip38_decrypt
    int debounce_ms = 500;
    int callback_delay_ms = 250;
};

class Bip38Importer : public WindowModalDialog {
    Q_OBJECT
  public:
    using DecodedKeys = Bip38DecodedKeys;
    using Decrypter = Bip38Decrypter;
    using Options = Bip38ImporterOptions;

    // Throws when passphrase-protected keys cannot be decrypted here (no fast scrypt).
    Bip38Importer(std::vector<std::string> keys, QWidget* parent = nullptr, Options options = {});
    ~Bip38Importer() override;

    // Complete after OK; empty after Cancel.
    const DecodedKeys& decoded_keys() const { return decoded_keys_; }

    void accept() override;
    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // What the values show for the current key.
    enum class State { Absent, Decrypting, Bad, Decoded };

    void on_edited();
    void on_timer();
    void start_attempt(const QString& password);
    void on_result(uint64_t generation, int position, std::optional<Bip38Decrypted> result);
    void refresh();
    void clear_current();
    // What the delayed callbacks live as long as.
    QObject* callback_context();

    const std::vector<std::string> keys_;
    Options options_;
    DecodedKeys decoded_keys_;
    int position_ = 0;
    State state_ = State::Absent;
    std::string wif_;
    std::optional<Address> address_;
    // The number of the latest attempt: only its result is taken; 0 means none.
    uint64_t generation_ = 0;
    uint64_t next_generation_ = 1;

    QTimer timer_;
    QLabel* key_title_;
    QLabel* key_label_;
    QLineEdit* password_;
    QLabel* wif_label_;
    QLabel* address_label_;
    QPushButton* ok_;
};

} // namespace zelvar::qt
