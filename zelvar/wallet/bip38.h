#pragma once
// Passphrase-protected private keys ("6P..." texts): recognising them, decrypting both kinds
// (a known key encrypted under a passphrase, and EC-multiply keys made by a third party from an
// intermediate code), encrypting a WIF key for export, and creating EC-multiply keys. Key
// derivation runs scrypt, which takes a noticeable time: callers run decryption off the GUI
// thread and ask isFast()/canDecrypt() before offering the feature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

class Bip38Key {
  public:
    // Empty marker base of every BIP38 error: `catch (const Bip38Key::AnyError&)` catches them
    // all. It carries no zelvar::Error, so PasswordError can also be an InvalidPassword without
    // making `catch (const zelvar::Error&)` ambiguous.
    struct AnyError {};

    class Error : public zelvar::Error, public AnyError {
      public:
        explicit Error(const std::string& text) : zelvar::Error(text) {}
    };
    // Malformed key text or intermediate code.
    class DecodeError : public Error {
      public:
        explicit DecodeError(const std::string& text) : Error(text) {}
    };
    // The passphrase does not decrypt the key.
    class PasswordError : public InvalidPassword, public AnyError {
      public:
        PasswordError() = default;
        const char* what() const noexcept override;
    };

    enum class Type : int { Unknown = 0, NonECMult = 66, ECMult = 67 };

    // Parses and validates the text (or its ASCII bytes); DecodeError with the reason. The chain
    // sets the prefixes of the decrypted key and address, and must outlive the object (the
    // chain parameter sets are static).
    explicit Bip38Key(std::string_view text, const ChainParams& chain = net());
    explicit Bip38Key(byte_span ascii, const ChainParams& chain = net());

    std::string enc; // the text
    bytes dec;       // the 39 decoded bytes
    Type typ = Type::Unknown;
    uint8_t flag = 0;
    bool compressed = false;
    bytes salt;    // address hash (non-EC-multiply) or owner salt (EC-multiply)
    bytes entropy; // owner entropy, EC-multiply only
    bool hasLotSequence = false;
    uint8_t networkVersion;   // the chain's ADDRTYPE_P2PKH
    uint8_t privateKeyPrefix; // the chain's WIF_PREFIX

    // Present only with lot and sequence.
    std::optional<uint32_t> lot() const;
    std::optional<uint32_t> sequence() const;

    // "NonECMultKey", "ECMultKey" or "UnknownKey".
    std::string typeString() const;
    // The text form: enc.
    std::string to_string() const { return enc; }
    // Debug form with the fields by name.
    std::string repr() const;

    static bool isBip38(std::string_view text, const ChainParams& chain = net());
    // A fast (native) scrypt is present. OpenSSL's is native, so this equals canDecrypt().
    static bool isFast();
    // Some scrypt implementation is present (checked once by a tiny run).
    static bool canDecrypt();
    static bool canEncrypt();

    // (WIF of the p2pkh key, its address). PasswordError for a wrong passphrase. The
    // passphrase is NFC-normalised and taken as UTF-8; it may contain U+0000.
    std::pair<std::string, Address> decrypt(std::string_view passphrase) const;

    // A new non-EC-multiply key. Only p2pkh WIF keys are accepted.
    static Bip38Key encrypt(std::string_view wif, std::string_view passphrase,
                            const ChainParams& chain = net());
    // A new EC-multiply key with a fresh random private key. (lot, sequence), when given, must
    // be in 0..1048575 and 0..4095 (ValueError otherwise).
    static Bip38Key
    createECMult(std::string_view passphrase,
                 std::optional<std::pair<uint32_t, uint32_t>> lot_sequence = std::nullopt,
                 bool compressed = true, const ChainParams& chain = net());
    // A new EC-multiply key for the owner of the intermediate code ("passphrase..."); the
    // creator learns the address but not the private key. DecodeError for a malformed code.
    static Bip38Key ec_mult_from_intermediate_passphrase_string(std::string_view code,
                                                                bool compressed = true,
                                                                const ChainParams& chain = net());

  private:
    void parse(std::string_view text);
    std::pair<std::string, Address> finish(const bytes& secret) const;
    const ChainParams* chain_;
};

// What bip38_decrypt found. With wrong_password set, wif and address are empty.
struct Bip38Decrypted {
    bool wrong_password = false;
    std::string wif;
    std::optional<Address> address;
};

// canDecrypt(), and isFast() when fast is required.
bool is_bip38_available(bool require_fast = true);
bool is_bip38_key(std::string_view text, const ChainParams& chain = net());
// Absent when scrypt is unavailable (or only slow while fast is required) or the key cannot
// be decrypted for another reason than the passphrase (a diagnostic line names the error,
// never the key); wrong_password for a wrong passphrase.
std::optional<Bip38Decrypted> bip38_decrypt(std::string_view text, std::string_view passphrase,
                                            bool require_fast = true,
                                            const ChainParams& chain = net());

} // namespace zelvar
