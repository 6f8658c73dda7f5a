/*
 * Computes RIPEMD-160 over input that may arrive in pieces. update gathers bytes into 64-byte
 * blocks and hands each full one to compress, which folds it into the five-word state; an
 * incomplete block waits in the buffer. digest pads and finishes a copy, so more data can follow.
 * The ordinary constructors first make sure that self_test has passed in this process, while
 * self_test builds its objects through the Unchecked constructor to stay out of that check.
 */
#include "zelvar/crypto/ripemd.h"

#include <cstring>

namespace zelvar::ripemd {

namespace {

// `n` must be 1..31, since 0 would shift by 32, which is undefined; the shift tables hold 5..15.
// Example: rol(0x80000001, 4) is 0x18.
constexpr uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The step number picks one function per 16 steps. The right line passes 79 - j and so runs
// through them backwards, starting with the default case.
constexpr uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j / 16) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

constexpr uint32_t KL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t KR[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// RL and RR give the message word for each step of the left and right lines; each row of 16 uses
// every word once. SL and SR give the matching rotations.
constexpr uint8_t RL[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                            7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                            3, 10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                            1, 9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
                            4, 0,  5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
constexpr uint8_t RR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                            6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                            15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                            8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                            12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t SL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                            7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                            11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                            11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                            9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t SR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                            9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                            9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                            15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                            8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

void compress(std::array<uint32_t, 5>& h, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;

    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    for (int j = 0; j < 80; ++j) {
        uint32_t t = rol(al + f(j, bl, cl, dl) + x[RL[j]] + KL[j / 16], SL[j]) + el;
        al = el;
        el = dl;
        dl = rol(cl, 10);
        cl = bl;
        bl = t;
        t = rol(ar + f(79 - j, br, cr, dr) + x[RR[j]] + KR[j / 16], SR[j]) + er;
        ar = er;
        er = dr;
        dr = rol(cr, 10);
        cr = br;
        br = t;
    }
    // The new h[0] waits in `t` because the old h[0] is still needed for h[4]. Each sum mixes the
    // old state with one word from either line.
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
}

void ensure_checked() {
    // The test runs once, even with threads racing here; a false result is kept, so later
    // constructions throw too.
    static const bool ok = self_test();
    if (!ok)
        throw Error("RIPEMD-160 self-test failed: refusing to use the built-in implementation");
}

} // namespace

RIPEMD160::RIPEMD160(Unchecked) : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

RIPEMD160::RIPEMD160() : RIPEMD160(Unchecked{}) { ensure_checked(); }

RIPEMD160::RIPEMD160(byte_span data) : RIPEMD160() { update(data); }

RIPEMD160::RIPEMD160(std::string_view text) : RIPEMD160() { update(text); }

void RIPEMD160::update(std::string_view text) { update(text_span(text)); }

void RIPEMD160::update(byte_span data) {
    // Taken before length_ grows. With 60 bytes held and 10 arriving, 4 complete the block,
    // compress runs, and the other 6 start the buffer anew.
    size_t used = length_ % block_size;
    length_ += data.size();
    size_t pos = 0;
    if (used) {
        size_t take = std::min(block_size - used, data.size());
        std::memcpy(buffer_.data() + used, data.data(), take);
        pos = take;
        if (used + take < block_size)
            return;
        compress(h_, buffer_.data());
    }
    for (; pos + block_size <= data.size(); pos += block_size)
        compress(h_, data.data() + pos);
    if (pos < data.size())
        std::memcpy(buffer_.data(), data.data() + pos, data.size() - pos);
}

bytes RIPEMD160::digest() const {
    // Finalise a copy so that the object itself can go on.
    RIPEMD160 c(*this);
    // Must be read before the padding goes in, because c.update raises the length of the copy.
    uint64_t bits = length_ * 8;
    uint8_t pad[block_size + 8] = {0x80};
    size_t used = length_ % block_size;
    // Padding ends 8 bytes short of a block, leaving room for the bit length. With 3 bytes used it
    // is 53 long (3 + 53 + 8 = 64); with 60 used it is 60 and spills into a second block (128).
    size_t padlen = (used < 56) ? 56 - used : 120 - used;
    uint8_t len_le[8];
    for (int i = 0; i < 8; ++i)
        len_le[i] = uint8_t(bits >> (8 * i));
    c.update(byte_span(pad, padlen));
    c.update(byte_span(len_le, 8));
    bytes out(digest_size);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = uint8_t(c.h_[i] >> (8 * k));
    return out;
}

std::string RIPEMD160::hexdigest() const { return bh2u(digest()); }

RIPEMD160 new_(byte_span data) { return RIPEMD160(data); }
RIPEMD160 new_(std::string_view text) { return RIPEMD160(text); }

bool self_test() {
    struct Known {
        std::string_view input;
        std::string_view digest;
    };
    static constexpr Known known[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"The quick brown fox jumps over the lazy dog", "37f332f68db77bd9d7edd4969571ad671cf9dd3b"},
        {"The quick brown fox jumps over the lazy cog", "132072df690933835eb8b6ad0b77e7b6f14acad7"},
    };
    for (const auto& k : known) {
        // The default constructor would call ensure_checked again while its static is still being
        // initialised by this very test.
        RIPEMD160 h{RIPEMD160::Unchecked{}};
        h.update(k.input);
        if (h.hexdigest() != k.digest)
            return false;
    }
    return true;
}

} // namespace zelvar::ripemd
