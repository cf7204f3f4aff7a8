/*
 * Dot products for four 256-element i-quant block formats, each a decoder plugged into
 * vm_gemv_guarded_rows, so one warp serves one row and each lane decodes whole blocks. Every dot
 * reads the half-precision scale d from the block's first two bytes. It derives a per-run
 * multiplier db from packed scale bits and picks 8-element grid entries through index bytes into
 * lookup tables. It then signs each element from a sign byte and accumulates with fmaf in element
 * order, so results depend on that order. The four kernels differ only in the decoder they
 * instantiate.
 */
#pragma once
// Products of the i-quant types IQ2_XXS, IQ2_XS, IQ2_S and IQ3_S: one warp
// per row, whole 256-element blocks per lane, every element ±db·(grid byte)
// in the published order, minus where bit j of the run's sign byte is set.

// Eight elements of one run: grid entry `entry` scaled by db, signed by `signs`.
__device__ __forceinline__ float vm_iq_run8(float acc, float db, std::uint64_t entry, int signs,
                                            const float* xr) {
    // Bit j of signs negates element j, so only the low eight bits matter.
    for (int j = 0; j < 8; ++j) {
        float v = db * vm_grid_byte(entry, j);
        if ((signs >> j) & 1) v = -v;
        acc = fmaf(v, xr[j], acc);
    }
    return acc;
}

struct BlockIQ2_XXS {
    using Unit = std::uint8_t;
    // 66 bytes: the 2-byte d, then 8 groups of 8 bytes, four grid indices and a 32-bit word each.
    static constexpr int units = 66;
    static constexpr int elements = 256;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        for (int g = 0; g < 8; ++g) {
            const std::uint8_t* a = p + 2 + 8 * g;
            // The top 4 bits of aux are the group's scale and the low 28 bits hold four 7-bit
            // sign-table indices, one per run (aux >> 7l). For example, a scale of 3 gives db =
            // d·3.5·0.25 = 0.875·d.
            const std::uint32_t aux = vm_u32(a + 4);
            const float db = (d * (0.5f + static_cast<float>(aux >> 28))) * 0.25f;
            for (int l = 0; l < 4; ++l)
                acc = vm_iq_run8(acc, db, g_iq2xxs_grid[a[l]], g_ksigns[(aux >> (7 * l)) & 127], xb + 32 * g + 8 * l);
        }
        return acc;
    }
};

struct BlockIQ2_XS {
    using Unit = std::uint8_t;
    // 74 bytes: d, 32 16-bit index words at 2..65, then 8 scale bytes at 66..73.
    static constexpr int units = 74;
    static constexpr int elements = 256;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        for (int g = 0; g < 8; ++g) {
            const int s = p[66 + g];
            const float db0 = (d * (0.5f + static_cast<float>(s & 15))) * 0.25f;
            const float db1 = (d * (0.5f + static_cast<float>(s >> 4))) * 0.25f;
            for (int l = 0; l < 4; ++l) {
                // The low 9 bits pick one of 512 grid entries and the upper 7 bits index g_ksigns.
                // Runs 0 and 1 use the scale byte's low nibble, runs 2 and 3 its high nibble.
                const std::uint32_t v = vm_u16(p + 2 + 2 * (4 * g + l));
                acc = vm_iq_run8(acc, l < 2 ? db0 : db1, g_iq2xs_grid[v & 511], g_ksigns[v >> 9], xb + 32 * g + 8 * l);
            }
        }
        return acc;
    }
};

struct BlockIQ2_S {
    using Unit = std::uint8_t;
    // 82 bytes: d, 32 low index bytes at 2..33, 32 raw sign bytes at 34..65, 8 high bytes at
    // 66..73 and 8 scale bytes at 74..81.
    static constexpr int units = 82;
    static constexpr int elements = 256;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        for (int g = 0; g < 8; ++g) {
            const int s = p[74 + g];
            const float db0 = (d * (0.5f + static_cast<float>(s & 15))) * 0.25f;
            const float db1 = (d * (0.5f + static_cast<float>(s >> 4))) * 0.25f;
            const int high = p[66 + g];
            for (int l = 0; l < 4; ++l) {
                // Run l takes bits 2l and 2l+1 of high as index bits 8 and 9. For l = 0, high << 8
                // moves bits 0-1 up; for l = 3, high << 2 moves bits 6-7 up. The sign byte is used
                // directly, not through g_ksigns.
                const int index = p[2 + 4 * g + l] | ((high << (8 - 2 * l)) & 0x300);
                acc = vm_iq_run8(acc, l < 2 ? db0 : db1, g_iq2s_grid[index], p[34 + 4 * g + l], xb + 32 * g + 8 * l);
            }
        }
        return acc;
    }
};

// IQ3_S: two 4-byte grid entries per 8-element run, the ninth index bit from
// the group's high byte; db = d·(1 + 2·scale nibble); value = grid byte·db.
struct BlockIQ3_S {
    using Unit = std::uint8_t;
    // 110 bytes: d, 64 index bytes at 2..65, 8 high bytes at 66..73, 32 sign bytes at 74..105 and
    // 4 scale bytes at 106..109.
    static constexpr int units = 110;
    static constexpr int elements = 256;
    static __device__ __forceinline__ float dot(float acc, const std::uint8_t* p, const float* xb) {
        const float d = vm_half_at(p);
        for (int t = 0; t < 8; ++t) {
            const int sbyte = p[106 + t / 2];
            // Groups 2k and 2k+1 share scale byte k, even groups taking the low nibble. A nibble
            // of 5 gives db = 11·d, with no 0.25 factor here.
            const float db = d * static_cast<float>(1 + 2 * ((t % 2 == 0) ? (sbyte & 15) : (sbyte >> 4)));
            const int h = p[66 + t];
            for (int l = 0; l < 4; ++l) {
                // g1 takes bit 2l of h and g2 bit 2l+1, each as index bit 8 (0..511). For l = 1, h
                // << 6 selects bit 2 and h << 5 selects bit 3.
                const std::uint32_t g1 = g_iq3s_grid[p[2 + 8 * t + 2 * l] | ((h << (8 - 2 * l)) & 256)];
                const std::uint32_t g2 = g_iq3s_grid[p[2 + 8 * t + 2 * l + 1] | ((h << (7 - 2 * l)) & 256)];
                const int signs = p[74 + 4 * t + l];
                const float* xr = xb + 32 * t + 8 * l;
                // The run's first four elements come from g1 with sign bits 0-3, the last four
                // from g2 with sign bits 4-7.
                for (int j = 0; j < 4; ++j) {
                    float v = vm_grid_byte(g1, j) * db;
                    if ((signs >> j) & 1) v = -v;
                    acc = fmaf(v, xr[j], acc);
                }
                for (int j = 0; j < 4; ++j) {
                    float v = vm_grid_byte(g2, j) * db;
                    if ((signs >> (j + 4)) & 1) v = -v;
                    acc = fmaf(v, xr[4 + j], acc);
                }
            }
        }
        return acc;
    }
};

// Rows at or past nrows return at once, and a row reads only ncols / 256 whole blocks, so columns
// past the last full block are never read.
__global__ void gemv_iq2_xxs(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                             float* __restrict__ y, int ncols, int nrows) {
    vm_gemv_guarded_rows<BlockIQ2_XXS>(w, x, y, ncols, nrows);
}

__global__ void gemv_iq2_xs(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                            float* __restrict__ y, int ncols, int nrows) {
    vm_gemv_guarded_rows<BlockIQ2_XS>(w, x, y, ncols, nrows);
}

__global__ void gemv_iq2_s(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                           float* __restrict__ y, int ncols, int nrows) {
    vm_gemv_guarded_rows<BlockIQ2_S>(w, x, y, ncols, nrows);
}

__global__ void gemv_iq3_s(const std::uint8_t* __restrict__ w, const float* __restrict__ x,
                           float* __restrict__ y, int ncols, int nrows) {
    vm_gemv_guarded_rows<BlockIQ3_S>(w, x, y, ncols, nrows);
}
