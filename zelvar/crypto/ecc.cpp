// Argument checks shared by every backend, backend selection, DER signatures, point encodings
// and the number-theory helpers.

#include "zelvar/crypto/ecc.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <openssl/bn.h>

#include "zelvar/crypto/secp256k1.h"

namespace zelvar {

namespace {

using boost::multiprecision::cpp_int;

// Big-endian comparison of two 32-byte values.
int compare32(const uint8_t* a, const uint8_t* b) {
    // The most significant byte comes first, so the first difference decides the numeric order.
    for (size_t i = 0; i < 32; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

bool is_zero32(const Scalar32& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// a - b for 32-byte big-endian values with a ≥ b.
Scalar32 sub32(const uint8_t* a, const uint8_t* b) {
    Scalar32 out{};
    int borrow = 0;
    for (size_t i = 32; i-- > 0;) {
        // A negative difference borrows 256 from the next higher byte. For 0x0100 - 0x0001 the low
        // byte gives -1, stored as 0xff with borrow 1, and the next gives 1 - 0 - 1 = 0.
        int d = int(a[i]) - int(b[i]) - borrow;
        borrow = d < 0 ? 1 : 0;
        out[i] = uint8_t(d + (borrow << 8));
    }
    return out;
}

bool below_order(const uint8_t* v) { return compare32(v, SECP256K1_ORDER.data()) < 0; }

// Empty for any length but 32. The callers here check the length first and dereference the result
// without a test.
std::optional<Scalar32> to_scalar32(byte_span v) {
    if (v.size() != 32)
        return std::nullopt;
    Scalar32 out;
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

// The big-endian scalar (any length) modulo n.
Scalar32 reduce_mod_n(byte_span scalar) {
    size_t skip = 0;
    // Leading zeros are dropped so that the length reflects the size of the number; a 33-byte
    // scalar that starts with 00 still takes the short path.
    while (skip < scalar.size() && scalar[skip] == 0)
        ++skip;
    scalar = scalar.subspan(skip);
    Scalar32 out{};
    if (scalar.size() <= 32) {
        std::copy(scalar.begin(), scalar.end(), out.end() - scalar.size());
        // 2^256 < 2n, so one subtraction is enough.
        if (!below_order(out.data()))
            out = sub32(out.data(), SECP256K1_ORDER.data());
        return out;
    }
    // More than 32 significant bytes need a real division. The remainder may export to fewer than
    // 32 bytes, so it is right-aligned in the zeroed output.
    cpp_int v, n;
    import_bits(v, scalar.begin(), scalar.end());
    import_bits(n, SECP256K1_ORDER.begin(), SECP256K1_ORDER.end());
    v %= n;
    bytes tmp;
    export_bits(v, std::back_inserter(tmp), 8);
    std::copy(tmp.begin(), tmp.end(), out.end() - tmp.size());
    return out;
}

// Looks at the prefix byte only; whether the coordinates lie on the curve is not tested here.
bool has_uncompressed_prefix(const EcPoint& p) { return p[0] == 0x04; }

} // namespace

// ---------------------------------------------------------------------------------------------
// Checked entry points

EcPoint EccBackend::pubkey_create(byte_span secret) const {
    // is_valid_secret ignores leading zeros and so accepts other lengths, which is why the size is
    // tested as well.
    if (!is_valid_secret(secret) || secret.size() != 32)
        throw ValueError("invalid private key");
    return do_pubkey_create(*to_scalar32(secret));
}

OptPoint EccBackend::point_mul(const OptPoint& point, byte_span scalar) const {
    if (!point || !has_uncompressed_prefix(*point))
        return std::nullopt;
    Scalar32 k = reduce_mod_n(scalar);
    // A multiple of n takes any point of the curve to infinity. That has no encoding in EcPoint,
    // so an empty result stands for it.
    if (is_zero32(k))
        return std::nullopt;
    return do_point_mul(*point, k);
}

// An empty operand counts as the point at infinity: adding it returns the other operand, and two
// empty ones give an empty result.
OptPoint EccBackend::point_add(const OptPoint& a, const OptPoint& b) const {
    if (a && !has_uncompressed_prefix(*a))
        return std::nullopt;
    if (b && !has_uncompressed_prefix(*b))
        return std::nullopt;
    if (!a && !b)
        return std::nullopt;
    // A lone operand must still be a point of the curve.
    if (!a)
        return do_parse_point(*b);
    if (!b)
        return do_parse_point(*a);
    return do_point_add(*a, *b);
}

CompactSig EccBackend::ecdsa_sign(byte_span digest32, byte_span secret) const {
    if (digest32.size() != 32)
        throw ValueError("digest must be 32 bytes");
    if (secret.size() != 32 || !is_valid_secret(secret))
        throw ValueError("invalid private key");
    return do_ecdsa_sign(*to_scalar32(digest32), *to_scalar32(secret));
}

bool EccBackend::ecdsa_verify(byte_span sig, byte_span digest32, const EcPoint& point) const {
    if (digest32.size() != 32 || !has_uncompressed_prefix(point))
        return false;
    CompactSig rs;
    if (sig.size() == 64) {
        std::copy(sig.begin(), sig.end(), rs.begin());
    } else if (auto parsed = parse_der_signature(sig)) {
        rs = *parsed;
    } else {
        return false;
    }
    const uint8_t* r = rs.data();
    uint8_t* s = rs.data() + 32;
    // Both r and s must lie in 1..n-1. Malformed signatures give false here rather than an
    // exception.
    Scalar32 zero{};
    if (compare32(r, zero.data()) == 0 || compare32(s, zero.data()) == 0 || !below_order(r) ||
        !below_order(s))
        return false;
    // High S verifies too: n - s is the same signature in low-S form.
    static const Scalar32 half_order = [] {
        Scalar32 h{};
        unsigned carry = 0;
        // Shifts n right by one bit, from the top byte down, with each byte's lowest bit carried
        // into the next. For the bytes 01 41 this gives 00 a0, as 321 / 2 rounds down to 160. n is
        // odd, so the result is (n-1)/2, the largest low S.
        for (size_t i = 0; i < 32; ++i) {
            unsigned v = (carry << 8) | SECP256K1_ORDER[i];
            h[i] = uint8_t(v >> 1);
            carry = v & 1;
        }
        return h;
    }();
    // libsecp256k1 verifies only low-S signatures, so without this step a valid high-S one would
    // be refused there.
    if (compare32(s, half_order.data()) > 0) {
        Scalar32 low = sub32(SECP256K1_ORDER.data(), s);
        std::copy(low.begin(), low.end(), s);
    }
    return do_ecdsa_verify(rs, *to_scalar32(digest32), point);
}

std::optional<Scalar32> EccBackend::seckey_tweak_add(byte_span secret, byte_span tweak) const {
    if (secret.size() != 32 || tweak.size() != 32)
        throw ValueError("secret and tweak must be 32 bytes");
    // The range is checked on the value as given, never after a reduction.
    if (!is_valid_secret(secret) || !below_order(tweak.data()))
        return std::nullopt;
    return do_seckey_tweak_add(*to_scalar32(secret), *to_scalar32(tweak));
}

OptPoint EccBackend::pubkey_tweak_add(const EcPoint& point, byte_span tweak) const {
    if (tweak.size() != 32)
        throw ValueError("tweak must be 32 bytes");
    if (!below_order(tweak.data()) || !has_uncompressed_prefix(point))
        return std::nullopt;
    return do_pubkey_tweak_add(point, *to_scalar32(tweak));
}

std::optional<EcPoint> EccBackend::parse_point(byte_span sec) const {
    // Both libraries would also take the hybrid forms 06/07; the SEC rules here do not.
    bool compressed = sec.size() == 33 && (sec[0] == 0x02 || sec[0] == 0x03);
    bool uncompressed = sec.size() == 65 && sec[0] == 0x04;
    if (!compressed && !uncompressed)
        return std::nullopt;
    // Only length and prefix are settled so far; the backend decides whether the bytes name a
    // point of the curve.
    return do_parse_point(sec);
}

// ---------------------------------------------------------------------------------------------
// Selection

namespace {

std::once_flag g_init_once;
std::atomic<const EccBackend*> g_active{nullptr};
std::shared_ptr<const EccBackend> g_owner; // keeps g_active alive

void install(std::shared_ptr<const EccBackend> backend) {
    // The raw pointer has to be taken before the move empties backend. The release store pairs
    // with the acquire load in ecc(), so a thread that sees the pointer also sees the finished
    // object behind it.
    g_active.store(backend.get(), std::memory_order_release);
    g_owner = std::move(backend);
}

std::shared_ptr<const EccBackend> backend_over(std::shared_ptr<const secp256k1::Library> lib) {
    if (lib)
        return secp256k1::make_backend(std::move(lib));
    print_stderr("[ecc] info: libsecp256k1 library not available; signing operations will be "
                 "slower");
    return make_openssl_backend();
}

} // namespace

// Only builds a backend. Nothing changes for ecc() until the result is passed to set_ecc_backend.
std::shared_ptr<const EccBackend> choose_ecc_backend(const std::vector<std::string>& candidates) {
    return backend_over(secp256k1::load_library(candidates));
}

void init_ecc() {
    // Concurrent first callers wait until the choice is complete. If it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(g_init_once, [] {
        if (!g_active.load(std::memory_order_acquire))
            install(backend_over(secp256k1::library()));
    });
}

const EccBackend& ecc() {
    // Once a backend is installed, this atomic load is the whole cost of a call.
    const EccBackend* b = g_active.load(std::memory_order_acquire);
    if (!b) {
        init_ecc();
        b = g_active.load(std::memory_order_acquire);
    }
    return *b;
}

void set_ecc_backend(std::shared_ptr<const EccBackend> backend) {
    if (!backend)
        throw std::invalid_argument("set_ecc_backend: no backend");
    // The first choice still happens once, so that it cannot later replace this one.
    std::call_once(g_init_once, [] {});
    // The previous backend stays alive: references to it may still be held.
    static std::vector<std::shared_ptr<const EccBackend>> retired;
    // Empty when no backend has been installed yet; there is then nothing to keep.
    if (g_owner)
        retired.push_back(g_owner);
    install(std::move(backend));
}

bool is_using_fast_ecc() { return ecc().is_fast(); }

// ---------------------------------------------------------------------------------------------
// DER

namespace {

// One INTEGER of a strict DER signature: positive, minimally encoded, at most 32 value bytes.
bool der_integer_to32(byte_span v, uint8_t* out) {
    // A set top bit would make the INTEGER negative.
    if (v.empty() || (v[0] & 0x80))
        return false;
    // A leading zero is allowed only where it keeps the number positive: 00 80 is accepted as 128,
    // 00 7f is refused. A lone 00 passes and yields 32 zero bytes, which ecdsa_verify rejects by
    // its range check.
    if (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
        return false;
    if (v[0] == 0)
        v = v.subspan(1);
    if (v.size() > 32)
        return false;
    std::fill(out, out + 32, 0);
    std::copy(v.begin(), v.end(), out + 32 - v.size());
    return true;
}

void der_append_integer(bytes& out, const uint8_t* v32) {
    size_t skip = 0;
    // Stops at the last byte, so zero still encodes as one byte, 02 01 00.
    while (skip < 31 && v32[skip] == 0)
        ++skip;
    // A zero byte is put in front when the top bit is set, as der_integer_to32 demands: the value
    // 0x80 becomes 02 02 00 80.
    bool pad = v32[skip] & 0x80;
    out.push_back(0x02);
    out.push_back(uint8_t(32 - skip + (pad ? 1 : 0)));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), v32 + skip, v32 + 32);
}

} // namespace

std::optional<CompactSig> parse_der_signature(byte_span sig) {
    // 0x30 len 0x02 lenR R 0x02 lenS S, every length exact.
    if (sig.size() < 8 || sig.size() > 72)
        return std::nullopt;
    if (sig[0] != 0x30 || sig[1] != sig.size() - 2 || sig[2] != 0x02)
        return std::nullopt;
    size_t len_r = sig[3];
    // Makes sure the length byte of S exists before it is read. The sum check after it then keeps
    // both integers inside the input.
    if (5 + len_r >= sig.size())
        return std::nullopt;
    size_t len_s = sig[5 + len_r];
    if (len_r + len_s + 6 != sig.size() || sig[4 + len_r] != 0x02)
        return std::nullopt;
    CompactSig out;
    if (!der_integer_to32(sig.subspan(4, len_r), out.data()) ||
        !der_integer_to32(sig.subspan(6 + len_r, len_s), out.data() + 32))
        return std::nullopt;
    return out;
}

bytes encode_der_signature(const CompactSig& sig) {
    bytes out{0x30, 0x00};
    out.reserve(72);
    der_append_integer(out, sig.data());
    der_append_integer(out, sig.data() + 32);
    // Filled in last, once both integers are written. It is at most 70, so the one-byte length
    // form is enough.
    out[1] = uint8_t(out.size() - 2);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Points and scalars

bytes encode_point(const EcPoint& point, bool compressed) {
    if (!compressed)
        return bytes(point.begin(), point.end());
    bytes out(33);
    // The prefix records the parity of y from its last byte. The two points with the same x have y
    // and p - y, and as p is odd exactly one of them is even.
    out[0] = (point[64] & 1) ? 0x03 : 0x02;
    std::copy(point.begin() + 1, point.begin() + 33, out.begin() + 1);
    return out;
}

std::optional<EcPoint> point_from_x(byte_span x32, bool odd_y) {
    if (x32.size() != 32)
        return std::nullopt;
    bytes sec(33);
    sec[0] = odd_y ? 0x03 : 0x02;
    std::copy(x32.begin(), x32.end(), sec.begin() + 1);
    // Empty when x belongs to no point of the curve. This may be the call that triggers the first
    // choice of backend.
    return ecc().parse_point(sec);
}

bool is_valid_secret(byte_span secret) {
    size_t skip = 0;
    while (skip < secret.size() && secret[skip] == 0)
        ++skip;
    secret = secret.subspan(skip);
    // Zero has been stripped to nothing by now, so the empty test refuses it together with empty
    // input.
    if (secret.empty() || secret.size() > 32)
        return false;
    Scalar32 v{};
    std::copy(secret.begin(), secret.end(), v.end() - secret.size());
    return below_order(v.data());
}

// ---------------------------------------------------------------------------------------------
// Number theory on BN

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr new_bn() {
    BnPtr b(BN_new());
    if (!b)
        throw std::bad_alloc();
    return b;
}

// Non-negative cpp_int to BN.
BnPtr to_bn(const cpp_int& v) {
    bytes raw;
    export_bits(v, std::back_inserter(raw), 8);
    BnPtr b(BN_bin2bn(raw.data(), int(raw.size()), nullptr));
    if (!b)
        throw std::bad_alloc();
    return b;
}

cpp_int from_bn(const BIGNUM* b) {
    // Zero has no bytes in BN, so raw is then empty and the value stays 0.
    bytes raw(size_t(BN_num_bytes(b)));
    BN_bn2bin(b, raw.data());
    cpp_int v = 0;
    if (!raw.empty())
        import_bits(v, raw.begin(), raw.end());
    return v;
}

cpp_int reduce(const cpp_int& a, const cpp_int& p) {
    // The remainder takes the sign of a, so a negative one is shifted into 0..p-1: for a = -3 and
    // p = 7 it is -3, which becomes 4.
    cpp_int r = a % p;
    return r < 0 ? r + p : r;
}

void check(int ok) {
    if (!ok)
        throw std::runtime_error("big-number operation failed");
}

// Euler's criterion on BN values; a already reduced mod p.
int legendre_bn(const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx) {
    if (BN_is_zero(a))
        return 0;
    // Computes a^((p-1)/2) mod p, which is 1 for a square and p-1 otherwise, so p must be an odd
    // prime. With p = 7 the exponent is 3: 2^3 = 8 gives 1, a square, and 3^3 = 27 gives 6, not a
    // square.
    BnPtr e = new_bn(), r = new_bn();
    check(BN_sub(e.get(), p, BN_value_one()));
    check(BN_rshift1(e.get(), e.get()));
    check(BN_mod_exp(r.get(), a, e.get(), p, ctx));
    return BN_is_one(r.get()) ? 1 : -1;
}

} // namespace

int legendre_symbol(const cpp_int& a, const cpp_int& p) {
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    BnPtr bp = to_bn(p), ba = to_bn(reduce(a, p));
    return legendre_bn(ba.get(), bp.get(), ctx.get());
}

// Returns one root r, the other being p - r, for a prime p. The result 0 means either that a is a
// multiple of p or that it has no root; legendre_symbol tells the two apart.
cpp_int modular_sqrt(const cpp_int& a_in, const cpp_int& p_in) {
    BnCtxPtr holder(BN_CTX_new());
    if (!holder)
        throw std::bad_alloc();
    BN_CTX* ctx = holder.get();
    BnPtr p = to_bn(p_in), a = to_bn(reduce(a_in, p_in));
    // Modulo 2 each value is its own root, and the search for a non-square below would never end.
    if (BN_is_zero(a.get()) || BN_is_word(p.get(), 2))
        return from_bn(a.get());
    if (legendre_bn(a.get(), p.get(), ctx) != 1)
        return 0;
    BnPtr r = new_bn(), t = new_bn();
    // Here a^((p+1)/4) is a root, because its square is a · a^((p-1)/2) and the second factor is 1
    // for a square. With p = 7 and a = 2 the exponent is 2 and r = 4, and 16 mod 7 = 2.
    if (BN_mod_word(p.get(), 4) == 3) {
        check(BN_add(t.get(), p.get(), BN_value_one()));
        check(BN_rshift(t.get(), t.get(), 2));
        check(BN_mod_exp(r.get(), a.get(), t.get(), p.get(), ctx));
        return from_bn(r.get());
    }
    // Tonelli-Shanks: p - 1 = q · 2^s with q odd.
    BnPtr q = new_bn();
    check(BN_sub(q.get(), p.get(), BN_value_one()));
    int s = 0;
    while (!BN_is_odd(q.get())) {
        check(BN_rshift1(q.get(), q.get()));
        ++s;
    }
    BnPtr z = new_bn();
    check(BN_set_word(z.get(), 2));
    // Half of the values 1..p-1 are non-squares, so counting up from 2 finds one soon. Its power c
    // generates the group of order 2^s used below.
    while (legendre_bn(z.get(), p.get(), ctx) != -1)
        check(BN_add_word(z.get(), 1));
    BnPtr c = new_bn(), e = new_bn(), b = new_bn(), tmp = new_bn();
    check(BN_mod_exp(c.get(), z.get(), q.get(), p.get(), ctx));
    check(BN_add(e.get(), q.get(), BN_value_one()));
    check(BN_rshift1(e.get(), e.get()));
    check(BN_mod_exp(r.get(), a.get(), e.get(), p.get(), ctx));
    check(BN_mod_exp(t.get(), a.get(), q.get(), p.get(), ctx));
    int m = s;
    // Each round keeps r² = a·t mod p, so r is a root once t reaches 1. For p = 13 and a = 10: q =
    // 3, s = 2, z = 2, c = 8, r = 9, t = 12. One squaring takes t to 1, so i = 1 and b = 8; then t
    // = 1 and r = 72 mod 13 = 7, and 49 mod 13 = 10.
    while (!BN_is_one(t.get())) {
        // Least i with t^(2^i) = 1.
        int i = 0;
        check(BN_copy(tmp.get(), t.get()) != nullptr);
        while (!BN_is_one(tmp.get())) {
            check(BN_mod_sqr(tmp.get(), tmp.get(), p.get(), ctx));
            ++i;
        }
        check(BN_copy(b.get(), c.get()) != nullptr);
        // For a prime p, i is below m in each round, so the count is never negative. As m then
        // drops to i, the outer loop must end.
        for (int j = 0; j < m - i - 1; ++j)
            check(BN_mod_sqr(b.get(), b.get(), p.get(), ctx));
        m = i;
        check(BN_mod_sqr(c.get(), b.get(), p.get(), ctx));
        check(BN_mod_mul(t.get(), t.get(), c.get(), p.get(), ctx));
        check(BN_mod_mul(r.get(), r.get(), b.get(), p.get(), ctx));
    }
    return from_bn(r.get());
}

} // namespace zelvar
