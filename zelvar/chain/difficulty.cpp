#include "zelvar/chain/difficulty.h"

#include <cerrno>
#include <cstdlib>

namespace zelvar {

namespace {

const uint512 TWO_POW_256 = uint512(1) << 256;

} // namespace

uint256 bits_to_target(int64_t bits) {
    if (bits < 0 || bits > int64_t(UINT32_MAX))
        throw VerifyError(fmt::format("bits should be uint32. got {}", bits));
    const int exponent = int(bits >> 24);
    const uint32_t mantissa = uint32_t(bits) & 0x7fffff;
    // Whether the target is zero is decided before shifting, so that an overflowing exponent
    // never shifts past the type's width.
    const bool zero = mantissa == 0 || (exponent <= 3 && (mantissa >> (8 * (3 - exponent))) == 0);
    if (zero)
        return 0;
    if (bits & 0x00800000)
        throw VerifyError("target cannot be negative");
    if (exponent > 34 || (exponent > 33 && mantissa > 0xff) || (exponent > 32 && mantissa > 0xffff))
        throw VerifyError("target has overflown");
    if (exponent <= 3)
        return uint256(mantissa >> (8 * (3 - exponent)));
    return uint256(mantissa) << (8 * (exponent - 3));
}

std::array<uint8_t, 32> target_bytes(const uint256& target) {
    // Straight from the limbs (least significant first): per-byte shifts of the big number
    // cost more than hashing the header this is compared with.
    std::array<uint8_t, 32> out{};
    const auto& backend = target.backend();
    constexpr size_t limb_bytes = sizeof(*backend.limbs());
    for (size_t i = 0; i < backend.size(); ++i) {
        const auto limb = backend.limbs()[i];
        for (size_t b = 0; b < limb_bytes && i * limb_bytes + b < 32; ++b)
            out[31 - (i * limb_bytes + b)] = uint8_t(limb >> (8 * b));
    }
    return out;
}

uint32_t target_to_bits(const uint256& target) {
    const auto be = target_bytes(target);
    int first = 0;
    while (first < 32 && be[first] == 0)
        ++first;
    uint32_t size = uint32_t(32 - first);
    uint32_t mantissa = 0;
    for (int i = 0; i < 3; ++i)
        mantissa = mantissa << 8 | (first + i < 32 ? be[first + i] : 0);
    if (mantissa >= 0x800000) {
        mantissa >>= 8;
        size += 1;
    }
    return size << 24 | mantissa;
}

uint512 bits_to_work(uint32_t bits) { return TWO_POW_256 / (uint512(bits_to_target(bits)) + 1); }

AsertMtp parse_asert_mtp(const char* env_value) {
    if (!env_value)
        return {DEFAULT_MTP_ACTIVATION_TIME, ""};
    const std::string text(env_value);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    const bool integer = !text.empty() && end && *end == '\0' && errno == 0;
    if (integer && value > 1510600000)
        return {value, fmt::format("ASERT_MTP of {} will be used", value)};
    return {DEFAULT_MTP_ACTIVATION_TIME,
            fmt::format("Error: Environment variable ASERT_MTP ignored because it is invalid: {}",
                        text)};
}

int64_t mtp_activation_time() {
    static const int64_t value = [] {
        const AsertMtp parsed = parse_asert_mtp(std::getenv("ASERT_MTP"));
        if (!parsed.diagnostic.empty())
            print_error(parsed.diagnostic);
        return parsed.value;
    }();
    return value;
}

ASERTDaa::ASERTDaa(const AsertDaaParams& params, uint32_t max_bits, int64_t mtp_activation)
    : HALF_LIFE(params.is_testnet ? 3600 : 2 * 24 * 3600), MAX_BITS(max_bits),
      MAX_TARGET(bits_to_target(max_bits)), MTP_ACTIVATION_TIME(mtp_activation),
      anchor(params.anchor) {}

uint32_t ASERTDaa::next_bits_aserti3_2d(uint32_t anchor_bits, int64_t time_diff,
                                        int64_t height_diff) const {
    const uint32_t anchor_mantissa = anchor_bits & 0xffffff;
    if ((anchor_bits >> 24) > 29 || anchor_mantissa < 0x8000 || anchor_mantissa > 0x7fffff)
        throw VerifyError(fmt::format("invalid ASERT anchor bits {:#010x}", anchor_bits));
    const uint256 anchor_target = bits_to_target(anchor_bits);

    // d = time_diff - 600 * (height_diff + 1), every step checked: a hostile header chooses both.
    int64_t blocks = 0, schedule = 0, d = 0;
    if (__builtin_add_overflow(height_diff, 1, &blocks) ||
        __builtin_mul_overflow(IDEAL_BLOCK_TIME, blocks, &schedule) ||
        __builtin_sub_overflow(time_diff, schedule, &d) || d <= -(int64_t(1) << 47) ||
        d >= (int64_t(1) << 47))
        throw VerifyError("ASERT time offset out of range");

    // |d| < 2^47, so d * 2^16 fits; the division rounds toward zero and the shift is arithmetic.
    int64_t exponent = d * RADIX / HALF_LIFE;
    const int64_t shifts = exponent >> RBITS;
    exponent -= shifts * RADIX;

    // The cubic's largest value is just under 2^64: unsigned, never signed.
    const uint64_t e = uint64_t(exponent);
    const uint64_t factor = uint64_t(RADIX) + ((195766423245049ull * e + 971821376ull * e * e +
                                                5127ull * e * e * e + (uint64_t(1) << 47)) >>
                                               48);

    // The anchor target is below 2^232 and the factor below 2^17, so any shift above 256 puts
    // the result far beyond the limit, and a right shift of 512 or more leaves nothing.
    if (shifts > 256)
        return MAX_BITS;
    uint512 target = uint512(anchor_target) * factor;
    if (shifts >= 0)
        target <<= unsigned(shifts);
    else if (shifts <= -512)
        target = 0;
    else
        target >>= unsigned(-shifts);
    target >>= RBITS;

    if (target == 0)
        return target_to_bits(1);
    if (target > uint512(MAX_TARGET))
        return MAX_BITS;
    return target_to_bits(uint256(target));
}

} // namespace zelvar
