#pragma once
// Q5_0 and Q5_1 products. The `_v4` kernels put two rows in a 64-thread
// block (row = 2·block + warp); lane l takes element l of every 32-element
// block, in block order: the low nibble of value byte l (l < 16) or the high
// nibble of byte l−16, with bit l of qh as the fifth bit.

// The 5-bit value of element `lane` of the block whose qh starts at p.
__device__ __forceinline__ int vm_q5_value(const std::uint8_t* qh_at, int lane) {
    const std::uint32_t qh = vm_u32(qh_at);
    const std::uint8_t* qs = qh_at + 4;
    const int nib = lane < 16 ? (qs[lane] & 15) : (qs[lane - 16] >> 4);
    return nib | static_cast<int>((qh >> lane) & 1u) << 4;
}

// Q5_0, element `lane`: value d·(q − 16).
struct BlockQ5_0 {
    using Unit = std::uint8_t;
    static constexpr int units = 22;
    static constexpr int elements = 32;
    static __device__ __forceinline__ float lane_dot(float acc, const std::uint8_t* p, const float* xb, int lane) {
        const float d = vm_half_at(p);
        const float v = d * static_cast<float>(vm_q5_value(p + 2, lane) - 16);
        return fmaf(v, xb[lane], acc);
    }
};

// Q5_1, element `lane` (value d·q + m); whole blocks per lane: per value byte
// j the low-nibble element j, then the high-nibble element j+16.
struct BlockQ5_1 {
    using Unit = std::uint8_t;
    static constexpr int units = 24;
    static constexpr int elements = 32;
    static __device__ __forceinline__ float lane_dot(float acc, const std::uint8_t* p, const float* xb, int lane) {
        const float d = vm_half_at(p);
        const float m = vm_half_at(p + 2);
        const float v = d * static_cast<float>(vm_q5_value(p + 4, lane)) + m;
        return fmaf(v, xb[lane], acc);
    }
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        const float m = vm_half_at(p + 2);
        const std::uint32_t qh = vm_u32(p + 4);
        for (int j = 0; j < 16; ++j) {
            const int lo = (p[8 + j] & 15) | static_cast<int>((qh >> j) & 1u) << 4;
            const int hi = (p[8 + j] >> 4) | static_cast<int>((qh >> (j + 16)) & 1u) << 4;
            acc = fmaf(d * static_cast<float>(lo) + m, xb[j], acc);
            acc = fmaf(d * static_cast<float>(hi) + m, xb[j + 16], acc);
        }
        return acc;
    }
};

__global__ void gemv_q5_0_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols, int nrows) {
    const int row = vm_row_of_pair();
    if (row >= nrows) return;
    vm_gemv_lane_shares<BlockQ5_0>(w, x, y, ncols, row);
}

__global__ void gemv_q5_1_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols, int nrows) {
    const int row = vm_row_of_pair();
    if (row >= nrows) return;
    vm_gemv_lane_shares<BlockQ5_1>(w, x, y, ncols, row);
}

// Up to four experts in one launch: grid y is the expert slot; slots 0, 1
// and 2 use pointer sets 0, 1 and 2, every slot from 3 upwards set 3.
__global__ void gemv_q5_1_v4_moe4(const std::uint8_t* w0, const std::uint8_t* w1, const std::uint8_t* w2,
                                  const std::uint8_t* w3, const float* x0, const float* x1, const float* x2,
                                  const float* x3, float* y0, float* y1, float* y2, float* y3, int active,
                                  int ncols, int nrows) {
    const int e = static_cast<int>(blockIdx.y);
    const int row = vm_row_of_pair();
    if (e >= active || row >= nrows) return;
    const std::uint8_t* w = e == 0 ? w0 : e == 1 ? w1 : e == 2 ? w2 : w3;
    const float* x = e == 0 ? x0 : e == 1 ? x1 : e == 2 ? x2 : x3;
    float* y = e == 0 ? y0 : e == 1 ? y1 : e == 2 ? y2 : y3;
    vm_gemv_lane_shares<BlockQ5_1>(w, x, y, ncols, row);
}

// Never launched: one row per 32-thread block with the `_v4` lane share.
__global__ void gemv_q5_1_v3(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols) {
    vm_gemv_lane_shares<BlockQ5_1>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}

// Never launched: one-warp layout, whole blocks per lane.
__global__ void gemv_q5_1(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    vm_gemv_whole_blocks<BlockQ5_1>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}
