/*
 * Computes UMT5 self-attention one head at a time. For each query row it scores every key, adds a
 * bias chosen through the bucket table, applies a softmax, and accumulates the
 * probability-weighted value rows. umt5_self_attention zeroes the output and runs one task per
 * head, choosing once between the transposed vector path and the scalar per-pair path. Each head
 * writes only its own key_length columns, so no two tasks touch the same output value. warp_sum
 * also serves the encoder's GPU-order RMS norm.
 */
#include "video/umt5_attention.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/parallel.h"
#include "tensor/column_dots.h"
#include "tensor/kernel_variant.h"

namespace velmor {

namespace {

// Both forms round each operand to TF32 and fuse the multiply-add. With chunks8 a partial sum
// restarts every 8 columns and the partials are added with plain rounding: u = 20 gives chunks
// 0-7, 8-15 and 16-19, summed in that order.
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

// One head with the keys transposed once, on the vector kernels: operands
// rounded once (TF32 rounding is idempotent, so the results equal the
// per-pair rule).
void head_transposed(const Umt5Config& c, std::uint64_t n, std::uint64_t h, const std::vector<float>& q,
               const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& rel_b,
               const std::vector<std::uint32_t>& buckets, Umt5AttentionMode mode, std::vector<float>& out) {
    const std::uint64_t d = c.embedding_length, H = c.head_count, U = c.key_length, col = h * U;
    const auto op = [&](float x) { return mode.tf32 ? tf32_round(x) : x; };
    // kT holds U rows of n key values so that one query scans the keys column by column, and vh
    // keeps this head's value rows contiguous. Both are rounded once per head here instead of once
    // per pair.
    std::vector<float> kT(U * n), vh(n * U), qi(U), s(n);
    for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t u = 0; u < U; ++u) {
            kT[u * n + j] = op(k[j * d + col + u]);
            vh[j * U + u] = op(v[j * d + col + u]);
        }
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t u = 0; u < U; ++u) qi[u] = op(q[i * d + col + u]);
        umt5_scores_transposed(qi.data(), kT.data(), n, U, mode.tf32, mode.chunks8, s.data());
        const std::uint32_t* row_buckets = buckets.data() + i * n;
        // rel_b is laid out bucket-major, with entry bucket * H + h; each query row has its own n
        // buckets.
        for (std::uint64_t j = 0; j < n; ++j) s[j] = s[j] + rel_b[row_buckets[j] * H + h];
        umt5_softmax(s, mode.cuda_softmax512);
        float* o = out.data() + i * d + col;
        for (std::uint64_t j = 0; j < n; ++j) {
            if (s[j] == 0.0f) continue;  // tested before rounding
            // o accumulates over j, which is why the caller zeroes out before any head runs.
            add_scaled_row(o, vh.data() + j * U, op(s[j]), U, mode.tf32);
        }
    }
}

// The same head by the per-pair rules as written: the oracle of the vector
// build and the path of processors without AVX2.
void head_scalar(const Umt5Config& c, std::uint64_t n, std::uint64_t h, const std::vector<float>& q,
                 const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& rel_b,
                 const std::vector<std::uint32_t>& buckets, Umt5AttentionMode mode, std::vector<float>& out) {
    const std::uint64_t d = c.embedding_length, H = c.head_count, U = c.key_length, col = h * U;
    std::vector<float> s(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* qi = q.data() + i * d + col;
        for (std::uint64_t j = 0; j < n; ++j)
            s[j] = umt5_score_dot(qi, k.data() + j * d + col, U, mode.tf32, mode.chunks8) +
                   rel_b[buckets[i * n + j] * H + h];
        umt5_softmax(s, mode.cuda_softmax512);
        float* o = out.data() + i * d + col;
        for (std::uint64_t j = 0; j < n; ++j) {
            const float p = s[j];
            if (p == 0.0f) continue;  // also skips a value row holding an infinity
            const float* vj = v.data() + j * d + col;
            if (mode.tf32) {
                const float pr = tf32_round(p);
                // The probability is rounded once outside the loop, and each value element is
                // rounded per product.
                for (std::uint64_t u = 0; u < U; ++u) o[u] = ::fmaf(pr, tf32_round(vj[u]), o[u]);
            } else {
                for (std::uint64_t u = 0; u < U; ++u) o[u] = vj[u] * p + o[u];
            }
        }
    }
}

}  // namespace

float tf32_round(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    // An all-ones exponent means infinity or NaN, which is returned as is so that the rounding add
    // cannot change it.
    if ((b & 0x7f800000u) == 0x7f800000u) return x;
    // Adding 4095 plus the lowest kept bit, then clearing the 13 dropped bits, rounds half to
    // even. Dropped bits of exactly 0x1000 give 0x1fff and round down when the kept bit is clear,
    // and give 0x2000 and carry up when it is set. The carry can reach the exponent, so the
    // largest finite values round to infinity.
    b = (b + 4095u + ((b >> 13) & 1u)) & ~0x1fffu;
    float r;
    std::memcpy(&r, &b, 4);
    return r;
}

float warp_sum(const std::array<float, 32>& lanes) {
    std::array<float, 32> v = lanes;
    // At each step lane l takes v[l] + v[l ^ off] for all 32 lanes at once. After five steps lane
    // 0 holds the total in this fixed pairing order, which rounds differently from a left-to-right
    // sum.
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
    // Unfused multiply then add, from column 0 upward.
    for (std::uint64_t c = 0; c < u; ++c) s = s + q[c] * k[c];
    return s;
}

void umt5_scores_transposed(const float* q, const float* kT, std::uint64_t n, std::uint64_t U, bool tf32,
                            bool chunks8, float* s) {
    const DotForm form = !tf32 ? DotForm::Plain : chunks8 ? DotForm::FusedChunks8 : DotForm::Fused;
    dot_columns(q, kT, n, U, form, s);
}

void umt5_softmax(std::span<float> s, bool cuda512) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : s)
        if (v > m) m = v;  // NaN scores never win a comparison
    // The maximum is taken over all scores first. Rows longer than 512 fall through to the
    // sequential sum even when cuda512 is set.
    if (cuda512 && s.size() <= 512) {
        // buf is zero-filled, so slots past s.size() add nothing. The 16 groups of 32 cover all
        // 512 slots, and the 16 unused entries of groups stay zero for the final warp_sum.
        std::array<float, 512> buf{};
        for (std::size_t j = 0; j < s.size(); ++j) buf[j] = ::expf(s[j] - m);
        std::array<float, 32> groups{};
        for (std::size_t g = 0; g < 16; ++g) {
            std::array<float, 32> lanes;
            std::memcpy(lanes.data(), buf.data() + g * 32, sizeof lanes);
            groups[g] = warp_sum(lanes);
        }
        const float r = 1.0f / warp_sum(groups);
        // The exponentials are recomputed here instead of read from buf; expf of the same argument
        // gives the same value.
        for (float& v : s) v = ::expf(v - m) * r;
        return;
    }
    float sum = 0.0f;
    for (float& v : s) {
        v = ::expf(v - m);
        sum = sum + v;
    }
    // An empty row gives sum 0 and r infinity, but there is then no element to scale.
    const float r = 1.0f / sum;
    for (float& v : s) v = v * r;
}

void umt5_self_attention(const Umt5Config& c, std::uint64_t n, const std::vector<float>& q,
                         const std::vector<float>& k, const std::vector<float>& v, const std::vector<float>& rel_b,
                         const std::vector<std::uint32_t>& buckets, Umt5AttentionMode mode, std::vector<float>& out) {
    // Decided once, so every head takes the same path.
    const bool vector = vector_kernels_active();
    // Both head functions accumulate into out, and columns from head_count x key_length on are
    // never written, so they stay zero.
    std::fill(out.begin(), out.end(), 0.0f);
    parallel_for_each(c.head_count, [&](std::size_t h) {
        if (vector) head_transposed(c, n, h, q, k, v, rel_b, buckets, mode, out);
        else head_scalar(c, n, h, q, k, v, rel_b, buckets, mode, out);
    });
}

}  // namespace velmor
