// Schnorr signatures composed from the curve backend's point operations. Scalars mod n that
// involve secrets are OpenSSL big numbers flagged constant-time; secrets held in plain buffers
// are wiped before the buffer goes.

#include "zelvar/crypto/schnorr.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
// For the recovery module's types only; its functions are looked up at run time.
#include <secp256k1_recovery.h>

#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/secp256k1.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar::schnorr {
namespace {

using boost::multiprecision::cpp_int;

constexpr uint8_t SCHNORR_TAG[16] = {'S', 'c', 'h', 'n', 'o', 'r', 'r', '+',
                                     'S', 'H', 'A', '2', '5', '6', ' ', ' '};

// ---------------------------------------------------------------------------------------------
// Big numbers

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

void check(int ok) {
    if (!ok)
        throw Error("big-number arithmetic failed");
}

// `secret` numbers live in OpenSSL's secure heap (when it is enabled) and take the
// constant-time code paths.
BnPtr bn(byte_span data, bool secret) {
    BnPtr b(secret ? BN_secure_new() : BN_new());
    check(b != nullptr);
    check(BN_bin2bn(data.data(), int(data.size()), b.get()) != nullptr);
    if (secret)
        BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    return b;
}

BnPtr bn_empty(bool secret) { return bn({}, secret); }

BnCtx bn_ctx() {
    BnCtx c(BN_CTX_secure_new());
    check(c != nullptr);
    return c;
}

Scalar32 bn_out(const BIGNUM* b) {
    Scalar32 out{};
    check(BN_bn2binpad(b, out.data(), int(out.size())) == int(out.size()));
    return out;
}

// Process-wide, created once and never freed; read-only afterwards.
const BIGNUM* order() {
    static const BIGNUM* n = bn(SECP256K1_ORDER, false).release();
    return n;
}

// (sign_u × u × w + v) mod n, with sign_u ±1 and w absent meaning 1. Every operand may be a
// secret, so all are constant-time numbers.
Scalar32 mod_n_combine(int sign_u, byte_span u, std::optional<byte_span> w, byte_span v) {
    BnCtx ctx = bn_ctx();
    BnPtr t = bn(u, true), acc = bn_empty(true);
    if (w) {
        BnPtr bw = bn(*w, true);
        check(BN_mod_mul(acc.get(), t.get(), bw.get(), order(), ctx.get()));
    } else {
        check(BN_nnmod(acc.get(), t.get(), order(), ctx.get()));
    }
    BnPtr bv = bn(v, true);
    if (sign_u < 0)
        check(BN_mod_sub(t.get(), bv.get(), acc.get(), order(), ctx.get()));
    else
        check(BN_mod_add(t.get(), bv.get(), acc.get(), order(), ctx.get()));
    return bn_out(t.get());
}

// (n - x) mod n for x in 0..n-1.
Scalar32 mod_n_negate(byte_span x) {
    const Scalar32 zero{};
    return mod_n_combine(-1, x, std::nullopt, zero);
}

// a - b of 32-byte big-endian numbers with a >= b.
Scalar32 sub_be(byte_span a, byte_span b) {
    Scalar32 out{};
    int borrow = 0;
    for (size_t i = 32; i-- > 0;) {
        const int d = int(a[i]) - int(b[i]) - borrow;
        borrow = d < 0;
        out[i] = uint8_t(d + (borrow << 8));
    }
    return out;
}

// (-e) mod n of a public 32-byte number: plain arithmetic, without the constant-time numbers
// that secrets need. Any e below 2^256 is below 2n, so e mod n is e or e - n.
Scalar32 public_negate_mod_n(byte_span e) {
    Scalar32 x{};
    std::copy_n(e.begin(), 32, x.begin());
    if (!std::lexicographical_compare(x.begin(), x.end(), SECP256K1_ORDER.begin(),
                                      SECP256K1_ORDER.end()))
        x = sub_be(x, SECP256K1_ORDER);
    if (std::all_of(x.begin(), x.end(), [](uint8_t b) { return b == 0; }))
        return x;
    return sub_be(SECP256K1_ORDER, x);
}

// A public 256-bit number as four 64-bit limbs, the lowest first.
using Limbs = std::array<uint64_t, 4>;

Limbs limbs_of(byte_span be32) {
    Limbs out{};
    for (size_t i = 0; i < 32; ++i)
        out[3 - i / 8] |= uint64_t(be32[i]) << (8 * (7 - i % 8));
    return out;
}

bool limbs_less(const Limbs& a, const Limbs& b) {
    for (size_t i = 4; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

bool limbs_zero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// a -= b, for a >= b.
void limbs_sub(Limbs& a, const Limbs& b) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t d = a[i] - b[i];
        const uint64_t next = (a[i] < b[i]) | (d < borrow);
        a[i] = d - borrow;
        borrow = next;
    }
}

// Shifts a non-zero number right past its trailing zero bits; gives how many there were.
int limbs_strip_zeros(Limbs& a) {
    int shift = 0;
    while (a[0] == 0) {
        a = {a[1], a[2], a[3], 0};
        shift += 64;
    }
    const int k = __builtin_ctzll(a[0]);
    if (k > 0) {
        for (size_t i = 0; i < 3; ++i)
            a[i] = (a[i] >> k) | (a[i + 1] << (64 - k));
        a[3] >>= k;
    }
    return shift + k;
}

// The Jacobi symbol (a/n) of public numbers, n odd, by the binary algorithm on plain words:
// the big-number library's general one costs as much as a third of a signature here.
int jacobi_symbol(Limbs a, Limbs n) {
    int t = 1;
    while (!limbs_zero(a)) {
        // (2/n) is -1 exactly when n is 3 or 5 mod 8.
        const uint64_t n8 = n[0] & 7;
        if ((limbs_strip_zeros(a) & 1) && (n8 == 3 || n8 == 5))
            t = -t;
        // Reciprocity for odd a < n: the sign turns when both are 3 mod 4.
        if (limbs_less(a, n)) {
            std::swap(a, n);
            if ((a[0] & 3) == 3 && (n[0] & 3) == 3)
                t = -t;
        }
        // (a/n) = ((a - n)/n); both are odd, so the difference is even.
        limbs_sub(a, n);
    }
    return n == Limbs{1, 0, 0, 0} ? t : 0;
}

// ---------------------------------------------------------------------------------------------
// Curve helpers

byte_span x_of(const EcPoint& p) { return byte_span(p).subspan(1, 32); }
byte_span y_of(const EcPoint& p) { return byte_span(p).subspan(33, 32); }

int jacobi_of_y(const EcPoint& p) {
    return jacobi_symbol(limbs_of(y_of(p)), limbs_of(SECP256K1_FIELD_PRIME));
}

bool below_order(byte_span x32) {
    return std::lexicographical_compare(x32.begin(), x32.end(), SECP256K1_ORDER.begin(),
                                        SECP256K1_ORDER.end());
}

bytes challenge(byte_span rx, byte_span pubkey_compressed, byte_span message_hash) {
    bytes data;
    data.reserve(97);
    data.insert(data.end(), rx.begin(), rx.end());
    data.insert(data.end(), pubkey_compressed.begin(), pubkey_compressed.end());
    data.insert(data.end(), message_hash.begin(), message_hash.end());
    return sha256(data);
}

// A uniformly random scalar in 1..n-1 from the secure source.
Scalar32 random_scalar() {
    Scalar32 out;
    for (;;) {
        if (!draw_secure_random(out.data(), out.size()))
            throw Error("the secure random source failed");
        if (is_valid_secret(out))
            return out;
    }
}

const char* parse_failure(const char* what, const EccBackend& be) {
    if (std::strcmp(what, "R") == 0)
        return be.is_fast() ? "R could not be parsed by the secp256k1 library"
                            : "R could not be parsed";
    return be.is_fast() ? "pubkey could not be parsed by the secp256k1 library"
                        : "pubkey could not be parsed";
}

EcPoint parse_or_throw(byte_span sec, const char* what, const EccBackend& be) {
    auto p = be.parse_point(sec);
    if (!p)
        throw ValueError(parse_failure(what, be));
    return *p;
}

// ---------------------------------------------------------------------------------------------
// The library's own Schnorr functions, present only in some builds of it.

using NativeSign = int (*)(const secp256k1_context*, unsigned char* sig64,
                           const unsigned char* msghash32, const unsigned char* seckey,
                           secp256k1_nonce_function noncefp, const void* ndata);
using NativeVerify = int (*)(const secp256k1_context*, const unsigned char* sig64,
                             const unsigned char* msghash32, const secp256k1_pubkey* pubkey);

using RecoverableParse = int (*)(const secp256k1_context*, secp256k1_ecdsa_recoverable_signature*,
                                 const unsigned char* input64, int recid);
using Recover = int (*)(const secp256k1_context*, secp256k1_pubkey*,
                        const secp256k1_ecdsa_recoverable_signature*,
                        const unsigned char* msghash32);

struct Native {
    std::shared_ptr<const secp256k1::Library> lib;
    NativeSign sign = nullptr;
    NativeVerify verify = nullptr;
    // The recovery module, present in most builds.
    RecoverableParse recoverable_parse = nullptr;
    Recover recover = nullptr;
};

// Only consulted while the fast backend is active, so the library is already loaded.
const Native& native() {
    static const Native n = [] {
        Native out;
        out.lib = secp256k1::library();
        if (out.lib) {
            out.sign = reinterpret_cast<NativeSign>(out.lib->lookup("secp256k1_schnorr_sign"));
            out.verify =
                reinterpret_cast<NativeVerify>(out.lib->lookup("secp256k1_schnorr_verify"));
            out.recoverable_parse = reinterpret_cast<RecoverableParse>(
                out.lib->lookup("secp256k1_ecdsa_recoverable_signature_parse_compact"));
            out.recover = reinterpret_cast<Recover>(out.lib->lookup("secp256k1_ecdsa_recover"));
        }
        return out;
    }();
    return n;
}

// (-a × b) mod n of public 32-byte numbers.
Scalar32 public_neg_mul_mod_n(byte_span a, byte_span b) {
    thread_local const BnCtx ctx = [] {
        BnCtx c(BN_CTX_new());
        check(c != nullptr);
        return c;
    }();
    thread_local const BnPtr ba = bn_empty(false), bb = bn_empty(false), product = bn_empty(false);
    check(BN_bin2bn(a.data(), int(a.size()), ba.get()) != nullptr);
    check(BN_bin2bn(b.data(), int(b.size()), bb.get()) != nullptr);
    check(BN_mod_mul(product.get(), ba.get(), bb.get(), order(), ctx.get()));
    return public_negate_mod_n(bn_out(product.get()));
}

// s × G - e × P as one double multiplication instead of two single ones, through public-key
// recovery: recovering from the signature (r', s') of a digest z gives r'^-1 × (s' × Q - z × G)
// for the point Q whose x is r'. With Q = P, s' = -e × r' and z = -s × r', that is
// s × G - e × P. Every value here is public. Absent when the library lacks the module, when a
// factor is zero, or when the sum is infinity: the caller then takes the general way.
std::optional<EcPoint> recovered_combination(const EcPoint& P, byte_span e, byte_span s) {
    const Native& lib = native();
    if (!lib.recoverable_parse || !lib.recover)
        return std::nullopt;
    // r' is x mod n; an x at or above n is recovered from r' + n (recovery id bit 2).
    Scalar32 r{};
    std::copy_n(x_of(P).begin(), 32, r.begin());
    int recid = P[64] & 1;
    if (!below_order(r)) {
        r = sub_be(r, SECP256K1_ORDER);
        recid |= 2;
    }
    const auto is_zero = [](const Scalar32& x) {
        return std::all_of(x.begin(), x.end(), [](uint8_t b) { return b == 0; });
    };
    if (is_zero(r))
        return std::nullopt;
    const Scalar32 s_prime = public_neg_mul_mod_n(e, r);
    if (is_zero(s_prime))
        return std::nullopt;
    const Scalar32 z = public_neg_mul_mod_n(s, r);
    uint8_t compact[64];
    std::copy(r.begin(), r.end(), compact);
    std::copy(s_prime.begin(), s_prime.end(), compact + 32);
    secp256k1_ecdsa_recoverable_signature sig;
    secp256k1_pubkey sum;
    if (!lib.recoverable_parse(lib.lib->ctx, &sig, compact, recid) ||
        !lib.recover(lib.lib->ctx, &sum, &sig, z.data()))
        return std::nullopt;
    EcPoint out;
    size_t len = out.size();
    lib.lib->ec_pubkey_serialize(lib.lib->ctx, out.data(), &len, &sum, SECP256K1_EC_UNCOMPRESSED);
    return out;
}

void check_length(byte_span b, size_t n, const char* message) {
    if (b.size() != n)
        throw ValueError(message);
}

constexpr const char* PRIVKEY_LENGTH = "privkey must be a bytes object of length 32";
constexpr const char* MESSAGE_LENGTH = "message_hash must be a bytes object of length 32";
constexpr const char* PUBKEY_LENGTH = "pubkey must be a bytes object of either length 33 or 65";
constexpr const char* SIGNATURE_LENGTH = "signature must be a bytes object of length 64";

void check_pubkey_length(byte_span pubkey) {
    if (pubkey.size() != 33 && pubkey.size() != 65)
        throw ValueError(PUBKEY_LENGTH);
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool has_fast_sign() { return ecc().is_fast(); }
bool has_fast_verify() { return ecc().is_fast(); }

int jacobi(const cpp_int& a, const cpp_int& n) {
    if (n < 3 || (n & 1) == 0)
        throw ValueError("n must be an odd integer of at least 3");
    const cpp_int limit = cpp_int(1) << 256;
    if (a >= 0 && a < limit && n < limit) {
        const auto be32 = [](const cpp_int& v) {
            Scalar32 out{};
            bytes mag;
            if (v != 0)
                export_bits(v, std::back_inserter(mag), 8);
            std::copy(mag.begin(), mag.end(), out.end() - std::ptrdiff_t(mag.size()));
            return out;
        };
        return jacobi_symbol(limbs_of(be32(a)), limbs_of(be32(n)));
    }
    auto to_bn = [](const cpp_int& v) {
        bytes mag;
        cpp_int m = abs(v);
        if (m != 0)
            export_bits(m, std::back_inserter(mag), 8);
        BnPtr b = bn(mag, false);
        BN_set_negative(b.get(), v < 0 ? 1 : 0);
        return b;
    };
    BnPtr bn_a = to_bn(a), bn_n = to_bn(n);
    BnCtx ctx = bn_ctx();
    int r = BN_kronecker(bn_a.get(), bn_n.get(), ctx.get());
    if (r == -2)
        throw Error("big-number arithmetic failed");
    return r;
}

Scalar32 nonce_function_rfc6979(byte_span order, byte_span privkey, byte_span msg32,
                                byte_span algo16, byte_span ndata) {
    if (order.size() != 32 || !(order[0] & 0x80))
        throw ValueError("order must be a 256-bit number");
    check_length(privkey, 32, PRIVKEY_LENGTH);
    check_length(msg32, 32, MESSAGE_LENGTH);
    if (!algo16.empty() && algo16.size() != 16)
        throw ValueError("algo16 must be empty or of length 16");
    if (!ndata.empty() && ndata.size() != 32)
        throw ValueError("ndata must be empty or of length 32");

    // V ‖ marker ‖ secret ‖ message ‖ extra data ‖ tag, at most 33 + 112 bytes.
    std::array<uint8_t, 145> buf{};
    std::array<uint8_t, 32> K{}, V{}, tmp{};
    ScopedWipe wipe_buf{buf};
    ScopedWipe wipe_k{K}, wipe_v{V}, wipe_tmp{tmp};
    V.fill(0x01);
    size_t data_len = 0;
    for (byte_span part : {privkey, msg32, ndata, algo16}) {
        std::copy(part.begin(), part.end(), buf.begin() + 33 + data_len);
        data_len += part.size();
    }

    auto hmac = [&](size_t len) {
        unsigned int out_len = 0;
        if (!HMAC(EVP_sha256(), K.data(), int(K.size()), buf.data(), len, tmp.data(), &out_len) ||
            out_len != 32)
            throw Error("HMAC-SHA256 failed");
    };
    // K = HMAC_K(V ‖ marker [‖ data]); V = HMAC_K(V).
    auto rekey = [&](uint8_t marker, size_t len) {
        std::copy(V.begin(), V.end(), buf.begin());
        buf[32] = marker;
        hmac(len);
        K = tmp;
        std::copy(V.begin(), V.end(), buf.begin());
        hmac(32);
        V = tmp;
    };
    rekey(0x00, 33 + data_len);
    rekey(0x01, 33 + data_len);
    for (;;) {
        std::copy(V.begin(), V.end(), buf.begin());
        hmac(32);
        V = tmp;
        bool nonzero = std::any_of(V.begin(), V.end(), [](uint8_t b) { return b != 0; });
        if (nonzero &&
            std::lexicographical_compare(V.begin(), V.end(), order.begin(), order.end())) {
            Scalar32 k = V;
            return k;
        }
        rekey(0x00, 33);
    }
}

bytes sign(byte_span privkey, byte_span message_hash) { return sign(privkey, message_hash, {}); }

bytes sign(byte_span privkey, byte_span message_hash, byte_span pubkey_compressed) {
    if (!pubkey_compressed.empty())
        check_length(pubkey_compressed, 33, "pubkey must be a compressed key of length 33");
    check_length(privkey, 32, PRIVKEY_LENGTH);
    check_length(message_hash, 32, MESSAGE_LENGTH);
    if (!is_valid_secret(privkey))
        throw ValueError("could not sign");
    const EccBackend& be = ecc();

    if (be.is_fast() && native().sign) {
        const Native& lib = native();
        bytes sig(64);
        // Null nonce function: the library's default, the same RFC 6979 nonce with our tag.
        if (!lib.sign(lib.lib->ctx, sig.data(), message_hash.data(), privkey.data(), nullptr,
                      nullptr))
            throw ValueError("could not sign");
        return sig;
    }

    Scalar32 k = nonce_function_rfc6979(SECP256K1_ORDER, privkey, message_hash, SCHNORR_TAG);
    ScopedWipe wipe_k{k};
    const EcPoint R = be.pubkey_create(k);
    // Only R with a residue y is valid; -k gives -R, same x and the other y.
    const int sign_k = jacobi_of_y(R) == 1 ? 1 : -1;
    const bytes pub = pubkey_compressed.empty()
                          ? encode_point(be.pubkey_create(privkey), true)
                          : bytes(pubkey_compressed.begin(), pubkey_compressed.end());
    const bytes e = challenge(x_of(R), pub, message_hash);
    // s = ±k + e × x
    Scalar32 s = sign_k > 0 ? mod_n_combine(1, e, privkey, k) : [&] {
        Scalar32 neg_k = mod_n_negate(k);
        ScopedWipe wipe{neg_k};
        return mod_n_combine(1, e, privkey, neg_k);
    }();
    bytes sig(x_of(R).begin(), x_of(R).end());
    sig.insert(sig.end(), s.begin(), s.end());
    return sig;
}

bool verify(byte_span pubkey, byte_span signature, byte_span message_hash) {
    check_pubkey_length(pubkey);
    check_length(signature, 64, SIGNATURE_LENGTH);
    check_length(message_hash, 32, MESSAGE_LENGTH);
    const EccBackend& be = ecc();
    const EcPoint P = parse_or_throw(pubkey, "pubkey", be);

    if (be.is_fast() && native().verify) {
        const Native& lib = native();
        secp256k1_pubkey pk;
        if (!lib.lib->ec_pubkey_parse(lib.lib->ctx, &pk, P.data(), P.size()))
            throw ValueError(parse_failure("pubkey", be));
        return lib.verify(lib.lib->ctx, signature.data(), message_hash.data(), &pk) == 1;
    }

    const byte_span r = signature.first(32), s = signature.subspan(32);
    if (!below_order(s))
        return false;
    const bytes e = challenge(r, encode_point(P, true), message_hash);
    // R = s × G - e × P. A zero factor gives infinity on its side: e ≡ 0 leaves s × G, s = 0
    // leaves -e × P (a zero tweak adds nothing), and a sum at infinity is absent.
    OptPoint R = be.is_fast() ? recovered_combination(P, e, s) : std::nullopt;
    if (!R) {
        const OptPoint minus_eP = be.point_mul(P, public_negate_mod_n(e));
        R = minus_eP             ? be.pubkey_tweak_add(*minus_eP, s)
            : is_valid_secret(s) ? OptPoint(be.pubkey_create(s))
                                 : std::nullopt;
    }
    if (!R || jacobi_of_y(*R) != 1)
        return false;
    return std::equal(r.begin(), r.end(), x_of(*R).begin());
}

// ---------------------------------------------------------------------------------------------
// Blind signatures

BlindSigner::BlindSigner() {
    k_ = random_scalar();
    R_ = encode_point(ecc().pubkey_create(k_), true);
}

BlindSigner::~BlindSigner() { secure_wipe(k_); }

bytes BlindSigner::sign(byte_span privkey, byte_span e) {
    // Arguments first, so that a malformed call does not spend the nonce.
    check_length(privkey, 32, PRIVKEY_LENGTH);
    check_length(e, 32, "e must be a bytes object of length 32");
    if (!is_valid_secret(privkey))
        throw ValueError("could not sign");
    Scalar32 k;
    ScopedWipe wipe_k{k};
    {
        std::lock_guard lock(mutex_);
        if (used_)
            throw Error("Attempted to sign twice!");
        used_ = true;
        k = k_;
        secure_wipe(k_);
    }
    Scalar32 s = mod_n_combine(1, e, privkey, k);
    return bytes(s.begin(), s.end());
}

BlindSignatureRequest::BlindSignatureRequest(byte_span pubkey, byte_span R, byte_span message_hash)
    : pubkey_(pubkey.begin(), pubkey.end()), R_(R.begin(), R.end()),
      message_hash_(message_hash.begin(), message_hash.end()) {
    check_pubkey_length(pubkey);
    check_length(message_hash, 32, MESSAGE_LENGTH);
    const EccBackend& be = ecc();
    const EcPoint point_R = parse_or_throw(R, "R", be);
    const EcPoint P = parse_or_throw(pubkey, "pubkey", be);

    Scalar32 b;
    ScopedWipe wipe_b{b};
    OptPoint Rnew;
    // R' = R + a × G + b × P; at infinity (probability about 2^-256) draw again.
    while (!Rnew) {
        a_ = random_scalar();
        b = random_scalar();
        Rnew = be.point_add(be.point_add(point_R, be.pubkey_create(a_)), be.point_mul(P, b));
    }
    // The group has odd order, so no point has y = 0 and c is ±1.
    c_ = jacobi_of_y(*Rnew);
    std::copy_n(x_of(*Rnew).begin(), 32, Rxnew_.begin());
    pubkey_compressed_ = encode_point(P, true);
    const bytes e_prime = challenge(Rxnew_, pubkey_compressed_, message_hash);
    e_ = mod_n_combine(c_, e_prime, std::nullopt, b);
}

BlindSignatureRequest::~BlindSignatureRequest() {
    secure_wipe(a_);
    secure_wipe(e_);
}

bytes BlindSignatureRequest::finalize(byte_span s, bool check) const {
    check_length(s, 32, "s must be a bytes object of length 32");
    // s' = c × (s + a)
    Scalar32 sum = mod_n_combine(1, s, std::nullopt, a_);
    ScopedWipe wipe{sum};
    const Scalar32 zero{};
    const Scalar32 s_prime = mod_n_combine(c_, sum, std::nullopt, zero);
    bytes sig(Rxnew_.begin(), Rxnew_.end());
    sig.insert(sig.end(), s_prime.begin(), s_prime.end());
    if (check && !verify(pubkey_, sig, message_hash_))
        throw Error("Blind signature verification failed.");
    return sig;
}

} // namespace zelvar::schnorr
