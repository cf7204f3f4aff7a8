/*
 * Scalar decoders that each turn one ggml block into its f32 values, plus the scale helpers they
 * share. Each decoder reads fields at fixed byte offsets from the block start and writes its
 * outputs in storage order. It takes any lookup table as a pointer from the caller rather than
 * fetching it, so IQ2 grids must come from iq2_grid and signs from ksigns_iq2xs. scale_min_k4 and
 * group_scales_k4 unpack the packed 6-bit scales that decode_q4_k and decode_q5_k both use, and
 * iq_apply8 expands one 8-magnitude grid entry for the three IQ2 decoders.
 */
#pragma once
// Scalar decoders of one ggml block each: the exact reference arithmetic that
// dequantize and the matrix kernels share. Internal to the tensor area.
//
// Every product and sum is one f32 operation in the order written (the build
// never contracts them into fused multiply-adds).
#include <cstdint>
#include <cstring>

#include "core/half.h"
#include "core/mapped_file.h"
#include "formats/ggml_types.h"
#include "tensor/dequant.h"

namespace velmor::dq {

// Reads a little-endian half at p with no alignment needed and widens it through half_to_f32.
inline float f16_at(const std::uint8_t* p) { return half_to_f32(load_le<std::uint16_t>(p)); }

// 6-bit scale and minimum of sub-block k of a Q4_K / Q5_K block from its 12
// packed scale bytes.
inline void scale_min_k4(int k, const std::uint8_t* s, int& sc, int& mn) {
    // The first four sub-blocks take the low 6 bits of bytes k and k + 4. The last four build each
    // value from a nibble of byte k + 4 plus the top 2 bits of byte k - 4 (scale) or byte k
    // (minimum). For k = 5: sc = (s[9] & 15) | (s[1] >> 6) << 4, giving values 0 to 63.
    if (k < 4) {
        sc = s[k] & 63;
        mn = s[k + 4] & 63;
    } else {
        sc = (s[k + 4] & 15) | ((s[k - 4] >> 6) << 4);
        mn = (s[k + 4] >> 4) | ((s[k] >> 6) << 4);
    }
}

// The multipliers of group g (sub-blocks 2g and 2g+1) of a Q4_K / Q5_K block:
// value = d1·q − m1 in the first sub-block, d2·q − m2 in the second.
struct GroupScalesK4 {
    float d1, m1, d2, m2;
};
inline GroupScalesK4 group_scales_k4(float d, float dmin, const std::uint8_t* scales, int g) {
    int sc, mn;
    GroupScalesK4 s;
    scale_min_k4(2 * g, scales, sc, mn);
    // Each multiplier is one rounded f32 product, formed before any element uses it.
    s.d1 = d * static_cast<float>(sc);
    s.m1 = dmin * static_cast<float>(mn);
    scale_min_k4(2 * g + 1, scales, sc, mn);
    s.d2 = d * static_cast<float>(sc);
    s.m2 = dmin * static_cast<float>(mn);
    return s;
}

inline void decode_q5_0(const std::uint8_t* b, float* y) {
    const float d = f16_at(b);
    // Bit j of qh is the fifth bit of y[j], and bit j + 16 that of y[j + 16].
    const std::uint32_t qh = load_le<std::uint32_t>(b + 2);
    const std::uint8_t* qs = b + 6;
    for (int j = 0; j < 16; ++j) {
        const int lo = (qs[j] & 15) | static_cast<int>((qh >> j) & 1u) << 4;
        const int hi = (qs[j] >> 4) | static_cast<int>((qh >> (j + 16)) & 1u) << 4;
        // The 5-bit code 0..31 minus 16 gives -16..15. For qs[0] = 0x3A with qh bit 0 set: lo = 10
        // | 16 = 26, so y[0] = 10 * d.
        y[j] = static_cast<float>(lo - 16) * d;
        y[j + 16] = static_cast<float>(hi - 16) * d;
    }
}

inline void decode_q5_1(const std::uint8_t* b, float* y) {
    const float d = f16_at(b);
    const float m = f16_at(b + 2);
    const std::uint32_t qh = load_le<std::uint32_t>(b + 4);
    const std::uint8_t* qs = b + 8;
    for (int j = 0; j < 16; ++j) {
        const int lo = (qs[j] & 15) | static_cast<int>((qh >> j) & 1u) << 4;
        const int hi = (qs[j] >> 4) | static_cast<int>((qh >> (j + 16)) & 1u) << 4;
        // Unlike Q5_0, there is no offset: the code 0..31 is scaled and the minimum m added.
        y[j] = static_cast<float>(lo) * d + m;
        y[j + 16] = static_cast<float>(hi) * d + m;
    }
}

inline void decode_q8_0(const std::uint8_t* b, float* y) {
    const float d = f16_at(b);
    // Each quant byte is read as signed, giving -128..127 before scaling.
    for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
}

// Block layout: 16 scale bytes, 64 quant bytes at 16, d at 80, dmin at 82. Each half of the quants
// feeds 128 outputs: for each 2-bit shift, two runs of 16 bytes, each run with its own scale byte
// (low nibble scale, high nibble minimum), so `is` steps through all 16 scale bytes in output
// order.
inline void decode_q2_k(const std::uint8_t* b, float* y) {
    const std::uint8_t* scales = b;
    const std::uint8_t* qs = b + 16;
    const float d = f16_at(b + 80);
    const float dmin = f16_at(b + 82);
    int is = 0;
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* q = qs + 32 * h;
        for (int shift = 0; shift < 8; shift += 2) {
            for (int run = 0; run < 2; ++run) {
                const int sc = scales[is++];
                const float dl = d * static_cast<float>(sc & 15);
                const float ml = dmin * static_cast<float>(sc >> 4);
                for (int l = 0; l < 16; ++l)
                    *y++ = dl * static_cast<float>((q[16 * run + l] >> shift) & 3) - ml;
            }
        }
    }
}

// Block layout: d, dmin, 12 packed scale bytes at 4, 128 quant bytes at 16. Group g's 32 quant
// bytes give 64 outputs: the low nibbles form sub-block 2g and the high nibbles sub-block 2g + 1.
inline void decode_q4_k(const std::uint8_t* b, float* y) {
    const float d = f16_at(b);
    const float dmin = f16_at(b + 2);
    const std::uint8_t* scales = b + 4;
    const std::uint8_t* qs = b + 16;
    for (int g = 0; g < 4; ++g) {
        const auto [d1, m1, d2, m2] = group_scales_k4(d, dmin, scales, g);
        const std::uint8_t* q = qs + 32 * g;
        for (int l = 0; l < 32; ++l) y[64 * g + l] = d1 * static_cast<float>(q[l] & 15) - m1;
        for (int l = 0; l < 32; ++l) y[64 * g + 32 + l] = d2 * static_cast<float>(q[l] >> 4) - m2;
    }
}

inline void decode_q5_k(const std::uint8_t* b, float* y) {
    const float d = f16_at(b);
    const float dmin = f16_at(b + 2);
    const std::uint8_t* scales = b + 4;
    const std::uint8_t* qh = b + 16;
    // The 32 qh bytes carry one fifth bit per sub-block: for group g, bit 2g extends the low
    // nibble and bit 2g + 1 the high nibble, so g = 1 reads bits 2 and 3.
    const std::uint8_t* qs = b + 48;
    for (int g = 0; g < 4; ++g) {
        const auto [d1, m1, d2, m2] = group_scales_k4(d, dmin, scales, g);
        const std::uint8_t* q = qs + 32 * g;
        for (int l = 0; l < 32; ++l) {
            const int v = (q[l] & 15) | ((qh[l] >> (2 * g)) & 1) << 4;
            y[64 * g + l] = d1 * static_cast<float>(v) - m1;
        }
        for (int l = 0; l < 32; ++l) {
            const int v = (q[l] >> 4) | ((qh[l] >> (2 * g + 1)) & 1) << 4;
            y[64 * g + 32 + l] = d2 * static_cast<float>(v) - m2;
        }
    }
}

inline void decode_q6_k(const std::uint8_t* b, float* y) {
    // Block layout: 128 low-nibble bytes, 64 high-bit bytes at 128, 16 signed scales at 192, d at
    // 208. Each half yields 128 values in four quarters of 32.
    const float d = f16_at(b + 208);
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* ql = b + 64 * h;
        const std::uint8_t* qh = b + 128 + 32 * h;
        const std::uint8_t* scb = b + 192 + 8 * h;
        float* yh = y + 128 * h;
        for (int l = 0; l < 32; ++l) {
            // Each quarter splits into two runs of 16 with separate scales: quarter i uses scale
            // is + 2i of this half's 8.
            const int is = l / 16;
            // Four low bits plus two high bits give 0..63; subtracting 32 gives -32..31.
            const int q1 = ((ql[l] & 15) | ((qh[l] & 3) << 4)) - 32;
            const int q2 = ((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32;
            const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
            const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
            const auto sc = [&](int i) { return static_cast<float>(static_cast<std::int8_t>(scb[i])); };
            // d times the scale is rounded first and then multiplied by the quant; the grouping
            // sets the bits of the result.
            yh[l] = (d * sc(is)) * static_cast<float>(q1);
            yh[l + 32] = (d * sc(is + 2)) * static_cast<float>(q2);
            yh[l + 64] = (d * sc(is + 4)) * static_cast<float>(q3);
            yh[l + 96] = (d * sc(is + 6)) * static_cast<float>(q4);
        }
    }
}

// One grid entry of 8 magnitudes (IQ2 types) scaled by db, each negated
// where the sign pattern has its bit set.
inline void iq_apply8(float db, std::uint64_t entry, std::uint8_t signs, float* y) {
    for (int j = 0; j < 8; ++j) {
        // Byte j of the grid entry, lowest byte first, is the magnitude of output j.
        const float v = db * static_cast<float>((entry >> (8 * j)) & 0xFF);
        y[j] = (signs >> j) & 1 ? -v : v;
    }
}

inline void decode_iq2_xxs(const std::uint8_t* b, float* y, const std::uint64_t* grid,
                           const std::uint8_t* ksigns) {
    const float d = f16_at(b);
    for (int g = 0; g < 8; ++g) {
        // Each group is 8 bytes: four grid indices, then a 32-bit word with four 7-bit sign
        // indices in bits 0..27 and a 4-bit scale in bits 28..31.
        const std::uint8_t* a = b + 2 + 8 * g;
        const std::uint32_t w = load_le<std::uint32_t>(a + 4);
        // For a scale field of 3: db = (d * 3.5) * 0.25, the two products rounded in that order.
        const float db = (d * (0.5f + static_cast<float>(w >> 28))) * 0.25f;
        for (int l = 0; l < 4; ++l)
            iq_apply8(db, grid[a[l]], ksigns[(w >> (7 * l)) & 127], y + 32 * g + 8 * l);
    }
}

inline void decode_iq2_xs(const std::uint8_t* b, float* y, const std::uint64_t* grid,
                          const std::uint8_t* ksigns) {
    const float d = f16_at(b);
    const std::uint8_t* scales = b + 66;
    for (int g = 0; g < 8; ++g) {
        // Each scale byte serves one group of 32: the low nibble scales its first two runs of 8
        // and the high nibble the last two.
        const float db0 = (d * (0.5f + static_cast<float>(scales[g] & 15))) * 0.25f;
        const float db1 = (d * (0.5f + static_cast<float>(scales[g] >> 4))) * 0.25f;
        for (int l = 0; l < 4; ++l) {
            const std::uint16_t v = load_le<std::uint16_t>(b + 2 + 2 * (4 * g + l));
            // Each 16-bit word holds a 9-bit index into the 512-entry grid and a 7-bit sign index
            // above it.
            iq_apply8(l < 2 ? db0 : db1, grid[v & 511], ksigns[v >> 9], y + 32 * g + 8 * l);
        }
    }
}

inline void decode_iq2_s(const std::uint8_t* b, float* y, const std::uint64_t* grid) {
    const float d = f16_at(b);
    const std::uint8_t* qs = b + 2;
    const std::uint8_t* signs = b + 34;
    const std::uint8_t* qh = b + 66;
    const std::uint8_t* scales = b + 74;
    for (int g = 0; g < 8; ++g) {
        const float db0 = (d * (0.5f + static_cast<float>(scales[g] & 15))) * 0.25f;
        const float db1 = (d * (0.5f + static_cast<float>(scales[g] >> 4))) * 0.25f;
        for (int l = 0; l < 4; ++l) {
            // The index has 10 bits: the quant byte plus two bits of qh[g] moved to bits 8 and 9.
            // For l = 1, (qh << 6) & 0x300 takes qh bits 2 and 3.
            const int index = qs[4 * g + l] | ((qh[g] << (8 - 2 * l)) & 0x300);
            // Signs are stored as full bytes here, one bit per output, with no parity table.
            iq_apply8(l < 2 ? db0 : db1, grid[index], signs[4 * g + l], y + 32 * g + 8 * l);
        }
    }
}

inline void decode_iq3_s(const std::uint8_t* b, float* y, const std::uint32_t* grid) {
    const float d = f16_at(b);
    const std::uint8_t* qs = b + 2;
    const std::uint8_t* qh = b + 66;
    const std::uint8_t* signs = b + 74;
    const std::uint8_t* scales = b + 106;
    for (int t = 0; t < 8; ++t) {
        const int sbyte = scales[t / 2];
        const int sc = (t % 2 == 0) ? (sbyte & 15) : (sbyte >> 4);
        // The multiplier is odd, 1 to 31, from the 4-bit scale; even t uses the low nibble of the
        // shared scale byte.
        const float db = d * static_cast<float>(1 + 2 * sc);
        const int h = qh[t];
        for (int l = 0; l < 4; ++l) {
            // Each 9-bit index takes its top bit from h: bit 2l for the first entry and bit 2l + 1
            // for the second. For l = 0, (h << 8) & 256 and (h << 7) & 256 pick bits 0 and 1.
            const std::uint32_t g1 = grid[qs[8 * t + 2 * l] | ((h << (8 - 2 * l)) & 256)];
            const std::uint32_t g2 = grid[qs[8 * t + 2 * l + 1] | ((h << (7 - 2 * l)) & 256)];
            const std::uint8_t p = signs[4 * t + l];
            float* yy = y + 32 * t + 8 * l;
            for (int j = 0; j < 4; ++j) {
                const float v1 = static_cast<float>((g1 >> (8 * j)) & 0xFF) * db;
                const float v2 = static_cast<float>((g2 >> (8 * j)) & 0xFF) * db;
                // The sign byte's low 4 bits belong to the first entry's 4 magnitudes and its high
                // 4 bits to the second's.
                yy[j] = (p >> j) & 1 ? -v1 : v1;
                yy[4 + j] = (p >> (j + 4)) & 1 ? -v2 : v2;
            }
        }
    }
}

inline void decode_iq4_nl(const std::uint8_t* b, float* y, const std::int8_t* levels) {
    const float d = f16_at(b);
    const std::uint8_t* qs = b + 2;
    for (int j = 0; j < 16; ++j) {
        // The low nibbles index the levels of outputs 0 to 15 and the high nibbles those of
        // outputs 16 to 31.
        y[j] = d * static_cast<float>(levels[qs[j] & 15]);
        y[j + 16] = d * static_cast<float>(levels[qs[j] >> 4]);
    }
}

}  // namespace velmor::dq
