#pragma once
// Hierarchical deterministic keys: master keys from seeds, private and public child
// derivation, the 78-byte extended-key serialisation in Base58Check with the active chain's
// version headers, and derivation path texts. Key stores derive every wallet address here.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/base/util.h"
#include "zelvar/chain/networks.h"

namespace zelvar {

// Child numbers at or above this are hardened.
inline constexpr uint32_t BIP32_PRIME = 0x80000000u;

// Any extended key that cannot be decoded or derived from.
class InvalidXKey : public Error {
  public:
    explicit InvalidXKey(const std::string& text) : Error(text) {}
};
// The version header is not one of the chain's: usually a key made for another chain.
class InvalidXKeyFormat : public InvalidXKey {
  public:
    explicit InvalidXKeyFormat(const std::string& text) : InvalidXKey(text) {}
};
class InvalidXKeyLength : public InvalidXKey {
  public:
    explicit InvalidXKeyLength(const std::string& text) : InvalidXKey(text) {}
};
class InvalidXKeyNotBase58 : public InvalidXKey {
  public:
    explicit InvalidXKeyNotBase58(const std::string& text) : InvalidXKey(text) {}
};

using XKeyBytes4 = std::array<uint8_t, 4>;
using ChainCode = std::array<uint8_t, 32>;

struct DecodedXKey {
    std::string xtype; // the name of the matching header ("standard")
    uint8_t depth = 0;
    XKeyBytes4 fingerprint{};  // first 4 bytes of HASH160 of the parent's compressed key
    XKeyBytes4 child_number{}; // big-endian
    ChainCode chain_code{};
    bytes key; // 33-byte compressed public key, or the 32-byte secret
};

// The 4-byte big-endian version header of the key type on the chain; ValueError for a type
// the chain does not define.
bytes xprv_header(std::string_view xtype, const ChainParams& chain = net());
bytes xpub_header(std::string_view xtype, const ChainParams& chain = net());

// (child secret, child chain code). ValueError for a parent secret outside 1..n-1, a chain
// code that is not 32 bytes, or the (astronomically rare) child that is not a valid secret.
std::pair<bytes, bytes> CKD_priv(byte_span k, byte_span c, uint32_t n);
// (child compressed key, child chain code). ValueError for a hardened number, a parent key
// that is not a 33-byte compressed point on the curve, or an invalid child.
std::pair<bytes, bytes> CKD_pub(byte_span cK, byte_span c, uint32_t n);

std::string serialize_xprv(std::string_view xtype, byte_span c, byte_span k, uint8_t depth = 0,
                           const XKeyBytes4& fingerprint = {}, const XKeyBytes4& child_number = {},
                           const ChainParams& chain = net());
std::string serialize_xpub(std::string_view xtype, byte_span c, byte_span cK, uint8_t depth = 0,
                           const XKeyBytes4& fingerprint = {}, const XKeyBytes4& child_number = {},
                           const ChainParams& chain = net());

// Decodes an extended key of the chain. Failures are InvalidXKey or one of its subclasses:
// "The supplied xkey is not encoded using base58", "Invalid length", "Invalid xpub format: …"
// (a header of another chain or kind), "Invalid xprv: key data does not begin with 0x00" and
// "Cannot derive from key" (not a valid point or secret).
DecodedXKey deserialize_xkey(std::string_view xkey, bool prv, const ChainParams& chain = net());
DecodedXKey deserialize_xpub(std::string_view xpub, const ChainParams& chain = net());
DecodedXKey deserialize_xprv(std::string_view xprv, const ChainParams& chain = net());

std::string xpub_type(std::string_view x, const ChainParams& chain = net());
bool is_xpub(std::string_view text, const ChainParams& chain = net());
bool is_xprv(std::string_view text, const ChainParams& chain = net());

std::string xpub_from_xprv(std::string_view xprv, const ChainParams& chain = net());
// (master xprv, master xpub) of a seed.
std::pair<std::string, std::string> bip32_root(byte_span seed, std::string_view xtype,
                                               const ChainParams& chain = net());
// An xpub at depth 0 with a zero chain code; ValueError unless a compressed key on the curve.
std::string xpub_from_pubkey(std::string_view xtype, byte_span cK,
                             const ChainParams& chain = net());

// The child numbers of "m/…". An element is decimal digits with at most one trailing "'"
// (hardened: index below 2^31, plus BIP32_PRIME); a plain element must be below 2^32. Empty
// elements are skipped. ValueError otherwise.
std::vector<uint32_t> bip32_derivation(std::string_view s);
bool is_bip32_derivation(std::string_view s);

// (xprv, xpub) at `sequence`, which must begin with `branch`; the elements after the branch
// are derived one by one. With no elements the given key is returned unchanged.
std::pair<std::string, std::string> bip32_private_derivation(std::string_view xprv,
                                                             std::string_view branch,
                                                             std::string_view sequence,
                                                             const ChainParams& chain = net());
// The same over public keys; a hardened element ("'" or a number ≥ 2^31) is refused.
std::string bip32_public_derivation(std::string_view xpub, std::string_view branch,
                                    std::string_view sequence, const ChainParams& chain = net());

// The secret at the end of the list of child numbers below (k, c).
bytes bip32_private_key(std::span<const uint32_t> sequence, byte_span k, byte_span c);

} // namespace zelvar
