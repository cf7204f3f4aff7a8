#pragma once
// Device helpers shared by every kernel of the module: little-endian field
// reads, the bit-level half and bfloat16 widening, and the two reductions.
// Included only by the module's translation unit, after device_compat.h.
#include <cstdint>

// Byte-wise little-endian reads: block fields have no alignment guarantee.
__device__ __forceinline__ std::uint32_t vm_u16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

__device__ __forceinline__ std::uint32_t vm_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Exact IEEE half to f32, payloads of NaNs kept (no hardware conversion,
// which would quiet signalling NaNs).
__device__ __forceinline__ float vm_half(std::uint32_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            std::uint32_t e = 113;
            while ((mant & 0x400u) == 0) {
                mant <<= 1;
                --e;
            }
            bits = sign | (e << 23) | ((mant & 0x3FFu) << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 112u) << 23) | (mant << 13);
    }
    return __uint_as_float(bits);
}

__device__ __forceinline__ float vm_half_at(const std::uint8_t* p) { return vm_half(vm_u16(p)); }

__device__ __forceinline__ float vm_bf16(std::uint32_t h) { return __uint_as_float(h << 16); }

// Five shuffle-down steps over all 32 lanes; lane 0 ends with the total.
__device__ __forceinline__ float vm_warp_sum(float v) {
    for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_down_sync(0xFFFFFFFFu, v, offset);
    return v;
}

// Tree sum over one slot per thread; blockDim.x must be a power of two.
// Every thread returns slot 0 (read before anyone may overwrite it again).
__device__ __forceinline__ float vm_block_sum(float* sm, float v) {
    const int t = static_cast<int>(threadIdx.x);
    sm[t] = v;
    __syncthreads();
    for (int s = static_cast<int>(blockDim.x) / 2; s > 0; s >>= 1) {
        if (t < s) sm[t] = sm[t] + sm[t + s];
        __syncthreads();
    }
    return sm[0];
}

// Tree maximum; a NaN in the upper slot never replaces the lower one.
__device__ __forceinline__ float vm_block_max(float* sm, float v) {
    const int t = static_cast<int>(threadIdx.x);
    sm[t] = v;
    __syncthreads();
    for (int s = static_cast<int>(blockDim.x) / 2; s > 0; s >>= 1) {
        if (t < s && sm[t + s] > sm[t]) sm[t] = sm[t + s];
        __syncthreads();
    }
    return sm[0];
}

__device__ __forceinline__ int vm_lane() { return static_cast<int>(threadIdx.x) & 31; }

// The module's dynamic shared array of f32 (one slot per thread, sized at
// launch). Declared in one C++ function so that the C-linkage kernels and the
// others name the same array.
__device__ __forceinline__ float* vm_shared_slots() {
    VELMOR_DYNAMIC_SHARED(float, sm);
    return sm;
}
