#pragma once
// The benchmarks' inputs: a 64-bit linear congruential stream of values in
// [-1, 1), the same on every run, so that figures from two builds compare.
#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/tensor.h"

namespace velmor::bench {

// The next value of the stream whose state is `s`.
inline float next_uniform(std::uint64_t& s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
}

// A tensor of the stream's values times `scale`.
inline Tensor random_tensor(Shape shape, std::uint64_t seed, float scale = 1.0f) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v(n);
    std::uint64_t s = seed;
    for (auto& x : v) x = next_uniform(s) * scale;
    return *Tensor::create(std::move(shape), std::move(v));
}

}  // namespace velmor::bench
