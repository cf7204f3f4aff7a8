/*
 * Converts between f32 and the 16-bit half and bfloat16 formats by moving bit fields in integers.
 * Widening rebiases the exponent and normalises half subnormals. Narrowing to half rounds to
 * nearest, ties to even, with separate paths for NaN, overflow, subnormals and normal values.
 */
#pragma once
// IEEE half and bfloat16 to f32, in software: every code, signalling NaNs
// included, keeps its payload (hardware conversion would quiet them).
#include <bit>
#include <cstdint>

namespace velmor {

inline float half_to_f32(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // e counts the shifts past the first until bit 10 is set: h = 0x0001 needs ten, so e
            // is 9 and the exponent field is 127-15-9 = 103, which is 2^-24.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3FFu;
            bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + (127 - 15)) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

inline float bf16_to_f32(std::uint16_t h) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
}

// Round-to-nearest-even f32 to half (used by fixture writers and tests).
inline std::uint16_t f32_to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t absx = x & 0x7FFFFFFFu;
    if (absx >= 0x7F800000u) {  // inf or NaN
        std::uint32_t m = (absx & 0x7FFFFFu) >> 13;
        // A payload held only in the dropped low bits would leave m zero, which would read as
        // infinity, so it becomes 1.
        if ((absx & 0x7FFFFFu) && m == 0) m = 1;
        return static_cast<std::uint16_t>(sign | 0x7C00u | m);
    }
    if (absx >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow
    if (absx < 0x38800000u) {  // subnormal or zero in half
        if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);
        const std::uint32_t e = absx >> 23;
        const std::uint32_t m = (absx & 0x7FFFFFu) | 0x800000u;
        const std::uint32_t shift = 126 - e;  // 14 + (113 - e) - 1 ... aligns to half subnormal
        std::uint32_t r = m >> (shift);
        const std::uint32_t rem = m & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (r & 1))) ++r;
        return static_cast<std::uint16_t>(sign | r);
    }
    // Rebias by shifting and subtracting: 1.0f (0x3F800000) gives 0x1FC00 - 0x1C000 = 0x3C00; a
    // rounding carry out of the mantissa moves into the exponent.
    std::uint32_t r = ((absx >> 13) - ((127 - 15) << 10));
    const std::uint32_t rem = absx & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1))) ++r;
    return static_cast<std::uint16_t>(sign | r);
}

inline std::uint16_t f32_to_bf16(float f) {
    std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
    // Adding 0x7FFF plus the kept low bit rounds ties to even: dropped bits of exactly 0x8000
    // round up only when bit 16 is set.
    x += 0x7FFFu + ((x >> 16) & 1u);
    return static_cast<std::uint16_t>(x >> 16);
}

}  // namespace velmor
