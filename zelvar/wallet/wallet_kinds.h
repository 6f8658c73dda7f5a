#pragma once
// The wallet kinds: standard (one key store, P2PKH), m-of-n multisig (one key store per cosigner,
// P2SH), imported addresses (watching only) and imported private keys. Each kind is a final
// class over Abstract_Wallet that holds its key-store policy and, when deterministic, an
// address chain. Also the factory that picks the kind from the file's "wallet_type", the
// registries plug-ins extend, and the two functions that create a new seed wallet and restore
// one from text.
//
// A wallet whose file does not exist yet is never written by its constructor or its
// operations: they only put. The creation functions make the first write themselves, once the
// secrets are encrypted, so no secret reaches the disk in the clear when a password is given.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvar/base/plugins.h"
#include "zelvar/wallet/address_chain.h"
#include "zelvar/wallet/keystore.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"

namespace zelvar {

// The stored "wallet_type" names no kind this program (or a loaded plug-in) can open.
class UnknownWalletType : public Error {
  public:
    explicit UnknownWalletType(const std::string& wallet_type)
        : Error("Unknown wallet type: " + wallet_type), wallet_type_(wallet_type) {}
    // The kind the file named, for callers that explain particular kinds.
    const std::string& wallet_type() const { return wallet_type_; }

  private:
    std::string wallet_type_;
};

namespace detail {
// The named key stores of one wallet, in name order (names compared as text), with the repair
// of the derivation paths and seed kinds older files lost.
class KeyStoreSlots {
  public:
    // Reads the stores under `names`; a missing store fails as load_keystore does, unless
    // `empty_imported` (then an empty imported store stands in).
    void load(const WalletStorage& storage, std::vector<std::string> names,
              bool empty_imported = false);
    // Restores lost paths and seed kinds and records the paths; true when the storage changed.
    bool repair(WalletStorage& storage);
    // Puts every store back under its name.
    void save(WalletStorage& storage) const;

    std::vector<KeyStore*> all() const;
    KeyStore* first() const { return stores_.empty() ? nullptr : stores_.front().second.get(); }
    KeyStore* find(const std::string& name) const;
    size_t size() const { return stores_.size(); }

  private:
    std::vector<std::pair<std::string, KeyStorePtr>> stores_;
};

// The imported-address list, stored under "addresses" as a list of storage texts.
class ImportedAddresses {
  public:
    void load(const WalletStorage& storage);
    void save(WalletStorage& storage) const;
    bool contains(const Address& address) const;
    // False when already present.
    bool add(const Address& address);
    void remove(const Address& address);
    // Sorted by display text; cached until the list changes.
    const std::vector<Address>& sorted() const;
    size_t size() const { return addresses_.size(); }

  private:
    std::vector<Address> addresses_;
    mutable std::optional<std::vector<Address>> sorted_;
};
} // namespace detail

// One key store under "keystore" (seed, xprv, xpub, old master key or device); P2PKH addresses
// on a receiving and a change chain.
class Standard_Wallet final : public Abstract_Wallet, public AddressDeriver {
  public:
    // Not yet loaded; open() builds and loads.
    explicit Standard_Wallet(std::shared_ptr<WalletStorage> storage);
    static std::shared_ptr<Standard_Wallet> open(std::shared_ptr<WalletStorage> storage);

    // Chain
    std::vector<Address> get_receiving_addresses() const override;
    std::vector<Address> get_change_addresses() const override;
    size_t receiving_address_count() const override { return chain_.count(false); }
    size_t change_address_count() const override { return chain_.count(true); }
    AddressIndex get_address_index(const Address& address) const override;
    void synchronize() override { chain_.synchronize(); }
    bool is_beyond_limit(const Address& a, bool is_change) override {
        return chain_.is_beyond_limit(a, is_change);
    }
    std::vector<bool> beyond_limit_flags(const std::vector<Address>& addresses,
                                         bool is_change) override {
        return chain_.beyond_limit_flags(addresses, is_change);
    }
    std::optional<std::string> wallet_type_name() const override { return "standard"; }
    void load_keystore() override;
    void save_keystore() override;
    void load_addresses() override { chain_.load_addresses(); }
    void save_addresses() override { chain_.save_addresses(); }
    bool cut_chains_for_rebuild() override {
        chain_.cut_to_gap_limits();
        return true;
    }
    AddressChain& chain() { return chain_; }
    Address create_new_address(bool for_change = false) {
        return chain_.create_new_address(for_change);
    }
    std::optional<Address> create_new_change_address() override {
        return chain_.create_new_address(true);
    }
    bool change_gap_limit(int value) { return chain_.change_gap_limit(value); }
    int num_unused_trailing_addresses(const std::vector<Address>& addresses) const {
        return chain_.num_unused_trailing_addresses(addresses);
    }
    int min_acceptable_gap() const;

    // Answers
    std::vector<KeyStore*> get_keystores() const override { return keystores_.all(); }
    KeyStore* get_keystore() const override { return keystores_.first(); }
    bool is_watching_only() const override;
    bool can_change_password() const override;
    bool has_seed() const override;
    bool is_deterministic() const override { return true; }
    bool is_hardware() const override;
    bool can_export() const override;
    std::optional<std::string> get_master_public_key() const override;
    std::vector<std::string> get_master_public_keys() const override;
    std::string get_fingerprint() const override;
    TxInType get_txin_type(const Address& address) const override;
    std::vector<std::string> get_public_keys(const Address& address) const override;
    std::optional<Address> pubkey_to_address(const std::string& pubkey_hex) const override;
    void add_input_sig_info(TxInput& txin, const Address& address) const override;
    // The phrase (or old words); Error when the key store holds none.
    SecureString get_seed(const Password& password) const;

    // AddressDeriver: one key at (change, index) and its P2PKH address.
    std::vector<std::string> derive_pubkeys(int change, int index) override;
    Address pubkeys_to_address(const std::vector<std::string>& pubkeys) override;

  private:
    detail::KeyStoreSlots keystores_;
    AddressChain chain_{*this, *this};
};

// m-of-n: key stores under "x1/" … "x<n>/"; P2SH addresses of the m-of-n script over the
// cosigners' keys sorted by their bytes.
class Multisig_Wallet final : public Abstract_Wallet, public AddressDeriver {
  public:
    // Error when the stored "wallet_type" is no m-of-n text.
    explicit Multisig_Wallet(std::shared_ptr<WalletStorage> storage);
    static std::shared_ptr<Multisig_Wallet> open(std::shared_ptr<WalletStorage> storage);

    int m() const { return m_; }
    int n() const { return n_; }
    std::optional<int> multisig_m() const override { return m_; }

    std::vector<Address> get_receiving_addresses() const override;
    std::vector<Address> get_change_addresses() const override;
    size_t receiving_address_count() const override { return chain_.count(false); }
    size_t change_address_count() const override { return chain_.count(true); }
    AddressIndex get_address_index(const Address& address) const override;
    void synchronize() override { chain_.synchronize(); }
    bool is_beyond_limit(const Address& a, bool is_change) override {
        return chain_.is_beyond_limit(a, is_change);
    }
    std::vector<bool> beyond_limit_flags(const std::vector<Address>& addresses,
                                         bool is_change) override {
        return chain_.beyond_limit_flags(addresses, is_change);
    }
    std::optional<std::string> wallet_type_name() const override { return wallet_type_; }
    void load_keystore() override;
    void save_keystore() override;
    void load_addresses() override { chain_.load_addresses(); }
    void save_addresses() override { chain_.save_addresses(); }
    AddressChain& chain() { return chain_; }
    Address create_new_address(bool for_change = false) {
        return chain_.create_new_address(for_change);
    }
    std::optional<Address> create_new_change_address() override {
        return chain_.create_new_address(true);
    }
    bool change_gap_limit(int value) { return chain_.change_gap_limit(value); }
    int num_unused_trailing_addresses(const std::vector<Address>& addresses) const {
        return chain_.num_unused_trailing_addresses(addresses);
    }
    int min_acceptable_gap() const;

    // Name order: "x1/", "x10/", "x2/", …
    std::vector<KeyStore*> get_keystores() const override { return keystores_.all(); }
    // The one named "x1/".
    KeyStore* get_keystore() const override { return keystores_.find("x1/"); }
    bool is_watching_only() const override;
    bool can_change_password() const override;
    bool has_seed() const override;
    bool is_deterministic() const override { return true; }
    bool is_multisig() const override { return true; }
    bool is_hardware() const override;
    bool can_export() const override;
    std::optional<std::string> get_master_public_key() const override;
    std::vector<std::string> get_master_public_keys() const override;
    std::string get_fingerprint() const override;
    TxInType get_txin_type(const Address& address) const override;
    std::vector<std::string> get_public_keys(const Address& address) const override;
    void add_input_sig_info(TxInput& txin, const Address& address) const override;
    SecureString get_seed(const Password& password) const;

    // Hex of the m-of-n redeem script over the keys sorted by their bytes.
    std::string pubkeys_to_redeem_script(std::vector<std::string> pubkeys) const;

    // AddressDeriver: every cosigner's key at (change, index), in name order.
    std::vector<std::string> derive_pubkeys(int change, int index) override;
    Address pubkeys_to_address(const std::vector<std::string>& pubkeys) override;

  private:
    std::string wallet_type_;
    int m_ = 0, n_ = 0;
    detail::KeyStoreSlots keystores_;
    AddressChain chain_{*this, *this};
};

// Watching-only addresses, no key store.
class ImportedAddressWallet final : public Abstract_Wallet {
  public:
    explicit ImportedAddressWallet(std::shared_ptr<WalletStorage> storage);
    static std::shared_ptr<ImportedAddressWallet> open(std::shared_ptr<WalletStorage> storage);
    // A new wallet importing every white-space separated address of `text`.
    static std::shared_ptr<ImportedAddressWallet> from_text(std::shared_ptr<WalletStorage> storage,
                                                            std::string_view text);

    std::vector<Address> get_receiving_addresses() const override;
    std::optional<std::string> wallet_type_name() const override { return "imported_addr"; }
    void load_addresses() override;
    void save_addresses() override;

    bool is_watching_only() const override { return true; }
    bool can_import_address() const override { return true; }
    bool can_delete_address() const override;
    TxInType get_txin_type(const Address&) const override { return TxInType::p2pkh; }
    void add_input_sig_info(TxInput& txin, const Address& address) const override;

    // False when the address is already held.
    bool import_address(const Address& address);
    // Nothing when it is the only address or not held.
    void delete_address(const Address& address);

  private:
    detail::ImportedAddresses addresses_;
};

// Imported private keys in one Imported_KeyStore under "keystore".
class ImportedPrivkeyWallet final : public Abstract_Wallet {
  public:
    explicit ImportedPrivkeyWallet(std::shared_ptr<WalletStorage> storage);
    static std::shared_ptr<ImportedPrivkeyWallet> open(std::shared_ptr<WalletStorage> storage);
    // A new wallet importing every white-space separated key of `text`, encrypted with the
    // password; "use_encryption" records whether one is given.
    static std::shared_ptr<ImportedPrivkeyWallet> from_text(std::shared_ptr<WalletStorage> storage,
                                                            std::string_view text,
                                                            const Password& password);

    std::vector<Address> get_receiving_addresses() const override;
    AddressIndex get_address_index(const Address& address) const override;
    std::optional<std::string> wallet_type_name() const override { return "imported_privkey"; }
    void load_keystore() override;
    void save_keystore() override;

    std::vector<KeyStore*> get_keystores() const override { return keystores_.all(); }
    KeyStore* get_keystore() const override { return keystores_.first(); }
    bool is_watching_only() const override { return false; }
    bool can_change_password() const override { return true; }
    bool can_export() const override { return true; }
    bool can_import_privkey() const override { return true; }
    bool can_delete_address() const override;
    TxInType get_txin_type(const Address&) const override { return TxInType::p2pkh; }
    std::vector<std::string> get_public_keys(const Address& address) const override;
    std::optional<Address> pubkey_to_address(const std::string& pubkey_hex) const override;
    void add_input_sig_info(TxInput& txin, const Address& address) const override;

    // The held key of an own address; Error "Address {} not found" otherwise.
    PublicKey get_public_key(const Address& address) const;
    // Imports a WIF or minikey (ValueError for other text); answers its address's display text.
    std::string import_private_key(std::string_view text, const Password& password);
    // The decrypted WIF; InvalidPassword for a wrong password.
    std::string export_private_key(const Address& address, const Password& password) const override;
    // Nothing when it is the only address or not held.
    void delete_address(const Address& address);

  private:
    Imported_KeyStore& store() const;
    detail::KeyStoreSlots keystores_;
};

// ---------------------------------------------------------------------------------------------
// Factory and registries

// Builds and loads a wallet of one kind over a storage.
using WalletConstructor =
    std::function<std::shared_ptr<Abstract_Wallet>(std::shared_ptr<WalletStorage>)>;

// The wallet of the stored "wallet_type": m-of-n → Multisig_Wallet, else the constructor of
// that type; UnknownWalletType otherwise.
std::shared_ptr<Abstract_Wallet> Wallet(std::shared_ptr<WalletStorage> storage);

// Wallet type → constructor, in registration order ("standard", "old", "xpub",
// "imported_privkey", "imported_addr", then the plug-ins').
std::vector<std::pair<std::string, WalletConstructor>> wallet_constructors();
// Categories offered when creating a wallet: "standard", "multisig", "imported", then the
// plug-ins'.
std::vector<std::string> wallet_types();
// Adds or replaces the constructor of a type.
void register_constructor(const std::string& wallet_type, WalletConstructor constructor);
// Appends a category (once).
void register_wallet_type(const std::string& category);

// What a plug-in that registers a wallet type provides: the wallet of that type.
class WalletKindProvider {
  public:
    virtual ~WalletKindProvider() = default;
    virtual std::shared_ptr<Abstract_Wallet>
    make_wallet(const std::string& wallet_type, std::shared_ptr<WalletStorage> storage) = 0;
};

// Connects the plug-in manager's wallet-type registration to the tables above (call at
// start-up, before the manager is built). A registered type's constructor loads its plug-in
// and asks it, as a WalletKindProvider, for the wallet. Key-store registration is forwarded to
// `register_keystore` when given; by default the kind's constructor loads the plug-in and asks
// it, as a HardwareKeyStoreProvider, for the key store ("unknown hardware type: …" when the
// plug-in cannot be loaded for this interface).
void install_wallet_registries(
    std::function<void(const std::string& keystore_type, PluginLoader load_plugin)>
        register_keystore = {});

// ---------------------------------------------------------------------------------------------
// Creation and restore

struct CreateWalletOptions {
    std::optional<std::string> passphrase;
    std::optional<std::string> password;
    bool encrypt_file = true;
    // "mavrin" or "standard" for the family format; anything else (or absent) gives BIP39.
    std::optional<std::string> seed_type;
    std::optional<int> gap_limit;
};

struct CreateWalletResult {
    SecureString seed;
    std::shared_ptr<Abstract_Wallet> wallet;
    std::string msg;
};

struct RestoreWalletOptions {
    std::optional<std::string> passphrase;
    std::optional<std::string> password;
    bool encrypt_file = true;
    std::optional<int> gap_limit;
};

struct RestoreWalletResult {
    std::shared_ptr<Abstract_Wallet> wallet;
    std::string msg;
};

// A new seed wallet at `path`, written once with its secrets already encrypted. Error "Remove
// the existing wallet first!" when a file is there (also when one appears meanwhile).
CreateWalletResult create_new_wallet(const std::filesystem::path& path,
                                     const CreateWalletOptions& options = {});

// The longest restore text: no seed, key list or address list comes near it, and longer text is
// refused before it is examined.
inline constexpr size_t MAX_RESTORE_TEXT = size_t(1) << 20;

// A wallet from an address list, a private-key list, a master key or a seed phrase. Error
// "Seed or key not recognized" for other text (also
// for text longer than MAX_RESTORE_TEXT); "Remove the existing wallet first!" as above.
RestoreWalletResult restore_wallet_from_text(std::string_view text,
                                             const std::filesystem::path& path,
                                             const RestoreWalletOptions& options = {});

} // namespace zelvar
