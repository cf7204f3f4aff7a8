#pragma once
// Halves to f32 eight at a time with F16C, giving the bits of the software
// conversion in core/half.h. The hardware conversion is exact for every
// finite half and for the infinities, but it quiets a signalling NaN (sets
// the top mantissa bit), which the software conversion keeps: a NaN lane is
// rebuilt the software way (sign, all-ones exponent, mantissa moved up).
#include <immintrin.h>

#include <cstdint>

namespace velmor::simd {

// Eight halves held in the 16-bit lanes of h.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 halves_to_f32(__m128i h) {
    const __m256 hw = _mm256_cvtph_ps(h);
    // Lanes with an all-ones exponent (infinities and NaNs) are rare: the
    // common case tests for them with the one constant.
    const __m128i ones = _mm_set1_epi16(0x7C00);
    const __m128i special = _mm_cmpeq_epi16(_mm_and_si128(h, ones), ones);
    if (_mm_testz_si128(special, special)) [[likely]]
        return hw;
    const __m128i magnitude = _mm_and_si128(h, _mm_set1_epi16(0x7FFF));
    const __m128i nan = _mm_cmpgt_epi16(magnitude, ones);
    const __m256i h32 = _mm256_cvtepu16_epi32(h);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h32, _mm256_set1_epi32(0x8000)), 16);
    const __m256i mant = _mm256_slli_epi32(_mm256_and_si256(h32, _mm256_set1_epi32(0x3FF)), 13);
    const __m256i soft = _mm256_or_si256(_mm256_or_si256(sign, mant), _mm256_set1_epi32(0x7F800000));
    const __m256i lanes = _mm256_cvtepi16_epi32(nan);
    return _mm256_blendv_ps(hw, _mm256_castsi256_ps(soft), _mm256_castsi256_ps(lanes));
}

// Eight consecutive little-endian halves at p.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 load_halves(const std::uint8_t* p) {
    return halves_to_f32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight consecutive bfloat16 values at p: each is the top half of its f32.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 load_bf16s(const std::uint8_t* p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

}  // namespace velmor::simd
