#include "tensor/attention_cached.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "tensor/kernel_variant.h"

namespace velmor {

namespace {

void scores_scalar(const float* keys, std::uint64_t kv_off, const float* q, float scale, std::uint64_t first,
                   std::uint64_t last, std::uint64_t kv_dim, std::uint64_t head_dim, float* out) {
    for (std::uint64_t p = first; p <= last; ++p) {
        const float* k = keys + p * kv_dim + kv_off;
        float acc = -0.0f;
        for (std::uint64_t d = 0; d < head_dim; ++d) acc = acc + q[d] * k[d];
        out[p - first] = acc * scale;
    }
}

__attribute__((target("avx2"))) void scores_avx2(const float* keys, std::uint64_t kv_off, const float* q,
                                                 float scale, std::uint64_t first, std::uint64_t last,
                                                 std::uint64_t kv_dim, std::uint64_t head_dim, float* out) {
    const __m256i lane = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                            _mm256_set1_epi32(static_cast<int>(kv_dim)));
    const __m256 vscale = _mm256_set1_ps(scale);
    std::uint64_t p = first;
    for (; p + 8 <= last + 1; p += 8) {
        const float* k = keys + p * kv_dim + kv_off;
        __m256 acc = _mm256_set1_ps(-0.0f);
        std::uint64_t d = 0;
        // Eight elements of the eight keys at a time, turned so that each
        // register holds one element of every key: plain loads and shuffles
        // in place of eight gathers, the same terms in the same order. Keys j
        // and j + 4 are loaded into the two halves of one register, so only
        // shuffles within halves remain (the lane-crossing step rides on the
        // loads, off the shuffle port).
        for (; d + 8 <= head_dim; d += 8) {
            __m256 c[8];
            for (int h = 0; h < 2; ++h)
                for (int j = 0; j < 4; ++j) {
                    const float* lo = k + j * kv_dim + d + 4 * h;
                    c[4 * h + j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)),
                                                        _mm_loadu_ps(lo + 4 * kv_dim), 1);
                }
            for (int h = 0; h < 2; ++h) {
                __m256* g = c + 4 * h;
                const __m256 t0 = _mm256_unpacklo_ps(g[0], g[1]), t1 = _mm256_unpackhi_ps(g[0], g[1]);
                const __m256 t2 = _mm256_unpacklo_ps(g[2], g[3]), t3 = _mm256_unpackhi_ps(g[2], g[3]);
                g[0] = _mm256_shuffle_ps(t0, t2, 0x44);
                g[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
                g[2] = _mm256_shuffle_ps(t1, t3, 0x44);
                g[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
            }
            for (int j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[d + j]), c[j]));
        }
        for (; d < head_dim; ++d) {
            const __m256 kd = _mm256_i32gather_ps(k + d, lane, 4);
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[d]), kd));
        }
        _mm256_storeu_ps(out + (p - first), _mm256_mul_ps(acc, vscale));
    }
    if (p <= last) scores_scalar(keys, kv_off, q, scale, p, last, kv_dim, head_dim, out + (p - first));
}

// a[d] = p * v[d] + a[d] for d < n.
void accumulate_scalar(float* a, const float* v, float p, std::uint64_t n) {
    for (std::uint64_t d = 0; d < n; ++d) a[d] = p * v[d] + a[d];
}

// For each d < n and each position t in order: a[d] = p_t * v_t[d] + a[d],
// with p_t = s[t - first] and v_t the head's values at position t. The sums
// of 64 elements stay in registers across all positions (no store and reload
// between positions); each element keeps its own order.
__attribute__((target("avx2"))) void weighted_values_avx2(float* a, const float* values, const float* s,
                                                          std::uint64_t first, std::uint64_t last,
                                                          std::uint64_t stride, std::uint64_t n) {
    std::uint64_t d = 0;
    for (; d + 64 <= n; d += 64) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(a + d + 8 * i);
        for (std::uint64_t t = first; t <= last; ++t) {
            const __m256 vp = _mm256_set1_ps(s[t - first]);
            const float* v = values + t * stride + d;
            for (int i = 0; i < 8; ++i) r[i] = _mm256_add_ps(_mm256_mul_ps(vp, _mm256_loadu_ps(v + 8 * i)), r[i]);
        }
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(a + d + 8 * i, r[i]);
    }
    for (; d + 8 <= n; d += 8) {
        __m256 r = _mm256_loadu_ps(a + d);
        for (std::uint64_t t = first; t <= last; ++t)
            r = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(s[t - first]), _mm256_loadu_ps(values + t * stride + d)), r);
        _mm256_storeu_ps(a + d, r);
    }
    for (std::uint64_t t = first; t <= last; ++t)
        accumulate_scalar(a + d, values + t * stride + d, s[t - first], n - d);
}

}  // namespace

bool cached_attention_vector(std::uint64_t stride) {
    return vector_kernels_active() && stride <= (std::uint64_t{1} << 27);
}

void cached_scores(const float* keys, std::uint64_t offset, const float* q, float scale, std::uint64_t first,
                   std::uint64_t last, std::uint64_t stride, std::uint64_t head_dim, float* out, bool vector) {
    if (vector)
        scores_avx2(keys, offset, q, scale, first, last, stride, head_dim, out);
    else
        scores_scalar(keys, offset, q, scale, first, last, stride, head_dim, out);
}

void attend_cached_head(const float* keys, const float* values, std::uint64_t offset, const float* q, float sink,
                        float scale, std::uint64_t first, std::uint64_t last, std::uint64_t stride,
                        std::uint64_t head_dim, std::vector<float>& s, float* a, bool vector) {
    const std::uint64_t n = last - first + 1;
    s.resize(n);
    cached_scores(keys, offset, q, scale, first, last, stride, head_dim, s.data(), vector);
    float mx = -std::numeric_limits<float>::infinity();
    for (float v : s) mx = std::fmax(mx, v);  // a NaN never becomes the maximum
    mx = std::fmax(mx, sink);
    float S = -0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        s[i] = std::exp(s[i] - mx);
        S = S + s[i];
    }
    if (sink != -std::numeric_limits<float>::infinity()) S = S + std::exp(sink - mx);
    for (std::uint64_t i = 0; i < n; ++i) s[i] = s[i] / S;
    const float* head_values = values + offset;
    if (vector) {
        weighted_values_avx2(a, head_values, s.data(), first, last, stride, head_dim);
        return;
    }
    for (std::uint64_t t = first; t <= last; ++t)
        accumulate_scalar(a, head_values + t * stride, s[t - first], head_dim);
}

}  // namespace velmor
