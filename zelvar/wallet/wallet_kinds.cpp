/*
 * Implements the built-in wallet kinds (one key store, m of n key stores, a bare address list,
 * imported keys), the state behind them, the registry that picks a kind from the stored
 * "wallet_type", and wallet creation and restore. A kind's open() constructs the object and then
 * loads it from the storage it shares. Imports, deletions and password changes work under the
 * wallet lock, put their results into that storage and write the file after the lock is released.
 * A new wallet lives in storage without a file until its password is set and its addresses are
 * synchronized; then comes the first write.
 */
#include "zelvar/wallet/wallet_kinds.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zelvar/base/i18n.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/wallet/mnemonic.h"

namespace zelvar {

namespace {

using Guard = WalletGuard;

// A file that does not exist yet is written once, by the creation functions, after its
// secrets are encrypted; everything before that only puts.
void write_if_exists(WalletStorage& storage) {
    if (storage.file_exists())
        storage.write();
}

// An empty password means no password, so "" and an absent value lead to the same unencrypted
// state in all callers.
Password normalised(const Password& password) {
    if (password && password->empty())
        return std::nullopt;
    return password;
}

// Runs of blanks count as one separator and blanks at the ends give no empty part: " a  b "
// becomes {"a", "b"}, and a text of blanks alone gives an empty list.
std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i]))
            ++i;
        size_t j = i;
        while (j < text.size() && !blank(text[j]))
            ++j;
        // With trailing blanks i has already reached the end, so j equals i and nothing is added.
        if (j > i)
            out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The result is a view into the caller's text, not a copy, so that text must outlive it.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Gives the key-store loader read access only. It holds a reference, so it must not outlive the
// storage; KeyStoreSlots::load keeps it on the stack for that one call.
class StorageView final : public StorageReader {
  public:
    explicit StorageView(const WalletStorage& storage) : storage_(storage) {}
    json get(const std::string& key, const json& default_) const override {
        return storage_.get(key, default_);
    }

  private:
    const WalletStorage& storage_;
};

// The compressed (or, for old key stores, uncompressed) public key hex at (change, index).
std::string derive_key(KeyStore& keystore, int change, int index) {
    // Any non-zero change selects chain 1, so callers may pass a bool or an int.
    const auto c = static_cast<uint32_t>(change ? 1 : 0);
    const auto i = static_cast<uint32_t>(index);
    if (auto* x = dynamic_cast<Xpub*>(&keystore))
        return x->derive_pubkey(c, i);
    if (auto* old = dynamic_cast<Old_KeyStore*>(&keystore))
        return old->derive_pubkey(c, i);
    // Reached by stores that hold single keys instead of a chain, such as an imported one.
    throw Error("key store derives no keys");
}

// The input type of a key store's extended-key type: `standard_type` for "standard" and for
// keys whose type cannot be read (old master keys).
TxInType xtype_txin_type(const KeyStore* keystore, TxInType standard_type) {
    if (!keystore)
        return standard_type;
    const std::optional<std::string> mpk = keystore->get_master_public_key();
    if (!mpk)
        return standard_type;
    // Reading the type checks the whole key (a Base58 decode and a trial derivation), and a
    // spend asks once per input: remember the answer for this thread's last key and network.
    thread_local std::string last_mpk;
    // The network is part of the cache key because the same text may read differently after a
    // switch of networks. It starts as null, which differs from the address of net(), so the first
    // call on a thread reads the type even for an empty key.
    thread_local const ChainParams* last_chain = nullptr;
    thread_local std::optional<std::string> last_xtype;
    if (*mpk != last_mpk || &net() != last_chain) {
        try {
            last_xtype = xpub_type(*mpk);
        } catch (const Error&) {
            // A failure is remembered too, as an absent type, so an unreadable key is not parsed
            // again for every input.
            last_xtype.reset();
        }
        // The key and network are stored only after the type has been settled; an exception of
        // another kind leaves the previous, still matching, entry in place.
        last_mpk = *mpk;
        last_chain = &net();
    }
    if (!last_xtype || *last_xtype == "standard")
        return standard_type;
    try {
        return txin_type_from_name(*last_xtype);
    } catch (const Error&) {
        // An extended-key type that has no input type of its own is treated like "standard".
        return standard_type;
    }
}

// Looks at the class of the store only, not at whether a secret is present: a watching-only BIP32
// store passes as well. That is why can_export also asks is_watching_only().
bool holds_private_keys(const KeyStore* keystore) {
    return dynamic_cast<const Imported_KeyStore*>(keystore) ||
           dynamic_cast<const BIP32_KeyStore*>(keystore) ||
           dynamic_cast<const Old_KeyStore*>(keystore);
}

// A null store, a store of another class and a deterministic store without a seed all end in the
// same error.
SecureString seed_of(const KeyStore* keystore, const Password& password) {
    const auto* d = dynamic_cast<const Deterministic_KeyStore*>(keystore);
    if (!d || !d->has_seed())
        throw Error("This wallet has no seed");
    return d->get_seed(password);
}

// Wallets with derivation chains answer with a (change, index) pair, while the imported-key wallet
// answers with a public key. Only the first form can be used for derivation, so the other throws.
std::pair<bool, int> chain_index(const AddressIndex& index) {
    if (const auto* p = std::get_if<std::pair<bool, int>>(&index))
        return *p;
    throw Error("address has no chain position");
}

void finish_repair(Abstract_Wallet& wallet, bool changed) {
    if (changed)
        write_if_exists(wallet.storage());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Key-store policy

namespace detail {

// Replaces all slots. The names are sorted as text, which fixes the order of all() and the
// positions in "keystore_derivations": "x1/", "x10/", "x2/", because '/' sorts before '0'.
// Changing this order would pair stored derivations with the wrong stores.
void KeyStoreSlots::load(const WalletStorage& storage, std::vector<std::string> names,
                         bool empty_imported) {
    std::sort(names.begin(), names.end());
    stores_.clear();
    const StorageView view(storage);
    for (const std::string& name : names) {
        // Only the imported-key wallet asks for this: a new wallet has no record yet and starts
        // with an empty store, where other kinds go on to load_keystore with the missing record.
        if (empty_imported && storage.get(name).is_null()) {
            stores_.emplace_back(name, std::make_shared<Imported_KeyStore>());
            continue;
        }
        stores_.emplace_back(name, keystore::load_keystore(view, name));
    }
}

// Derivation paths are kept twice, in each key store and in the "keystore_derivations" list. This
// brings the two into line: a path in the store wins, and the list only fills in a path the store
// has lost. It also restores a missing seed type. It puts into the storage and returns whether
// anything changed; writing the file is left to the caller.
bool KeyStoreSlots::repair(WalletStorage& storage) {
    struct {
        bool derivations = false, paths = false, seed_type = false;
    } r;
    const size_t n = stores_.size();
    if (n == 0)
        return false;
    const json stored = storage.get("keystore_derivations", json::array());
    json list = json::array();
    // Entries match stores by position, so a list of another length is of no use. With three
    // stores and two entries it is replaced by three nulls, which the loop below fills from the
    // stores.
    if (stored.is_array() && stored.size() == n)
        list = stored;
    else
        for (size_t i = 0; i < n; ++i)
            list.push_back(nullptr);

    // The storage keeps a single "seed_type" for the whole wallet, so only the first store is
    // completed from it, and a seed type that is already set is left alone.
    if (auto* first = dynamic_cast<Deterministic_KeyStore*>(stores_.front().second.get());
        first && !first->seed_type &&
        (dynamic_cast<BIP32_KeyStore*>(first) || dynamic_cast<Old_KeyStore*>(first))) {
        if (dynamic_cast<Old_KeyStore*>(first)) {
            first->seed_type = "old";
            r.seed_type = true;
        } else {
            const json kind = storage.get("seed_type");
            // Both names stand for the same seed kind and are recorded as "mavrin". A missing or
            // different value changes nothing.
            if (kind == "standard" || kind == "mavrin") {
                first->seed_type = "mavrin";
                r.seed_type = true;
            } else if (kind == "bip39") {
                first->seed_type = "bip39";
                r.seed_type = true;
            }
        }
    }

    for (size_t i = 0; i < n; ++i) {
        KeyStore* ks = stores_[i].second.get();
        std::optional<std::string>* path = nullptr;
        if (auto* b = dynamic_cast<BIP32_KeyStore*>(ks))
            path = &b->derivation;
        else if (auto* h = dynamic_cast<Hardware_KeyStore*>(ks))
            path = &h->derivation;
        // The pointer stays null for stores without a derivation field, such as old and imported
        // ones; their list entry is kept as it is.
        if (!path)
            continue;
        if (ks->has_derivation()) {
            // has_derivation() must mean that the optional holds a value, since it is read here
            // without another check. Comparing first keeps an unchanged wallet from being marked
            // as changed.
            if (list[i] != json(**path)) {
                list[i] = **path;
                r.derivations = true;
            }
        } else if (list[i].is_string() && !list[i].get_ref<const std::string&>().empty()) {
            *path = list[i].get<std::string>();
            r.paths = true;
        }
    }

    // Each part is put only if it changed, so loading a consistent wallet leaves its storage
    // untouched.
    if (r.derivations) {
        print_error("[wallet]", "Updated keystore_derivations");
        storage.put("keystore_derivations", list);
    }
    if (r.paths)
        print_error("[wallet]", "Updated keystore (lost derivations restored)");
    if (r.seed_type)
        print_error("[wallet]", "Updated keystore (lost seed_type restored)");
    // New derivations affect only the list; a restored path or seed type lives inside the key
    // stores, so those have to be dumped again.
    if (r.paths || r.seed_type)
        save(storage);
    return r.derivations || r.paths || r.seed_type;
}

// Puts the stores into the storage without writing the file.
void KeyStoreSlots::save(WalletStorage& storage) const {
    for (const auto& [name, ks] : stores_)
        storage.put(name, ks->dump());
}

// The pointers are still owned by the slots and become invalid when load() clears them, unless
// someone else shares the store.
std::vector<KeyStore*> KeyStoreSlots::all() const {
    std::vector<KeyStore*> out;
    out.reserve(stores_.size());
    for (const auto& entry : stores_)
        out.push_back(entry.second.get());
    return out;
}

KeyStore* KeyStoreSlots::find(const std::string& name) const {
    for (const auto& entry : stores_)
        if (entry.first == name)
            return entry.second.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Imported address list

void ImportedAddresses::load(const WalletStorage& storage) {
    // The old list and its sorted copy go together, otherwise sorted() would keep returning
    // addresses of the previous load.
    addresses_.clear();
    sorted_.reset();
    const json d = storage.get("addresses", json::array());
    auto take = [&](const std::string& text) {
        try {
            // An unreadable entry is logged and skipped, so one bad text does not keep the wallet
            // from opening. A repeated address keeps its first place.
            Address a = Address::from_string(text);
            if (!contains(a))
                addresses_.push_back(a);
        } catch (const Error&) {
            print_error("[ImportedAddresses]", "skipping bad stored address", text);
        }
    };
    if (d.is_array()) {
        for (const json& v : d)
            if (v.is_string())
                take(v.get<std::string>());
    } else if (d.is_object()) {
        // An upgraded older file keeps them as the keys of a map.
        for (const auto& item : d.items())
            take(item.key());
    }
}

// Written in the order of import, not in the sorted order used for display.
void ImportedAddresses::save(WalletStorage& storage) const {
    json list = json::array();
    for (const Address& a : addresses_)
        list.push_back(a.to_storage_string());
    storage.put("addresses", list);
}

bool ImportedAddresses::contains(const Address& address) const {
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

// Returns false for an address already held, which lets import_address stop before it touches
// anything else.
bool ImportedAddresses::add(const Address& address) {
    if (contains(address))
        return false;
    addresses_.push_back(address);
    sorted_.reset();
    return true;
}

void ImportedAddresses::remove(const Address& address) {
    auto it = std::find(addresses_.begin(), addresses_.end(), address);
    if (it == addresses_.end())
        return;
    addresses_.erase(it);
    sorted_.reset();
}

// The sorted copy is built on first use and kept until load, add or remove drops it. The method is
// const but fills that cache, and it returns a reference, so callers hold the wallet lock and copy
// the result before releasing it.
const std::vector<Address>& ImportedAddresses::sorted() const {
    if (!sorted_) {
        // Each display text is made once and sorted along with its address; calling to_ui_string
        // inside the comparison would repeat that work many times.
        std::vector<std::pair<std::string, Address>> keyed;
        keyed.reserve(addresses_.size());
        for (const Address& a : addresses_)
            keyed.emplace_back(a.to_ui_string(), a);
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<Address> out;
        out.reserve(keyed.size());
        for (auto& entry : keyed)
            out.push_back(entry.second);
        sorted_ = std::move(out);
    }
    return *sorted_;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Members of Abstract_Wallet that the kinds share

void Abstract_Wallet::update_password(const std::optional<std::string>& old_password,
                                      const std::optional<std::string>& new_password,
                                      bool encrypt_file) {
    // Both passwords are normalised before any test, so that "" as the old password counts as
    // absent and "" as the new one removes the encryption.
    const Password old_pw = normalised(old_password);
    const Password new_pw = normalised(new_password);
    {
        Guard g(lock_);
        // A wallet with a password refuses a missing old one right here, before any key store is
        // asked.
        if (!old_pw && has_password())
            throw InvalidPassword();
        // Every store is checked before any is re-encrypted, so a wrong password changes nothing.
        check_password(old_pw);
        const std::vector<KeyStore*> stores = get_keystores();
        for (KeyStore* ks : stores)
            if (ks->can_change_password())
                ks->check_password(old_pw);
        // Stores that cannot change their password are passed over, so a wallet of mixed stores
        // re-encrypts those that can.
        for (KeyStore* ks : stores)
            if (ks->can_change_password())
                ks->update_password(old_pw, new_pw);
        // The re-encrypted stores and the storage password change under the same lock, so no other
        // holder of the lock sees one new and the other old.
        save_keystore();
        storage_->set_password(new_pw ? std::optional<std::string_view>(*new_pw) : std::nullopt,
                               encrypt_file);
    }
    write_if_exists(*storage_);
}

// Removes the address's history and every transaction that no other address of the wallet uses. If
// T touches A and B, forgetting A leaves T with {B}; forgetting B afterwards empties the set, and
// T goes too.
void Abstract_Wallet::forget_address(const Address& address) {
    Guard g(lock_);
    std::vector<std::string> orphans;
    if (auto h = history_.find(address); h != history_.end()) {
        for (const auto& [tx_hash, height] : h->second) {
            auto rev = tx_addr_hist_.find(tx_hash);
            // A transaction without a reverse entry is tied to no other address, so it counts as
            // an orphan.
            if (rev == tx_addr_hist_.end()) {
                orphans.push_back(tx_hash);
                continue;
            }
            rev->second.erase(address);
            if (rev->second.empty()) {
                tx_addr_hist_.erase(rev);
                orphans.push_back(tx_hash);
            }
        }
        history_.erase(h);
    }
    // The orphans were collected first, so removal starts only when the loop over the history is
    // finished and the address's entry is gone.
    for (const std::string& tx_hash : orphans) {
        remove_transaction(tx_hash);
        tx_fees_.erase(tx_hash);
        verified_tx_.erase(tx_hash);
        // The reset is needed only if the transaction really was waiting for verification.
        if (unverified_tx_.erase(tx_hash))
            unverified_reset();
        transactions_.erase(tx_hash);
    }
    drop_cache(address);
    // The stored map is rebuilt whole from what remains, each value as [height, timestamp,
    // position], so the entries of the orphans disappear from it. It is only put here; the delete
    // methods write the file.
    json verified = json::object();
    for (const auto& [tx_hash, info] : verified_tx_)
        verified[tx_hash] = json::array({info.height, info.timestamp, info.txpos});
    storage_->put("verified_tx3", verified);
}

namespace {

// The shared rest of deleting an imported address, after `forget_address`; under the lock.
void after_forget(Abstract_Wallet& w, const Address& address) {
    // Must follow forget_address, so that the orphans are already gone when the transactions are
    // saved.
    w.save_transactions(false);
    w.set_label(address, std::nullopt);
    w.set_receive_request(address, nullptr);
    // This map is keyed by the storage form of the address, not by its display text. erase returns
    // the number of removed keys, so the map is put back only if there was an entry.
    json requests = w.storage().get("payment_requests", json::object());
    if (requests.is_object() && requests.erase(address.to_storage_string()))
        w.storage().put("payment_requests", requests);
    w.set_frozen_state({address}, false);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Standard_Wallet

Standard_Wallet::Standard_Wallet(std::shared_ptr<WalletStorage> storage)
    : Abstract_Wallet(std::move(storage)) {}

// Loading waits until the object is complete: a virtual call made from the base constructor would
// not reach this class's overrides, such as load_keystore.
std::shared_ptr<Standard_Wallet> Standard_Wallet::open(std::shared_ptr<WalletStorage> storage) {
    auto w = std::make_shared<Standard_Wallet>(std::move(storage));
    w->load_from_storage();
    return w;
}

std::vector<Address> Standard_Wallet::get_receiving_addresses() const {
    return chain_.receiving_addresses();
}

std::vector<Address> Standard_Wallet::get_change_addresses() const {
    return chain_.change_addresses();
}

// The chain answers for derived addresses; anything it does not know is left to the base class.
AddressIndex Standard_Wallet::get_address_index(const Address& address) const {
    if (auto i = chain_.find(address))
        return *i;
    return Abstract_Wallet::get_address_index(address);
}

// Repair needs the loaded stores, so it comes second; the file is rewritten only if it changed
// something and the file already exists.
void Standard_Wallet::load_keystore() {
    keystores_.load(storage(), {"keystore"});
    finish_repair(*this, keystores_.repair(storage()));
}

void Standard_Wallet::save_keystore() { keystores_.save(storage()); }

int Standard_Wallet::min_acceptable_gap() const {
    Guard g(lock());
    return chain_.min_acceptable_gap();
}

bool Standard_Wallet::is_watching_only() const { return get_keystore()->is_watching_only(); }
bool Standard_Wallet::can_change_password() const { return get_keystore()->can_change_password(); }
bool Standard_Wallet::has_seed() const { return get_keystore()->has_seed(); }
bool Standard_Wallet::is_hardware() const {
    return dynamic_cast<Hardware_KeyStore*>(get_keystore()) != nullptr;
}
// Both tests are needed: a hardware store may be able to spend without giving out a key, and a
// store of a suitable class may hold only public keys.
bool Standard_Wallet::can_export() const {
    return !is_watching_only() && holds_private_keys(get_keystore());
}

std::optional<std::string> Standard_Wallet::get_master_public_key() const {
    return get_keystore()->get_master_public_key();
}

// Without a master key the list is empty, whereas the multisig version keeps an empty text in that
// place.
std::vector<std::string> Standard_Wallet::get_master_public_keys() const {
    if (auto mpk = get_master_public_key())
        return {*mpk};
    return {};
}

// The fingerprint is the master public key text itself, or an empty text if there is none.
std::string Standard_Wallet::get_fingerprint() const {
    return get_master_public_key().value_or("");
}

// The type follows from the key store, so it is the same for every address of the wallet. A
// "standard" key gives p2pkh; other extended-key types may name another type.
TxInType Standard_Wallet::get_txin_type(const Address&) const {
    return xtype_txin_type(get_keystore(), TxInType::p2pkh);
}

std::vector<std::string> Standard_Wallet::get_public_keys(const Address& address) const {
    Guard g(lock());
    const auto [change, index] = chain_index(get_address_index(address));
    return {derive_key(*get_keystore(), change, index)};
}

// A key that parses but belongs to no address of this wallet gives an empty result, and so does a
// text that is no public key; callers need not catch an Error.
std::optional<Address> Standard_Wallet::pubkey_to_address(const std::string& pubkey_hex) const {
    try {
        Address a = Address::from_pubkey(std::string_view(pubkey_hex));
        if (is_mine(a))
            return a;
    } catch (const Error&) {
    }
    return std::nullopt;
}

// The lock spans the lookup of the position and the filling of the input, so both see the same
// state.
void Standard_Wallet::add_input_sig_info(TxInput& txin, const Address& address) const {
    Guard g(lock());
    const auto [change, index] = chain_index(get_address_index(address));
    sig_info::standard(txin, *get_keystore(), change, index);
}

SecureString Standard_Wallet::get_seed(const Password& password) const {
    return seed_of(get_keystore(), password);
}

// Returns exactly one key, the list that pubkeys_to_address expects; that method reads element 0
// and throws on an empty list.
std::vector<std::string> Standard_Wallet::derive_pubkeys(int change, int index) {
    return {derive_key(*get_keystore(), change, index)};
}

Address Standard_Wallet::pubkeys_to_address(const std::vector<std::string>& pubkeys) {
    return Address::from_pubkey(std::string_view(pubkeys.at(0)));
}

// ---------------------------------------------------------------------------------------------
// Multisig_Wallet

Multisig_Wallet::Multisig_Wallet(std::shared_ptr<WalletStorage> storage)
    : Abstract_Wallet(std::move(storage)) {
    // The parameter named storage hides the accessor and has already been moved from, so this-> is
    // needed to reach the wallet's own storage.
    const json type = this->storage().get("wallet_type");
    // A missing type becomes the text "null", which then shows up in the error below.
    wallet_type_ = type.is_string() ? type.get<std::string>() : type.dump();
    const auto mn = multisig_type(wallet_type_);
    // The script allows at most 15 keys.
    if (!mn || mn->first < 1 || mn->second > 15 || mn->first > mn->second)
        throw UnknownWalletType(wallet_type_);
    // From here on 1 <= m_ <= n_ <= 15 holds. 2 of 3 passes; 3 of 2, 0 of 2 and 2 of 16 have
    // thrown.
    m_ = mn->first;
    n_ = mn->second;
}

std::shared_ptr<Multisig_Wallet> Multisig_Wallet::open(std::shared_ptr<WalletStorage> storage) {
    auto w = std::make_shared<Multisig_Wallet>(std::move(storage));
    w->load_from_storage();
    return w;
}

std::vector<Address> Multisig_Wallet::get_receiving_addresses() const {
    return chain_.receiving_addresses();
}

std::vector<Address> Multisig_Wallet::get_change_addresses() const {
    return chain_.change_addresses();
}

AddressIndex Multisig_Wallet::get_address_index(const Address& address) const {
    if (auto i = chain_.find(address))
        return *i;
    return Abstract_Wallet::get_address_index(address);
}

// The slots are numbered from 1: with n_ = 3 the names are "x1/", "x2/" and "x3/". The slots sort
// them again as text, which matters from ten stores on.
void Multisig_Wallet::load_keystore() {
    std::vector<std::string> names;
    for (int i = 1; i <= n_; ++i)
        names.push_back(fmt::format("x{}/", i));
    keystores_.load(storage(), std::move(names));
    finish_repair(*this, keystores_.repair(storage()));
}

void Multisig_Wallet::save_keystore() { keystores_.save(storage()); }

int Multisig_Wallet::min_acceptable_gap() const {
    Guard g(lock());
    return chain_.min_acceptable_gap();
}

// One store that can sign is enough to make the wallet more than watching-only. There is at least
// one store, since the constructor refuses n_ below 1.
bool Multisig_Wallet::is_watching_only() const {
    const auto stores = get_keystores();
    return std::all_of(stores.begin(), stores.end(),
                       [](const KeyStore* ks) { return ks->is_watching_only(); });
}

// Unlike is_watching_only, this and has_seed ask only the store that get_keystore() returns;
// update_password still goes through all stores and asks each one.
bool Multisig_Wallet::can_change_password() const { return get_keystore()->can_change_password(); }
bool Multisig_Wallet::has_seed() const { return get_keystore()->has_seed(); }

// A single hardware store among the cosigners is enough.
bool Multisig_Wallet::is_hardware() const {
    const auto stores = get_keystores();
    return std::any_of(stores.begin(), stores.end(), [](const KeyStore* ks) {
        return dynamic_cast<const Hardware_KeyStore*>(ks) != nullptr;
    });
}

bool Multisig_Wallet::can_export() const {
    return !is_watching_only() && holds_private_keys(get_keystore());
}

std::optional<std::string> Multisig_Wallet::get_master_public_key() const {
    return get_keystore()->get_master_public_key();
}

// A store without a master key adds an empty text, so the positions still match those of
// get_keystores().
std::vector<std::string> Multisig_Wallet::get_master_public_keys() const {
    std::vector<std::string> out;
    for (const KeyStore* ks : get_keystores())
        out.push_back(ks->get_master_public_key().value_or(""));
    return out;
}

// Sorting makes the result independent of the slots: a wallet with keys B, A and one with A, B
// both give "AB".
std::string Multisig_Wallet::get_fingerprint() const {
    std::vector<std::string> mpks = get_master_public_keys();
    std::sort(mpks.begin(), mpks.end());
    std::string out;
    for (const auto& k : mpks)
        out += k;
    return out;
}

// The first argument is ignored as in the standard wallet, but a "standard" key means p2sh here
// because the address commits to a script.
TxInType Multisig_Wallet::get_txin_type(const Address&) const {
    return xtype_txin_type(get_keystore(), TxInType::p2sh);
}

// The keys come in the order of the stores. The script uses its own order, see
// pubkeys_to_redeem_script.
std::vector<std::string> Multisig_Wallet::get_public_keys(const Address& address) const {
    Guard g(lock());
    const auto [change, index] = chain_index(get_address_index(address));
    std::vector<std::string> out;
    for (KeyStore* ks : get_keystores())
        out.push_back(derive_key(*ks, change, index));
    return out;
}

void Multisig_Wallet::add_input_sig_info(TxInput& txin, const Address& address) const {
    Guard g(lock());
    const auto [change, index] = chain_index(get_address_index(address));
    sig_info::multisig(txin, get_keystores(), m_, change, index);
}

SecureString Multisig_Wallet::get_seed(const Password& password) const {
    return seed_of(get_keystore(), password);
}

// All cosigners must arrive at the same script whatever their slot order, so the keys are sorted
// first; the list is taken by value and the caller's order stays. The comparison uses the bytes,
// not the hex text: as text "0B" sorts before "0a", as bytes 0x0a comes first.
std::string Multisig_Wallet::pubkeys_to_redeem_script(std::vector<std::string> pubkeys) const {
    std::sort(pubkeys.begin(), pubkeys.end(),
              [](const std::string& a, const std::string& b) { return bfh(a) < bfh(b); });
    return multisig_script(pubkeys, m_);
}

std::vector<std::string> Multisig_Wallet::derive_pubkeys(int change, int index) {
    std::vector<std::string> out;
    for (KeyStore* ks : get_keystores())
        out.push_back(derive_key(*ks, change, index));
    return out;
}

// Because the script sorts the keys, the same set of keys gives the same address in any order.
Address Multisig_Wallet::pubkeys_to_address(const std::vector<std::string>& pubkeys) {
    return Address::from_multisig_script(bfh(pubkeys_to_redeem_script(pubkeys)));
}

// ---------------------------------------------------------------------------------------------
// ImportedAddressWallet

ImportedAddressWallet::ImportedAddressWallet(std::shared_ptr<WalletStorage> storage)
    : Abstract_Wallet(std::move(storage)) {}

std::shared_ptr<ImportedAddressWallet>
ImportedAddressWallet::open(std::shared_ptr<WalletStorage> storage) {
    auto w = std::make_shared<ImportedAddressWallet>(std::move(storage));
    w->load_from_storage();
    return w;
}

// Repeated addresses are ignored by import_address. A part that is no address throws, and the
// caller gets no wallet.
std::shared_ptr<ImportedAddressWallet>
ImportedAddressWallet::from_text(std::shared_ptr<WalletStorage> storage, std::string_view text) {
    auto w = open(std::move(storage));
    for (const std::string& part : split_white_space(text))
        w->import_address(Address::from_string(part));
    return w;
}

// Returns a copy made under the lock, since sorted() hands out a reference to a cache that the
// next import drops.
std::vector<Address> ImportedAddressWallet::get_receiving_addresses() const {
    Guard g(lock());
    return addresses_.sorted();
}

void ImportedAddressWallet::load_addresses() {
    Guard g(lock());
    addresses_.load(storage());
}

void ImportedAddressWallet::save_addresses() {
    Guard g(lock());
    addresses_.save(storage());
}

// The last address has to stay, so deletion needs at least two; delete_address makes the same test
// itself.
bool ImportedAddressWallet::can_delete_address() const {
    Guard g(lock());
    return addresses_.size() > 1;
}

void ImportedAddressWallet::add_input_sig_info(TxInput& txin, const Address& address) const {
    sig_info::imported_address(txin, address);
}

bool ImportedAddressWallet::import_address(const Address& address) {
    {
        Guard g(lock());
        if (!addresses_.add(address))
            return false;
        // Dropped as soon as the list has grown, so that the steps after it do not work with a set
        // that lacks the new address.
        invalidate_address_set_cache();
        add_address(address);
        cashacct->save();
        save_addresses();
    }
    write_if_exists(storage());
    return true;
}

void ImportedAddressWallet::delete_address(const Address& address) {
    {
        Guard g(lock());
        // Tested again under the lock: the last address and an address that is not in the list are
        // silently left alone.
        if (addresses_.size() <= 1 || !addresses_.contains(address))
            return;
        forget_address(address);
        after_forget(*this, address);
        // The address leaves the list only after its history and its labels and requests have been
        // dealt with. The cached set is invalidated after that; doing it earlier could let it be
        // rebuilt with the deleted address.
        addresses_.remove(address);
        invalidate_address_set_cache();
        cashacct->on_address_deletion(address);
        cashacct->save();
        save_addresses();
    }
    write_if_exists(storage());
}

// ---------------------------------------------------------------------------------------------
// ImportedPrivkeyWallet

ImportedPrivkeyWallet::ImportedPrivkeyWallet(std::shared_ptr<WalletStorage> storage)
    : Abstract_Wallet(std::move(storage)) {}

std::shared_ptr<ImportedPrivkeyWallet>
ImportedPrivkeyWallet::open(std::shared_ptr<WalletStorage> storage) {
    auto w = std::make_shared<ImportedPrivkeyWallet>(std::move(storage));
    w->load_from_storage();
    return w;
}

std::shared_ptr<ImportedPrivkeyWallet>
ImportedPrivkeyWallet::from_text(std::shared_ptr<WalletStorage> storage, std::string_view text,
                                 const Password& password) {
    const Password pw = normalised(password);
    // Has to come before open(), which takes the storage pointer away and loads the wallet from
    // what is stored.
    storage->put("use_encryption", pw.has_value());
    auto w = open(std::move(storage));
    for (const std::string& part : split_white_space(text))
        w->import_private_key(part, pw);
    return w;
}

// The unchecked cast relies on load_keystore, which refuses every other kind of store; this must
// not be called before loading.
Imported_KeyStore& ImportedPrivkeyWallet::store() const {
    return static_cast<Imported_KeyStore&>(*keystores_.first());
}

void ImportedPrivkeyWallet::load_keystore() {
    keystores_.load(storage(), {"keystore"}, /*empty_imported=*/true);
    // A missing record has become an empty imported store by now, so this fails only for a record
    // of another kind.
    if (!dynamic_cast<Imported_KeyStore*>(keystores_.first()))
        throw Error("wallet format requires update");
    finish_repair(*this, keystores_.repair(storage()));
}

void ImportedPrivkeyWallet::save_keystore() { keystores_.save(storage()); }

std::vector<Address> ImportedPrivkeyWallet::get_receiving_addresses() const {
    Guard g(lock());
    return store().get_addresses();
}

// The index of an imported key is its public key, not a chain position. An unknown address throws
// here instead of going to the base class.
AddressIndex ImportedPrivkeyWallet::get_address_index(const Address& address) const {
    return get_public_key(address);
}

// Counts keys, not addresses, and requires that one remains after the deletion.
bool ImportedPrivkeyWallet::can_delete_address() const {
    Guard g(lock());
    return store().keypairs.size() > 1;
}

PublicKey ImportedPrivkeyWallet::get_public_key(const Address& address) const {
    Guard g(lock());
    if (auto pubkey = store().address_to_pubkey(address))
        return *pubkey;
    throw Error(fmt::format("Address {} not found", address.to_ui_string()));
}

std::vector<std::string> ImportedPrivkeyWallet::get_public_keys(const Address& address) const {
    return {bh2u(get_public_key(address).pubkey())};
}

// The text is parsed before the lock is taken. Bad text and a key that is not in the store both
// give an empty result.
std::optional<Address>
ImportedPrivkeyWallet::pubkey_to_address(const std::string& pubkey_hex) const {
    try {
        const PublicKey pubkey = PublicKey::from_string(pubkey_hex);
        Guard g(lock());
        if (store().keypairs.count(pubkey))
            return pubkey.address();
    } catch (const Error&) {
    }
    return std::nullopt;
}

void ImportedPrivkeyWallet::add_input_sig_info(TxInput& txin, const Address& address) const {
    sig_info::imported_key(txin, get_public_key(address));
}

std::string ImportedPrivkeyWallet::import_private_key(std::string_view text,
                                                      const Password& password) {
    std::string shown;
    {
        Guard g(lock());
        // A text that is no private key throws here, before anything has been put or cached. The
        // steps after it need only the public key, and the returned text is the address, not the
        // key.
        const PublicKey pubkey = store().import_privkey(text, normalised(password));
        save_keystore();
        invalidate_address_set_cache();
        add_address(pubkey.address());
        cashacct->save();
        shown = pubkey.address().to_ui_string();
    }
    write_if_exists(storage());
    return shown;
}

std::string ImportedPrivkeyWallet::export_private_key(const Address& address,
                                                      const Password& password) const {
    Guard g(lock());
    return store().export_private_key(get_public_key(address), password).get();
}

void ImportedPrivkeyWallet::delete_address(const Address& address) {
    {
        Guard g(lock());
        if (store().keypairs.size() <= 1 || !store().address_to_pubkey(address))
            return;
        forget_address(address);
        after_forget(*this, address);
        // The key is removed after the history, because from here on get_public_key throws for
        // this address. save_keystore below then puts the store without the key.
        store().remove_address(address);
        invalidate_address_set_cache();
        cashacct->on_address_deletion(address);
        cashacct->save();
        save_keystore();
    }
    write_if_exists(storage());
}

// ---------------------------------------------------------------------------------------------
// Factory and registries

namespace {

// The registries of the process. Vectors instead of maps keep the order of registration; the mutex
// guards both of them and is not recursive, so no outside code may run while it is held.
struct Tables {
    std::mutex mutex;
    std::vector<std::pair<std::string, WalletConstructor>> constructors;
    std::vector<std::string> types;
    Tables();
};

// The built-in kinds, in their fixed order.
Tables::Tables() {
    {
        // Three stored type names open the same class. Multisig has no entry because Wallet()
        // recognises its type names by their form.
        const WalletConstructor standard = [](std::shared_ptr<WalletStorage> s) {
            return std::shared_ptr<Abstract_Wallet>(Standard_Wallet::open(std::move(s)));
        };
        constructors = {
            {"standard", standard},
            {"old", standard},
            {"xpub", standard},
            {"imported_privkey",
             [](std::shared_ptr<WalletStorage> s) {
                 return std::shared_ptr<Abstract_Wallet>(ImportedPrivkeyWallet::open(std::move(s)));
             }},
            {"imported_addr",
             [](std::shared_ptr<WalletStorage> s) {
                 return std::shared_ptr<Abstract_Wallet>(ImportedAddressWallet::open(std::move(s)));
             }},
        };
        types = {"standard", "multisig", "imported"};
    }
}

// A local static is built on first use and only once, even with several threads, so a registration
// that runs during program start already finds the built-in kinds.
Tables& tables() {
    static Tables t;
    return t;
}

} // namespace

// Returns a copy, so the caller can go through it without the lock while others register.
std::vector<std::pair<std::string, WalletConstructor>> wallet_constructors() {
    Tables& t = tables();
    std::lock_guard g(t.mutex);
    return t.constructors;
}

std::vector<std::string> wallet_types() {
    Tables& t = tables();
    std::lock_guard g(t.mutex);
    return t.types;
}

// A known type gets the new constructor in its old place, which allows a built-in kind to be
// replaced; a new type goes to the end.
void register_constructor(const std::string& wallet_type, WalletConstructor constructor) {
    Tables& t = tables();
    std::lock_guard g(t.mutex);
    for (auto& entry : t.constructors)
        if (entry.first == wallet_type) {
            entry.second = std::move(constructor);
            return;
        }
    t.constructors.emplace_back(wallet_type, std::move(constructor));
}

// Registering a category twice has no further effect.
void register_wallet_type(const std::string& category) {
    Tables& t = tables();
    std::lock_guard g(t.mutex);
    if (std::find(t.types.begin(), t.types.end(), category) == t.types.end())
        t.types.push_back(category);
}

std::shared_ptr<Abstract_Wallet> Wallet(std::shared_ptr<WalletStorage> storage) {
    const json stored = storage->get("wallet_type");
    const std::string type = stored.is_string() ? stored.get<std::string>() : stored.dump();
    // Tested before the registry, so a constructor registered under a name of multisig form is not
    // reached from here.
    if (multisig_type(type))
        return Multisig_Wallet::open(std::move(storage));
    WalletConstructor constructor;
    {
        // The constructor is copied and runs after the lock is released. It may load a plugin, and
        // a plugin that registers something would otherwise block on the same mutex.
        Tables& t = tables();
        std::lock_guard g(t.mutex);
        for (const auto& entry : t.constructors)
            if (entry.first == type)
                constructor = entry.second;
    }
    // Covers an unknown type, a missing one (its text is "null") and one registered with an empty
    // function.
    if (!constructor)
        throw UnknownWalletType(type);
    return constructor(std::move(storage));
}

void install_wallet_registries(
    std::function<void(const std::string& keystore_type, PluginLoader load_plugin)>
        register_keystore) {
    WalletRegistries r;
    r.register_wallet_type = [](const std::string& category) { register_wallet_type(category); };
    r.register_constructor = [](const std::string& wallet_type, PluginLoader load_plugin) {
        register_constructor(
            wallet_type, [wallet_type, load_plugin](std::shared_ptr<WalletStorage> storage) {
                // The plugin is loaded only when a wallet of this type is opened, not at
                // registration. The local pointer keeps it alive while make_wallet runs.
                std::shared_ptr<BasePlugin> plugin = load_plugin ? load_plugin() : nullptr;
                // The cast of a null pointer is null, so a missing loader, a loader that returned
                // nothing and a plugin without this interface all end in the same error.
                auto* provider = dynamic_cast<WalletKindProvider*>(plugin.get());
                if (!provider)
                    throw UnknownWalletType(wallet_type);
                return provider->make_wallet(wallet_type, std::move(storage));
            });
    };
    // Used only if the caller brings no way of its own to register key stores. As with wallets,
    // the plugin is loaded when a key store of this type is read.
    if (!register_keystore)
        register_keystore = [](const std::string& keystore_type, PluginLoader load_plugin) {
            keystore::register_keystore(
                keystore_type,
                [keystore_type, load_plugin](const json& d) -> std::shared_ptr<Hardware_KeyStore> {
                    std::shared_ptr<BasePlugin> plugin = load_plugin ? load_plugin() : nullptr;
                    auto* provider = dynamic_cast<HardwareKeyStoreProvider*>(plugin.get());
                    if (!provider)
                        throw Error("unknown hardware type: " + keystore_type);
                    return provider->make_keystore(d);
                });
        };
    r.register_keystore = std::move(register_keystore);
    set_wallet_registries(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// Creation and restore

namespace {

void refuse_existing(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form does not throw: if the path cannot be examined it counts as absent, and
    // a problem there shows at the first write.
    if (std::filesystem::exists(path, ec))
        throw Error(_("Remove the existing wallet first!"));
}

// The first write of a new file: never over a file that appeared meanwhile.
void first_write(Abstract_Wallet& wallet) {
    // Puts the addresses that synchronize() has made since loading, so that the first file already
    // contains them.
    wallet.save_addresses();
    try {
        wallet.storage().write();
    } catch (const WalletFileError&) {
        std::error_code ec;
        // Tells a file that appeared since refuse_existing from other write errors, which are
        // passed on unchanged.
        if (std::filesystem::exists(wallet.storage().path(), ec))
            throw Error(_("Remove the existing wallet first!"));
        throw;
    }
    // A write that returns without an error is not taken as proof; the file has to be there before
    // the wallet is reported as created.
    if (!wallet.storage().file_exists())
        throw WalletFileError(
            fmt::format("Cannot write wallet file '{}'", wallet.storage().path().string()));
}

// The key store goes in as it is, before any password is applied, which is why nothing may write
// the file until update_password has run. Absent options leave no entry behind.
void put_standard(WalletStorage& storage, const KeyStore& ks,
                  const std::optional<std::string>& seed_type, std::optional<int> gap_limit) {
    storage.put("keystore", ks.dump());
    storage.put("wallet_type", "standard");
    if (seed_type)
        storage.put("seed_type", *seed_type);
    if (gap_limit)
        storage.put("gap_limit", *gap_limit);
}

} // namespace

// The order matters: the seed is put, the wallet is opened from the storage, the password is
// applied, the addresses are synchronized, and only then is the file written. Writing before
// update_password would put the seed on disk unencrypted.
CreateWalletResult create_new_wallet(const std::filesystem::path& path,
                                     const CreateWalletOptions& options) {
    refuse_existing(path);
    // "mavrin" and "standard" ask for the same kind. No seed type, or any other value, gives
    // "bip39".
    const bool family = options.seed_type == "mavrin" || options.seed_type == "standard";
    const std::string kind = family ? "mavrin" : "bip39";
    SecureString seed(family ? Mnemonic_Mavrin("en").make_seed("mavrin")
                             : Mnemonic("en").make_seed());
    auto storage = std::make_shared<WalletStorage>(path);
    {
        // The block ends the life of this key store once its dump is stored; the wallet loads its
        // own from the storage.
        auto ks = keystore::from_seed(seed.get(), options.passphrase, kind);
        // If the caller named no seed type, the kind still is "bip39" but no "seed_type" entry is
        // put.
        put_standard(*storage, *ks,
                     options.seed_type ? std::optional<std::string>(kind) : std::nullopt,
                     options.gap_limit);
    }
    auto wallet = Wallet(storage);
    wallet->update_password(std::nullopt, options.password, options.encrypt_file);
    wallet->synchronize();
    first_write(*wallet);
    return {std::move(seed), wallet,
            _("Please keep your seed in a safe place; if you lose it, you will not be able to "
              "restore your wallet.")};
}

RestoreWalletResult restore_wallet_from_text(std::string_view text,
                                             const std::filesystem::path& path,
                                             const RestoreWalletOptions& options) {
    refuse_existing(path);
    // Bounds the work of the recognisers below. The size is taken before trimming, so surrounding
    // blanks count too.
    if (text.size() > MAX_RESTORE_TEXT)
        throw Error(_("Seed or key not recognized"));
    text = trimmed(text);
    auto storage = std::make_shared<WalletStorage>(path);
    std::shared_ptr<Abstract_Wallet> wallet;
    bool keys_carry_password = false;
    // The first recogniser that accepts the text decides: addresses, then private keys, then a
    // master key, then a seed. Reordering them could change how a text accepted by two of them is
    // restored.
    if (keystore::is_address_list(text)) {
        auto w = ImportedAddressWallet::from_text(storage, text);
        w->save_addresses();
        wallet = w;
    } else if (keystore::is_private_key_list(text)) {
        // Puts an empty imported store first, so that opening the wallet finds a record of the
        // right kind before the keys are added.
        storage->put("keystore", Imported_KeyStore().dump());
        wallet = ImportedPrivkeyWallet::from_text(storage, text, options.password);
        keys_carry_password = true;
    } else {
        std::shared_ptr<Deterministic_KeyStore> ks;
        if (keystore::is_master_key(text))
            ks = keystore::from_master_key(text);
        else if (mnemonic::is_seed(text))
            ks = keystore::from_seed(text, options.passphrase);
        else
            throw Error(_("Seed or key not recognized"));
        // The seed type comes from the key store itself; if it has none, no entry is put. The gap
        // limit is used only in this branch, since imported wallets derive no addresses.
        put_standard(*storage, *ks, ks->seed_type, options.gap_limit);
        wallet = Wallet(storage);
    }
    // Imported keys were already encrypted with the password one by one. Calling update_password
    // with no old password would fail on them, so only the storage password remains to be set.
    if (keys_carry_password) {
        const Password pw = normalised(options.password);
        storage->set_password(pw ? std::optional<std::string_view>(*pw) : std::nullopt,
                              options.encrypt_file);
    } else {
        wallet->update_password(std::nullopt, options.password, options.encrypt_file);
    }
    // Runs before first_write, so the addresses made here become part of the first file.
    wallet->synchronize();
    first_write(*wallet);
    return {wallet, _("This wallet was restored offline. It may contain more addresses than "
                      "displayed. Start a daemon and use load_wallet to sync its history.")};
}

} // namespace zelvar
