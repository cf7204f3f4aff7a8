#pragma once
// Random weight matrices of every supported ggml type for the product
// benchmarks: random block bytes whose f16 scale fields hold moderate finite
// values (so no product meets an infinity, a NaN or a subnormal, which would
// time a slow path no real model takes), and plain float types with values in
// [-1, 1). The same bytes on every run, so figures from two builds compare.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/half.h"
#include "core/parallel.h"
#include "formats/ggml_types.h"
#include "random_fill.h"

namespace velmor::bench {

// Every type the products support, in the order the tables print them.
inline constexpr GgmlType kAllWeightTypes[] = {
    ggml::F32,    ggml::F16,     ggml::BF16,   ggml::Q8_0,  ggml::Q5_0,  ggml::Q5_1,  ggml::Q2_K,   ggml::Q4_K,
    ggml::Q5_K,   ggml::Q6_K,    ggml::IQ2_XXS, ggml::IQ2_XS, ggml::IQ2_S, ggml::IQ3_S, ggml::IQ4_NL};

inline const char* weight_type_name(GgmlType t) {
    switch (t) {
        case ggml::F32: return "F32";
        case ggml::F16: return "F16";
        case ggml::BF16: return "BF16";
        case ggml::Q5_0: return "Q5_0";
        case ggml::Q5_1: return "Q5_1";
        case ggml::Q8_0: return "Q8_0";
        case ggml::Q2_K: return "Q2_K";
        case ggml::Q4_K: return "Q4_K";
        case ggml::Q5_K: return "Q5_K";
        case ggml::Q6_K: return "Q6_K";
        case ggml::IQ2_XXS: return "IQ2_XXS";
        case ggml::IQ2_XS: return "IQ2_XS";
        case ggml::IQ2_S: return "IQ2_S";
        case ggml::IQ3_S: return "IQ3_S";
        case ggml::IQ4_NL: return "IQ4_NL";
        default: return "?";
    }
}

// Byte offsets of a block's f16 scale fields (d, and dmin or m where the type
// has one); `count` of them are used.
struct HalfScaleOffsets {
    std::size_t off[2];
    std::size_t count;
};
inline HalfScaleOffsets half_scale_offsets(GgmlType t) {
    switch (t) {
        case ggml::Q5_1:
        case ggml::Q4_K:
        case ggml::Q5_K: return {{0, 2}, 2};
        case ggml::Q2_K: return {{80, 82}, 2};
        case ggml::Q6_K: return {{208, 0}, 1};
        default: return {{0, 0}, 1};
    }
}

// One block (or element) of type t at p, from the generator g.
inline void fill_weight_block(GgmlType t, std::uint8_t* p, std::size_t bytes, std::mt19937& g) {
    std::uint64_t s = g();
    switch (t) {
        case ggml::F32: {
            const float f = next_uniform(s);
            std::memcpy(p, &f, 4);
            return;
        }
        case ggml::F16: {
            const std::uint16_t h = f32_to_half(next_uniform(s));
            std::memcpy(p, &h, 2);
            return;
        }
        case ggml::BF16: {
            const float f = next_uniform(s);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            const std::uint16_t h = static_cast<std::uint16_t>(bits >> 16);
            std::memcpy(p, &h, 2);
            return;
        }
        default: break;
    }
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(g());
    const HalfScaleOffsets scales = half_scale_offsets(t);
    for (std::size_t i = 0; i < scales.count; ++i) {
        const std::size_t off = scales.off[i];
        const std::uint16_t h = f32_to_half(std::ldexp(1.0f + static_cast<float>(g() % 1000) / 1000.0f, -6));
        std::memcpy(p + off, &h, 2);
    }
}

// An `out` x `in` matrix of type t (in a multiple of the type's block), filled
// in parallel.
inline std::vector<std::uint8_t> make_weights(GgmlType t, std::size_t in, std::size_t out) {
    const GgmlBlockLayout lay = ggml_block_layout(t);
    const std::size_t blocks = in / lay.elements * out;
    std::vector<std::uint8_t> w(blocks * lay.bytes);
    // Fixed runs of blocks, each with its own seed, so the bytes do not depend
    // on how the pool splits the loop.
    constexpr std::size_t kRun = 4096;
    parallel_for((blocks + kRun - 1) / kRun, 1, [&](std::size_t rb, std::size_t re) {
        for (std::size_t run = rb; run < re; ++run) {
            std::mt19937 g(static_cast<unsigned>(run) * 2654435761u + t);
            const std::size_t end = std::min(blocks, (run + 1) * kRun);
            for (std::size_t k = run * kRun; k < end; ++k) fill_weight_block(t, w.data() + k * lay.bytes, lay.bytes, g);
        }
    });
    return w;
}

}  // namespace velmor::bench
