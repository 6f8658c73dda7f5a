#pragma once
// RSA with PKCS#1 v1.5 signature padding, for payment requests and DNSSEC records; RSA private
// key files; and the start-up self-test of the secure random source.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include <openssl/bn.h>

#include "zelvar/base/thread_annotations.h"
#include "zelvar/base/util.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

// n, e, d, p, q, dP, dQ, qInv of an RSA private key from a "PRIVATE KEY" block (PKCS#8, tried
// first) or an "RSA PRIVATE KEY" block (PKCS#1); SyntaxError "Not a PEM private key file" when
// the text has neither.
std::array<cpp_int, 8> parse_private_key(std::string_view text);

class RSAKey {
  public:
    // n and e are both set or both 0 (ValueError otherwise); d and the rest are 0 for a public
    // key.
    explicit RSAKey(const cpp_int& n = 0, const cpp_int& e = 0, const cpp_int& d = 0,
                    const cpp_int& p = 0, const cpp_int& q = 0, const cpp_int& dP = 0,
                    const cpp_int& dQ = 0, const cpp_int& qInv = 0);
    explicit RSAKey(const std::array<cpp_int, 8>& numbers);
    RSAKey(const RSAKey&) = delete;
    RSAKey& operator=(const RSAKey&) = delete;

    bool hasPrivateKey() const { return !BN_is_zero(d_.get()); }
    size_t byte_length() const; // k: the byte length of n
    // The PKCS#1 v1.5 signature of `data` (the caller's DigestInfo prefix and digest), exactly k
    // bytes; ValueError without a private key or when the data does not fit.
    bytes sign(byte_span data) const EXCLUDES(blinding_mutex_);
    // Whether `signature` is the PKCS#1 v1.5 signature of exactly `data`; never throws on a bad
    // signature.
    bool verify(byte_span signature, byte_span data) const;
    // SHA-1 of `data`, in either DigestInfo form (with or without NULL parameters).
    bool hashAndVerify(byte_span signature, byte_span data) const;

  private:
    struct MontFree {
        void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
    };
    using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;
    static BnPtr to_bn(const cpp_int& v);

    // m^d mod n by the Chinese remainder theorem, blinded by a fresh pair per operation.
    BnPtr private_operation(const BIGNUM* m, BN_CTX* ctx) const EXCLUDES(blinding_mutex_);

    BnPtr n_, e_, d_, p_, q_, dP_, dQ_, qInv_;
    // Montgomery forms of the primes, made once: each signature would otherwise redo them.
    Mont mont_p_, mont_q_;
    // Each operation takes the current pair and leaves its square for the next one, so
    // concurrent signers never share a pair.
    mutable Mutex blinding_mutex_;
    mutable BnPtr blinder_ GUARDED_BY(blinding_mutex_);
    mutable BnPtr unblinder_ GUARDED_BY(blinding_mutex_);
};

} // namespace zelvar
