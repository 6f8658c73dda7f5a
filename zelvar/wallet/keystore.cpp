/*
 * Keeps a wallet's keys in one of several store kinds, derives public and private keys from them,
 * and uses these to sign and decrypt. load_keystore picks the kind by the stored "type", and dump
 * writes the fields that the constructors read back. Signing goes from get_tx_derivations, which
 * finds the unsigned keys the store recognises, through private_keys_for to the transaction's own
 * sign. Secrets sit in the members as encoded text and are decoded with the password for the call
 * at hand. A new store holds them plain until update_password, which checks the old password
 * before it encodes anything again.
 */
#include "zelvar/wallet/keystore.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bn.h>

#include "zelvar/base/unicode.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/bip38.h"
#include "zelvar/wallet/mnemonic.h"
#include "zelvar/wallet/old_mnemonic.h"

namespace zelvar {

using nlohmann::json;

namespace {

// An empty new password means "no password": encoding would keep the text plain anyway, but
// the stores must not later decrypt with "" as a key.
Password normalised_new_password(Password password) {
    if (password && password->empty())
        return std::nullopt;
    return password;
}

// The view borrows the password's characters, so it must not outlive `password`. An absent
// password stays absent rather than becoming an empty text.
std::optional<std::string_view> pw_view(const Password& password) {
    if (!password)
        return std::nullopt;
    return std::string_view(*password);
}

SecureString decrypt(std::string_view text, const Password& password) {
    return SecureString(pw_decode(text, pw_view(password)));
}

std::string encrypt(const SecureString& text, const Password& password) {
    return pw_encode(text.get(), pw_view(password));
}

// A missing key and a JSON null both give no value, so stores that write null for an absent field
// and stores that leave it out load alike. A value of another type than text makes the JSON
// library throw.
std::optional<std::string> optional_text(const json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || it->is_null())
        return std::nullopt;
    return it->get<std::string>();
}

// Returns a reference into `derivation`, which must outlive its use. A derivation that holds a
// public key, the form imported keys use, is refused.
const std::pair<uint32_t, uint32_t>& change_and_index(const KeyDerivation& derivation) {
    if (const auto* p = std::get_if<std::pair<uint32_t, uint32_t>>(&derivation))
        return *p;
    throw ValueError("this key store derives keys by (change, index)");
}

// Views the characters themselves as bytes: a hex seed "0a" gives the two bytes 0x30 0x61, not the
// one byte 0x0a. The old seed stretching depends on this. The view lasts no longer than `text`.
byte_span ascii_bytes(const SecureString& text) {
    return {reinterpret_cast<const uint8_t*>(text.get().data()), text.get().size()};
}

struct BNCtx {
    BN_CTX* ctx = BN_CTX_secure_new();
    BNCtx() {
        if (!ctx)
            throw std::bad_alloc();
    }
    ~BNCtx() { BN_CTX_free(ctx); }
    // The destructor frees the context, so a copy would free it twice.
    BNCtx(const BNCtx&) = delete;
    BNCtx& operator=(const BNCtx&) = delete;
};

// (a + b) mod n as 32 big-endian bytes, in OpenSSL's wiped big numbers.
SecureBytes add_mod_order(byte_span a, byte_span b) {
    // With n the curve order, a = n - 1 and b = 3 give 2. Either input may be n or more, and an
    // empty one counts as zero, which stretch_key uses to reduce a single number.
    BnPtr x(BN_secure_new()), y(BN_secure_new()), n(BN_secure_new()), r(BN_secure_new());
    if (!x || !y || !n || !r)
        throw std::bad_alloc();
    BNCtx ctx;
    BN_bin2bn(SECP256K1_ORDER.data(), int(SECP256K1_ORDER.size()), n.get());
    BN_bin2bn(a.data(), int(a.size()), x.get());
    BN_bin2bn(b.data(), int(b.size()), y.get());
    if (!BN_mod_add(r.get(), x.get(), y.get(), n.get(), ctx.ctx))
        throw Error("big-number arithmetic failed");
    SecureBytes out(bytes(32));
    // Pads on the left, so a small result still fills 32 bytes; a result below n never needs more.
    BN_bn2binpad(r.get(), out.get().data(), 32);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// KeyStore

std::map<std::string, KeyDerivation> KeyStore::get_tx_derivations(const Transaction& tx) const {
    std::map<std::string, KeyDerivation> keypairs;
    for (const TxInput& txin : tx.inputs()) {
        // Inputs without a signature count or a key list offer nothing to match, so they are
        // passed over.
        if (!txin.num_sig || !txin.x_pubkeys)
            continue;
        // A negative count becomes 0 before the cast, which would otherwise turn it into a huge
        // number. With 0 needed, the test below skips the input.
        const auto num_sig = size_t(std::max(*txin.num_sig, 0));
        const size_t present =
            size_t(std::count_if(txin.signatures.begin(), txin.signatures.end(),
                                 [](const std::string& s) { return !s.empty(); }));
        if (present >= num_sig)
            continue;
        const auto& x_pubkeys = *txin.x_pubkeys;
        // Signature k belongs to key k, and keys past the end of the signatures count as unsigned.
        // For a 2-of-3 input whose second slot alone is filled, one signature is present and two
        // are needed, so keys 0 and 2 are looked up. A key that recurs in several inputs appears
        // once in the result.
        for (size_t k = 0; k < x_pubkeys.size(); ++k) {
            if (k < txin.signatures.size() && !txin.signatures[k].empty())
                continue;
            if (auto derivation = get_pubkey_derivation(x_pubkeys[k]))
                keypairs.insert_or_assign(x_pubkeys[k], std::move(*derivation));
        }
    }
    return keypairs;
}

// True means that at least one unsigned key belongs to this store. It neither tests a password nor
// promises that the store's signatures complete the transaction.
bool KeyStore::can_sign(const Transaction& tx) const {
    if (is_watching_only())
        return false;
    return !get_tx_derivations(tx).empty();
}

// ---------------------------------------------------------------------------------------------
// Software_KeyStore

bytes Software_KeyStore::sign_message(const KeyDerivation& derivation, byte_span message,
                                      const Password& password) {
    // A PrivateKey pairs the secret with a flag for the compressed public key form; the flag goes
    // into the signature call along with the message.
    PrivateKey key = get_private_key(derivation, password);
    return zelvar::EC_KEY(key.first.get()).sign_message(message, key.second);
}

bytes Software_KeyStore::decrypt_message(const KeyDerivation& derivation, std::string_view message,
                                         const Password& password) {
    PrivateKey key = get_private_key(derivation, password);
    return zelvar::EC_KEY(key.first.get()).decrypt_message(message);
}

std::map<std::string, PrivateKey>
Software_KeyStore::private_keys_for(const std::map<std::string, KeyDerivation>& derivations,
                                    const Password& password) const {
    // Checked before the loop, so that a wrong password fails even when there is nothing to
    // derive. Old_KeyStore replaces this method to do the costly part of the check once.
    check_password(password);
    std::map<std::string, PrivateKey> keys;
    for (const auto& [x_pubkey, derivation] : derivations)
        keys.emplace(x_pubkey, get_private_key(derivation, password));
    return keys;
}

void Software_KeyStore::sign_transaction(Transaction& tx, const Password& password,
                                         bool use_cache) {
    // A watching-only store and one that owns none of the unsigned keys both return without an
    // error and leave the transaction as it was. Callers that need to know ask can_sign or look at
    // the signatures.
    if (is_watching_only())
        return;
    const std::map<std::string, PrivateKey> keys =
        private_keys_for(get_tx_derivations(tx), password);
    if (keys.empty())
        return;
    KeyPairMap keypairs;
    for (const auto& [x_pubkey, key] : keys)
        keypairs.emplace(x_pubkey, KeyPair{SecretKey(key.first.get()), key.second});
    tx.sign(keypairs, use_cache);
}

// ---------------------------------------------------------------------------------------------
// Imported_KeyStore

Imported_KeyStore::Imported_KeyStore(const json& d) {
    auto it = d.find("keypairs");
    // Without key pairs the store starts empty. Otherwise each value is taken over as stored,
    // still encoded, so loading needs no password.
    if (it == d.end() || it->is_null())
        return;
    for (const auto& [pubkey_hex, wif] : it->items())
        keypairs.insert_or_assign(PublicKey::from_string(pubkey_hex), wif.get<std::string>());
}

json Imported_KeyStore::dump() const {
    json pairs = json::object();
    for (const auto& [pubkey, wif] : keypairs)
        pairs[pubkey.to_storage_string()] = wif;
    return json{{"type", "imported"}, {"keypairs", pairs}};
}

// Sorted by the displayed text, not by the map's key order. The list is built on first use and
// kept until a key is imported or deleted; the returned reference is void after either.
const std::vector<Address>& Imported_KeyStore::get_addresses() const {
    if (!addresses_) {
        std::vector<std::pair<std::string, Address>> sorted;
        for (const auto& entry : keypairs)
            sorted.emplace_back(entry.first.address().to_ui_string(), entry.first.address());
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Address> out;
        out.reserve(sorted.size());
        for (auto& entry : sorted)
            out.push_back(entry.second);
        addresses_ = std::move(out);
    }
    return *addresses_;
}

// Searches all pairs and computes each address on the way, so the cost grows with the number of
// keys.
std::optional<PublicKey> Imported_KeyStore::address_to_pubkey(const Address& address) const {
    for (const auto& entry : keypairs)
        if (entry.first.address() == address)
            return entry.first;
    return std::nullopt;
}

void Imported_KeyStore::remove_address(const Address& address) {
    // An address that belongs to no key here is ignored.
    if (auto pubkey = address_to_pubkey(address))
        delete_imported_key(*pubkey);
}

void Imported_KeyStore::check_password(const Password& password) const {
    // A store without keys has nothing a password could open.
    if (keypairs.empty())
        return;
    // Exporting compares the decoded key with its public key, which proves the password. Only the
    // first pair is tried, so the store relies on all pairs being encoded under one password.
    export_private_key(keypairs.begin()->first, password);
}

// Stores the key as a freshly written WIF text, not as it was typed, under its public key. The
// password must be the store's current one, since check_password looks at a single pair. Importing
// a key again replaces its entry.
PublicKey Imported_KeyStore::import_privkey(std::string_view sec, const Password& password) {
    DeserializedPrivkey key = deserialize_privkey(sec);
    SecureBytes secret(std::move(key.secret));
    SecureString wif(serialize_privkey(secret.get(), key.compressed, key.txin_type));
    // The public key takes the same compressed flag as the WIF text; with another flag the two
    // forms would differ and export_private_key would reject the pair. The view made here refers
    // to a temporary that lives to the end of this statement.
    const PublicKey pubkey = PublicKey::from_pubkey(
        std::string_view(public_key_from_private_key(secret.get(), key.compressed)));
    keypairs.insert_or_assign(pubkey, encrypt(wif, password));
    addresses_.reset();
    return pubkey;
}

void Imported_KeyStore::delete_imported_key(const PublicKey& pubkey) {
    keypairs.erase(pubkey);
    // The cached list still names the address of the deleted key, so it has to be built anew.
    addresses_.reset();
}

SecureString Imported_KeyStore::export_private_key(const PublicKey& pubkey,
                                                   const Password& password) const {
    auto it = keypairs.find(pubkey);
    if (it == keypairs.end())
        throw ValueError("no private key for " + pubkey.to_ui_string());
    SecureString wif = decrypt(it->second, password);
    // A wrong key can, rarely, still leave well-padded text: only the key itself proves it.
    try {
        // A WIF of some other key and a text that is no WIF at all both end in InvalidPassword
        // below, so callers see one kind of failure for a wrong password.
        if (PublicKey::from_WIF_privkey(wif.get()) == pubkey)
            return wif;
    } catch (const ValueError&) {
    }
    throw InvalidPassword();
}

PrivateKey Imported_KeyStore::get_private_key(const KeyDerivation& derivation,
                                              const Password& password) const {
    const auto* pubkey = std::get_if<PublicKey>(&derivation);
    if (!pubkey)
        throw ValueError("imported keys are found by public key");
    SecureString wif = export_private_key(*pubkey, password);
    auto [secret, compressed] = PublicKey::privkey_from_WIF_privkey(wif.get());
    return {SecureBytes(std::move(secret)), compressed};
}

std::optional<KeyDerivation>
Imported_KeyStore::get_pubkey_derivation(std::string_view x_pubkey) const {
    // The first two hex digits tell the form: 02 and 03 start a compressed public key, 04 an
    // uncompressed one, and fd a form from which an address is read. Other forms, such as the ff
    // and fe ones of the deterministic stores, never match an imported key.
    const std::string prefix = ascii_lower(x_pubkey.substr(0, 2));
    if (prefix == "02" || prefix == "03" || prefix == "04") {
        const PublicKey pubkey = PublicKey::from_string(x_pubkey);
        if (keypairs.count(pubkey))
            return KeyDerivation(pubkey);
        return std::nullopt;
    }
    if (prefix == "fd") {
        const Address address = xpubkey_to_address(x_pubkey).second;
        if (auto pubkey = address_to_pubkey(address))
            return KeyDerivation(*pubkey);
    }
    return std::nullopt;
}

void Imported_KeyStore::update_password(const Password& old_password, Password new_password) {
    new_password = normalised_new_password(std::move(new_password));
    check_password(old_password);
    // The new pairs are collected apart and swapped in at the end, so a pair that fails to decode
    // leaves the store unchanged. The public keys stay the same, hence the cached addresses remain
    // valid.
    KeyPairs updated;
    for (const auto& [pubkey, encrypted] : keypairs)
        updated.emplace(pubkey, encrypt(decrypt(encrypted, old_password), new_password));
    keypairs = std::move(updated);
}

// ---------------------------------------------------------------------------------------------
// Deterministic_KeyStore

Deterministic_KeyStore::Deterministic_KeyStore(const json& d)
    : seed(optional_text(d, "seed").value_or("")),
      passphrase(optional_text(d, "passphrase").value_or("")),
      seed_type(optional_text(d, "seed_type")) {}

// Empty fields are left out, and the constructor reads a missing one as empty again. The seed and
// passphrase go out as they are held, encoded if a password is set.
json Deterministic_KeyStore::dump() const {
    json d = json::object();
    if (!seed.empty())
        d["seed"] = seed;
    if (!passphrase.empty())
        d["passphrase"] = passphrase;
    if (seed_type)
        d["seed_type"] = *seed_type;
    return d;
}

void Deterministic_KeyStore::add_seed(std::string_view seed_phrase, std::string_view kind) {
    // A store takes one seed in its life; replacing it would part the seed from the keys already
    // derived from it.
    if (!seed.empty())
        throw Error("a seed exists");
    // The seed is kept plain here; a later update_password encodes it.
    seed = format_seed(seed_phrase, kind);
    seed_type = std::string(kind);
}

std::string Deterministic_KeyStore::format_seed(std::string_view seed_phrase,
                                                std::string_view kind) const {
    // BIP39 phrases keep blanks between CJK characters, as the published standard does.
    if (kind == "bip39")
        return mnemonic::normalize_bip39_text(seed_phrase);
    return mnemonic::normalize_text(seed_phrase);
}

SecureString Deterministic_KeyStore::get_seed(const Password& password) const {
    return decrypt(seed, password);
}

SecureString Deterministic_KeyStore::get_passphrase(const Password& password) const {
    // An empty passphrase is never encoded, since update_password skips it, so there is nothing to
    // decode.
    if (passphrase.empty())
        return SecureString();
    return decrypt(passphrase, password);
}

// ---------------------------------------------------------------------------------------------
// Xpub

std::string Xpub::derive_pubkey(uint32_t change, uint32_t index) {
    std::optional<std::string>& branch = change ? xpub_change : xpub_receive;
    if (!branch)
        branch = bip32_public_derivation(xpub, "m/", fmt::format("m/{}", change));
    const uint32_t path[] = {index};
    return get_pubkey_from_xpub(*branch, path);
}

std::string Xpub::get_pubkey_from_xpub(std::string_view xpub_text, std::span<const uint32_t> path) {
    return zelvar::get_pubkey_from_xpub(xpub_text, path);
}

std::string Xpub::SignerPrefix::of(const std::string& xpub) const {
    // The prefix is the same for every index of an xpub, so it is computed once and again only
    // when the xpub differs from the one it was made for. The lock covers both members together,
    // and the result is returned as a copy because the lock ends here.
    LockGuard g(mutex_);
    if (prefix_.empty() || source_ != xpub) {
        prefix_ = xpubkey_prefix(xpub);
        source_ = xpub;
    }
    return prefix_;
}

std::string Xpub::get_xpubkey(uint32_t change, uint32_t index) const {
    return xpubkey_with_prefix(signer_prefix_.of(xpub), change, index);
}

std::pair<std::string, std::vector<uint32_t>> Xpub::parse_xpubkey(std::string_view x_pubkey) {
    return zelvar::parse_xpubkey(x_pubkey);
}

std::optional<KeyDerivation>
Xpub::get_pubkey_derivation_based_on_wallet_advice(std::string_view x_pubkey) const {
    // An fd key yields an address but no path, so the store can't tell by itself which of its keys
    // is meant. The wallet supplies the (change, index) beforehand through set_wallet_advice;
    // without that entry the key counts as foreign.
    const Address address = xpubkey_to_address(x_pubkey).second;
    const auto& wallet_advice = advice();
    auto it = wallet_advice.find(address);
    if (it == wallet_advice.end())
        return std::nullopt;
    return KeyDerivation(it->second);
}

std::optional<KeyDerivation> Xpub::get_pubkey_derivation(std::string_view x_pubkey) const {
    const std::string prefix = ascii_lower(x_pubkey.substr(0, 2));
    if (prefix == "fd")
        return get_pubkey_derivation_based_on_wallet_advice(x_pubkey);
    if (prefix == "ff") {
        auto [key, path] = parse_xpubkey(x_pubkey);
        // The xpub must match exactly, which keeps out other cosigners' keys, and the path must
        // have two steps. A path of [1, 7] becomes change 1, index 7.
        if (key != xpub || path.size() != 2)
            return std::nullopt;
        return KeyDerivation(std::pair<uint32_t, uint32_t>(path[0], path[1]));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// BIP32_KeyStore

BIP32_KeyStore::BIP32_KeyStore(const json& d) : Deterministic_KeyStore(d) {
    // The xpub is required and its absence throws. Without an xprv the store loads all the same
    // but can't give private keys.
    xpub = d.at("xpub").get<std::string>();
    xprv = optional_text(d, "xprv");
    derivation = optional_text(d, "derivation");
}

json BIP32_KeyStore::dump() const {
    json d = Deterministic_KeyStore::dump();
    d["type"] = "bip32";
    d["xpub"] = xpub;
    d["xprv"] = xprv ? json(*xprv) : json(nullptr);
    d["derivation"] = derivation ? json(*derivation) : json(nullptr);
    return d;
}

// Decodes without proving the password; checked_xprv adds that proof.
SecureString BIP32_KeyStore::get_master_private_key(const Password& password) const {
    if (!xprv)
        throw Error("this key store has no private key");
    return decrypt(*xprv, password);
}

// Proves the password without any curve arithmetic: an extended private key and its public key
// carry the same chain code, so the decoded xprv must agree with the plain xpub on those 32 bytes.
SecureString BIP32_KeyStore::checked_xprv(const Password& password) const {
    SecureString text = get_master_private_key(password);
    // Extended-key payload: version 4, depth 1, fingerprint 4, child number 4, chain code 32.
    constexpr size_t chain_code_at = 13, chain_code_size = 32;
    std::optional<bytes> prv = DecodeBase58Check(text.get());
    // Moving the bytes out leaves `prv` engaged, so the test below can still ask whether decoding
    // succeeded.
    SecureBytes prv_payload(prv ? std::move(*prv) : bytes());
    std::optional<bytes> pub = DecodeBase58Check(xpub);
    // The chain code starts at 4 + 1 + 4 + 4 = 13 and ends before 45, so both payloads need at
    // least 45 bytes before they are compared. Text that fails the Base58 checksum is reported as
    // a wrong password too.
    if (!prv || !pub || prv_payload.size() < chain_code_at + chain_code_size ||
        pub->size() < chain_code_at + chain_code_size ||
        !std::equal(prv_payload.get().begin() + chain_code_at,
                    prv_payload.get().begin() + chain_code_at + chain_code_size,
                    pub->begin() + chain_code_at))
        throw InvalidPassword();
    return text;
}

void BIP32_KeyStore::check_password(const Password& password) const {
    // Without an xprv there is nothing to test against, so every password passes.
    if (xprv)
        checked_xprv(password);
}

void BIP32_KeyStore::update_password(const Password& old_password, Password new_password) {
    new_password = normalised_new_password(std::move(new_password));
    // Must come before the fields are rewritten: text decoded with a wrong password would be
    // encoded again and the secret lost. Each field below is decoded with the old password while
    // it still holds its old text.
    check_password(old_password);
    if (has_seed())
        seed = encrypt(get_seed(old_password), new_password);
    if (!passphrase.empty())
        passphrase = encrypt(get_passphrase(old_password), new_password);
    if (xprv)
        xprv = encrypt(get_master_private_key(old_password), new_password);
}

void BIP32_KeyStore::add_xprv(std::string_view xprv_text) {
    xprv = std::string(xprv_text);
    // Deriving the xpub from the xprv keeps the two a pair, which checked_xprv relies on.
    xpub = xpub_from_xprv(xprv_text);
}

// Keeps the key at `derivation_path`, not the root. With m/44'/145'/0' the store holds that
// account's xprv, and later (change, index) pairs count from there; the root can only be had again
// from the seed.
void BIP32_KeyStore::add_xprv_from_seed(byte_span bip32_seed, std::string_view xtype,
                                        std::string_view derivation_path) {
    auto [root_xprv, root_xpub] = bip32_root(bip32_seed, xtype);
    SecureString master(std::move(root_xprv));
    auto [child_xprv, child_xpub] = bip32_private_derivation(master.get(), "m/", derivation_path);
    SecureString child(std::move(child_xprv));
    add_xprv(child.get());
    derivation = std::string(derivation_path);
}

PrivateKey BIP32_KeyStore::get_private_key(const KeyDerivation& key_derivation,
                                           const Password& password) const {
    const auto& [change, index] = change_and_index(key_derivation);
    SecureString text = checked_xprv(password);
    DecodedXKey d = deserialize_xprv(text.get());
    SecureBytes k(std::move(d.key));
    // The path is relative to the stored xprv, matching the public derivation from the stored
    // xpub, so (0, 3) gives the private half of derive_pubkey(0, 3).
    const uint32_t path[] = {change, index};
    SecureBytes secret(bip32_private_key(path, k.get(), d.chain_code));
    // The chain code is wiped only after the derivation above has used it. The `true` returned
    // next marks the key as one with a compressed public key.
    secure_wipe(d.chain_code.data(), d.chain_code.size());
    return {std::move(secret), true};
}

void BIP32_KeyStore::set_wallet_advice(const Address& address,
                                       std::pair<uint32_t, uint32_t> advice_value) {
    wallet_advice.insert_or_assign(address, advice_value);
}

// ---------------------------------------------------------------------------------------------
// Old_KeyStore

Old_KeyStore::Old_KeyStore(const json& d) : Deterministic_KeyStore(d) {
    mpk = d.at("mpk").get<std::string>();
}

// `seed` holds hex text in this kind of store, and stretching and checking work on that text.
// get_seed turns it back into words for display.
SecureString Old_KeyStore::get_hex_seed(const Password& password) const {
    return decrypt(seed, password);
}

json Old_KeyStore::dump() const {
    json d = Deterministic_KeyStore::dump();
    d["type"] = "old";
    d["mpk"] = mpk;
    return d;
}

void Old_KeyStore::add_seed(std::string_view seed_phrase, std::string_view kind) {
    Deterministic_KeyStore::add_seed(seed_phrase, kind);
    // The base class has just put the formatted hex seed, still plain, into `seed`. The master key
    // is computed from that, not from the words given.
    mpk = mpk_from_seed(seed);
}

void Old_KeyStore::add_master_public_key(std::string_view mpk_hex) { mpk = std::string(mpk_hex); }

// Accepts a seed as hex or as words and always returns hex, so both ways of entering one seed lead
// to the same keys.
std::string Old_KeyStore::format_seed(std::string_view seed_phrase, std::string_view) const {
    SecureString text(mnemonic::normalize_text(seed_phrase));
    if (!text.get().empty() && is_hex_text(text.get()))
        return text.get();
    std::vector<std::string> words;
    size_t start = 0;
    const std::string& s = text.get();
    while (start < s.size()) {
        size_t end = s.find(' ', start);
        if (end == std::string::npos)
            end = s.size();
        // Empty pieces between neighbouring blanks are dropped: "a  b" gives the two words "a" and
        // "b".
        if (end > start)
            words.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    SecureString hex(old_mnemonic::mn_decode(words));
    for (auto& w : words)
        secure_wipe(w.data(), w.size());
    // An empty result means the words gave no seed; storing it would leave a store that seems to
    // have none.
    if (hex.empty())
        throw Error("Invalid seed");
    return hex.get();
}

SecureString Old_KeyStore::get_seed(const Password& password) const {
    SecureString hex = get_hex_seed(password);
    std::vector<std::string> words = old_mnemonic::mn_encode(hex.get());
    SecureString joined;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i)
            joined.get() += ' ';
        joined.get() += words[i];
        secure_wipe(words[i].data(), words[i].size());
    }
    return joined;
}

// Starts with x = seed and repeats x = SHA-256(x + seed) 100000 times, where + joins the bytes.
// This makes each password guess slow, and each proper use as well, so callers keep the result
// rather than compute it twice.
SecureBytes Old_KeyStore::stretch_key(byte_span seed_bytes) {
    SecureBytes x(bytes(seed_bytes.begin(), seed_bytes.end()));
    SecureBytes buffer;
    for (int i = 0; i < 100000; ++i) {
        buffer.get().assign(x.get().begin(), x.get().end());
        buffer.get().insert(buffer.get().end(), seed_bytes.begin(), seed_bytes.end());
        x = SecureBytes(sha256(byte_span(buffer.get())));
    }
    // The exponent is the digest read as an integer, taken modulo the curve order.
    const bytes zero;
    return add_mod_order(x.get(), zero);
}

std::string Old_KeyStore::mpk_from_seed(std::string_view hex_seed) {
    SecureString text{std::string(hex_seed)};
    SecureBytes secexp = stretch_key(ascii_bytes(text));
    return bh2u(get_pubkeys_from_secret(secexp.get()).first);
}

boost::multiprecision::cpp_int Old_KeyStore::get_sequence(std::string_view mpk_hex, uint32_t change,
                                                          uint32_t index) {
    return old_keystore::get_sequence(mpk_hex, change, index);
}

std::string Old_KeyStore::get_pubkey_from_mpk(std::string_view mpk_hex, uint32_t change,
                                              uint32_t index) {
    return old_keystore::get_pubkey_from_mpk(mpk_hex, change, index);
}

std::string Old_KeyStore::derive_pubkey(uint32_t change, uint32_t index) const {
    return get_pubkey_from_mpk(mpk, change, index);
}

SecureBytes Old_KeyStore::get_private_key_from_stretched_exponent(uint32_t change, uint32_t index,
                                                                  const SecureBytes& secexp) const {
    // Adds the offset for this (change, index) to the master exponent, modulo the curve order. The
    // offset depends on the master public key, so `mpk` must be the one that belongs to `secexp`,
    // or the result won't match derive_pubkey.
    const bytes sequence = int_to_bytes(get_sequence(mpk, change, index));
    return add_mod_order(secexp.get(), sequence);
}

// Proves the password by computing the master public key from the decoded seed. It returns the
// stretched exponent so that the caller needn't stretch again.
SecureBytes Old_KeyStore::check_seed(byte_span seed_bytes) const {
    SecureBytes secexp = stretch_key(seed_bytes);
    const std::string master_public_key = bh2u(get_pubkeys_from_secret(secexp.get()).first);
    // add_master_public_key keeps hex as typed, possibly in capitals, so `mpk` is lowered before
    // it is compared.
    if (master_public_key != ascii_lower(mpk)) {
        print_error("invalid password (mpk)", mpk, master_public_key);
        throw InvalidPassword();
    }
    return secexp;
}

PrivateKey Old_KeyStore::get_private_key(const KeyDerivation& derivation,
                                         const Password& password) const {
    const auto& [change, index] = change_and_index(derivation);
    SecureString hex = get_hex_seed(password);
    SecureBytes secexp = check_seed(ascii_bytes(hex));
    // The flag is false because this kind of store uses uncompressed public keys.
    return {get_private_key_from_stretched_exponent(change, index, secexp), false};
}

void Old_KeyStore::check_password(const Password& password) const {
    // A store made from a master public key alone has no secret to check, so any password passes.
    if (!has_seed())
        return;
    SecureString hex = get_hex_seed(password);
    check_seed(ascii_bytes(hex));
}

std::string Old_KeyStore::get_xpubkey(uint32_t change, uint32_t index) const {
    return old_keystore::get_xpubkey(mpk, change, index);
}

std::pair<std::string, std::vector<uint32_t>>
Old_KeyStore::parse_xpubkey(std::string_view x_pubkey) {
    return old_keystore::parse_xpubkey(x_pubkey);
}

std::optional<KeyDerivation> Old_KeyStore::get_pubkey_derivation(std::string_view x_pubkey) const {
    // Only fe keys carry this store's kind of master key and path. The master keys are compared
    // without regard to case, and the path must be exactly (change, index).
    if (ascii_lower(x_pubkey.substr(0, 2)) != "fe")
        return std::nullopt;
    auto [key, path] = parse_xpubkey(x_pubkey);
    if (ascii_lower(key) != ascii_lower(mpk) || path.size() != 2)
        return std::nullopt;
    return KeyDerivation(std::pair<uint32_t, uint32_t>(path[0], path[1]));
}

void Old_KeyStore::update_password(const Password& old_password, Password new_password) {
    new_password = normalised_new_password(std::move(new_password));
    check_password(old_password);
    // The seed is the one secret encoded again; `mpk` is public and stays plain.
    if (has_seed())
        seed = encrypt(get_hex_seed(old_password), new_password);
}

std::map<std::string, PrivateKey>
Old_KeyStore::private_keys_for(const std::map<std::string, KeyDerivation>& derivations,
                               const Password& password) const {
    // This is also the password check: the seed is stretched once for all inputs.
    std::map<std::string, PrivateKey> keys;
    // A store without a seed returns no keys, and sign_transaction then leaves the transaction
    // alone.
    if (!has_seed())
        return keys;
    SecureString hex = get_hex_seed(password);
    const SecureBytes secexp = check_seed(ascii_bytes(hex));
    for (const auto& [x_pubkey, derivation] : derivations) {
        const auto& [change, index] = change_and_index(derivation);
        keys.emplace(
            x_pubkey,
            PrivateKey(get_private_key_from_stretched_exponent(change, index, secexp), false));
    }
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Hardware_KeyStore

Hardware_KeyStore::Hardware_KeyStore(const json& d)
    : label(optional_text(d, "label")), derivation(optional_text(d, "derivation")) {
    // Devices keep their seed: a stored one would be a corrupt or forged object.
    if (d.contains("seed") && !d["seed"].is_null() && d["seed"] != "")
        throw Error("a hardware key store cannot hold a seed");
    xpub = d.at("xpub").get<std::string>();
}

// "hw_type" is what hardware_keystore later uses to find the plug-in's factory, so it must equal
// the name given to register_keystore.
json Hardware_KeyStore::dump() const {
    return json{{"type", "hardware"},
                {"hw_type", hw_type()},
                {"xpub", xpub},
                {"derivation", derivation ? json(*derivation) : json(nullptr)},
                {"label", label ? json(*label) : json(nullptr)}};
}

void Hardware_KeyStore::unpaired() { print_error("unpaired"); }
void Hardware_KeyStore::paired() { print_error("paired"); }

void Hardware_KeyStore::announce() { run_hook(hooks::init_keystore, *this); }

// ---------------------------------------------------------------------------------------------
// Module functions

namespace keystore {
namespace {

// Function-local statics are built on first use, so a plug-in may register while other global
// objects are still being set up. Access to the table needs this mutex.
std::mutex& hw_keystores_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, HardwareKeyStoreFactory>& hw_keystores() {
    static std::map<std::string, HardwareKeyStoreFactory> table;
    return table;
}

// Splits on the line breaks of text (\n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029).
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t skip = 0;
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            skip = 1;
        else if (c == '\r')
            skip = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        else if (text.substr(i, 2) == "\xc2\x85")
            skip = 2;
        else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9")
            skip = 3;
        if (skip) {
            lines.push_back(std::move(current));
            current.clear();
            // The loop's own step adds the last one: for \r\n at i, skip is 2, so i moves by 1
            // here and by 1 in the loop.
            i += skip - 1;
        } else {
            current += char(c);
        }
    }
    if (!current.empty())
        lines.push_back(std::move(current));
    return lines;
}

std::string remove_spaces(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // A blank may take several bytes in UTF-8, so the result is its length in bytes, or 0
        // where there is none.
        if (size_t n = unicode::whitespace_at(s, i)) {
            i += n;
            continue;
        }
        out += s[i++];
    }
    return out;
}

std::vector<std::string> split_spaces(std::string_view s) {
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = 0; i < s.size();) {
        if (size_t n = unicode::whitespace_at(s, i)) {
            if (!current.empty())
                parts.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before the next part
            // is gathered.
            current.clear();
            i += n;
            continue;
        }
        current += s[i++];
    }
    if (!current.empty())
        parts.push_back(std::move(current));
    return parts;
}

} // namespace

void register_keystore(const std::string& hw_type, HardwareKeyStoreFactory factory) {
    std::lock_guard lock(hw_keystores_mutex());
    // Registering a type again replaces its factory, so a reloaded plug-in can put in its own.
    hw_keystores().insert_or_assign(hw_type, std::move(factory));
}

std::vector<std::string> hw_keystore_types() {
    std::lock_guard lock(hw_keystores_mutex());
    std::vector<std::string> types;
    for (const auto& entry : hw_keystores())
        types.push_back(entry.first);
    return types;
}

std::shared_ptr<Hardware_KeyStore> hardware_keystore(const json& d) {
    const std::string hw_type = d.value("hw_type", std::string());
    // The factory is copied under the lock and called after its release. The mutex is not
    // recursive, so a factory that touched the table would otherwise block for good.
    HardwareKeyStoreFactory factory;
    {
        std::lock_guard lock(hw_keystores_mutex());
        auto it = hw_keystores().find(hw_type);
        if (it != hw_keystores().end())
            factory = it->second;
    }
    if (!factory)
        throw Error("unknown hardware type: " + hw_type);
    std::shared_ptr<Hardware_KeyStore> store = factory(d);
    // Only now is the object complete, so the plug-in sees the device class it registered.
    store->announce();
    return store;
}

KeyStorePtr load_keystore(const StorageReader& storage, const std::string& name) {
    // A name that isn't stored yields an empty object, which fails the next test just like an
    // entry without a type.
    json d = storage.get(name, json::object());
    if (!d.is_object() || !d.contains("type"))
        throw Error("wallet format requires update");
    // A type that isn't text is written out as JSON, so that the error at the end can still name
    // it.
    const std::string t = d["type"].is_string() ? d["type"].get<std::string>() : d["type"].dump();
    if (t == "old")
        return std::make_shared<Old_KeyStore>(d);
    if (t == "imported")
        return std::make_shared<Imported_KeyStore>(d);
    if (t == "bip32")
        return std::make_shared<BIP32_KeyStore>(d);
    if (t == "hardware")
        return hardware_keystore(d);
    throw Error("unknown wallet type: " + t);
}

// 128 hex digits are 64 bytes, the two 32-byte coordinates of a curve point without the leading
// 04.
bool is_old_mpk(std::string_view text) { return text.size() == 128 && is_hex_text(text); }

bool is_address_list(std::string_view text) {
    const std::vector<std::string> parts = split_spaces(text);
    // all_of is true for an empty list, so a blank text has to be turned away first.
    if (parts.empty())
        return false;
    return std::all_of(parts.begin(), parts.end(),
                       [](const std::string& p) { return Address::is_valid(p); });
}

// Reads one key per line and joins what blanks split within a line. One bad line rejects the whole
// text, so a caller never gets part of a list. With allow_bip38 the result may hold encrypted
// keys, which need their passphrase before they can be imported.
std::optional<std::vector<std::string>> get_private_keys(std::string_view text, bool allow_bip38) {
    std::vector<std::string> keys;
    for (const std::string& line : split_lines(text)) {
        std::string key = remove_spaces(line);
        if (!key.empty())
            keys.push_back(std::move(key));
    }
    if (keys.empty())
        return std::nullopt;
    for (const std::string& key : keys) {
        // The qualifier matters: the is_private_key of this namespace also accepts lists and calls
        // back into this function, so the plain name would recurse without end.
        const bool ok = zelvar::is_private_key(key) ||
                        (allow_bip38 && is_bip38_available() && is_bip38_key(key));
        if (!ok)
            return std::nullopt;
    }
    return keys;
}

bool is_private_key_list(std::string_view text, bool allow_bip38) {
    return get_private_keys(text, allow_bip38).has_value();
}

bool is_mpk(std::string_view text) { return is_old_mpk(text) || is_xpub(text); }

// Covers seeds as well, unlike is_private_key below, which takes only an xprv or a list of keys.
bool is_private(std::string_view text) {
    return mnemonic::is_seed(text) || is_xprv(text) || is_private_key_list(text);
}

// Accepts the three forms that from_master_key can turn into a store.
bool is_master_key(std::string_view text) {
    return is_old_mpk(text) || is_xprv(text) || is_xpub(text);
}

bool is_private_key(std::string_view text) { return is_xprv(text) || is_private_key_list(text); }

bool is_bip32_key(std::string_view text) { return is_xprv(text) || is_xpub(text); }

std::string bip44_derivation(uint32_t account_id) {
    // The coin number follows the network: account 2 gives m/44'/1'/2' on the test network and
    // m/44'/0'/2' otherwise.
    const int coin = net().TESTNET ? 1 : 0;
    return fmt::format("m/{}'/{}'/{}'", 44, coin, account_id);
}

std::string bip44_derivation_145(uint32_t account_id) {
    // Takes no account of the network. from_seed falls back to account 0 of this path,
    // m/44'/145'/0', for BIP39 seeds.
    return fmt::format("m/44'/145'/{}'", account_id);
}

std::string bip39_normalize_passphrase(const std::optional<std::string>& passphrase) {
    return mnemonic::normalize_text(passphrase.value_or(""), true);
}

bytes bip39_to_seed(std::string_view mnemonic, const std::optional<std::string>& passphrase) {
    return Mnemonic().mnemonic_to_seed(mnemonic, passphrase);
}

// Builds a complete store from a phrase, with its secrets still plain. An empty `seed_type` is
// worked out from the phrase. The old kind ignores both passphrase and derivation, and of the
// others only BIP39 uses the derivation.
std::shared_ptr<Deterministic_KeyStore> from_seed(std::string_view seed,
                                                  const std::optional<std::string>& passphrase,
                                                  std::string_view seed_type,
                                                  const std::optional<std::string>& derivation) {
    std::string kind(seed_type);
    if (kind.empty())
        kind = mnemonic::seed_type_name(seed);
    if (kind == "old") {
        auto store = std::make_shared<Old_KeyStore>();
        store->add_seed(seed, "old");
        return store;
    }
    if (kind == "standard" || kind == "mavrin" || kind == "bip39") {
        const bool bip39 = kind == "bip39";
        auto store = std::make_shared<BIP32_KeyStore>();
        // "standard" and "mavrin" name the same kind of seed here, and the store records "mavrin"
        // for both.
        store->add_seed(seed, bip39 ? "bip39" : "mavrin");
        store->passphrase = passphrase.value_or("");
        SecureBytes bip32_seed(bip39 ? Mnemonic().mnemonic_to_seed(seed, passphrase)
                                     : Mnemonic_Mavrin().mnemonic_to_seed(seed, passphrase));
        const std::string path =
            bip39 ? derivation.value_or(bip44_derivation_145(0)) : std::string("m/");
        store->add_xprv_from_seed(bip32_seed.get(), "standard", path);
        return store;
    }
    throw InvalidSeed();
}

// An xprv gives a store that can sign; an old master key or an xpub gives one that can only watch.
// An xprv is kept plain until a password is set.
std::shared_ptr<Deterministic_KeyStore> from_master_key(std::string_view text) {
    if (is_xprv(text)) {
        auto store = std::make_shared<BIP32_KeyStore>();
        store->add_xprv(text);
        return store;
    }
    if (is_old_mpk(text)) {
        auto store = std::make_shared<Old_KeyStore>();
        store->add_master_public_key(text);
        return store;
    }
    if (is_xpub(text)) {
        auto store = std::make_shared<BIP32_KeyStore>();
        store->xpub = std::string(text);
        return store;
    }
    throw Error("Invalid key");
}

} // namespace keystore
} // namespace zelvar
