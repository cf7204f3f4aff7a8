#include "video/umt5_attention.h"

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/parallel.h"
#include "tensor/quant_matvec.h"

namespace velmor {

namespace {

float dot_tf32(const float* q, const float* k, std::uint64_t u, bool chunks8) {
    if (!chunks8) {
        float s = 0.0f;
        for (std::uint64_t c = 0; c < u; ++c) s = ::fmaf(tf32_round(q[c]), tf32_round(k[c]), s);
        return s;
    }
    float s = 0.0f;
    for (std::uint64_t c0 = 0; c0 < u; c0 += 8) {
        float part = 0.0f;
        const std::uint64_t end = std::min<std::uint64_t>(u, c0 + 8);
        for (std::uint64_t c = c0; c < end; ++c) part = ::fmaf(tf32_round(q[c]), tf32_round(k[c]), part);
        s = s + part;
    }
    return s;
}

// s[j] = sum over u of q[u] * kT[u * n + j], from +0.0 in column order: the
// default score of every key before its bias. kT is the head's keys
// transposed (U rows of n values).
void head_scores_scalar(const float* q, const float* kT, std::uint64_t n, std::uint64_t U, float* s) {
    std::fill(s, s + n, 0.0f);
    for (std::uint64_t u = 0; u < U; ++u) {
        const float qu = q[u];
        const float* row = kT + u * n;
        for (std::uint64_t j = 0; j < n; ++j) s[j] = s[j] + qu * row[j];
    }
}

// The same sums, 32 keys at a time in four independent registers.
__attribute__((target("avx2"))) void head_scores_avx2(const float* q, const float* kT, std::uint64_t n,
                                                      std::uint64_t U, float* s) {
    std::uint64_t j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (std::uint64_t u = 0; u < U; ++u) {
            const __m256 qu = _mm256_set1_ps(q[u]);
            const float* row = kT + u * n + j;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(qu, _mm256_loadu_ps(row)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(qu, _mm256_loadu_ps(row + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(qu, _mm256_loadu_ps(row + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(qu, _mm256_loadu_ps(row + 24)));
        }
        _mm256_storeu_ps(s + j, a0);
        _mm256_storeu_ps(s + j + 8, a1);
        _mm256_storeu_ps(s + j + 16, a2);
        _mm256_storeu_ps(s + j + 24, a3);
    }
    for (; j + 8 <= n; j += 8) {
        __m256 a = _mm256_setzero_ps();
        for (std::uint64_t u = 0; u < U; ++u)
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(q[u]), _mm256_loadu_ps(kT + u * n + j)));
        _mm256_storeu_ps(s + j, a);
    }
    for (; j < n; ++j) {
        float acc = 0.0f;
        for (std::uint64_t u = 0; u < U; ++u) acc = acc + q[u] * kT[u * n + j];
        s[j] = acc;
    }
}

// o[u] = v[u] * p + o[u], the product rounded before the sum.
void accumulate_scalar(float* o, const float* v, float p, std::uint64_t U) {
    for (std::uint64_t u = 0; u < U; ++u) o[u] = v[u] * p + o[u];
}

__attribute__((target("avx2"))) void accumulate_avx2(float* o, const float* v, float p, std::uint64_t U) {
    const __m256 pv = _mm256_set1_ps(p);
    std::uint64_t u = 0;
    for (; u + 8 <= U; u += 8)
        _mm256_storeu_ps(o + u, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(v + u), pv), _mm256_loadu_ps(o + u)));
    for (; u < U; ++u) o[u] = v[u] * p + o[u];
}

}  // namespace

float tf32_round(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    if ((b & 0x7f800000u) == 0x7f800000u) return x;
    b = (b + 4095u + ((b >> 13) & 1u)) & ~0x1fffu;
    float r;
    std::memcpy(&r, &b, 4);
    return r;
}

float warp_sum(const std::array<float, 32>& lanes) {
    std::array<float, 32> v = lanes;
    for (unsigned off = 16; off >= 1; off /= 2) {
        std::array<float, 32> next;
        for (unsigned l = 0; l < 32; ++l) next[l] = v[l] + v[l ^ off];
        v = next;
    }
    return v[0];
}

float umt5_score_dot(const float* q, const float* k, std::uint64_t u, bool tf32, bool chunks8) {
    if (tf32) return dot_tf32(q, k, u, chunks8);
    float s = 0.0f;
    for (std::uint64_t c = 0; c < u; ++c) s = s + q[c] * k[c];
    return s;
}

void umt5_softmax(std::span<float> s, bool cuda512) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : s)
        if (v > m) m = v;  // NaN scores never win a comparison
    if (cuda512 && s.size() <= 512) {
        std::array<float, 512> buf{};
        for (std::size_t j = 0; j < s.size(); ++j) buf[j] = ::expf(s[j] - m);
        std::array<float, 32> groups{};
        for (std::size_t g = 0; g < 16; ++g) {
            std::array<float, 32> lanes;
            std::memcpy(lanes.data(), buf.data() + g * 32, sizeof lanes);
            groups[g] = warp_sum(lanes);
        }
        const float r = 1.0f / warp_sum(groups);
        for (float& v : s) v = ::expf(v - m) * r;
        return;
    }
    float sum = 0.0f;
    for (float& v : s) {
        v = ::expf(v - m);
        sum = sum + v;
    }
    const float r = 1.0f / sum;
    for (float& v : s) v = v * r;
}

void umt5_self_attention(const Umt5Config& c, std::uint64_t n, const std::vector<float>& q,
                         const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& rel_b,
                         const std::vector<std::uint32_t>& buckets, Umt5AttentionMode mode, std::vector<float>& out) {
    const std::uint64_t d = c.embedding_length, H = c.head_count, U = c.key_length;
    const bool avx2 = active_kernel_variant() == KernelVariant::Avx2;
    std::fill(out.begin(), out.end(), 0.0f);
    parallel_for_each(H, [&](std::size_t h) {
        const std::uint64_t col = h * U;
        std::vector<float> s(n), kT;
        if (!mode.tf32) {
            kT.resize(U * n);
            for (std::uint64_t j = 0; j < n; ++j)
                for (std::uint64_t u = 0; u < U; ++u) kT[u * n + j] = k[j * d + col + u];
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const float* qi = q.data() + i * d + col;
            if (mode.tf32) {
                for (std::uint64_t j = 0; j < n; ++j) s[j] = umt5_score_dot(qi, k.data() + j * d + col, U, true, mode.chunks8);
            } else if (avx2) {
                head_scores_avx2(qi, kT.data(), n, U, s.data());
            } else {
                head_scores_scalar(qi, kT.data(), n, U, s.data());
            }
            const std::uint32_t* row_buckets = buckets.data() + i * n;
            for (std::uint64_t j = 0; j < n; ++j) s[j] = s[j] + rel_b[row_buckets[j] * H + h];
            umt5_softmax(s, mode.cuda_softmax512);
            float* o = out.data() + i * d + col;
            for (std::uint64_t j = 0; j < n; ++j) {
                const float p = s[j];
                if (p == 0.0f) continue;  // also skips a value row holding an infinity
                const float* vj = v.data() + j * d + col;
                if (mode.tf32) {
                    const float pr = tf32_round(p);
                    for (std::uint64_t u = 0; u < U; ++u) o[u] = ::fmaf(pr, tf32_round(vj[u]), o[u]);
                } else if (avx2) {
                    accumulate_avx2(o, vj, p, U);
                } else {
                    accumulate_scalar(o, vj, p, U);
                }
            }
        }
    });
}

}  // namespace velmor
