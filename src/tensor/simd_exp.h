#pragma once
// Exponentials several lanes at a time that give exactly the bits of the C
// library's expf and exp, as this process's library computes them.
//
// The processor's library (glibc 2.28 and later, in its build for
// processors with FMA) computes both with the same table method: with
// N = 32 (expf) or 128 (exp), x·N/ln 2 = k + r with k the nearest integer,
// 2^(k/N) is a table entry with k/N's integer part added to its exponent,
// and e^(r·ln 2/N) is a short polynomial; every step is one double-precision
// operation, several of them fused multiply-adds. The kernels below repeat
// those steps lane by lane with the same constants, tables and roundings.
// Fused multiply-adds appear here because the library's own steps round
// that way; nothing else in the image path fuses.
//
// Whether the library at hand is that one is checked once, on inputs that
// tell the known builds apart (libm_exponentials_reproduced); the vector
// paths that use these kernels run only when it holds, so a different
// library keeps its own bits through the scalar paths.
#include <immintrin.h>

#include <cstdint>

namespace velmor::simd {

extern const std::uint64_t kExpfTable[32];
extern const std::uint64_t kExpTable[256];

// True when expf and exp of this process's C library give the same bits as
// expf8 and exp4_to_f32 on the probe inputs (evaluated once).
bool libm_exponentials_reproduced();

// Whether the vector builds that call these kernels run: the AVX2 kernels
// are active and the C library's exponentials are reproduced.
bool vector_exponentials_active();

#define VELMOR_EXP_AVX2 __attribute__((target("avx2,fma,f16c"), always_inline)) inline

namespace detail {

// Four floats (widened to double) through expf's main path; the caller
// rounds the result to f32. Valid for |x| < 88 and on to the overflow and
// underflow bounds; expf8 patches the rest.
VELMOR_EXP_AVX2 __m256d expf_main4(__m256d xd) {
    const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep+5);  // 32 / ln 2
    const __m256d shift = _mm256_set1_pd(0x1.8p+52);
    const __m256d c0 = _mm256_set1_pd(0x1.c6af84b912394p-5 / 32768.0);
    const __m256d c1 = _mm256_set1_pd(0x1.ebfce50fac4f3p-3 / 1024.0);
    const __m256d c2 = _mm256_set1_pd(0x1.62e42ff0c52d6p-1 / 32.0);
    __m256d kd = _mm256_fmadd_pd(inv_ln2_n, xd, shift);  // k in the low bits
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmsub_pd(inv_ln2_n, xd, kd);
    const __m256i idx = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpfTable), idx, 8);
    t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
    const __m256d s = _mm256_castsi256_pd(t);
    const __m256d z = _mm256_fmadd_pd(c0, r, c1);
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(c2, r, _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(z, r2, y);
    return _mm256_mul_pd(y, s);
}

}  // namespace detail

// expf of eight lanes.
VELMOR_EXP_AVX2 __m256 expf8(__m256 x) {
    const __m256d lo = detail::expf_main4(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
    const __m256d hi = detail::expf_main4(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    __m256 y = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    // |x| >= 88 or NaN: the library's own answers past its bounds.
    const __m256i magnitude = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7FFFFFFF));
    const __m256i big = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x42AFFFFF));
    if (_mm256_testz_si256(big, big)) [[likely]]
        return y;
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(-0x1.9fe368p6f), _CMP_LT_OQ);  // -inf too
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(0x1.62e42ep6f), _CMP_GT_OQ);    // +inf too
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    y = _mm256_blendv_ps(y, _mm256_setzero_ps(), under);
    y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), over);
    return _mm256_blendv_ps(y, _mm256_add_ps(x, x), nan);
}

// exp of four doubles whose result is only used scaled by a factor in
// [0, 1] and rounded to f32: the library's bits for |x| < 512, for tiny x,
// NaN and the infinities. Below -512 the library gives less than 2^-738,
// which any such use rounds to +0.0, so +0.0 is returned; from +512 on
// (which such callers never reach) +inf.
VELMOR_EXP_AVX2 __m256d exp4_to_f32(__m256d x) {
    const __m256d inv_ln2_n = _mm256_set1_pd(0x1.71547652b82fep0 * 128);
    const __m256d neg_ln2_hi_n = _mm256_set1_pd(-0x1.62e42fefa0000p-8);
    const __m256d neg_ln2_lo_n = _mm256_set1_pd(-0x1.cf79abc9e3b3ap-47);
    const __m256d shift = _mm256_set1_pd(0x1.8p52);
    const __m256d c2 = _mm256_set1_pd(0x1.ffffffffffdbdp-2);
    const __m256d c3 = _mm256_set1_pd(0x1.555555555543cp-3);
    const __m256d c4 = _mm256_set1_pd(0x1.55555cf172b91p-5);
    const __m256d c5 = _mm256_set1_pd(0x1.1111167a4d017p-7);
    __m256d kd = _mm256_fmadd_pd(inv_ln2_n, x, shift);
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, shift);
    const __m256d r = _mm256_fmadd_pd(kd, neg_ln2_lo_n, _mm256_fmadd_pd(kd, neg_ln2_hi_n, x));
    const __m256i idx = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    const long long* table = reinterpret_cast<const long long*>(kExpTable);
    const __m256d tail = _mm256_castsi256_pd(_mm256_i64gather_epi64(table, idx, 8));
    const __m256i sbits = _mm256_add_epi64(_mm256_i64gather_epi64(table + 1, idx, 8), _mm256_slli_epi64(ki, 45));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d low = _mm256_fmadd_pd(r2, _mm256_fmadd_pd(r, c3, c2), _mm256_add_pd(tail, r));
    const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), _mm256_fmadd_pd(r, c5, c4), low);
    const __m256d scale = _mm256_castsi256_pd(sbits);
    __m256d y = _mm256_fmadd_pd(scale, tmp, scale);
    // Outside 2^-54 <= |x| < 512 (NaN included): the library's special cases.
    const __m256i top = _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(x), 52), _mm256_set1_epi64x(0x7FF));
    const __m256i tiny = _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3C9), top);
    const __m256i large = _mm256_cmpgt_epi64(top, _mm256_set1_epi64x(0x407));
    const __m256i special = _mm256_or_si256(tiny, large);
    if (_mm256_testz_si256(special, special)) [[likely]]
        return y;
    const __m256d one_plus = _mm256_add_pd(_mm256_set1_pd(1.0), x);  // tiny x, NaN
    y = _mm256_blendv_pd(y, one_plus, _mm256_castsi256_pd(tiny));
    const __m256d negative = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d big = _mm256_blendv_pd(_mm256_set1_pd(__builtin_inf()), _mm256_setzero_pd(), negative);
    const __m256d nan = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
    y = _mm256_blendv_pd(y, _mm256_blendv_pd(big, one_plus, nan), _mm256_castsi256_pd(large));
    return y;
}

#undef VELMOR_EXP_AVX2

}  // namespace velmor::simd
