// The baseline row kernels of the matrix-vector product: one row, one
// accumulator, the fixed order of each type. They are the oracle the AVX2
// builds match bit for bit.
#include <cstdint>

#include "core/half.h"
#include "core/mapped_file.h"
#include "tensor/dequant.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"

namespace velmor::qk {

namespace {

float row_f32(const std::uint8_t* p, const float* x, std::size_t in) {
    float acc = -0.0f;
    for (std::size_t k = 0; k < in; ++k) acc = acc + load_le<float>(p + 4 * k) * x[k];
    return acc;
}

// Same order and start as row_f32, with each bf16 weight widened to f32 before its product.
float row_bf16(const std::uint8_t* p, const float* x, std::size_t in) {
    float acc = -0.0f;
    for (std::size_t k = 0; k < in; ++k) acc = acc + bf16_to_f32(load_le<std::uint16_t>(p + 2 * k)) * x[k];
    return acc;
}

// Blocks of 24 bytes cover 32 inputs each, so nb of 2 reads 48 bytes and 64 inputs. Positions j
// and j+16 are multiplied and summed together before that pair is added to acc; the AVX2 build
// must keep this grouping to match bits.
float row_q5_1(const std::uint8_t* p, const float* x, std::size_t nb) {
    float acc = 0.0f;
    float y[32];
    for (std::size_t b = 0; b < nb; ++b) {
        dq::decode_q5_1(p + 24 * b, y);  // y[j] = lo*d + m, y[j+16] = hi*d + m
        const float* xb = x + 32 * b;
        for (int j = 0; j < 16; ++j) acc = acc + (xb[j] * y[j] + xb[j + 16] * y[j + 16]);
    }
    return acc;
}

// Each 18-byte block holds an f16 scale and then 16 bytes of nibbles. The low nibble of byte j
// indexes the level for input j and the high nibble the level for input j+16. x*d is rounded
// before it meets the level, and the two products are added to acc one after the other.
float row_iq4_nl(const std::uint8_t* p, const float* x, std::size_t nb) {
    const std::int8_t* level = iq4nl_levels().data();
    float acc = 0.0f;
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint8_t* blk = p + 18 * b;
        const float d = dq::f16_at(blk);
        const std::uint8_t* qs = blk + 2;
        const float* xb = x + 32 * b;
        for (int j = 0; j < 16; ++j) {
            acc = acc + (xb[j] * d) * static_cast<float>(level[qs[j] & 15]);
            acc = acc + (xb[j + 16] * d) * static_cast<float>(level[qs[j] >> 4]);
        }
    }
    return acc;
}

// Each 144-byte superblock covers 256 inputs: d at byte 0, dmin at byte 2, packed scales from byte
// 4 and nibbles from byte 16. Each of the four 32-byte groups serves 64 inputs. Low nibbles pair
// with the first 32 inputs and high nibbles with the next 32. xsum32 gives one value per 32
// inputs, eight per superblock, which scales each min term.
float row_q4_k(const std::uint8_t* p, const float* x, std::size_t nb, const float* xsum32) {
    float acc = 0.0f;
    for (std::size_t b = 0; b < nb; ++b) {
        const std::uint8_t* blk = p + 144 * b;
        const float d = dq::f16_at(blk);
        const float dmin = dq::f16_at(blk + 2);
        const std::uint8_t* scales = blk + 4;
        for (int g = 0; g < 4; ++g) {
            const std::uint8_t* q = blk + 16 + 32 * g;
            const float* xg = x + 256 * b + 64 * g;
            float s1 = 0.0f, s2 = 0.0f;
            for (int l = 0; l < 32; ++l) s1 = s1 + static_cast<float>(q[l] & 15) * xg[l];
            for (int l = 0; l < 32; ++l) s2 = s2 + static_cast<float>(q[l] >> 4) * xg[32 + l];
            const float t1 = xsum32[8 * b + 2 * g];
            const float t2 = xsum32[8 * b + 2 * g + 1];
            int sc, mn, sc2, mn2;
            dq::scale_min_k4(2 * g, scales, sc, mn);
            dq::scale_min_k4(2 * g + 1, scales, sc2, mn2);
            // The first half's term is added to acc before the second half's term, which fixes the
            // rounding order.
            acc = (acc + ((d * static_cast<float>(sc)) * s1 - (dmin * static_cast<float>(mn)) * t1)) +
                  ((d * static_cast<float>(sc2)) * s2 - (dmin * static_cast<float>(mn2)) * t2);
        }
    }
    return acc;
}

// Blocks of 210 bytes decode to 256 floats, which are then summed as plain products in index
// order.
float row_q6_k(const std::uint8_t* p, const float* x, std::size_t nb) {
    float acc = 0.0f;
    float v[256];
    for (std::size_t b = 0; b < nb; ++b) {
        dq::decode_q6_k(p + 210 * b, v);
        const float* xb = x + 256 * b;
        for (int k = 0; k < 256; ++k) acc = acc + xb[k] * v[k];
    }
    return acc;
}

}  // namespace

// Row r starts r*row_bytes into w. The quantised wrappers pass in divided by the block width, so
// in of 4096 gives 128 blocks of 32 or 16 superblocks of 256.
float scalar_row_f32(const MatvecRows& m, std::size_t r) { return row_f32(m.w + r * m.row_bytes, m.x, m.in); }
float scalar_row_bf16(const MatvecRows& m, std::size_t r) { return row_bf16(m.w + r * m.row_bytes, m.x, m.in); }
float scalar_row_q5_1(const MatvecRows& m, std::size_t r) {
    return row_q5_1(m.w + r * m.row_bytes, m.x, m.in / 32);
}
float scalar_row_iq4_nl(const MatvecRows& m, std::size_t r) {
    return row_iq4_nl(m.w + r * m.row_bytes, m.x, m.in / 32);
}
float scalar_row_q4_k(const MatvecRows& m, std::size_t r) {
    return row_q4_k(m.w + r * m.row_bytes, m.x, m.in / 256, m.xsum32);
}
float scalar_row_q6_k(const MatvecRows& m, std::size_t r) {
    return row_q6_k(m.w + r * m.row_bytes, m.x, m.in / 256);
}

}  // namespace velmor::qk
