/*
 * Turns x_pubkey strings, hex names whose first byte picks a form, into public keys and addresses,
 * and builds such names from a master key plus two derivation numbers. xpubkey_to_address picks
 * the route: 02, 03 and 04 names already are keys, fd carries a script, and ff and fe names are
 * parsed and then derived. An ff name holds an extended key and is derived step by step; an fe
 * name holds an old master key and gets one hashed offset. Each writer must match its parser byte
 * for byte: form byte, key material, change, index.
 */
#include "zelvar/chain/xpubkey.h"

#include <algorithm>

#include "zelvar/chain/bip32.h"
#include "zelvar/chain/bitcoin.h"
#include "zelvar/crypto/ecc.h"

namespace zelvar {

namespace {

constexpr size_t XKEY_PAYLOAD_SIZE = 78;
constexpr size_t OLD_MPK_SIZE = 64;
constexpr uint32_t LONG_FORM_MARK = 0xffff;

// Walks from the last byte to the first, so bytes 01 02 give 0x0201. The caller must ensure that b
// holds at least width bytes and that width is at most 4.
uint32_t read_le(byte_span b, size_t width) {
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;)
        v = v << 8 | b[i];
    return v;
}

// The derivation numbers of an "ff" name: 2 little-endian bytes each, or FF FF followed by 4.
std::vector<uint32_t> read_xkey_numbers(byte_span b) {
    std::vector<uint32_t> out;
    while (!b.empty()) {
        if (b.size() < 2)
            throw ValueError("truncated derivation number in x_pubkey");
        uint32_t n = read_le(b, 2);
        b = b.subspan(2);
        if (n == LONG_FORM_MARK) {
            if (b.size() < 4)
                throw ValueError("truncated derivation number in x_pubkey");
            n = read_le(b, 4);
            b = b.subspan(4);
        }
        out.push_back(n);
    }
    return out;
}

std::string write_xkey_number(uint32_t n) {
    // 65535 itself must take the long form, since its two bytes would read back as the marker. So
    // 65534 takes 2 bytes and 65535 takes 6.
    if (n < LONG_FORM_MARK)
        return int_to_hex(n, 2);
    return "ffff" + int_to_hex(n, 4);
}

// The name's bytes when its first byte is `form` and it holds at least `min_size` bytes.
bytes name_bytes(std::string_view x_pubkey, uint8_t form, size_t min_size) {
    bytes b = bfh(x_pubkey);
    // The empty test must come first, because b[0] needs a byte to read.
    if (b.empty() || b[0] != form)
        throw ValueError(fmt::format("x_pubkey does not begin with {:02x}", form));
    if (b.size() < min_size)
        throw ValueError("x_pubkey too short");
    return b;
}

bytes old_mpk_bytes(std::string_view mpk_hex) {
    bytes mpk = bfh(mpk_hex);
    if (mpk.size() != OLD_MPK_SIZE)
        throw ValueError("old master public key must be 64 bytes");
    return mpk;
}

std::string lower_prefix(std::string_view x_pubkey) {
    std::string p(x_pubkey.substr(0, 2));
    std::transform(p.begin(), p.end(), p.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
    return p;
}

} // namespace

bool is_xpubkey(std::string_view x_pubkey) { return lower_prefix(x_pubkey) == "ff"; }

std::pair<std::string, std::vector<uint32_t>> parse_xpubkey(std::string_view x_pubkey) {
    // The minimum of 79 bytes keeps both subspan calls in range; the numbers start at offset 79,
    // so a name with two short numbers is 83 bytes long.
    const bytes b = name_bytes(x_pubkey, 0xff, 1 + XKEY_PAYLOAD_SIZE);
    const byte_span all(b);
    auto numbers = read_xkey_numbers(all.subspan(1 + XKEY_PAYLOAD_SIZE));
    if (numbers.size() != 2)
        throw ValueError("x_pubkey must carry exactly two derivation numbers");
    return {EncodeBase58Check(all.subspan(1, XKEY_PAYLOAD_SIZE)), std::move(numbers)};
}

// The result depends on the xpub alone, so it can be kept and passed to xpubkey_with_prefix for
// many change and index pairs without decoding base58 again.
std::string xpubkey_prefix(std::string_view xpub) {
    // Only the payload's shape and header are checked: the key stores' xpub was fully checked
    // when it was loaded.
    const auto payload = DecodeBase58Check(xpub);
    if (!payload)
        throw InvalidXKeyNotBase58("The supplied xkey is not encoded using base58");
    if (payload->size() != XKEY_PAYLOAD_SIZE)
        throw InvalidXKeyLength("Invalid length");
    // The header is the first four payload bytes, big-endian, unlike the derivation numbers. It
    // must be among those of the network that net() returns.
    const uint32_t header = uint32_t((*payload)[0]) << 24 | uint32_t((*payload)[1]) << 16 |
                            uint32_t((*payload)[2]) << 8 | uint32_t((*payload)[3]);
    const auto& headers = net().XPUB_HEADERS;
    if (std::none_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return entry.second == header; }))
        throw InvalidXKeyFormat(fmt::format("Invalid xpub format: 0x{:08x}", header));
    return "ff" + bh2u(*payload);
}

std::string xpubkey_with_prefix(std::string_view prefix, uint32_t change, uint32_t index) {
    std::string name(prefix);
    name += write_xkey_number(change);
    name += write_xkey_number(index);
    return name;
}

std::string get_xpubkey(std::string_view xpub, uint32_t change, uint32_t index) {
    return xpubkey_with_prefix(xpubkey_prefix(xpub), change, index);
}

// Applies one public derivation per number, in order; an empty sequence returns the xpub's own
// key.
std::string get_pubkey_from_xpub(std::string_view xpub, std::span<const uint32_t> sequence) {
    DecodedXKey d = deserialize_xpub(xpub);
    bytes cK = std::move(d.key);
    bytes c(d.chain_code.begin(), d.chain_code.end());
    for (uint32_t n : sequence) {
        auto child = CKD_pub(cK, c, n);
        // Key and chain code advance together, since the next step needs both from the same
        // parent.
        cK = std::move(child.first);
        c = std::move(child.second);
    }
    return bh2u(cK);
}

std::pair<std::string, Address> xpubkey_to_address(std::string_view x_pubkey) {
    const std::string form = lower_prefix(x_pubkey);
    // There is no single key here, so the first member is the whole name, which xpubkey_to_pubkey
    // then returns too.
    if (form == "fd")
        return {std::string(x_pubkey), script_to_address(x_pubkey.substr(2))};
    if (form == "02" || form == "03" || form == "04")
        return {std::string(x_pubkey), Address::from_pubkey(x_pubkey)};

    std::string pubkey;
    if (form == "ff") {
        const auto [xpub, sequence] = parse_xpubkey(x_pubkey);
        pubkey = get_pubkey_from_xpub(xpub, sequence);
    } else if (form == "fe") {
        const auto [mpk, sequence] = old_keystore::parse_xpubkey(x_pubkey);
        // Indexing is in range because the parser returns exactly two numbers.
        pubkey = old_keystore::get_pubkey_from_mpk(mpk, sequence[0], sequence[1]);
    } else {
        throw ValueError("Cannot parse pubkey");
    }
    Address address = Address::from_pubkey(std::string_view(pubkey));
    return {std::move(pubkey), std::move(address)};
}

std::string xpubkey_to_pubkey(std::string_view x_pubkey) {
    return xpubkey_to_address(x_pubkey).first;
}

namespace old_keystore {

std::pair<std::string, std::vector<uint32_t>> parse_xpubkey(std::string_view x_pubkey) {
    const bytes b = name_bytes(x_pubkey, 0xfe, 1 + OLD_MPK_SIZE);
    const byte_span all(b);
    const byte_span numbers = all.subspan(1 + OLD_MPK_SIZE);
    // Both numbers are always 2 bytes here, for 69 bytes in all. There is no long form, so FF FF
    // simply means 65535.
    if (numbers.size() != 4)
        throw ValueError("x_pubkey must carry exactly two derivation numbers");
    return {bh2u(all.subspan(1, OLD_MPK_SIZE)),
            {read_le(numbers, 2), read_le(numbers.subspan(2), 2)}};
}

std::string get_xpubkey(std::string_view mpk_hex, uint32_t change, uint32_t index) {
    // The 2-byte form cannot hold larger numbers; truncating would name another key.
    if (change > 0xffff || index > 0xffff)
        throw ValueError("old-style derivation numbers must be below 65536");
    return "fe" + bh2u(old_mpk_bytes(mpk_hex)) + int_to_hex(change, 2) + int_to_hex(index, 2);
}

boost::multiprecision::cpp_int get_sequence(std::string_view mpk_hex, uint32_t change,
                                            uint32_t index) {
    const bytes mpk = old_mpk_bytes(mpk_hex);
    // Index comes before change, the reverse of the parameters: change 0 and index 5 hash "5:0:"
    // followed by the 64 raw key bytes. Another order would derive different keys.
    bytes data = to_bytes(fmt::format("{}:{}:", index, change));
    data.insert(data.end(), mpk.begin(), mpk.end());
    return bytes_to_int(Hash(data));
}

std::string get_pubkey_from_mpk(std::string_view mpk_hex, uint32_t change, uint32_t index) {
    // The stored key is a bare pair of 32-byte coordinates; 04 marks it as an uncompressed point
    // for parsing.
    bytes sec = {0x04};
    const bytes mpk = old_mpk_bytes(mpk_hex);
    sec.insert(sec.end(), mpk.begin(), mpk.end());
    const auto master = ecc().parse_point(sec);
    if (!master)
        throw ValueError("invalid old master public key");
    const bytes z = int_to_bytes(get_sequence(mpk_hex, change, index));
    // The child key is master + z*G. As z comes from public data only, a holder of the master
    // private key can add the same z to it and get the matching private key.
    const OptPoint tweak = ecc().point_mul(SECP256K1_GENERATOR, z);
    const OptPoint key = ecc().point_add(master, tweak);
    if (!key)
        throw ValueError("invalid old-style derived key");
    return bh2u(*key);
}

} // namespace old_keystore

} // namespace zelvar
