/*
 * Checks the RSA key code by using OpenSSL as the reference. One generated key is written out as
 * PEM text and as raw numbers; the tests parse the text, sign with the result and compare it byte
 * for byte with OpenSSL's signatures. Malformed files, bad signatures, unpaired key numbers and
 * data too long for the key must each fail in a set way. The last parts sign from several threads
 * with one shared key and feed broken random sources to the self-test.
 */
#include "zelvar/network/rsakey.h"

#include <thread>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/fixtures/test_certs.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/crypto/hash.h"
#include "zelvar/network/x509.h"

namespace zelvar {
namespace {

using test::error_of;

// One 2048-bit key made by OpenSSL for the whole suite, in both file forms and as its numbers.
struct OpenSSLKey {
    // Owned by the struct and freed in its destructor; the tests share the one instance held by
    // openssl_key().
    EVP_PKEY* key = nullptr;
    std::string pkcs8;
    std::string pkcs1;
    // In the order n, e, d, p, q, the two CRT exponents and the coefficient. parse_private_key
    // returns the same order, so whole arrays can be compared, and the first two numbers are
    // enough for a public key.
    std::array<cpp_int, 8> numbers;

    OpenSSLKey() {
        key = EVP_RSA_gen(2048);
        // This call writes PKCS#8, and with a null cipher the text is unencrypted.
        pkcs8 = write([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        });
        pkcs1 = write([&](BIO* bio) {
            // The "type-specific" structure selects the older RSAPrivateKey form, which the plain
            // PEM writer above does not produce.
            OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM",
                                                                  "type-specific", nullptr);
            const int ok = OSSL_ENCODER_to_bio(enc, bio);
            OSSL_ENCODER_CTX_free(enc);
            return ok;
        });
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                               OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        for (size_t i = 0; i < numbers.size(); ++i) {
            // Starting from null makes OpenSSL allocate the number, so each round has to free its
            // own.
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(key, names[i], &bn);
            // BN_bn2bin writes big-endian bytes with no padding, so the buffer is exactly
            // BN_num_bytes long.
            bytes b(size_t(BN_num_bytes(bn)));
            BN_bn2bin(bn, b.data());
            BN_free(bn);
            numbers[i] = bytes_to_int(b);
        }
    }
    ~OpenSSLKey() { EVP_PKEY_free(key); }

    // Runs f on a memory BIO and returns the text; f must return 1 for success. The data pointer
    // belongs to the BIO, so the string is copied out before the BIO is freed.
    template <class F> static std::string write(F f) {
        BIO* bio = BIO_new(BIO_s_mem());
        EXPECT_EQ(f(bio), 1);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, size_t(n));
        BIO_free(bio);
        return out;
    }

    // OpenSSL's own PKCS#1 v1.5 signature of the message under the given hash.
    bytes sign(const EVP_MD* md, std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key), 1);
        // The first call has no output buffer and only reports the length; the second one signs
        // into a buffer of that size.
        EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, text_span(message).data(), message.size()), 1);
        bytes sig(len);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, text_span(message).data(), message.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

// A function-local static is built on first use and once only, even with several threads, so the
// slow key generation is paid for a single time.
const OpenSSLKey& openssl_key() {
    static const OpenSSLKey key;
    return key;
}

bytes concat(const bytes& a, const bytes& b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(RSAKeyFile, ParsesBothFormsToOpenSSLsNumbers) {
    const OpenSSLKey& k = openssl_key();
    EXPECT_EQ(parse_private_key(k.pkcs8), k.numbers);
    EXPECT_EQ(parse_private_key(k.pkcs1), k.numbers);
    // Makes sure the encoder really gave the PKCS#1 form; otherwise both checks above could be
    // reading the same format.
    EXPECT_NE(k.pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
}

TEST(RSAKeyFile, Errors) {
    const OpenSSLKey& k = openssl_key();
    // The version INTEGER's content byte follows "30 82 LL LL 02 01" in both forms.
    auto patched_version = [](const std::string& pem, const char* name) {
        bytes der = dePem(pem, name);
        // Bytes 0 to 3 are the SEQUENCE tag and its length, 4 and 5 the INTEGER tag and its length
        // of one, so index 6 is the version itself. The three-byte length form holds because a
        // 2048-bit key takes more than 255 bytes but fewer than 65536.
        der[6] = 1;
        return pem_encode(der, name);
    };
    test::CertOptions ec;
    ec.key = test::KeyKind::ec;
    const std::pair<std::string, std::string> cases[] = {
        {test::make_cert(ec).key_pem, "Unrecognized AlgorithmIdentifier"},
        {patched_version(k.pkcs8, "PRIVATE KEY"), "Unrecognized PKCS8 version"},
        {patched_version(k.pkcs1, "RSA PRIVATE KEY"), "Unrecognized RSAPrivateKey version"},
        {"no key in here", "Not a PEM private key file"},
        {test::make_cert().cert_pem, "Not a PEM private key file"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(error_of<SyntaxError>([&text = text] { parse_private_key(text); }), error)
            << error;
}

TEST(RSA, SignMatchesOpenSSLAndVerifies) {
    const OpenSSLKey& k = openssl_key();
    const RSAKey key(parse_private_key(k.pkcs8));
    EXPECT_TRUE(key.hasPrivateKey());
    EXPECT_EQ(key.byte_length(), 256u);
    const std::string message = "payment request";
    // What gets signed is the hash's DER prefix followed by the digest; sign() adds the padding
    // but does no hashing. PKCS#1 v1.5 padding has no random part, so the result must equal
    // OpenSSL's exactly.
    const bytes info = concat(PREFIX_RSA_SHA256, sha256(message));
    const bytes expected = k.sign(EVP_sha256(), message);
    // Blinding changes the pair on every signature, never the signature.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(key.sign(info), expected) << i;

    const RSAKey pub(k.numbers[0], k.numbers[1]);
    EXPECT_FALSE(pub.hasPrivateKey());
    EXPECT_TRUE(pub.verify(expected, info));
    bytes flipped = expected;
    flipped[100] ^= 0x08;
    const bytes shorter(expected.begin() + 1, expected.end());
    // A signature read as a number must be below n. The modulus itself and 256 bytes of 0xff have
    // the right length but lie outside that range, so they test the range check and not the length
    // check.
    const bytes modulus = int_to_bytes(k.numbers[0]);
    const bytes all_ones(256, 0xff);
    for (const auto& [what, sig] :
         {std::pair{"flipped bit", flipped}, std::pair{"one byte short", shorter},
          std::pair{"equal to n", modulus}, std::pair{"above n", all_ones}})
        EXPECT_FALSE(pub.verify(sig, info)) << what;
    EXPECT_FALSE(pub.verify(expected, concat(info, {0})));
    // Data longer than k − 3 leaves no room for the padding: false, not a wrapped length.
    EXPECT_FALSE(pub.verify(expected, bytes(254, 1)));
    // Here k is 256, so at most 253 bytes fit and 254 is the first length to fail. Where verify
    // returns false, sign throws, and it also throws when the key has no private part.
    EXPECT_THROW(key.sign(bytes(254, 1)), ValueError);
    EXPECT_THROW(pub.sign(info), ValueError);
}

TEST(RSA, HashAndVerifyAcceptsBothSha1Forms) {
    const OpenSSLKey& k = openssl_key();
    const RSAKey key(parse_private_key(k.pkcs1));
    const std::string message = "record set";
    const bytes digest = sha1(to_bytes(message));
    // hashAndVerify takes the raw message and hashes it itself. It accepts either SHA-1 prefix, so
    // the same digest is signed once under each.
    EXPECT_TRUE(key.hashAndVerify(key.sign(concat(PREFIX_RSA_SHA1, digest)), to_bytes(message)));
    EXPECT_TRUE(
        key.hashAndVerify(key.sign(concat(PREFIX_RSA_SHA1_NO_NULL, digest)), to_bytes(message)));
    EXPECT_TRUE(key.hashAndVerify(k.sign(EVP_sha1(), message), to_bytes(message)));
    EXPECT_FALSE(key.hashAndVerify(k.sign(EVP_sha1(), message), to_bytes("other")));
    // A correct signature by the same key over the same message, refused because its prefix and
    // digest are SHA-256.
    EXPECT_FALSE(
        key.hashAndVerify(key.sign(concat(PREFIX_RSA_SHA256, sha256(message))), to_bytes(message)));
}

TEST(RSA, KeyNumbersMustBePaired) {
    // The modulus and the public exponent must both be zero or both be nonzero. The empty key is
    // allowed, and its verify returns false without throwing.
    EXPECT_THROW(RSAKey(5, 0), ValueError);
    EXPECT_THROW(RSAKey(0, 3), ValueError);
    EXPECT_NO_THROW(RSAKey(0, 0));
    EXPECT_FALSE(RSAKey().verify(bytes{}, bytes{}));
}

// Concurrent signers each take their own blinding pair (clean under the thread sanitizer).
TEST(RSA, ConcurrentSigning) {
    const OpenSSLKey& k = openssl_key();
    const RSAKey key(parse_private_key(k.pkcs8));
    const bytes info = concat(PREFIX_RSA_SHA256, sha256("concurrent"));
    const bytes expected = k.sign(EVP_sha256(), "concurrent");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads make five signatures each with the same const key. Mismatches are counted in an
    // atomic and judged once, after the joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (key.sign(info) != expected)
                    ++wrong;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A source that writes the bytes a function gives, or fails.
class FakeRandom : public RandomSource {
  public:
    // A null function makes a source whose fill() throws. Otherwise the function gets the index
    // within the current buffer, which restarts at 0 on each call, so repeated fills of one size
    // give the same bytes.
    explicit FakeRandom(std::function<uint8_t(size_t)> byte) : byte_(std::move(byte)) {}
    void fill(std::span<uint8_t> out) override {
        if (!byte_)
            throw Error("no random bytes");
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = byte_(i);
    }

  private:
    std::function<uint8_t(size_t)> byte_;
};

TEST(RandomSelfTest, RefusesABrokenSource) {
    // With no argument the self-test checks the default source, which has to pass.
    EXPECT_TRUE(random_source_passes_self_test());
    FakeRandom zeros([](size_t) { return uint8_t(0); });
    // Repeats 0 to 15, so unlike the zeros it has varied bytes and a check for one constant value
    // would not catch it.
    FakeRandom pattern([](size_t i) { return uint8_t(i % 16); });
    FakeRandom failing(nullptr);
    // The failing source throws from fill(), and the self-test must turn that into false: an
    // exception that escaped would fail this test.
    for (auto [what, source] : {std::pair{"zeros", &zeros}, std::pair{"a pattern", &pattern},
                                std::pair{"a failing source", &failing}})
        EXPECT_FALSE(random_source_passes_self_test(*source)) << what;
}

} // namespace
} // namespace zelvar
