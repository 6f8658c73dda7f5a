#pragma once
// The 80-byte block header: its fields, its wire form and its hash.
//
// Hashes are kept as 32 bytes in internal byte order (the order the double SHA-256 produces and
// the wire form carries); only the accessors and the JSON view show them as the reversed hex
// that people and servers read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelvar/base/util.h"

namespace zelvar {

using Hash32 = std::array<uint8_t, 32>;

inline constexpr int HEADER_SIZE = 80;
inline constexpr std::array<uint8_t, HEADER_SIZE> NULL_HEADER{};
inline constexpr Hash32 NULL_HASH_BYTES{};
inline constexpr std::string_view NULL_HASH_HEX =
    "0000000000000000000000000000000000000000000000000000000000000000";

struct BlockHeader {
    uint32_t version = 0;
    Hash32 prev_block_hash{}; // internal byte order
    Hash32 merkle_root{};     // internal byte order
    uint32_t timestamp = 0;
    uint32_t bits = 0;
    uint32_t nonce = 0;
    int block_height = 0; // not part of the 80 bytes

    std::string prev_block_hash_hex() const; // reversed hex
    std::string merkle_root_hex() const;
    // {"version", "prev_block_hash", "merkle_root", "timestamp", "bits", "nonce", "block_height"}
    json to_json() const;
    bool operator==(const BlockHeader&) const = default;
};

std::array<uint8_t, HEADER_SIZE> header_bytes(const BlockHeader& header);
// The 160 hex digits of the 80 bytes.
std::string serialize_header(const BlockHeader& header);
// ValueError unless `data` holds exactly 80 bytes.
BlockHeader deserialize_header(byte_span data, int height);

// Double SHA-256 of the 80 bytes, internal byte order.
Hash32 header_hash(const BlockHeader& header);
// The block hash as people read it (reversed hex).
std::string hash_header_hex(const BlockHeader& header);
// The same; NULL_HASH_HEX for an absent header.
std::string hash_header(const std::optional<BlockHeader>& header);

// Reversed hex of a 32-byte hash, and back (ValueError unless 64 hex digits).
std::string hash_to_hex(const Hash32& hash);
Hash32 hash_from_hex(std::string_view hex);

} // namespace zelvar
