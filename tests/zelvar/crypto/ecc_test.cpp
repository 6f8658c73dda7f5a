// The curve backends: both must give the same bytes for every operation, refuse the same
// malformed input, and the run-time loader must fall back cleanly.

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/test_support.h"
#include "zelvar/base/util.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/secp256k1.h"

namespace zelvar {
namespace {

using boost::multiprecision::cpp_int;

// The tests index this uncompressed form directly: byte 0 is the prefix, bytes 1 to 32 hold x and
// bytes 33 to 64 hold y, both big-endian.
const EcPoint G = SECP256K1_GENERATOR;

// Right-aligns the decoded bytes, so "01" becomes 31 zero bytes followed by 0x01. The input must
// decode to at most 32 bytes, since the copy starts at end minus size.
Scalar32 scalar(const std::string& hex) {
    bytes b = bfh(hex);
    Scalar32 out{};
    std::copy(b.begin(), b.end(), out.end() - b.size());
    return out;
}

// Big-endian, with the low byte of v at index 31: 1234 is 0x04d2, so out[30] is 0x04 and out[31]
// is 0xd2. A literal 0 selects this overload because an integer conversion ranks above building a
// std::string from a null pointer.
Scalar32 scalar(uint64_t v) {
    Scalar32 out{};
    for (size_t i = 0; i < 8; ++i)
        out[31 - i] = uint8_t(v >> (8 * i));
    return out;
}

// import_bits reads the most significant byte first by default, which matches the big-endian
// scalars and coordinates.
cpp_int to_int(byte_span b) {
    cpp_int v = 0;
    import_bits(v, b.begin(), b.end());
    return v;
}

// Takes v by value because the loop shifts it away, filling from the last byte back. Just the low
// 256 bits survive, so callers must stay below 2^256; N + 1 and N + 3 do, as n lies about 2^128
// below that limit.
Scalar32 from_int(cpp_int v) {
    Scalar32 out{};
    for (size_t i = 32; i-- > 0;) {
        out[i] = uint8_t(v & 0xff);
        v >>= 8;
    }
    return out;
}

// Unbounded integers, so N + 1 and r + N really exceed the order instead of wrapping, which is
// what the out-of-range tests need.
const cpp_int N = to_int(SECP256K1_ORDER);
const cpp_int P = to_int(SECP256K1_FIELD_PRIME);

// Gives failures a readable text. Two absent points compare equal as "infinity", and no hex string
// can equal that word.
std::string hex(const OptPoint& p) { return p ? bh2u(*p) : std::string("infinity"); }

using zelvar::test::fast_backend;

// Seeded so that a failure can be repeated.
Scalar32 random_secret(std::mt19937_64& rng) {
    for (;;) {
        Scalar32 s;
        for (auto& b : s)
            b = uint8_t(rng());
        // Draws again on a refusal instead of reducing, so whatever leaves here can be passed to
        // pubkey_create or ecdsa_sign without a ValueError.
        if (is_valid_secret(s))
            return s;
    }
}

// ---------------------------------------------------------------------------------------------
// Every test of this fixture runs on both backends, installed as the active one.

class EccBackendTest : public zelvar::test::BackendTest {};

// Checks both the backend object and the global query, so a fixture that failed to install its
// backend would show up here and not as a puzzling pass elsewhere.
TEST_P(EccBackendTest, ReportsItself) {
    EXPECT_EQ(be().name(), GetParam());
    EXPECT_EQ(is_using_fast_ecc(), GetParam() == "libsecp256k1");
}

TEST_P(EccBackendTest, PublicKeysOfKnownSecrets) {
    // Secret 1 must return the generator itself, which ties pubkey_create to the same 65-byte
    // layout as G.
    EXPECT_EQ(be().pubkey_create(scalar(1)), G);
    EXPECT_EQ(bh2u(encode_point(be().pubkey_create(scalar(2)))),
              "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
    EXPECT_EQ(bh2u(encode_point(be().pubkey_create(scalar(3)))),
              "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9");
    // (n-1)·G = -G: same x, y = p - Gy.
    EcPoint minus_g = be().pubkey_create(from_int(N - 1));
    // The first 33 bytes cover the prefix and x. The prefix of an uncompressed point does not
    // depend on the parity of y, so it is equal for a point and its negative.
    EXPECT_TRUE(std::equal(G.begin(), G.begin() + 33, minus_g.begin()));
    EXPECT_EQ(to_int(byte_span(minus_g).subspan(33)), P - to_int(byte_span(G).subspan(33)));
}

TEST_P(EccBackendTest, PublicKeyRefusesSecretsOutOfRange) {
    for (const Scalar32& bad : {scalar(0), SECP256K1_ORDER, from_int(N + 1)})
        EXPECT_THROW(be().pubkey_create(bad), ValueError) << bh2u(bad);
    // The value 1 would be in range, but a secret has to be 32 bytes long; it is not padded the
    // way a point_mul scalar is.
    EXPECT_THROW(be().pubkey_create(bfh("01")), ValueError);
}

TEST_P(EccBackendTest, PointMultiplication) {
    // Using 2G as a second base keeps the checks below from passing through a shortcut that works
    // for the generator alone: (n + 3) times 2G must be 6G.
    EcPoint two_g = be().pubkey_create(scalar(2));
    EXPECT_EQ(be().point_mul(G, scalar(2)), two_g);
    // n·P, zero and the point at infinity all give infinity.
    EXPECT_EQ(be().point_mul(G, SECP256K1_ORDER), std::nullopt);
    EXPECT_EQ(be().point_mul(two_g, SECP256K1_ORDER), std::nullopt);
    EXPECT_EQ(be().point_mul(G, scalar(0)), std::nullopt);
    EXPECT_EQ(be().point_mul(std::nullopt, scalar(5)), std::nullopt);
    // The scalar is reduced mod n, whatever its length.
    EXPECT_EQ(be().point_mul(two_g, from_int(N + 3)), be().pubkey_create(scalar(6)));
    // Five leading zero bytes make a 37-byte scalar, so the length goes past 32 while the value
    // stays n + 3.
    bytes long_scalar = bfh("0000000000" + bh2u(from_int(N + 3)));
    EXPECT_EQ(be().point_mul(two_g, long_scalar), be().pubkey_create(scalar(6)));
    bytes wide = bfh("01" + bh2u(scalar(0))); // 2^256 = 2^256 - n (mod n)
    EXPECT_EQ(be().point_mul(G, wide), be().pubkey_create(from_int((cpp_int(1) << 256) - N)));
    // A scalar shorter than 32 bytes is read as a plain number, here 7.
    EXPECT_EQ(be().point_mul(G, bfh("07")), be().pubkey_create(scalar(7)));
}

TEST_P(EccBackendTest, PointAddition) {
    EcPoint two_g = be().pubkey_create(scalar(2));
    EcPoint minus_g = be().pubkey_create(from_int(N - 1));
    // Equal operands need the tangent formula, because the slope through two distinct points would
    // divide by x2 - x1 = 0.
    EXPECT_EQ(be().point_add(G, G), two_g); // doubling
    EXPECT_EQ(be().point_add(G, two_g), be().pubkey_create(scalar(3)));
    // Opposite points share x and sum to infinity, which is reported as nullopt, the same value an
    // invalid point gives.
    EXPECT_EQ(be().point_add(G, minus_g), std::nullopt);
    EXPECT_EQ(be().point_add(std::nullopt, G), G);
    EXPECT_EQ(be().point_add(G, std::nullopt), G);
    EXPECT_EQ(be().point_add(std::nullopt, std::nullopt), std::nullopt);
}

TEST_P(EccBackendTest, PointsOffTheCurveGiveTheInvalidResult) {
    EcPoint off = G;
    // Flips the lowest bit of y while x stays, so the pair no longer satisfies the curve equation.
    off[64] ^= 1;
    EcPoint hybrid = G;
    hybrid[0] = 0x06; // hybrid form with even y: both libraries would accept it
    for (const EcPoint& bad : {off, hybrid}) {
        EXPECT_EQ(be().point_mul(bad, scalar(2)), std::nullopt) << bh2u(bad);
        EXPECT_EQ(be().point_add(bad, G), std::nullopt) << bh2u(bad);
        // Adding to infinity could simply hand back the other operand; this makes sure that
        // operand is validated first.
        EXPECT_EQ(be().point_add(std::nullopt, bad), std::nullopt) << bh2u(bad);
        EXPECT_EQ(be().pubkey_tweak_add(bad, scalar(1)), std::nullopt) << bh2u(bad);
        // Digest 9 is signed with secret 1, whose public key is G. The hybrid key carries G's own
        // coordinates, so verification would succeed if its prefix were accepted. A bad key yields
        // false, not an exception.
        EXPECT_FALSE(be().ecdsa_verify(be().ecdsa_sign(scalar(9), scalar(1)), scalar(9), bad));
    }
}

TEST_P(EccBackendTest, ParsePointEncodings) {
    bytes compressed = encode_point(G);
    EXPECT_EQ(bh2u(compressed),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(be().parse_point(compressed), G);
    EXPECT_EQ(be().parse_point(G), G);
    EcPoint minus_g = be().pubkey_create(from_int(N - 1));
    // Gy is even and p is odd, so p - Gy is odd and the compressed prefix becomes 0x03.
    EXPECT_EQ(encode_point(minus_g)[0], 0x03);
    EXPECT_EQ(be().parse_point(encode_point(minus_g)), minus_g);

    bytes hybrid(G.begin(), G.end());
    hybrid[0] = 0x06;
    bytes hybrid_odd = hybrid;
    hybrid_odd[0] = 0x07;
    // Prefix and length have to agree: here 0x04 heads 33 bytes, and further down 0x02 heads 65.
    bytes short_04(compressed);
    short_04[0] = 0x04;
    bytes long_02(G.begin(), G.end());
    long_02[0] = 0x02;
    bytes off(G.begin(), G.end());
    off[64] ^= 1;
    bytes x_no_root = bfh("02" + bh2u(scalar(5))); // 5³ + 7 is not a square mod p
    // An x equal to p is refused as it stands and not reduced to 0, so a point has one accepted x
    // encoding.
    bytes x_too_big = bfh("02" + bh2u(SECP256K1_FIELD_PRIME));
    for (const bytes& bad : {hybrid, hybrid_odd, short_04, long_02, off, x_no_root, x_too_big,
                             bytes{}, bytes{0x00}, bfh("05" + bh2u(scalar(1)))})
        EXPECT_EQ(be().parse_point(bad), std::nullopt) << bh2u(bad);
}

// The flag asks for the odd y when true. Both values are tried on the same x, so the two results
// must be G and its negative.
TEST_P(EccBackendTest, PointFromX) {
    Scalar32 gx;
    std::copy(G.begin() + 1, G.begin() + 33, gx.begin());
    EXPECT_EQ(point_from_x(gx, false), G); // Gy is even
    EXPECT_EQ(point_from_x(gx, true), be().pubkey_create(from_int(N - 1)));
    EXPECT_EQ(point_from_x(scalar(5), false), std::nullopt);
    EXPECT_EQ(point_from_x(SECP256K1_FIELD_PRIME, false), std::nullopt);
    // A short x is refused, not padded to 32 bytes.
    EXPECT_EQ(point_from_x(bfh("01"), false), std::nullopt);
}

// Published RFC 6979 signatures over secp256k1 with SHA-256, in low-S form.
struct Rfc6979Case {
    // Hex that scalar() pads to 32 bytes; the digest goes through bfh() unpadded and so must be
    // written in full. The signature is r followed by s, 64 hex digits each.
    const char* secret;
    const char* digest;
    const char* sig;
};
const Rfc6979Case RFC6979_CASES[] = {
    {"01", "a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e", // "Satoshi Nakamoto"
     "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
     "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
    {"01", "7d1833f54854ac51659521afcd0ec6dca2ce2351429614bfa28a756b1b3c637f",
     "8600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b"
     "547fe64427496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
};

TEST_P(EccBackendTest, SignsWithRfc6979Nonces) {
    for (const auto& c : RFC6979_CASES) {
        CompactSig sig = be().ecdsa_sign(bfh(c.digest), scalar(c.secret));
        EXPECT_EQ(bh2u(sig), c.sig) << c.digest;
        // Signing again must repeat the bytes, since the nonce is derived from the secret and
        // digest. A random nonce would still give signatures that verify, so verification alone
        // would miss it.
        EXPECT_EQ(be().ecdsa_sign(bfh(c.digest), scalar(c.secret)), sig) << "not deterministic";
    }
}

TEST_P(EccBackendTest, SignRefusesBadArguments) {
    // The digest is well formed, so the two range checks on the secret can fail for no other
    // reason.
    Scalar32 digest = scalar(1234);
    EXPECT_THROW(be().ecdsa_sign(digest, scalar(0)), ValueError);
    EXPECT_THROW(be().ecdsa_sign(digest, SECP256K1_ORDER), ValueError);
    // Both arguments need 32 bytes. Signing throws on a wrong length, whereas ecdsa_verify returns
    // false for a short digest.
    EXPECT_THROW(be().ecdsa_sign(bfh("00"), scalar(1)), ValueError);
    EXPECT_THROW(be().ecdsa_sign(digest, bfh("01")), ValueError);
}

TEST_P(EccBackendTest, SignaturesAreLowSAndVerify) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 40; ++i) {
        Scalar32 secret = random_secret(rng), digest = random_secret(rng);
        if (i == 0)
            digest.fill(0xff); // a digest above n is reduced, not refused
        EcPoint pub = be().pubkey_create(secret);
        CompactSig sig = be().ecdsa_sign(digest, secret);
        // n is odd, so N / 2 rounds down to (n - 1) / 2, the largest s that counts as low. Of s
        // and n - s exactly one passes.
        EXPECT_LE(to_int(byte_span(sig).subspan(32)), N / 2);
        EXPECT_TRUE(be().ecdsa_verify(sig, digest, pub));
        // ecdsa_verify takes both the 64-byte compact form and DER, so each signature is checked
        // through both paths.
        EXPECT_TRUE(be().ecdsa_verify(encode_der_signature(sig), digest, pub));
        Scalar32 other = digest;
        other[31] ^= 1;
        EXPECT_FALSE(be().ecdsa_verify(sig, other, pub));
        // pub + G is the key of secret + 1, a valid point that did not sign. value() would throw
        // if the sum were infinity, which needs the secret n - 1.
        EXPECT_FALSE(be().ecdsa_verify(sig, digest, be().point_add(pub, G).value()));
    }
}

TEST_P(EccBackendTest, HighSVerifies) {
    Scalar32 secret = scalar(0xabcdef), digest = scalar("521931db25142daacace873a67d50040077fa70d"
                                                        "bf1ac20ece2a5171b9199e8a");
    EcPoint pub = be().pubkey_create(secret);
    CompactSig sig = be().ecdsa_sign(digest, secret);
    // If (r, s) satisfies the ECDSA equation, so does (r, n - s). Signing emits the low one, but
    // verification must take either, and a backend that insists on low s needs the value
    // normalized first.
    Scalar32 high_s = from_int(N - to_int(byte_span(sig).subspan(32)));
    CompactSig high = sig;
    std::copy(high_s.begin(), high_s.end(), high.begin() + 32);
    EXPECT_TRUE(be().ecdsa_verify(high, digest, pub));
    EXPECT_TRUE(be().ecdsa_verify(encode_der_signature(high), digest, pub));
}

TEST_P(EccBackendTest, VerifyRefusesOutOfRangeAndMalformed) {
    Scalar32 digest = scalar(77);
    EcPoint pub = be().pubkey_create(scalar(3));
    CompactSig good = be().ecdsa_sign(digest, scalar(3));
    // half 0 replaces r and half 1 replaces s. Each call starts from a fresh copy of the good
    // signature, so the failures below each come from a single changed half.
    auto with = [&](int half, const Scalar32& v) {
        CompactSig s = good;
        std::copy(v.begin(), v.end(), s.begin() + 32 * half);
        return s;
    };
    EXPECT_FALSE(be().ecdsa_verify(with(0, scalar(0)), digest, pub));
    EXPECT_FALSE(be().ecdsa_verify(with(1, scalar(0)), digest, pub));
    EXPECT_FALSE(be().ecdsa_verify(with(0, SECP256K1_ORDER), digest, pub));
    EXPECT_FALSE(be().ecdsa_verify(with(1, SECP256K1_ORDER), digest, pub));
    // r + n still names the same x mod n, but is not a valid r.
    cpp_int r = to_int(byte_span(good).subspan(0, 32));
    // r + n fits in 32 bytes just for r below 2^256 - n, a tiny share of the range. Without this
    // guard from_int would drop the carry and test an unrelated r.
    if (r + N < (cpp_int(1) << 256)) {
        EXPECT_FALSE(be().ecdsa_verify(with(0, from_int(r + N)), digest, pub));
    }
    // 63 bytes are too few for the compact form and do not parse as DER either; malformed
    // signatures give false, not an exception.
    EXPECT_FALSE(be().ecdsa_verify(byte_span(good).subspan(0, 63), digest, pub));
    EXPECT_FALSE(be().ecdsa_verify(bytes{}, digest, pub));
    EXPECT_FALSE(be().ecdsa_verify(good, bfh("00"), pub));
    bytes der = encode_der_signature(good);
    der.push_back(0x41); // a hash-type byte does not belong here
    EXPECT_FALSE(be().ecdsa_verify(der, digest, pub));
}

TEST_P(EccBackendTest, TweakAdd) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 20; ++i) {
        Scalar32 secret = random_secret(rng), tweak = random_secret(rng);
        auto sum = be().seckey_tweak_add(secret, tweak);
        // Asserted because the sum is dereferenced next. It would be absent if the two values
        // added up to n.
        ASSERT_TRUE(sum);
        // Recomputes the sum with plain big integers, so the expected value does not come from the
        // backend under test.
        EXPECT_EQ(*sum, from_int((to_int(secret) + to_int(tweak)) % N));
        // Tweaking the public key must match tweaking the secret: secret·G + tweak·G = (secret +
        // tweak)·G.
        EXPECT_EQ(be().pubkey_tweak_add(be().pubkey_create(secret), tweak),
                  be().pubkey_create(*sum));
    }
    // Zero is a valid tweak that changes nothing, although zero is not a valid secret.
    EXPECT_EQ(be().seckey_tweak_add(scalar(5), scalar(0)), scalar(5));
    EXPECT_EQ(be().pubkey_tweak_add(G, scalar(0)), G);
}

TEST_P(EccBackendTest, TweakAddRefusals) {
    // The secret is checked as given: n + 1 is not turned into 1.
    EXPECT_EQ(be().seckey_tweak_add(scalar(0), scalar(1)), std::nullopt);
    EXPECT_EQ(be().seckey_tweak_add(SECP256K1_ORDER, scalar(1)), std::nullopt);
    EXPECT_EQ(be().seckey_tweak_add(from_int(N + 1), scalar(1)), std::nullopt);
    // A tweak equal to n is refused and not reduced to 0, unlike a point_mul scalar, where n
    // counts as 0.
    EXPECT_EQ(be().seckey_tweak_add(scalar(1), SECP256K1_ORDER), std::nullopt);
    EXPECT_EQ(be().seckey_tweak_add(from_int(N - 1), scalar(1)), std::nullopt); // sum is 0
    EXPECT_EQ(be().pubkey_tweak_add(G, SECP256K1_ORDER), std::nullopt);
    EXPECT_EQ(be().pubkey_tweak_add(be().pubkey_create(from_int(N - 1)), scalar(1)),
              std::nullopt); // sum is infinity
    // A wrong length throws, while a 32-byte value out of range gives nullopt, so callers have to
    // handle both.
    EXPECT_THROW(be().seckey_tweak_add(bfh("01"), scalar(1)), ValueError);
    EXPECT_THROW(be().pubkey_tweak_add(G, bfh("01")), ValueError);
}

TEST_P(EccBackendTest, VerifiesPublishedDerSignatures) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "ecdsa_sign.json");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(v.at("ecdsa").empty());
    for (const auto& row : v.at("ecdsa")) {
        std::string key = row.at("key");
        auto pub = be().parse_point(bfh(row.at("pubkey").get<std::string>()));
        ASSERT_TRUE(pub) << key;
        // The second argument asks for the compressed form: 66 hex digits are 33 bytes, so the key
        // is encoded in the same form the row uses.
        EXPECT_EQ(encode_point(be().pubkey_create(bfh(row.at("privkey").get<std::string>())),
                               row.at("pubkey").get<std::string>().size() == 66),
                  bfh(row.at("pubkey").get<std::string>()))
            << key;
        bytes digest = bfh(row.at("message_hash").get<std::string>());
        bytes der = bfh(row.at("signature_der").get<std::string>());
        EXPECT_TRUE(parse_der_signature(der)) << key;
        EXPECT_TRUE(be().ecdsa_verify(der, digest, *pub)) << key;
        // Changes the digest by 2^255, which is not a multiple of n, so the reduced digest changes
        // as well.
        digest[0] ^= 0x80;
        EXPECT_FALSE(be().ecdsa_verify(der, digest, *pub)) << key;
    }
}

TEST_P(EccBackendTest, OwnSignaturesOfPublishedDigestsVerify) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "ecdsa_sign.json");
    for (const char* section : {"ecdsa", "compact"}) {
        for (const auto& row : v.at(section)) {
            bytes secret = bfh(row.at("privkey").get<std::string>());
            bytes digest = bfh(row.at("message_hash").get<std::string>());
            // The result is checked for low s and validity, not compared with the signature stored
            // in the row.
            CompactSig sig = be().ecdsa_sign(digest, secret);
            EXPECT_LE(to_int(byte_span(sig).subspan(32)), N / 2);
            EXPECT_TRUE(be().ecdsa_verify(sig, digest, be().pubkey_create(secret)));
        }
    }
}

// Each call has its own big-number scratch space; the shared curve and context are only read.
TEST_P(EccBackendTest, ConcurrentUseGivesTheSameResults) {
    std::mt19937_64 rng(5);
    // Pairs of secret and digest. ecdsa_sign takes the digest first, hence second before first
    // when the expected values are computed.
    std::vector<std::pair<Scalar32, Scalar32>> work;
    std::vector<CompactSig> expected;
    for (int i = 0; i < 12; ++i) {
        work.emplace_back(random_secret(rng), random_secret(rng));
        expected.push_back(be().ecdsa_sign(work.back().second, work.back().first));
    }
    std::vector<std::thread> threads;
    // The threads count failures here and the main thread asserts once at the end, so no test
    // macro runs inside a thread.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (size_t i = 0; i < work.size(); ++i) {
                const auto& [secret, digest] = work[i];
                // Goes through the global ecc() accessor, so concurrent reads of the active
                // backend are exercised along with the curve operations.
                CompactSig sig = ecc().ecdsa_sign(digest, secret);
                if (sig != expected[i] ||
                    !ecc().ecdsa_verify(sig, digest, ecc().pubkey_create(secret)))
                    ++mismatches;
            }
        });
    }
    // The lambdas hold references to work, expected and mismatches, so the threads must be joined
    // before the count is read and those locals go away.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Runs the fixture once for each backend name and uses that name as the test suffix. Googletest
// allows just letters, digits and underscores there, so a new backend name must keep to them.
INSTANTIATE_TEST_SUITE_P(Backends, EccBackendTest, zelvar::test::backend_names(),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Both backends side by side

class EccBothBackends : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the bodies can dereference
        // fast_ without a null check.
        fast_ = fast_backend();
        if (!fast_)
            GTEST_SKIP() << "libsecp256k1 not available";
        generic_ = make_openssl_backend();
    }
    std::shared_ptr<const EccBackend> fast_, generic_;
};

TEST_F(EccBothBackends, IdenticalBytes) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100; ++i) {
        Scalar32 secret = random_secret(rng), digest = random_secret(rng), k = random_secret(rng);
        EcPoint pub = fast_->pubkey_create(secret);
        // Asserted, not merely expected, because the steps below use this key for both backends.
        ASSERT_EQ(generic_->pubkey_create(secret), pub);
        CompactSig sig = fast_->ecdsa_sign(digest, secret);
        // Equal bytes are possible only because both sides derive the same nonce and bring s to
        // the low form; a difference in either would show here.
        ASSERT_EQ(generic_->ecdsa_sign(digest, secret), sig) << bh2u(secret) << " " << bh2u(digest);
        EXPECT_TRUE(generic_->ecdsa_verify(sig, digest, pub));
        // Compared as text so that a mismatch prints the points in hex, and an absent result as
        // "infinity".
        EXPECT_EQ(hex(generic_->point_mul(pub, k)), hex(fast_->point_mul(pub, k)));
        EXPECT_EQ(hex(generic_->point_add(pub, G)), hex(fast_->point_add(pub, G)));
        EXPECT_EQ(generic_->seckey_tweak_add(secret, k), fast_->seckey_tweak_add(secret, k));
        EXPECT_EQ(hex(generic_->pubkey_tweak_add(pub, k)), hex(fast_->pubkey_tweak_add(pub, k)));
        bytes compressed = encode_point(pub);
        EXPECT_EQ(generic_->parse_point(compressed), fast_->parse_point(compressed));
    }
}

TEST_F(EccBothBackends, IdenticalSignaturesOfPublishedDigests) {
    ZELVAR_LOAD_VECTORS_OR_SKIP(v, "ecdsa_sign.json");
    for (const char* section : {"ecdsa", "compact"}) {
        for (const auto& row : v.at(section)) {
            bytes secret = bfh(row.at("privkey").get<std::string>());
            bytes digest = bfh(row.at("message_hash").get<std::string>());
            EXPECT_EQ(generic_->ecdsa_sign(digest, secret), fast_->ecdsa_sign(digest, secret))
                << row.at("key");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// DER

TEST(EccDer, RoundTripAndMinimalEncoding) {
    CompactSig sig{};
    // sig[31] is the last byte of r and sig[32] the first byte of s. r takes 3 bytes as 02 01 01,
    // s takes 2 + 33 with its zero byte, and 3 + 35 = 38 gives the 0x26 after the 0x30.
    sig[31] = 0x01; // r = 1
    sig[32] = 0x80; // s has its top bit set: needs a zero byte in front
    EXPECT_EQ(bh2u(encode_der_signature(sig)), "3026020101022100"
                                               "80" +
                                                   std::string(62, '0'));
    EXPECT_EQ(parse_der_signature(encode_der_signature(sig)), sig);
    std::mt19937_64 rng(4);
    for (int i = 0; i < 50; ++i) {
        CompactSig s;
        for (auto& b : s)
            b = uint8_t(rng());
        // Three leading zero bytes make the encoder drop them and the parser put them back, so r
        // must return right-aligned in its 32 bytes.
        if (i % 5 == 0)
            std::fill(s.begin(), s.begin() + 3, 0); // short r
        EXPECT_EQ(parse_der_signature(encode_der_signature(s)), s);
    }
}

TEST(EccDer, StrictnessTable) {
    // 3006 0201 01 0201 01: r = s = 1, the smallest valid signature.
    const std::string ok = "3006020101020101";
    // Proves the baseline parses, so a refusal of a row that alters one of its bytes is due to
    // that byte.
    ASSERT_TRUE(parse_der_signature(bfh(ok)));
    struct Case {
        const char* why;
        std::string der;
    } cases[] = {
        {"negative r", "3006020181020101"},
        {"negative s", "3006020101020181"},
        {"excess padding in r", "300702020001020101"},
        {"excess padding in s", "300702010102020001"},
        {"zero-length r", "30050200020101"},
        {"zero-length s", "30050201010200"},
        {"total length too long", "3007020101020101"},
        {"total length too short", "3005020101020101"},
        {"r length past the end", "3006020501020101"},
        {"s length past the end", "3006020101020301"},
        {"trailing byte", "300602010102010100"},
        {"hash-type byte", "300602010102010141"},
        {"not a sequence", "3106020101020101"},
        {"r not an integer", "3006030101020101"},
        {"s not an integer", "3006020101030101"},
        {"too short", "30040200020000"},
        {"empty", ""},
        {"r of 33 value bytes", "3026022101" + std::string(64, '1') + "020101"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_der_signature(bfh(c.der)), std::nullopt) << c.why;
    // A top-bit value padded with one zero byte is the one allowed padding.
    auto padded = parse_der_signature(bfh("30070202008102010"
                                          "1"));
    ASSERT_TRUE(padded);
    // The padding byte is dropped and the remaining 0x81 lands in the last byte of r.
    EXPECT_EQ((*padded)[31], 0x81);
}

// ---------------------------------------------------------------------------------------------
// Number theory

TEST(EccNumberTheory, LegendreAndSqrtOnSmallPrimes) {
    // 7 and 11: p mod 4 = 3; 13: 5 mod 8; 17 and 41: Tonelli-Shanks proper.
    for (int p : {3, 7, 11, 13, 17, 41, 97, 257}) {
        // Marks the nonzero squares by brute force, independent of the functions under test. For p
        // = 7 they are 1, 2 and 4, so 3, 5 and 6 must give -1.
        std::vector<int> squares(p, 0);
        for (int x = 1; x < p; ++x)
            squares[(x * x) % p] = 1;
        for (int a = 0; a < p; ++a) {
            int expected = a == 0 ? 0 : (squares[a] ? 1 : -1);
            EXPECT_EQ(legendre_symbol(a, p), expected) << a << " mod " << p;
            // The result is 0 both for a = 0 and for a number without a root, so a caller needs
            // the Legendre symbol to tell them apart. Where a root exists, either of the two is
            // accepted.
            cpp_int root = modular_sqrt(a, p);
            if (expected == -1)
                EXPECT_EQ(root, 0) << a << " mod " << p;
            else
                EXPECT_EQ((root * root) % p, a) << a << " mod " << p;
        }
    }
    // Negative input counts modulo p. For 7, -1 is 6, which is not a square; for 13 it is 12, and
    // 5 · 5 = 25 leaves 12.
    EXPECT_EQ(legendre_symbol(-1, 7), -1);
    EXPECT_EQ(legendre_symbol(-1, 13), 1);
}

TEST(EccNumberTheory, SqrtModFieldPrime) {
    cpp_int gy = to_int(byte_span(G).subspan(33));
    cpp_int y2 = (gy * gy) % P;
    cpp_int root = modular_sqrt(y2, P);
    // Squaring loses the sign, so the root may be Gy or its negative; a caller that needs a
    // certain parity has to choose between them.
    EXPECT_TRUE(root == gy || root == P - gy);
    // For p mod 4 = 3 the root is the power (p+1)/4.
    EXPECT_EQ(root, boost::multiprecision::powm(y2, (P + 1) / 4, P));
    EXPECT_EQ(legendre_symbol(y2, P), 1);
    // 132 is the right side of the curve equation for x = 5, the same x that the parsing tests
    // expect to be refused.
    EXPECT_EQ(legendre_symbol(5 * 5 * 5 + 7, P), -1);
    EXPECT_EQ(modular_sqrt(5 * 5 * 5 + 7, P), 0);
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(EccLoading, MissingLibraryFallsBackWithWarning) {
    ::testing::internal::CaptureStderr();
    // A failed load is reported by a null pointer and one warning, not an exception. The text is
    // compared exactly, so rewording the message means changing it here too.
    auto lib = secp256k1::load_library({"libsecp256k1-absent.so.9"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lib, nullptr);
    EXPECT_EQ(err, "[secp256k1] warning: libsecp256k1 library failed to load\n");
}

TEST(EccLoading, MissingLibraryGivesTheGenericBackend) {
    ::testing::internal::CaptureStderr();
    // Two missing candidates still produce a single load warning, followed by the notice about the
    // fallback.
    auto backend = choose_ecc_backend({"libsecp256k1-absent.so.9", "libsecp256k1-absent.so"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[secp256k1] warning: libsecp256k1 library failed to load\n"
                   "[ecc] info: libsecp256k1 library not available; signing operations will be "
                   "slower\n");
    EXPECT_EQ(backend->name(), "openssl");
    // The active backend is shared by the whole process. The fast one is fetched now so that the
    // last line can install it again, or leave the generic one if there is none.
    auto fast = fast_backend();
    set_ecc_backend(backend);
    EXPECT_FALSE(is_using_fast_ecc());
    set_ecc_backend(fast ? fast : backend);
}

TEST(EccLoading, LibraryWithoutTheFunctionsIsUnusable) {
    ::testing::internal::CaptureStderr();
    // zlib loads as a library but has no curve functions, which reaches the second kind of failure
    // with its own message. The test therefore needs libz.so.1 on the system.
    auto lib = secp256k1::load_library({"libz.so.1"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lib, nullptr);
    EXPECT_EQ(err, "[secp256k1] warning: libsecp256k1 library was found and loaded but there was "
                   "an error when using it\n");
}

TEST(EccLoading, LoadsTheInstalledLibrary) {
    // Debian 12 ships libsecp256k1.so.1; the list starts with it and skips what is missing.
    ::testing::internal::CaptureStderr();
    auto lib = secp256k1::load_library({"libsecp256k1-absent.so.9", "libsecp256k1.so.1"});
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!lib)
        GTEST_SKIP() << "libsecp256k1.so.1 not installed: " << err;
    EXPECT_EQ(err, "");
    // path records the candidate that loaded, not the first one tried.
    EXPECT_EQ(lib->path, "libsecp256k1.so.1");
    EXPECT_NE(lib->ctx, nullptr);
    EXPECT_NE(lib->nonce_function_rfc6979, nullptr);
    EXPECT_NE(lib->lookup("secp256k1_ecdsa_sign"), nullptr);
    // A missing symbol gives null, so the result must be checked before it is called.
    EXPECT_EQ(lib->lookup("secp256k1_no_such_function"), nullptr);
    auto backend = secp256k1::make_backend(lib);
    EXPECT_TRUE(backend->is_fast());
    // A real call through the loaded function pointers and context, beyond checking that they are
    // not null.
    EXPECT_EQ(backend->pubkey_create(scalar(1)), G);
}

TEST(EccLoading, DefaultCandidatesAndSwitching) {
    const auto& names = secp256k1::default_candidates();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.front(), "libsecp256k1.so.1");
    auto fast = fast_backend();
    set_ecc_backend(make_openssl_backend());
    EXPECT_FALSE(is_using_fast_ecc());
    EXPECT_EQ(ecc().name(), "openssl");
    // Ends with the fast backend installed when there is one, so tests that run later in the
    // process do not inherit the slower one.
    if (fast) {
        set_ecc_backend(fast);
        EXPECT_TRUE(is_using_fast_ecc());
    } else {
        set_ecc_backend(make_openssl_backend());
    }
}

} // namespace
} // namespace zelvar
