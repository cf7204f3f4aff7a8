#pragma once
// One-warp-per-row products of the plain float types and the 32-element
// block types Q8_0 and IQ4_NL: block index = row, lane l takes columns
// (or whole blocks) l, l+32, ..., accumulates by fused multiply-add from +0,
// then a warp sum; lane 0 writes y[row]. No nrows: the grid is the row count.

// A plain float type is a one-element block; Widen::of gives its f32 value.
template <class T, class Widen>
struct PlainElement {
    using Unit = T;
    static constexpr int units = 1;
    static constexpr int elements = 1;
    static __device__ __forceinline__ float dot(float acc, const T* p, const float* xb) {
        return fmaf(Widen::of(p[0]), xb[0], acc);
    }
};

struct WidenF32 {
    static __device__ __forceinline__ float of(float v) { return v; }
};
struct WidenF16 {
    static __device__ __forceinline__ float of(std::uint16_t h) { return vm_half(h); }
};
struct WidenBF16 {
    static __device__ __forceinline__ float of(std::uint16_t h) { return vm_bf16(h); }
};

// Q8_0: element value (d·x)·q.
struct BlockQ8_0 {
    using Unit = std::uint8_t;
    static constexpr int units = 34;
    static constexpr int elements = 32;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        for (int j = 0; j < 32; ++j)
            acc = fmaf(d * xb[j], static_cast<float>(static_cast<std::int8_t>(p[2 + j])), acc);
        return acc;
    }
};

// IQ4_NL: per byte j, the low-nibble element j, then the high-nibble element
// j+16, each (d·x)·level.
struct BlockIQ4_NL {
    using Unit = std::uint8_t;
    static constexpr int units = 18;
    static constexpr int elements = 32;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        for (int j = 0; j < 16; ++j) {
            const int q = p[2 + j];
            acc = fmaf(d * xb[j], iq4nl_table[q & 15], acc);
            acc = fmaf(d * xb[j + 16], iq4nl_table[q >> 4], acc);
        }
        return acc;
    }
};

__global__ void gemv_f32(const float* __restrict__ w, const float* __restrict__ x, float* __restrict__ y,
                         int ncols) {
    vm_gemv_whole_blocks<PlainElement<float, WidenF32>>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}

__global__ void gemv_f16(const std::uint16_t* __restrict__ w, const float* __restrict__ x,
                         float* __restrict__ y, int ncols) {
    vm_gemv_whole_blocks<PlainElement<std::uint16_t, WidenF16>>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}

__global__ void gemv_bf16(const std::uint16_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    vm_gemv_whole_blocks<PlainElement<std::uint16_t, WidenBF16>>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}

__global__ void gemv_q8_0(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                          float* __restrict__ y, int ncols) {
    vm_gemv_whole_blocks<BlockQ8_0>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}

__global__ void gemv_iq4nl(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                           float* __restrict__ y, int ncols) {
    vm_gemv_whole_blocks<BlockIQ4_NL>(w, x, y, ncols, static_cast<int>(blockIdx.x));
}
