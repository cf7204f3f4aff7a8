#pragma once
// The two seeded random generators of the system. Both streams are fixed bit
// for bit (a given seed must give the same tokens and the same images on every
// run and machine), so both are written here rather than taken from a library.
//
// - ChaCha12: the ChaCha block function with 12 rounds, a 256-bit key, a 64-bit
//   block counter starting at 0 and a zero 64-bit nonce. Output words are the
//   block's sixteen words in order, block after block. Used by the sampler.
// - xoshiro256++: used by the image pipelines' latent noise.
//
// Both are seeded from a 64-bit value that PCG32 expands into 256 bits.
#include <array>
#include <cstdint>

namespace velmor {

// Runs PCG32 eight times from state `seed` and returns the eight 32-bit
// outputs in order. Taken as little-endian bytes they form a 256-bit seed.
std::array<std::uint32_t, 8> pcg32_expand_seed(std::uint64_t seed);

// One ChaCha block with `rounds` rounds (an even number): `input` is the full
// 16-word state (constants, key, counter, nonce); the result is the
// feed-forward sum of the permuted state and the input.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

class ChaCha12Rng {
public:
    // key: eight little-endian 32-bit words.
    explicit ChaCha12Rng(const std::array<std::uint32_t, 8>& key);
    static ChaCha12Rng from_seed(std::uint64_t seed) { return ChaCha12Rng(pcg32_expand_seed(seed)); }

    std::uint32_t next_u32();
    // The next two 32-bit outputs, the first as the low half.
    std::uint64_t next_u64();

    // Index of the next block to compute (blocks already started count).
    std::uint64_t block_counter() const { return counter_; }

private:
    void refill();

    std::array<std::uint32_t, 16> input_{};
    std::array<std::uint32_t, 16> buffer_{};
    std::uint64_t counter_ = 0;
    unsigned index_ = 16;  // 16: buffer exhausted
};

class Xoshiro256ppRng {
public:
    // State S0..S3 taken as is; an all-zero state (which would output zeros
    // for ever) is replaced by SplitMix64 from 0, as with a seed.
    explicit Xoshiro256ppRng(const std::array<std::uint64_t, 4>& state);
    // S0..S3 are the PCG32 words read as little-endian 64-bit pairs
    // (S0 = w0 + w1 * 2^32, ...).
    static Xoshiro256ppRng from_seed(std::uint64_t seed);

    std::uint64_t next_u64();
    const std::array<std::uint64_t, 4>& state() const { return s_; }

private:
    std::array<std::uint64_t, 4> s_;
};

}  // namespace velmor
