/*
 * Derives keys along BIP32 paths and converts extended keys between their Base58Check text and
 * their raw parts. A text derivation parses the path into 32-bit child numbers, decodes the key
 * with deserialize_xkey, runs CKD_priv or CKD_pub once per number, feeding each key and chain code
 * into the next step, and packs the last result through serialize_xkey. Both routes reach the same
 * public keys for non-hardened numbers, while hardened ones need the secret. No state is kept
 * between calls; version headers come from the ChainParams passed in.
 */
#include "zelvar/chain/bip32.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"
#include "zelvar/crypto/wipe.h"

namespace zelvar {

namespace {

// Big-endian, the byte order used both in the serialized key and in the HMAC input: 0x80000001
// becomes 80 00 00 01.
XKeyBytes4 be32(uint32_t n) {
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// Inverse of be32. It reads b[0] to b[3] unchecked, so the caller must have established the length
// first.
uint32_t read_be32(byte_span b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

bytes header_of(const std::map<std::string, uint32_t>& headers, std::string_view xtype) {
    auto it = headers.find(std::string(xtype));
    if (it == headers.end())
        throw ValueError(fmt::format("unknown extended key type: {}", xtype));
    const XKeyBytes4 h = be32(it->second);
    return bytes(h.begin(), h.end());
}

void check_chain_code(byte_span c) {
    if (c.size() != 32)
        throw ValueError("chain code must be 32 bytes");
}

// Tests length and prefix only. A 33-byte string that passes may still have no point on the curve,
// which is why key-accepting callers also use parse_point.
bool is_compressed_shape(byte_span cK) {
    return cK.size() == 33 && (cK[0] == 0x02 || cK[0] == 0x03);
}

std::string serialize_xkey(bytes header, byte_span c, byte_span key, uint8_t depth,
                           const XKeyBytes4& fingerprint, const XKeyBytes4& child_number) {
    bytes payload = std::move(header);
    // 4 header + 1 depth + 4 fingerprint + 4 child number + 32 chain code + 33 key bytes = 78.
    // Reserving them up front keeps the vector from reallocating and leaving an unwiped copy of a
    // secret behind.
    payload.reserve(78);
    ScopedWipe wipe(payload);
    payload.push_back(depth);
    payload.insert(payload.end(), fingerprint.begin(), fingerprint.end());
    payload.insert(payload.end(), child_number.begin(), child_number.end());
    payload.insert(payload.end(), c.begin(), c.end());
    // A secret is one byte shorter than a compressed public key, so a zero byte pads it to the
    // same 33-byte field; deserialize_xkey checks for that byte.
    if (key.size() == 32)
        payload.push_back(0x00);
    payload.insert(payload.end(), key.begin(), key.end());
    return EncodeBase58Check(payload);
}

const char* const HARDENED_FROM_PUBLIC = "cannot derive a hardened child from a public key";

// One element of a path: decimal digits, optionally followed by one "'" when `hardened_mark`
// is allowed. Values are range-checked before they are combined so nothing wraps.
uint32_t parse_path_element(std::string_view element, bool hardened_mark) {
    std::string_view digits = element;
    const bool hardened = !digits.empty() && digits.back() == '\'';
    if (hardened)
        digits.remove_suffix(1);
    if (hardened && !hardened_mark)
        throw ValueError(HARDENED_FROM_PUBLIC);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        throw ValueError(fmt::format("invalid bip32 derivation path element: {}", element));
    // The mark supplies the top bit itself, so a marked number must stay below BIP32_PRIME, while
    // an unmarked one may use all 32 bits. Since value is under the limit before each
    // multiplication, value * 10 + 9 cannot overflow 64 bits.
    const uint64_t limit = hardened ? BIP32_PRIME : uint64_t(1) << 32;
    uint64_t value = 0;
    for (char ch : digits) {
        value = value * 10 + uint64_t(ch - '0');
        if (value >= limit)
            throw ValueError(
                fmt::format("bip32 derivation path element out of range: {}", element));
    }
    return hardened ? uint32_t(value) + BIP32_PRIME : uint32_t(value);
}

// Splits on '/' and skips empty pieces, so "/0/1", "0/1/" and "0//1" all give {0, 1}, and an empty
// path gives an empty list.
std::vector<uint32_t> parse_path_elements(std::string_view path, bool hardened_mark) {
    std::vector<uint32_t> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            out.push_back(parse_path_element(path.substr(start, end - start), hardened_mark));
        start = end + 1;
    }
    return out;
}

// Returns what follows the branch text in the sequence: "m/0'" and "m/0'/1/5" leave "/1/5", whose
// leading slash parse_path_elements ignores.
std::string_view path_after_branch(std::string_view branch, std::string_view sequence) {
    if (!sequence.starts_with(branch))
        throw ValueError(
            fmt::format("incompatible branch ({}) and sequence ({})", branch, sequence));
    return sequence.substr(branch.size());
}

// Depth is a single byte in the serialized key, so the sum may not pass 255: from depth 3, 252
// steps are accepted and 253 throw instead of wrapping to 0.
uint8_t depth_after(uint8_t depth, size_t steps) {
    if (steps > size_t(std::numeric_limits<uint8_t>::max() - depth))
        throw ValueError("derivation path too deep for an extended key");
    return uint8_t(depth + steps);
}

bytes compressed_pubkey_of(byte_span secret) { return get_pubkeys_from_secret(secret).second; }

XKeyBytes4 fingerprint_of(byte_span cK) {
    const bytes h = hash_160(cK);
    return {h[0], h[1], h[2], h[3]};
}

} // namespace

bytes xprv_header(std::string_view xtype, const ChainParams& chain) {
    return header_of(chain.XPRV_HEADERS, xtype);
}

bytes xpub_header(std::string_view xtype, const ChainParams& chain) {
    return header_of(chain.XPUB_HEADERS, xtype);
}

std::pair<bytes, bytes> CKD_priv(byte_span k, byte_span c, uint32_t n) {
    // The range check comes first: a secret ≥ n must never be reduced into a valid one.
    if (k.size() != 32 || !is_valid_secret(k))
        throw ValueError("invalid secret for child key derivation");
    check_chain_code(c);
    bytes data;
    data.reserve(37);
    // A hardened child hashes 0x00 and the secret, which a public key holder cannot reproduce; a
    // normal child hashes the compressed public key. Either way the input is 33 + 4 = 37 bytes,
    // matching the reservation.
    if (n & BIP32_PRIME) {
        data.push_back(0x00);
        data.insert(data.end(), k.begin(), k.end());
    } else {
        const bytes cK = compressed_pubkey_of(k);
        data.insert(data.end(), cK.begin(), cK.end());
    }
    const XKeyBytes4 nb = be32(n);
    data.insert(data.end(), nb.begin(), nb.end());

    bytes I;
    std::optional<Scalar32> child;
    ScopedWipe wipe(data, I, child);
    I = hmac_sha_512(c, data);
    child = ecc().seckey_tweak_add(k, byte_span(I).first(32));
    // No result means the tweak or the sum is not a usable secret. The caller gets an error; the
    // code does not move on to the next child number by itself.
    if (!child)
        throw ValueError("invalid child key");
    return {bytes(child->begin(), child->end()), bytes(I.begin() + 32, I.end())};
}

std::pair<bytes, bytes> CKD_pub(byte_span cK, byte_span c, uint32_t n) {
    if (n & BIP32_PRIME)
        throw ValueError(HARDENED_FROM_PUBLIC);
    check_chain_code(c);
    if (!is_compressed_shape(cK))
        throw ValueError("invalid public key");
    const auto parent = ecc().parse_point(cK);
    if (!parent)
        throw ValueError("invalid public key");
    bytes data(cK.begin(), cK.end());
    const XKeyBytes4 nb = be32(n);
    data.insert(data.end(), nb.begin(), nb.end());
    const bytes I = hmac_sha_512(c, data);
    const auto child = ecc().pubkey_tweak_add(*parent, byte_span(I).first(32));
    if (!child)
        throw ValueError("invalid child key");
    return {encode_point(*child, true), bytes(I.begin() + 32, I.end())};
}

// Checks only the length of k, not its range; the derivation functions and bip32_root make sure of
// the range before calling.
std::string serialize_xprv(std::string_view xtype, byte_span c, byte_span k, uint8_t depth,
                           const XKeyBytes4& fingerprint, const XKeyBytes4& child_number,
                           const ChainParams& chain) {
    check_chain_code(c);
    if (k.size() != 32)
        throw ValueError("secret must be 32 bytes");
    return serialize_xkey(xprv_header(xtype, chain), c, k, depth, fingerprint, child_number);
}

std::string serialize_xpub(std::string_view xtype, byte_span c, byte_span cK, uint8_t depth,
                           const XKeyBytes4& fingerprint, const XKeyBytes4& child_number,
                           const ChainParams& chain) {
    check_chain_code(c);
    if (!is_compressed_shape(cK))
        throw ValueError("public key must be compressed");
    return serialize_xkey(xpub_header(xtype, chain), c, cK, depth, fingerprint, child_number);
}

DecodedXKey deserialize_xkey(std::string_view xkey, bool prv, const ChainParams& chain) {
    std::optional<bytes> payload = DecodeBase58Check(xkey);
    ScopedWipe wipe_payload(payload);
    if (!payload)
        throw InvalidXKeyNotBase58("The supplied xkey is not encoded using base58");
    const bytes& p = *payload;
    // Every fixed offset below relies on this exact length, including the read of p[45].
    if (p.size() != 78)
        throw InvalidXKeyLength("Invalid length");

    const uint32_t header = read_be32(p);
    const auto& headers = prv ? chain.XPRV_HEADERS : chain.XPUB_HEADERS;
    const auto match = std::find_if(headers.begin(), headers.end(),
                                    [&](const auto& entry) { return entry.second == header; });
    if (match == headers.end())
        throw InvalidXKeyFormat(fmt::format("Invalid xpub format: 0x{:08x}", header));

    // Key data of a private key must be 0x00 ‖ secret; anything else (a public key under a
    // private header) would otherwise be taken as a secret.
    if (prv && p[45] != 0x00)
        throw InvalidXKey("Invalid xprv: key data does not begin with 0x00");

    // Layout: header 0-3, depth 4, fingerprint 5-8, child number 9-12, chain code 13-44, key data
    // 45-77. For a private key the padding byte at 45 is skipped, leaving 32 bytes.
    DecodedXKey d;
    d.xtype = match->first;
    d.depth = p[4];
    std::copy(p.begin() + 5, p.begin() + 9, d.fingerprint.begin());
    std::copy(p.begin() + 9, p.begin() + 13, d.child_number.begin());
    std::copy(p.begin() + 13, p.begin() + 45, d.chain_code.begin());
    d.key.assign(p.begin() + (prv ? 46 : 45), p.end());

    // A trial derivation rejects secrets outside 1..n-1 and points not on the curve.
    try {
        if (prv) {
            auto child = CKD_priv(d.key, d.chain_code, 0);
            ScopedWipe wipe_child(child.first);
        } else {
            CKD_pub(d.key, d.chain_code, 0);
        }
    } catch (const Error&) {
        // The exception discards d, so its copy of the key is wiped first; the specific derivation
        // error is replaced by one InvalidXKey.
        ScopedWipe wipe_key(d.key);
        throw InvalidXKey("Cannot derive from key");
    }
    return d;
}

DecodedXKey deserialize_xpub(std::string_view xpub, const ChainParams& chain) {
    return deserialize_xkey(xpub, false, chain);
}

DecodedXKey deserialize_xprv(std::string_view xprv, const ChainParams& chain) {
    return deserialize_xkey(xprv, true, chain);
}

std::string xpub_type(std::string_view x, const ChainParams& chain) {
    return deserialize_xpub(x, chain).xtype;
}

bool is_xpub(std::string_view text, const ChainParams& chain) {
    try {
        deserialize_xpub(text, chain);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Unlike is_xpub, a successful decode here leaves a secret in d, so it is wiped before the answer
// is returned.
bool is_xprv(std::string_view text, const ChainParams& chain) {
    try {
        DecodedXKey d = deserialize_xprv(text, chain);
        ScopedWipe wipe(d.key);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Only the key data and header change. Chain code, depth, parent fingerprint and child number are
// common to both halves of a pair, so they are carried over; the xtype must exist in both header
// maps.
std::string xpub_from_xprv(std::string_view xprv, const ChainParams& chain) {
    DecodedXKey d = deserialize_xprv(xprv, chain);
    ScopedWipe wipe(d.key);
    return serialize_xpub(d.xtype, d.chain_code, compressed_pubkey_of(d.key), d.depth,
                          d.fingerprint, d.child_number, chain);
}

// The HMAC output splits into the master secret (first 32 bytes) and chain code (last 32). A
// master key has no parent, hence depth 0 with zero fingerprint and child number.
std::pair<std::string, std::string> bip32_root(byte_span seed, std::string_view xtype,
                                               const ChainParams& chain) {
    static constexpr std::string_view key = "Bitcoin seed";
    bytes I = hmac_sha_512(text_span(key), seed);
    ScopedWipe wipe(I);
    const byte_span k = byte_span(I).first(32);
    const byte_span c = byte_span(I).subspan(32);
    if (!is_valid_secret(k))
        throw ValueError("seed gives an invalid master key");
    return {serialize_xprv(xtype, c, k, 0, {}, {}, chain),
            serialize_xpub(xtype, c, compressed_pubkey_of(k), 0, {}, {}, chain)};
}

std::string xpub_from_pubkey(std::string_view xtype, byte_span cK, const ChainParams& chain) {
    if (!is_compressed_shape(cK) || !ecc().parse_point(cK))
        throw ValueError("xpub_from_pubkey: the key must be a compressed public key");
    // A bare public key comes without a chain code, so zeros fill the field.
    const ChainCode zero{};
    return serialize_xpub(xtype, zero, cK, 0, {}, {}, chain);
}

// "m/44'/0" gives {44 + BIP32_PRIME, 0} and "m/" gives an empty list, but "m" alone is rejected
// because the slash is required.
std::vector<uint32_t> bip32_derivation(std::string_view s) {
    if (!s.starts_with("m/"))
        throw ValueError(fmt::format("invalid bip32 derivation path: {}", s));
    return parse_path_elements(s.substr(2), true);
}

bool is_bip32_derivation(std::string_view s) {
    try {
        bip32_derivation(s);
        return true;
    } catch (const Error&) {
        return false;
    }
}

std::pair<std::string, std::string> bip32_private_derivation(std::string_view xprv,
                                                             std::string_view branch,
                                                             std::string_view sequence,
                                                             const ChainParams& chain) {
    const auto elements = parse_path_elements(path_after_branch(branch, sequence), true);
    // With no steps the key keeps its own depth and fingerprint, so the text is returned as it
    // came. The code below needs at least one element for elements.back() and parent_k.
    if (elements.empty())
        return {std::string(xprv), xpub_from_xprv(xprv, chain)};

    DecodedXKey d = deserialize_xprv(xprv, chain);
    bytes k = std::move(d.key);
    bytes c(d.chain_code.begin(), d.chain_code.end());
    bytes parent_k;
    ScopedWipe wipe(k, c, parent_k);
    const uint8_t depth = depth_after(d.depth, elements.size());
    for (uint32_t n : elements) {
        auto child = CKD_priv(k, c, n);
        // After the swaps parent_k holds the key just used, k and c hold the child, and child
        // holds the grandparent key and old chain code, which are wiped on each round.
        std::swap(parent_k, k);
        std::swap(k, child.first);
        std::swap(c, child.second);
        ScopedWipe wipe_old(child.first, child.second);
    }
    // The serialized key names only its immediate parent, so the fingerprint comes from the key
    // before the last step.
    const XKeyBytes4 fingerprint = fingerprint_of(compressed_pubkey_of(parent_k));
    const XKeyBytes4 child_number = be32(elements.back());
    return {serialize_xprv(d.xtype, c, k, depth, fingerprint, child_number, chain),
            serialize_xpub(d.xtype, c, compressed_pubkey_of(k), depth, fingerprint, child_number,
                           chain)};
}

std::string bip32_public_derivation(std::string_view xpub, std::string_view branch,
                                    std::string_view sequence, const ChainParams& chain) {
    const auto elements = parse_path_elements(path_after_branch(branch, sequence), false);
    // The parser has refused the "'" mark, but a plain number such as 2147483648 also sets the
    // hardened bit and must be caught here.
    for (uint32_t n : elements)
        if (n & BIP32_PRIME)
            throw ValueError(HARDENED_FROM_PUBLIC);
    // Decoding precedes the empty-path return, so an invalid xpub is rejected even when there is
    // nothing to derive.
    DecodedXKey d = deserialize_xpub(xpub, chain);
    if (elements.empty())
        return std::string(xpub);

    bytes cK = std::move(d.key);
    bytes c(d.chain_code.begin(), d.chain_code.end());
    bytes parent_cK;
    const uint8_t depth = depth_after(d.depth, elements.size());
    for (uint32_t n : elements) {
        auto child = CKD_pub(cK, c, n);
        parent_cK = std::move(cK);
        cK = std::move(child.first);
        c = std::move(child.second);
    }
    return serialize_xpub(d.xtype, c, cK, depth, fingerprint_of(parent_cK), be32(elements.back()),
                          chain);
}

// Works on raw key and chain code, without any text form. An empty sequence returns a copy of k
// unchecked, since validation happens inside CKD_priv.
bytes bip32_private_key(std::span<const uint32_t> sequence, byte_span k, byte_span c) {
    bytes key(k.begin(), k.end());
    bytes code(c.begin(), c.end());
    ScopedWipe wipe(code);
    try {
        for (uint32_t n : sequence) {
            auto child = CKD_priv(key, code, n);
            std::swap(key, child.first);
            std::swap(code, child.second);
            ScopedWipe wipe_old(child.first, child.second);
        }
    } catch (...) {
        // The key is wiped only on failure; on success it is the return value and wiping it
        // becomes the caller's task.
        ScopedWipe wipe_key(key);
        throw;
    }
    return key;
}

} // namespace zelvar
