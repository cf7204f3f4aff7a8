/*
 * Turns stored ggml tensor bytes into f32 vectors and owns the lookup tables that the i-quant
 * block decoders read. dequantize and dequantize_blocks look up the block layout, check that the
 * data covers the requested blocks, and hand the whole run to the type's decode entry in
 * type_traits. Q5_1 takes its own path, which pairs blocks with data pieces and spreads them over
 * parallel_for. The three IQ2 grids are each copied once into process-wide tables on first
 * request. dequantize requests the grid before decoding any type whose traits use one.
 */
#include "tensor/dequant.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "core/error.h"
#include "core/parallel.h"
#include "iq_grids_data.h"
#include "tensor/dequant_blocks.h"
#include "tensor/type_traits.h"

namespace velmor {

namespace {

// Entry i keeps i in its low 7 bits and sets bit 7 when i has an odd number of set bits, so every
// entry has an even count of set bits: i = 3 gives 3, i = 1 gives 129.
constexpr std::array<std::uint8_t, 128> make_ksigns() {
    std::array<std::uint8_t, 128> t{};
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned odd = static_cast<unsigned>(__builtin_popcount(i)) & 1u;
        t[i] = static_cast<std::uint8_t>(i | (odd << 7));
    }
    return t;
}
constexpr std::array<std::uint8_t, 128> kSigns = make_ksigns();
constexpr std::array<std::int8_t, 16> kIq4nlLevels = {-127, -104, -83, -65, -49, -35, -22, -10,
                                                      1,    13,   25,  38,  53,  69,  89,  113};

// The process-wide IQ2 tables, filled from the constant grids on first use.
template <std::size_t N>
struct LazyGrid {
    // call_once runs the copy once per table even with concurrent callers; later callers wait for
    // the copy to finish, then read the filled table.
    std::once_flag once;
    std::array<std::uint64_t, N> table{};
    // builds counts how many times the copy ran; it is read only through detail::iq2_grid_builds.
    std::atomic<std::size_t> builds{0};

    std::span<const std::uint64_t> get(const std::uint64_t (&source)[N]) {
        std::call_once(once, [&] {
            for (std::size_t i = 0; i < N; ++i) table[i] = source[i];
            builds.fetch_add(1, std::memory_order_relaxed);
        });
        return table;
    }
};
LazyGrid<256> g_iq2xxs;
LazyGrid<512> g_iq2xs;
LazyGrid<1024> g_iq2s;

[[noreturn]] void unsupported(GgmlType type) {
    fatal("dequant: unsupported ggml_type " + std::to_string(type));
}

std::vector<float> allocate(std::size_t count) {
    // The byte count is formed through checked_mul before the vector is built; bad_alloc and
    // length_error both end in the same fatal message.
    checked_mul(count, sizeof(float));
    try {
        return std::vector<float>(count);
    } catch (const std::bad_alloc&) {
        fatal("dequant: cannot allocate " + std::to_string(count) + " f32 values");
    } catch (const std::length_error&) {
        fatal("dequant: cannot allocate " + std::to_string(count) + " f32 values");
    }
}

// Q5_1 is decoded block by block on the pool. Output pieces of 32 values and
// data pieces of 24 bytes (a short final piece counts) are paired in order;
// blocks without a data piece stay zero, a short paired piece stops.
std::vector<float> dequantize_q5_1(std::span<const std::uint8_t> data, std::uint64_t n) {
    const std::size_t blocks = static_cast<std::size_t>(n / 32);
    std::vector<float> y = allocate(checked_mul(blocks, 32));
    // Pieces round up, so a final piece shorter than 24 bytes still counts: 50 bytes make 3
    // pieces.
    const std::size_t pieces = data.size() / 24 + (data.size() % 24 != 0 ? 1 : 0);
    const std::size_t pairs = blocks < pieces ? blocks : pieces;
    // Only the last paired piece can be short. With n = 128 (4 blocks) and 50 bytes, 3 pairs need
    // 72 bytes, so the stop names block 2, which has 2 bytes. With 48 bytes, 2 pairs fit and
    // blocks 2 and 3 stay zero.
    if (pairs > 0 && pairs * 24 > data.size())
        fatal("dequant: Q5_1 block " + std::to_string(pairs - 1) + " needs 24 bytes, data has " +
              std::to_string(data.size() - (pairs - 1) * 24));
    const std::uint8_t* p = data.data();
    float* out = y.data();
    // Each block writes its own 32 outputs, so the ranges handed to workers never overlap.
    parallel_for(pairs, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) dq::decode_q5_1(p + 24 * k, out + 32 * k);
    });
    return y;
}

}  // namespace

std::span<const std::uint64_t> iq2_grid(GgmlType type) {
    switch (type) {
        case ggml::IQ2_XXS: return g_iq2xxs.get(iq_data::iq2xxs_grid);
        case ggml::IQ2_XS: return g_iq2xs.get(iq_data::iq2xs_grid);
        case ggml::IQ2_S: return g_iq2s.get(iq_data::iq2s_grid);
        // fatal does not return, so the switch needs no return after it.
        default: fatal("iq2_grid: ggml_type " + std::to_string(type) + " has no IQ2 grid");
    }
}

// Requests each grid once so that all three tables are filled before any consumer reads them.
void iq2_grid_init() {
    iq2_grid(ggml::IQ2_XXS);
    iq2_grid(ggml::IQ2_XS);
    iq2_grid(ggml::IQ2_S);
}

std::span<const std::uint32_t> iq3s_grid() { return iq_data::iq3s_grid; }
std::span<const std::uint8_t> ksigns_iq2xs() { return kSigns; }
std::span<const std::int8_t> iq4nl_levels() { return kIq4nlLevels; }

namespace detail {
std::size_t iq2_grid_builds(GgmlType type) {
    switch (type) {
        case ggml::IQ2_XXS: return g_iq2xxs.builds.load();
        case ggml::IQ2_XS: return g_iq2xs.builds.load();
        case ggml::IQ2_S: return g_iq2s.builds.load();
        default: return 0;
    }
}
}  // namespace detail

std::vector<float> dequantize(std::span<const std::uint8_t> data, GgmlType type, std::uint64_t n) {
    const GgmlBlockLayout layout = ggml_block_layout(type);
    if (layout.elements == 0) unsupported(type);
    const TypeTraits& traits = type_traits(type);
    if (traits.iq2_grid) iq2_grid(type);  // the table exists after any call for the type
    // Q5_1 leaves before the general size check, so short data zero-fills or stops as described
    // above instead of failing here.
    if (type == ggml::Q5_1) return dequantize_q5_1(data, n);
    const std::uint64_t blocks = n / layout.elements;
    std::uint64_t need;
    // The product can overflow for a huge n; the overflow is treated like data that is too short.
    if (__builtin_mul_overflow(blocks, static_cast<std::uint64_t>(layout.bytes), &need) ||
        need > data.size()) {
        // The first block (or element) that lies past the end of the data.
        const std::uint64_t first_missing = data.size() / layout.bytes;
        // With 34-byte blocks and 100 data bytes, blocks 0 and 1 fit, so the message names block
        // 2.
        fatal("dequant: ggml_type " + std::to_string(type) + " block " +
              std::to_string(first_missing) + " lies past the end of " +
              std::to_string(data.size()) + " data bytes");
    }
    // A trailing partial block is dropped: blocks holds floor(n / elements) whole blocks.
    std::vector<float> y = allocate(checked_mul(static_cast<std::size_t>(blocks), layout.elements));
    traits.decode(data.data(), static_cast<std::size_t>(blocks), y.data());
    return y;
}

void dequantize_blocks(std::span<const std::uint8_t> data, GgmlType type, std::size_t blocks,
                       float* out) {
    const GgmlBlockLayout layout = ggml_block_layout(type);
    if (layout.elements == 0) unsupported(type);
    // No output size is known here; out must already hold blocks times the layout's element count.
    if (checked_mul(blocks, layout.bytes) > data.size())
        fatal("dequant: " + std::to_string(blocks) + " blocks of ggml_type " + std::to_string(type) +
              " lie past the end of " + std::to_string(data.size()) + " data bytes");
    type_traits(type).decode(data.data(), blocks, out);
}

}  // namespace velmor
