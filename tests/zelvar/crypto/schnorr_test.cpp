// Schnorr and blind Schnorr signatures: the published vectors, the exact argument errors, the
// deterministic nonce, and single use of the blind signer, on both curve backends.

#include <atomic>
#include <functional>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/schnorr.h"
#include "zelvar/crypto/secp256k1.h"

namespace zelvar {
namespace {

using boost::multiprecision::cpp_int;

// The curve constants as big-endian byte strings, so that they can be passed where a key, an s or
// an R.x is expected and land exactly on the first value out of range.
const bytes ORDER(SECP256K1_ORDER.begin(), SECP256K1_ORDER.end());
const bytes FIELD_PRIME(SECP256K1_FIELD_PRIME.begin(), SECP256K1_FIELD_PRIME.end());
// The two trailing spaces are part of the tag: they bring it to the 16 bytes that the nonce
// function requires. Trimming them would change each tagged nonce.
const bytes TAG = to_bytes("Schnorr+SHA256  ");

using zelvar::test::fast_backend;

// The active backend is shared by the whole process, so a test that installs one has to put the
// default back, or later tests would run on whatever was left. Without the fast backend the
// default is the OpenSSL one.
void restore_default_backend() {
    auto fast = fast_backend();
    set_ecc_backend(fast ? fast : make_openssl_backend());
}

// Seeded so that a failure can be repeated.
bytes random_secret(std::mt19937_64& rng) {
    // Draws again until the 32 bytes are a usable private key, instead of reducing them, so
    // callers never have to handle a refused key. Each retry advances the caller's generator,
    // which keeps the sequence repeatable for a given seed.
    for (;;) {
        bytes s(32);
        for (auto& b : s)
            b = uint8_t(rng());
        if (is_valid_secret(s))
            return s;
    }
}

bytes random_bytes(std::mt19937_64& rng, size_t n) {
    bytes out(n);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

// Works on the backend that is active at the time of the call, so in tests that switch backends
// its place among the set_ecc_backend calls matters. The result has 33 bytes when compressed and
// 65 otherwise.
bytes pubkey_of(byte_span secret, bool compressed = true) {
    return encode_point(ecc().pubkey_create(secret), compressed);
}

bytes concat(byte_span a, byte_span b) {
    bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The message of a thrown zelvar::Error, or "" when nothing was thrown.
template <class F> std::string error_of(F&& f) {
    // Catches zelvar::Error and what derives from it; another exception type passes through and
    // fails the calling test. Since "" means that nothing was thrown, a comparison with a
    // non-empty message also proves that there was an error.
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Every test of this fixture runs on both backends, installed as the active one.

class SchnorrTest : public ::testing::TestWithParam<std::string> {
  protected:
    // A skip raised here keeps the test body from running, but GoogleTest still calls TearDown, so
    // the default backend is restored on that path too.
    void SetUp() override {
        if (GetParam() == "openssl") {
            set_ecc_backend(make_openssl_backend());
        } else {
            auto fast = fast_backend();
            if (!fast)
                GTEST_SKIP() << "libsecp256k1 not available";
            set_ecc_backend(fast);
        }
    }
    void TearDown() override { restore_default_backend(); }
    // Answers from the parameter and not from the active backend, so tests can use it as the
    // independent expectation for what the backend reports and for the wording of its errors.
    bool fast() const { return GetParam() == "libsecp256k1"; }
};

TEST_P(SchnorrTest, ReportsFastPathsWithTheFastBackend) {
    EXPECT_EQ(schnorr::has_fast_sign(), fast());
    EXPECT_EQ(schnorr::has_fast_verify(), fast());
}

TEST_P(SchnorrTest, VerificationVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "schnorr.json");
    // The exact count keeps a truncated vector file from passing through a loop that runs too few
    // times or not at all.
    ASSERT_EQ(v.at("vectors").size(), 13u);
    for (const auto& row : v.at("vectors")) {
        SCOPED_TRACE("vector " + row.at("id").get<std::string>());
        bytes pubkey = bfh(row.at("pubkey").get<std::string>());
        bytes message = bfh(row.at("message").get<std::string>());
        bytes sig = bfh(row.at("signature").get<std::string>());
        bool expected = row.at("expected_valid").get<bool>();
        // Vectors that are expected to be invalid must fail with false and not with an exception.
        // Their keys therefore have to be real points, which the dereference of parse_point below
        // relies on as well.
        EXPECT_EQ(schnorr::verify(pubkey, sig, message), expected);
        // The uncompressed form of the same key gives the same answer.
        bytes uncompressed = encode_point(*ecc().parse_point(pubkey), false);
        EXPECT_EQ(schnorr::verify(uncompressed, sig, message), expected);
    }
}

TEST_P(SchnorrTest, SigningVectors) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "schnorr_sign.json");
    ASSERT_EQ(v.at("vectors").size(), 4u);
    for (const auto& row : v.at("vectors")) {
        SCOPED_TRACE(row.at("key").get<std::string>());
        bytes secret = bfh(row.at("privkey").get<std::string>());
        bytes message_hash = bfh(row.at("message_hash").get<std::string>());
        // Ties the readable text to the hash that gets signed, so a mistake in the vector itself
        // stops here and is not mistaken for a signing error.
        ASSERT_EQ(Hash(row.at("message_text").get<std::string>()), message_hash);
        bytes sig = schnorr::sign(secret, message_hash);
        EXPECT_EQ(bh2u(sig), row.at("signature").get<std::string>());
        // The vector's own length selects the encoding: 66 hex digits are 33 bytes, the compressed
        // form, and any other length asks for the uncompressed one.
        EXPECT_EQ(bh2u(pubkey_of(secret, row.at("pubkey").get<std::string>().size() == 66)),
                  row.at("pubkey").get<std::string>());
        EXPECT_TRUE(schnorr::verify(pubkey_of(secret, true), sig, message_hash));
        EXPECT_TRUE(schnorr::verify(pubkey_of(secret, false), sig, message_hash));
    }
}

TEST_P(SchnorrTest, RandomSignaturesVerifyAndEveryFlipBreaksThem) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 8; ++round) {
        bytes secret = random_secret(rng), msg = random_bytes(rng, 32);
        bytes sig = schnorr::sign(secret, msg);
        ASSERT_EQ(sig.size(), 64u);
        // Signing takes no outside randomness: the nonce is derived from the key and the message,
        // so the same input has to give the same 64 bytes.
        EXPECT_EQ(schnorr::sign(secret, msg), sig) << "deterministic";
        bytes pub = pubkey_of(secret), pub65 = pubkey_of(secret, false);
        ASSERT_TRUE(schnorr::verify(pub, sig, msg));
        ASSERT_TRUE(schnorr::verify(pub65, sig, msg));
        // R.y is a residue by construction, so the signature's R.x must be on the curve.
        EXPECT_TRUE(point_from_x(byte_span(sig).first(32), false));

        // One bit of every byte of the message, R.x and s, at a position that moves on.
        for (size_t i = 0; i < 96; ++i) {
            // Index i runs over 32 message bytes followed by 64 signature bytes, and fresh copies
            // keep each flip separate. In round 3, i = 40 gives bit (40 + 3) % 8 = 3, so s[8], a
            // byte of R.x, is changed by 0x08.
            bytes m = msg, s = sig;
            uint8_t bit = uint8_t(1u << ((i + round) % 8));
            (i < 32 ? m[i] : s[i - 32]) ^= bit;
            EXPECT_FALSE(schnorr::verify(pub, s, m)) << "flip in byte " << i;
        }
        // Another key does not verify it.
        EXPECT_FALSE(schnorr::verify(pubkey_of(random_secret(rng)), sig, msg));
    }
}

TEST_P(SchnorrTest, OutOfRangeAndZeroScalars) {
    std::mt19937_64 rng(11);
    bytes secret = random_secret(rng), msg = random_bytes(rng, 32);
    bytes pub = pubkey_of(secret);
    bytes sig = schnorr::sign(secret, msg);
    // This is a view into sig, not a copy, so sig must stay alive and unchanged for as long as r
    // is used below.
    const byte_span r = byte_span(sig).first(32);

    // s = n is refused rather than reduced.
    EXPECT_FALSE(schnorr::verify(pub, concat(r, ORDER), msg));
    // s = 0 leaves R = -e × P, which does not match.
    EXPECT_FALSE(schnorr::verify(pub, concat(r, bytes(32, 0)), msg));
    // r = 0 and r = p are never the x of a valid R.
    EXPECT_FALSE(schnorr::verify(pub, concat(bytes(32, 0), byte_span(sig).subspan(32)), msg));
    EXPECT_FALSE(schnorr::verify(pub, concat(FIELD_PRIME, byte_span(sig).subspan(32)), msg));
    // Everything zero.
    EXPECT_FALSE(schnorr::verify(pub, bytes(64, 0), bytes(32, 0)));
}

// Wrong lengths are reported per argument, while a key of the right length with an unusable value
// gives "could not sign". Where several arguments are wrong at once, the cases fix which is
// reported: the private key before the message in sign, and the public key first in verify.
TEST_P(SchnorrTest, ArgumentErrors) {
    const bytes key32(32, 1), msg32(32, 2), sig64(64, 3);
    const bytes pub = pubkey_of(key32);
    const std::string privkey_len = "privkey must be a bytes object of length 32";
    const std::string msg_len = "message_hash must be a bytes object of length 32";
    const std::string pub_len = "pubkey must be a bytes object of either length 33 or 65";
    const std::string sig_len = "signature must be a bytes object of length 64";
    // The calls are stored and run later in the loop. They capture the locals above by reference,
    // which works because the loop ends before those locals do.
    struct Case {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { schnorr::sign(bytes(31, 1), msg32); }, privkey_len},
        {[&] { schnorr::sign(bytes(33, 1), msg32); }, privkey_len},
        {[&] { schnorr::sign(key32, bytes(0)); }, msg_len},
        {[&] { schnorr::sign(key32, bytes(64, 2)); }, msg_len},
        {[&] { schnorr::sign(bytes(1), bytes(1)); }, privkey_len},
        {[&] { schnorr::sign(bytes(32, 0), msg32); }, "could not sign"},
        {[&] { schnorr::sign(ORDER, msg32); }, "could not sign"},
        {[&] { schnorr::sign(bytes(32, 0xff), msg32); }, "could not sign"},
        {[&] { schnorr::verify(bytes(32, 2), sig64, msg32); }, pub_len},
        {[&] { schnorr::verify(bytes(34, 2), sig64, msg32); }, pub_len},
        {[&] { schnorr::verify(bytes(64, 4), sig64, msg32); }, pub_len},
        {[&] { schnorr::verify(pub, bytes(63), msg32); }, sig_len},
        {[&] { schnorr::verify(pub, bytes(65), msg32); }, sig_len},
        {[&] { schnorr::verify(pub, sig64, bytes(31)); }, msg_len},
        {[&] { schnorr::verify(bytes(1), bytes(1), bytes(1)); }, pub_len},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached when the call returned normally. The failure is not fatal, so the remaining
            // cases still run and one run shows each wrong message.
            ADD_FAILURE() << "no error, expected " << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_P(SchnorrTest, PublicKeysThatDoNotDecode) {
    // The wording depends on which backend parses the key, so callers that match on the text have
    // to know both forms. The three keys below have a correct length and therefore get past the
    // length check to the parser.
    const std::string message = fast() ? "pubkey could not be parsed by the secp256k1 library"
                                       : "pubkey could not be parsed";
    const bytes sig(64, 3), msg(32, 2);
    bytes off_curve(33, 0);
    off_curve[0] = 0x02;
    off_curve[32] = 5; // x = 5: 125 + 7 has no square root mod p
    // The x coordinate stays that of a real key and only the prefix is wrong, which separates this
    // case from the one where x is not on the curve.
    bytes bad_prefix = pubkey_of(bytes(32, 1));
    bad_prefix[0] = 0x05;
    // A well-formed hybrid key: both coordinates follow a prefix of 0x06 or 0x07 that carries the
    // parity of Y, taken from the last byte. The point itself is good, so the refusal has to come
    // from the prefix.
    bytes hybrid = pubkey_of(bytes(32, 1), false);
    hybrid[0] = 0x06 | (hybrid[64] & 1);
    for (const bytes& key : {off_curve, bad_prefix, hybrid}) {
        SCOPED_TRACE(bh2u(key));
        try {
            schnorr::verify(key, sig, msg);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Blind signatures

TEST_P(SchnorrTest, BlindRoundsGiveOrdinarySignatures) {
    std::mt19937_64 rng(13);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        bytes secret = random_secret(rng), msg = random_bytes(rng, 32);
        // Alternate the key's encoding: the requester takes either.
        bytes pub = pubkey_of(secret, round % 2 == 0);

        // The exchange has a fixed order. The signer first commits to a nonce point R, the
        // requester blinds it and derives the challenge e, the signer answers e with s, and
        // finalize unblinds s into R.x followed by s. The signer does not get to see msg or the
        // finished signature.
        schnorr::BlindSigner signer;
        ASSERT_EQ(signer.get_R().size(), 33u);
        schnorr::BlindSignatureRequest request(pub, signer.get_R(), msg);
        bytes e = request.get_request();
        ASSERT_EQ(e.size(), 32u);
        bytes s = signer.sign(secret, e);
        ASSERT_EQ(s.size(), 32u);
        bytes sig = request.finalize(s);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(schnorr::verify(pub, sig, msg));
        // Uses the encoding that the request was not built with: an even round requests with 33
        // bytes and checks here with 65. The signature must not depend on how the key was written.
        EXPECT_TRUE(schnorr::verify(pubkey_of(secret, round % 2 != 0), sig, msg));
        // The signer's nonce point is blinded: the signature's R differs from the one it sent.
        EXPECT_NE(bytes(sig.begin(), sig.begin() + 32),
                  bytes(signer.get_R().begin() + 1, signer.get_R().end()));
        // Finalising again gives the same signature.
        EXPECT_EQ(request.finalize(s), sig);
    }
}

TEST_P(SchnorrTest, BlindRequestsAreRandomised) {
    bytes secret(32, 9), msg(32, 8);
    schnorr::BlindSigner signer;
    // Both requests use the same key, R and message, so a difference between their challenges can
    // come only from the random blinding inside each request. Equal challenges would let a signer
    // link requests.
    schnorr::BlindSignatureRequest one(pubkey_of(secret), signer.get_R(), msg);
    schnorr::BlindSignatureRequest two(pubkey_of(secret), signer.get_R(), msg);
    EXPECT_NE(one.get_request(), two.get_request());
    EXPECT_NE(schnorr::BlindSigner().get_R(), signer.get_R());
}

TEST_P(SchnorrTest, WrongBlindAnswerIsRefused) {
    bytes secret(32, 5), msg(32, 6);
    bytes pub = pubkey_of(secret);
    schnorr::BlindSigner signer;
    schnorr::BlindSignatureRequest request(pub, signer.get_R(), msg);
    bytes s = signer.sign(secret, request.get_request());
    bytes wrong = s;
    // Changes a single bit of s, so the answer keeps its length and only the final verification
    // can notice it.
    wrong[31] ^= 1;
    EXPECT_EQ(error_of([&] { request.finalize(wrong); }), "Blind signature verification failed.");
    // Signed with another key.
    schnorr::BlindSigner other;
    schnorr::BlindSignatureRequest request2(pub, other.get_R(), msg);
    // The answer is well formed and fits its challenge, but belongs to key 4 while the request was
    // built for key 5. The requester finds out by verifying the finished signature against its own
    // public key.
    bytes s2 = other.sign(bytes(32, 4), request2.get_request());
    EXPECT_EQ(error_of([&] { request2.finalize(s2); }), "Blind signature verification failed.");
    // Without the check the unverified signature is handed back as it is.
    bytes unchecked = request.finalize(wrong, false);
    EXPECT_FALSE(schnorr::verify(pub, unchecked, msg));
    // A refused answer does not use up the request: the right s still gives a valid signature
    // after the failed and unchecked calls above.
    EXPECT_TRUE(schnorr::verify(pub, request.finalize(s, false), msg));
}

TEST_P(SchnorrTest, BlindSignerAnswersOnce) {
    bytes secret(32, 7), msg(32, 1);
    schnorr::BlindSigner signer;
    schnorr::BlindSignatureRequest request(pubkey_of(secret), signer.get_R(), msg);
    // A malformed call does not spend the nonce.
    EXPECT_THROW(signer.sign(bytes(31, 7), request.get_request()), ValueError);
    EXPECT_THROW(signer.sign(secret, bytes(33)), ValueError);
    // This key has the right length but the value zero, so the value must be checked before the
    // nonce is marked as used. Otherwise the good call below would already be the second one.
    EXPECT_THROW(signer.sign(bytes(32, 0), request.get_request()), ValueError);
    bytes s = signer.sign(secret, request.get_request());
    EXPECT_NO_THROW(request.finalize(s));
    EXPECT_EQ(error_of([&] { signer.sign(secret, request.get_request()); }),
              "Attempted to sign twice!");
    // A different challenge is the case that matters most. With s = k + e × x, two answers under
    // the same k give s1 - s2 = (e1 - e2) × x, from which the private key x can be solved. The
    // same rule covers a repeated challenge, tested just above.
    EXPECT_EQ(error_of([&] { signer.sign(secret, bytes(32, 3)); }), "Attempted to sign twice!");
}

TEST_P(SchnorrTest, RacingSignersGetOneAnswer) {
    bytes secret(32, 3), msg(32, 4);
    bytes pub = pubkey_of(secret);
    // One round could pass by luck if the threads happened to run one after the other, so the race
    // is repeated with a new signer each time.
    for (int round = 0; round < 20; ++round) {
        schnorr::BlindSigner signer;
        schnorr::BlindSignatureRequest request(pub, signer.get_R(), msg);
        const bytes e = request.get_request();
        std::atomic<int> answered{0}, refused{0};
        bytes answers[2];
        // Neither thread goes on until both have arrived, which brings the two sign calls as close
        // together as possible. Without it the first thread could finish before the second has
        // started.
        std::latch start(2);
        auto body = [&](int i) {
            start.arrive_and_wait();
            try {
                // Each thread writes its own slot, so the array needs no lock, and the joins below
                // order these writes before the reads. The counters are atomic because both
                // threads may reach them.
                answers[i] = signer.sign(secret, e);
                ++answered;
            } catch (const Error& err) {
                // An Error with other text is counted on neither side, so the totals below come
                // out wrong and the test fails. An exception of another type would leave the
                // thread and end the process.
                if (std::string(err.what()) == "Attempted to sign twice!")
                    ++refused;
            }
        };
        std::thread t0(body, 0), t1(body, 1);
        t0.join();
        t1.join();
        ASSERT_EQ(answered.load(), 1);
        ASSERT_EQ(refused.load(), 1);
        // The loser's slot is still empty, which shows whose answer to use. Finalising it proves
        // that the race did not damage the one answer given.
        EXPECT_NO_THROW(request.finalize(answers[0].empty() ? answers[1] : answers[0]));
    }
}

TEST_P(SchnorrTest, BlindRequestArgumentErrors) {
    // The suffix follows the argument's name, so the same text serves R and the public key. The
    // two differ on wrong lengths: 32 bytes as R count as unparsable, while 32 bytes as the public
    // key get the message about lengths 33 or 65.
    const std::string suffix =
        fast() ? " could not be parsed by the secp256k1 library" : " could not be parsed";
    bytes pub = pubkey_of(bytes(32, 2)), msg(32, 1);
    bytes R = schnorr::BlindSigner().get_R();
    // A compressed encoding of x = 5, which no curve point has. It has the right length, so it
    // gets as far as the parser in both argument positions.
    bytes bad_point(33, 0);
    bad_point[0] = 0x02;
    bad_point[32] = 5;
    EXPECT_EQ(error_of([&] { schnorr::BlindSignatureRequest(pub, bad_point, msg); }), "R" + suffix);
    EXPECT_EQ(error_of([&] { schnorr::BlindSignatureRequest(pub, bytes(32, 2), msg); }),
              "R" + suffix);
    EXPECT_EQ(error_of([&] { schnorr::BlindSignatureRequest(bad_point, R, msg); }),
              "pubkey" + suffix);
    EXPECT_EQ(error_of([&] { schnorr::BlindSignatureRequest(bytes(32, 2), R, msg); }),
              "pubkey must be a bytes object of either length 33 or 65");
    EXPECT_EQ(error_of([&] { schnorr::BlindSignatureRequest(pub, R, bytes(31)); }),
              "message_hash must be a bytes object of length 32");
    schnorr::BlindSignatureRequest request(pub, R, msg);
    EXPECT_THROW(request.finalize(bytes(31)), ValueError);
}

// Names each instance after its backend instead of a number, so the output reads
// Backends/SchnorrTest.SigningVectors/openssl. GoogleTest needs these names to be unique.
INSTANTIATE_TEST_SUITE_P(Backends, SchnorrTest, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Both backends side by side

class SchnorrBothBackends : public ::testing::Test {
  protected:
    // Gets both backends ready without installing either; the test switches between them itself.
    // Without libsecp256k1 there is nothing to compare, so the test is skipped.
    void SetUp() override {
        fast = fast_backend();
        if (!fast)
            GTEST_SKIP() << "libsecp256k1 not available";
        generic = make_openssl_backend();
    }
    void TearDown() override { restore_default_backend(); }
    std::shared_ptr<const EccBackend> fast, generic;
};

TEST_F(SchnorrBothBackends, IdenticalSignaturesThatVerifyAcross) {
    std::mt19937_64 rng(17);
    for (int i = 0; i < 25; ++i) {
        bytes secret = random_secret(rng), msg = random_bytes(rng, 32);
        set_ecc_backend(fast);
        bytes sig = schnorr::sign(secret, msg);
        set_ecc_backend(generic);
        // Equality of the bytes is stricter than verifying across backends. It holds only if both
        // derive the same nonce and make the same choice of sign for R.
        EXPECT_EQ(schnorr::sign(secret, msg), sig) << bh2u(secret) << " " << bh2u(msg);
        EXPECT_TRUE(schnorr::verify(pubkey_of(secret), sig, msg));
        // A blind signature assembled on one backend verifies on the other.
        schnorr::BlindSigner signer;
        schnorr::BlindSignatureRequest request(pubkey_of(secret), signer.get_R(), msg);
        // Switches in the middle of the exchange: signer and request were created on the generic
        // backend and are completed on the fast one. Whatever they keep between the steps must
        // therefore work with either.
        set_ecc_backend(fast);
        bytes blind = request.finalize(signer.sign(secret, request.get_request()));
        set_ecc_backend(generic);
        EXPECT_TRUE(schnorr::verify(pubkey_of(secret, false), blind, msg));
    }
}

// ---------------------------------------------------------------------------------------------
// Number theory and the nonce

TEST(SchnorrJacobi, Table) {
    // The small moduli include composite ones, where 1 does not imply a square: (2 | 15) = (2 | 3)
    // × (2 | 5) = (-1) × (-1) = 1. A common factor gives 0, as in (6 | 9), and negative or
    // unreduced numerators count by their residue, so (30 | 7) equals (2 | 7).
    struct Case {
        cpp_int a, n;
        int expected;
    } cases[] = {
        {2, 7, 1},   {3, 7, -1}, {0, 7, 0},  {2, 15, 1},  {1001, 9907, -1}, {6, 9, 0},  {1, 3, 1},
        {-1, 7, -1}, {-1, 5, 1}, {30, 7, 1}, {19, 45, 1}, {8, 21, -1},      {5, 21, 1}, {3, 3, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schnorr::jacobi(c.a, c.n), c.expected) << "(" << c.a << " | " << c.n << ")";

    // Agrees with Euler's criterion on the field prime, for reduced numbers and for numbers
    // up to 2^256, and with the group order as modulus.
    cpp_int p, n;
    import_bits(p, FIELD_PRIME.begin(), FIELD_PRIME.end());
    import_bits(n, SECP256K1_ORDER.begin(), SECP256K1_ORDER.end());
    std::mt19937_64 rng(19);
    for (int i = 0; i < 200; ++i) {
        cpp_int a;
        bytes r = random_bytes(rng, 32);
        import_bits(a, r.begin(), r.end());
        // The Jacobi function gets the number as drawn and has to reduce it itself, while the
        // reference gets it reduced. For a prime modulus the Jacobi and Legendre symbols are the
        // same, which makes the comparison valid.
        EXPECT_EQ(schnorr::jacobi(a, p), legendre_symbol(a % p, p)) << a;
        EXPECT_EQ(schnorr::jacobi(a % p, p), legendre_symbol(a % p, p)) << a;
        EXPECT_EQ(schnorr::jacobi(a, n), legendre_symbol(a % n, n)) << a;
    }
    // The edges around each modulus: 0 and m give 0, and 1 and m + 1 give 1. m - 1 stands for -1,
    // which is a non-residue for p, since p % 4 is 3, but a residue for n, since n % 4 is 1. The
    // last value is the largest that fits 32 bytes.
    for (const cpp_int& m : {p, n})
        for (const cpp_int& a :
             std::vector<cpp_int>{0, 1, m - 1, m, m + 1, (cpp_int(1) << 256) - 1})
            EXPECT_EQ(schnorr::jacobi(a, m), legendre_symbol(a % m, m)) << a;
}

TEST(SchnorrJacobi, RefusesEvenOrSmallModuli) {
    // The symbol is defined for positive odd moduli. The modulus 1 is refused here as well,
    // although mathematically its symbol would be 1, so callers cannot rely on that case.
    for (int n : {0, 1, 2, 4, 10, -3})
        EXPECT_THROW(schnorr::jacobi(1, n), ValueError) << n;
}

TEST(SchnorrNonce, MatchesTheLibraryNonceFunction) {
    auto lib = secp256k1::library();
    if (!lib || !lib->nonce_function_rfc6979)
        GTEST_SKIP() << "libsecp256k1 not available";
    std::mt19937_64 rng(23);
    for (int i = 0; i < 20; ++i) {
        bytes secret = random_secret(rng), msg = random_bytes(rng, 32);
        bytes extra = random_bytes(rng, 32);
        // The four combinations of tag and extra data. Both inputs are optional and are hashed
        // together with key and message, so each combination must lead to its own nonce stream.
        struct Variant {
            bytes algo16, ndata;
        } variants[] = {{{}, {}}, {TAG, {}}, {{}, extra}, {TAG, extra}};
        for (const auto& v : variants) {
            uint8_t expected[32];
            // An absent input has to be a null pointer, because the C function reads 16 or 32
            // bytes from a pointer that is not null. The cast is needed since its data parameter
            // is not const, and the last argument asks for the first candidate.
            ASSERT_EQ(lib->nonce_function_rfc6979(
                          expected, msg.data(), secret.data(),
                          v.algo16.empty() ? nullptr : v.algo16.data(),
                          v.ndata.empty() ? nullptr : const_cast<uint8_t*>(v.ndata.data()), 0),
                      1);
            // The first candidate can be compared directly: the group order is so close to 2^256
            // that a candidate above it has a chance of about 1 in 2^128.
            Scalar32 k = schnorr::nonce_function_rfc6979(ORDER, secret, msg, v.algo16, v.ndata);
            EXPECT_EQ(bh2u(k), bh2u(byte_span(expected, 32)))
                << v.algo16.size() << " " << v.ndata.size();
        }
    }
}

TEST(SchnorrNonce, UntaggedNonceIsTheEcdsaNonce) {
    // The backends' ECDSA uses the same construction without tag: r = (k × G).x mod n.
    auto generic = make_openssl_backend();
    std::mt19937_64 rng(29);
    for (int i = 0; i < 10; ++i) {
        bytes secret = random_secret(rng), digest = random_bytes(rng, 32);
        Scalar32 k = schnorr::nonce_function_rfc6979(ORDER, secret, digest);
        EcPoint kG = generic->pubkey_create(k);
        CompactSig sig = generic->ecdsa_sign(digest, secret);
        cpp_int x, n, r;
        // Skips the prefix byte of the encoded point; the next 32 bytes are its x coordinate. In
        // the compact signature r comes first, without a prefix.
        import_bits(x, kG.begin() + 1, kG.begin() + 33);
        import_bits(n, ORDER.begin(), ORDER.end());
        import_bits(r, sig.begin(), sig.begin() + 32);
        // x is a field element and can exceed n, since the field prime is larger than the group
        // order, so it is reduced before comparing. A signer that negates s to keep it low leaves
        // r unchanged, so this holds either way.
        EXPECT_EQ(x % n, r);
    }
}

TEST(SchnorrNonce, RetriesBelowASmallerOrder) {
    // With an order just above 2^255 about half of the candidates are refused, so the retry
    // step runs. The library's nonce function gives the candidates in turn (its attempt
    // counter), the first one in range is the nonce.
    auto lib = secp256k1::library();
    if (!lib || !lib->nonce_function_rfc6979)
        GTEST_SKIP() << "libsecp256k1 not available";
    // The bytes spell 2^255 + 1, so a uniform 256-bit candidate falls below it about every second
    // time.
    bytes order(32, 0);
    order[0] = 0x80;
    order[31] = 0x01;
    std::mt19937_64 rng(31);
    int retried = 0;
    for (int i = 0; i < 16; ++i) {
        bytes secret = random_secret(rng), msg = random_bytes(rng, 32);
        bytes expected(32);
        for (unsigned attempt = 0;; ++attempt) {
            ASSERT_EQ(lib->nonce_function_rfc6979(expected.data(), msg.data(), secret.data(),
                                                  TAG.data(), nullptr, attempt),
                      1);
            // For big-endian numbers of equal length, lexicographic order is numeric order, so
            // this asks whether the candidate is below the order. A candidate equal to the order
            // is refused as well.
            if (std::lexicographical_compare(expected.begin(), expected.end(), order.begin(),
                                             order.end())) {
                // Adds one for each input whose first candidate was refused, however many attempts
                // followed.
                retried += attempt > 0;
                break;
            }
        }
        Scalar32 k = schnorr::nonce_function_rfc6979(order, secret, msg, TAG);
        EXPECT_EQ(bh2u(k), bh2u(expected));
    }
    // Guards the test itself: if each first candidate were in range, the retry step would not have
    // run and the comparisons above would prove nothing about it. The fixed seed makes the outcome
    // the same on each run.
    EXPECT_GT(retried, 0);
}

TEST(SchnorrNonce, ArgumentErrors) {
    const bytes key(32, 1), msg(32, 2);
    EXPECT_THROW(schnorr::nonce_function_rfc6979(bytes(31, 0xff), key, msg), ValueError);
    // This order has 32 bytes but a small value, 0x0101…01, and is refused too, whereas 2^255 + 1
    // is accepted in the test above. A low order would make retries very frequent.
    EXPECT_THROW(schnorr::nonce_function_rfc6979(bytes(32, 0x01), key, msg), ValueError);
    EXPECT_THROW(schnorr::nonce_function_rfc6979(ORDER, bytes(31, 1), msg), ValueError);
    EXPECT_THROW(schnorr::nonce_function_rfc6979(ORDER, key, bytes(33, 1)), ValueError);
    // The tag and the extra data are either left out or given at full length, 16 and 32 bytes; one
    // byte less is an error and is not padded.
    EXPECT_THROW(schnorr::nonce_function_rfc6979(ORDER, key, msg, bytes(15, 1)), ValueError);
    EXPECT_THROW(schnorr::nonce_function_rfc6979(ORDER, key, msg, TAG, bytes(31, 1)), ValueError);
}

} // namespace
} // namespace zelvar
