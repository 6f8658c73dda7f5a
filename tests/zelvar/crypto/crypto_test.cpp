// AES with PKCS #7, password-encrypted text and "BIE1" messages. Every wrong password or key
// must surface as InvalidPassword; malformed messages give their own ordered errors.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zelvar/base/base64.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/crypto.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/secp256k1.h"

namespace zelvar {
namespace {

// Writes v big-endian into the last 8 of 32 bytes, so secret_of(3) is 31 zero bytes followed by
// 0x03. The curve tests use it for small secret scalars whose points are easy to work out by hand.
bytes secret_of(uint64_t v) {
    bytes out(32, 0);
    for (size_t i = 0; i < 8; ++i)
        out[31 - i] = uint8_t(v >> (8 * i));
    return out;
}

// The exception's message, and whether it was an InvalidPassword.
struct Failure {
    std::string message;
    bool invalid_password = false;
};

// Runs f and turns its exception into a value, so a test can compare type and message together.
// The InvalidPassword handler must stay ahead of the Error one, or a type that is also an Error
// would lose its flag. nullopt means f returned normally; any other exception type passes through
// and fails the test.
template <class F> std::optional<Failure> failure_of(F&& f) {
    try {
        f();
    } catch (const InvalidPassword& e) {
        return Failure{e.what(), true};
    } catch (const Error& e) {
        return Failure{e.what(), false};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Padding and AES

// A long draw is filled to its end (the kernel may hand out less than asked per call) and no
// two draws repeat; an empty draw is no failure.
TEST(SecureRandom, FillsEveryByteOfLongDraws) {
    // 1 MiB is checked as 256 blocks of 4096 bytes, so a draw that stops early shows up at the
    // offset of the first untouched block.
    constexpr size_t kSize = 1 << 20, kBlock = 4096;
    std::vector<uint8_t> a(kSize, 0), b(kSize, 0);
    ASSERT_TRUE(draw_secure_random(a.data(), a.size()));
    system_random().fill(b);
    const std::vector<uint8_t> zeros(kBlock, 0);
    // Both buffers start zeroed, so a block of a that was never written is still all zeros. Random
    // data matching zeros or the other draw over 4096 bytes has a chance of 2^-32768, so these
    // checks do not fail by luck.
    for (size_t at = 0; at < kSize; at += kBlock) {
        EXPECT_NE(0, std::memcmp(a.data() + at, zeros.data(), kBlock)) << at;
        EXPECT_NE(0, std::memcmp(a.data() + at, b.data() + at, kBlock)) << at;
    }
    EXPECT_TRUE(draw_secure_random(nullptr, 0));
}

TEST(Pkcs7, AppendFillsUpToTheNextWholeBlock) {
    // The lengths sit on both sides of the block edges.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u}) {
        const bytes padded = append_PKCS7_padding(bytes(len, 0xaa));
        // Padding is added even when the input already fills its blocks: 15 bytes get 1, 17 get
        // 15, and 0, 16 or 32 get a full 16. Without that extra block, stripping could not tell
        // data from padding.
        const size_t pad = 16 - len % 16;
        ASSERT_EQ(padded.size(), len + pad);
        for (size_t i = len; i < padded.size(); ++i)
            EXPECT_EQ(padded[i], pad);
        EXPECT_EQ(strip_PKCS7_padding(padded), bytes(len, 0xaa));
    }
}

TEST(Pkcs7, StripRefusesBadPadding) {
    // Builds size bytes that end in tail, with zeros before it. The tail must not be longer than
    // size, since the subtraction is unsigned.
    auto with_tail = [](std::initializer_list<uint8_t> tail, size_t size = 16) {
        bytes b(size - tail.size(), 0x00);
        b.insert(b.end(), tail);
        return b;
    };
    // The last byte states the padding length and must lie in 1 to 16. The 15- and 17-byte inputs
    // end in a plausible 1, so only the length check can refuse them. Tail {3, 2} claims two bytes
    // of 2 but finds a 3, and {3, 4, 4, 4} claims four bytes of 4 but the first is 3. A zero is
    // not too large, so it counts as inconsistent.
    const std::pair<bytes, std::string> cases[] = {
        {bytes(), "invalid length"},
        {bytes(15, 1), "invalid length"},
        {bytes(17, 1), "invalid length"},
        {with_tail({17}), "invalid padding byte (large)"},
        {with_tail({0xff}, 32), "invalid padding byte (large)"},
        {with_tail({0}), "invalid padding byte (inconsistent)"},
        {with_tail({3, 2}), "invalid padding byte (inconsistent)"},
        {with_tail({3, 4, 4, 4}), "invalid padding byte (inconsistent)"},
    };
    for (const auto& [data, message] : cases) {
        try {
            strip_PKCS7_padding(data);
            ADD_FAILURE() << bh2u(data);
        } catch (const InvalidPadding& e) {
            EXPECT_EQ(e.what(), message) << bh2u(data);
        }
    }
    // 16 is the largest legal padding byte: a block made only of padding strips to nothing.
    EXPECT_EQ(strip_PKCS7_padding(bytes(16, 16)), bytes());
}

// NIST SP 800-38A F.2.1 and F.2.5: our ciphertext is theirs plus one block of padding.
TEST(Aes, CbcMatchesNistVectors) {
    const bytes iv = bfh("000102030405060708090a0b0c0d0e0f");
    const bytes plain = bfh("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The first key is 16 bytes (AES-128), the second 32 bytes (AES-256); IV and plaintext are
    // shared.
    const std::pair<std::string, std::string> cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& [key_hex, ct_hex] : cases) {
        const bytes key = bfh(key_hex);
        const bytes ct = aes_encrypt_with_iv(key, iv, plain);
        ASSERT_EQ(ct.size(), plain.size() + 16);
        // The plaintext is exactly four blocks, so 64 of the 80 ciphertext bytes can be compared
        // with the vector. The fifth block is our padding and is checked only through the
        // decryption below.
        EXPECT_EQ(bh2u(byte_span(ct).first(64)), ct_hex);
        EXPECT_EQ(aes_decrypt_with_iv(key, iv, ct), plain);
    }
}

TEST(Aes, ArgumentSizes) {
    const bytes iv(16, 0), msg = to_bytes("x");
    // 24 bytes would be a legal AES-192 key, yet it is refused: only 16 and 32 are accepted.
    for (size_t bad : {0u, 15u, 24u, 33u})
        EXPECT_THROW(aes_encrypt_with_iv(bytes(bad, 1), iv, msg), ValueError) << bad;
    EXPECT_THROW(aes_encrypt_with_iv(bytes(16, 1), bytes(15, 0), msg), ValueError);
    // The ciphertext is one whole block, so the key size is the only fault. A key of the wrong
    // size is a caller's mistake and gives ValueError, not InvalidPassword.
    EXPECT_THROW(aes_decrypt_with_iv(bytes(24, 1), iv, bytes(16, 0)), ValueError);
}

TEST(Aes, UndecryptableCiphertextIsAWrongPassword) {
    const bytes key(32, 7), iv(16, 1);
    const bytes ct = aes_encrypt_with_iv(key, iv, to_bytes("some secret seed words"));
    bytes wrong_key = key;
    // A wrong key is noticed only through the padding, and random bytes end in valid padding about
    // once in 256 tries. Key, IV and text are fixed, so the result is the same on each run; after
    // changing one of them, check that this case still throws.
    wrong_key[0] ^= 1;
    EXPECT_THROW(aes_decrypt_with_iv(wrong_key, iv, ct), InvalidPassword);
    EXPECT_THROW(aes_decrypt_with_iv(key, iv, byte_span(ct).first(ct.size() - 1)), InvalidPassword);
    EXPECT_THROW(aes_decrypt_with_iv(key, iv, bytes()), InvalidPassword);
    // 15 bytes cannot even hold the 16-byte IV that comes first.
    EXPECT_THROW(DecodeAES_bytes(key, bytes(15, 0)), InvalidPassword);
    EXPECT_THROW(DecodeAES_base64(key, "QUI"), InvalidPassword);
}

TEST(Aes, EncodeCarriesAFreshIv) {
    const bytes key(16, 3);
    const bytes msg = to_bytes("message");
    const bytes a = EncodeAES_bytes(key, msg), b = EncodeAES_bytes(key, msg);
    // 16 bytes of IV plus the 7-byte message padded to one block.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(DecodeAES_bytes(key, a), msg);
    EXPECT_EQ(DecodeAES_base64(key, EncodeAES_base64(key, msg)), msg);
}

// ---------------------------------------------------------------------------------------------
// Password-encrypted text

TEST(PwEncode, IndependentCrossCheck) {
    EXPECT_EQ(pw_decode("AARVFaKNMprTAEdSIU4GR8GKt/OnOkX+b7OdW3dLO/B=", "secret"),
              "caf\xc3\xa9 seed");
}

TEST(PwEncode, AbsentAndEmptyPasswords) {
    EXPECT_EQ(pw_encode("plain", std::nullopt), "plain");
    EXPECT_EQ(pw_encode("plain", ""), "plain");
    EXPECT_EQ(pw_decode("plain", std::nullopt), "plain");
    // Decoding takes an empty password as a key.
    EXPECT_THROW(pw_decode("plain", ""), InvalidPassword);
    // pw_encode leaves text alone for an empty password, so this ciphertext is built by hand, with
    // the hash of the password as the AES key.
    const std::string enc = EncodeAES_base64(Hash(std::string_view("")), to_bytes("x"));
    EXPECT_EQ(pw_decode(enc, ""), "x");
}

TEST(PwEncode, RoundTripsWithAFreshIv) {
    // The empty text still encrypts to a full block of padding, and the last text has two- and
    // four-byte UTF-8 sequences.
    const std::string texts[] = {"", "xprv9s21ZrQH143K", std::string(100, 'a'),
                                 "\xce\xbc\xce\xb1 \xf0\x9f\x92\xa9"};
    // The last password starts with a NUL byte. It is built from a count and a character because a
    // plain literal would end at the NUL, and it checks that passwords are handled by length.
    const std::string passwords[] = {"pw", "\xe2\x82\xac uro", std::string(1, '\0') + "x"};
    for (const auto& text : texts) {
        for (const auto& pw : passwords) {
            const std::string a = pw_encode(text, pw), b = pw_encode(text, pw);
            EXPECT_NE(a, b);
            EXPECT_EQ(pw_decode(a, pw), text);
            EXPECT_EQ(pw_decode(b, std::optional<std::string>(pw)), text);
        }
    }
}

TEST(PwEncode, EveryFailureIsInvalidPassword) {
    const std::string known = "AARVFaKNMprTAEdSIU4GR8GKt/OnOkX+b7OdW3dLO/B=";
    // Encrypted under the right key, so decryption and padding both succeed. 0xc3 opens a two-byte
    // UTF-8 sequence that 0x28 cannot continue, which leaves the text check as the only one to
    // fail.
    const bytes bad_utf8 = EncodeAES_bytes(Hash(std::string_view("pw")), bfh("c328ff"));
    const std::pair<std::string, std::string> cases[] = {
        {known, "Secret"},                       // wrong password
        {known, "secret "},                      // wrong password
        {known, ""},                             // wrong (empty) password
        {"QUI", "secret"},                       // bad Base64
        {known.substr(0, 20) + "=", "secret"},   // bad Base64 padding
        {base64_encode(bytes(16, 0)), "secret"}, // IV without ciphertext
        {base64_encode(bytes(40, 0)), "secret"}, // not whole blocks
        {base64_encode(bad_utf8), "pw"},         // decrypts, but not UTF-8
    };
    for (const auto& [text, pw] : cases) {
        // The init-captures are needed because C++17 does not let a lambda capture structured
        // bindings directly.
        auto f = failure_of([&text = text, &pw = pw] { pw_decode(text, pw); });
        ASSERT_TRUE(f) << text;
        EXPECT_TRUE(f->invalid_password) << text << ": " << f->message;
        // One message for all cases, so a caller cannot tell bad Base64 from a wrong password.
        EXPECT_EQ(f->message, "Incorrect password");
    }
}

// ---------------------------------------------------------------------------------------------
// "BIE1" messages: curve arithmetic, so on both backends.

using zelvar::test::fast_backend;

class CryptoBackends : public zelvar::test::BackendTest {};

// Made independently, with ephemeral secret 1, to the key of secret 3.
const char* const HELLO = "QklFMQJ5vmZ++dy7rFWgYpXOhwsHApv82y3OKNlZ8oFbFvgXmE3bRA1B6Dfw8nqjBd3Y"
                          "gqbA+u17Or5tp0TwWmW1N1m6Mbl6dVhEOqcDVp2sN5kPkw==";

TEST_P(CryptoBackends, IndependentCrossCheck) {
    const EC_KEY key(secret_of(3));
    const bytes raw = base64_decode(HELLO);
    // 4 magic bytes, a 33-byte compressed ephemeral key, one 16-byte block for the padded "hello"
    // and a 32-byte tag make 85, which is also the shortest possible message.
    EXPECT_EQ(raw.size(), 85u);
    EXPECT_EQ(decrypt_message(HELLO, key), to_bytes("hello"));
    EXPECT_EQ(decrypt_message(HELLO, secret_of(3)), to_bytes("hello"));
    // The ephemeral key is 1·G.
    EXPECT_EQ(bytes(raw.begin() + 4, raw.begin() + 37), encode_point(SECP256K1_GENERATOR, true));
}

TEST_P(CryptoBackends, RoundTripsToEveryKeyForm) {
    const EC_KEY key(bfh("c28a9f80738f770d527803a566cf6fc3edf6cea586c4fc4a5223a5ad797e1ac3"));
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
        const bytes msg(len, uint8_t(len));
        const std::string forms[] = {
            encrypt_message(msg, key.GetPubKey(true)),
            encrypt_message(msg, key.GetPubKey(false)),
            encrypt_message(msg, key.get_public_key(true)),
            encrypt_message(msg, key.get_public_key(false)),
        };
        for (const auto& text : forms) {
            const bytes raw = base64_decode(text);
            // The 85 bytes already include one block, and each full 16 bytes of text adds another:
            // 15 gives 85, 16 and 17 give 101, 100 gives 181. The form of the recipient's key must
            // not change the size.
            EXPECT_EQ(raw.size(), 85 + len / 16 * 16) << len;
            EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "BIE1");
            EXPECT_EQ(decrypt_message(text, key), msg) << len;
        }
        // A fresh ephemeral key each time.
        EXPECT_NE(forms[0], encrypt_message(msg, key.GetPubKey(true)));
    }
}

TEST_P(CryptoBackends, WrappedTextDecrypts) {
    const EC_KEY key(secret_of(3));
    std::string text(HELLO), wrapped;
    // Puts CR, LF and a space after each 20 characters, and after the last piece too, so
    // whitespace must be skipped both inside and at the end.
    for (size_t i = 0; i < text.size(); i += 20)
        wrapped += text.substr(i, 20) + "\r\n ";
    EXPECT_EQ(decrypt_message(wrapped, key), to_bytes("hello"));
}

TEST_P(CryptoBackends, InvalidRecipientKeys) {
    bytes off_curve = encode_point(SECP256K1_GENERATOR, false);
    // Changing the last byte of y keeps the length and prefix valid, so only the curve equation
    // can reject the point.
    off_curve.back() ^= 1;
    bytes bad_prefix = encode_point(SECP256K1_GENERATOR, true);
    bad_prefix[0] = 0x05;
    // A well-formed compressed key whose x is 2^256 - 1, above the field prime.
    const bytes x_too_large = bfh("02" + std::string(64, 'f'));
    const bytes cases[] = {bytes(), bytes(33, 0), off_curve, bad_prefix, x_too_large};
    for (const auto& pubkey : cases) {
        try {
            encrypt_message(to_bytes("m"), byte_span(pubkey));
            ADD_FAILURE() << bh2u(pubkey);
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "invalid pubkey");
        }
    }
    // Not hex at all, hex for a lone prefix byte, and 65 digits where a compressed key needs 66.
    for (const char* hex : {"zz", "02",
                            "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16"
                            "f8179"}) {
        try {
            encrypt_message(to_bytes("m"), std::string_view(hex));
            ADD_FAILURE() << hex;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "invalid pubkey");
        }
    }
}

TEST_P(CryptoBackends, DecryptionFailsInOrder) {
    const EC_KEY key(secret_of(3));
    const bytes good = base64_decode(HELLO);
    // Each edit starts from a new copy of the good message, so changes do not add up between
    // cases.
    auto edit = [&](auto change) {
        bytes b = good;
        change(b);
        return base64_encode(b);
    };
    const std::string short84 = edit([](bytes& b) { b.pop_back(); });
    const std::string bad_magic = edit([](bytes& b) { b[3] = '2'; });
    const std::string bad_point = edit([](bytes& b) { b[4] = 0x05; });
    const std::string off_curve = edit([](bytes& b) {
        // x = p - 1 has no point on the curve.
        b[4] = 0x02;
        std::copy(SECP256K1_FIELD_PRIME.begin(), SECP256K1_FIELD_PRIME.end(), b.begin() + 5);
        // The last byte of the prime is 0x2f, so subtracting 1 needs no borrow. The x is in range,
        // which leaves the missing curve point as the reason for refusal.
        b[36] -= 1;
    });
    const std::string flipped_tag = edit([](bytes& b) { b.back() ^= 0x01; });
    // Offset 40 is inside the encrypted block, which spans 37 to 52. The tag covers it, so the
    // change is caught as a tag mismatch before padding matters.
    const std::string flipped_body = edit([](bytes& b) { b[40] ^= 0x80; });
    const std::string short_bad_magic = edit([](bytes& b) {
        b.pop_back();
        b[0] = 'X';
    });
    const std::string bad_magic_and_point = edit([](bytes& b) {
        b[0] = 'X';
        b[4] = 0x07;
    });

    struct Case {
        std::string text;
        std::string message;
        bool invalid_password;
        const EC_KEY* key;
    };
    const EC_KEY other(secret_of(4));
    // The rows follow the order of the checks: Base64, length, magic, ephemeral key, tag. The
    // first four report what is malformed; from the tag on, damage and a wrong key look alike and
    // give InvalidPassword. Empty text is valid Base64 for zero bytes, so it fails on length.
    const Case cases[] = {
        {std::string(HELLO).substr(0, 20) + "=" + std::string(HELLO).substr(20),
         "invalid ciphertext: incorrect padding", false, &key},
        {"QUI", "invalid ciphertext: incorrect padding", false, &key},
        {short84, "invalid ciphertext: length", false, &key},
        {"", "invalid ciphertext: length", false, &key},
        {bad_magic, "invalid ciphertext: invalid magic bytes", false, &key},
        {bad_point, "invalid ciphertext: invalid ephemeral pubkey", false, &key},
        {off_curve, "invalid ciphertext: invalid ephemeral pubkey", false, &key},
        {flipped_tag, "Incorrect password", true, &key},
        {flipped_body, "Incorrect password", true, &key},
        {HELLO, "Incorrect password", true, &other},
        // Two faults at once: the earlier check reports.
        {short_bad_magic, "invalid ciphertext: length", false, &key},
        {bad_magic_and_point, "invalid ciphertext: invalid magic bytes", false, &key},
    };
    for (const auto& c : cases) {
        auto f = failure_of([&] { decrypt_message(c.text, *c.key); });
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->message, c.message) << c.text;
        EXPECT_EQ(f->invalid_password, c.invalid_password) << c.text;
    }
}

TEST_P(CryptoBackends, MessageWithAValidTagButBadPaddingIsAWrongKey) {
    // Only the key holder can make such a message; it must still not leak a padding error.
    const EC_KEY key(secret_of(3));
    const bytes eph_secret = secret_of(5);
    const EcPoint eph = ecc().pubkey_create(eph_secret);
    // The sender's side of the key agreement: 5 times the recipient's 3·G is 15·G, the same point
    // the recipient gets as 3 times 5·G.
    const OptPoint shared = ecc().point_mul(key.pubkey(), eph_secret);
    bytes ser = encode_point(*shared, true);
    bytes k(64);
    unsigned int n = 0;
    // The second 32 bytes of this SHA-512 key the tag below. The first 32 stay unused, because the
    // body is not really encrypted here.
    ASSERT_EQ(EVP_Digest(ser.data(), ser.size(), k.data(), &n, EVP_sha512(), nullptr), 1);
    (void)n;
    // A block that decrypts to random bytes: almost surely bad padding.
    bytes body = to_bytes("BIE1");
    const bytes eph_ser = encode_point(eph, true);
    body.insert(body.end(), eph_ser.begin(), eph_ser.end());
    // Exactly one block, so the finished message has the minimum 85 bytes and passes the length
    // check.
    body.insert(body.end(), 16, 0x5a);
    bytes mac(32);
    unsigned int len = 0;
    // Computed before the tag is appended, over magic, ephemeral key and body together.
    ASSERT_TRUE(HMAC(EVP_sha256(), k.data() + 32, 32, body.data(), body.size(), mac.data(), &len));
    body.insert(body.end(), mac.begin(), mac.end());
    EXPECT_THROW(decrypt_message(base64_encode(body), key), InvalidPassword);
}

// Each TEST_P above runs once per backend name. The name also becomes the test's suffix, so it
// must be unique and hold only letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Backends, CryptoBackends, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace zelvar
