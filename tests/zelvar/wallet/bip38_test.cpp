// BIP38 keys: the published vectors of both kinds, encryption to the exact published texts,
// NFC passphrases, EC-multiply creation, wrong passphrases and the parse errors.

#include <type_traits>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/unicode.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"
#include "zelvar/wallet/bip38.h"

namespace zelvar {
namespace {

// From the BIP 38 text.
const char* const NON_EC_COMPRESSED = "6PYNKZ1EAgYgmQfmNVamxyXVWHzK5s6DGhwP4J5o44cvXdoY7sRzhtpUeo";
// An ordinary WIF key for the same secret. It begins with L, so it also serves as valid key text
// that must fail the '6P' prefix check.
const char* const NON_EC_COMPRESSED_WIF = "L44B5gGEpqEDRS9vVPz7QT35jcBG2r3CZwSwQ4fCewXAhAhqGVpP";
// An EC-multiply key whose payload holds lot 263183 and sequence 1. "MOLON LABE" is the passphrase
// that opens it.
const char* const EC_LOT_SEQUENCE = "6PgNBNNzDkKdhkT6uJntUXwwzQV8Rr2tZcbkDcuC9DZRsS6AtHts4Ypo1j";
const char* const EC_LOT_SEQUENCE_WIF = "5JLdxTtcTHcfYcmJsNVy1v2PMDx432JPoYcBTVVRHpPaxUrdtf8";
const char* const EC_LOT_SEQUENCE_ADDRESS = "1Jscj8ALrYu2y9TD8NrpvDBugPedmbj4Yh";

// The P2PKH address of a WIF key, worked out without BIP38.
Address address_of_wif(const std::string& wif, const ChainParams& chain = MainNet) {
    // The compression flag must be carried over to the public key: the compressed and uncompressed
    // forms of one key hash to different addresses.
    const DeserializedPrivkey k = deserialize_privkey(wif, chain);
    return Address::from_pubkey(bfh(public_key_from_private_key(k.secret, k.compressed)));
}

std::string legacy(const Address& a, const ChainParams& chain = MainNet) {
    return a.to_string(Address::FMT_LEGACY, chain);
}

// ---------------------------------------------------------------------------------------------
// Errors

static_assert(std::is_base_of_v<InvalidPassword, Bip38Key::PasswordError>);
// A wrong passphrase can be caught either as a general InvalidPassword or as a BIP38 failure, so
// both bases have to stay.
static_assert(std::is_base_of_v<Bip38Key::AnyError, Bip38Key::PasswordError>);
static_assert(std::is_base_of_v<Bip38Key::AnyError, Bip38Key::DecodeError>);
static_assert(std::is_base_of_v<Bip38Key::Error, Bip38Key::DecodeError>);
// An empty class has no data and no virtual functions, so AnyError is only a marker for catch
// clauses and brings in no second what().
static_assert(std::is_empty_v<Bip38Key::AnyError>);

TEST(Bip38Errors, PasswordErrorIsCaughtByEveryFamily) {
    auto raise = [] { throw Bip38Key::PasswordError(); };
    EXPECT_THROW(raise(), InvalidPassword);
    EXPECT_THROW(raise(), Bip38Key::AnyError);
    // One zelvar::Error base only, so this catch is not ambiguous.
    try {
        // With an ambiguous base the handler below would not match, and the exception would escape
        // and fail the test. The EXPECT_THROW lines above already prove that raise() throws.
        raise();
    } catch (const zelvar::Error& e) {
        EXPECT_STREQ(e.what(), "Supplied password failed to decrypt bip38 key.");
    }
    EXPECT_THROW(throw Bip38Key::DecodeError("x"), Bip38Key::AnyError);
    EXPECT_THROW(throw Bip38Key::DecodeError("x"), zelvar::Error);
}

// ---------------------------------------------------------------------------------------------
// Parsing (no scrypt)

bytes payload_39(uint8_t b0, uint8_t b1, uint8_t flag) {
    // A payload of the right length with zeros after the flag. Base58Check encoding gives it a
    // valid checksum, so the parser gets as far as the type and flag bytes.
    bytes p(39, 0);
    p[0] = b0, p[1] = b1, p[2] = flag;
    return p;
}

TEST(Bip38Parse, Messages) {
    std::string changed = NON_EC_COMPRESSED;
    // The replacement must differ from the old character and stay in the Base58 alphabet, so that
    // only the checksum breaks. Here index 10 holds 'Y', which becomes 'a'.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    bytes short_payload(38, 0);
    // The first bytes are picked so that the text still starts with "6P" at this length. A normal
    // key starts with 0x0142 = 322; one byte less and one Base58 digit less gives 322 * 256 / 58,
    // about 1421, and 0x058f is 1423.
    short_payload[0] = 0x05, short_payload[1] = 0x8f;
    bytes long_payload(40, 0);
    // The same sum for one byte more, which takes two more Base58 digits: 322 * 58 * 58 / 256 is
    // about 4231, and 0x108c is 4236.
    long_payload[0] = 0x10, long_payload[1] = 0x8c;
    // Each group gets one step further: prefix, checksum, length, type bytes, flag. "6P0OIl" uses
    // the four characters that Base58 leaves out. 0x4907 is close to 322 * 58, so it reads as "6P"
    // although it is neither 0x0142 nor 0x0143. Flag 0xe4 is one bit away from the valid 0xe0.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Provided bip38 key string appears to not be valid. Expected a '6P' prefix!"},
        {NON_EC_COMPRESSED_WIF,
         "Provided bip38 key string appears to not be valid. Expected a '6P' prefix!"},
        {changed, "Cannot decode bip38 key: Failed Base58 Decode Check"},
        {"6P0OIl", "Cannot decode bip38 key: Failed Base58 Decode Check"},
        {EncodeBase58Check(short_payload), "Cannot decode bip38 key: Resulting decoded bytes are "
                                           "of the wrong length (should be 39, is 38)"},
        {EncodeBase58Check(long_payload), "Cannot decode bip38 key: Resulting decoded bytes are "
                                          "of the wrong length (should be 39, is 40)"},
        {EncodeBase58Check(payload_39(0x49, 0x07, 0)),
         "Malformed byte slice -- the specified key appears to be invalid"},
        {EncodeBase58Check(payload_39(0x01, 0x42, 0xd0)), "Invalid BIP38 compression flag"},
        {EncodeBase58Check(payload_39(0x01, 0x42, 0xe4)), "Invalid BIP38 compression flag"},
        {EncodeBase58Check(payload_39(0x01, 0x43, 0x01)), "Invalid BIP38 ECMultKey flag"},
        {EncodeBase58Check(payload_39(0x01, 0x43, 0x40)), "Invalid BIP38 ECMultKey flag"},
    };
    for (const auto& [text, message] : cases) {
        // Without the prefix a case would stop at the first check and never reach the one it is
        // meant for, so the made-up payloads are checked here before they are parsed.
        if (message.find("'6P'") == std::string::npos) {
            ASSERT_TRUE(text.starts_with("6P")) << text;
        }
        // A try block instead of EXPECT_THROW, because the exact message matters as well as the
        // type.
        try {
            Bip38Key key(text);
            ADD_FAILURE() << text;
        } catch (const Bip38Key::DecodeError& e) {
            EXPECT_EQ(e.what(), message) << text;
        }
        // The yes/no checks must return false for these same texts, not let the constructor's
        // exception through.
        EXPECT_FALSE(Bip38Key::isBip38(text)) << text;
        EXPECT_FALSE(is_bip38_key(text)) << text;
    }
}

TEST(Bip38Parse, FieldsOfBothKinds) {
    const Bip38Key non_ec(NON_EC_COMPRESSED);
    EXPECT_EQ(non_ec.typ, Bip38Key::Type::NonECMult);
    EXPECT_EQ(non_ec.typeString(), "NonECMultKey");
    EXPECT_EQ(non_ec.flag, 0xe0);
    EXPECT_TRUE(non_ec.compressed);
    EXPECT_EQ(non_ec.dec.size(), 39u);
    // Bytes 0 to 2 are the type and flag; the next four are the address hash, which acts as the
    // scrypt salt for this kind.
    EXPECT_EQ(non_ec.salt, bytes(non_ec.dec.begin() + 3, non_ec.dec.begin() + 7));
    EXPECT_TRUE(non_ec.entropy.empty());
    EXPECT_FALSE(non_ec.hasLotSequence);
    EXPECT_FALSE(non_ec.lot());
    EXPECT_FALSE(non_ec.sequence());
    EXPECT_EQ(non_ec.to_string(), NON_EC_COMPRESSED);

    const Bip38Key ec(EC_LOT_SEQUENCE);
    EXPECT_EQ(ec.typ, Bip38Key::Type::ECMult);
    EXPECT_EQ(ec.typeString(), "ECMultKey");
    EXPECT_FALSE(ec.compressed);
    EXPECT_TRUE(ec.hasLotSequence);
    // In an EC-multiply key the address hash comes first, at bytes 3 to 6, so the owner entropy
    // starts at byte 7.
    EXPECT_EQ(ec.entropy, bytes(ec.dec.begin() + 7, ec.dec.begin() + 15));
    // With a lot and sequence only the first four entropy bytes are salt. The other four hold lot
    // * 4096 + sequence, here 263183 * 4096 + 1 = 1077997569.
    EXPECT_EQ(ec.salt, bytes(ec.dec.begin() + 7, ec.dec.begin() + 11));
    EXPECT_EQ(ec.lot(), 263183u);
    EXPECT_EQ(ec.sequence(), 1u);
    // The key text does not say which chain it belongs to. These two values come from the chain
    // used for parsing, which is mainnet when none is given.
    EXPECT_EQ(ec.networkVersion, MainNet.ADDRTYPE_P2PKH);
    EXPECT_EQ(ec.privateKeyPrefix, MainNet.WIF_PREFIX);

    // The enum values are the second payload byte itself, 0x42 and 0x43, so they cannot be
    // renumbered.
    EXPECT_EQ(int(Bip38Key::Type::NonECMult), 66);
    EXPECT_EQ(int(Bip38Key::Type::ECMult), 67);

    const std::string repr = ec.repr();
    // Only fragments are looked for, so the order of the fields and the text between them may
    // change without breaking this test.
    for (const char* part : {"enc=6PgNBNNz", "typ=ECMultKey", "flag=0x04", "dec=0x0143",
                             "networkVersion=0x00", "privateKeyPrefix=0x80", "salt=0x"})
        EXPECT_NE(repr.find(part), std::string::npos) << part << " in " << repr;
}

TEST(Bip38Parse, AsciiBytesAndOtherModules) {
    const std::string text = NON_EC_COMPRESSED;
    EXPECT_EQ(Bip38Key(to_bytes(text)).dec, Bip38Key(text).dec);
    EXPECT_TRUE(Bip38Key::isBip38(text));
    EXPECT_TRUE(is_bip38_key(EC_LOT_SEQUENCE));
    // Key import switches to the BIP38 dialog on this error.
    EXPECT_THROW(deserialize_privkey(text), KeyIsBip38Error);
    // An encrypted key must not pass as a plain private key, since its secret cannot be read
    // without the passphrase.
    EXPECT_FALSE(is_private_key(text));
}

TEST(Bip38Parse, MalformedKeyGivesNoResult) {
    // Text that is not a BIP38 key gives an empty optional, while a wrong passphrase gives a
    // result with wrong_password set. Callers can tell the two apart.
    EXPECT_EQ(bip38_decrypt("6Pnotakey", "pw"), std::nullopt);
    EXPECT_EQ(bip38_decrypt(NON_EC_COMPRESSED_WIF, "pw"), std::nullopt);
}

TEST(Bip38Parse, ScryptIsPresent) {
    EXPECT_TRUE(Bip38Key::canDecrypt());
    EXPECT_TRUE(Bip38Key::canEncrypt());
    EXPECT_TRUE(Bip38Key::isFast());
    EXPECT_TRUE(is_bip38_available());
    EXPECT_TRUE(is_bip38_available(false));
}

TEST(Bip38Parse, CreationArgumentErrors) {
    // Lot and sequence share 32 bits, 20 for the lot and 12 for the sequence. These are the first
    // values too large: 2^20 = 1048576 and 2^12 = 4096.
    const std::pair<std::pair<uint32_t, uint32_t>, std::string> ranges[] = {
        {{1048576, 0}, "Lot number out of range"},
        {{0, 4096}, "Sequence number out of range"},
    };
    for (const auto& [ls, message] : ranges) {
        try {
            Bip38Key::createECMult("pw", ls);
            ADD_FAILURE() << message;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }

    // A well-formed intermediate code is 49 bytes: 8 of magic, 8 of owner entropy and a 33-byte
    // compressed point. The 0x02 filler also gives the point a valid first byte.
    bytes code(49, 0x02);
    // The temporary from bfh lives until the end of this statement, so copying from its iterator
    // here is fine; keeping the iterator for later would not be.
    std::copy_n(bfh("2ce9b3e1ff39e2").begin(), 7, code.begin());
    // The last magic byte tells whether the code carries a lot and sequence: 0x51 with, 0x53
    // without. That is why 0x52 below is rejected.
    code[7] = 0x53;
    // Each case changes its own copy and is encoded afterwards, so the checksum is right and the
    // error can only come from that one change.
    auto with = [&](auto change) {
        bytes c = code;
        change(c);
        return EncodeBase58Check(c);
    };
    const std::pair<std::string, std::string> codes[] = {
        {"passphrase", "Bad intermediate string"},
        {with([](bytes& c) { c[0] = 0x2d; }), "Bad intermediate string"},
        {with([](bytes& c) { c[7] = 0x52; }), "Bad has_lot_seq byte"},
        {with([](bytes& c) { c.pop_back(); }), "Bad passpoint length"},
        {with([](bytes& c) { c.push_back(0); }), "Bad passpoint length"},
    };
    for (const auto& [text, message] : codes) {
        try {
            Bip38Key::ec_mult_from_intermediate_passphrase_string(text);
            ADD_FAILURE() << message;
        } catch (const Bip38Key::DecodeError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(Bip38Parse, OnlyP2pkhKeysAreEncrypted) {
    const DeserializedPrivkey k = deserialize_privkey(NON_EC_COMPRESSED_WIF, MainNet);
    // The BIP38 payload has no place for a script type, so a p2sh key would lose that information
    // once encrypted. It has to be refused up front.
    const std::string p2sh = serialize_privkey(k.secret, true, "p2sh", MainNet);
    try {
        Bip38Key::encrypt(p2sh, "pw", MainNet);
        ADD_FAILURE();
    } catch (const Bip38Key::Error& e) {
        EXPECT_STREQ(e.what(), "Only p2pkh WIF keys may be encrypted using BIP38 at this time.");
    }
}

// ---------------------------------------------------------------------------------------------
// Decryption and creation: curve arithmetic, so on both backends.

using zelvar::test::fast_backend;

class Bip38Backends : public zelvar::test::BackendTest {};

TEST_P(Bip38Backends, PublishedVectorsDecrypt) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "bip38.json");
    size_t ec = 0, non_ec = 0, lot_sequence = 0, compressed = 0;
    for (const auto& v : doc.at("vectors")) {
        const std::string name =
            v.at("group").get<std::string>() + " #" + std::to_string(v.at("test").get<int>());
        const Bip38Key key(v.at("encrypted").get<std::string>(), MainNet);
        EXPECT_EQ(key.compressed, v.at("compressed").get<bool>()) << name;
        EXPECT_EQ(key.typ == Bip38Key::Type::ECMult, v.at("ec_multiply").get<bool>()) << name;
        EXPECT_EQ(key.hasLotSequence, v.contains("lot")) << name;
        if (v.contains("lot")) {
            EXPECT_EQ(key.lot(), v.at("lot").get<uint32_t>()) << name;
            EXPECT_EQ(key.sequence(), v.at("sequence").get<uint32_t>()) << name;
        }

        const auto [wif, address] = key.decrypt(v.at("passphrase").get<std::string>());
        // The WIF is compared first, then the raw secret and the address separately, so a failure
        // shows whether the key itself or only its encoding is wrong.
        EXPECT_EQ(wif, v.at("wif").get<std::string>()) << name;
        EXPECT_EQ(bh2u(deserialize_privkey(wif, MainNet).secret),
                  v.at("privkey_hex").get<std::string>())
            << name;
        EXPECT_EQ(address, address_of_wif(v.at("wif").get<std::string>())) << name;
        if (v.contains("address_legacy")) {
            EXPECT_EQ(legacy(address), v.at("address_legacy").get<std::string>()) << name;
        }

        (key.typ == Bip38Key::Type::ECMult ? ec : non_ec)++;
        lot_sequence += key.hasLotSequence;
        compressed += key.compressed;
    }
    // Lower bounds keep the loop from passing on an empty or shortened vector file, yet still let
    // vectors be added.
    EXPECT_GE(ec, 4u);
    EXPECT_GE(non_ec, 5u);
    EXPECT_GE(lot_sequence, 2u);
    EXPECT_GE(compressed, 2u);
}

TEST_P(Bip38Backends, EncryptGivesThePublishedTexts) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "bip38.json");
    size_t n = 0;
    for (const auto& v : doc.at("vectors")) {
        // Encrypting an existing key is deterministic, as its salt comes from the address, so the
        // text can be compared exactly. EC-multiply keys are built from fresh random bytes and
        // have no fixed text to compare with.
        if (v.at("ec_multiply").get<bool>())
            continue;
        const Bip38Key key = Bip38Key::encrypt(v.at("wif").get<std::string>(),
                                               v.at("passphrase").get<std::string>(), MainNet);
        EXPECT_EQ(key.enc, v.at("encrypted").get<std::string>());
        EXPECT_EQ(key.typ, Bip38Key::Type::NonECMult);
        ++n;
    }
    EXPECT_EQ(n, 5u);
}

TEST_P(Bip38Backends, PassphrasesAreNfcNormalised) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "bip38.json");
    for (const auto& v : doc.at("vectors")) {
        if (!v.contains("passphrase_nfc_utf8_hex"))
            continue;
        const std::string decomposed = v.at("passphrase").get<std::string>();
        const bytes composed_bytes = bfh(v.at("passphrase_nfc_utf8_hex").get<std::string>());
        // Built from a byte range because the passphrase contains a zero byte; construction from a
        // C string would stop there.
        const std::string composed(composed_bytes.begin(), composed_bytes.end());
        ASSERT_NE(decomposed, composed);
        ASSERT_NE(composed.find('\0'), std::string::npos); // U+0000 must survive
        EXPECT_EQ(unicode::nfc(decomposed), composed);
        // The vector itself decrypts with the decomposed text (checked above); the composed
        // text decrypts too, and encrypting with the decomposed one gives the same key.
        const Bip38Key key(v.at("encrypted").get<std::string>());
        EXPECT_EQ(key.decrypt(composed).first, v.at("wif").get<std::string>());
        EXPECT_EQ(Bip38Key::encrypt(v.at("wif").get<std::string>(), decomposed).enc, key.enc);
        // Without U+0000 the passphrase is a different one.
        std::string truncated = composed.substr(0, composed.find('\0'));
        EXPECT_THROW(key.decrypt(truncated), Bip38Key::PasswordError);
        // One such vector is enough. Falling out of the loop means none was found, and that is a
        // failure, not a silent pass.
        return;
    }
    FAIL() << "no Unicode vector";
}

TEST_P(Bip38Backends, IntermediateCodesOfTheVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "bip38.json");
    size_t n = 0;
    for (const auto& v : doc.at("vectors")) {
        if (!v.contains("passphrase_code"))
            continue;
        // Made for the owner of the code: only the owner's passphrase decrypts it.
        const bool compressed = n % 2 == 0;
        // The lot and sequence are not passed in, because the code already carries them. The new
        // key is random, so it is checked by decrypting it rather than against a published text.
        const Bip38Key key = Bip38Key::ec_mult_from_intermediate_passphrase_string(
            v.at("passphrase_code").get<std::string>(), compressed, MainNet);
        EXPECT_EQ(key.typ, Bip38Key::Type::ECMult);
        EXPECT_EQ(key.compressed, compressed);
        EXPECT_EQ(key.hasLotSequence, v.contains("lot"));
        if (v.contains("lot")) {
            EXPECT_EQ(key.lot(), v.at("lot").get<uint32_t>());
            EXPECT_EQ(key.sequence(), v.at("sequence").get<uint32_t>());
        }
        const auto [wif, address] = key.decrypt(v.at("passphrase").get<std::string>());
        EXPECT_EQ(is_compressed(wif, MainNet), compressed);
        EXPECT_EQ(address, address_of_wif(wif));
        ++n;
    }
    EXPECT_EQ(n, 4u);
}

TEST_P(Bip38Backends, CreatedKeysRoundTrip) {
    struct Case {
        std::optional<std::pair<uint32_t, uint32_t>> lot_sequence;
        bool compressed;
    };
    // The second case takes the largest lot and sequence together: 1048575 * 4096 + 4095 =
    // 4294967295 fills all 32 bits, so a packing or overflow error would show up.
    const Case cases[] = {{std::nullopt, true}, {std::make_pair(1048575u, 4095u), false}};
    for (const auto& c : cases) {
        // The composed ä in UTF-8. A hex escape swallows any hex digits that follow it, which
        // works here only because the next letter is 's'.
        const Bip38Key key = Bip38Key::createECMult("p\xc3\xa4ss", c.lot_sequence, c.compressed);
        EXPECT_TRUE(key.enc.starts_with("6P"));
        EXPECT_EQ(key.typ, Bip38Key::Type::ECMult);
        EXPECT_EQ(key.compressed, c.compressed);
        EXPECT_EQ(key.hasLotSequence, c.lot_sequence.has_value());
        if (c.lot_sequence) {
            EXPECT_EQ(key.lot(), c.lot_sequence->first);
            EXPECT_EQ(key.sequence(), c.lot_sequence->second);
        }
        // Decomposed ä: NFC makes it the same passphrase.
        const auto [wif, address] = key.decrypt("pa\xcc\x88ss");
        EXPECT_EQ(is_compressed(wif, MainNet), c.compressed);
        EXPECT_EQ(address, address_of_wif(wif));
    }
}

// Runs every TEST_P above once per backend name. The name becomes the test suffix, so it must be
// unique and made of characters that googletest allows.
INSTANTIATE_TEST_SUITE_P(Backends, Bip38Backends, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Chains and wrong passphrases: no curve dependence, so on the active backend only.

TEST(Bip38Chain, EncryptThenDecryptOnTestnet) {
    const DeserializedPrivkey k = deserialize_privkey(NON_EC_COMPRESSED_WIF, MainNet);
    // The same secret as on mainnet, but written uncompressed and with the testnet prefix, so both
    // the compression and the chain must survive the round trip.
    const std::string wif = serialize_privkey(k.secret, false, "p2pkh", TestNet);
    const Bip38Key key = Bip38Key::encrypt(wif, "", TestNet);
    EXPECT_FALSE(key.compressed);
    EXPECT_EQ(key.networkVersion, TestNet.ADDRTYPE_P2PKH);
    EXPECT_EQ(key.privateKeyPrefix, TestNet.WIF_PREFIX);
    // The chain has to be given again, since the encrypted text does not carry it; otherwise the
    // WIF and address would come out in mainnet form. An empty passphrase is a valid one.
    const auto result = bip38_decrypt(key.enc, "", true, TestNet);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->wrong_password);
    EXPECT_EQ(result->wif, wif);
    EXPECT_EQ(result->address, address_of_wif(wif, TestNet));
}

TEST(Bip38Chain, WrongPassphrase) {
    // Both kinds are tried because they derive their keys along different paths. In each, the
    // address hash stored in the payload reveals that the passphrase was wrong.
    for (const char* text : {NON_EC_COMPRESSED, EC_LOT_SEQUENCE}) {
        const Bip38Key key(text);
        EXPECT_THROW(key.decrypt("TestingOneTwoThreee"), Bip38Key::PasswordError) << text;
        // The same mistake that makes decrypt() throw is reported here through wrong_password,
        // with the WIF and address left empty.
        const auto result = bip38_decrypt(text, "Satoshi");
        ASSERT_TRUE(result) << text;
        EXPECT_TRUE(result->wrong_password);
        EXPECT_TRUE(result->wif.empty());
        EXPECT_FALSE(result->address);
    }
    // The counterpart to the loop: the right passphrase must clear the flag and fill in both the
    // WIF and the address.
    const auto right = bip38_decrypt(EC_LOT_SEQUENCE, "MOLON LABE");
    ASSERT_TRUE(right);
    EXPECT_FALSE(right->wrong_password);
    EXPECT_EQ(right->wif, EC_LOT_SEQUENCE_WIF);
    ASSERT_TRUE(right->address);
    EXPECT_EQ(legacy(*right->address), EC_LOT_SEQUENCE_ADDRESS);
}

} // namespace
} // namespace zelvar
