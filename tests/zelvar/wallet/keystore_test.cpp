// Key stores: the factories from seeds and master keys (published BIP39 and BIP32 vectors),
// derivation and signer names of each kind, wallet-file round trips and load errors, the
// hardware registry and its hook, passwords, signing slots, transaction and message signing,
// and the classifiers of pasted text.

#include "zelvar/wallet/keystore.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/chain/networks.h"
#include "zelvar/chain/transaction.h"
#include "zelvar/chain/xpubkey.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/wallet/bip38.h"

namespace {

namespace fs = std::filesystem;
namespace ks = zelvar::keystore;
using zelvar::Address;
using zelvar::BIP32_KeyStore;
using zelvar::bytes;
using zelvar::Hardware_KeyStore;
using zelvar::Imported_KeyStore;
using zelvar::InvalidPassword;
using zelvar::json;
using zelvar::KeyDerivation;
using zelvar::KeyStore;
using zelvar::Old_KeyStore;
using zelvar::Password;
using zelvar::PublicKey;
using zelvar::Transaction;
using zelvar::TransactionPtr;
using zelvar::TxInput;
using zelvar::TxInType;
using zelvar::TxOutput;
using Branch = std::pair<uint32_t, uint32_t>;

// A seed phrase that from_seed recognises as "mavrin" without being told the type. MAVRIN_XPRV
// below is the master key it gives with an empty passphrase; any passphrase leads to a different
// key, so the two constants match only for "".
const char* const MAVRIN_PHRASE =
    "since sick check reward swamp mind board moral cross bounce mutual equip";
const char* const MAVRIN_XPRV = "xprv9s21ZrQH143K4KbRQu6yJwy1V8ucJVexRAKHWVqJ1X9mRKKUXRP9n9RtrrTp"
                                "f62Mf8nEFG3uxVWaeiYjEFDhRwTuiabgYBLoCNQVSWztaqA";
// Used with an explicit "bip39" type wherever a store is built from it, because the BIP39 route
// and its default path are chosen by that argument.
const char* const BIP39_PHRASE = "abandon abandon abandon abandon abandon abandon abandon abandon "
                                 "abandon abandon abandon about";
// The same old-style seed in two spellings. Three words stand for eight hex digits: "pleasure
// patience practice" is 01234567 and "maybe creep hang" is 89abcdef. Both halves of the hex are
// equal, so the six words simply repeat.
const char* const OLD_HEX = "0123456789abcdef0123456789abcdef";
const char* const OLD_WORDS = "pleasure patience practice maybe creep hang pleasure patience "
                              "practice maybe creep hang";
// The master public key of OLD_HEX: 128 hex digits, that is 64 bytes. The classifier test cuts off
// one digit to get a near miss, so the length matters.
const char* const OLD_MPK = "7a4a6acb200cb895e5c518fe1d5c094de578cf4e86daf61e4e283a22456551cf3a"
                            "25f28e9ed6316de40e5cb6e33313e80898e1f3e0011e84dcaeb6c6e260328a";
// The secret of branch 0, index 0 under OLD_HEX. It pins private derivation to a fixed value,
// where comparing derive_pubkey with get_private_key would show only that the two agree.
const char* const OLD_KEY_0_0 = "b8ca3dd4b52133ee47885c9cfa01b68b73fd442877ad15593fc6b0baeb957f38";
// The first BIP38 vector (no EC multiply, no compression).
const char* const BIP38_KEY = "6PRVWUbkzzsbcVac2qwfssoUJAN1Xhrg6bNk8J7Nzm5H7kxEbn2Nh2ZoGg";

// Builds a WIF key whose secret is one byte repeated 32 times, so an expected secret can be
// written by eye: fill 0x22 gives 64 times the digit 2. The fill must not be 0, as zero is no
// valid secp256k1 secret.
std::string wif_of(uint8_t fill, bool compressed) {
    return zelvar::serialize_privkey(bytes(32, fill), compressed, "p2pkh");
}

// A private key is a pair: first wraps the secret bytes, second tells whether its public key is
// written compressed.
std::string secret_hex(const zelvar::PrivateKey& key) { return zelvar::bh2u(key.first.get()); }

// The compression flag has to travel with the secret. The same secret has a compressed and an
// uncompressed public key, and the old store's keys would not match if the flag were dropped.
std::string pubkey_of(const zelvar::PrivateKey& key) {
    return zelvar::public_key_from_private_key(key.first.get(), key.second);
}

// Downcasts a factory's result and records a failure if the kind is wrong. It uses EXPECT because
// ASSERT cannot be used in a function that returns a value, so after a mismatch the caller gets
// null; ASSERT_TRUE on the result ends a test before it dereferences that.
template <class T> std::shared_ptr<T> as(const std::shared_ptr<zelvar::Deterministic_KeyStore>& p) {
    auto out = std::dynamic_pointer_cast<T>(p);
    EXPECT_TRUE(out);
    return out;
}

// The wallet file's objects, in memory.
class MemoryStorage : public zelvar::StorageReader {
  public:
    // Starts as an empty object, so a store nobody has written is found to be absent rather than
    // null.
    json data = json::object();
    json get(const std::string& key, const json& default_) const override {
        // The contains check has to come first: get is const, and the const operator[] of a JSON
        // object must not be used with a key that is missing.
        return data.contains(key) ? data[key] : default_;
    }
};

// Sends a store through its wallet-file form and back. The storage is a local that dies on return,
// so the loaded store must own whatever it read from it.
zelvar::KeyStorePtr reload(const KeyStore& store) {
    MemoryStorage storage;
    storage.data["keystore"] = store.dump();
    return ks::load_keystore(storage, "keystore");
}

// ---------------------------------------------------------------------------------------------
// Factories

TEST(KeyStoreFromSeed, FamilyFormatAskedAsStandardStoresMavrinAndTheMasterKey) {
    auto store = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, "", "standard"));
    ASSERT_TRUE(store);
    // The caller asked for "standard", yet the type recorded is the one detected from the phrase.
    // The wallet file therefore names the real format.
    EXPECT_EQ(store->seed_type, "mavrin");
    // This family keeps its key at the root, so the stored private key is the master key itself.
    // Compare the BIP39 case, where the stored key already lies at an account path.
    EXPECT_EQ(store->derivation, "m/");
    EXPECT_EQ(store->get_master_private_key(std::nullopt).get(), MAVRIN_XPRV);
    EXPECT_EQ(store->xpub, zelvar::xpub_from_xprv(MAVRIN_XPRV));
    EXPECT_EQ(store->seed, MAVRIN_PHRASE);
    // Detection gives the same kind; a passphrase changes the key.
    auto detected = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, ""));
    EXPECT_EQ(detected->xpub, store->xpub);
    auto extended = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, "TREZOR"));
    EXPECT_NE(extended->xpub, store->xpub);
    EXPECT_EQ(extended->get_passphrase(std::nullopt).get(), "TREZOR");
}

// With no path given, a BIP39 seed goes to m/44'/145'/0'; a path passed as the fourth argument
// replaces that default entirely.
TEST(KeyStoreFromSeed, Bip39DefaultsToThe145PathAndHonoursAGivenOne) {
    auto store = as<BIP32_KeyStore>(ks::from_seed(BIP39_PHRASE, "", "bip39"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->seed_type, "bip39");
    EXPECT_EQ(store->derivation, "m/44'/145'/0'");
    EXPECT_TRUE(store->has_derivation());
    // Works out the expected key without the store: phrase to seed bytes, seed to root key, then
    // private derivation from m/ to the path. The same root serves for both paths checked here.
    const auto [root, root_xpub] =
        zelvar::bip32_root(ks::bip39_to_seed(BIP39_PHRASE, ""), "standard");
    // The store keeps the key at the end of the path, not the root, so get_master_private_key is
    // compared with the derived key.
    EXPECT_EQ(store->get_master_private_key(std::nullopt).get(),
              zelvar::bip32_private_derivation(root, "m/", "m/44'/145'/0'").first);

    auto other = as<BIP32_KeyStore>(ks::from_seed(BIP39_PHRASE, "", "bip39", "m/44'/0'/1'"));
    EXPECT_EQ(other->derivation, "m/44'/0'/1'");
    EXPECT_EQ(other->get_master_private_key(std::nullopt).get(),
              zelvar::bip32_private_derivation(root, "m/", "m/44'/0'/1'").first);
}

TEST(KeyStoreFromSeed, OldWordsStoreTheirHexAndGiveTheWordsBack) {
    // Old seeds have no passphrase, so the text given here is dropped. The passphrase field is
    // checked to be empty further down.
    auto store = as<Old_KeyStore>(ks::from_seed(OLD_WORDS, "ignored"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->seed_type, "old");
    // The seed is held as hex whichever spelling was typed, and get_seed turns it back into words
    // for display. This is why the field and the getter give different text.
    EXPECT_EQ(store->seed, OLD_HEX);
    EXPECT_EQ(store->mpk, OLD_MPK);
    EXPECT_TRUE(store->passphrase.empty());
    EXPECT_EQ(store->get_seed(std::nullopt).get(), OLD_WORDS);
    // The hex text itself is a seed too.
    auto from_hex = as<Old_KeyStore>(ks::from_seed(OLD_HEX, "", "old"));
    EXPECT_EQ(from_hex->mpk, OLD_MPK);
}

TEST(KeyStoreFromSeed, JunkIsInvalidSeed) {
    EXPECT_THROW(ks::from_seed("this is not a seed phrase at all", ""), zelvar::InvalidSeed);
    // A valid phrase does not help when the type is unknown: the type argument is checked too, and
    // it fails with the same exception as a bad phrase.
    EXPECT_THROW(ks::from_seed(BIP39_PHRASE, "", "unheard"), zelvar::InvalidSeed);
}

TEST(KeyStoreFromSeed, PublishedBip39VectorsGiveTheirMasterKey) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip39_english.json");
    for (const auto& vector : v.at("vectors")) {
        const std::string phrase = vector.at("mnemonic");
        SCOPED_TRACE(phrase);
        // The path "m/" overrides the default account path, so that the stored key is the root key
        // listed in the vectors. "TREZOR" is the passphrase these published vectors were made
        // with.
        auto store = as<BIP32_KeyStore>(ks::from_seed(phrase, "TREZOR", "bip39", "m/"));
        EXPECT_EQ(zelvar::bh2u(ks::bip39_to_seed(phrase, "TREZOR")),
                  vector.at("seed").get<std::string>());
        // The master key is compared where the vector carries one; the seed bytes are compared for
        // each vector.
        if (vector.contains("bip32_xprv")) {
            EXPECT_EQ(store->get_master_private_key(std::nullopt).get(),
                      vector.at("bip32_xprv").get<std::string>());
        }
    }
}

TEST(KeyStoreFromSeed, PublishedBip32ChainsThroughAddXprvFromSeed) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "bip32.json");
    for (const auto& vector : v.at("valid")) {
        const bytes seed = zelvar::bfh(vector.at("seed").get<std::string>());
        for (const auto& chain : vector.at("chains")) {
            // The vectors write the root as "m" while the store is given "m/". The other paths are
            // passed through unchanged, and the adjusted text is also what derivation must report.
            std::string path = chain.at("path");
            if (path == "m")
                path = "m/";
            SCOPED_TRACE(path);
            // A new store for each chain, so no key or path from the previous chain can make a
            // check pass.
            BIP32_KeyStore store;
            store.add_xprv_from_seed(seed, "standard", path);
            EXPECT_EQ(store.xprv, chain.at("xprv").get<std::string>());
            EXPECT_EQ(store.xpub, chain.at("xpub").get<std::string>());
            EXPECT_EQ(store.derivation, path);
        }
    }
}

TEST(KeyStoreFromMasterKey, EachKindOfKey) {
    auto from_xprv = as<BIP32_KeyStore>(ks::from_master_key(MAVRIN_XPRV));
    EXPECT_EQ(from_xprv->xprv, MAVRIN_XPRV);
    EXPECT_EQ(from_xprv->xpub, zelvar::xpub_from_xprv(MAVRIN_XPRV));
    EXPECT_FALSE(from_xprv->is_watching_only());
    EXPECT_FALSE(from_xprv->has_seed());

    // A store made from an xpub has no xprv at all, so it watches only. It has no secret to
    // encrypt, which is why it neither has nor accepts a password.
    auto from_xpub = as<BIP32_KeyStore>(ks::from_master_key(zelvar::xpub_from_xprv(MAVRIN_XPRV)));
    EXPECT_FALSE(from_xpub->xprv);
    EXPECT_TRUE(from_xpub->is_watching_only());
    EXPECT_FALSE(from_xpub->may_have_password());
    EXPECT_FALSE(from_xpub->can_change_password());

    auto from_mpk = as<Old_KeyStore>(ks::from_master_key(OLD_MPK));
    EXPECT_EQ(from_mpk->mpk, OLD_MPK);
    EXPECT_TRUE(from_mpk->is_watching_only());
    EXPECT_EQ(from_mpk->get_master_public_key(), OLD_MPK);

    // Near misses of several kinds: empty text, a bare prefix, an old seed of 32 digits where a
    // master key has 128, and a seed phrase. They all have to end in the same message.
    for (const char* junk : {"", "xpub", OLD_HEX, MAVRIN_PHRASE}) {
        try {
            ks::from_master_key(junk);
            ADD_FAILURE() << junk;
        } catch (const zelvar::Error& e) {
            EXPECT_STREQ(e.what(), "Invalid key");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Derivation and signer names

TEST(KeyStoreDerivation, Bip32PublicAndPrivateChildrenAgreeAndNamesRoundTrip) {
    auto store = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, ""));
    // Branch is the pair (chain, index): chain 0 for receiving addresses and 1 for change. Both
    // chains are visited at index 0 and at a later index.
    for (const Branch& b : {Branch{0, 0}, Branch{0, 7}, Branch{1, 0}, Branch{1, 3}}) {
        // Packs the pair into one number for the failure trace, so 103 means chain 1, index 3.
        SCOPED_TRACE(b.first * 100 + b.second);
        const auto key = store->get_private_key(b, std::nullopt);
        EXPECT_TRUE(key.second);
        // The public side derives from the xpub and the private side from the xprv. They must meet
        // at the same key, or the wallet would show addresses it could not spend from.
        EXPECT_EQ(store->derive_pubkey(b.first, b.second), pubkey_of(key));
        // The signer name encodes the xpub and the branch. It must therefore yield the public key
        // without the store, and let the store read its own branch back.
        const std::string name = store->get_xpubkey(b.first, b.second);
        EXPECT_EQ(zelvar::xpubkey_to_pubkey(name), pubkey_of(key));
        const auto derivation = store->get_pubkey_derivation(name);
        ASSERT_TRUE(derivation);
        EXPECT_EQ(std::get<Branch>(*derivation), b);
    }
    // These hold the extended public keys of the two chains. The loop has used both chains by now,
    // so both must be filled.
    EXPECT_TRUE(store->xpub_receive && store->xpub_change);
    // Another store's names and other forms are not ours.
    auto other = as<BIP32_KeyStore>(ks::from_seed(BIP39_PHRASE, "", "bip39"));
    EXPECT_FALSE(store->get_pubkey_derivation(other->get_xpubkey(0, 0)));
    EXPECT_FALSE(store->get_pubkey_derivation(store->derive_pubkey(0, 0)));
    EXPECT_FALSE(store->get_pubkey_derivation(zelvar::old_keystore::get_xpubkey(OLD_MPK, 0, 0)));
}

TEST(KeyStoreDerivation, OldStoreKeysAndNames) {
    auto store = as<Old_KeyStore>(ks::from_seed(OLD_HEX, "", "old"));
    const auto key = store->get_private_key(Branch{0, 0}, std::nullopt);
    EXPECT_EQ(secret_hex(key), OLD_KEY_0_0);
    // Old-style keys use uncompressed public keys, unlike the BIP32 keys above.
    EXPECT_FALSE(key.second);
    EXPECT_EQ(store->derive_pubkey(0, 0), pubkey_of(key));
    const auto change = store->get_private_key(Branch{1, 5}, std::nullopt);
    EXPECT_EQ(store->derive_pubkey(1, 5), pubkey_of(change));

    const std::string name = store->get_xpubkey(1, 5);
    auto derivation = store->get_pubkey_derivation(name);
    ASSERT_TRUE(derivation);
    EXPECT_EQ(std::get<Branch>(*derivation), (Branch{1, 5}));
    Old_KeyStore stranger;
    // Another 128 digits that differ from OLD_MPK. The stranger is only asked about a name here,
    // and no key is derived from these digits.
    stranger.add_master_public_key(std::string(128, '1'));
    EXPECT_FALSE(stranger.get_pubkey_derivation(name));
    EXPECT_FALSE(store->get_pubkey_derivation(store->derive_pubkey(0, 0)));
    // The wrong kind of derivation is refused.
    EXPECT_THROW(
        store->get_private_key(PublicKey::from_string(store->derive_pubkey(0, 0)), std::nullopt),
        zelvar::ValueError);
}

// A store takes one seed in its life. A second add_seed throws and leaves the first seed in place,
// so a key can't be separated from the phrase it came from.
TEST(KeyStoreDerivation, SeedsAreAddedOnce) {
    BIP32_KeyStore store;
    store.add_seed(MAVRIN_PHRASE);
    EXPECT_EQ(store.seed_type, "mavrin");
    try {
        store.add_seed(BIP39_PHRASE, "bip39");
        ADD_FAILURE();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "a seed exists");
    }
    EXPECT_EQ(store.seed, MAVRIN_PHRASE);

    // Normalisation: the family format joins CJK words, BIP39 keeps them apart.
    EXPECT_EQ(store.format_seed("  Since\tSICK ", "mavrin"), "since sick");
    EXPECT_EQ(store.format_seed("日本 語", "mavrin"), "日本語");
    EXPECT_EQ(store.format_seed("日本 語", "bip39"), "日本 語");

    Old_KeyStore old;
    // The old format turns its input into hex, so blank text fails already at formatting instead
    // of being stored as an empty seed.
    try {
        old.format_seed("   ");
        ADD_FAILURE();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Invalid seed");
    }
    // Hex input is trimmed and lowered, and words are converted. Both calls end at ffffffff, so
    // either spelling leads to the same stored seed.
    EXPECT_EQ(old.format_seed(" FFFFFFFF "), "ffffffff");
    EXPECT_EQ(old.format_seed("fail husband howl"), "ffffffff");
}

TEST(KeyStoreImported, KeysAddressesAndRemoval) {
    Imported_KeyStore store;
    // Importing returns the public key, which is the handle for later export, signing and removal.
    // One compressed and one uncompressed key are used because the form changes both the address
    // and the exported text.
    const PublicKey compressed = store.import_privkey(wif_of(0x11, true), std::nullopt);
    const PublicKey uncompressed = store.import_privkey(wif_of(0x22, false), std::nullopt);
    EXPECT_TRUE(compressed.is_compressed());
    EXPECT_FALSE(uncompressed.is_compressed());
    EXPECT_EQ(store.keypairs.size(), 2u);

    auto addresses = store.get_addresses();
    ASSERT_EQ(addresses.size(), 2u);
    // The list comes back ordered by the displayed text, not in the order of import.
    EXPECT_LT(addresses[0].to_ui_string(), addresses[1].to_ui_string());
    EXPECT_EQ(store.address_to_pubkey(compressed.address()), compressed);
    EXPECT_EQ(store.export_private_key(uncompressed, std::nullopt).get(), wif_of(0x22, false));
    const auto key = store.get_private_key(uncompressed, std::nullopt);
    EXPECT_EQ(secret_hex(key), std::string(64, '2'));
    EXPECT_FALSE(key.second);
    // A KeyDerivation holds either a Branch or a PublicKey. Imported keys have no branches, so
    // only the public key finds one; the old store above refuses the opposite kind.
    EXPECT_THROW(store.get_private_key(Branch{0, 0}, std::nullopt), zelvar::ValueError);
    EXPECT_THROW(store.import_privkey("not a key", std::nullopt), zelvar::ValueError);

    // A key can be removed by its address or by its public key. After the first removal the other
    // key must still be there, and after the second the store is empty.
    store.remove_address(compressed.address());
    EXPECT_FALSE(store.address_to_pubkey(compressed.address()));
    ASSERT_EQ(store.get_addresses().size(), 1u);
    EXPECT_EQ(store.get_addresses()[0], uncompressed.address());
    store.delete_imported_key(uncompressed);
    EXPECT_TRUE(store.get_addresses().empty());
}

// ---------------------------------------------------------------------------------------------
// Wallet-file objects

TEST(KeyStoreDump, SoftwareStoresRoundTrip) {
    Imported_KeyStore imported;
    imported.import_privkey(wif_of(0x11, true), std::nullopt);
    imported.import_privkey(wif_of(0x22, false), std::nullopt);

    auto bip32 = as<BIP32_KeyStore>(ks::from_seed(BIP39_PHRASE, "extension", "bip39"));
    // Only this store gets a password, so the loop below covers both encrypted and plain fields.
    bip32->update_password(std::nullopt, "secret");
    auto old = ks::from_seed(OLD_WORDS, "");
    auto watching = ks::from_master_key(zelvar::xpub_from_xprv(MAVRIN_XPRV));

    // Raw base pointers let one loop serve stores held by value and by shared_ptr. Their owners
    // above stay in scope for the whole loop.
    for (const KeyStore* store : std::initializer_list<const KeyStore*>{
             &imported, bip32.get(), old.get(), watching.get()}) {
        const json d = store->dump();
        SCOPED_TRACE(d.dump());
        auto loaded = reload(*store);
        // Loading and dumping again must give identical JSON. For the encrypted store no password
        // is passed, so its ciphertext has to be carried through untouched.
        EXPECT_EQ(loaded->dump(), d);
        // typeid of the dereferenced objects gives their dynamic class, so this catches a store
        // that was loaded as the wrong kind but happens to dump alike.
        EXPECT_EQ(typeid(*loaded), typeid(*store));
    }

    const json b = bip32->dump();
    EXPECT_EQ(b.at("type"), "bip32");
    EXPECT_EQ(b.at("derivation"), "m/44'/145'/0'");
    EXPECT_EQ(b.at("seed_type"), "bip39");
    EXPECT_TRUE(b.contains("passphrase"));
    EXPECT_NE(b.at("xprv"), nullptr);
    const json w = watching->dump();
    // A missing private key or path is written as null, while the seed fields are left out
    // completely. Code that reads the file has to deal with both forms.
    EXPECT_EQ(w.at("xprv"), nullptr);
    EXPECT_EQ(w.at("derivation"), nullptr);
    EXPECT_FALSE(w.contains("seed") || w.contains("passphrase") || w.contains("seed_type"));
    const json o = old->dump();
    // Compared as a whole object, so an additional field would fail as well. In particular, an
    // empty passphrase is not written.
    EXPECT_EQ(o,
              (json{{"type", "old"}, {"mpk", OLD_MPK}, {"seed", OLD_HEX}, {"seed_type", "old"}}));
    const json i = imported.dump();
    EXPECT_EQ(i.at("keypairs").size(), 2u);

    // The loaded BIP32 store still opens with its password and gives the same keys.
    auto loaded = std::dynamic_pointer_cast<BIP32_KeyStore>(reload(*bip32));
    EXPECT_EQ(loaded->get_seed("secret").get(), BIP39_PHRASE);
    EXPECT_EQ(loaded->get_passphrase("secret").get(), "extension");
    EXPECT_EQ(secret_hex(loaded->get_private_key(Branch{0, 1}, "secret")),
              secret_hex(bip32->get_private_key(Branch{0, 1}, "secret")));
}

TEST(KeyStoreDump, LoadErrors) {
    MemoryStorage storage;
    // An object without a type and a key that is not in the file are reported alike. The other two
    // cases have a readable type, so their message can name the unknown value.
    storage.data["typeless"] = json{{"xpub", "x"}};
    storage.data["strange"] = json{{"type", "quantum"}};
    storage.data["device"] = json{{"type", "hardware"}, {"hw_type", "nosuchdevice"}, {"xpub", ""}};
    const std::pair<const char*, const char*> cases[] = {
        {"typeless", "wallet format requires update"},
        {"absent", "wallet format requires update"},
        {"strange", "unknown wallet type: quantum"},
        {"device", "unknown hardware type: nosuchdevice"},
    };
    for (const auto& [key, message] : cases) {
        try {
            ks::load_keystore(storage, key);
            ADD_FAILURE() << key;
        } catch (const zelvar::Error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// A device store that signs nothing, and remembers what it was asked.
class FakeDevice : public Hardware_KeyStore {
  public:
    using Hardware_KeyStore::Hardware_KeyStore;
    // This name must equal both the name given to register_keystore and the "hw_type" in the JSON,
    // since it ties the wallet file to this class.
    std::string hw_type() const override { return "fakedevice"; }
    bytes sign_message(const KeyDerivation&, zelvar::byte_span, const Password&) override {
        calls.push_back("sign_message");
        return {};
    }
    bytes decrypt_message(const KeyDerivation&, std::string_view, const Password&) override {
        calls.push_back("decrypt_message");
        return {};
    }
    void sign_transaction(Transaction&, const Password&, bool) override {
        calls.push_back("sign_transaction");
    }
    // Names of the requests in the order they arrived, so a test can check order as well as
    // presence.
    std::vector<std::string> calls;
};

// A plug-in that records every key store announced through init_keystore.
class HookRecorder : public zelvar::BasePlugin {
  public:
    HookRecorder(const std::shared_ptr<zelvar::Plugins>& parent,
                 std::shared_ptr<zelvar::SimpleConfig> config, std::string name)
        : BasePlugin(parent, std::move(config), std::move(name)) {
        // Subscribes through a member pointer, so the announcement of a key store ends up in
        // init_keystore below.
        add_hook(zelvar::hooks::init_keystore, &HookRecorder::init_keystore);
    }
    bool is_enabled() const override { return true; }
    void init_keystore(zelvar::HardwareKeyStoreLink& link) {
        // Shows whether the announced object is finished. During a base-class constructor the
        // dynamic type is still the base, so this cast would give null if the hook ran that early.
        // The hook therefore has to fire after construction.
        auto* device = dynamic_cast<FakeDevice*>(&link);
        seen.push_back(link.hw_type());
        complete.push_back(device != nullptr && !device->handler);
        // The link refers back to this plug-in, and the test reads it with lock(). A device thus
        // does not keep its plug-in alive.
        link.set_plugin(shared_from_this());
    }
    std::vector<std::string> seen;
    std::vector<bool> complete;
};

// Sets up a plug-in manager with one recording plug-in and registers a fake device kind. Both must
// exist before a device store is loaded: without the registration the type is unknown, and without
// the recorder nobody hears the announcement.
class KeyStoreHardware : public ::testing::Test {
  protected:
    void SetUp() override {
        json options = {{"zelvar_path", (tmp_.path() / "data").string()}, {"use_recorder", true}};
        config_ =
            zelvar::SimpleConfig::create(options, {}, [] { return std::optional<fs::path>(); });
        // One plug-in entry: its name, its metadata and a factory for each front end. "cmdline"
        // appears in the metadata, as the factory's key and in the create call below, and these
        // have to agree for the recorder to be built.
        zelvar::InternalPluginTable table = {
            {"recorder",
             {{"fullname", "Recorder"}, {"available_for", {"cmdline"}}},
             {{"cmdline",
               [](const std::shared_ptr<zelvar::Plugins>& parent,
                  const std::shared_ptr<zelvar::SimpleConfig>& config,
                  const std::string& n) -> std::shared_ptr<zelvar::BasePlugin> {
                   return std::make_shared<HookRecorder>(parent, config, n);
               }}}}};
        manager_ = zelvar::Plugins::create(config_, "cmdline", std::move(table));
        recorder =
            std::dynamic_pointer_cast<HookRecorder>(manager_->get_internal_plugin("recorder"));
        // The registry is reached through free functions and not through the fixture, so the entry
        // does not end with this object. The name must not collide with that of a real device
        // kind.
        ks::register_keystore("fakedevice",
                              [](const json& d) { return std::make_shared<FakeDevice>(d); });
    }
    void TearDown() override {
        // First ask the manager to stop, then wait for it. Its work has to be over before the
        // members it uses are destroyed.
        manager_->stop();
        manager_->join();
    }
    std::shared_ptr<HookRecorder> recorder;

  private:
    // Members are destroyed in reverse order, so the temporary directory outlives the config and
    // the manager that work with its path.
    zelvar::test::TempDir tmp_;
    std::shared_ptr<zelvar::SimpleConfig> config_;
    std::shared_ptr<zelvar::Plugins> manager_;
};

TEST_F(KeyStoreHardware, RegisteredDeviceRoundTripsAndAnnouncesItselfComplete) {
    ASSERT_TRUE(recorder);
    const std::string xpub = zelvar::xpub_from_xprv(MAVRIN_XPRV);
    const json d = {{"type", "hardware"},
                    {"hw_type", "fakedevice"},
                    {"xpub", xpub},
                    {"derivation", "m/44'/145'/0'"},
                    {"label", "my device"}};
    MemoryStorage storage;
    storage.data["x1/"] = d;
    auto store = ks::load_keystore(storage, "x1/");
    auto device = std::dynamic_pointer_cast<FakeDevice>(store);
    ASSERT_TRUE(device);
    // The dump must equal the loaded object in full, label and path included.
    EXPECT_EQ(device->dump(), d);
    EXPECT_EQ(recorder->seen, std::vector<std::string>{"fakedevice"});
    EXPECT_EQ(recorder->complete, std::vector<bool>{true});
    EXPECT_EQ(device->plugin.lock(), recorder);

    EXPECT_TRUE(device->is_deterministic());
    EXPECT_TRUE(device->has_derivation());
    EXPECT_FALSE(device->may_have_password());
    EXPECT_FALSE(device->is_watching_only());
    EXPECT_FALSE(device->can_change_password());
    EXPECT_FALSE(device->can_export());
    // The device wants the previous transactions of the inputs, so a caller has to supply them
    // before signing.
    EXPECT_TRUE(device->needs_prevtx());
    EXPECT_EQ(device->get_master_public_key(), xpub);
    device->set_label("renamed");
    EXPECT_EQ(device->dump().at("label"), "renamed");

    // Its signer names resolve like any xpub store's; signing goes to the device.
    const std::string name = device->get_xpubkey(0, 2);
    EXPECT_EQ(std::get<Branch>(*device->get_pubkey_derivation(name)), (Branch{0, 2}));
    // An empty transaction is enough, because the fake looks at none of its arguments. Both calls
    // go through the base pointer, which shows that they reach the device's overrides.
    auto tx = Transaction::from_io({}, {});
    store->sign_transaction(*tx, std::nullopt);
    store->sign_message(Branch{0, 0}, {}, std::nullopt);
    EXPECT_EQ(device->calls, (std::vector<std::string>{"sign_transaction", "sign_message"}));
    const auto types = ks::hw_keystore_types();
    EXPECT_NE(std::find(types.begin(), types.end(), "fakedevice"), types.end());
}

// ---------------------------------------------------------------------------------------------
// Passwords

struct PasswordCase {
    // Becomes the last part of the generated test name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // A factory and not a ready store, so each test starts with a fresh store that has no
    // password.
    std::function<std::shared_ptr<zelvar::Software_KeyStore>()> make;
};

class KeyStorePasswords : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(KeyStorePasswords, EncryptCheckChangeAndRemove) {
    auto store = GetParam().make();
    // A snapshot of the unencrypted state. It is used twice: it must differ after encryption and
    // be equal again after the password is removed.
    const json plain = store->dump();
    EXPECT_TRUE(store->may_have_password());
    EXPECT_TRUE(store->can_change_password());
    EXPECT_NO_THROW(store->check_password(std::nullopt));

    store->update_password(std::nullopt, "first");
    EXPECT_NE(store->dump(), plain);
    EXPECT_NO_THROW(store->check_password("first"));
    EXPECT_THROW(store->check_password("wrong"), InvalidPassword);
    EXPECT_THROW(store->check_password(std::nullopt), InvalidPassword);
    // Once a password is set, both an absent one and an empty one are rejected like any wrong
    // password, although an empty new password means removal below.
    EXPECT_THROW(store->check_password(""), InvalidPassword);

    // A wrong old password changes nothing.
    const json encrypted = store->dump();
    EXPECT_THROW(store->update_password("wrong", "second"), InvalidPassword);
    EXPECT_EQ(store->dump(), encrypted);

    // Changes the password in one step. The old one stops working at once, so no secret may stay
    // encrypted under it.
    store->update_password("first", "second");
    EXPECT_THROW(store->check_password("first"), InvalidPassword);
    EXPECT_NO_THROW(store->check_password("second"));

    // An empty new password removes it: the secrets are plain again.
    store->update_password("second", "");
    EXPECT_EQ(store->dump(), plain);
    EXPECT_NO_THROW(store->check_password(std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, KeyStorePasswords,
    ::testing::Values(PasswordCase{"imported",
                                   [] {
                                       // Two keys, so that a password change has to convert each
                                       // of them and not just the first.
                                       auto s = std::make_shared<Imported_KeyStore>();
                                       s->import_privkey(wif_of(0x11, true), std::nullopt);
                                       s->import_privkey(wif_of(0x22, false), std::nullopt);
                                       return s;
                                   }},
                      PasswordCase{"bip32",
                                   [] {
                                       // The passphrase gives this store three secrets to convert
                                       // together: seed, passphrase and private key.
                                       return std::dynamic_pointer_cast<BIP32_KeyStore>(
                                           ks::from_seed(MAVRIN_PHRASE, "extension"));
                                   }},
                      PasswordCase{"old",
                                   [] {
                                       return std::dynamic_pointer_cast<Old_KeyStore>(
                                           ks::from_seed(OLD_WORDS, ""));
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyStorePasswordsDetail, SecretsOpenOnlyWithTheirPassword) {
    auto store = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, "extension"));
    // Copied while the store is still plain, because update_password changes what the store holds.
    // It differs from MAVRIN_XPRV because the "extension" passphrase takes part in the derivation.
    const std::string xprv = *store->xprv;
    EXPECT_NE(xprv, MAVRIN_XPRV);
    store->update_password(std::nullopt, "pw");
    EXPECT_EQ(store->get_seed("pw").get(), MAVRIN_PHRASE);
    EXPECT_EQ(store->get_passphrase("pw").get(), "extension");
    EXPECT_EQ(store->get_master_private_key("pw").get(), xprv);
    EXPECT_THROW(store->get_private_key(Branch{0, 0}, "nope"), InvalidPassword);

    auto old = as<Old_KeyStore>(ks::from_seed(OLD_HEX, "", "old"));
    old->update_password(std::nullopt, "pw");
    EXPECT_EQ(old->get_seed("pw").get(), OLD_WORDS);
    EXPECT_EQ(secret_hex(old->get_private_key(Branch{0, 0}, "pw")), OLD_KEY_0_0);
    EXPECT_THROW(old->get_private_key(Branch{0, 0}, "nope"), InvalidPassword);

    Imported_KeyStore imported;
    // The store never went through update_password; the password given at import encrypts the new
    // key itself.
    const PublicKey pk = imported.import_privkey(wif_of(0x33, true), "pw");
    EXPECT_EQ(imported.export_private_key(pk, "pw").get(), wif_of(0x33, true));
    EXPECT_THROW(imported.export_private_key(pk, "nope"), InvalidPassword);
}

// ---------------------------------------------------------------------------------------------
// Signing

// A one-input P2PKH spend of 100000 satoshis to the key's own address.
TransactionPtr spend_to_self(const std::string& x_pubkey, const std::string& pubkey_hex) {
    TxInput in;
    // An invented previous output of 64 hex digits, the length of a transaction hash. Signing does
    // not look the output up.
    in.prevout_hash = std::string(64, 'a');
    in.prevout_n = 0;
    in.type = TxInType::p2pkh;
    in.address = Address::from_pubkey(std::string_view(pubkey_hex));
    // The signer name is what a store searches to find its key, while pubkeys below holds the
    // actual key. Keeping the two apart lets tests try different kinds of names for the same key.
    in.x_pubkeys = std::vector<std::string>{x_pubkey};
    in.pubkeys = std::vector<std::string>{pubkey_hex};
    // One empty slot with num_sig 1 makes the input incomplete, waiting for a single signature.
    in.signatures = {""};
    in.num_sig = 1;
    // The amount is part of the digest under the fork-id hash type, so it must be set for the
    // signature to verify. 100000 in and 90000 out leaves 10000 as the fee.
    in.value = 100000;
    TxOutput out{zelvar::TYPE_ADDRESS, Address::from_pubkey(std::string_view(pubkey_hex)), 90000};
    return Transaction::from_io({in}, {out});
}

// Checks the signature independently of the store that made it. An ASSERT that fails here ends
// only this helper, and the calling test goes on.
void expect_signed_by(const Transaction& tx, const std::string& pubkey_hex) {
    ASSERT_TRUE(tx.is_complete());
    bytes sig = zelvar::bfh(tx.inputs()[0].signatures.at(0));
    ASSERT_FALSE(sig.empty());
    // The last byte is the hash type and not part of the signature proper. It is checked and then
    // removed, because verify_signature takes the signature without it.
    EXPECT_EQ(sig.back(), zelvar::SIGHASH_ALL_FORKID);
    sig.pop_back();
    const bytes digest = zelvar::Hash(zelvar::bfh(tx.serialize_preimage(0)));
    EXPECT_TRUE(Transaction::verify_signature(zelvar::bfh(pubkey_hex), sig, digest));
}

TEST(KeyStoreSigning, EachSoftwareKindCompletesASpendToItsOwnAddress) {
    auto bip32 = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, ""));
    bip32->update_password(std::nullopt, "pw");
    auto old = as<Old_KeyStore>(ks::from_seed(OLD_HEX, "", "old"));
    old->update_password(std::nullopt, "pw");
    auto imported = std::make_shared<Imported_KeyStore>();
    const PublicKey pk = imported->import_privkey(wif_of(0x44, false), "pw");

    struct Case {
        const char* name;
        std::shared_ptr<zelvar::Software_KeyStore> store;
        // For bip32 and old, x_pubkey is a name that encodes a branch and pubkey the key derived
        // from it. For an imported key both are the same plain hex.
        std::string x_pubkey, pubkey;
    };
    const Case cases[] = {
        {"bip32", bip32, bip32->get_xpubkey(0, 3), bip32->derive_pubkey(0, 3)},
        {"old", old, old->get_xpubkey(0, 0), old->derive_pubkey(0, 0)},
        {"imported", imported, zelvar::bh2u(pk.pubkey()), zelvar::bh2u(pk.pubkey())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = spend_to_self(c.x_pubkey, c.pubkey);
        // Needs no password: whether a store can sign depends on the names in the inputs and on
        // its having private keys, not on opening them.
        EXPECT_TRUE(c.store->can_sign(*tx));
        // A wrong password must fail before any signature is written. The same transaction is
        // signed with the right one just below.
        EXPECT_THROW(c.store->sign_transaction(*tx, "wrong"), InvalidPassword);
        EXPECT_FALSE(tx->is_complete());
        c.store->sign_transaction(*tx, "pw");
        expect_signed_by(*tx, c.pubkey);
        // A complete input offers nothing more.
        EXPECT_TRUE(c.store->get_tx_derivations(*tx).empty());
        EXPECT_FALSE(c.store->can_sign(*tx));
    }
}

TEST(KeyStoreSigning, WatchingOnlyStoreCannotSignAndDoesNothing) {
    auto full = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, ""));
    auto watching = ks::from_master_key(full->xpub);
    auto tx = spend_to_self(full->get_xpubkey(0, 0), full->derive_pubkey(0, 0));
    // The watching store still recognises the input as its own. What it lacks is the private key,
    // so derivations are found but can_sign says no.
    EXPECT_EQ(watching->get_tx_derivations(*tx).size(), 1u);
    EXPECT_FALSE(watching->can_sign(*tx));
    const std::string before = tx->serialize();
    // Signing here is a silent no-op, not an error, so the serialized text has to stay the same.
    watching->sign_transaction(*tx, std::nullopt);
    EXPECT_EQ(tx->serialize(), before);
    EXPECT_FALSE(tx->is_complete());
}

TEST(KeyStoreSigning, ScriptNamesResolveThroughAdviceOrAHeldKey) {
    auto bip32 = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, ""));
    const std::string pubkey = bip32->derive_pubkey(1, 4);
    const Address address = Address::from_pubkey(std::string_view(pubkey));
    // This kind of name holds just the address's output script. A script can't be turned back into
    // a branch, so a BIP32 store finds nothing until it is told which branch the address belongs
    // to.
    const std::string fd_name = "fd" + address.to_script_hex();
    auto tx = spend_to_self(fd_name, pubkey);
    EXPECT_TRUE(bip32->get_tx_derivations(*tx).empty());
    bip32->set_wallet_advice(address, {1, 4});
    const auto derivations = bip32->get_tx_derivations(*tx);
    ASSERT_EQ(derivations.size(), 1u);
    // The result is keyed by the name exactly as it stands in the input, and the branch comes from
    // the advice.
    EXPECT_EQ(std::get<Branch>(derivations.at(fd_name)), (Branch{1, 4}));
    bip32->sign_transaction(*tx, std::nullopt);
    expect_signed_by(*tx, pubkey);

    // A device store takes no advice.
    FakeDevice device(json{{"xpub", bip32->xpub}});
    device.set_wallet_advice(address, {1, 4});
    EXPECT_TRUE(device.wallet_advice.empty());

    Imported_KeyStore imported;
    const PublicKey pk = imported.import_privkey(wif_of(0x55, true), std::nullopt);
    const std::string pk_hex = zelvar::bh2u(pk.pubkey());
    // An imported store needs no advice: it holds the key, so it can match the script against the
    // addresses of its own keys.
    const std::string imported_fd = "fd" + pk.address().to_script_hex();
    auto tx2 = spend_to_self(imported_fd, pk_hex);
    const auto found = imported.get_tx_derivations(*tx2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<PublicKey>(found.at(imported_fd)), pk);
    imported.sign_transaction(*tx2, std::nullopt);
    expect_signed_by(*tx2, pk_hex);
    // Keys it does not hold are not its business.
    EXPECT_FALSE(imported.get_pubkey_derivation(bip32->derive_pubkey(0, 0)));
    EXPECT_FALSE(imported.get_pubkey_derivation(bip32->get_xpubkey(0, 0)));
}

TEST(KeyStoreSigning, MessagesSignAndDecrypt) {
    auto bip32 = as<BIP32_KeyStore>(ks::from_seed(MAVRIN_PHRASE, ""));
    const std::string message = "hello key store";
    // The span only points into message, so the string must outlive it.
    const zelvar::byte_span msg(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    const bytes sig = bip32->sign_message(Branch{0, 1}, msg, std::nullopt);
    // One header byte followed by the 64-byte compact signature. The header makes the public key
    // recoverable, which is why the check below needs nothing but the address.
    ASSERT_EQ(sig.size(), 65u);
    const Address address = Address::from_pubkey(std::string_view(bip32->derive_pubkey(0, 1)));
    EXPECT_TRUE(zelvar::verify_message(address, sig, msg));

    Imported_KeyStore imported;
    const PublicKey pk = imported.import_privkey(wif_of(0x66, false), "pw");
    // Encrypting needs just the public key. Decrypting needs the private key, so the store asks
    // for its password.
    const std::string secret_text = zelvar::encrypt_message(msg, pk.pubkey());
    const bytes plain = imported.decrypt_message(pk, secret_text, "pw");
    EXPECT_EQ(std::string(plain.begin(), plain.end()), message);
    EXPECT_THROW(imported.decrypt_message(pk, secret_text, "nope"), InvalidPassword);
}

// ---------------------------------------------------------------------------------------------
// Classifiers

TEST(KeyStoreClassify, PrivateKeyLists) {
    const std::string a = wif_of(0x11, true), b = wif_of(0x22, false);
    // Breaks one key into three pieces with blanks and a tab between them. Blanks inside a line
    // are removed and line ends separate keys, so this still reads as a single key.
    const std::string split = a.substr(0, 10) + " \t" + a.substr(10, 20) + "  " + a.substr(30);
    const auto keys = ks::get_private_keys("\n " + split + "\r\n\n" + b + "\n\n");
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (std::vector<std::string>{a, b}));
    // One bad line rejects the whole list; the good keys around it are not returned on their own.
    EXPECT_FALSE(ks::get_private_keys(a + "\nnot-a-key\n" + b));
    // Blank text gives no value instead of an empty list, so a caller can treat a result as having
    // at least one key.
    EXPECT_FALSE(ks::get_private_keys(" \n\t\n"));
    EXPECT_TRUE(ks::is_private_key_list("S6f33umZMlNon1gmTMZ1hiFI3FjuVe")); // minikey
    EXPECT_FALSE(ks::is_private_key_list(a + " " + b));                     // one line, two keys

    EXPECT_FALSE(ks::is_private_key_list(BIP38_KEY));
    // Encrypted keys count only when the second argument asks for them and the build supports
    // BIP38. Comparing with is_bip38_available keeps this valid for both kinds of build.
    EXPECT_EQ(ks::is_private_key_list(a + "\n" + BIP38_KEY, true), zelvar::is_bip38_available());
}

TEST(KeyStoreClassify, TextKinds) {
    const std::string xpub = zelvar::xpub_from_xprv(MAVRIN_XPRV);
    const std::string wif = wif_of(0x11, true);
    // Two addresses in different spellings, the short and the full form, on separate lines with
    // extra blanks, so the list check has to accept both forms and odd spacing.
    const std::string addresses =
        Address::from_pubkey(
            std::string_view(zelvar::public_key_from_private_key(bytes(32, 1), true)))
            .to_ui_string() +
        "\n  " +
        Address::from_pubkey(
            std::string_view(zelvar::public_key_from_private_key(bytes(32, 2), false)))
            .to_full_ui_string();
    // One text and the expected answer of each classifier, in the order in which the loop below
    // asks them.
    struct Row {
        std::string text;
        bool old_mpk, mpk, master, bip32, priv, private_key, address_list;
    };
    // The classes overlap. An xprv is a master key, private and a private key, but not a public
    // master key; a seed phrase is private without being a private key. The second row is one
    // digit short, and the third has the right length with one character that isn't hex.
    const Row rows[] = {
        {OLD_MPK, true, true, true, false, false, false, false},
        {std::string(OLD_MPK).substr(1), false, false, false, false, false, false, false},
        {std::string(127, 'a') + "g", false, false, false, false, false, false, false},
        {xpub, false, true, true, true, false, false, false},
        {MAVRIN_XPRV, false, false, true, true, true, true, false},
        {MAVRIN_PHRASE, false, false, false, false, true, false, false},
        {BIP39_PHRASE, false, false, false, false, true, false, false},
        {OLD_WORDS, false, false, false, false, true, false, false},
        {wif, false, false, false, false, true, true, false},
        {addresses, false, false, false, false, false, false, true},
        {addresses + " nonsense", false, false, false, false, false, false, false},
        {"", false, false, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ks::is_old_mpk(r.text), r.old_mpk);
        EXPECT_EQ(ks::is_mpk(r.text), r.mpk);
        EXPECT_EQ(ks::is_master_key(r.text), r.master);
        EXPECT_EQ(ks::is_bip32_key(r.text), r.bip32);
        EXPECT_EQ(ks::is_private(r.text), r.priv);
        EXPECT_EQ(ks::is_private_key(r.text), r.private_key);
        EXPECT_EQ(ks::is_address_list(r.text), r.address_list);
    }
}

TEST(KeyStoreClassify, DerivationPathsAndPassphrases) {
    EXPECT_EQ(ks::bip44_derivation(0), "m/44'/0'/0'");
    EXPECT_EQ(ks::bip44_derivation_145(2), "m/44'/145'/2'");
    // The network is a process-wide setting. Both results are taken and mainnet is restored before
    // they are compared, so the tests that follow run on the network they expect.
    zelvar::set_testnet();
    const std::string testnet = ks::bip44_derivation(0);
    const std::string testnet_145 = ks::bip44_derivation_145(2);
    zelvar::set_mainnet();
    EXPECT_EQ(testnet, "m/44'/1'/0'");
    // The 145 path stays the same on testnet, while the plain BIP44 path changes its coin number
    // from 0 to 1.
    EXPECT_EQ(testnet_145, "m/44'/145'/2'");

    // Full-width letters become ASCII, but the double space and the capital W stay. Unlike a seed
    // phrase, a passphrase keeps its case and blanks, because they change the key.
    EXPECT_EQ(ks::bip39_normalize_passphrase("ｐａｓｓ  Word"), "pass  Word");
    EXPECT_EQ(ks::bip39_normalize_passphrase(std::nullopt), "");
}

} // namespace
