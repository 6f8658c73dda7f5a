// Private keys in WIF and minikey form, the key object, public-key recovery and signed
// messages. Everything that does curve arithmetic runs on both backends.

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/chain/address.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace zelvar {
namespace {

// With secret 1 the public key is the curve's generator point, so the expected keys below are
// known constants.
const bytes SECRET_ONE = bfh("0000000000000000000000000000000000000000000000000000000000000001");
// The group order as bytes, so that tests can use it as a secret or change its last byte.
const bytes ORDER(SECP256K1_ORDER.begin(), SECP256K1_ORDER.end());
const std::string G_COMPRESSED =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// Any name other than "main" selects TestNet, including one that is misspelt in a vector file.
const ChainParams& chain_named(const std::string& name) {
    return name == "main" ? MainNet : TestNet; // "test" and "regtest" share TestNet's bytes
}

using zelvar::test::error_of;

// ---------------------------------------------------------------------------------------------
// WIF and minikeys (no curve arithmetic)

TEST(KeysWif, SecretOneRoundTrip) {
    const std::string wif = serialize_privkey(SECRET_ONE, true, "p2pkh", MainNet);
    EXPECT_EQ(wif, "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn");
    auto key = deserialize_privkey(wif, MainNet);
    EXPECT_EQ(key.txin_type, "p2pkh");
    EXPECT_EQ(key.secret, SECRET_ONE);
    EXPECT_TRUE(key.compressed);
    EXPECT_TRUE(is_compressed(wif, MainNet));
    EXPECT_TRUE(is_private_key(wif, MainNet));
    // Another chain's prefix is not a key there.
    EXPECT_FALSE(is_private_key(wif, TestNet));

    // Without the compressed flag the 0x01 byte after the secret is left out, which makes a
    // different and shorter text for the same secret.
    const std::string uncompressed = serialize_privkey(SECRET_ONE, false, "p2pkh", MainNet);
    EXPECT_EQ(uncompressed, "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf");
    EXPECT_FALSE(is_compressed(uncompressed, MainNet));
}

TEST(KeysWif, P2shPrefixIsWifPrefixPlusFive) {
    for (const ChainParams* chain : {&MainNet, &TestNet}) {
        // The payload is built by hand, prefix, 32 secret bytes and 0x01, so the serializer is
        // checked against the layout and not against its own reader. The cast is needed because
        // the sum is an int, which braces would not narrow to a byte.
        bytes raw{uint8_t(chain->WIF_PREFIX + 5)};
        raw.insert(raw.end(), SECRET_ONE.begin(), SECRET_ONE.end());
        raw.push_back(0x01);
        const std::string wif = EncodeBase58Check(raw);
        EXPECT_EQ(serialize_privkey(SECRET_ONE, true, "p2sh", *chain), wif);
        auto key = deserialize_privkey(wif, *chain);
        EXPECT_EQ(key.txin_type, "p2sh");
        EXPECT_EQ(key.secret, SECRET_ONE);
        EXPECT_TRUE(key.compressed);
    }
    // A script type without a WIF offset is refused; encoding it as p2pkh would silently lose the
    // type.
    EXPECT_THROW(serialize_privkey(SECRET_ONE, true, "p2wpkh", MainNet), ValueError);
}

TEST(KeysWif, MalformedPayloads) {
    // Puts the main network's prefix before the body and adds a valid checksum, so each refusal
    // below comes from the payload rules and not from the encoding. The body is a copy, so the
    // caller's bytes stay as they were.
    auto wif_of = [](bytes body) {
        body.insert(body.begin(), MainNet.WIF_PREFIX);
        return EncodeBase58Check(body);
    };
    bytes suffix_02 = SECRET_ONE;
    suffix_02.push_back(0x02);
    EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(wif_of(suffix_02), MainNet); }),
              "Invalid WIF key. Length suggests compressed pubkey, but last byte is 0x02 != 0x01");

    bytes too_long = SECRET_ONE;
    // Two extra bytes make a payload of 1 + 32 + 2 = 35 bytes, one more than the compressed form
    // allows.
    too_long.insert(too_long.end(), {0x01, 0x01});
    const std::string long_wif = wif_of(too_long);
    EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(long_wif, MainNet); }),
              "Key has invalid length");
    // The optional position goes into the message as given, with no offset added, so a caller
    // handling a list can say which entry failed.
    EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(long_wif, MainNet, 3); }),
              "Key #3 has invalid length");

    // An unknown script-type offset, garbage and empty text.
    bytes raw{uint8_t(MainNet.WIF_PREFIX + 1)};
    // Offsets 0 and 5 stand for p2pkh and p2sh; an offset of 1 names no type. The last text in the
    // list is a valid encoding of no bytes at all, where there is not even a prefix to read.
    raw.insert(raw.end(), SECRET_ONE.begin(), SECRET_ONE.end());
    for (const std::string& text : {EncodeBase58Check(raw), std::string("not a key"),
                                    std::string(""), EncodeBase58Check(bytes{})}) {
        EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(text, MainNet); }),
                  "Not a valid private key")
            << text;
        EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(text, MainNet, 7); }),
                  "Not a valid private key: #7")
            << text;
        EXPECT_FALSE(is_private_key(text, MainNet));
    }
}

TEST(KeysWif, SecretsOutsideTheGroupAreRefused) {
    const bytes zero(32, 0);
    bytes n_plus_1 = ORDER;
    // The order ends in byte 0x41, so adding one, or subtracting one further down, changes this
    // byte alone and needs no carry.
    n_plus_1.back() += 1;
    const bytes all_ff(32, 0xff);
    for (const bytes& secret : {zero, ORDER, n_plus_1, all_ff}) {
        for (bool compressed : {false, true}) {
            // The text is assembled by hand because serialize_privkey refuses these secrets, as
            // the last check in the loop shows. Braces make a vector holding the one prefix byte;
            // parentheses would make that many zero bytes.
            bytes raw{MainNet.WIF_PREFIX};
            raw.insert(raw.end(), secret.begin(), secret.end());
            if (compressed)
                raw.push_back(0x01);
            const std::string wif = EncodeBase58Check(raw);
            EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(wif, MainNet); }),
                      "Not a valid private key")
                << bh2u(secret);
            EXPECT_FALSE(is_private_key(wif, MainNet));
        }
        EXPECT_THROW(serialize_privkey(secret, true, "p2pkh", MainNet), ValueError);
    }
    // The largest valid secret must still pass, which pins the upper bound at n - 1 exactly.
    bytes n_minus_1 = ORDER;
    n_minus_1.back() -= 1;
    EXPECT_TRUE(is_private_key(serialize_privkey(n_minus_1, true, "p2pkh", MainNet), MainNet));
}

TEST(KeysWif, Minikeys) {
    const std::string mini = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy";
    ASSERT_TRUE(is_minikey(mini));
    // A minikey's secret is the SHA-256 of its text.
    EXPECT_EQ(bh2u(minikey_to_private_key(mini)),
              "4c7c0d487b85d1850dbb147a1085f03574c88e5d23e67743670fac8f5c305314");
    auto key = deserialize_privkey(mini, MainNet);
    EXPECT_EQ(key.txin_type, "p2pkh");
    EXPECT_EQ(bh2u(key.secret), "4c7c0d487b85d1850dbb147a1085f03574c88e5d23e67743670fac8f5c305314");
    // Minikeys carry no compression flag and are read as uncompressed, so the public key and the
    // address depend on this default.
    EXPECT_FALSE(key.compressed);
    EXPECT_TRUE(is_private_key(mini, TestNet)); // minikeys belong to no chain

    // A changed character breaks the check byte: not a minikey, and not a WIF either.
    const std::string bad = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRz";
    ASSERT_FALSE(is_minikey(bad));
    EXPECT_EQ(error_of<ValueError>([&] { deserialize_privkey(bad, MainNet); }),
              "Not a valid private key");
    EXPECT_FALSE(is_minikey("S6c56bnXQiBjk9mq"));               // too short
    EXPECT_FALSE(is_minikey("T6c56bnXQiBjk9mqSYE7ykVQ7NzrRy")); // wrong first character
    EXPECT_FALSE(is_minikey("S6c56bnXQiBjk9mqSYE7ykVQ7NzrR0")); // outside the alphabet
}

// Encrypted keys raise their own exception type, so a caller can tell them from text that is no
// key at all. is_private_key has to turn that exception into false.
TEST(KeysWif, Bip38TextIsRecognisedNotDecoded) {
    const std::string bip38 = "6PRVWUbkzzsbcVac2qwfssoUJAN1Xhrg6bNk8J7Nzm5H7kxEbn2Nh2ZoGg";
    try {
        deserialize_privkey(bip38, MainNet);
        ADD_FAILURE() << "BIP38 text decoded as a key";
    } catch (const KeyIsBip38Error& e) {
        EXPECT_STREQ(e.what(), "bip38");
    }
    EXPECT_FALSE(is_private_key(bip38, MainNet));

    auto form = parse_bip38_form(bip38);
    EXPECT_FALSE(form.ec_multiply);
    EXPECT_FALSE(form.compressed);
    EXPECT_EQ(form.payload.size(), 39u);

    std::string changed = bip38;
    // Picks a letter that differs from the one already there. Both letters belong to the base58
    // alphabet, so it is the checksum that has to catch the change.
    changed[20] = changed[20] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(is_bip38_form(changed));
    EXPECT_EQ(error_of<ValueError>([&] { parse_bip38_form(changed); }),
              "Cannot decode bip38 key: Failed Base58 Decode Check");
    EXPECT_EQ(error_of<ValueError>(
                  [&] { parse_bip38_form("5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf"); }),
              "Provided bip38 key string appears to not be valid. Expected a '6P' prefix!");
}

TEST(KeysWif, Bip38FormRules) {
    // Encodes the given head bytes and fills the rest of the payload with 0x11. The checksum is
    // always valid, so parsing gets as far as the flag and length rules.
    auto text_of = [](std::initializer_list<uint8_t> head, size_t size = 39) {
        bytes raw(head);
        raw.resize(size, 0x11);
        return EncodeBase58Check(raw);
    };
    // In the table below, bit 0x20 of the third byte marks a compressed key: c0 against e0 after
    // 01 42, and 00 against 24 after 01 43. The byte e1 has a stray low bit and 40 an unsupported
    // one, and both are refused.
    struct Row {
        std::string text;
        const char* error; // "" when valid
        bool ec_multiply;
        bool compressed;
    };
    // Every 39-byte payload that starts 01 42 or 01 43 is written with the "6P" prefix.
    const Row rows[] = {
        {text_of({0x01, 0x42, 0xc0}), "", false, false},
        {text_of({0x01, 0x42, 0xe0}), "", false, true},
        {text_of({0x01, 0x42, 0xe1}), "Invalid BIP38 compression flag", false, false},
        {text_of({0x01, 0x43, 0x00}), "", true, false},
        {text_of({0x01, 0x43, 0x24}), "", true, true},
        {text_of({0x01, 0x43, 0x40}), "Invalid BIP38 ECMultKey flag", false, false},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(r.text.starts_with("6P")) << r.text;
        const std::string err = error_of<ValueError>([&] { parse_bip38_form(r.text); });
        EXPECT_EQ(err, r.error) << r.text;
        if (err.empty()) {
            auto form = parse_bip38_form(r.text);
            EXPECT_EQ(form.ec_multiply, r.ec_multiply) << r.text;
            EXPECT_EQ(form.compressed, r.compressed) << r.text;
        }
    }
    // With 39 bytes only the pairs 01 42 and 01 43 spell "6P", so the "Malformed byte slice"
    // rule cannot be reached from text; other sizes can.
    for (size_t size : {38u, 40u, 43u}) {
        bool found = false;
        // Tries two-byte heads until one encodes to text starting with "6P". Which head does so
        // depends on the payload size, so it is searched for and not written down. Starting at
        // 0x100 keeps the first byte nonzero, since base58 writes each leading zero byte as the
        // character 1.
        for (int v = 0x100; v < 0x10000 && !found; ++v) {
            bytes raw(size, 0x11);
            raw[0] = uint8_t(v >> 8);
            raw[1] = uint8_t(v);
            std::string t = EncodeBase58Check(raw);
            if (t.starts_with("6P")) {
                found = true;
                EXPECT_EQ(error_of<ValueError>([&] { parse_bip38_form(t); }),
                          fmt::format("Cannot decode bip38 key: Resulting decoded bytes are of "
                                      "the wrong length (should be 39, is {})",
                                      size));
            }
        }
        // If no head fits, the length check inside the loop has not run, and the test would pass
        // without testing anything.
        EXPECT_TRUE(found) << size;
    }
}

TEST(KeysWif, Bip38PublishedKeysParse) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "bip38.json");
    for (const auto& v : doc["vectors"]) {
        const std::string text = v["encrypted"].get<std::string>();
        auto form = parse_bip38_form(text);
        EXPECT_EQ(form.ec_multiply, v["ec_multiply"].get<bool>()) << text;
        EXPECT_EQ(form.compressed, v["compressed"].get<bool>()) << text;
        EXPECT_THROW(deserialize_privkey(text, MainNet), KeyIsBip38Error);
    }
}

TEST(KeysWif, ErrorsNeverContainTheKeyText) {
    bytes long_body{MainNet.WIF_PREFIX};
    // The three payloads each break a different rule: 40 bytes is too long, 34 bytes ending in
    // 0x07 has a wrong compression byte, and 33 bytes with a zero secret is outside the group.
    long_body.resize(40, 0x42);
    bytes bad_suffix{MainNet.WIF_PREFIX};
    bad_suffix.resize(33, 0x42);
    bad_suffix.push_back(0x07);
    bytes zero{MainNet.WIF_PREFIX};
    zero.resize(33, 0x00);
    const std::string inputs[] = {
        EncodeBase58Check(long_body),
        EncodeBase58Check(bad_suffix),
        EncodeBase58Check(zero),
        "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWm", // checksum broken
        "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRz",                       // minikey, bad check byte
        "this is my secret key text",
    };
    for (const auto& text : inputs) {
        // Each input is tried with and without a position, because the two forms produce different
        // messages.
        for (std::optional<size_t> pos : {std::optional<size_t>{}, std::optional<size_t>{2}}) {
            const std::string err =
                error_of<ValueError>([&] { deserialize_privkey(text, MainNet, pos); });
            // Has to be fatal: an empty message contains no part of the input, so the search below
            // would pass for a key that was accepted.
            ASSERT_FALSE(err.empty()) << "accepted";
            // No run of 8 characters of the input appears in the message.
            for (size_t i = 0; i + 8 <= text.size(); ++i)
                EXPECT_EQ(err.find(text.substr(i, 8)), std::string::npos) << err;
        }
    }
}

// Each row holds the text, the payload in hex and the metadata. Keys must survive decoding and
// encoding unchanged and must not parse as addresses; address rows must not pass as keys.
TEST(KeysWif, KeyIoValidVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(rows, "key_io_valid.json");
    int keys = 0, addresses = 0;
    for (const auto& row : rows) {
        const std::string text = row[0].get<std::string>();
        const auto& meta = row[2];
        const ChainParams& chain = chain_named(meta["chain"].get<std::string>());
        if (meta["isPrivkey"].get<bool>()) {
            ++keys;
            const bool compressed = meta["isCompressed"].get<bool>();
            auto key = deserialize_privkey(text, chain);
            EXPECT_EQ(key.txin_type, "p2pkh") << text;
            EXPECT_EQ(bh2u(key.secret), row[1].get<std::string>()) << text;
            EXPECT_EQ(key.compressed, compressed) << text;
            EXPECT_EQ(serialize_privkey(key.secret, compressed, "p2pkh", chain), text);
            EXPECT_THROW(Address::from_string(text, chain), Error) << text;
        } else {
            ++addresses;
            EXPECT_FALSE(is_private_key(text, chain)) << text;
        }
    }
    // Both counters must move, or a vector file without one kind of row would leave that branch
    // untested and still pass.
    EXPECT_GT(keys, 0);
    EXPECT_GT(addresses, 0);
}

// Tried on both parameter sets, since a text that is invalid on one chain must not be let in
// through the prefix of the other.
TEST(KeysWif, KeyIoInvalidVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(rows, "key_io_invalid.json");
    for (const auto& row : rows) {
        const std::string text = row[0].get<std::string>();
        EXPECT_FALSE(is_private_key(text, MainNet)) << text;
        EXPECT_FALSE(is_private_key(text, TestNet)) << text;
    }
}

// The frame is a length byte and the fixed magic text, then the message length and the message.
// Here 0x18 announces 24 bytes of magic and 0x1b the 27 bytes of the message.
TEST(KeysMessages, MagicFraming) {
    const bytes framed = msg_magic(to_bytes("This is just a test message"));
    EXPECT_EQ(bh2u(framed), "18426974636f696e205369676e6564204d6573736167653a0a1b54686973206973"
                            "206a75737420612074657374206d657373616765");
    const bytes big = msg_magic(bytes(300, 'x'));
    // The magic part takes 1 + 24 = 25 bytes, so the message length starts at offset 25. 300 does
    // not fit in one byte and is written as fd followed by 0x012c in little-endian order, 2c 01.
    EXPECT_EQ(bh2u(bytes(big.begin() + 25, big.begin() + 28)), "fd2c01");
    EXPECT_EQ(big.size(), 25u + 3u + 300u);
}

// ---------------------------------------------------------------------------------------------
// Curve-dependent: every test runs with each backend installed as the active one.

using zelvar::test::fast_backend;

// Its tests call ecc() and the key functions without naming a backend, so the same assertions hold
// for whichever one is installed.
class KeysOnBackend : public zelvar::test::BackendTest {};

// Takes the signature without its header byte: 32 bytes of r, then 32 bytes of s.
cpp_int s_of(byte_span sig64) { return bytes_to_int(sig64.subspan(32, 32)); }

TEST_P(KeysOnBackend, PublicKeysOfSecretOne) {
    EXPECT_EQ(public_key_from_private_key(SECRET_ONE, true), G_COMPRESSED);
    EC_KEY key = regenerate_key(SECRET_ONE);
    EXPECT_EQ(key.get_public_key(), G_COMPRESSED);
    EXPECT_EQ(key.GetPubKey(false), bytes(SECP256K1_GENERATOR.begin(), SECP256K1_GENERATOR.end()));
    EXPECT_EQ(GetPubKey(key.pubkey()), key.GetPubKey(false));
    EXPECT_EQ(bh2u(point_to_ser(key.pubkey())), G_COMPRESSED);
    EXPECT_EQ(key.secret(), 1);

    auto [xy, compressed] = get_pubkeys_from_secret(SECRET_ONE);
    // This pair's first element is x and y without the 04 prefix, 64 bytes, hence the comparison
    // from the generator's second byte on.
    EXPECT_EQ(xy, bytes(SECP256K1_GENERATOR.begin() + 1, SECP256K1_GENERATOR.end()));
    EXPECT_EQ(bh2u(compressed), G_COMPRESSED);
}

TEST_P(KeysOnBackend, KeyObjectRefusesSecretsOutOfRange) {
    EXPECT_THROW(EC_KEY{bytes(32, 0)}, ValueError);
    EXPECT_THROW(EC_KEY{ORDER}, ValueError);
    // A wrong length is refused even when the number itself would be in range; the secret is
    // neither padded nor cut to 32 bytes.
    EXPECT_THROW(EC_KEY{bytes(31, 1)}, ValueError);
    EXPECT_THROW(regenerate_key(bytes(33, 1)), ValueError);
}

TEST_P(KeysOnBackend, SecPointEncodings) {
    const bytes g = bfh(G_COMPRESSED);
    EXPECT_EQ(ser_to_point(g), SECP256K1_GENERATOR);
    const bytes g_full(SECP256K1_GENERATOR.begin(), SECP256K1_GENERATOR.end());
    EXPECT_EQ(ser_to_point(g_full), SECP256K1_GENERATOR);

    bytes hybrid = g_full;
    hybrid[0] = 0x06; // even Y: a valid hybrid key that both libraries would accept
    bytes prefix5 = g;
    prefix5[0] = 0x05;
    bytes off_curve = g_full;
    // Flipping the lowest bit of y moves the point off the curve while length and prefix stay
    // valid.
    off_curve[64] ^= 1;
    bytes long33 = g_full;
    // A compressed prefix on 65 bytes: prefix and length have to agree, and the extra bytes must
    // not be ignored.
    long33[0] = 0x02;
    for (const bytes& bad :
         {hybrid, prefix5, off_curve, long33, bytes(g.begin(), g.end() - 1), bytes{}}) {
        EXPECT_EQ(error_of<ValueError>([&] { ser_to_point(bad); }), "invalid public key")
            << bh2u(bad);
    }
}

TEST_P(KeysOnBackend, SigningIsDeterministicLowSAndSelfChecked) {
    EC_KEY key(bfh("12b004fff7f4b69ef8650e767f18f11ede158148b425660723b9f9a66e61f747"));
    // n is odd, so the division rounds down to (n - 1) / 2, the largest s that counts as low.
    const cpp_int half_n = bytes_to_int(ORDER) / 2;
    // Without normalising, s would be high about half the time, so sixteen digests make it very
    // unlikely that a missing step goes unnoticed.
    for (int i = 0; i < 16; ++i) {
        const bytes digest = sha256(bytes{uint8_t(i)});
        const CompactSig a = key.sign(digest);
        // Signing the same digest again must give the same bytes, so no fresh randomness may enter
        // the signature.
        EXPECT_EQ(key.sign(digest), a);
        EXPECT_LE(s_of(a), half_n);
        EXPECT_TRUE(ecc().ecdsa_verify(a, digest, key.pubkey()));
    }
}

TEST_P(KeysOnBackend, PublishedSignaturesAndRecovery) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "ecdsa_sign.json");
    // These two are separate from the installed backend and let its signature be compared byte for
    // byte with each of them. The fast one may be absent, so it is tested before use.
    auto openssl = make_openssl_backend();
    auto fast = fast_backend();
    for (const auto& v : doc["ecdsa"]) {
        const bytes digest = bfh(v["message_hash"].get<std::string>());
        const EcPoint pub = ser_to_point(bfh(v["pubkey"].get<std::string>()));
        // The published signature is in DER form, while the next checks pass the 64-byte form;
        // ecdsa_verify has to accept both.
        EXPECT_TRUE(ecc().ecdsa_verify(bfh(v["signature_der"].get<std::string>()), digest, pub))
            << v["key"];
        // Ours: valid, low S and the same bytes on both backends.
        EC_KEY key(bfh(v["privkey"].get<std::string>()));
        const CompactSig ours = key.sign(digest);
        EXPECT_TRUE(ecc().ecdsa_verify(ours, digest, pub));
        EXPECT_EQ(ours, openssl->ecdsa_sign(digest, key.privkey()));
        if (fast) {
            EXPECT_EQ(ours, fast->ecdsa_sign(digest, key.privkey()));
        }
    }
    for (const auto& v : doc["compact"]) {
        const bytes digest = bfh(v["message_hash"].get<std::string>());
        const bytes sig = bfh(v["signature_compact"].get<std::string>());
        // A compact signature is one header byte followed by r and s. The header selects which
        // candidate key to recover and whether the key is compressed, so encoding the result that
        // way must give back the published text.
        auto [pub, compressed] = pubkey_from_signature(sig, digest);
        EXPECT_EQ(bh2u(encode_point(pub, compressed)), v["pubkey"].get<std::string>()) << v["key"];
        EXPECT_EQ(compressed, v["compressed"].get<bool>());
        // Drops the header byte, because ecdsa_verify takes just the 64 bytes of r and s.
        EXPECT_TRUE(ecc().ecdsa_verify(byte_span(sig).subspan(1), digest, pub));
    }
}

TEST_P(KeysOnBackend, PublishedSignedMessage) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(doc, "signed_message.json");
    for (const auto& v : doc["vectors"]) {
        const ChainParams& chain = TestNet;
        const bytes sig = bfh(v["signature_hex"].get<std::string>());
        const bytes message = to_bytes(v["message"].get<std::string>());
        const std::string legacy = v["address_legacy"].get<std::string>();
        const std::string cash = v["address_cashaddr"].get<std::string>();
        EXPECT_TRUE(verify_message(legacy, sig, message, chain));
        EXPECT_TRUE(verify_message(cash, sig, message, chain));
        EXPECT_TRUE(verify_message(Address::from_string(legacy, chain), sig, message));
        // One added character is enough to change the digest, so the signature no longer leads to
        // this address.
        EXPECT_FALSE(verify_message(legacy, sig, to_bytes("This is just a test message!"), chain));
        const std::string other = hash160_to_p2pkh(bytes(20, 0x01), chain);
        EXPECT_FALSE(verify_message(other, sig, message, chain));

        // The key object: the published signature is its own, and its fresh signature verifies.
        auto wif = deserialize_privkey(v["wif"].get<std::string>(), chain);
        EXPECT_EQ(bh2u(wif.secret), v["privkey"].get<std::string>());
        EXPECT_TRUE(wif.compressed);
        EC_KEY key(wif.secret);
        EXPECT_NO_THROW(key.verify_message(sig, message));
        const bytes ours = key.sign_message(v["message"].get<std::string>(), true);
        ASSERT_EQ(ours.size(), 65u);
        // The header is 27 plus a recovery number from 0 to 3, plus 4 for a compressed key, which
        // gives 31 to 34 here.
        EXPECT_GE(ours[0], 31);
        EXPECT_LE(ours[0], 34);
        EXPECT_TRUE(verify_message(legacy, ours, message, chain));
        EXPECT_TRUE(verify_message(cash, ours, message, chain));
    }
}

TEST_P(KeysOnBackend, SignAndVerifyBothCompressions) {
    EC_KEY key(sha256(std::string_view("a key for messages")));
    const std::string message = "Zelvar \xe2\x82\xac message"; // UTF-8 text
    for (bool compressed : {false, true}) {
        const bytes sig = key.sign_message(message, compressed);
        ASSERT_EQ(sig.size(), 65u);
        EXPECT_EQ(sig[0] >= 31, compressed);
        const Address own = Address::from_pubkey(key.GetPubKey(compressed));
        // The address of the same key in its other encoding. The hash differs, and the header
        // states which encoding was signed for, so this address has to be refused although the
        // secret is the same.
        const Address other_form = Address::from_pubkey(key.GetPubKey(!compressed));
        EXPECT_TRUE(verify_message(own, sig, to_bytes(message)));
        EXPECT_FALSE(verify_message(other_form, sig, to_bytes(message)));
        EXPECT_NO_THROW(key.verify_message(sig, to_bytes(message)));
        // The text and byte overloads must sign the same bytes; because signing is deterministic,
        // the two signatures can be compared directly.
        EXPECT_EQ(key.sign_message(to_bytes(message), compressed), sig);

        EC_KEY stranger(sha256(std::string_view("someone else")));
        EXPECT_EQ(error_of<ValueError>([&] { stranger.verify_message(sig, to_bytes(message)); }),
                  "Bad signature");
        EXPECT_EQ(error_of<ValueError>([&] { key.verify_message(sig, to_bytes("other text")); }),
                  "Bad signature");
    }
}

TEST_P(KeysOnBackend, HighSMessageSignatureVerifies) {
    EC_KEY key(sha256(std::string_view("high s")));
    const bytes message = to_bytes("hello");
    bytes sig = key.sign_message(message, true);
    // s → n - s negates R's role: the other y parity recovers the same key.
    const cpp_int n = bytes_to_int(ORDER);
    // In the 65-byte signature r occupies bytes 1 to 32 and s bytes 33 to 64. Signing gives a low
    // s, so n - s is the high twin, which is equally valid in ECDSA.
    const cpp_int high_s = n - bytes_to_int(byte_span(sig).subspan(33, 32));
    bytes s_bytes = int_to_bytes(high_s);
    // A value above n / 2 needs all 32 bytes; the check guards the copy below, which would leave
    // old bytes of s behind if the result were shorter.
    ASSERT_EQ(s_bytes.size(), 32u);
    std::copy(s_bytes.begin(), s_bytes.end(), sig.begin() + 33);
    const int recid = sig[0] - 31;
    // The lowest bit of the recovery number is the parity of R's y, so flipping it turns 31 into
    // 32 and 33 into 34. Leaving the header as it was would recover a different key.
    sig[0] = uint8_t(31 + (recid ^ 1));
    EXPECT_TRUE(verify_message(Address::from_pubkey(key.GetPubKey(true)), sig, message));
    EXPECT_NO_THROW(key.verify_message(sig, message));
}

TEST_P(KeysOnBackend, MalformedSignaturesRaise) {
    EC_KEY key(SECRET_ONE);
    const Address addr = Address::from_pubkey(key.GetPubKey(true));
    const bytes message = to_bytes("m");
    bytes sig = key.sign_message(message, true);
    const bytes digest = Hash(msg_magic(message));

    // Dropping the header leaves the plain 64-byte form, which cannot be used for recovery.
    const bytes short_sig(sig.begin() + 1, sig.end()); // 64 bytes
    EXPECT_EQ(error_of<ValueError>([&] { pubkey_from_signature(short_sig, digest); }),
              "Wrong encoding");
    EXPECT_EQ(error_of<ValueError>([&] { verify_message(addr, short_sig, message); }),
              "Wrong encoding");
    EXPECT_EQ(error_of<ValueError>([&] { key.verify_message(short_sig, message); }),
              "Wrong encoding");
    // 26 and 35 lie just outside the valid range of 27 to 34. A malformed signature raises an
    // error even from the address check, whereas a well-formed one that does not match returns
    // false.
    for (uint8_t header : {uint8_t(26), uint8_t(35), uint8_t(0), uint8_t(255)}) {
        bytes bad = sig;
        bad[0] = header;
        EXPECT_EQ(error_of<ValueError>([&] { pubkey_from_signature(bad, digest); }),
                  "Bad encoding");
        EXPECT_EQ(error_of<ValueError>([&] { verify_message(addr, bad, message); }),
                  "Bad encoding");
    }
}

// Signatures that name no key: each must be "Bad signature" for recovery, false for the
// address check, and never undefined arithmetic.
TEST_P(KeysOnBackend, RecoveryRefusesInvalidValues) {
    const cpp_int n = bytes_to_int(ORDER);
    const cpp_int p = bytes_to_int(SECP256K1_FIELD_PRIME);
    // Right-aligns r in bytes 1 to 32 and s in bytes 33 to 64, since int_to_bytes may return fewer
    // than 32 bytes: r = 1 lands in byte 32 and the bytes before it stay zero.
    auto sig_of = [](int header, const cpp_int& r, const cpp_int& s) {
        bytes sig(65, 0);
        sig[0] = uint8_t(header);
        bytes rb = int_to_bytes(r), sb = int_to_bytes(s);
        std::copy(rb.begin(), rb.end(), sig.begin() + 33 - rb.size());
        std::copy(sb.begin(), sb.end(), sig.begin() + 65 - sb.size());
        return sig;
    };
    // An x with no point on the curve.
    cpp_int no_root = 1;
    // Looks for the smallest x where x^3 + 7 is not a square modulo p, so no y exists for it. A
    // Legendre symbol of -1 means exactly that.
    while (legendre_symbol((no_root * no_root * no_root + 7) % p, p) != -1)
        ++no_root;
    const cpp_int gx = bytes_to_int(byte_span(SECP256K1_GENERATOR).subspan(1, 32));

    struct Case {
        const char* what;
        bytes sig;
        bytes digest;
    };
    const bytes any_digest = sha256(std::string_view("digest"));
    bytes one(32, 0);
    one.back() = 1;
    // Headers 31 and 32 take x = r, while 33 and 34 take x = r + n, which must stay below p. With
    // r = p - n the sum is p itself, the first value too large, and r + 5 goes beyond it. For the
    // last case header 31 selects an even y, which is the generator's own, so R is G.
    const Case cases[] = {
        {"r = 0", sig_of(31, 0, 1), any_digest},
        {"r = n", sig_of(31, n, 1), any_digest},
        {"s = 0", sig_of(31, 1, 0), any_digest},
        {"s = n", sig_of(31, 1, n), any_digest},
        {"x = r + n = p", sig_of(33, p - n, 1), any_digest},
        {"x = r + n > p", sig_of(34, p - n + 5, 1), any_digest},
        {"x with no square root", sig_of(31, no_root, 1), any_digest},
        // R = G, s = 1, e = 1: s·R − e·G is the point at infinity.
        {"result at infinity", sig_of(31, gx, 1), one},
    };
    const Address addr = Address::from_pubkey(bfh(G_COMPRESSED));
    EC_KEY key(SECRET_ONE);
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<ValueError>([&] { pubkey_from_signature(c.sig, c.digest); }),
                  "Bad signature")
            << c.what;
        // Here the digest comes from the message "x" and not from the case, so the infinity row is
        // refused because it leads to another key and not because of the point at infinity.
        EXPECT_FALSE(verify_message(addr, c.sig, to_bytes("x"))) << c.what;
        EXPECT_EQ(error_of<ValueError>([&] { key.verify_message(c.sig, to_bytes("x")); }),
                  "Bad signature")
            << c.what;
    }
}

// Runs the suite once for each backend and puts the backend's name into the test name.
INSTANTIATE_TEST_SUITE_P(Backends, KeysOnBackend, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace zelvar

namespace {

TEST(EcKeyMessages, EncryptToPublicKeyAndDecryptWithTheKey) {
    // 63 zeros and one digit make 64 hex digits, the 32 bytes a key needs; the secret here is 3.
    const zelvar::EC_KEY key(zelvar::bfh(std::string(63, '0') + "3"));
    const std::string text = "line one\nline two";
    // Encryption is a static function and takes just the recipient's public key. The secret comes
    // in on decryption, through the key object.
    std::string encrypted = zelvar::EC_KEY::encrypt_message(
        zelvar::byte_span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        key.GetPubKey(true));
    zelvar::bytes plain = key.decrypt_message(encrypted);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

    const zelvar::EC_KEY other(zelvar::bfh(std::string(63, '0') + "5"));
    // A different key must be detected and reported as an exception, so that a caller never
    // receives meaningless bytes as if they were the message.
    EXPECT_THROW(other.decrypt_message(encrypted), zelvar::InvalidPassword);
}

} // namespace
