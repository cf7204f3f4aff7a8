/*
 * Checks the ChaCha block function, the ChaCha12 and xoshiro256++ generators and the PCG32 seed
 * expansion against fixed word vectors, hand arithmetic and a Python transcription run as a child
 * process. The reference helper passes a mode name, a seed and sometimes a count to the script,
 * then reads back whitespace-separated unsigned numbers that the tests compare word by word. Seeds
 * include 0 and 2^64-1, and the longer draws run across several generator blocks.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/rng.h"
#include "support/process.h"

using namespace velmor;

namespace {

// Runs the independent Python transcription and parses its numbers.
std::vector<std::uint64_t> reference(const std::vector<std::string>& args) {
    // The caller's arguments follow the script path in order, e.g. {"chacha12", "7", "100"}.
    std::vector<std::string> full{(test::source_dir() / "tests/core/reference_rng.py").string()};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = test::run_python(full);
    // A failing script is recorded with its stderr but parsing goes on, so the caller's size check
    // also fails.
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::uint64_t> out;
    std::uint64_t v;
    while (in >> v) out.push_back(v);
    return out;
}

}  // namespace

// Builds the 16-word input by hand: four constant words, eight key words, the block counter in
// word 12 and the nonce in words 13 to 15. All sixteen output words are compared.
TEST(ChaChaBlock, Rfc8439TwentyRoundVector) {
    // Section 2.3.2: key 00..1f, block counter 1, nonce 00:00:00:09 00:00:00:4a 00:00:00:00.
    std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) {
        const auto b = static_cast<std::uint32_t>(4 * i);
        // Packs bytes 4i..4i+3 little-endian into key word i; for i = 1, bytes 4, 5, 6 and 7 give
        // 0x07060504.
        in[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    in[12] = 1;
    in[13] = 0x09000000;
    in[14] = 0x4a000000;
    in[15] = 0;
    const std::array<std::uint32_t, 16> want{
        0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
        0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
        0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(chacha_block(in, 20), want);
}

TEST(ChaChaBlock, ZeroKeyTwentyRoundKeystreamStart) {
    // The well-known all-zero key/nonce keystream: 76 b8 e0 ad a0 f1 3d 90 40 5d 6a e5 ...
    std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    const auto out = chacha_block(in, 20);
    EXPECT_EQ(out[0], 0xade0b876u);
    EXPECT_EQ(out[1], 0x903df1a0u);
    EXPECT_EQ(out[2], 0xe56a5d40u);
}

TEST(ChaCha12Rng, PublishedZeroKeyTwelveRoundKeystream) {
    // The published ChaCha12 keystream for the all-zero 256-bit key and IV:
    // 9b f4 9a 6a 07 55 f9 53 81 1f ce 12 5f 26 83 d5 04 29 c3 bb 49 e0 74 14
    // 7e 00 89 a5 2e ae 15 5f, read as little-endian words.
    ChaCha12Rng rng(std::array<std::uint32_t, 8>{});
    // next_u32 yields keystream words in order from the first, so eight draws cover the 32 listed
    // bytes.
    const std::uint32_t want[] = {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f,
                                  0xbbc32904, 0x1474e049, 0xa589007e, 0x5f15ae2e};
    for (std::uint32_t w : want) EXPECT_EQ(rng.next_u32(), w);
}

// Each seed's eight expanded words are compared with the script's.
TEST(Pcg32, SeedExpansionMatchesReference) {
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL, 123456789012345ULL}) {
        const auto want = reference({"pcg", std::to_string(seed)});
        const auto got = pcg32_expand_seed(seed);
        ASSERT_EQ(want.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << "seed " << seed << " word " << i;
    }
}

// Only the output step is redone here: xorshift by 18, keep bits 27..58 as x, then rotate x right
// by the state's top five bits.
TEST(Pcg32, SeedZeroByHand) {
    // state = 11634580027462260723 after the first step; xorshift and rotate by hand.
    std::uint64_t s = 11634580027462260723ULL;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned rot = static_cast<unsigned>(s >> 59);
    // A rotation of 0 is split out because shifting a 32-bit value by 32 is undefined behaviour.
    const std::uint32_t w0 = rot ? (x >> rot) | (x << (32 - rot)) : x;
    EXPECT_EQ(pcg32_expand_seed(0)[0], w0);
}

TEST(ChaCha12Rng, StreamMatchesReferenceAcrossBlocks) {
    // 100 words span seven blocks; the seeds cover zero, small and all-ones.
    for (std::uint64_t seed : {0ULL, 7ULL, 0xFFFFFFFFFFFFFFFFULL, 987654321ULL}) {
        const auto want = reference({"chacha12", std::to_string(seed), "100"});
        ASSERT_EQ(want.size(), 100u);
        auto rng = ChaCha12Rng::from_seed(seed);
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(rng.next_u32(), want[i]) << "seed " << seed << " word " << i;
    }
}

// One generator draws u32 pairs and the other u64 values, so both move through the stream in step.
TEST(ChaCha12Rng, U64TakesLowWordFirstAndCrossesBlocks) {
    auto words = ChaCha12Rng::from_seed(5);
    auto pairs = ChaCha12Rng::from_seed(5);
    for (int i = 0; i < 40; ++i) {  // 80 words: five blocks
        const std::uint64_t lo = words.next_u32();
        const std::uint64_t hi = words.next_u32();
        EXPECT_EQ(pairs.next_u64(), lo | hi << 32);
    }
    // 80 words at 16 words a block fill exactly five blocks.
    EXPECT_EQ(pairs.block_counter(), 5u);
}

TEST(ChaCha12Rng, OddWordOffsetStillSequential) {
    // After one 32-bit draw the u64 draws straddle block ends: still the stream order.
    auto a = ChaCha12Rng::from_seed(9);
    auto b = ChaCha12Rng::from_seed(9);
    // After one draw the offset is odd, so at each block end a u64 takes word 15 of one block and
    // word 0 of the next.
    a.next_u32();
    b.next_u32();
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t lo = b.next_u32();
        const std::uint64_t hi = b.next_u32();
        EXPECT_EQ(a.next_u64(), lo | hi << 32);
    }
}

TEST(Xoshiro256pp, PublishedVectorFromState1234) {
    Xoshiro256ppRng rng({1, 2, 3, 4});
    const std::uint64_t want[] = {41943041ULL,
                                  58720359ULL,
                                  3588806011781223ULL,
                                  3591011842654386ULL,
                                  9228616714210784205ULL,
                                  9973669472204895162ULL,
                                  14011001112246962877ULL,
                                  12406186145184390807ULL,
                                  15849039046786891736ULL,
                                  10450023813501588000ULL};
    for (auto w : want) EXPECT_EQ(rng.next_u64(), w);
}

TEST(Xoshiro256pp, SeededStreamMatchesReference) {
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        // The seeded state is checked before any output, which separates seeding faults from
        // faults in the step.
        const auto state = reference({"xoshiro_state", std::to_string(seed)});
        ASSERT_EQ(state.size(), 4u);
        auto rng = Xoshiro256ppRng::from_seed(seed);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rng.state()[i], state[i]);
        const auto want = reference({"xoshiro", std::to_string(seed), "50"});
        ASSERT_EQ(want.size(), 50u);
        for (auto w : want) ASSERT_EQ(rng.next_u64(), w) << "seed " << seed;
    }
}

TEST(Xoshiro256pp, StateWordsArePcgWordPairsLittleEndian) {
    const auto w = pcg32_expand_seed(3);
    const auto rng = Xoshiro256ppRng::from_seed(3);
    // State word k is PCG words 2k and 2k+1, with the even word in the low half.
    EXPECT_EQ(rng.state()[0], std::uint64_t{w[0]} | std::uint64_t{w[1]} << 32);
    EXPECT_EQ(rng.state()[3], std::uint64_t{w[6]} | std::uint64_t{w[7]} << 32);
}

TEST(Xoshiro256pp, AllZeroStateFallsBackToSplitMix) {
    Xoshiro256ppRng rng({0, 0, 0, 0});
    // SplitMix64 from 0: its first outputs are published constants.
    EXPECT_EQ(rng.state()[0], 0xe220a8397b1dcdafULL);
    EXPECT_EQ(rng.state()[1], 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(rng.state()[2], 0x06c45d188009454fULL);
    EXPECT_EQ(rng.state()[3], 0xf88bb8a8724c81ecULL);
    // The generator has left the all-zero state, from which every output would be 0.
    EXPECT_NE(rng.next_u64(), 0u);
}
