/*
 * Implements the seed expansion and the two generators declared in rng.h. pcg32_expand_seed
 * supplies the 256 bits that both from_seed functions start from. ChaCha12Rng holds the 16-word
 * block input and one computed block, and computes the next block only when all sixteen words of
 * the current one have been handed out. Xoshiro256ppRng keeps four 64-bit words and updates them
 * in place on every call, so copying a generator copies its position in the stream.
 */
#include "core/rng.h"

#include <bit>

namespace velmor {

std::array<std::uint32_t, 8> pcg32_expand_seed(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ULL;
    constexpr std::uint64_t kInc = 11634580027462260723ULL;
    std::array<std::uint32_t, 8> words{};
    std::uint64_t state = seed;
    for (auto& w : words) {
        // Each output word is taken from the state after this step. For seed 0, the first state
        // used is kInc.
        state = state * kMul + kInc;  // wraps mod 2^64 by definition of uint64_t
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        // The top five bits of the state give a rotation from 0 to 31.
        const auto rot = static_cast<int>(state >> 59);
        w = std::rotr(xorshifted, rot);
    }
    return words;
}

namespace {

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
    std::array<std::uint32_t, 16> x = input;
    // Each pass is a double round: four column quarter-rounds, then four diagonal ones. The 12
    // rounds asked for by refill therefore take six passes.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    // The feed-forward adds each input word mod 2^32, so the result is not just the permuted
    // state.
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint32_t, 8>& key) {
    // "expand 32-byte k"
    input_[0] = 0x61707865u;
    input_[1] = 0x3320646eu;
    input_[2] = 0x79622d32u;
    input_[3] = 0x6b206574u;
    // Words 4 to 11 hold the key in the order given.
    for (int i = 0; i < 8; ++i) input_[4 + i] = key[i];
    // Words 12..15 (counter and nonce) start at zero.
}

void ChaCha12Rng::refill() {
    // The 64-bit block counter is split into word 12 (low half) and word 13 (high half). Word 13
    // becomes 1 only after 2^32 blocks.
    input_[12] = static_cast<std::uint32_t>(counter_);
    input_[13] = static_cast<std::uint32_t>(counter_ >> 32);
    buffer_ = chacha_block(input_, 12);
    // counter_ counts blocks already computed, so block_counter() reads 1 after the first output.
    ++counter_;
    index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
    // index_ starts at 16, so the first call computes block 0 and construction computes nothing.
    if (index_ >= 16) refill();
    return buffer_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    // The two words may come from different blocks when a refill happens between them.
    return (hi << 32) | lo;
}

namespace {

std::uint64_t splitmix64_next(std::uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

Xoshiro256ppRng::Xoshiro256ppRng(const std::array<std::uint64_t, 4>& state) : s_(state) {
    // An all-zero state is a fixed point of the update below, so it is replaced.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) {
        std::uint64_t sm = 0;
        // sm advances on each call, so the four words differ.
        for (auto& w : s_) w = splitmix64_next(sm);
    }
}

Xoshiro256ppRng Xoshiro256ppRng::from_seed(std::uint64_t seed) {
    const auto w = pcg32_expand_seed(seed);
    std::array<std::uint64_t, 4> s{};
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<std::uint64_t>(w[2 * i]) | (static_cast<std::uint64_t>(w[2 * i + 1]) << 32);
    return Xoshiro256ppRng(s);
}

std::uint64_t Xoshiro256ppRng::next_u64() {
    // The result is taken from the state before this call's update.
    const std::uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    // t must be read before s_[1] is changed two lines below.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

}  // namespace velmor
