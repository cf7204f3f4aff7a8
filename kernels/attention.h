#pragma once
// RMS normalisation, rotary encoding, KV-cache append and the attention
// kernels (scores, softmax with a sink, weighted value sums). Cache and score
// offsets are formed in 64 bits.

// One block; out may be x (each element is read and written by one thread,
// after the reduction). blockDim.x must be a power of two.
__global__ void rms_norm_f32(float* out, const float* x, const float* __restrict__ weight, int n) {
    float* sm = vm_shared_slots();
    const int t = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    float acc = 0.0f;
    for (int i = t; i < n; i += step) acc += x[i] * x[i];
    const float sum = vm_block_sum(sm, acc);
    const float mean = sum / static_cast<float>(n);
    const float r = rsqrtf(mean + 1e-5f);
    for (int i = t; i < n; i += step) out[i] = (r * x[i]) * weight[i];
}

// One block per head, one thread per rotated pair (head_dim / 2 threads).
__global__ void rope_yarn_f32(float* x, int head_dim, int pos, float freq_base, float factor, int yarn_ctx,
                              int rotate_halves) {
    const int h = static_cast<int>(blockIdx.x);
    const int i = static_cast<int>(threadIdx.x);
    const float e = static_cast<float>(i + i) / static_cast<float>(head_dim);
    float inv = 1.0f / powf(freq_base, e);
    if (yarn_ctx >= 1 && factor > 1.0f) {
        const float L = static_cast<float>(yarn_ctx);
        const float lambda = 6.283185307179586f / inv;
        float r = (L - lambda) / fmaf(L, -1.0f / 32.0f, L);
        r = r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
        inv = inv * r + (inv / factor) * (1.0f - r);
    }
    const float theta = inv * static_cast<float>(pos);
    const float s = sinf(theta);
    const float c = cosf(theta);
    float* xh = x + static_cast<std::int64_t>(h) * head_dim;
    const int first = rotate_halves ? i : 2 * i;
    const int second = rotate_halves ? i + head_dim / 2 : 2 * i + 1;
    const float a = xh[first];
    const float b = xh[second];
    xh[first] = a * c - s * b;
    xh[second] = a * s + c * b;
}

__global__ void kv_append_f32(float* key_cache, float* value_cache, const float* __restrict__ k,
                              const float* __restrict__ v, int pos, int width) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= width) return;
    const std::int64_t at = static_cast<std::int64_t>(pos) * width + i;
    key_cache[at] = k[i];
    value_cache[at] = v[i];
}

// Key/value head of query head h (grouped-query attention).
__device__ __forceinline__ int vm_kv_group(int h, int kv_heads, int heads) {
    return static_cast<int>((static_cast<std::int64_t>(h) * kv_heads) / heads);
}

// One 32-thread block per (position, head): positions run along grid x,
// whose limit (2^31 − 1) is far above any context, heads along grid y.
extern "C" __global__ void attn_score_all_f32(float* scores, const float* __restrict__ q,
                                              const float* __restrict__ keys, int heads, int kv_heads,
                                              int positions, int head_dim, int key_row_width, int score_stride,
                                              float scale) {
    const int t = static_cast<int>(blockIdx.x);
    const int h = static_cast<int>(blockIdx.y);
    if (h >= heads || t >= positions) return;
    const int lane = vm_lane();
    const int g = vm_kv_group(h, kv_heads, heads);
    const float* qh = q + static_cast<std::int64_t>(h) * head_dim;
    const float* kr = keys + static_cast<std::int64_t>(t) * key_row_width + static_cast<std::int64_t>(g) * head_dim;
    float acc = 0.0f;
    for (int j = lane; j < head_dim; j += 32) acc += qh[j] * kr[j];
    acc = vm_warp_sum(acc);
    if (lane == 0) scores[static_cast<std::int64_t>(h) * score_stride + t] = acc * scale;
}

// Softmax of one row of n scores with sink s (ignored when s <= -1e29),
// by the block that calls it; sm holds one slot per thread.
__device__ __forceinline__ void vm_softmax_sink_row(float* sm, float* row, int n, float s) {
    const int t = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    float mx = -1e30f;
    for (int i = t; i < n; i += step)
        if (row[i] > mx) mx = row[i];
    const float m0 = vm_block_max(sm, mx);
    const bool has_sink = s > -1e29f;
    const float lower = has_sink ? s : -1e30f;
    const float m = m0 > lower ? m0 : lower;
    __syncthreads();
    float acc = 0.0f;
    for (int i = t; i < n; i += step) {
        const float p = expf(row[i] - m);
        row[i] = p;
        acc += p;
    }
    const float s0 = vm_block_sum(sm, acc);
    const float total = has_sink ? s0 + expf(s - m) : s0;
    __syncthreads();
    for (int i = t; i < n; i += step) row[i] = row[i] / total;
}

// One block per head h, over scores[h·stride .. + positions).
extern "C" __global__ void softmax_sink_all_f32(float* scores, int positions, int score_stride,
                                                const float* __restrict__ sinks) {
    float* sm = vm_shared_slots();
    const int h = static_cast<int>(blockIdx.x);
    vm_softmax_sink_row(sm, scores + static_cast<std::int64_t>(h) * score_stride, positions, sinks[h]);
}

// One 32-thread block per (head, output column); the grid must match.
extern "C" __global__ void attn_values_all_f32(float* out, const float* __restrict__ probs,
                                               const float* __restrict__ values, int heads, int kv_heads,
                                               int positions, int head_dim, int value_row_width,
                                               int prob_stride) {
    const int h = static_cast<int>(blockIdx.x);
    const int c = static_cast<int>(blockIdx.y);
    const int lane = vm_lane();
    const int g = vm_kv_group(h, kv_heads, heads);
    const float* ph = probs + static_cast<std::int64_t>(h) * prob_stride;
    const float* vc = values + static_cast<std::int64_t>(g) * head_dim + c;
    float acc = 0.0f;
    for (int t = lane; t < positions; t += 32) acc += ph[t] * vc[static_cast<std::int64_t>(t) * value_row_width];
    acc = vm_warp_sum(acc);
    if (lane == 0) out[static_cast<std::int64_t>(h) * head_dim + c] = acc;
}

// Never launched: single-head forms of the three attention kernels.
__global__ void attn_score_f32(float* scores, const float* __restrict__ q, const float* __restrict__ keys,
                               int head_dim, int key_row_stride, int key_offset, float scale) {
    const int t = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const float* kr = keys + static_cast<std::int64_t>(t) * key_row_stride + key_offset;
    float acc = 0.0f;
    for (int j = lane; j < head_dim; j += 32) acc += q[j] * kr[j];
    acc = vm_warp_sum(acc);
    if (lane == 0) scores[t] = scale * acc;
}

__global__ void softmax_sink_f32(float* x, int n, float sink) {
    float* sm = vm_shared_slots();
    vm_softmax_sink_row(sm, x, n, sink);
}

__global__ void attn_values_f32(float* out, const float* __restrict__ probs, const float* __restrict__ values,
                                int positions, int value_row_stride, int value_offset) {
    const int c = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const float* vc = values + static_cast<std::int64_t>(value_offset) + c;
    float acc = 0.0f;
    for (int t = lane; t < positions; t += 32)
        acc += probs[t] * vc[static_cast<std::int64_t>(t) * value_row_stride];
    acc = vm_warp_sum(acc);
    if (lane == 0) out[c] = acc;
}
