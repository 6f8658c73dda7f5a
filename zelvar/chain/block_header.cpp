/*
 * Converts a block header between its struct form and the fixed 80-byte record that is hashed and
 * stored. header_bytes and deserialize_header share one field layout, and header_hash goes through
 * header_bytes, so a change to the layout must reach both sides or every hash and stored record
 * changes meaning. Hashes stay in internal byte order here; the byte reversal happens at the hex
 * boundary, in hash_to_hex and hash_from_hex.
 */
#include "zelvar/chain/block_header.h"

#include <algorithm>
#include <cstring>

#include "zelvar/crypto/hash.h"

namespace zelvar {

namespace {

// Shifts make the result independent of the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p) {
    // The casts come before the shifts because a plain uint8_t promotes to signed int, where a top
    // byte of 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

std::string hash_to_hex(const Hash32& hash) {
    Hash32 reversed;
    std::reverse_copy(hash.begin(), hash.end(), reversed.begin());
    return bh2u(reversed);
}

Hash32 hash_from_hex(std::string_view hex) {
    const bytes raw = bfh(hex);
    if (raw.size() != 32)
        throw ValueError("a hash is 64 hex digits");
    Hash32 out;
    std::reverse_copy(raw.begin(), raw.end(), out.begin());
    return out;
}

std::string BlockHeader::prev_block_hash_hex() const { return hash_to_hex(prev_block_hash); }
std::string BlockHeader::merkle_root_hex() const { return hash_to_hex(merkle_root); }

json BlockHeader::to_json() const {
    return json{{"version", version},
                {"prev_block_hash", prev_block_hash_hex()},
                {"merkle_root", merkle_root_hex()},
                {"timestamp", timestamp},
                {"bits", bits},
                {"nonce", nonce},
                {"block_height", block_height}};
}

std::array<uint8_t, HEADER_SIZE> header_bytes(const BlockHeader& header) {
    // Left uninitialised because the six writes below cover it fully: 4 + 32 + 32 + 4 + 4 + 4 = 80
    // bytes.
    std::array<uint8_t, HEADER_SIZE> out;
    put_le32(out.data(), header.version);
    std::memcpy(out.data() + 4, header.prev_block_hash.data(), 32);
    std::memcpy(out.data() + 36, header.merkle_root.data(), 32);
    put_le32(out.data() + 68, header.timestamp);
    put_le32(out.data() + 72, header.bits);
    put_le32(out.data() + 76, header.nonce);
    return out;
}

std::string serialize_header(const BlockHeader& header) { return bh2u(header_bytes(header)); }

BlockHeader deserialize_header(byte_span data, int height) {
    if (data.size() != HEADER_SIZE)
        throw ValueError(
            fmt::format("a block header is {} bytes, not {}", HEADER_SIZE, data.size()));
    BlockHeader h;
    h.version = get_le32(data.data());
    std::memcpy(h.prev_block_hash.data(), data.data() + 4, 32);
    std::memcpy(h.merkle_root.data(), data.data() + 36, 32);
    h.timestamp = get_le32(data.data() + 68);
    h.bits = get_le32(data.data() + 72);
    h.nonce = get_le32(data.data() + 76);
    // The height is not in the record, so the caller's value is taken as given.
    h.block_height = height;
    return h;
}

Hash32 header_hash(const BlockHeader& header) {
    const auto raw = header_bytes(header);
    Hash32 out;
    Hash(raw, out);
    return out;
}

std::string hash_header_hex(const BlockHeader& header) { return hash_to_hex(header_hash(header)); }

std::string hash_header(const std::optional<BlockHeader>& header) {
    return header ? hash_header_hex(*header) : std::string(NULL_HASH_HEX);
}

} // namespace zelvar
