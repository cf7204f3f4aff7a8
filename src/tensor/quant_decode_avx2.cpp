// AVX2 builds of the block decoders of Q5_0, Q5_1, Q5_K, Q2_K, F16 and BF16
// (quant_matmul decodes each weight row with them): eight values per vector,
// each computed with exactly the baseline decoder's f32 operations, so the
// values are the same bits.
#include <immintrin.h>

#include "core/half.h"
#include "core/mapped_file.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_avx2_blocks.h"
#include "tensor/quant_kernels.h"
#include "tensor/simd_half.h"

namespace velmor::qk {

namespace {

// The 32 5-bit quants of a Q5_0 / Q5_1 block as bytes in element order:
// element j < 16 is the low nibble of qs[j], element 16 + j the high one, and
// element e takes bit e of qh as its bit 4.
VELMOR_AVX2 inline __m256i q5_block_quants(const std::uint8_t* qs, std::uint32_t qh) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs));
    const __m128i m0f = _mm_set1_epi8(0x0F);
    const __m256i nib = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), m0f), _mm_and_si128(q, m0f));
    // Byte e of `spread` is byte e / 8 of qh; the mask keeps its bit e % 8.
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(qh)),
                                               _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2,
                                                                2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const __m256i sel = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, sel), sel);
    return _mm256_or_si256(nib, _mm256_and_si256(set, _mm256_set1_epi8(0x10)));
}

// Eight bytes from p as f32 integers (signed or unsigned bytes).
template <bool Signed>
VELMOR_AVX2 inline __m256 bytes8(const std::uint8_t* p) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(Signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b));
}

}  // namespace

VELMOR_AVX2 void avx2_decode_q5_0(const std::uint8_t* p, std::size_t blocks, float* y) {
    for (std::size_t b = 0; b < blocks; ++b, p += 22, y += 32) {
        const __m256 d = _mm256_set1_ps(dq::f16_at(p));
        alignas(32) std::uint8_t q[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(q),
                           _mm256_sub_epi8(q5_block_quants(p + 6, load_le<std::uint32_t>(p + 2)), _mm256_set1_epi8(16)));
        for (int i = 0; i < 4; ++i) _mm256_storeu_ps(y + 8 * i, _mm256_mul_ps(bytes8<true>(q + 8 * i), d));
    }
}

VELMOR_AVX2 void avx2_decode_q5_1(const std::uint8_t* p, std::size_t blocks, float* y) {
    for (std::size_t b = 0; b < blocks; ++b, p += 24, y += 32) {
        const __m256 d = _mm256_set1_ps(dq::f16_at(p)), m = _mm256_set1_ps(dq::f16_at(p + 2));
        alignas(32) std::uint8_t q[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(q), q5_block_quants(p + 8, load_le<std::uint32_t>(p + 4)));
        for (int i = 0; i < 4; ++i)
            _mm256_storeu_ps(y + 8 * i, _mm256_add_ps(_mm256_mul_ps(bytes8<false>(q + 8 * i), d), m));
    }
}

VELMOR_AVX2 void avx2_decode_q5_k(const std::uint8_t* p, std::size_t blocks, float* y) {
    const __m256i m0f = _mm256_set1_epi8(0x0F), one = _mm256_set1_epi8(1);
    for (std::size_t b = 0; b < blocks; ++b, p += 176, y += 256) {
        const float d = dq::f16_at(p), dmin = dq::f16_at(p + 2);
        const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
        for (int g = 0; g < 4; ++g) {
            const auto [d1, m1, d2, m2] = dq::group_scales_k4(d, dmin, p + 4, g);
            const __m256i qs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 48 + 32 * g));
            // Bits 2g and 2g + 1 of each qh byte as bit 4 (a 0/1 byte shifted
            // within its 16-bit word cannot reach the next byte).
            const __m256i blo = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * g), one), 4);
            const __m256i bhi = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * g + 1), one), 4);
            alignas(32) std::uint8_t q[2][32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(q[0]), _mm256_or_si256(_mm256_and_si256(qs, m0f), blo));
            _mm256_store_si256(reinterpret_cast<__m256i*>(q[1]),
                               _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(qs, 4), m0f), bhi));
            const __m256 dv[2] = {_mm256_set1_ps(d1), _mm256_set1_ps(d2)};
            const __m256 mv[2] = {_mm256_set1_ps(m1), _mm256_set1_ps(m2)};
            for (int part = 0; part < 2; ++part)
                for (int i = 0; i < 4; ++i)
                    _mm256_storeu_ps(y + 64 * g + 32 * part + 8 * i,
                                     _mm256_sub_ps(_mm256_mul_ps(dv[part], bytes8<false>(q[part] + 8 * i)), mv[part]));
        }
    }
}

VELMOR_AVX2 void avx2_decode_q2_k(const std::uint8_t* p, std::size_t blocks, float* y) {
    const __m128i three = _mm_set1_epi8(3);
    for (std::size_t b = 0; b < blocks; ++b, p += 84) {
        const float d = dq::f16_at(p + 80), dmin = dq::f16_at(p + 82);
        int is = 0;
        for (int h = 0; h < 2; ++h) {
            for (int shift = 0; shift < 8; shift += 2) {
                for (int run = 0; run < 2; ++run, y += 16) {
                    const int sc = p[is++];
                    const __m256 dl = _mm256_set1_ps(d * static_cast<float>(sc & 15));
                    const __m256 ml = _mm256_set1_ps(dmin * static_cast<float>(sc >> 4));
                    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 + 32 * h + 16 * run));
                    alignas(16) std::uint8_t q[16];
                    _mm_store_si128(reinterpret_cast<__m128i*>(q),
                                    _mm_and_si128(_mm_srl_epi16(raw, _mm_cvtsi32_si128(shift)), three));
                    for (int i = 0; i < 2; ++i)
                        _mm256_storeu_ps(y + 8 * i, _mm256_sub_ps(_mm256_mul_ps(dl, bytes8<false>(q + 8 * i)), ml));
                }
            }
        }
    }
}

VELMOR_AVX2 void avx2_decode_f16(const std::uint8_t* p, std::size_t n, float* y) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, simd::load_halves(p + 2 * i));
    for (; i < n; ++i) y[i] = half_to_f32(load_le<std::uint16_t>(p + 2 * i));
}

VELMOR_AVX2 void avx2_decode_bf16(const std::uint8_t* p, std::size_t n, float* y) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, simd::load_bf16s(p + 2 * i));
    for (; i < n; ++i) y[i] = bf16_to_f32(load_le<std::uint16_t>(p + 2 * i));
}

}  // namespace velmor::qk
