#pragma once
// The secp256k1 curve backend. All curve arithmetic of the program goes through one
// `EccBackend`: libsecp256k1 loaded at run time when available, OpenSSL's generic big-number
// arithmetic otherwise. Both give byte-identical results. Points travel as 65-byte uncompressed
// SEC values; the point at infinity is std::nullopt. Also: strict DER signatures, point
// encodings and the number-theory helpers the key code needs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"

namespace zelvar {

using EcPoint = std::array<uint8_t, 65>;    // 0x04 ‖ X ‖ Y
using OptPoint = std::optional<EcPoint>;    // std::nullopt is the point at infinity
using CompactSig = std::array<uint8_t, 64>; // r ‖ s, both 32-byte big-endian
using Scalar32 = std::array<uint8_t, 32>;   // big-endian

// Curve parameters (SEC 2), big-endian.
inline constexpr Scalar32 SECP256K1_ORDER = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
inline constexpr Scalar32 SECP256K1_FIELD_PRIME = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f};
inline constexpr EcPoint SECP256K1_GENERATOR = {
    0x04, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62, 0x95,
    0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce, 0x28, 0xd9, 0x59,
    0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98, 0x48, 0x3a, 0xda, 0x77, 0x26, 0xa3,
    0xc4, 0x65, 0x5d, 0xa4, 0xfb, 0xfc, 0x0e, 0x11, 0x08, 0xa8, 0xfd, 0x17, 0xb4,
    0x48, 0xa6, 0x85, 0x54, 0x19, 0x9c, 0x47, 0xd0, 0x8f, 0xfb, 0x10, 0xd4, 0xb8};

// One implementation of the curve operations. Instances are immutable and safe to use from
// many threads at once. The public methods check their arguments (lengths, ranges, SEC
// prefixes) identically for every implementation, then call the implementation.
class EccBackend {
  public:
    virtual ~EccBackend() = default;

    // "libsecp256k1" or "openssl".
    virtual std::string name() const = 0;
    virtual bool is_fast() const = 0;

    // secret × G. ValueError unless the secret is 32 bytes in 1..n-1.
    EcPoint pubkey_create(byte_span secret) const;
    // point × (scalar mod n). The scalar is big-endian of any length; a zero scalar or the
    // point at infinity gives the point at infinity.
    OptPoint point_mul(const OptPoint& point, byte_span scalar) const;
    OptPoint point_add(const OptPoint& a, const OptPoint& b) const;
    // ECDSA over a 32-byte digest with the RFC 6979 nonce (no extra data, no algorithm tag);
    // always low S. ValueError for a digest that is not 32 bytes or an invalid secret.
    CompactSig ecdsa_sign(byte_span digest32, byte_span secret) const;
    // `sig` is 64-byte r ‖ s or strict DER (no hash-type byte). High S is accepted.
    // Malformed input of any kind gives false.
    bool ecdsa_verify(byte_span sig, byte_span digest32, const EcPoint& point) const;
    // (secret + tweak) mod n. Absent when the secret is not in 1..n-1, the tweak is not
    // below n, or the sum is zero. ValueError unless both are 32 bytes.
    std::optional<Scalar32> seckey_tweak_add(byte_span secret, byte_span tweak) const;
    // point + tweak × G. Absent when the tweak is not below n or the sum is infinity.
    // ValueError unless the tweak is 32 bytes.
    OptPoint pubkey_tweak_add(const EcPoint& point, byte_span tweak) const;
    // A SEC-encoded key: 02/03 with 33 bytes or 04 with 65 bytes only (hybrid 06/07 keys are
    // refused). Absent when the encoding is wrong or the point is not on the curve.
    std::optional<EcPoint> parse_point(byte_span sec) const;

  protected:
    // Arguments are already checked: 32-byte secrets in range, reduced non-zero scalars,
    // points whose first byte is 0x04 (still to be checked to lie on the curve).
    virtual EcPoint do_pubkey_create(const Scalar32& secret) const = 0;
    virtual OptPoint do_point_mul(const EcPoint& point, const Scalar32& scalar) const = 0;
    virtual OptPoint do_point_add(const EcPoint& a, const EcPoint& b) const = 0;
    virtual CompactSig do_ecdsa_sign(const Scalar32& digest, const Scalar32& secret) const = 0;
    // r and s are 32 bytes each, not yet range-checked or normalised.
    virtual bool do_ecdsa_verify(const CompactSig& sig, const Scalar32& digest,
                                 const EcPoint& point) const = 0;
    virtual std::optional<Scalar32> do_seckey_tweak_add(const Scalar32& secret,
                                                        const Scalar32& tweak) const = 0;
    virtual OptPoint do_pubkey_tweak_add(const EcPoint& point, const Scalar32& tweak) const = 0;
    // `sec` has a valid prefix and length.
    virtual std::optional<EcPoint> do_parse_point(byte_span sec) const = 0;
};

// Chooses the backend once: libsecp256k1 when it loads and binds, otherwise the generic one
// (with the information line on standard error). Called in main before any thread starts;
// later calls do nothing. A process that never calls it gets the same choice on first use.
void init_ecc();
// The choice init_ecc makes, over the given library file names instead of the platform's:
// the fast backend when one loads and binds, else the generic one after the loader's warning
// and the information line.
std::shared_ptr<const EccBackend> choose_ecc_backend(const std::vector<std::string>& candidates);
// The active backend.
const EccBackend& ecc();
// Installs another backend. Only for tests and benchmarks, while single-threaded.
void set_ecc_backend(std::shared_ptr<const EccBackend> backend);
// True while libsecp256k1 does the arithmetic.
bool is_using_fast_ecc();

// The generic implementation over OpenSSL (always available).
std::shared_ptr<const EccBackend> make_openssl_backend();

// Strict DER ECDSA signature (BIP 66 shape, without the hash-type byte) to r ‖ s. Absent when
// the encoding is not strict or r or s does not fit 32 bytes.
std::optional<CompactSig> parse_der_signature(byte_span der);
// Minimal DER of r ‖ s.
bytes encode_der_signature(const CompactSig& sig);

// SEC encoding of a point: 33 bytes compressed or the 65 bytes as they are.
bytes encode_point(const EcPoint& point, bool compressed = true);
// The point with this x coordinate (32 bytes big-endian) and y parity, on the active backend.
// Absent when x ≥ p or x³ + 7 has no square root.
std::optional<EcPoint> point_from_x(byte_span x32, bool odd_y);
// Is the big-endian scalar (any length) in 1..n-1?
bool is_valid_secret(byte_span secret);

// A square root of a modulo the odd prime p (Tonelli-Shanks; the power (p+1)/4 when
// p mod 4 = 3); 0 when none exists.
boost::multiprecision::cpp_int modular_sqrt(const boost::multiprecision::cpp_int& a,
                                            const boost::multiprecision::cpp_int& p);
// 1, -1 or 0 by Euler's criterion, for an odd prime p.
int legendre_symbol(const boost::multiprecision::cpp_int& a,
                    const boost::multiprecision::cpp_int& p);

} // namespace zelvar
