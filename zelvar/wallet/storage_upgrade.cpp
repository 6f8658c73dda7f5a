// Conversion of older wallet-file formats to the current one, and the split of multi-account
// files into one file per account.

#include <algorithm>
#include <limits>
#include <set>

#include "zelvar/base/i18n.h"
#include "zelvar/base/json_truth.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/networks.h"
#include "zelvar/wallet/storage.h"

namespace zelvar {

namespace fs = std::filesystem;

namespace {

// Brings a wallet's JSON to the final seed version by a fixed chain of conversion steps, all
// working in place on the same object. Each step reads the seed version afresh and skips itself
// when the file is already past its range, so a file enters the chain wherever its version puts
// it. The early steps turn legacy accounts and key fields into key stores; the later ones reshape
// imported addresses. Splitting works from a copy of the stored data: it builds one JSON object
// per account in the layout the early steps expect, then upgrades each as a new storage.
const json* find(const json& d, const std::string& key) {
    if (!d.is_object())
        return nullptr;
    auto it = d.find(key);
    return it == d.end() || it->is_null() ? nullptr : &*it;
}

// Storage semantics: null removes the key.
void put(json& d, const std::string& key, json value) {
    // Since find() reads a stored null as absent, erasing the key here leaves readers with the
    // same answer. The value comes in by value, so it may be a copy of something the erased or
    // replaced entry held.
    if (value.is_null())
        d.erase(key);
    else
        d[key] = std::move(value);
}

// A missing key, a null and a value of another type all give the empty text, so callers compare
// the result with known names and need no type check of their own.
std::string text_of(const json& d, const std::string& key) {
    const json* v = find(d, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts a null object, so an optional map such as master_private_keys can be passed without a
// test. The null it gives back is stored as it is in the key store, for example as xprv when there
// is no private key.
json value_or_null(const json* obj, const std::string& key) {
    if (!obj)
        return nullptr;
    const json* v = find(*obj, key);
    return v ? *v : json();
}

// The reference points into the object passed in, so it must be used before that entry is replaced
// or erased. The name serves only for the error text.
const json& required(const json* obj, const std::string& name, const std::string& key) {
    const json* v = obj ? find(*obj, key) : nullptr;
    if (!v)
        throw WalletUpgradeError(
            percent_format("storage upgrade: %s has no entry %s", {name, key}));
    return *v;
}

// The version is absent when the stored value was no integer; then only the general text and the
// path are shown.
[[noreturn]] void unsupported(const json& d, const fs::path& path, std::optional<int64_t> v) {
    std::string msg = _("Your wallet has an unsupported seed version.");
    msg += percent_format(_("\n\nWallet file: %s"), {fs::absolute(path).string()});
    if (v && (*v == 5 || (*v >= 7 && *v <= 10)))
        msg += percent_format(
            _("\n\nTo open this wallet, use an older release that supports seed version %d."),
            {std::to_string(*v)});
    // The advice for version 6 depends on whether one of the three key maps is present. Here
    // contains() counts a key even when its value is null, which find() would not.
    if (v && *v == 6) {
        msg += _("\n\nThis file was created because of a bug in an old version.");
        if (!d.contains("master_public_keys") && !d.contains("master_private_keys") &&
            !d.contains("imported_keys"))
            msg += _("\nIt does not contain any keys, and can safely be removed.");
        else
            msg += _("\nPlease open this file with an older release, and move your coins to a "
                     "new wallet.");
    }
    throw WalletUpgradeError(msg);
}

// Called anew by every step instead of passing one number along, because the steps from 13 on are
// let in by the seed_version that the step before them wrote.
int version_of(const json& d, const fs::path& path) {
    return detail::storage_seed_version(d, path);
}

// Imported account: "/x" becomes an address list or a key store's key pairs.
void convert_imported(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 0, 13))
        return;
    const json* accounts = find(d, "accounts");
    const json* x = accounts ? find(*accounts, "/x") : nullptr;
    const json* imported = x ? find(*x, "imported") : nullptr;
    // With nothing imported the account map stays as it is, and convert_account drops it later.
    if (!imported || !imported->is_object() || imported->empty())
        return;
    json addresses = json::array();
    json keypairs = json::object();
    for (const auto& [addr, v] : imported->items()) {
        if (!v.is_array() || v.size() != 2 || !v[0].is_string())
            throw WalletUpgradeError("storage upgrade: malformed imported entry " + addr);
        // An entry is address → [public key, private key]. With a non-empty private key the pair
        // goes to the key store by its public key; otherwise the address alone is kept. So {"A":
        // ["02ab", null]} gives the address list ["A"].
        if (v[1].is_string() && !v[1].get<std::string>().empty())
            keypairs[v[0].get<std::string>()] = v[1];
        else
            addresses.push_back(addr);
    }
    // One wallet holds either watched addresses or keys. The throw comes before the first change
    // to the data.
    if (!addresses.empty() && !keypairs.empty())
        throw WalletUpgradeError(_("mixed addresses and privkeys"));
    if (!addresses.empty()) {
        put(d, "addresses", std::move(addresses));
    } else {
        // These three fields are what convert_wallet_type looks for to build an imported key
        // store, so that step has to run after this one.
        put(d, "wallet_type", "standard");
        put(d, "key_type", "imported");
        put(d, "keypairs", std::move(keypairs));
    }
    // Erased last, because the pointers used above lead into this map.
    d.erase("accounts");
}

// The older name "btchip" is not in the list: convert_wallet_type renames it to "ledger"
// beforehand, and split_accounts tests for it separately.
bool is_hardware_type(const std::string& t) {
    return t == "trezor" || t == "keepkey" || t == "ledger" || t == "digitalbitbox";
}

// Key stores: the legacy key fields become key-store objects.
void convert_wallet_type(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 0, 13))
        return;
    std::string wallet_type = text_of(d, "wallet_type");
    if (wallet_type == "btchip")
        wallet_type = "ledger";
    // A file at version 13 passes the range check too, so an existing key store or first cosigner
    // is what shows that the conversion has been done. An imported wallet without keys has no key
    // store to build.
    if (find(d, "keystore") || find(d, "x1/") || wallet_type == "imported")
        return;
    // Read while master_public_key is still present: a file without seed_version is recognised as
    // old by that field, which is erased at the end of this step.
    const int seed_version = version_of(d, path);
    const json seed = value_or_null(&d, "seed");
    const json* xpubs = find(d, "master_public_keys");
    const json* xprvs = find(d, "master_private_keys");
    json ks;
    if (seed_version == OLD_SEED_VERSION || wallet_type == "old") {
        ks = {{"type", "old"}, {"seed", seed}, {"mpk", value_or_null(&d, "master_public_key")}};
    } else if (text_of(d, "key_type") == "imported") {
        // Has to come before the "standard" case: convert_imported also sets wallet_type to
        // "standard", and that case would fail for want of an "x/" public key.
        ks = {{"type", "imported"}, {"keypairs", value_or_null(&d, "keypairs")}};
    } else if (wallet_type == "xpub" || wallet_type == "standard") {
        ks = {{"type", "bip32"},
              {"xpub", required(xpubs, "master_public_keys", "x/")},
              {"xprv", value_or_null(xprvs, "x/")},
              {"seed", seed}};
    } else if (wallet_type == "bip44") {
        ks = {{"type", "bip32"},
              {"xpub", required(xpubs, "master_public_keys", "x/0'")},
              {"xprv", value_or_null(xprvs, "x/0'")}};
    } else if (is_hardware_type(wallet_type)) {
        json derivation = value_or_null(&d, "derivation");
        // Without a stored path, account 0 is assumed. Files made by split_accounts carry the path
        // of their own account here.
        if (derivation.is_null())
            derivation = detail::storage_bip44_derivation(0);
        // The device type is kept inside the key store, because wallet_type itself becomes
        // "standard" below.
        ks = {{"type", "hardware"},
              {"hw_type", wallet_type},
              {"xpub", required(xpubs, "master_public_keys", "x/0'")},
              {"derivation", derivation}};
    } else if (multisig_type(wallet_type)) {
        if (xpubs && xpubs->is_object()) {
            // Copies: a cosigner named like one of the key maps would replace it mid-loop.
            const json xpub_map = *xpubs;
            const json xprv_map = xprvs ? *xprvs : json();
            for (const auto& [name, xpub] : xpub_map.items()) {
                json cosigner = {{"type", "bip32"},
                                 {"xpub", xpub},
                                 {"xprv", value_or_null(xprvs ? &xprv_map : nullptr, name)}};
                // The wallet has a single seed, and it goes to the first cosigner only; the others
                // get their public key and, where stored, their private one.
                if (name == "x1/" && seed.is_string() && !seed.get<std::string>().empty())
                    cosigner["seed"] = seed;
                // Each cosigner becomes a top-level entry under its own name, such as "x1/" and
                // "x2/". ks stays null in this case, so wallet_type keeps its multisig value.
                put(d, name, std::move(cosigner));
            }
        }
    } else {
        throw WalletUpgradeError(_("Unable to tell wallet type. Is this even a wallet file?"));
    }
    if (!ks.is_null()) {
        put(d, "wallet_type", "standard");
        put(d, "keystore", std::move(ks));
    }
    // Reached only once the new objects hold copies of these values; an unknown wallet type or a
    // missing public key throws earlier and leaves the legacy fields in place.
    for (const char* key : {"master_public_key", "master_public_keys", "master_private_keys",
                            "derivation", "seed", "keypairs", "key_type"})
        d.erase(key);
}

// Accounts: the map goes. Its imported part was moved out above; the addresses of the other
// accounts are derived again from the key stores.
void convert_account(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 0, 13))
        return;
    d.erase("accounts");
}

bool has_imported_keystore(const json& d) {
    const json* ks = find(d, "keystore");
    return ks && ks->is_object() && text_of(*ks, "type") == "imported";
}

// Call only after has_imported_keystore() has answered true: the key store is dereferenced without
// a test. The keys of the keypairs object are the public keys, so none occurs twice.
std::vector<std::string> keystore_pubkeys(const json& d) {
    std::vector<std::string> out;
    const json* kp = find(*find(d, "keystore"), "keypairs");
    if (kp && kp->is_object())
        for (const auto& item : kp->items())
            out.push_back(item.key());
    return out;
}

// Imported-key addresses: each imported key's address is listed as a receiving one. A file
// already at 13 has been through this; running it again would replace the stored list that the
// version-14 conversion checks against the keys.
void convert_version_13_b(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 0, 12))
        return;
    if (text_of(d, "wallet_type") == "standard" && has_imported_keystore(d)) {
        json receiving = json::array();
        for (const auto& pubkey : keystore_pubkeys(d))
            receiving.push_back(pubkey_to_address("p2pkh", pubkey));
        put(d, "addresses", {{"change", json::array()}, {"receiving", std::move(receiving)}});
        d.erase("pubkeys");
    }
    put(d, "seed_version", 13);
}

// Address map: imported wallets keep their addresses as a map.
void convert_version_14(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 13, 13))
        return;
    const std::string wallet_type = text_of(d, "wallet_type");
    if (wallet_type == "imported") {
        const json* addresses = find(d, "addresses");
        if (addresses && addresses->is_array()) {
            // The value is null because there is no key for these addresses; version 16 turns it
            // into an empty object.
            json m = json::object();
            for (const json& a : *addresses)
                if (a.is_string())
                    m[a.get<std::string>()] = nullptr;
            put(d, "addresses", std::move(m));
        }
    } else if (wallet_type == "standard" && has_imported_keystore(d)) {
        std::set<std::string> receiving;
        if (const json* addrs = find(d, "addresses"))
            if (const json* r = find(*addrs, "receiving"); r && r->is_array())
                for (const json& a : *r)
                    if (a.is_string())
                        receiving.insert(a.get<std::string>());
        const std::vector<std::string> pubkeys = keystore_pubkeys(d);
        const WalletUpgradeError mismatch(
            _("storage upgrade: the imported keys do not match the addresses"));
        // Equal counts, together with the look-up of each derived address below, make the two sets
        // match. With three addresses and two keys, the third address would otherwise vanish from
        // the new map without notice.
        if (receiving.size() != pubkeys.size())
            throw mismatch;
        json m = json::object();
        for (const auto& pubkey : pubkeys) {
            std::string addr = pubkey_to_address("p2pkh", pubkey);
            if (!receiving.count(addr))
                throw mismatch;
            m[addr] = {{"pubkey", pubkey}, {"redeem_script", nullptr}, {"type", "p2pkh"}};
        }
        put(d, "addresses", std::move(m));
        d.erase("pubkeys");
        // From here on wallets with imported keys and wallets with imported addresses share one
        // type, and only the map's values tell them apart; version 17 reads them for that.
        put(d, "wallet_type", "imported");
    }
    put(d, "seed_version", 14);
}

void convert_version_15(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 14, 14))
        return;
    // No data changes between these versions, but the number must still advance, or the next step
    // would find 14 below its range and throw.
    put(d, "seed_version", 15);
}

bool valid_on_another_chain(const std::string& text) {
    // The current chain is skipped by comparing object addresses, not contents, so this relies on
    // net() returning one of these global objects itself.
    for (const ChainParams* chain : {&MainNet, &TestNet, &TestNet4, &ScaleNet})
        if (chain != &net() && Address::is_valid(text, *chain))
            return true;
    return false;
}

void remove_address(json& d, const std::string& addr) {
    for (const char* name : {"addr_history", "labels", "payment_requests"})
        if (auto it = d.find(name); it != d.end() && it->is_object())
            it->erase(addr);
    // Unlike the three maps above, this is a list, so it is rebuilt without the address. Entries
    // that are not strings are kept.
    if (auto it = d.find("frozen_addresses"); it != d.end() && it->is_array()) {
        json kept = json::array();
        for (json& a : *it)
            if (!(a.is_string() && a.get<std::string>() == addr))
                kept.push_back(std::move(a));
        *it = std::move(kept);
    }
}

// Foreign entries: imported entries that are not addresses of this chain go with their data.
void convert_version_16(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 15, 15))
        return;
    if (text_of(d, "wallet_type") == "imported") {
        const json* addresses = find(d, "addresses");
        // Version 14 has left a map here, so any other shape means damaged data, and the step
        // stops instead of storing an empty map over it.
        if (!addresses || !addresses->is_object())
            throw WalletUpgradeError("storage upgrade: the imported addresses are not a map");
        // Dropping the entries of a wallet of another network would destroy it.
        for (const auto& item : addresses->items())
            if (!Address::is_valid(item.key()) && valid_on_another_chain(item.key()))
                throw WalletUpgradeError(
                    _("The addresses in this wallet belong to another network; open it with "
                      "that network's option (for example --testnet)."));
        json kept = json::object();
        std::vector<std::string> dropped;
        for (const auto& item : addresses->items()) {
            if (!Address::is_valid(item.key())) {
                dropped.push_back(item.key());
                continue;
            }
            kept[item.key()] = item.value().is_null() ? json::object() : item.value();
        }
        // The names were copied into a separate list, and the map being read is replaced only
        // after this loop, so its iteration was never disturbed.
        for (const auto& addr : dropped)
            remove_address(d, addr);
        put(d, "addresses", std::move(kept));
    }
    put(d, "seed_version", 16);
}

// Import kind: imported wallets say which kind of import they hold.
void convert_version_17(json& d, const fs::path& path) {
    if (!detail::storage_upgrade_step_needed(version_of(d, path), 16, 16))
        return;
    if (text_of(d, "wallet_type") == "imported") {
        const json* addresses = find(d, "addresses");
        // Starts as true, so an imported wallet with no addresses at all counts as one for private
        // keys. A single entry without key data makes the whole wallet "imported_addr".
        bool all_keys = true;
        if (addresses && addresses->is_object()) {
            for (const auto& item : addresses->items())
                all_keys = all_keys && json_truthy(item.value());
        } else if (addresses && !addresses->empty()) {
            all_keys = false; // a list holds addresses only
        }
        // No seed_version is written in this step; storage_run_upgrade sets the final number right
        // after it.
        put(d, "wallet_type", all_keys ? "imported_privkey" : "imported_addr");
    }
}

} // namespace

int detail::storage_seed_version(const json& data, const fs::path& path) {
    const json* v = find(data, "seed_version");
    int64_t version = 0;
    if (v) {
        // Unsigned values are tested first because is_number_integer() is true for them as well.
        // Without the cap, a number of 2^63 or more would turn negative in the cast and be
        // reported as an unsupported version, not as one too new.
        if (v->is_number_unsigned()) {
            const uint64_t u = v->get<uint64_t>();
            version = u > 1000 ? 1000 : static_cast<int64_t>(u); // only "newer than 17" matters
        } else if (v->is_number_integer()) {
            version = v->get<int64_t>();
        } else {
            unsupported(data, path, std::nullopt); // a float or a text is never converted
        }
    }
    // A missing, null or zero version is inferred from the data: a master_public_key of exactly
    // 128 characters means the old kind, anything else the new one.
    if (version == 0) {
        const json* mpk = find(data, "master_public_key");
        version = mpk && mpk->is_string() && mpk->get<std::string>().size() == 128
                      ? OLD_SEED_VERSION
                      : NEW_SEED_VERSION;
    }
    if (version > FINAL_SEED_VERSION)
        throw WalletUpgradeError(_("This version of Zelvar is too old to open this wallet"));
    if (version >= 12)
        return static_cast<int>(version);
    // Below 12 only the two named seed versions can be converted; negative numbers end here too.
    if (version != OLD_SEED_VERSION && version != NEW_SEED_VERSION)
        unsupported(data, path, version);
    return static_cast<int>(version);
}

// False means the file is already past the step. Being below the range is an error, since an
// earlier step should have raised the version. A file at 15, for example, skips the steps ending
// at 12, 13 and 14, runs the 15-15 one and leaves it at 16.
bool detail::storage_upgrade_step_needed(int version, int lo, int hi) {
    if (version > hi)
        return false;
    if (version < lo)
        throw WalletUpgradeError(
            percent_format("storage upgrade: unexpected version %d (should be %d-%d)",
                           {std::to_string(version), std::to_string(lo), std::to_string(hi)}));
    return true;
}

// The order matters: imported entries are taken out of the account map before it is dropped, and
// key stores must exist before 13 and 14 derive addresses from them. The object is changed in
// place, so when a step throws, the changes of the steps before it remain.
void detail::storage_run_upgrade(json& data, const fs::path& path) {
    convert_imported(data, path);
    convert_wallet_type(data, path);
    convert_account(data, path);
    convert_version_13_b(data, path);
    convert_version_14(data, path);
    convert_version_15(data, path);
    convert_version_16(data, path);
    convert_version_17(data, path);
    data["seed_version"] = FINAL_SEED_VERSION;
}

// Account 2 gives m/44'/0'/2' on the main network and m/44'/1'/2' where TESTNET is set.
std::string detail::storage_bip44_derivation(int account) {
    const int coin = net().TESTNET ? 1 : 0;
    return "m/44'/" + std::to_string(coin) + "'/" + std::to_string(account) + "'";
}

std::vector<fs::path> WalletStorage::split_accounts() {
    json data;
    {
        // The lock covers only the unpacking and the copy; everything after works on the copy.
        LockGuard<RecursiveMutex> g(lock_);
        unpack_all_locked();
        data = data_;
    }
    const json* accounts = find(data, "accounts");
    // An empty result tells the caller that there was nothing to split.
    if (!accounts || !accounts->is_object() || accounts->size() < 2)
        return {};
    const std::string wallet_type = text_of(data, "wallet_type");

    // (new path, its data) for every account, built before anything is written.
    std::vector<std::pair<fs::path, json>> files;
    if (wallet_type == "old") {
        const json* det = find(*accounts, "0");
        const json* imp = find(*accounts, "/x");
        if (accounts->size() != 2 || !det || !imp)
            throw WalletUpgradeError(_("This wallet has multiple accounts and must be split"));
        json d1 = data;
        d1["accounts"] = {{"0", *det}};
        files.emplace_back(path_.string() + ".deterministic", std::move(d1));
        json d2 = data;
        d2["accounts"] = {{"/x", *imp}};
        // The imported part must not carry the seed of the deterministic part. With seed_version
        // and master_public_key gone as well, its version is inferred as the new one.
        for (const char* key : {"seed", "seed_version", "master_public_key"})
            d2.erase(key);
        d2["wallet_type"] = "imported";
        files.emplace_back(path_.string() + ".imported", std::move(d2));
    } else if (wallet_type == "bip44" || wallet_type == "btchip" || is_hardware_type(wallet_type)) {
        const json* mpk = find(data, "master_public_keys");
        std::vector<std::pair<int, std::string>> order;
        for (const auto& item : accounts->items()) {
            const std::string& k = item.key();
            // At most nine digits keeps std::stoi within int, as 999999999 fits. A name such as
            // "/x" is refused, so no account is left out silently.
            if (k.empty() || k.size() > 9 || !std::all_of(k.begin(), k.end(), ::isdigit))
                throw WalletUpgradeError(_("This wallet has multiple accounts and must be split"));
            order.emplace_back(std::stoi(k), k);
        }
        // The object yields its names in text order, "10" before "2"; sorting the numbers makes
        // the files come in account order.
        std::sort(order.begin(), order.end());
        for (const auto& [i, k] : order) {
            const json& account = (*accounts)[k];
            if (const json* pending = find(account, "pending"); pending && json_truthy(*pending))
                continue;
            json d = data;
            d["accounts"] = {{"0", account}};
            // Every new file holds its account as number 0, because convert_wallet_type looks for
            // the public key under "x/0'". Account 3 thus has its "x/3'" key stored as "x/0'",
            // while the derivation path still says 3.
            d["master_public_keys"] = {
                {"x/0'", required(mpk, "master_public_keys", "x/" + std::to_string(i) + "'")}};
            d["derivation"] = detail::storage_bip44_derivation(i);
            files.emplace_back(path_.string() + "." + k, std::move(d));
        }
    } else {
        throw WalletUpgradeError(_("This wallet has multiple accounts and must be split"));
    }

    // All targets are checked before the first is written, so one taken name stops the split with
    // no file made. symlink_status does not follow links, so a dangling link counts as existing.
    for (const auto& [p, d] : files) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec)))
            throw WalletFileError(
                fmt::format(fmt::runtime(_("File {} already exists")), p.string()));
    }
    std::vector<fs::path> result;
    for (auto& [p, d] : files) {
        WalletStorage s(NewFile{}, p, std::move(d));
        s.upgrade(); // writes through the no-replace path: the file is believed absent
        result.push_back(p);
    }
    return result;
}

} // namespace zelvar
