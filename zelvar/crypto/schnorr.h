#pragma once
// Bitcoin Cash Schnorr signatures over secp256k1 (64 bytes: R.x ‖ s, R.y a quadratic residue,
// e = SHA-256(R.x ‖ compressed P ‖ message hash)), and the two-party blind variant in which a
// signer answers one blinded challenge without learning which signature it produced.
//
// Everything runs on the active curve backend, so both backends give the same bytes. When the
// loaded libsecp256k1 build also exports its own Schnorr functions they are used for plain
// signing and verification; they compute the same signatures.

#include <array>
#include <cstdint>
#include <mutex>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"
#include "zelvar/crypto/ecc.h"

namespace zelvar::schnorr {

// 64-byte signature of a 32-byte message hash with a 32-byte secret; the nonce is the
// deterministic one below with the tag "Schnorr+SHA256  ". ValueError for a wrong length and
// "could not sign" for a secret outside 1..n-1.
bytes sign(byte_span privkey, byte_span message_hash);
// The same with the secret's compressed public key (33 bytes) already at hand, which saves
// deriving it again; a key that is not the secret's gives a signature that does not verify.
bytes sign(byte_span privkey, byte_span message_hash, byte_span pubkey_compressed);

// Whether `signature` is a valid signature of `message_hash` by `pubkey` (33 or 65 bytes).
// ValueError for a wrong length or a public key that does not decode; any flaw of the
// signature itself gives false.
bool verify(byte_span pubkey, byte_span signature, byte_span message_hash);

// True when signing and verification run on the fast curve library.
bool has_fast_sign();
bool has_fast_verify();

// The Jacobi symbol (a | n): 1, -1 or 0. ValueError unless n is odd and at least 3.
int jacobi(const boost::multiprecision::cpp_int& a, const boost::multiprecision::cpp_int& n);

// The RFC 6979 HMAC-SHA256 nonce in 1..order-1, seeded with secret ‖ message hash ‖ extra
// data ‖ algorithm tag. `order` is 32 bytes big-endian, the secret and the message hash are
// 32 bytes, the tag is empty or 16 bytes and the extra data empty or 32 bytes (ValueError
// otherwise).
Scalar32 nonce_function_rfc6979(byte_span order, byte_span privkey, byte_span msg32,
                                byte_span algo16 = {}, byte_span ndata = {});

// The signer's half of a blind signature. Single use: the nonce is drawn at construction,
// handed out by the first `sign` and wiped; any later call fails. Safe to share between
// threads.
class BlindSigner {
  public:
    BlindSigner();
    ~BlindSigner();
    BlindSigner(const BlindSigner&) = delete;
    BlindSigner& operator=(const BlindSigner&) = delete;

    // The nonce point k × G, 33 bytes compressed; sent to the requester.
    const bytes& get_R() const { return R_; }
    // s = (k + e × privkey) mod n, 32 bytes, for the requester's 32-byte challenge e.
    // Error "Attempted to sign twice!" once the nonce has been used.
    bytes sign(byte_span privkey, byte_span e);

  private:
    std::mutex mutex_;
    Scalar32 k_{};
    bool used_ = false;
    bytes R_;
};

// The requester's half: blinds the signer's nonce point with two random factors so that the
// final signature cannot be matched to the request.
class BlindSignatureRequest {
  public:
    // The signer's public key (33 or 65 bytes), its nonce point R and the 32-byte message hash.
    // ValueError when a length is wrong or R or the key does not decode.
    BlindSignatureRequest(byte_span pubkey, byte_span R, byte_span message_hash);
    ~BlindSignatureRequest();
    BlindSignatureRequest(const BlindSignatureRequest&) = default;
    BlindSignatureRequest& operator=(const BlindSignatureRequest&) = default;

    // The blinded challenge e, 32 bytes, for the signer.
    bytes get_request() const { return bytes(e_.begin(), e_.end()); }
    // The ordinary 64-byte Schnorr signature by the key on the message hash, unblinded from the
    // signer's 32-byte answer s. With `check`, Error "Blind signature verification failed."
    // when it does not verify.
    bytes finalize(byte_span s, bool check = true) const;

  private:
    bytes pubkey_;
    bytes R_;
    bytes message_hash_;
    Scalar32 a_{}; // blinding factors; b is needed only while the request is built
    int c_ = 1;
    Scalar32 Rxnew_{};
    bytes pubkey_compressed_;
    Scalar32 e_{};
};

} // namespace zelvar::schnorr
