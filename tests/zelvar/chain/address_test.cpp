/*
 * Checks that addresses, public and private keys and output scripts survive the trip from text to
 * value and back, and that damaged or foreign input is refused with the expected error. JSON
 * vectors cover breadth, while fixed strings built around two known addresses and one known key
 * pin exact results and messages. Most tests parse a text for a chain, then compare the value's
 * script, hash or re-encoded text with a second route to the same result. Two pieces of
 * process-wide state are changed, the display format and the list of script protocols, and the
 * fixtures that touch them reset them after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <unordered_map>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"

namespace {

using zelvar::Address;
using zelvar::AddressError;
using zelvar::bfh;
using zelvar::bh2u;
using zelvar::bytes;
using zelvar::ChainParams;
using zelvar::Destination;
using zelvar::MainNet;
using zelvar::PublicKey;
using zelvar::Script;
using zelvar::ScriptError;
using zelvar::ScriptOp;
using zelvar::ScriptOutput;
using zelvar::ScriptOutputPtr;
using zelvar::TestNet;
using zelvar::UnknownAddress;
using zelvar::ValueError;

using zelvar::test::error_of;

// Digits pass through unchanged, since toupper leaves them alone; only letters trade case.
std::string swap_case(std::string s) {
    for (char& c : s) {
        // The character functions are undefined for negative values, so a plain char that may be
        // signed is widened through unsigned char first.
        auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return s;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Any name other than "main" selects TestNet, so rows for further test networks are read with its
// parameters too. The result refers to a global object and can be kept.
const ChainParams& chain_of(const std::string& name) { return name == "main" ? MainNet : TestNet; }

// The genesis coinbase key's address, with its index-server key.
const std::string GENESIS_LEGACY = "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa";
// These are the 20 bytes in hex that tests splice between fixed opcodes to spell out whole
// scripts, such as 76a914 + hash + 88ac.
const std::string GENESIS_HASH = "62e907b15cbf27d5425399ebf6f0fb50ebb88f18";
// SHA-256 of the locking script with its bytes in reverse order, which is how Electrum-style
// servers index scripts.
const std::string GENESIS_SCRIPTHASH =
    "8b01df4e368ea28f8dc0423bcf7a4923e3a12d307c875e47a0cfbf90b5c39161";

// This text and the legacy one below encode the same HASH160, so tests may parse either and expect
// the other.
const std::string MAIN_CASH = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";
const std::string MAIN_CASH_LEGACY = "1BpEi6DfDAUFd7GtittLSdBeYJvcoaVggu";

// The secp256k1 generator, which is the public key of secret 1: prefix 02 and the 32-byte X, 33
// bytes in all.
const std::string G_COMPRESSED =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The same point with prefix 04, X and Y, 65 bytes in all. Because the X part is shared, swapping
// prefixes between the two constants gives keys whose prefix and length disagree.
const std::string G_UNCOMPRESSED =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// Restores the process-wide display format after a test changes it.
class DisplayFormat : public ::testing::Test {
  protected:
    // Runs even when an assertion has ended the test early. It sets true rather than a remembered
    // value, so CashAddr display is what the other tests start from.
    void TearDown() override { Address::show_cashaddr(true); }
};

// ------------------------------------------------------------------------------------------
// Published vectors

TEST(AddressVectors, KeyIoValidAddresses) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "key_io_valid.json");
    int checked = 0;
    for (const auto& row : v) {
        // A row holds the text, then a hex payload, then its properties. The payload is the
        // locking script for an address and the raw secret for a private key.
        const auto& meta = row[2];
        std::string text = row[0];
        std::string payload = row[1];
        const ChainParams& chain = chain_of(meta["chain"]);
        SCOPED_TRACE(text);
        // The corpus mixes addresses and private keys; a key's text must not pass as an address
        // even though it is sound Base58Check.
        if (meta["isPrivkey"].get<bool>()) {
            EXPECT_FALSE(Address::is_valid(text, chain));
            continue;
        }
        // aa is OP_HASH256 and 20 pushes 0x20 = 32 bytes, whereas the scripts an Address can
        // express, 76a914... and a914..., push 0x14 = 20.
        if (payload.starts_with("aa20")) {
            // 32-byte script hashes do not fit an Address.
            EXPECT_THROW(Address::from_string(text, chain), AddressError);
            continue;
        }
        Address a = Address::from_string(text, chain);
        EXPECT_EQ(a.to_script_hex(), payload);
        EXPECT_EQ(a.to_storage_string(chain), text);
        EXPECT_TRUE(Address::is_legacy(text, chain));
        // Base58 is case sensitive, so swapped letters become other digits or fall outside the
        // alphabet. Rows with the flag set are left out of this check, and a missing flag counts
        // as false.
        if (!meta.value("tryCaseFlip", false)) {
            EXPECT_FALSE(Address::is_valid(swap_case(text), chain));
        }
        // Rows that left the loop early are not counted, so the final check fails if no address
        // made the full round trip.
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// Reads the same corpus from the key side: each key row must decode to its listed secret, and each
// address row must be refused by the key decoder.
TEST(AddressVectors, KeyIoValidKeysAreNotAddressesAndViceVersa) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "key_io_valid.json");
    for (const auto& row : v) {
        std::string text = row[0];
        const ChainParams& chain = chain_of(row[2]["chain"]);
        SCOPED_TRACE(text);
        if (row[2]["isPrivkey"].get<bool>()) {
            auto [secret, compressed] = PublicKey::privkey_from_WIF_privkey(text, chain);
            EXPECT_EQ(bh2u(secret), row[1].get<std::string>());
            // A row without the isCompressed property is expected to decode as uncompressed.
            EXPECT_EQ(compressed, row[2].value("isCompressed", false));
        } else {
            EXPECT_THROW(PublicKey::privkey_from_WIF_privkey(text, chain), ValueError);
        }
    }
}

TEST(AddressVectors, KeyIoInvalidRefusedOnBothChains) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "key_io_invalid.json");
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(v.empty());
    for (const auto& row : v) {
        std::string text = row[0];
        SCOPED_TRACE(text);
        // Pointers let the loop visit both global parameter objects without copying them.
        for (const ChainParams* chain : {&MainNet, &TestNet}) {
            EXPECT_FALSE(Address::is_valid(text, *chain));
            EXPECT_FALSE(Address::is_legacy(text, *chain));
            EXPECT_THROW(Address::from_string(text, *chain), AddressError);
            // The invalid corpus is tried as private keys as well, because a text refused as an
            // address could still be wrongly accepted as a key.
            EXPECT_THROW(PublicKey::privkey_from_WIF_privkey(text, *chain), ValueError);
        }
    }
}

// The output checks are crossed: the value read from the legacy text must print the CashAddr one
// and the reverse. Echoing back the text that was parsed would therefore not pass.
TEST(AddressVectors, LegacyTranslationBothDirections) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    for (const auto& row : v["legacy_translation"]) {
        std::string legacy = row["legacy"];
        std::string cash = row["cashaddr"];
        SCOPED_TRACE(legacy);
        Address from_legacy = Address::from_string(legacy, MainNet);
        Address from_cash = Address::from_string(cash, MainNet);
        EXPECT_EQ(from_legacy, from_cash);
        EXPECT_EQ(bh2u(from_cash.hash160()), row["hash"].get<std::string>());
        EXPECT_EQ(from_legacy.to_full_string(Address::FMT_CASHADDR, MainNet), cash);
        EXPECT_EQ(from_cash.to_string(Address::FMT_LEGACY, MainNet), legacy);
    }
}

// CashAddr can carry hashes of several lengths, but an Address holds 20 bytes only. Rows of other
// sizes are sound texts, so the expected message proves that length was the reason for refusal and
// not the checksum.
TEST(AddressVectors, CashAddrOfOtherHashSizesRefused) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "cashaddr.json");
    int refused = 0, parsed = 0;
    for (const auto& row : v["encode"]) {
        int type = row["type"];
        std::string prefix = row["prefix"];
        // Only types 0 and 1, and the prefixes of the two chains used here, can become an Address;
        // other rows say nothing about this code.
        if ((type != 0 && type != 1) || (prefix != "bitcoincash" && prefix != "bchtest"))
            continue;
        const ChainParams& chain = prefix == "bitcoincash" ? MainNet : TestNet;
        std::string address = row["address"];
        SCOPED_TRACE(address);
        if (row["hash_size"].get<int>() == 20) {
            Address a = Address::from_string(address, chain);
            // Holds because the address kinds carry the same numbers as the CashAddr type field, 0
            // for P2PKH and 1 for P2SH.
            EXPECT_EQ(a.kind(), type);
            EXPECT_EQ(a.to_full_string(Address::FMT_CASHADDR, chain), address);
            ++parsed;
        } else {
            EXPECT_EQ(error_of<AddressError>([&] { Address::from_string(address, chain); }),
                      "hash must be 20 bytes");
            ++refused;
        }
    }
    // Both branches must have run, otherwise a change in the vector file could quietly drop half
    // of the test.
    EXPECT_GT(parsed, 0);
    EXPECT_GT(refused, 0);
}

// ------------------------------------------------------------------------------------------
// Address texts

TEST(AddressText, CapitalCashAddrWithAndWithoutPrefix) {
    Address expected = Address::from_string(MAIN_CASH, MainNet);
    // Everything after the colon, which is the form users see when the prefix is left out.
    std::string bare = MAIN_CASH.substr(MAIN_CASH.find(':') + 1);
    for (const std::string& text : {MAIN_CASH, upper(MAIN_CASH), bare, upper(bare)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Address::from_string(text, MainNet), expected);
    }
    // Only the first letter is raised, so "qpm2..." becomes "Qpm2..." and the rest stays lower
    // case. All-upper and all-lower texts are accepted above; a blend of the two is not.
    std::string mixed = bare;
    mixed[0] = static_cast<char>(std::toupper(mixed[0]));
    // The message shows the prefix although the input had none: from_string puts the chain's
    // prefix in front before decoding.
    EXPECT_EQ(error_of<AddressError>([&] { Address::from_string(mixed, MainNet); }),
              "mixed case in address: bitcoincash:" + mixed);
    // The cashaddr layer's value errors stay value errors below from_string.
    EXPECT_THROW(Address::from_cashaddr_string(mixed, MainNet), ValueError);
}

TEST(AddressText, ParseErrors) {
    // An Address holds no chain, so one parsed for the main chain can be written with the test
    // chain's prefix. The CashAddr checksum covers the prefix, which is why the two payload texts
    // end differently.
    std::string testnet_cash =
        Address::from_string(MAIN_CASH, MainNet).to_full_string(Address::FMT_CASHADDR, TestNet);
    std::string testnet_bare = testnet_cash.substr(testnet_cash.find(':') + 1);
    struct Case {
        std::string text, message;
    };
    // Each message belongs to a different stage: the version byte, the decoded length and the
    // CashAddr checksum.
    const Case cases[] = {
        // The other chain's legacy version byte.
        {"mpXwg4jMtRhuSpVq4xS3HFHmCmWp9NyGKt", "unknown version byte: 111"},
        // Base58Check of a version byte and 19 bytes.
        {"133VQZmihsauVFjR6XTtJkHs9ZP6Nwkii", "invalid address: 133VQZmihsauVFjR6XTtJkHs9ZP6Nwkii"},
        // The other chain's CashAddr payload fails the checksum under this chain's prefix.
        {testnet_bare, "invalid checksum in address: bitcoincash:" + testnet_bare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of<AddressError>([&] { Address::from_string(c.text, MainNet); }),
                  c.message);
    }
    // A foreign prefix given explicitly lands in the payload.
    EXPECT_THROW(Address::from_string(testnet_cash, MainNet), AddressError);
    // The two texts name different chains but yield equal values, since only the hash and kind are
    // compared.
    EXPECT_EQ(Address::from_string(testnet_cash, TestNet),
              Address::from_string(MAIN_CASH, MainNet));
    // Empty input has to be reported as an AddressError like other bad text. The next case
    // contains the digit 0, which the Base58 alphabet lacks.
    EXPECT_THROW(Address::from_string("", MainNet), AddressError);
    EXPECT_THROW(Address::from_string("1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf0a", MainNet), AddressError);
}

// A wallet file's own texts read without hashing the Base58 checksum: a sound text gives the
// address from_string gives; a damaged one gives some other address whose saved text is the very
// text read, never a newly checksummed one; length and version byte are still refused.
TEST(AddressText, StoredTextReadWithoutItsChecksum) {
    // Compares the addresses of the objects, not their contents. ASSERT stops the test here if
    // another chain is active, as the checks below are written for the main chain.
    ASSERT_EQ(&zelvar::net(), &MainNet);
    for (const std::string& text : {GENESIS_LEGACY, MAIN_CASH}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Address::from_stored_string_unchecked(text, MainNet),
                  Address::from_string(text, MainNet));
    }
    // A digit of the HASH160 (the last ones carry the checksum).
    std::string damaged = GENESIS_LEGACY;
    // The text has 34 characters, so this is index 17, the letter P, well ahead of the last few
    // digits.
    char& c = damaged[damaged.size() / 2];
    // Picks a or b so that the new character differs from the old one and is still a Base58 digit.
    // Here P becomes a.
    c = c == 'a' ? 'b' : 'a';
    EXPECT_THROW(Address::from_string(damaged, MainNet), AddressError);
    // The strict reader has just refused this text; the unchecked one takes it and yields a
    // different hash, so callers receive a usable but other address.
    const Address d = Address::from_stored_string_unchecked(damaged, MainNet);
    EXPECT_NE(d, Address::from_string(GENESIS_LEGACY, MainNet));
    EXPECT_EQ(d.to_storage_string(MainNet), damaged);
    struct Case {
        std::string text, message;
    };
    // Skipping the checksum leaves the remaining checks in place: the version byte, the decoded
    // length and the alphabet are each tested by one row.
    const Case refused[] = {
        {"mpXwg4jMtRhuSpVq4xS3HFHmCmWp9NyGKt", "unknown version byte: 111"},
        {"133VQZmihsauVFjR6XTtJkHs9ZP6Nwkii", "invalid address: 133VQZmihsauVFjR6XTtJkHs9ZP6Nwkii"},
        {"1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf0a", "invalid base 58 character \"0\""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            error_of<AddressError>([&] { Address::from_stored_string_unchecked(c.text, MainNet); }),
            c.message);
    }
}

TEST(AddressText, FormsOfOneAddress) {
    Address a = Address::from_string(GENESIS_LEGACY, MainNet);
    EXPECT_EQ(a.kind(), Address::ADDR_P2PKH);
    EXPECT_EQ(bh2u(a.hash160()), GENESIS_HASH);
    // OP_DUP, OP_HASH160, a push of 0x14 = 20 bytes, the hash, then OP_EQUALVERIFY and
    // OP_CHECKSIG.
    EXPECT_EQ(a.to_script_hex(), "76a914" + GENESIS_HASH + "88ac");
    EXPECT_EQ(a.to_scripthash_hex(), GENESIS_SCRIPTHASH);
    // The byte form is the digest in its natural order, unlike the hex form checked above, which
    // is reversed. Code that mixes the two would look up the wrong script.
    EXPECT_EQ(bh2u(a.to_scripthash()), bh2u(zelvar::sha256(a.to_script())));
    // The chain only affects the version byte at encoding time: the same hash under version 111
    // gives a text starting with m.
    EXPECT_EQ(a.to_string(Address::FMT_LEGACY, TestNet), "mpXwg4jMtRhuSpVq4xS3HFHmCmWp9NyGKt");

    // Reuses the key hash as a script hash to show that the kind is part of the value: equal
    // hashes give another script, another text and an unequal address.
    Address p2sh = Address::from_P2SH_hash(a.hash160());
    EXPECT_EQ(p2sh.to_storage_string(MainNet), "3Ai1JZ8pdJb2ksieUV8FsxSNVJCpoPi8W6");
    EXPECT_EQ(p2sh.to_script_hex(), "a914" + GENESIS_HASH + "87");
    EXPECT_NE(p2sh, a);

    EXPECT_EQ(error_of<AddressError>([&] { a.to_string(2, MainNet); }), "unrecognised format");
    // A wrong length and an unknown kind share one message: the first call passes 19 bytes with a
    // good kind, the second 20 bytes with kind 2.
    EXPECT_EQ(error_of<AddressError>([] { Address(bytes(19, 1), Address::ADDR_P2PKH); }),
              "hash must be 20 bytes");
    EXPECT_EQ(error_of<AddressError>([] { Address(bytes(20, 1), 2); }), "hash must be 20 bytes");
}

TEST_F(DisplayFormat, StorageIsLegacyAndFullUiCarriesPrefix) {
    Address a = Address::from_string(MAIN_CASH, MainNet);
    std::string bare = MAIN_CASH.substr(MAIN_CASH.find(':') + 1);

    // Set explicitly so the result does not depend on which test ran before.
    Address::show_cashaddr(true);
    EXPECT_EQ(a.to_ui_string(MainNet), bare);
    EXPECT_EQ(a.to_full_ui_string(MainNet), MAIN_CASH);
    EXPECT_EQ(a.to_storage_string(MainNet), MAIN_CASH_LEGACY);
    EXPECT_EQ(a.repr(), "<Address " + bare + ">");

    // The same object is asked again after the switch, so a display text remembered from the first
    // round would be caught. The storage text must be identical under both settings, or saved data
    // would depend on a display preference.
    Address::show_cashaddr(false);
    EXPECT_EQ(a.to_ui_string(MainNet), MAIN_CASH_LEGACY);
    EXPECT_EQ(a.to_full_ui_string(MainNet), MAIN_CASH_LEGACY);
    EXPECT_EQ(a.to_storage_string(MainNet), MAIN_CASH_LEGACY);
    // The URI scheme is always the CashAddr prefix.
    EXPECT_EQ(a.to_URI_components(MainNet),
              std::make_pair(std::string("bitcoincash"), MAIN_CASH_LEGACY));
}

TEST(AddressText, ListsAndLegacyTest) {
    std::vector<Address> list = Address::from_strings({GENESIS_LEGACY, MAIN_CASH}, MainNet);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Address::to_strings(Address::FMT_LEGACY, list, MainNet),
              (std::vector<std::string>{GENESIS_LEGACY, MAIN_CASH_LEGACY}));
    // One unreadable entry fails the whole call; no partial list is returned.
    EXPECT_THROW(Address::from_strings({GENESIS_LEGACY, "nonsense"}, MainNet), AddressError);

    EXPECT_TRUE(Address::is_legacy(GENESIS_LEGACY, MainNet));
    // A legacy text belongs to one chain through its version byte, so the question is always asked
    // for a given chain.
    EXPECT_FALSE(Address::is_legacy(GENESIS_LEGACY, TestNet));
    EXPECT_FALSE(Address::is_legacy(MAIN_CASH, MainNet));
    EXPECT_TRUE(Address::is_valid(MAIN_CASH, MainNet));
    EXPECT_FALSE(Address::is_valid(MAIN_CASH, TestNet));
}

TEST(AddressText, TwoThreadsReadOneAddress) {
    // Copies share the memo, so both threads race to fill the same one.
    Address a = Address::from_string(MAIN_CASH, MainNet);
    Address copy = a;
    std::string bare = MAIN_CASH.substr(MAIN_CASH.find(':') + 1);
    // Indexed by thread, then by form: 0 is CashAddr and 1 is the storage text. Each thread writes
    // its own row, so the address is the only data they contend for.
    std::string seen[2][2];
    std::thread t1([&] {
        seen[0][0] = a.to_cashaddr(zelvar::net());
        seen[0][1] = a.to_storage_string(zelvar::net());
    });
    // Asks for the two forms in the opposite order, so that the threads may be filling different
    // entries at the same moment.
    std::thread t2([&] {
        seen[1][1] = copy.to_storage_string(zelvar::net());
        seen[1][0] = copy.to_cashaddr(zelvar::net());
    });
    // Both joins must come before the results are read; they make the threads' writes visible here
    // and keep the captured locals alive long enough.
    t1.join();
    t2.join();
    for (auto& s : seen) {
        EXPECT_EQ(s[0], bare);
        EXPECT_EQ(s[1], MAIN_CASH_LEGACY);
    }
}

// ------------------------------------------------------------------------------------------
// PublicKey

TEST(PublicKeyTest, ValidateShape) {
    struct Case {
        std::string hex;
        bool ok;
    };
    // Prefix and length have to agree: 02 or 03 with 33 bytes, 04 with 65. The rows swap one or
    // the other, and one appends a byte to reach 34.
    const Case cases[] = {
        {G_COMPRESSED, true},
        {"03" + G_COMPRESSED.substr(2), true},
        {G_UNCOMPRESSED, true},
        {"06" + G_UNCOMPRESSED.substr(2), false}, // hybrid
        {"04" + G_COMPRESSED.substr(2), false},
        {"02" + G_UNCOMPRESSED.substr(2), false},
        {G_COMPRESSED + "00", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        if (c.ok) {
            EXPECT_NO_THROW(PublicKey::validate(bfh(c.hex)));
        } else {
            // The message repeats the key in hex, so for empty input it ends right after the
            // blank.
            EXPECT_EQ(error_of<AddressError>([&] { PublicKey::validate(bfh(c.hex)); }),
                      "invalid pubkey " + c.hex);
            EXPECT_THROW(PublicKey::from_string(c.hex), AddressError);
            // The string_view picks the overload that takes hex text; from_pubkey also accepts raw
            // bytes.
            EXPECT_THROW(Address::from_pubkey(std::string_view(c.hex)), AddressError);
        }
    }
}

TEST(PublicKeyTest, ScriptsAndAddress) {
    PublicKey k = PublicKey::from_string(G_COMPRESSED);
    EXPECT_TRUE(k.is_compressed());
    EXPECT_EQ(k.to_ui_string(), G_COMPRESSED);
    EXPECT_EQ(k.to_storage_string(), G_COMPRESSED);
    EXPECT_EQ(k.repr(), "<PubKey " + G_COMPRESSED + ">");
    // Pay-to-public-key: 0x21 = 33 is the push length, and ac is OP_CHECKSIG. The uncompressed key
    // below starts with 0x41 = 65 instead.
    EXPECT_EQ(k.to_script_hex(), "21" + G_COMPRESSED + "ac");
    EXPECT_EQ(zelvar::public_key_to_p2pk_script(G_COMPRESSED), "21" + G_COMPRESSED + "ac");
    // HASH160 of the compressed generator.
    EXPECT_EQ(bh2u(k.address().hash160()), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(k.address(), Address::from_pubkey(std::string_view(G_COMPRESSED)));
    EXPECT_EQ(bh2u(k.to_P2PKH_script()), k.address().to_script_hex());
    EXPECT_EQ(k.to_scripthash(), zelvar::sha256(k.to_script()));

    PublicKey u = PublicKey::from_pubkey(bfh(G_UNCOMPRESSED));
    EXPECT_FALSE(u.is_compressed());
    EXPECT_EQ(u.to_script_hex(), "41" + G_UNCOMPRESSED + "ac");
    // Both keys are the same curve point, but the address hashes the serialised bytes, so each
    // form has its own address.
    EXPECT_NE(u.address(), k.address());
}

TEST(PublicKeyTest, FromWif) {
    auto [secret, compressed] = PublicKey::privkey_from_WIF_privkey(
        "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn", MainNet);
    // The key is the number 1 as 32 big-endian bytes: 62 zeros and "01" make 64 hex digits.
    EXPECT_EQ(bh2u(secret), std::string(62, '0') + "01");
    EXPECT_TRUE(compressed);
    EXPECT_EQ(
        PublicKey::from_WIF_privkey("KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn", MainNet)
            .to_ui_string(),
        G_COMPRESSED);
    // The same secret without the compression flag. The flag travels in the text and decides which
    // serialisation, and so which address, the imported key gets.
    EXPECT_EQ(
        PublicKey::from_WIF_privkey("5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf", MainNet)
            .to_ui_string(),
        G_UNCOMPRESSED);
    EXPECT_EQ(
        PublicKey::from_WIF_privkey("cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA", TestNet)
            .to_ui_string(),
        G_COMPRESSED);

    // A minikey gives the SHA-256 of its text, uncompressed.
    auto [mini, mini_compressed] =
        PublicKey::privkey_from_WIF_privkey("S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy", MainNet);
    EXPECT_EQ(bh2u(mini), "4c7a9640c72dc2099f23715d0c8a0d8a35f8906e3cab61dd3f78b67bf887c9ab");
    EXPECT_FALSE(mini_compressed);
}

TEST(PublicKeyTest, WifErrors) {
    const std::string decode_error = "Private key WIF decode error; unable to decode.";
    struct Case {
        std::string text, message;
    };
    // Rows follow the order of the checks: Base58Check decoding, then the version byte, then
    // payload length and flag, then the range of the secret. A compressed key decodes to 1 + 32 +
    // 1 = 34 bytes. For the named type, 0x85 - 0x80 = 5 is the p2sh offset, while 0x81 leaves 1,
    // which gets no type in the message. Valid secrets run from 1 to n - 1, n being the order of
    // the curve.
    const Case cases[] = {
        {"", decode_error},
        {"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWm", decode_error},
        // Testnet key on the main chain.
        {"cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA",
         "Private key has invalid WIF version byte (expected: 0x80 got: 0xef)"},
        // The prefix plus the p2sh offset.
        {"Lg7s3TveHSrHbpmAZ5Vmt9an6nim2f4gekrLRR5bJeEfTXVDHAET",
         "Private key has invalid WIF version byte (expected: 0x80 got: 0x85); this corresponds "
         "to a key of type: 'p2sh' which is unsupported for importing from WIF key."},
        {"L5oLkpV3aqBjhki6LmvChTCq73v9gyymzzMpBbhDLjDpLCfkwaDM",
         "Private key has invalid WIF version byte (expected: 0x80 got: 0x81)"},
        // 34 bytes not ending in 0x01, and 35 bytes.
        {"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sfZr2ym", "invalid private key"},
        {"2SaK6n3GY7WKrHRSyvhrn1k6zdzeAMmNBXH5PtXqoENrdhfi68hfwW", "invalid private key"},
        // Secrets 0 and n are not keys.
        {"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73Nd2Mcv1", "invalid private key"},
        {"L5oLkpV3aqBjhki6LmvChTCV6odsp4SXM6FfU2Gppt5kFqRzExJJ", "invalid private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            error_of<ValueError>([&] { PublicKey::privkey_from_WIF_privkey(c.text, MainNet); }),
            c.message);
        // The route that goes on to build a public key must refuse the same texts.
        EXPECT_THROW(PublicKey::from_WIF_privkey(c.text, MainNet), ValueError);
    }
}

// ------------------------------------------------------------------------------------------
// Script building and parsing

TEST(ScriptTest, GetOps) {
    // An operation is an opcode with optional data. Empty data and no data differ: 00 pushes an
    // empty string, while 6a pushes nothing.
    struct Case {
        std::string script;
        std::vector<ScriptOp> ops;
    };
    // Small-number opcodes carry the value they push: 60 gives 0x10 = 16, and 4f gives 81, the
    // script encoding of -1. The lengths after 4c, 4d and 4e take one, two and four bytes, low
    // byte first, so 4d 0100 aa is a push of the single byte aa.
    const Case cases[] = {
        {"00", {{0x00, bytes{}}}},
        {"51", {{0x51, bytes{0x01}}}},
        {"60", {{0x60, bytes{0x10}}}},
        {"4f", {{0x4f, bytes{0x81}}}},
        {"6a", {{0x6a, std::nullopt}}},
        {"0201ff4c0102", {{0x02, bfh("01ff")}, {0x4c, bytes{0x02}}}},
        {"4d0100aa4e01000000bb", {{0x4d, bytes{0xaa}}, {0x4e, bytes{0xbb}}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(Script::get_ops(bfh(c.script)), c.ops);
    }
    // With the second argument false, small-number opcodes are returned bare, as 51 without its
    // 01.
    EXPECT_EQ(Script::get_ops(bfh("51"), false), (std::vector<ScriptOp>{{0x51, std::nullopt}}));

    // Input may stop inside the data or inside the length itself. The last case claims 4294967295
    // bytes after a 5-byte header; a 32-bit sum of the two would wrap to 4 and seem to fit.
    for (const std::string truncated : {"02ff", "4c", "4c02ff", "4d01", "4e010000", "4effffffff"}) {
        SCOPED_TRACE(truncated);
        EXPECT_EQ(error_of<ScriptError>([&] { Script::get_ops(bfh(truncated)); }),
                  "truncated script");
    }
}

TEST(ScriptTest, MultisigLimitsAndBytes) {
    std::vector<bytes> keys;
    // Changes only the last byte, giving 16 distinct keys that keep the 02 prefix and the length
    // of 33.
    for (int i = 0; i < 16; ++i) {
        bytes k = bfh(G_COMPRESSED);
        k.back() = static_cast<uint8_t>(i);
        keys.push_back(k);
    }
    std::vector<bytes> three(keys.begin(), keys.begin() + 3);
    bytes s = Script::multisig_script(2, three);
    // 52 is OP_2 for the required signatures, each key follows as a 33-byte push, then 53 is OP_3
    // for the key count and ae is OP_CHECKMULTISIG.
    std::string expected = "52";
    for (const auto& k : three)
        expected += "21" + bh2u(k);
    expected += "53ae";
    EXPECT_EQ(bh2u(s), expected);
    // The multisig address is the P2SH form: the HASH160 of the whole script placed between a914
    // and 87.
    EXPECT_EQ(Address::from_multisig_script(s).to_script_hex(),
              "a914" + bh2u(zelvar::hash160(s)) + "87");

    EXPECT_EQ(error_of<ScriptError>([&] { Script::multisig_script(0, three); }),
              "0 of 3 multisig script not possible");
    EXPECT_EQ(error_of<ScriptError>([&] { Script::multisig_script(4, three); }),
              "4 of 3 multisig script not possible");
    // The key count stops at 15 although an opcode for 16 exists; the 15 of 15 script below is the
    // largest accepted.
    EXPECT_EQ(error_of<ScriptError>([&] { Script::multisig_script(1, keys); }),
              "1 of 16 multisig script not possible");
    std::vector<bytes> fifteen(keys.begin(), keys.begin() + 15);
    bytes s15 = Script::multisig_script(15, fifteen);
    // OP_16 - 1 is the opcode for 15. It appears first as the signature count and again just
    // before the final opcode as the key count.
    EXPECT_EQ(s15.front(), zelvar::OP_16 - 1);
    EXPECT_EQ(s15[s15.size() - 2], zelvar::OP_16 - 1);
    // Length 33 with first byte 05 is not a key shape, so this fails in key validation with an
    // AddressError, not with the ScriptError of the limits above.
    three[1] = bytes(33, 0x05);
    EXPECT_THROW(Script::multisig_script(2, three), AddressError);
}

TEST(ScriptTest, StandardScriptsAndLegacyHelpers) {
    bytes h = bfh(GENESIS_HASH);
    EXPECT_EQ(bh2u(Script::P2PKH_script(h)), "76a914" + GENESIS_HASH + "88ac");
    EXPECT_EQ(bh2u(Script::P2SH_script(h)), "a914" + GENESIS_HASH + "87");
    // By default a one-byte value from 1 to 16 shrinks to its number opcode: 0x10 = 16 becomes 60.
    // Passing false keeps the literal push, length 01 and then the byte.
    EXPECT_EQ(bh2u(Script::push_data(bfh("10"))), "60");
    EXPECT_EQ(bh2u(Script::push_data(bfh("10"), false)), "0110");

    EXPECT_EQ(zelvar::hash160_to_p2pkh(h, MainNet), GENESIS_LEGACY);
    EXPECT_EQ(zelvar::hash160_to_p2sh(h, MainNet), "3Ai1JZ8pdJb2ksieUV8FsxSNVJCpoPi8W6");
    EXPECT_EQ(zelvar::hash160_to_b58_address(h, 111), "mpXwg4jMtRhuSpVq4xS3HFHmCmWp9NyGKt");
    auto [version, hash] = zelvar::b58_address_to_hash160(GENESIS_LEGACY);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(bh2u(hash), GENESIS_HASH);
    // The checksum is not verified there.
    auto [v2, h2] = zelvar::b58_address_to_hash160("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb");
    EXPECT_EQ(v2, 0);
    EXPECT_EQ(bh2u(h2), GENESIS_HASH);
    // Each leading 1 stands for a zero byte, so this decodes to 4 bytes where version, hash and
    // checksum need 1 + 20 + 4 = 25.
    EXPECT_THROW(zelvar::b58_address_to_hash160("1111"), AddressError);

    std::string key_address = zelvar::public_key_to_p2pkh(bfh(G_COMPRESSED), MainNet);
    EXPECT_EQ(key_address,
              PublicKey::from_string(G_COMPRESSED).address().to_storage_string(MainNet));
    EXPECT_EQ(zelvar::pubkey_to_address("p2pkh", G_COMPRESSED, MainNet), key_address);
    // A single public key does not determine a script hash, so this type is refused.
    EXPECT_THROW(zelvar::pubkey_to_address("p2sh", G_COMPRESSED, MainNet), ValueError);

    EXPECT_EQ(zelvar::script_to_address("76a914" + GENESIS_HASH + "88ac"),
              Address::from_P2PKH_hash(h));
    EXPECT_EQ(zelvar::script_to_address("a914" + GENESIS_HASH + "87"), Address::from_P2SH_hash(h));
    // Only the two hash templates map to an address: a pay-to-public-key script is refused, and so
    // is a P2SH one whose last opcode is 88 instead of 87.
    EXPECT_THROW(zelvar::script_to_address("21" + G_COMPRESSED + "ac"), AddressError);
    EXPECT_THROW(zelvar::script_to_address("a914" + GENESIS_HASH + "88"), AddressError);
}

// ------------------------------------------------------------------------------------------
// ScriptOutput

TEST(ScriptOutputTest, UiStrings) {
    struct Case {
        std::string script, text;
    };
    // The number in brackets counts bytes, not characters: the row shown as (6) holds three
    // characters of 3, 1 and 2 bytes. For an opcode without a name it is the opcode itself, 0xbd =
    // 189.
    const Case cases[] = {
        {"6a", "OP_RETURN"},
        {"00", "OP_0 ''"},
        {"51", "OP_1 01"},
        {"4f", "OP_1NEGATE 81"},
        {"6a0c48656c6c6f20746865726521", "OP_RETURN, (12) 'Hello there!'"},
        // Not UTF-8.
        {"6a02ff01", "OP_RETURN, (2) ff01"},
        // An encoded surrogate is not strict UTF-8.
        {"03eda080", "(3) eda080"},
        // A single quote inside switches to double quotes; both inside keep single quotes.
        {"0469742773", "(4) \"it's\""},
        {"03272261", "(3) '\\'\"a'"},
        {"025c61", "(2) 5c61"},
        // Escapes for line ends, tab and other non-printable characters.
        {"0c6c696e650a74776f09202020", "(12) 'line\\ntwo\\t   '"},
        {"0a6162636465666768690d", "(10) 'abcdefghi\\r'"},
        {"0a61626364656667e2808b", "(10) 'abcdefg\\u200b'"},
        {"0b61626364656667f3b08080", "(11) 'abcdefg\\U000f0000'"},
        {"0b61626364656667c2a06868", "(11) 'abcdefg\\xa0hh'"},
        // Printable non-ASCII stays as it is.
        {"06e282ac32c3a9", "(6) '\xe2\x82\xac"
                           "2\xc3\xa9'"},
        // Mostly escapes: hex.
        {"030a0d09", "(3) 0a0d09"},
        {"035c5c61", "(3) 5c5c61"},
        {"04615c5c62", "(4) 615c5c62"},
        {"0a61626364656667685c69", "(10) 'abcdefgh\\\\i'"},
        // No name for the value, no data.
        {"bd", "(189)"},
        {"76a914" + GENESIS_HASH + "88ac",
         "OP_DUP, OP_HASH160, (20) " + GENESIS_HASH + ", OP_EQUALVERIFY, OP_CHECKSIG"},
        {"6a4c", "Invalid script: 6a4c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The factory accepts scripts that cannot be parsed, such as 6a4c with its length missing.
        // Displaying them gives the raw hex instead of throwing.
        ScriptOutputPtr s = ScriptOutput::protocol_factory(bfh(c.script));
        EXPECT_EQ(s->to_ui_string(), c.text);
    }
    EXPECT_EQ(ScriptOutput::protocol_factory(bfh("6a"))->repr(), "<ScriptOutput OP_RETURN>");
}

// Words are opcode names or hex data. In the spaced example, OP_TRUE gives 51, data 01 shrinks to
// 51, OP_NOP2 gives b1 and data 10 shrinks to 60, hence 5151b160.
TEST(ScriptOutputTest, FromStringAndOpReturn) {
    ScriptOutputPtr s = ScriptOutput::from_string("OP_RETURN 48656c6c6f20746865726521");
    EXPECT_EQ(bh2u(s->to_script()), "6a0c48656c6c6f20746865726521");
    EXPECT_EQ(s->to_ui_string(), "OP_RETURN, (12) 'Hello there!'");
    EXPECT_TRUE(s->is_opreturn());
    // Aliases, minimal pushes, any run of blanks.
    EXPECT_EQ(bh2u(ScriptOutput::from_string("  OP_TRUE\t01  OP_NOP2 10 ")->to_script()),
              "5151b160");
    EXPECT_FALSE(ScriptOutput::from_string("OP_DUP")->is_opreturn());
    // An empty script has no first byte to look at and must simply answer no.
    EXPECT_FALSE(ScriptOutput::from_string("")->is_opreturn());
    EXPECT_EQ(error_of<AddressError>([] { ScriptOutput::from_string("OP_RETURN OP_BOGUS"); }),
              "unknown opcode OP_BOGUS");
    // A word that is neither an opcode name nor hex raises ValueError, whereas an unknown OP_ name
    // above gives AddressError.
    EXPECT_THROW(ScriptOutput::from_string("OP_RETURN xyz"), ValueError);

    EXPECT_TRUE(s->is_complete());
    // A plain script is complete from the start, so make_complete hands back the same object and
    // ignores its arguments.
    EXPECT_EQ(s->make_complete(1, "00", "00"), s);
}

// A protocol of the tests' own: OP_RETURN followed by a push of "ZTST".
class TestProtocolOutput : public ScriptOutput {
  public:
    using ScriptOutput::ScriptOutput;
    // The size test has to come first, because std::equal reads as many bytes from the script as
    // the prefix has, 6 here.
    static bool protocol_match(zelvar::byte_span s) {
        const bytes prefix = bfh("6a045a545354");
        return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
    }
    // A fixed text that the base class would not produce lets tests tell which class the factory
    // chose.
    std::string to_ui_string() const override { return "test protocol"; }
    bool is_complete() const override { return false; }
};

// Swaps in a private protocol list for each test and puts the previous one back afterwards.
class ScriptRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        // The call installs the new list and returns the old one, which is kept for TearDown. The
        // first entry never matches, so its null factory is not called, and the search has to move
        // on to the second.
        saved_ = ScriptOutput::set_protocol_classes(
            {{"Never", [](zelvar::byte_span) { return false; }, nullptr},
             {"TestProtocolOutput", &TestProtocolOutput::protocol_match, [](bytes script) {
                  return std::make_shared<const TestProtocolOutput>(std::move(script));
              }}});
    }
    // Without this, later tests in the process would still see the test protocol.
    void TearDown() override { ScriptOutput::set_protocol_classes(std::move(saved_)); }
    std::vector<zelvar::ScriptProtocol> saved_;
};

TEST_F(ScriptRegistry, FactoryPicksRegisteredClass) {
    // The protocol prefix followed by a push of one byte, ff, to show that data after the prefix
    // does not prevent a match.
    bytes ours = bfh("6a045a54535401ff");
    EXPECT_EQ(ScriptOutput::find_protocol_class(ours).name, "TestProtocolOutput");
    // A script that no entry claims falls back to the base class; this one is also shorter than
    // the prefix.
    EXPECT_EQ(ScriptOutput::find_protocol_class(bfh("6a")).name, "ScriptOutput");

    ScriptOutputPtr s = ScriptOutput::protocol_factory(ours);
    EXPECT_NE(dynamic_cast<const TestProtocolOutput*>(s.get()), nullptr);
    EXPECT_EQ(s->to_ui_string(), "test protocol");
    EXPECT_FALSE(s->is_complete());
    // Parsing from text selects the class through the registered list as well, not only the direct
    // factory call.
    EXPECT_EQ(ScriptOutput::from_string("OP_RETURN 5a545354")->to_ui_string(), "test protocol");

    // Same bytes, other class: not equal.
    Destination a = s;
    // Built directly, bypassing the factory, so the bytes are the same but the class is the base
    // one.
    Destination b = std::make_shared<const ScriptOutput>(ours);
    EXPECT_FALSE(a == b);
    // Two separately made objects compare equal, so equality looks at class and bytes and not at
    // the pointers.
    EXPECT_TRUE(a == Destination(ScriptOutput::protocol_factory(ours)));
}

// ------------------------------------------------------------------------------------------
// UnknownAddress and Destination

TEST(UnknownAddressTest, Texts) {
    std::string hash_hex = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
    EXPECT_EQ(UnknownAddress().to_ui_string(), "<UnknownAddress>");
    // Long texts are cut to their middle 8 characters: for 64 characters the cut starts at (64 -
    // 8) / 2 = 28.
    EXPECT_EQ(UnknownAddress(hash_hex).to_ui_string(),
              "<UnknownAddress meta=\u2026" + hash_hex.substr(28, 8) + "\u2026>");
    EXPECT_EQ(UnknownAddress(bfh(hash_hex)).to_ui_string(),
              UnknownAddress(hash_hex).to_ui_string());
    EXPECT_EQ(UnknownAddress(bfh("0102")).to_ui_string(), "<UnknownAddress meta=0102>");
    // Ten characters are still shown whole; the next case has eleven and is cut. There (11 - 8) /
    // 2 rounds down to 1, so the display starts at the second letter.
    EXPECT_EQ(UnknownAddress(std::string("0123456789")).to_ui_string(),
              "<UnknownAddress meta=0123456789>");
    // Eleven characters, three of them two bytes long: cut by characters.
    std::string greek = "\u03b1\u03b2\u03b3defghijk";
    EXPECT_EQ(UnknownAddress(greek).to_ui_string(),
              "<UnknownAddress meta=\u2026\u03b2\u03b3defghi\u2026>");
    // Both print the same text, but one holds a string and the other bytes, and that difference
    // counts in comparison.
    EXPECT_NE(UnknownAddress(hash_hex), UnknownAddress(bfh(hash_hex)));
}

TEST(DestinationTest, KindsNeverEqualAndServeAsKeys) {
    Address a = Address::from_string(GENESIS_LEGACY, MainNet);
    PublicKey k = PublicKey::from_string(G_COMPRESSED);
    // The order matters, as later checks refer to these values by position. Entries 0, 3 and 5 are
    // built from the same script on purpose, so that only the kind separates them.
    std::vector<Destination> all = {
        a,
        Address::from_P2SH_hash(a.hash160()),
        k,
        ScriptOutput::protocol_factory(a.to_script()),
        UnknownAddress(),
        UnknownAddress(bytes(a.to_script())),
    };
    // Compares all pairs in both directions, so it also shows that each value equals itself and
    // that the comparison is symmetric.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = 0; j < all.size(); ++j)
            EXPECT_EQ(all[i] == all[j], i == j) << i << " " << j;

    std::unordered_map<Destination, int> map;
    for (size_t i = 0; i < all.size(); ++i)
        map[all[i]] = static_cast<int>(i);
    // Had any two values been treated as the same key, a later one would have overwritten an
    // earlier one and the map would be smaller.
    EXPECT_EQ(map.size(), all.size());
    // Equal values built separately find the same entries.
    EXPECT_EQ(
        map.at(Address::from_string(a.to_full_string(Address::FMT_CASHADDR, MainNet), MainNet)), 0);
    EXPECT_EQ(map.at(ScriptOutput::from_string("OP_DUP OP_HASH160 " + GENESIS_HASH +
                                               " OP_EQUALVERIFY OP_CHECKSIG")),
              3);
    EXPECT_EQ(map.at(UnknownAddress()), 4);

    // Address can be a map key on its own too, outside a Destination.
    std::unordered_map<Address, int> by_address{{a, 1}};
    EXPECT_EQ(by_address.count(Address::from_P2PKH_hash(a.hash160())), 1u);

    EXPECT_EQ(zelvar::to_ui_string(all[2]), G_COMPRESSED);
    EXPECT_EQ(zelvar::to_script(all[0]), a.to_script());
    // An unknown address has nothing to pay to, so its script is empty and no error is raised.
    EXPECT_TRUE(zelvar::to_script(all[4]).empty());
}

} // namespace
