// AVX2 builds of quant_matmul's inner step and of the 8-bit kernels' exact
// integer dot products. Lanes carry independent weight rows; every lane
// keeps the baseline's operations and order (no fused multiply-add).
#include <immintrin.h>

#include "tensor/quant_kernels.h"

#define VELMOR_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace velmor::qk {

VELMOR_AVX2 void avx2_matmul_rows8(const float* wt, std::size_t len, const float* a, std::size_t a_stride,
                                   std::size_t rows, float* dst, std::size_t dst_stride, bool accumulate) {
    std::size_t r = 0;
    // Four activation rows at a time: four independent sums hide the add latency.
    for (; r + 4 <= rows; r += 4) {
        const float* a0 = a + r * a_stride;
        const float* a1 = a0 + a_stride;
        const float* a2 = a1 + a_stride;
        const float* a3 = a2 + a_stride;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t k = 0; k < len; ++k) {
            const __m256 w = _mm256_loadu_ps(wt + 8 * k);
            s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_set1_ps(a0[k]), w));
            s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_set1_ps(a1[k]), w));
            s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_set1_ps(a2[k]), w));
            s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_set1_ps(a3[k]), w));
        }
        __m256 s[4] = {s0, s1, s2, s3};
        for (int i = 0; i < 4; ++i) {
            float* d = dst + (r + i) * dst_stride;
            const __m256 v = accumulate ? _mm256_add_ps(s[i], _mm256_loadu_ps(d)) : s[i];
            _mm256_storeu_ps(d, v);
        }
    }
    for (; r < rows; ++r) {
        const float* ar = a + r * a_stride;
        __m256 s = _mm256_setzero_ps();
        for (std::size_t k = 0; k < len; ++k)
            s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(ar[k]), _mm256_loadu_ps(wt + 8 * k)));
        float* d = dst + r * dst_stride;
        _mm256_storeu_ps(d, accumulate ? _mm256_add_ps(s, _mm256_loadu_ps(d)) : s);
    }
}

VELMOR_AVX2 int avx2_dot_q4_32(const std::uint8_t* qs, const std::int8_t* q8, bool high) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs));
    const __m256i nib = high ? _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(15))
                             : _mm256_and_si256(bytes, _mm256_set1_epi8(15));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8));
    // Unsigned nibble times signed byte, pairs summed in 16 bits (at most
    // 2 * 15 * 128, no saturation), then summed in 32 bits: exact.
    const __m256i p16 = _mm256_maddubs_epi16(nib, b);
    const __m256i p32 = _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(p32), _mm256_extracti128_si256(p32, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

}  // namespace velmor::qk
