#pragma once
// Key stores: the keys of one signer of a wallet. Imported private keys, a BIP32 extended key
// (with or without its private half and seed phrase), an old-style master public key with its
// hex seed, or a reference to a hardware device. Each store derives public keys, names its
// signers in unsigned transactions (x_pubkey), signs, checks and changes its password, and is
// written to and read back from its wallet-file JSON object. Also the tests that classify
// pasted text and the factories from_seed and from_master_key.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "zelvar/base/hooks.h"
#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/address.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

class Transaction;

// A buffer (std::string or bytes) whose whole allocation is wiped when it is replaced or goes.
// Decrypted seeds, passphrases, xprvs, WIFs and secrets are handed out in it.
template <class Buffer> class Wiping {
  public:
    Wiping() = default;
    explicit Wiping(Buffer value) : value_(std::move(value)) {}
    Wiping(const Wiping& other) : value_(other.value_) {}
    Wiping(Wiping&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
    Wiping& operator=(const Wiping& other) {
        if (this != &other) {
            wipe();
            value_ = other.value_;
        }
        return *this;
    }
    Wiping& operator=(Wiping&& other) noexcept {
        if (this != &other) {
            wipe();
            value_ = std::move(other.value_);
            other.wipe();
        }
        return *this;
    }
    ~Wiping() { wipe(); }

    const Buffer& get() const { return value_; }
    Buffer& get() { return value_; }
    bool empty() const { return value_.empty(); }
    size_t size() const { return value_.size(); }
    bool operator==(const Wiping& other) const { return value_ == other.value_; }

    void wipe() noexcept {
        // Growing within the capacity never reallocates, so the short-string buffer and any
        // bytes past the end are covered too.
        value_.resize(value_.capacity());
        secure_wipe(value_.data(), value_.size());
        value_.clear();
    }

  private:
    Buffer value_;
};
using SecureString = Wiping<std::string>;
using SecureBytes = Wiping<bytes>;

// Passwords: absent means none. An empty text is a password like any other when decrypting.
using Password = std::optional<std::string>;

// What a store needs to find one key: (change flag, index) for deterministic stores, the
// public key for imported ones.
using KeyDerivation = std::variant<std::pair<uint32_t, uint32_t>, PublicKey>;

// (32-byte secret, compressed flag).
using PrivateKey = std::pair<SecureBytes, bool>;

// Public keys ordered by their bytes.
struct PublicKeyLess {
    bool operator()(const PublicKey& a, const PublicKey& b) const {
        return a.pubkey() < b.pubkey();
    }
};

// The phrase is of no known kind.
class InvalidSeed : public Error {
  public:
    InvalidSeed() : Error("Invalid seed") {}
};

// ---------------------------------------------------------------------------------------------

class KeyStore : public PrintError {
  public:
    // Address → (change flag, index): which own address an "fd" signer name stands for.
    using WalletAdvice = std::map<Address, std::pair<uint32_t, uint32_t>>;

    ~KeyStore() override = default;

    WalletAdvice wallet_advice;
    // Set and read only by a device plug-in.
    std::shared_ptr<void> thread;

    virtual bool has_seed() const { return false; }
    virtual bool has_derivation() const { return false; }
    virtual bool is_watching_only() const { return false; }
    virtual bool can_import() const { return false; }
    virtual bool is_deterministic() const = 0;
    virtual bool can_change_password() const = 0;
    virtual bool may_have_password() const = 0;
    virtual std::optional<std::string> get_master_public_key() const = 0;
    // The store's wallet-file object.
    virtual nlohmann::json dump() const = 0;

    // The derivation of a signer name this store can sign for; nothing otherwise.
    virtual std::optional<KeyDerivation> get_pubkey_derivation(std::string_view x_pubkey) const {
        (void)x_pubkey;
        return std::nullopt;
    }
    // Signer name → derivation for every empty signature slot this store can fill.
    std::map<std::string, KeyDerivation> get_tx_derivations(const Transaction& tx) const;
    bool can_sign(const Transaction& tx) const;
    virtual void set_wallet_advice(const Address& address, std::pair<uint32_t, uint32_t> advice) {
        (void)address;
        (void)advice;
    }

    // InvalidPassword when the password does not open the store.
    virtual void check_password(const Password& password) const = 0;
    // Checks the old password and re-encrypts; an empty new password means none.
    virtual void update_password(const Password& old_password, Password new_password) = 0;

    // 65-byte recoverable signature of the framed message.
    virtual bytes sign_message(const KeyDerivation& derivation, byte_span message,
                               const Password& password) = 0;
    // Plain bytes of a Base64 "BIE1" message to the key.
    virtual bytes decrypt_message(const KeyDerivation& derivation, std::string_view message,
                                  const Password& password) = 0;
    // Signs every input slot the store can.
    virtual void sign_transaction(Transaction& tx, const Password& password,
                                  bool use_cache = false) = 0;
};
using KeyStorePtr = std::shared_ptr<KeyStore>;

class Software_KeyStore : public KeyStore {
  public:
    bool may_have_password() const override { return !is_watching_only(); }

    virtual PrivateKey get_private_key(const KeyDerivation& derivation,
                                       const Password& password) const = 0;

    bytes sign_message(const KeyDerivation& derivation, byte_span message,
                       const Password& password) override;
    bytes decrypt_message(const KeyDerivation& derivation, std::string_view message,
                          const Password& password) override;
    void sign_transaction(Transaction& tx, const Password& password,
                          bool use_cache = false) override;

  protected:
    // Checks the password, then gives one private key per signer name.
    virtual std::map<std::string, PrivateKey>
    private_keys_for(const std::map<std::string, KeyDerivation>& derivations,
                     const Password& password) const;
};

class Imported_KeyStore : public Software_KeyStore {
  public:
    using KeyPairs = std::map<PublicKey, std::string, PublicKeyLess>;

    Imported_KeyStore() = default;
    explicit Imported_KeyStore(const nlohmann::json& d);

    // Public key → WIF encrypted with the wallet password (plain when it has none).
    KeyPairs keypairs;

    bool is_deterministic() const override { return false; }
    bool can_change_password() const override { return true; }
    std::optional<std::string> get_master_public_key() const override { return std::nullopt; }
    nlohmann::json dump() const override;
    bool can_import() const override { return true; }

    // The addresses of the keys, sorted by display text.
    const std::vector<Address>& get_addresses() const;
    std::optional<PublicKey> address_to_pubkey(const Address& address) const;
    void remove_address(const Address& address);
    void check_password(const Password& password) const override;
    // Stores the key's WIF encrypted; ValueError for text that is no private key.
    PublicKey import_privkey(std::string_view sec, const Password& password);
    void delete_imported_key(const PublicKey& pubkey);
    // The WIF; InvalidPassword unless it decrypts to the key's own secret.
    SecureString export_private_key(const PublicKey& pubkey, const Password& password) const;
    PrivateKey get_private_key(const KeyDerivation& derivation,
                               const Password& password) const override;
    std::optional<KeyDerivation> get_pubkey_derivation(std::string_view x_pubkey) const override;
    void update_password(const Password& old_password, Password new_password) override;

  private:
    mutable std::optional<std::vector<Address>> addresses_;
};

class Deterministic_KeyStore : public Software_KeyStore {
  public:
    Deterministic_KeyStore() = default;
    explicit Deterministic_KeyStore(const nlohmann::json& d);

    std::string seed;       // encrypted; empty when absent
    std::string passphrase; // encrypted seed extension; empty when absent
    std::optional<std::string> seed_type;

    bool is_deterministic() const override { return true; }
    nlohmann::json dump() const override;
    bool has_seed() const override { return !seed.empty(); }
    bool is_watching_only() const override { return !has_seed(); }
    bool can_change_password() const override { return !is_watching_only(); }

    // Error "a seed exists" when one is held.
    virtual void add_seed(std::string_view seed_phrase, std::string_view kind = "mavrin");
    // The stored form of a phrase of that kind.
    virtual std::string format_seed(std::string_view seed_phrase, std::string_view kind) const;
    virtual SecureString get_seed(const Password& password) const;
    SecureString get_passphrase(const Password& password) const;
};

// The state of a store keyed by an extended public key; no base of its own.
class Xpub {
  public:
    virtual ~Xpub() = default;

    std::string xpub;
    std::optional<std::string> xpub_receive; // child at /0, derived on first use
    std::optional<std::string> xpub_change;  // child at /1

    std::optional<std::string> get_master_public_key() const { return xpub; }
    // Compressed public key hex of child `index` of branch `change`.
    std::string derive_pubkey(uint32_t change, uint32_t index);
    static std::string get_pubkey_from_xpub(std::string_view xpub, std::span<const uint32_t> path);
    std::string get_xpubkey(uint32_t change, uint32_t index) const;
    static std::pair<std::string, std::vector<uint32_t>> parse_xpubkey(std::string_view x_pubkey);
    std::optional<KeyDerivation>
    get_pubkey_derivation_based_on_wallet_advice(std::string_view x_pubkey) const;
    std::optional<KeyDerivation> get_pubkey_derivation(std::string_view x_pubkey) const;

  protected:
    virtual const KeyStore::WalletAdvice& advice() const = 0;

  private:
    // The part of the signer names that (change, index) leave alone, decoded from `xpub` once
    // and kept with the text it came from: a spend names the signer of every coin it may use.
    class SignerPrefix {
      public:
        SignerPrefix() = default;
        // A copy decodes its own: the cache is no part of the key store's value.
        SignerPrefix(const SignerPrefix&) {}
        SignerPrefix& operator=(const SignerPrefix&) { return *this; }
        std::string of(const std::string& xpub) const;

      private:
        mutable Mutex mutex_;
        mutable std::string source_ GUARDED_BY(mutex_);
        mutable std::string prefix_ GUARDED_BY(mutex_);
    };
    SignerPrefix signer_prefix_;
};

class BIP32_KeyStore : public Deterministic_KeyStore, public Xpub {
  public:
    BIP32_KeyStore() = default;
    explicit BIP32_KeyStore(const nlohmann::json& d);

    std::optional<std::string> xprv; // encrypted; absent when watching-only
    std::optional<std::string> derivation;

    nlohmann::json dump() const override;
    std::optional<std::string> get_master_public_key() const override { return xpub; }
    SecureString get_master_private_key(const Password& password) const;
    void check_password(const Password& password) const override;
    void update_password(const Password& old_password, Password new_password) override;
    bool has_derivation() const override { return derivation && !derivation->empty(); }
    bool is_watching_only() const override { return !xprv; }
    bool can_change_password() const override { return !is_watching_only(); }
    void add_xprv(std::string_view xprv_text);
    void add_xprv_from_seed(byte_span bip32_seed, std::string_view xtype,
                            std::string_view derivation_path);
    PrivateKey get_private_key(const KeyDerivation& derivation,
                               const Password& password) const override;
    std::optional<KeyDerivation> get_pubkey_derivation(std::string_view x_pubkey) const override {
        return Xpub::get_pubkey_derivation(x_pubkey);
    }
    void set_wallet_advice(const Address& address, std::pair<uint32_t, uint32_t> advice) override;

  protected:
    const WalletAdvice& advice() const override { return wallet_advice; }

  private:
    // The decrypted xprv, checked against the xpub's chain code.
    SecureString checked_xprv(const Password& password) const;
};

class Old_KeyStore : public Deterministic_KeyStore {
  public:
    Old_KeyStore() = default;
    explicit Old_KeyStore(const nlohmann::json& d);

    std::string mpk; // 128 hex characters: X ‖ Y of the master public point

    SecureString get_hex_seed(const Password& password) const;
    nlohmann::json dump() const override;
    void add_seed(std::string_view seed_phrase, std::string_view kind = "old") override;
    void add_master_public_key(std::string_view mpk_hex);
    // Hex seeds stay; words become hex through the old word list. Error "Invalid seed" when
    // nothing is left.
    std::string format_seed(std::string_view seed_phrase, std::string_view kind) const override;
    std::string format_seed(std::string_view seed_phrase) const {
        return format_seed(seed_phrase, "old");
    }
    // The words of the hex seed.
    SecureString get_seed(const Password& password) const override;
    static std::string mpk_from_seed(std::string_view hex_seed);
    // The 32-byte exponent after 100,000 rounds of SHA-256 over the seed's ASCII bytes.
    static SecureBytes stretch_key(byte_span seed);
    static boost::multiprecision::cpp_int get_sequence(std::string_view mpk_hex, uint32_t change,
                                                       uint32_t index);
    static std::string get_pubkey_from_mpk(std::string_view mpk_hex, uint32_t change,
                                           uint32_t index);
    std::string derive_pubkey(uint32_t change, uint32_t index) const;
    SecureBytes get_private_key_from_stretched_exponent(uint32_t change, uint32_t index,
                                                        const SecureBytes& secexp) const;
    PrivateKey get_private_key(const KeyDerivation& derivation,
                               const Password& password) const override;
    // The stretched exponent; InvalidPassword when its point is not mpk.
    SecureBytes check_seed(byte_span seed) const;
    void check_password(const Password& password) const override;
    std::optional<std::string> get_master_public_key() const override { return mpk; }
    std::string get_xpubkey(uint32_t change, uint32_t index) const;
    static std::pair<std::string, std::vector<uint32_t>> parse_xpubkey(std::string_view x_pubkey);
    std::optional<KeyDerivation> get_pubkey_derivation(std::string_view x_pubkey) const override;
    void update_password(const Password& old_password, Password new_password) override;

  protected:
    // The seed is stretched once for all inputs.
    std::map<std::string, PrivateKey>
    private_keys_for(const std::map<std::string, KeyDerivation>& derivations,
                     const Password& password) const override;
};

// The base of device key stores; subclasses name their device kind and sign on the device.
class Hardware_KeyStore : public KeyStore, public Xpub, public HardwareKeyStoreLink {
  public:
    explicit Hardware_KeyStore(const nlohmann::json& d);

    std::optional<std::string> label;
    std::optional<std::string> derivation;
    std::weak_ptr<BasePlugin> plugin;
    std::shared_ptr<plugins::hw_wallet::HwPromptHandler> handler;

    // The device kind ("trezor" …), a constant of each subclass.
    std::string hw_type() const override = 0;
    void set_plugin(std::shared_ptr<BasePlugin> p) override { plugin = std::move(p); }
    void set_handler(std::shared_ptr<plugins::hw_wallet::HwPromptHandler> h) override {
        handler = std::move(h);
    }

    void set_label(std::string text) override { label = std::move(text); }
    std::string get_xpub() const override { return xpub; }
    std::string get_derivation() const override { return derivation.value_or(""); }
    std::optional<std::string> get_label() const override { return label; }
    bool may_have_password() const override { return false; }
    bool is_deterministic() const override { return true; }
    bool has_derivation() const override { return derivation && !derivation->empty(); }
    nlohmann::json dump() const override;
    // Called from any thread; they only write a diagnostic line.
    void unpaired();
    void paired();
    bool can_export() const { return false; }
    bool is_watching_only() const override { return false; }
    bool can_change_password() const override { return false; }
    bool needs_prevtx() const { return true; }
    std::optional<std::string> get_master_public_key() const override { return xpub; }
    std::optional<KeyDerivation> get_pubkey_derivation(std::string_view x_pubkey) const override {
        return Xpub::get_pubkey_derivation(x_pubkey);
    }
    // Devices hold no password.
    void check_password(const Password&) const override {}
    void update_password(const Password&, Password) override {}

    // Fires the hook init_keystore, through which the device's plug-in sets plugin and
    // handler. Call once the object is complete: hardware_keystore does, and so must any
    // other creation path.
    void announce();

  protected:
    const WalletAdvice& advice() const override { return wallet_advice; }
};

// A plug-in that builds the hardware key stores of the kind it registers.
class HardwareKeyStoreProvider {
  public:
    virtual ~HardwareKeyStoreProvider() = default;
    virtual std::shared_ptr<Hardware_KeyStore> make_keystore(const nlohmann::json& d) = 0;
};

// Where load_keystore reads the wallet file's objects; the wallet file implements it.
class StorageReader {
  public:
    virtual ~StorageReader() = default;
    virtual nlohmann::json get(const std::string& key, const nlohmann::json& default_) const = 0;
};

namespace keystore {

using HardwareKeyStoreFactory =
    std::function<std::shared_ptr<Hardware_KeyStore>(const nlohmann::json&)>;

// Records the constructor of a device kind (replacing an earlier one).
void register_keystore(const std::string& hw_type, HardwareKeyStoreFactory factory);
// The device kinds registered so far.
std::vector<std::string> hw_keystore_types();
// The registered device store of the object's "hw_type", announced to the plug-ins; Error
// "unknown hardware type: {type}" when none is registered.
std::shared_ptr<Hardware_KeyStore> hardware_keystore(const nlohmann::json& d);
// The store under `name`. Errors "wallet format requires update" (no "type") and "unknown
// wallet type: {type}".
KeyStorePtr load_keystore(const StorageReader& storage, const std::string& name);

bool is_old_mpk(std::string_view text);
bool is_address_list(std::string_view text);
// The keys, one per non-empty line with its white space removed; absent unless every line
// is a WIF or minikey key (or, with allow_bip38, a BIP38 key while BIP38 can be decrypted).
std::optional<std::vector<std::string>> get_private_keys(std::string_view text,
                                                         bool allow_bip38 = false);
bool is_private_key_list(std::string_view text, bool allow_bip38 = false);
bool is_mpk(std::string_view text);
bool is_private(std::string_view text);
bool is_master_key(std::string_view text);
bool is_private_key(std::string_view text);
bool is_bip32_key(std::string_view text);

std::string bip44_derivation(uint32_t account_id);
std::string bip44_derivation_145(uint32_t account_id);
std::string bip39_normalize_passphrase(const std::optional<std::string>& passphrase);
bytes bip39_to_seed(std::string_view mnemonic, const std::optional<std::string>& passphrase);

// A store holding the phrase, passphrase and xprv unencrypted (the wallet encrypts them with
// update_password). InvalidSeed for a phrase of no known kind.
std::shared_ptr<Deterministic_KeyStore>
from_seed(std::string_view seed, const std::optional<std::string>& passphrase,
          std::string_view seed_type = "",
          const std::optional<std::string>& derivation = std::nullopt);
// xprv, old master public key or xpub; Error "Invalid key" otherwise.
std::shared_ptr<Deterministic_KeyStore> from_master_key(std::string_view text);

} // namespace keystore
} // namespace zelvar
