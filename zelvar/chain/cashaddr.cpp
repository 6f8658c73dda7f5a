/*
 * Turns a hash and its kind into CashAddr text and back. Decoding goes through decode_raw, which
 * checks case, prefix, alphabet and checksum and yields 5-bit values; decode then regroups these
 * into bytes and checks the version byte against the hash length. Encoding runs the other way:
 * encode packs version and hash into 5-bit values, and encode_raw appends the checksum and maps
 * them to characters. The functions share only constant tables, and bad input raises ValueError.
 */
#include "zelvar/chain/cashaddr.h"

#include <array>

namespace zelvar::cashaddr {

namespace {

constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr size_t CHECKSUM_LEN = 8;
// Equal to CHECKSUM_LEN, so decode_raw can always cut the checksum off without the size wrapping
// below zero.
constexpr size_t MIN_PAYLOAD = 8;
constexpr size_t MAX_PAYLOAD = 124;

// Reverse of CHARSET over ASCII lower case; -1 where the character is not in the alphabet.
constexpr std::array<int8_t, 128> make_charset_rev() {
    std::array<int8_t, 128> rev{};
    // Zero is the valid value of 'q', so the unused entries need a different mark.
    for (auto& v : rev)
        v = -1;
    for (size_t i = 0; i < CHARSET.size(); ++i)
        rev[static_cast<unsigned char>(CHARSET[i])] = static_cast<int8_t>(i);
    return rev;
}
constexpr auto CHARSET_REV = make_charset_rev();

// The BCH code over GF(2^5) of the CashAddr checksum: 40 bits of remainder.
uint64_t polymod(std::span<const uint8_t> values) {
    uint64_t c = 1;
    for (uint8_t d : values) {
        // The top five of the 40 bits choose which generators to fold in; the mask on the next
        // line drops them so that the shift stays within 40 bits.
        uint8_t c0 = static_cast<uint8_t>(c >> 35);
        c = ((c & 0x07ffffffffULL) << 5) ^ d;
        if (c0 & 0x01)
            c ^= 0x98f2bc8e61ULL;
        if (c0 & 0x02)
            c ^= 0x79b76d99e2ULL;
        if (c0 & 0x04)
            c ^= 0xf33e5fb3c4ULL;
        if (c0 & 0x08)
            c ^= 0xae2eabe2a8ULL;
        if (c0 & 0x10)
            c ^= 0x1e4f43e470ULL;
    }
    // The same final XOR is part of the checksum create_checksum stores, which is why an intact
    // address comes out as 0 in verify_checksum.
    return c ^ 1;
}

// Lower 5 bits of each prefix character, then the zero that stands for the separator.
std::vector<uint8_t> expand_prefix(std::string_view prefix) {
    std::vector<uint8_t> out;
    out.reserve(prefix.size() + 1);
    for (char ch : prefix)
        out.push_back(static_cast<uint8_t>(ch) & 0x1f);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> create_checksum(std::string_view prefix, std::span<const uint8_t> values) {
    std::vector<uint8_t> all = expand_prefix(prefix);
    all.insert(all.end(), values.begin(), values.end());
    // Eight zeros hold the checksum's place, so the remainder is taken at the length
    // verify_checksum will see.
    all.insert(all.end(), CHECKSUM_LEN, 0);
    uint64_t mod = polymod(all);
    std::vector<uint8_t> out(CHECKSUM_LEN);
    // Highest group first: i = 0 shifts by 35, i = 7 by 0.
    for (size_t i = 0; i < CHECKSUM_LEN; ++i)
        out[i] = static_cast<uint8_t>((mod >> (5 * (CHECKSUM_LEN - 1 - i))) & 0x1f);
    return out;
}

bool verify_checksum(std::string_view prefix, std::span<const uint8_t> values) {
    std::vector<uint8_t> all = expand_prefix(prefix);
    all.insert(all.end(), values.begin(), values.end());
    return polymod(all) == 0;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (is_upper(c))
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Hash byte count → size code in the version byte; -1 for an unsupported length.
int size_code(size_t hash_len) {
    switch (hash_len) {
    case 20:
        return 0;
    case 24:
        return 1;
    case 28:
        return 2;
    case 32:
        return 3;
    case 40:
        return 4;
    case 48:
        return 5;
    case 56:
        return 6;
    case 64:
        return 7;
    default:
        return -1;
    }
}

} // namespace

RawAddress decode_raw(std::string_view text) {
    bool has_upper = false, has_lower = false;
    for (char c : text) {
        has_upper = has_upper || is_upper(c);
        has_lower = has_lower || is_lower(c);
    }
    // Prefix and payload are judged together; digits and the colon set neither flag.
    if (has_upper && has_lower)
        throw ValueError(fmt::format("mixed case in address: {}", text));

    // Splits at the first colon; a second one lands in the payload and fails the alphabet check.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        throw ValueError(fmt::format("address missing ':' separator: {}", text));
    std::string_view prefix = text.substr(0, colon);
    if (prefix.empty())
        throw ValueError(fmt::format("address prefix is missing: {}", text));
    for (char c : prefix) {
        auto code = static_cast<unsigned char>(c);
        if (code < 33 || code > 126)
            throw ValueError(fmt::format("invalid address prefix: {}", prefix));
    }

    std::string_view payload = text.substr(colon + 1);
    if (payload.size() < MIN_PAYLOAD || payload.size() > MAX_PAYLOAD)
        throw ValueError(fmt::format("address payload has invalid length: {}", payload.size()));

    std::vector<uint8_t> values;
    values.reserve(payload.size());
    for (char c : payload) {
        auto code = static_cast<unsigned char>(c);
        if (is_upper(c))
            code = static_cast<unsigned char>(c - 'A' + 'a');
        // The range test must come before the lookup, as the table has only 128 entries.
        int v = code < 128 ? CHARSET_REV[code] : -1;
        if (v < 0)
            throw ValueError(fmt::format("invalid characters in address: {}", payload));
        values.push_back(static_cast<uint8_t>(v));
    }
    if (!verify_checksum(to_lower_ascii(prefix), values))
        throw ValueError(fmt::format("invalid checksum in address: {}", text));

    values.resize(values.size() - CHECKSUM_LEN);
    // The prefix keeps the case it was given in, so an all-capitals address returns a capital
    // prefix.
    return RawAddress{std::string(prefix), std::move(values)};
}

// Returns payload and checksum without the prefix, which still enters the checksum. The range
// check keeps the CHARSET lookups in bounds.
std::string encode_raw(std::string_view prefix, std::span<const uint8_t> values) {
    for (uint8_t v : values)
        if (v >= 32)
            throw ValueError(fmt::format("invalid 5-bit value {}", v));
    std::vector<uint8_t> checksum = create_checksum(to_lower_ascii(prefix), values);
    std::string out;
    out.reserve(values.size() + checksum.size());
    for (uint8_t v : values)
        out += CHARSET[v];
    for (uint8_t v : checksum)
        out += CHARSET[v];
    return out;
}

DecodedAddress decode(std::string_view address) {
    RawAddress raw = decode_raw(address);
    const std::vector<uint8_t>& data = raw.values;

    // A payload of only the checksum carries no version byte at all.
    if (data.empty())
        throw ValueError(fmt::format("address payload has invalid length: {}", CHECKSUM_LEN));
    // A 20-byte hash with its version byte is 168 bits, carried by 34 values (170 bits), leaving 2
    // bits of padding. Five or more would mean a superfluous value. This also refuses a single
    // value, so at least one byte is decoded before out[0] is read.
    size_t padding_bits = (5 * data.size()) % 8;
    if (padding_bits >= 5)
        throw ValueError(fmt::format("excess padding in address {}", address));

    bytes out;
    out.reserve(data.size() * 5 / 8);
    uint32_t acc = 0;
    unsigned bits = 0;
    for (uint8_t v : data) {
        // At most 7 bits wait from earlier rounds, so 12 bits hold them and the new 5.
        acc = ((acc << 5) | v) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    // Leftover bits must be zero, or several texts would decode to the same hash.
    if (acc & ((1u << bits) - 1))
        throw ValueError(fmt::format("non-zero padding in address {}", address));

    uint8_t version = out[0];
    // The low two bits give 20, 24, 28 or 32 bytes and the third doubles that: code 5 is (20 + 4)
    // * 2 = 48, matching size_code.
    size_t expected = 20 + 4 * (version & 3);
    if (version & 4)
        expected *= 2;
    size_t hash_len = out.size() - 1;
    if (hash_len != expected)
        throw ValueError(
            fmt::format("address hash has length {} but expected {}", hash_len, expected));
    int kind = version >> 3;
    if (kind != PUBKEY_TYPE && kind != SCRIPT_TYPE)
        throw ValueError(fmt::format("unrecognised address type {}", kind));

    return DecodedAddress{std::move(raw.prefix), kind, bytes(out.begin() + 1, out.end())};
}

std::string encode(std::string_view prefix, int kind, byte_span hash) {
    if (kind != PUBKEY_TYPE && kind != SCRIPT_TYPE)
        throw ValueError(fmt::format("unrecognised address type {}", kind));
    int code = size_code(hash.size());
    if (code < 0)
        throw ValueError(fmt::format("address hash has invalid length {}", hash.size()));

    bytes payload;
    payload.reserve(hash.size() + 1);
    // The size code fills the low three bits and the kind sits above them, as decode splits them.
    payload.push_back(static_cast<uint8_t>(kind * 8 + code));
    payload.insert(payload.end(), hash.begin(), hash.end());

    std::vector<uint8_t> values;
    // Rounds up to whole 5-bit values: 21 bytes give (168 + 4) / 5 = 34.
    values.reserve((payload.size() * 8 + 4) / 5);
    uint32_t acc = 0;
    unsigned bits = 0;
    for (uint8_t b : payload) {
        acc = ((acc << 8) | b) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            values.push_back(static_cast<uint8_t>((acc >> bits) & 0x1f));
        }
    }
    // The last bits are moved to the top of their value and filled with zeros below: 168 bits
    // leave 3 after 33 values, shifted left by 2.
    if (bits > 0)
        values.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 0x1f));
    return encode_raw(prefix, values);
}

std::string encode_full(std::string_view prefix, int kind, byte_span hash) {
    // The prefix is copied as given while the payload is lower case, so it must hold no capitals
    // for decode_raw to accept the result.
    return std::string(prefix) + ":" + encode(prefix, kind, hash);
}

} // namespace zelvar::cashaddr
