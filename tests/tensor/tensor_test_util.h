#pragma once
// Small helpers shared by the tensor tests: building tensors, deterministic
// pseudo-random values, bit-exact comparison.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/tensor.h"

namespace velmor::test {

inline Tensor make_tensor(Shape shape, std::vector<float> data) {
    auto t = Tensor::create(std::move(shape), std::move(data));
    if (!t) ADD_FAILURE() << "fixture tensor: " << t.error().long_form();
    return t ? std::move(*t) : Tensor{};
}

// Values in [-1, 1) from a fixed 64-bit LCG stream, optionally with a few
// exact zeros of both signs mixed in.
inline Tensor random_tensor(Shape shape, std::uint64_t seed, bool signed_zeros = false) {
    std::uint64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> v(count);
    std::uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (auto& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
        if (signed_zeros && (s >> 20) % 23 == 0) x = ((s >> 30) & 1) ? -0.0f : 0.0f;
    }
    return make_tensor(std::move(shape), std::move(v));
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// True when both lists hold the same f32 bit patterns; reports the first
// difference.
inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (bits(a[i]) != bits(b[i])) {
            return ::testing::AssertionFailure()
                   << "value " << i << ": " << a[i] << " (bits " << bits(a[i]) << ") vs " << b[i]
                   << " (bits " << bits(b[i]) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// As same_bits, but any NaN equals any NaN (payloads may differ between
// operand orders of the same operation).
inline ::testing::AssertionResult same_bits_or_nan(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != a[i] && b[i] != b[i]) continue;
        if (bits(a[i]) != bits(b[i])) {
            return ::testing::AssertionFailure() << "value " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<no error>") : r.error().long_form();
}

}  // namespace velmor::test
