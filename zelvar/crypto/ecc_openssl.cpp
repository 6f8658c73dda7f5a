// The generic backend: secp256k1 over OpenSSL's EC_POINT and BIGNUM arithmetic, with our own
// RFC 6979 nonces so that its signatures are byte for byte those of libsecp256k1.

#include <cstring>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("secp256k1 arithmetic failed: ") + what);
}

void check(int ok, const char* what) {
    if (ok != 1)
        fail(what);
}

BnPtr bn_new() {
    BnPtr b(BN_new());
    if (!b)
        throw std::bad_alloc();
    return b;
}

// Reads big-endian bytes into a new number that the caller owns. With `secret` set, the number
// carries BN_FLG_CONSTTIME, which makes OpenSSL choose constant-time code where it has it, for
// instance when BN_mod_inverse inverts the nonce.
BnPtr bn_from(const uint8_t* data, size_t len, bool secret = false) {
    BnPtr b(BN_bin2bn(data, int(len), nullptr));
    if (!b)
        throw std::bad_alloc();
    if (secret)
        BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    return b;
}

// Pads with zero bytes on the left, so the value 1 becomes 31 zero bytes and then 01. A plain
// BN_bn2bin would drop leading zeros and shift the halves of a signature. A number longer than 32
// bytes makes BN_bn2binpad return -1 and ends in fail.
Scalar32 bn_to32(const BIGNUM* b) {
    Scalar32 out;
    if (BN_bn2binpad(b, out.data(), int(out.size())) != int(out.size()))
        fail("scalar too large");
    return out;
}

// The curve, created once and only read afterwards (EC_GROUP is safe to share that way).
struct Curve {
    EC_GROUP* group = nullptr;
    BIGNUM* order = nullptr;
    // n is odd, so this is (n-1)/2, the largest s that counts as low.
    BIGNUM* half_order = nullptr;

    Curve() {
        group = EC_GROUP_new_by_curve_name(NID_secp256k1);
        order = BN_new();
        half_order = BN_new();
        if (!group || !order || !half_order || !EC_GROUP_get_order(group, order, nullptr) ||
            !BN_rshift1(half_order, order))
            fail("curve set-up");
    }
};

const Curve& curve() {
    static const Curve* c = new Curve(); // never destroyed: used until the process ends
    return *c;
}

// Scratch space for one operation. Two threads must not use a BN_CTX at once, so the do_ methods
// each create their own, which keeps the shared backend object free of mutable state.
class Context {
  public:
    Context() : ctx_(BN_CTX_secure_new()) {
        if (!ctx_)
            throw std::bad_alloc();
    }
    BN_CTX* get() const { return ctx_.get(); }

  private:
    BnCtxPtr ctx_;
};

PointPtr point_new() {
    PointPtr p(EC_POINT_new(curve().group));
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Parses SEC bytes (prefix and length already checked); OpenSSL checks the point is on the curve.
PointPtr point_parse(const uint8_t* data, size_t len, BN_CTX* ctx) {
    PointPtr p = point_new();
    if (EC_POINT_oct2point(curve().group, p.get(), data, len, ctx) != 1) {
        ERR_clear_error(); // a refused point is an ordinary result, not an error to report
        return nullptr;
    }
    return p;
}

// Infinity has no 65-byte form, so it is tested first and becomes std::nullopt; otherwise the
// length check below would end in fail.
OptPoint point_out(const EC_POINT* p, BN_CTX* ctx) {
    if (EC_POINT_is_at_infinity(curve().group, p))
        return std::nullopt;
    EcPoint out;
    if (EC_POINT_point2oct(curve().group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx) != out.size())
        fail("point serialisation");
    return out;
}

// The HMAC-SHA256 generator of RFC 6979 section 3.2, steps b to h.
class Rfc6979 {
  public:
    // `message` must already be below n, as reduce_digest leaves it. Both reseeds take the same 64
    // bytes, secret then message, and differ only in the separator; changing their order or the
    // starting V and K changes the nonces and so the signatures.
    Rfc6979(const Scalar32& secret, const Scalar32& message) {
        std::memset(v_, 0x01, sizeof v_);
        std::memset(k_, 0x00, sizeof k_);
        uint8_t data[64];
        std::memcpy(data, secret.data(), 32);
        std::memcpy(data + 32, message.data(), 32);
        reseed(0x00, data, sizeof data);
        reseed(0x01, data, sizeof data);
        secure_wipe(data);
    }
    ~Rfc6979() {
        secure_wipe(k_);
        secure_wipe(v_);
    }
    Rfc6979(const Rfc6979&) = delete;
    Rfc6979& operator=(const Rfc6979&) = delete;

    // The next candidate; after the first, K and V are updated as in step h.3.
    Scalar32 next() {
        if (retry_)
            reseed(0x00, nullptr, 0);
        retry_ = true;
        // One HMAC output has 256 bits, the same length as n, so a single block makes a whole
        // candidate.
        hmac(v_, sizeof v_, v_);
        Scalar32 out;
        std::memcpy(out.data(), v_, 32);
        return out;
    }

  private:
    // K = HMAC_K(V ‖ sep ‖ data); V = HMAC_K(V).
    void reseed(uint8_t sep, const uint8_t* data, size_t len) {
        // Room for V, the separator and the 64 bytes the constructor passes. On a retry `len` is 0
        // and the message is 33 bytes.
        uint8_t buf[32 + 1 + 64];
        std::memcpy(buf, v_, 32);
        buf[32] = sep;
        if (len)
            std::memcpy(buf + 33, data, len);
        // K must be replaced before V, since hmac keys with k_ and the second call has to use the
        // new K.
        hmac(buf, 33 + len, k_);
        hmac(v_, sizeof v_, v_);
        secure_wipe(buf);
    }

    void hmac(const uint8_t* msg, size_t len, uint8_t* out) {
        // The result goes through a local buffer because `out` may be k_ or v_, the key or the
        // message of the same call.
        uint8_t mac[32];
        unsigned int mac_len = 0;
        if (!HMAC(EVP_sha256(), k_, sizeof k_, msg, len, mac, &mac_len) || mac_len != 32)
            fail("HMAC-SHA256");
        std::memcpy(out, mac, 32);
    }

    uint8_t k_[32];
    uint8_t v_[32];
    bool retry_ = false;
};

// The digest as an integer below n: bits2octets of RFC 6979 (one subtraction suffices).
Scalar32 reduce_digest(const Scalar32& digest) {
    BnPtr e = bn_from(digest.data(), digest.size());
    // n lies above 2^255, so a 32-byte digest is below 2n. A digest of n + 5 becomes 5; one of n -
    // 1 stays as it is.
    if (BN_cmp(e.get(), curve().order) >= 0)
        check(BN_sub(e.get(), e.get(), curve().order), "digest reduction");
    return bn_to32(e.get());
}

class OpenSslBackend final : public EccBackend {
  public:
    // Builds the curve now, so that a failure shows when the backend is made and not in its first
    // operation.
    OpenSslBackend() { (void)curve(); }

    std::string name() const override { return "openssl"; }
    bool is_fast() const override { return false; }

  protected:
    EcPoint do_pubkey_create(const Scalar32& secret) const override {
        Context ctx;
        return *mul_generator(secret, ctx.get());
    }

    OptPoint do_point_mul(const EcPoint& point, const Scalar32& scalar) const override {
        Context ctx;
        PointPtr p = point_parse(point.data(), point.size(), ctx.get());
        if (!p)
            return std::nullopt;
        BnPtr k = bn_from(scalar.data(), scalar.size(), true);
        PointPtr r = point_new();
        check(EC_POINT_mul(curve().group, r.get(), nullptr, p.get(), k.get(), ctx.get()),
              "point multiplication");
        return point_out(r.get(), ctx.get());
    }

    OptPoint do_point_add(const EcPoint& a, const EcPoint& b) const override {
        Context ctx;
        PointPtr pa = point_parse(a.data(), a.size(), ctx.get());
        PointPtr pb = point_parse(b.data(), b.size(), ctx.get());
        if (!pa || !pb)
            return std::nullopt;
        PointPtr r = point_new();
        // EC_POINT_add also covers equal inputs, which it doubles, and opposite ones, P and -P,
        // whose sum is infinity and comes out as std::nullopt.
        check(EC_POINT_add(curve().group, r.get(), pa.get(), pb.get(), ctx.get()),
              "point addition");
        return point_out(r.get(), ctx.get());
    }

    CompactSig do_ecdsa_sign(const Scalar32& digest, const Scalar32& secret) const override {
        Context holder;
        BN_CTX* ctx = holder.get();
        const BIGNUM* n = curve().order;
        Scalar32 message = reduce_digest(digest);
        BnPtr d = bn_from(secret.data(), 32, true);
        BnPtr e = bn_from(message.data(), 32);
        BnPtr x = bn_new(), r = bn_new(), s = bn_new(), kinv = bn_new(), tmp = bn_new();
        PointPtr big_r = point_new();
        Rfc6979 nonces(secret, message);
        // Each pass draws a fresh candidate. One outside 1..n-1 is dropped, not reduced mod n,
        // because reducing would favour small values and depart from RFC 6979. A zero r or s also
        // moves on to the next candidate.
        for (;;) {
            Scalar32 candidate = nonces.next();
            BnPtr k = bn_from(candidate.data(), 32, true);
            secure_wipe(candidate);
            if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0)
                continue;
            check(EC_POINT_mul(curve().group, big_r.get(), k.get(), nullptr, nullptr, ctx),
                  "nonce point");
            check(
                EC_POINT_get_affine_coordinates(curve().group, big_r.get(), x.get(), nullptr, ctx),
                "nonce point coordinates");
            // x is a field element below p, and p is larger than n, so x may need reducing before
            // it can serve as r. do_ecdsa_verify reduces its x the same way.
            check(BN_nnmod(r.get(), x.get(), n, ctx), "r");
            if (BN_is_zero(r.get()))
                continue;
            // s = k⁻¹ (e + r·d) mod n
            if (!BN_mod_inverse(kinv.get(), k.get(), n, ctx))
                fail("nonce inverse");
            check(BN_mod_mul(tmp.get(), r.get(), d.get(), n, ctx), "r·d");
            check(BN_mod_add(tmp.get(), tmp.get(), e.get(), n, ctx), "e + r·d");
            check(BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx), "s");
            if (BN_is_zero(s.get()))
                continue;
            break;
        }
        // (r, s) and (r, n-s) both verify, so the smaller s is picked. With 7 in place of n the
        // half is 3: s = 4 becomes 3, and s = 3 stays.
        if (BN_cmp(s.get(), curve().half_order) > 0)
            check(BN_sub(s.get(), n, s.get()), "low s");
        CompactSig sig;
        Scalar32 r32 = bn_to32(r.get()), s32 = bn_to32(s.get());
        std::memcpy(sig.data(), r32.data(), 32);
        std::memcpy(sig.data() + 32, s32.data(), 32);
        // A wrong signature here would be an arithmetic fault; never hand it out.
        EcPoint own = *mul_generator(secret, ctx);
        // Takes the original digest, not the reduced one; the verifier reduces it itself, to the
        // same e.
        if (!do_ecdsa_verify(sig, digest, own))
            throw Error("ECDSA signature failed its own verification");
        return sig;
    }

    // Recomputes the nonce point as u1·G + u2·Q, with u1 = e/s and u2 = r/s, and compares its x
    // mod n with r. s and n-s give opposite points with the same x, which is why high S passes. An
    // out-of-range r or s or a point off the curve gives false, while an OpenSSL call that fails
    // under check throws.
    bool do_ecdsa_verify(const CompactSig& rs, const Scalar32& digest,
                         const EcPoint& point) const override {
        Context holder;
        BN_CTX* ctx = holder.get();
        const BIGNUM* n = curve().order;
        PointPtr q = point_parse(point.data(), point.size(), ctx);
        if (!q)
            return false;
        BnPtr r = bn_from(rs.data(), 32), s = bn_from(rs.data() + 32, 32);
        // This comes before the inverse because s = 0 has none. It also stops r + n or s + n,
        // where they fit 32 bytes, from passing as second forms of one signature.
        if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 ||
            BN_cmp(s.get(), n) >= 0)
            return false;
        BnPtr e = bn_from(digest.data(), 32);
        BnPtr w = bn_new(), u1 = bn_new(), u2 = bn_new(), x = bn_new();
        check(BN_nnmod(e.get(), e.get(), n, ctx), "e");
        if (!BN_mod_inverse(w.get(), s.get(), n, ctx))
            return false;
        check(BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx), "u1");
        check(BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx), "u2");
        PointPtr big_x = point_new();
        check(EC_POINT_mul(curve().group, big_x.get(), u1.get(), q.get(), u2.get(), ctx),
              "verification point");
        // Infinity has no affine coordinates; asking for them would throw instead of giving false.
        if (EC_POINT_is_at_infinity(curve().group, big_x.get()))
            return false;
        check(EC_POINT_get_affine_coordinates(curve().group, big_x.get(), x.get(), nullptr, ctx),
              "verification coordinates");
        check(BN_nnmod(x.get(), x.get(), n, ctx), "x mod n");
        return BN_cmp(x.get(), r.get()) == 0;
    }

    std::optional<Scalar32> do_seckey_tweak_add(const Scalar32& secret,
                                                const Scalar32& tweak) const override {
        Context ctx;
        BnPtr d = bn_from(secret.data(), 32, true), t = bn_from(tweak.data(), 32, true);
        BnPtr sum = bn_new();
        check(BN_mod_add(sum.get(), d.get(), t.get(), curve().order, ctx.get()), "tweak add");
        // With both inputs below n, zero comes up only when tweak = n - secret, and zero is not a
        // valid key.
        if (BN_is_zero(sum.get()))
            return std::nullopt;
        return bn_to32(sum.get());
    }

    // When `point` is the public key of a secret, the result is the public key of what
    // do_seckey_tweak_add gives for that secret and tweak. A zero tweak returns the point itself.
    OptPoint do_pubkey_tweak_add(const EcPoint& point, const Scalar32& tweak) const override {
        Context ctx;
        PointPtr p = point_parse(point.data(), point.size(), ctx.get());
        if (!p)
            return std::nullopt;
        BnPtr t = bn_from(tweak.data(), 32);
        BnPtr one = bn_new();
        check(BN_one(one.get()), "one");
        PointPtr r = point_new();
        // t·G + 1·P
        check(EC_POINT_mul(curve().group, r.get(), t.get(), p.get(), one.get(), ctx.get()),
              "tweak add");
        return point_out(r.get(), ctx.get());
    }

    // For a 33-byte key OpenSSL solves the curve equation for y and takes the root whose parity
    // the prefix gives, so either form comes out as 65 bytes.
    std::optional<EcPoint> do_parse_point(byte_span sec) const override {
        Context ctx;
        PointPtr p = point_parse(sec.data(), sec.size(), ctx.get());
        if (!p)
            return std::nullopt;
        return point_out(p.get(), ctx.get());
    }

  private:
    static OptPoint mul_generator(const Scalar32& secret, BN_CTX* ctx) {
        BnPtr k = bn_from(secret.data(), 32, true);
        PointPtr r = point_new();
        check(EC_POINT_mul(curve().group, r.get(), k.get(), nullptr, nullptr, ctx),
              "generator multiplication");
        OptPoint out = point_out(r.get(), ctx);
        // No secret in 1..n-1 leads to infinity, so it counts as a fault. This throw is what lets
        // callers dereference the result unchecked.
        if (!out)
            fail("generator multiplication");
        return out;
    }
};

} // namespace

std::shared_ptr<const EccBackend> make_openssl_backend() {
    return std::make_shared<OpenSslBackend>();
}

} // namespace zelvar
