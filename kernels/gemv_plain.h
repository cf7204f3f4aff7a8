#pragma once
// One-warp-per-row products of the plain float types and the 32-element
// block types Q8_0 and IQ4_NL: block index = row, lane l takes columns
// (or whole blocks) l, l+32, ..., accumulates by fused multiply-add from +0,
// then a warp sum; lane 0 writes y[row]. No nrows: the grid is the row count.

__global__ void gemv_f32(const float* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                         int ncols) {
    const int row = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const float* wr = w + static_cast<std::int64_t>(row) * ncols;
    float acc = 0.0f;
    for (int c = lane; c < ncols; c += 32) acc = fmaf(wr[c], x[c], acc);
    acc = vm_warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

__global__ void gemv_f16(const std::uint16_t* __restrict__ w, const float* __restrict__ x,
                         float* __restrict__ y, int ncols) {
    const int row = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const std::uint16_t* wr = w + static_cast<std::int64_t>(row) * ncols;
    float acc = 0.0f;
    for (int c = lane; c < ncols; c += 32) acc = fmaf(vm_half(wr[c]), x[c], acc);
    acc = vm_warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

__global__ void gemv_bf16(const std::uint16_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    const int row = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const std::uint16_t* wr = w + static_cast<std::int64_t>(row) * ncols;
    float acc = 0.0f;
    for (int c = lane; c < ncols; c += 32) acc = fmaf(vm_bf16(wr[c]), x[c], acc);
    acc = vm_warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

// Q8_0: element value (d·x)·q.
__global__ void gemv_q8_0(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    const int row = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const int nb = ncols / 32;
    float acc = 0.0f;
    for (int b = lane; b < nb; b += 32) {
        const std::uint8_t* p = w + (static_cast<std::int64_t>(row) * nb + b) * 34;
        const float d = vm_half_at(p);
        const float* xb = x + 32 * b;
        for (int j = 0; j < 32; ++j)
            acc = fmaf(d * xb[j], static_cast<float>(static_cast<std::int8_t>(p[2 + j])), acc);
    }
    acc = vm_warp_sum(acc);
    if (lane == 0) y[row] = acc;
}

// IQ4_NL: per byte j, the low-nibble element j, then the high-nibble element
// j+16, each (d·x)·level.
__global__ void gemv_iq4nl(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                           float* __restrict__ y, int ncols) {
    const int row = static_cast<int>(blockIdx.x);
    const int lane = vm_lane();
    const int nb = ncols / 32;
    float acc = 0.0f;
    for (int b = lane; b < nb; b += 32) {
        const std::uint8_t* p = w + (static_cast<std::int64_t>(row) * nb + b) * 18;
        const float d = vm_half_at(p);
        const float* xb = x + 32 * b;
        for (int j = 0; j < 16; ++j) {
            const int q = p[2 + j];
            acc = fmaf(d * xb[j], iq4nl_table[q & 15], acc);
            acc = fmaf(d * xb[j + 16], iq4nl_table[q >> 4], acc);
        }
    }
    acc = vm_warp_sum(acc);
    if (lane == 0) y[row] = acc;
}
