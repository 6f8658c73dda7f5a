/*
 * Converts bytes to padded base64 text and back. Encoding cuts each 24-bit group of three bytes
 * into four six-bit indices, and both public decoders run one shared loop that differs only in
 * skipping or refusing a byte outside the alphabet. The reverse table is built from the alphabet
 * itself at compile time, so the two directions cannot disagree.
 */
#include "zelvar/base/base64.h"

#include <array>

namespace zelvar {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 for any other byte.
constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> v{};
    for (auto& x : v)
        x = -1;
    for (size_t i = 0; i < ALPHABET.size(); ++i)
        v[static_cast<uint8_t>(ALPHABET[i])] = static_cast<int8_t>(i);
    return v;
}
constexpr std::array<int8_t, 256> VALUES = make_values();

} // namespace

std::string base64_encode(byte_span data) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t w = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += ALPHABET[w >> 18];
        out += ALPHABET[(w >> 12) & 63];
        out += ALPHABET[(w >> 6) & 63];
        out += ALPHABET[w & 63];
    }
    const size_t rest = data.size() - i;
    if (rest == 1) {
        // The byte fills the first character and two bits of the second, whose other four bits are
        // zero: 0x4D gives indices 19 and 16, "TQ==".
        const uint32_t w = uint32_t(data[i]) << 16;
        out += ALPHABET[w >> 18];
        out += ALPHABET[(w >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t w = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        out += ALPHABET[w >> 18];
        out += ALPHABET[(w >> 12) & 63];
        out += ALPHABET[(w >> 6) & 63];
        out += '=';
    }
    return out;
}

namespace {

bytes decode(std::string_view text, bool strict) {
    bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    size_t data_chars = 0;
    size_t pads = 0;
    for (char ch : text) {
        if (ch == '=') {
            ++pads;
            continue;
        }
        // Where char is signed, a byte from 0x80 up would index before the table without this
        // cast.
        const int v = VALUES[static_cast<uint8_t>(ch)];
        if (v < 0) {
            if (strict)
                throw Base64Error("Invalid character in base64 text");
            continue;
        }
        if (pads != 0)
            throw Base64Error("Incorrect padding"); // "=" before the end
        acc = acc << 6 | uint32_t(v);
        if (++data_chars % 4 == 0) {
            out.push_back(uint8_t(acc >> 16));
            out.push_back(uint8_t(acc >> 8));
            out.push_back(uint8_t(acc));
            acc = 0;
        }
    }
    switch (data_chars % 4) {
    case 0:
        if (pads != 0)
            throw Base64Error("Incorrect padding");
        break;
    case 1:
        // A lone character holds six bits, too few for a byte, so no padding can complete it.
        throw Base64Error("Invalid base64-encoded string");
    case 2:
        if (pads != 2)
            throw Base64Error("Incorrect padding");
        // Twelve bits are held and the upper eight are the byte: "TQ==" gives (19 << 6 | 16) >> 4
        // = 0x4D.
        out.push_back(uint8_t(acc >> 4));
        break;
    case 3:
        if (pads != 1)
            throw Base64Error("Incorrect padding");
        out.push_back(uint8_t(acc >> 10));
        out.push_back(uint8_t(acc >> 2));
        break;
    }
    return out;
}

} // namespace

bytes base64_decode(std::string_view text) { return decode(text, false); }

bytes base64_decode_strict(std::string_view text) { return decode(text, true); }

} // namespace zelvar
