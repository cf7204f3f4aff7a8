#pragma once
// Element-wise kernels (index i = block·blockDim + thread; nothing at i ≥ n)
// and the never-launched embedding-row lookups.

__device__ __forceinline__ int vm_index() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }

__global__ void swiglu_f32(float* out, const float* __restrict__ gate, const float* __restrict__ up, int n) {
    const int i = vm_index();
    if (i >= n) return;
    const float g = gate[i];
    out[i] = up[i] * (g / (1.0f + expf(-g)));
}

// The gate is clamped from above only, the up value to [-7, 7].
__global__ void swiglu_oai_f32(float* out, const float* __restrict__ gate, const float* __restrict__ up, int n) {
    const int i = vm_index();
    if (i >= n) return;
    const float g = fminf(gate[i], 7.0f);
    const float u = fminf(fmaxf(up[i], -7.0f), 7.0f);
    out[i] = (u + 1.0f) * (g / (1.0f + expf(-1.702f * g)));
}

__global__ void vec_add_f32(float* y, const float* __restrict__ x, int n) {
    const int i = vm_index();
    if (i >= n) return;
    y[i] = x[i] + y[i];
}

__global__ void vec_scale_add_f32(float* y, const float* __restrict__ x, float scale, int n) {
    const int i = vm_index();
    if (i >= n) return;
    y[i] = fmaf(x[i], scale, y[i]);
}

__global__ void vec_zero_f32(float* y, int n) {
    const int i = vm_index();
    if (i >= n) return;
    y[i] = 0.0f;
}

// One 32-thread block per 32-element block of embedding row `row` (n / 32
// blocks, no bound test); thread t writes element t of its block.
__global__ void embed_lookup_q5_1(float* out, const std::uint8_t* __restrict__ table, int row, int n) {
    const int b = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(threadIdx.x);
    const std::int64_t blocks = n / 32;
    const std::uint8_t* p = table + (static_cast<std::int64_t>(row) * blocks + b) * 24;
    const float d = vm_half_at(p);
    const float m = vm_half_at(p + 2);
    out[32 * b + t] = d * static_cast<float>(vm_q5_value(p + 4, t)) + m;
}

__global__ void embed_lookup_iq4nl(float* out, const std::uint8_t* __restrict__ table, int row, int n) {
    const int b = static_cast<int>(blockIdx.x);
    const int t = static_cast<int>(threadIdx.x);
    const std::int64_t blocks = n / 32;
    const std::uint8_t* p = table + (static_cast<std::int64_t>(row) * blocks + b) * 18;
    const float d = vm_half_at(p);
    const int q = t < 16 ? (p[2 + t] & 15) : (p[2 + t - 16] >> 4);
    out[32 * b + t] = d * iq4nl_table[q];
}

__global__ void embed_lookup_bf16(float* out, const std::uint16_t* __restrict__ table, int row, int n) {
    const int i = vm_index();
    if (i >= n) return;
    out[i] = vm_bf16(table[static_cast<std::int64_t>(row) * n + i]);
}
