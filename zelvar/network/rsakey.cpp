/*
 * Reads RSA private keys from PEM text, and makes and checks PKCS#1 v1.5 signatures with OpenSSL
 * big numbers. The parsed numbers come in the order the array constructor takes them. Signing pads
 * the data to the modulus length, applies the blinded private power and writes the result at that
 * same length. Verifying raises the signature to e and compares the outcome with a block it pads
 * itself, so both directions depend on one padding routine. After construction only the blinding
 * pair changes, and it is used under its mutex.
 */
#include "zelvar/network/rsakey.h"

#include "zelvar/crypto/hash.h"
#include "zelvar/network/x509.h"

namespace zelvar {

// ---------------------------------------------------------------------------------------------
// Key files

namespace {

// Exactly one content byte is required, so a zero written with two bytes is refused as an
// unrecognized version.
bool is_zero_integer(const ASN1_Node& der, const ASN1_Node::Node& node) {
    const byte_span v = der.get_value_of_type(node, "INTEGER");
    return v.size() == 1 && v[0] == 0;
}

// RSAPrivateKey: version 0, then n, e, d, p, q, dP, dQ, qInv.
std::array<cpp_int, 8> parse_rsa_private_key(const ASN1_Node& der) {
    const std::vector<ASN1_Node::Node> fields = der.get_children(der.root());
    // The version and eight numbers make nine fields; further ones are ignored.
    if (fields.size() < 9)
        throw SyntaxError("RSAPrivateKey is incomplete");
    if (!is_zero_integer(der, fields[0]))
        throw SyntaxError("Unrecognized RSAPrivateKey version");
    std::array<cpp_int, 8> numbers;
    // The version shifts the index by one: numbers[0] is n from fields[1], numbers[7] is qInv from
    // fields[8].
    for (size_t i = 0; i < numbers.size(); ++i)
        numbers[i] = bytestr_to_int(der.get_value_of_type(fields[i + 1], "INTEGER"));
    return numbers;
}

// PrivateKeyInfo: version 0, the rsaEncryption AlgorithmIdentifier, the RSAPrivateKey in an
// OCTET STRING.
std::array<cpp_int, 8> parse_pkcs8(const ASN1_Node& der) {
    const std::vector<ASN1_Node::Node> fields = der.get_children(der.root());
    if (fields.size() < 3)
        throw SyntaxError("PKCS8 key is incomplete");
    if (!is_zero_integer(der, fields[0]))
        throw SyntaxError("Unrecognized PKCS8 version");
    const ASN1_Node::Node algorithm = der.first_child(fields[1]);
    if (decode_OID(der.get_value_of_type(algorithm, "OBJECT IDENTIFIER")) != OID_RSA_ENCRYPTION)
        throw SyntaxError("Unrecognized AlgorithmIdentifier");
    // The OCTET STRING holds a complete DER structure of its own, so it gets its own parser and
    // version check.
    return parse_rsa_private_key(ASN1_Node(der.get_value_of_type(fields[2], "OCTET STRING")));
}

} // namespace

std::array<cpp_int, 8> parse_private_key(std::string_view text) {
    if (pemSniff(text, "PRIVATE KEY"))
        return parse_pkcs8(ASN1_Node(dePem(text, "PRIVATE KEY")));
    if (pemSniff(text, "RSA PRIVATE KEY"))
        return parse_rsa_private_key(ASN1_Node(dePem(text, "RSA PRIVATE KEY")));
    throw SyntaxError("Not a PEM private key file");
}

// ---------------------------------------------------------------------------------------------
// RSA

namespace {

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

BnCtx new_ctx() {
    BnCtx ctx(BN_CTX_new());
    if (!ctx)
        throw Error("out of memory for RSA");
    return ctx;
}

void check_bn(int ok) {
    if (!ok)
        throw Error("RSA arithmetic failed");
}

// Block type 1: 00 01, k − 3 − L bytes of FF, 00, the data; absent when the data does not fit.
std::optional<bytes> add_pkcs1_padding(byte_span data, size_t k) {
    if (k < data.size() + 3)
        return std::nullopt;
    // Filling with FF first leaves just the three fixed bytes and the data to write. For k = 256
    // and 35 bytes of data, the separator lands at index 220 and the FF bytes fill 2 to 219, which
    // is 218 of them.
    bytes padded(k, 0xff);
    padded[0] = 0x00;
    padded[1] = 0x01;
    padded[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), padded.end() - std::ptrdiff_t(data.size()));
    return padded;
}

} // namespace

BnPtr RSAKey::to_bn(const cpp_int& v) {
    const bytes b = int_to_bytes(v);
    BnPtr bn(BN_bin2bn(b.data(), int(b.size()), nullptr));
    if (!bn)
        throw Error("out of memory for RSA");
    return bn;
}

RSAKey::RSAKey(const cpp_int& n, const cpp_int& e, const cpp_int& d, const cpp_int& p,
               const cpp_int& q, const cpp_int& dP, const cpp_int& dQ, const cpp_int& qInv)
    : n_(to_bn(n)), e_(to_bn(e)), d_(to_bn(d)), p_(to_bn(p)), q_(to_bn(q)), dP_(to_bn(dP)),
      dQ_(to_bn(dQ)), qInv_(to_bn(qInv)), blinder_(to_bn(0)), unblinder_(to_bn(0)) {
    if ((n == 0) != (e == 0))
        throw ValueError("n and e must both be set or both be 0");
    // The flag makes OpenSSL pick its constant-time routines for these numbers where it has them,
    // so that timing depends less on the secrets.
    for (BIGNUM* secret : {d_.get(), p_.get(), q_.get(), dP_.get(), dQ_.get(), qInv_.get()})
        BN_set_flags(secret, BN_FLG_CONSTTIME);
    // Without both primes the Montgomery contexts stay null, which private_operation reads as the
    // sign to use d directly.
    if (!BN_is_zero(p_.get()) && !BN_is_zero(q_.get())) {
        const BnCtx ctx = new_ctx();
        mont_p_.reset(BN_MONT_CTX_new());
        mont_q_.reset(BN_MONT_CTX_new());
        check_bn(mont_p_ && mont_q_ && BN_MONT_CTX_set(mont_p_.get(), p_.get(), ctx.get()) &&
                 BN_MONT_CTX_set(mont_q_.get(), q_.get(), ctx.get()));
    }
}

RSAKey::RSAKey(const std::array<cpp_int, 8>& v)
    : RSAKey(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]) {}

size_t RSAKey::byte_length() const { return size_t(BN_num_bytes(n_.get())); }

namespace {

// A number in [low, high) from the secure random source: as many bytes as `high` has, the top
// byte masked to its bit length, drawn again until the value is in range.
void random_number(BIGNUM* out, const BIGNUM* low, const BIGNUM* high) {
    const int bits = BN_num_bits(high);
    bytes buf(size_t((bits + 7) / 8));
    const int last_bits = bits % 8;
    do {
        system_random().fill(buf);
        // For 2047 bits the buffer has 256 bytes and the mask is 0x7f. A multiple of 8 must skip
        // this step, since the mask would be 0 and clear the top byte. Masking keeps redraws few,
        // because `high` is at least half of the masked range.
        if (last_bits)
            buf[0] &= uint8_t((1u << last_bits) - 1);
        check_bn(BN_bin2bn(buf.data(), int(buf.size()), out) != nullptr);
    } while (BN_cmp(out, low) < 0 || BN_cmp(out, high) >= 0);
}

} // namespace

BnPtr RSAKey::private_operation(const BIGNUM* m, BN_CTX* ctx) const {
    const BnPtr blinded = to_bn(0), unblinder = to_bn(0);
    {
        MutexLock lock(blinding_mutex_);
        // Zero, as set by the constructor, means no pair has been made yet; the first private
        // operation makes it.
        if (BN_is_zero(unblinder_.get())) {
            // u in [2, n) with an inverse; the blinder is (u⁻¹)^e, so that the private power of
            // the blinded input carries u⁻¹, which the unblinder u cancels.
            const BnPtr two = to_bn(2), inverse = to_bn(0);
            do
                random_number(unblinder_.get(), two.get(), n_.get());
            while (!BN_mod_inverse(inverse.get(), unblinder_.get(), n_.get(), ctx));
            check_bn(BN_mod_exp(blinder_.get(), inverse.get(), e_.get(), n_.get(), ctx));
        }
        // The lock covers just taking the pair and advancing it. The slow exponentiation below
        // works on local copies, so signers can run it in parallel.
        check_bn(BN_mod_mul(blinded.get(), m, blinder_.get(), n_.get(), ctx));
        check_bn(BN_copy(unblinder.get(), unblinder_.get()) != nullptr);
        // Squaring both numbers keeps them matched: if the blinder is u^(-e), its square is
        // (u²)^(-e). This spares a new inverse and power for each operation.
        check_bn(BN_mod_sqr(blinder_.get(), blinder_.get(), n_.get(), ctx));
        check_bn(BN_mod_sqr(unblinder_.get(), unblinder_.get(), n_.get(), ctx));
    }
    BN_set_flags(blinded.get(), BN_FLG_CONSTTIME);

    BnPtr c = to_bn(0);
    if (!mont_p_) {
        // Without the factors: the plain private power.
        check_bn(
            BN_mod_exp_mont_consttime(c.get(), blinded.get(), d_.get(), n_.get(), ctx, nullptr));
    } else {
        // s1 = m^dP mod p, s2 = m^dQ mod q, h = (s1 − s2)·qInv mod p, c = s2 + q·h.
        const BnPtr mp = to_bn(0), mq = to_bn(0), s1 = to_bn(0), s2 = to_bn(0), h = to_bn(0);
        // Worked with p = 5, q = 11, dP = 3, dQ = 7, qInv = 1 and a blinded input of 2: s1 = 8 mod
        // 5 = 3, s2 = 128 mod 11 = 7, h = (3 − 7) mod 5 = 1, c = 7 + 11 = 18. With e = 3, 18³ mod
        // 55 is 2 again.
        check_bn(BN_nnmod(mp.get(), blinded.get(), p_.get(), ctx));
        check_bn(BN_nnmod(mq.get(), blinded.get(), q_.get(), ctx));
        // Both halves in one call: OpenSSL runs them side by side where the processor can.
        check_bn(BN_mod_exp_mont_consttime_x2(s1.get(), mp.get(), dP_.get(), p_.get(),
                                              mont_p_.get(), s2.get(), mq.get(), dQ_.get(),
                                              q_.get(), mont_q_.get(), ctx));
        check_bn(BN_mod_sub(h.get(), s1.get(), s2.get(), p_.get(), ctx));
        check_bn(BN_mod_mul(h.get(), h.get(), qInv_.get(), p_.get(), ctx));
        check_bn(BN_mul(c.get(), q_.get(), h.get(), ctx));
        // No reduction is needed: s2 is at most q − 1 and h at most p − 1, so the sum is at most
        // pq − 1.
        check_bn(BN_add(c.get(), c.get(), s2.get()));
    }
    check_bn(BN_mod_mul(c.get(), c.get(), unblinder.get(), n_.get(), ctx));
    return c;
}

bytes RSAKey::sign(byte_span data) const {
    if (!hasPrivateKey())
        throw ValueError("RSA key has no private part to sign with");
    const size_t k = byte_length();
    const std::optional<bytes> padded = add_pkcs1_padding(data, k);
    if (!padded)
        throw ValueError("data too long for the RSA key");
    const BnPtr m(BN_bin2bn(padded->data(), int(k), nullptr));
    // The leading 00 already keeps m below a modulus of k bytes, so in practice this catches a
    // failed conversion.
    if (!m || BN_cmp(m.get(), n_.get()) >= 0)
        throw ValueError("padded data is not below the RSA modulus");
    const BnCtx ctx = new_ctx();
    const BnPtr c = private_operation(m.get(), ctx.get());
    bytes out(k);
    // Pads with leading zeros, so a result that happens to be short still fills k bytes, the
    // length verify insists on.
    check_bn(BN_bn2binpad(c.get(), out.data(), int(k)) == int(k));
    return out;
}

bool RSAKey::verify(byte_span signature, byte_span data) const {
    const size_t k = byte_length();
    // A key built without numbers has n = 0 and so k = 0, and verifies nothing.
    if (k == 0 || signature.size() != k)
        return false;
    const std::optional<bytes> padded = add_pkcs1_padding(data, k);
    if (!padded)
        return false;
    const BnPtr s(BN_bin2bn(signature.data(), int(k), nullptr));
    // s and s + n give the same power, so values from n upward are refused to leave one encoding
    // per signature.
    if (!s || BN_cmp(s.get(), n_.get()) >= 0)
        return false;
    const BnCtx ctx = new_ctx();
    const BnPtr m = to_bn(0);
    if (!BN_mod_exp(m.get(), s.get(), e_.get(), n_.get(), ctx.get()))
        return false;
    bytes recovered(k);
    if (BN_bn2binpad(m.get(), recovered.data(), int(k)) != int(k))
        return false;
    // Comparing the whole block leaves no padding to parse: a shorter run of FF or extra bytes
    // after the data cannot match.
    return constant_time_compare(recovered, *padded);
}

bool RSAKey::hashAndVerify(byte_span signature, byte_span data) const {
    const bytes digest = sha1(data);
    // verify wants an exact block and the signer may have used either prefix, so the second is
    // tried when the first does not match.
    for (const bytes* prefix : {&PREFIX_RSA_SHA1, &PREFIX_RSA_SHA1_NO_NULL}) {
        bytes info = *prefix;
        info.insert(info.end(), digest.begin(), digest.end());
        if (verify(signature, info))
            return true;
    }
    return false;
}

} // namespace zelvar
