/*
 * Builds curve points that hide amounts, and adds points and nonces so that the totals still
 * correspond. Scalars travel as 32 big-endian bytes and become big integers only for arithmetic
 * modulo the group order. The random form of commit draws a nonce and passes it to the fixed-nonce
 * form, so recomputing with the stored nonce gives the same bytes.
 */
#include "zelvar_plugins/quorral/pedersen.h"

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/crypto/hash.h"
#include "zelvar/crypto/random.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar::plugins::quorral {

namespace {

using boost::multiprecision::cpp_int;

cpp_int to_int(byte_span be) {
    cpp_int v;
    import_bits(v, be.begin(), be.end(), 8, true);
    return v;
}

// The digits come without leading zero bytes, so they are right-aligned: 258 ends up as 01 02 in
// the last two places. The value must be non-negative and fit 32 bytes, which the callers ensure
// by reducing modulo the order.
Scalar32 to_scalar(cpp_int v) {
    Scalar32 out{};
    bytes digits;
    export_bits(v, std::back_inserter(digits), 8, true);
    if (v != 0)
        std::copy(digits.begin(), digits.end(), out.end() - digits.size());
    return out;
}

const cpp_int& order() {
    static const cpp_int n = to_int(SECP256K1_ORDER);
    return n;
}

} // namespace

EcPoint PedersenSetup::derive_H() {
    static constexpr std::string_view TAG = "zelvar-fusion/pedersen-H";
    // About half of all x values lie on the curve, so a thousand misses in a row point to broken
    // curve code, not bad luck.
    for (uint32_t counter = 0; counter < 1000; ++counter) {
        bytes in(TAG.begin(), TAG.end());
        for (int shift = 24; shift >= 0; shift -= 8)
            in.push_back(static_cast<uint8_t>(counter >> shift));
        bytes x = sha256(in);
        if (auto point = point_from_x(x, false))
            return *point;
    }
    throw Error("the curve code found no point for the commitment generator");
}

PedersenSetup::PedersenSetup() : H_(derive_H()) {}

bytes PedersenSetup::commit(int64_t amount, byte_span nonce) const {
    if (nonce.size() != 32 || !is_valid_secret(nonce))
        throw ValueError("bad Pedersen nonce");
    OptPoint kG = ecc().pubkey_create(nonce);
    // A zero amount is k·G alone: the fast curve library refuses a zero multiplier.
    OptPoint sum = kG;
    if (amount != 0)
        sum = ecc().point_add(ecc().point_mul(H_, amount_scalar(amount)), kG);
    if (!sum)
        throw ValueError("Pedersen commitment at infinity");
    return bytes(sum->begin(), sum->end());
}

PedersenCommitment PedersenSetup::commit(int64_t amount) const {
    PedersenCommitment c;
    c.amount = amount;
    for (;;) {
        do {
            system_random().fill(c.nonce);
        } while (!is_valid_secret(c.nonce));
        try {
            c.P_uncompressed = commit(amount, c.nonce);
            return c;
        } catch (const ValueError&) {
            // Only at infinity, which a fresh nonce leaves behind.
        }
    }
}

const PedersenSetup& PEDERSEN() {
    static const PedersenSetup setup;
    return setup;
}

Scalar32 amount_scalar(int64_t amount) {
    cpp_int a = amount;
    // The remainder of a negative cpp_int is negative, so the sign is handled first: -5 becomes n
    // - 5. Negating the wide integer also keeps INT64_MIN from overflowing.
    if (a < 0)
        a = order() - ((-a) % order());
    return to_scalar(a % order());
}

Scalar32 add_scalars(const Scalar32& a, const Scalar32& b) {
    return to_scalar((to_int(a) + to_int(b)) % order());
}

std::optional<bytes> add_commitments(const std::vector<bytes>& points) {
    // An absent point stands for infinity, the neutral element, so an empty list gives nullopt
    // just as points that cancel out do.
    OptPoint sum;
    for (const bytes& p : points) {
        auto point = ecc().parse_point(p);
        if (!point)
            throw ValueError("bad commitment point");
        sum = ecc().point_add(sum, *point);
    }
    if (!sum)
        return std::nullopt;
    return bytes(sum->begin(), sum->end());
}

} // namespace zelvar::plugins::quorral
