#pragma once
// Pedersen commitments to amounts on secp256k1: commit(a, k) = a·H + k·G. They add up, so a
// server can check that the players' committed amounts sum to the declared excess fee from
// the sum of the nonces alone, without learning any amount. H is derived from a fixed text by
// hashing to the curve, so nobody knows its discrete logarithm to G.

#include <cstdint>

#include "zelvar/base/util.h"
#include "zelvar/crypto/ecc.h"

namespace zelvar::plugins::quorral {

struct PedersenCommitment {
    int64_t amount = 0;
    Scalar32 nonce{};     // big-endian, in 1..n-1
    bytes P_uncompressed; // 65 bytes
};

class PedersenSetup {
  public:
    // The generator H: the first x = SHA-256("zelvar-fusion/pedersen-H" ‖ u32 counter) from
    // counter 0 that lies on the curve, with even y. Error when the curve code cannot find it.
    static EcPoint derive_H();

    PedersenSetup();
    const EcPoint& H() const { return H_; }

    // A commitment with a fresh random nonce.
    PedersenCommitment commit(int64_t amount) const;
    // The commitment with the given nonce (what a verifier recomputes). ValueError when the
    // nonce is not below the group order or the point is at infinity.
    bytes commit(int64_t amount, byte_span nonce) const;

  private:
    EcPoint H_;
};

// The process-wide setup, derived on first use.
const PedersenSetup& PEDERSEN();

// The amount as a scalar: a mod n, so a negative amount is n − |a|.
Scalar32 amount_scalar(int64_t amount);
// (a + b) mod n.
Scalar32 add_scalars(const Scalar32& a, const Scalar32& b);
// The sum of commitment points (65 bytes each); absent at infinity. ValueError for a point
// that does not decode.
std::optional<bytes> add_commitments(const std::vector<bytes>& points);

} // namespace zelvar::plugins::quorral
