#pragma once
// Fixtures for the weight-decoding and quantised-product tests: random ggml
// blocks with finite scale fields, random vectors, fatal-stop and bit checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/half.h"
#include "formats/ggml_types.h"

namespace velmor::qtest {

inline const std::vector<GgmlType>& all_types() {
    static const std::vector<GgmlType> t = {ggml::F32,  ggml::F16,     ggml::Q5_0,   ggml::Q5_1, ggml::Q8_0,
                                            ggml::Q2_K, ggml::Q4_K,    ggml::Q5_K,   ggml::Q6_K, ggml::IQ2_XXS,
                                            ggml::IQ2_XS, ggml::IQ4_NL, ggml::IQ3_S, ggml::IQ2_S, ggml::BF16};
    return t;
}

// Byte offsets of the f16 fields of one block.
inline std::vector<std::size_t> half_fields(GgmlType t) {
    switch (t) {
        case ggml::Q5_1: case ggml::Q4_K: case ggml::Q5_K: return {0, 2};
        case ggml::Q2_K: return {80, 82};
        case ggml::Q6_K: return {208};
        case ggml::F32: case ggml::F16: case ggml::BF16: return {};
        default: return {0};
    }
}

// A finite half of moderate size (about 2^-9 .. 2^3), either sign.
inline std::uint16_t random_scale_half(std::mt19937& rng) {
    const std::uint16_t exp = static_cast<std::uint16_t>(6 + rng() % 13);
    return static_cast<std::uint16_t>(((rng() & 1) << 15) | (exp << 10) | (rng() & 0x3FF));
}

inline float random_value(std::mt19937& rng) {
    return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
}

// `blocks` random blocks (elements for F32/F16/BF16) of type t.
inline std::vector<std::uint8_t> random_blocks(GgmlType t, std::size_t blocks, std::mt19937& rng) {
    const GgmlBlockLayout lay = ggml_block_layout(t);
    std::vector<std::uint8_t> b(blocks * lay.bytes);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    for (std::size_t k = 0; k < blocks; ++k) {
        std::uint8_t* p = b.data() + k * lay.bytes;
        if (t == ggml::F32) {
            const float f = random_value(rng);
            std::memcpy(p, &f, 4);
        } else if (t == ggml::F16) {
            const std::uint16_t h = random_scale_half(rng);
            std::memcpy(p, &h, 2);
        } else if (t == ggml::BF16) {
            const std::uint16_t h = f32_to_bf16(random_value(rng));
            std::memcpy(p, &h, 2);
        }
        for (std::size_t off : half_fields(t)) {
            const std::uint16_t h = random_scale_half(rng);
            std::memcpy(p + off, &h, 2);
        }
    }
    return b;
}

inline std::vector<float> random_vector(std::size_t n, std::mt19937& rng) {
    std::vector<float> v(n);
    for (auto& x : v) x = random_value(rng);
    return v;
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i]))
            return ::testing::AssertionFailure() << "first difference at " << i << ": " << a[i] << " (0x"
                                                 << std::hex << bits(a[i]) << ") vs " << b[i] << " (0x"
                                                 << bits(b[i]) << ")";
    return ::testing::AssertionSuccess();
}

// As same_bits, but any two NaNs count as equal: where NaNs from several
// inputs meet, which payload survives depends on operand order, which the
// compiler may swap for commutative operations.
inline ::testing::AssertionResult same_bits_nan_equal(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i])))
            return ::testing::AssertionFailure() << "first difference at " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

// The message of the fatal stop `fn` raises ("" when it returns normally).
inline std::string fatal_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const FatalStop& e) {
        return e.what();
    }
    return "";
}

inline std::vector<std::uint8_t> le_bytes(std::initializer_list<std::uint8_t> b) { return b; }

inline void put_half(std::vector<std::uint8_t>& b, std::size_t off, float v) {
    const std::uint16_t h = f32_to_half(v);
    std::memcpy(b.data() + off, &h, 2);
}

}  // namespace velmor::qtest
