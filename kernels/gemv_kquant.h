#pragma once
// Products of the 256-element k-quant blocks Q2_K, Q4_K, Q5_K and Q6_K.

// The 6-bit scale and minimum of sub-block j from the 12 packed scale bytes.
__device__ __forceinline__ void vm_scale_min_k4(int j, const std::uint8_t* s, int& sc, int& m) {
    if (j < 4) {
        sc = s[j] & 63;
        m = s[j + 4] & 63;
    } else {
        sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
        m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

// The multipliers of group g (sub-blocks 2g and 2g+1) of a Q4_K or Q5_K
// block: value = d1·q − m1 in the first sub-block, d2·q − m2 in the second.
struct VmGroupScales {
    float d1, m1, d2, m2;
};
__device__ __forceinline__ VmGroupScales vm_group_scales(const std::uint8_t* p, int g) {
    const float d = vm_half_at(p);
    const float dmin = vm_half_at(p + 2);
    int sc, m;
    VmGroupScales s;
    vm_scale_min_k4(2 * g, p + 4, sc, m);
    s.d1 = d * static_cast<float>(sc);
    s.m1 = dmin * static_cast<float>(m);
    vm_scale_min_k4(2 * g + 1, p + 4, sc, m);
    s.d2 = d * static_cast<float>(sc);
    s.m2 = dmin * static_cast<float>(m);
    return s;
}

// Q2_K, whole blocks per lane in the published order: two halves of 128,
// four 2-bit shifts, two 16-element runs each, one scale byte per run;
// element value (d·sc)·q − dmin·m.
struct BlockQ2_K {
    using Unit = std::uint8_t;
    static constexpr int units = 84;
    static constexpr int elements = 256;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p + 80);
        const float dmin = vm_half_at(p + 82);
        int is = 0;
        for (int h = 0; h < 2; ++h) {
            const std::uint8_t* q = p + 16 + 32 * h;
            for (int shift = 0; shift < 8; shift += 2) {
                for (int run = 0; run < 2; ++run) {
                    const int sc = p[is++];
                    const float dl = d * static_cast<float>(sc & 15);
                    const float ml = dmin * static_cast<float>(sc >> 4);
                    for (int l = 0; l < 16; ++l) {
                        const float v = dl * static_cast<float>((q[16 * run + l] >> shift) & 3) - ml;
                        acc = fmaf(v, *xb++, acc);
                    }
                }
            }
        }
        return acc;
    }
};

// Q4_K (fifth = false) or Q5_K (fifth = true). Lane share: lane l serves
// group g = l/8 (sub-blocks 2g, 2g+1) at offset k = 4·(l mod 8), four
// low-nibble elements then four high-nibble elements of every block. Whole
// blocks per lane (Q4_K only): within group g the low-nibble element 64g+l
// and the high-nibble element 64g+32+l alternate.
template <bool fifth>
struct BlockQK {
    using Unit = std::uint8_t;
    static constexpr int units = fifth ? 176 : 144;
    static constexpr int elements = 256;
    static constexpr int values_at = fifth ? 48 : 16;

    static __device__ __forceinline__ float lane_dot(float acc, const std::uint8_t* p, const float* xb, int lane) {
        const int g = lane / 8;
        const int k = 4 * (lane % 8);
        const auto [d1, m1, d2, m2] = vm_group_scales(p, g);
        const float4 xa = *reinterpret_cast<const float4*>(xb + 64 * g + k);
        const float4 xc = *reinterpret_cast<const float4*>(xb + 64 * g + 32 + k);
        const std::uint32_t q = *reinterpret_cast<const std::uint32_t*>(p + values_at + 4 * lane);
        std::uint32_t hb = 0;
        if (fifth) hb = *reinterpret_cast<const std::uint32_t*>(p + 16 + k);
        const float xa_i[4] = {xa.x, xa.y, xa.z, xa.w};
        const float xc_i[4] = {xc.x, xc.y, xc.z, xc.w};
        for (int i = 0; i < 4; ++i) {
            int v = static_cast<int>((q >> (8 * i)) & 15u);
            if (fifth && ((hb >> (8 * i)) & (1u << (2 * g)))) v += 16;
            acc = fmaf(xa_i[i], d1 * static_cast<float>(v) - m1, acc);
        }
        for (int i = 0; i < 4; ++i) {
            int v = static_cast<int>((q >> (8 * i + 4)) & 15u);
            if (fifth && ((hb >> (8 * i)) & (1u << (2 * g + 1)))) v += 16;
            acc = fmaf(xc_i[i], d2 * static_cast<float>(v) - m2, acc);
        }
        return acc;
    }

    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        static_assert(!fifth, "only the Q4_K whole-block order is defined");
        for (int g = 0; g < 4; ++g) {
            const auto [d1, m1, d2, m2] = vm_group_scales(p, g);
            const std::uint8_t* q = p + 16 + 32 * g;
            for (int l = 0; l < 32; ++l) {
                acc = fmaf(d1 * static_cast<float>(q[l] & 15) - m1, xb[64 * g + l], acc);
                acc = fmaf(d2 * static_cast<float>(q[l] >> 4) - m2, xb[64 * g + 32 + l], acc);
            }
        }
        return acc;
    }
};

// Q6_K lane share: per half h, elements 128h + l, +32, +64, +96, each adding
// ((d·x)·sc)·(q − 32) with the signed scale of its 16-run.
struct BlockQ6_K {
    using Unit = std::uint8_t;
    static constexpr int units = 210;
    static constexpr int elements = 256;
    static __device__ __forceinline__ float lane_dot(float acc, const std::uint8_t* p, const float* xb, int lane) {
        const float d = vm_half_at(p + 208);
        for (int h = 0; h < 2; ++h) {
            const std::uint8_t* ql = p + 64 * h;
            const int qh = p[128 + 32 * h + lane];
            const int lo = ql[lane];
            const int hi = ql[lane + 32];
            const int q[4] = {(lo & 15) | ((qh & 3) << 4), (hi & 15) | (((qh >> 2) & 3) << 4),
                              (lo >> 4) | (((qh >> 4) & 3) << 4), (hi >> 4) | (((qh >> 6) & 3) << 4)};
            for (int i = 0; i < 4; ++i) {
                const int e = 128 * h + lane + 32 * i;
                const float sc = static_cast<float>(static_cast<std::int8_t>(p[192 + e / 16]));
                acc = fmaf((d * xb[e]) * sc, static_cast<float>(q[i] - 32), acc);
            }
        }
        return acc;
    }
};

__global__ void gemv_q2_k(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols, int nrows) {
    vm_gemv_guarded_rows<BlockQ2_K>(w, x, y, ncols, nrows);
}

__global__ void gemv_q4_k_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols, int nrows) {
    const int row = vm_row_of_pair();
    if (row >= nrows) return;
    vm_gemv_lane_shares<BlockQK<false>>(w, x, y, ncols, row);
}

__global__ void gemv_q5_k_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols, int nrows) {
    const int row = vm_row_of_pair();
    if (row >= nrows) return;
    vm_gemv_lane_shares<BlockQK<true>>(w, x, y, ncols, row);
}

__global__ void gemv_q6_k_v4(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols, int nrows) {
    const int row = vm_row_of_pair();
    if (row >= nrows) return;
    vm_gemv_lane_shares<BlockQ6_K>(w, x, y, ncols, row);
}

// Never launched: one row per 32-thread block with the `_v4` lane share.
__global__ void gemv_q6_k(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    vm_gemv_lane_shares<BlockQ6_K>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}

// Never launched: one warp per row, whole blocks per lane.
__global__ void gemv_q4_k(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    vm_gemv_whole_blocks<BlockQK<false>>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}
