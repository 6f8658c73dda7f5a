#pragma once
// The arithmetic of proof-of-work difficulty: compact bits and their targets, the work a target
// stands for, and the ASERT rule (aserti3-2d) with its activation time. Pure functions of their
// arguments; the rules that read headers are the chain's (blockchain.h).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

// Fixed width, unchecked, on the stack: a target never needs more than 256 bits, and values that
// involve 2^256 itself are computed in 512.
using uint256 = boost::multiprecision::uint256_t;
using uint512 = boost::multiprecision::uint512_t;

// A header that breaks a consensus rule; what() says which.
class VerifyError : public Error {
  public:
    explicit VerifyError(const std::string& text) : Error(text, false) {}
};

// The target of compact bits. `bits` is taken wide so that a value outside 32 bits is refused
// ("bits should be uint32") rather than silently cut; a sign bit on a non-zero target and targets
// beyond 256 bits fail too (VerifyError).
uint256 bits_to_target(int64_t bits);
// Compact bits of a target (mantissa cut to its top three bytes).
uint32_t target_to_bits(const uint256& target);
// Expected number of hashes to meet the bits: 2^256 / (target + 1), which is 2^256 itself for
// target 0.
uint512 bits_to_work(uint32_t bits);
// The target as 32 big-endian bytes, the order a block hash is compared in.
std::array<uint8_t, 32> target_bytes(const uint256& target);

// The ASERT activation time: the built-in value unless the environment names a later one.
inline constexpr int64_t DEFAULT_MTP_ACTIVATION_TIME = 1605441600;
struct AsertMtp {
    int64_t value;
    std::string diagnostic; // what to log about the environment value; empty when none was set
};
// The activation time for a value of ASERT_MTP (null when unset): an integer above 1510600000
// replaces the default, anything else is ignored with a diagnostic.
AsertMtp parse_asert_mtp(const char* env_value);
// The process's activation time: ASERT_MTP read and logged once, at first use.
int64_t mtp_activation_time();

class ASERTDaa {
  public:
    static constexpr int64_t IDEAL_BLOCK_TIME = 600;
    static constexpr int RBITS = 16;
    static constexpr int64_t RADIX = int64_t(1) << RBITS;

    // The half-life follows the parameter set's own ASERT flag (3600 s on the test networks that
    // set it); the proof-of-work limit is the chain's.
    ASERTDaa(const AsertDaaParams& params, uint32_t max_bits,
             int64_t mtp_activation = mtp_activation_time());

    const int64_t HALF_LIFE;
    const uint32_t MAX_BITS;
    const uint256 MAX_TARGET;
    const int64_t MTP_ACTIVATION_TIME;
    const std::optional<AsertAnchor> anchor;

    // Bits required of the block after one `time_diff` seconds past the anchor's parent and
    // `height_diff` blocks above the anchor. VerifyError for anchor bits outside exponent 29 and
    // mantissa 0x8000..0x7fffff, and for a schedule offset of 2^47 seconds or more.
    uint32_t next_bits_aserti3_2d(uint32_t anchor_bits, int64_t time_diff,
                                  int64_t height_diff) const;
};

} // namespace zelvar
