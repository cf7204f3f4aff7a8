/*
 * Builds, at compile time, a 32-entry table indexed by ggml type id. Each supported type's entry
 * holds its baseline block decoder, an optional scalar row kernel and its AVX2 kernels; unset
 * entries keep decode == nullptr, which marks the type as unsupported. A static_assert checks that
 * the table covers the same ids as ggml_type_supported. find_type_traits and type_traits are the
 * lookups: they return the entry, or else nullptr or the fatal stop.
 */
#include "tensor/type_traits.h"

#include <array>
#include <string>
#include <type_traits>

#include "core/error.h"
#include "core/half.h"
#include "core/mapped_file.h"
#include "tensor/dequant.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"

namespace velmor {

namespace {

// ---- baseline decoders of whole blocks

void decode_f32(const std::uint8_t* p, std::size_t n, float* y) {
    // For the plain float types n counts elements, not blocks, so element i starts 4 * i bytes in,
    // read little-endian.
    for (std::size_t i = 0; i < n; ++i) y[i] = load_le<float>(p + 4 * i);
}
void decode_f16(const std::uint8_t* p, std::size_t n, float* y) {
    for (std::size_t i = 0; i < n; ++i) y[i] = half_to_f32(load_le<std::uint16_t>(p + 2 * i));
}
void decode_bf16(const std::uint8_t* p, std::size_t n, float* y) {
    for (std::size_t i = 0; i < n; ++i) y[i] = bf16_to_f32(load_le<std::uint16_t>(p + 2 * i));
}

// Blocks of B elements and S bytes, one after another.
template <std::size_t B, std::size_t S, class Decode>
void run(const std::uint8_t* p, std::size_t blocks, float* y, Decode&& decode) {
    // Block k reads S bytes at p + S * k and writes B floats at y + B * k. For example, with Q8_0
    // (32, 34), block 3 reads from byte 102 and fills y[96..128).
    for (std::size_t k = 0; k < blocks; ++k) decode(p + S * k, y + B * k);
}

// Here n is a block count, and each wrapper fixes the block's element count and byte size for its
// type.
void decode_q5_0(const std::uint8_t* p, std::size_t n, float* y) { run<32, 22>(p, n, y, dq::decode_q5_0); }
void decode_q5_1(const std::uint8_t* p, std::size_t n, float* y) { run<32, 24>(p, n, y, dq::decode_q5_1); }
void decode_q8_0(const std::uint8_t* p, std::size_t n, float* y) { run<32, 34>(p, n, y, dq::decode_q8_0); }
void decode_iq4_nl(const std::uint8_t* p, std::size_t n, float* y) {
    // The level table is fetched once per call and captured by value, so the per-block lambda only
    // passes the pointer on.
    const std::int8_t* levels = iq4nl_levels().data();
    run<32, 18>(p, n, y, [levels](const std::uint8_t* b, float* o) { dq::decode_iq4_nl(b, o, levels); });
}
void decode_q2_k(const std::uint8_t* p, std::size_t n, float* y) { run<256, 84>(p, n, y, dq::decode_q2_k); }
void decode_q4_k(const std::uint8_t* p, std::size_t n, float* y) { run<256, 144>(p, n, y, dq::decode_q4_k); }
void decode_q5_k(const std::uint8_t* p, std::size_t n, float* y) { run<256, 176>(p, n, y, dq::decode_q5_k); }
void decode_q6_k(const std::uint8_t* p, std::size_t n, float* y) { run<256, 210>(p, n, y, dq::decode_q6_k); }
void decode_iq2_xxs(const std::uint8_t* p, std::size_t n, float* y) {
    // The grid and sign tables are fetched once and captured by value, as with IQ4_NL above.
    const std::uint64_t* grid = iq2_grid(ggml::IQ2_XXS).data();
    const std::uint8_t* signs = ksigns_iq2xs().data();
    run<256, 66>(p, n, y, [grid, signs](const std::uint8_t* b, float* o) { dq::decode_iq2_xxs(b, o, grid, signs); });
}
void decode_iq2_xs(const std::uint8_t* p, std::size_t n, float* y) {
    const std::uint64_t* grid = iq2_grid(ggml::IQ2_XS).data();
    const std::uint8_t* signs = ksigns_iq2xs().data();
    run<256, 74>(p, n, y, [grid, signs](const std::uint8_t* b, float* o) { dq::decode_iq2_xs(b, o, grid, signs); });
}
void decode_iq2_s(const std::uint8_t* p, std::size_t n, float* y) {
    const std::uint64_t* grid = iq2_grid(ggml::IQ2_S).data();
    run<256, 82>(p, n, y, [grid](const std::uint8_t* b, float* o) { dq::decode_iq2_s(b, o, grid); });
}
void decode_iq3_s(const std::uint8_t* p, std::size_t n, float* y) {
    const std::uint32_t* grid = iq3s_grid().data();
    run<256, 110>(p, n, y, [grid](const std::uint8_t* b, float* o) { dq::decode_iq3_s(b, o, grid); });
}

// ---- the AVX2 builds' block decoders, as whole-block runs

void avx2_decode_q4_k_blocks(const std::uint8_t* p, std::size_t n, float* y) {
    // The AVX2 decoder takes one block at a time; this loop gives it the whole-block BlockDecodeFn
    // shape with Q4_K's strides (144 bytes in, 256 floats out).
    for (std::size_t k = 0; k < n; ++k) qk::avx2_decode_q4_k(p + 144 * k, y + 256 * k);
}
void avx2_decode_q6_k_blocks(const std::uint8_t* p, std::size_t n, float* y) {
    for (std::size_t k = 0; k < n; ++k) qk::avx2_decode_q6_k(p + 210 * k, y + 256 * k);
}

// Ids from 0 to 31 can have an entry; table_matches_layouts checks that every supported id is
// below this.
constexpr std::size_t kTableSize = 32;

// Entries left untouched keep their defaults, so decode stays nullptr and the id counts as
// unsupported.
constexpr std::array<TypeTraits, kTableSize> build_table() {
    std::array<TypeTraits, kTableSize> t{};
    // Every supported type decodes and has an AVX2 kernel for eight rows.
    // The kernel comes as a function reference, so it cannot be null.
    const auto plain = [&](GgmlType type, BlockDecodeFn decode,
                           std::remove_pointer_t<MatvecRowsFn>& rows8) -> TypeTraits& {
        // Indexed directly by id, so every type registered here must be below kTableSize.
        TypeTraits& e = t[type];
        e.type = type;
        e.decode = decode;
        e.avx2_rows8 = rows8;
        // Until a wider kernel is set, the 8-row kernel also serves as the widest group, matching
        // the default avx2_group_rows of 8.
        e.avx2_group = rows8;
        return e;
    };
    // The types with a baseline row kernel of their own.
    const auto with_row = [&](GgmlType type, BlockDecodeFn decode, MatvecRowFn row,
                              std::remove_pointer_t<MatvecRowsFn>& rows8) -> TypeTraits& {
        TypeTraits& e = plain(type, decode, rows8);
        e.row = row;
        return e;
    };

    with_row(ggml::F32, decode_f32, qk::scalar_row_f32, qk::avx2_rows8_f32);
    with_row(ggml::BF16, decode_bf16, qk::scalar_row_bf16, qk::avx2_rows8_bf16);
    with_row(ggml::Q5_1, decode_q5_1, qk::scalar_row_q5_1, qk::avx2_rows8_q5_1);
    {
        // IQ4_NL has a wider group kernel but no avx2_groups, so a run of groups calls avx2_group
        // once per group.
        TypeTraits& e = with_row(ggml::IQ4_NL, decode_iq4_nl, qk::scalar_row_iq4_nl, qk::avx2_rows8_iq4_nl);
        e.avx2_group = qk::avx2_group_iq4_nl;
        e.avx2_group_rows = 8 * qk::kAvx2WideIq4Nl;
        e.avx2_tokens = qk::avx2_tokens_iq4_nl;
        e.avx2_decode = qk::avx2_decode_iq4_nl;
    }
    {
        // Q4_K's row kernel reads MatvecRows::xsum32, and its AVX2 products take x prepared by
        // q4k_prepare_x.
        TypeTraits& e = with_row(ggml::Q4_K, decode_q4_k, qk::scalar_row_q4_k, qk::avx2_rows8_q4_k);
        e.avx2_group = qk::avx2_group_q4_k;
        e.avx2_group_rows = 8 * qk::kAvx2WideQ4;
        e.avx2_groups = qk::avx2_groups_q4_k;
        e.row_needs_xsum32 = true;
        e.avx2_input = PreparedInput::Q4K;
        e.matmul_k_blocks = true;
        e.avx2_decode = avx2_decode_q4_k_blocks;
        e.avx2_tokens = qk::avx2_tokens_q4_k;
        e.avx2_tokens_groups = qk::avx2_tokens_groups_q4_k;
    }
    {
        // Q6_K is set up like Q4_K, except that its row kernel needs no xsum32 and its x is
        // prepared by prepare_x_scaled24.
        TypeTraits& e = with_row(ggml::Q6_K, decode_q6_k, qk::scalar_row_q6_k, qk::avx2_rows8_q6_k);
        e.avx2_group = qk::avx2_group_q6_k;
        e.avx2_group_rows = 8 * qk::kAvx2WideQ6;
        e.avx2_groups = qk::avx2_groups_q6_k;
        e.avx2_input = PreparedInput::Scaled24;
        e.matmul_k_blocks = true;
        e.avx2_decode = avx2_decode_q6_k_blocks;
        e.avx2_tokens = qk::avx2_tokens_q6_k;
        e.avx2_tokens_groups = qk::avx2_tokens_groups_q6_k;
    }
    {
        // Q8_0 is made with plain, so it has no row kernel and the baseline build takes the
        // generic path; its AVX2 build still uses Scaled24 input.
        TypeTraits& e = plain(ggml::Q8_0, decode_q8_0, qk::avx2_rows8_q8_0);
        e.avx2_group = qk::avx2_group_q8_0;
        e.avx2_group_rows = 8 * qk::kAvx2WideQ8;
        e.avx2_groups = qk::avx2_groups_q8_0;
        e.avx2_input = PreparedInput::Scaled24;
        e.avx2_decode = qk::avx2_decode_q8_0;
        e.avx2_tokens = qk::avx2_tokens_q8_0;
        e.avx2_tokens_groups = qk::avx2_tokens_groups_q8_0;
    }
    // The AVX2 kernels of a type beyond its 8-row one: several vectors, the
    // matrix product's row decoder, and (groups != 0) a kernel of several
    // 8-row groups. The count decides, not the pointer: a function pointer
    // compared with null is no constant expression under the sanitizers.
    const auto avx2_more = [&](TypeTraits& e, MatvecTokensFn tokens, BlockDecodeFn avx2_decode,
                               MatvecRowsFn group = nullptr, std::size_t groups = 0) -> TypeTraits& {
        e.avx2_tokens = tokens;
        e.avx2_decode = avx2_decode;
        // With groups == 0, avx2_group keeps the 8-row kernel set by plain, and avx2_group_rows
        // keeps its default of 8.
        if (groups != 0) {
            e.avx2_group = group;
            e.avx2_group_rows = 8 * groups;
        }
        return e;
    };
    // BF16 and Q5_1 were already set up by with_row above; this only adds their multi-vector
    // kernel and AVX2 decoder.
    avx2_more(t[ggml::BF16], qk::avx2_tokens_bf16, qk::avx2_decode_bf16);
    avx2_more(t[ggml::Q5_1], qk::avx2_tokens_q5_1, qk::avx2_decode_q5_1);
    // Types without a baseline row kernel, whose AVX2 kernels keep the
    // generic order (the whole-matrix decode dotted from -0.0).
    avx2_more(plain(ggml::F16, decode_f16, qk::avx2_rows8_f16), qk::avx2_tokens_f16, qk::avx2_decode_f16);
    // Only Q5_0 among these gets a wider group: 8 * kAvx2WideQ5_0 rows per call to
    // avx2_group_q5_0.
    avx2_more(plain(ggml::Q5_0, decode_q5_0, qk::avx2_rows8_q5_0), qk::avx2_tokens_q5_0, qk::avx2_decode_q5_0,
              qk::avx2_group_q5_0, qk::kAvx2WideQ5_0);
    avx2_more(plain(ggml::Q2_K, decode_q2_k, qk::avx2_rows8_q2_k), qk::avx2_tokens_q2_k, qk::avx2_decode_q2_k);
    avx2_more(plain(ggml::Q5_K, decode_q5_k, qk::avx2_rows8_q5_k), qk::avx2_tokens_q5_k, qk::avx2_decode_q5_k);
    // avx2_more returns the entry, so the flag is set on the same table row; it records that the
    // decoder reads iq2_grid(type).
    avx2_more(plain(ggml::IQ2_XXS, decode_iq2_xxs, qk::avx2_rows8_iq2_xxs), qk::avx2_tokens_iq2_xxs,
              qk::avx2_decode_iq2_xxs)
        .iq2_grid = true;
    avx2_more(plain(ggml::IQ2_XS, decode_iq2_xs, qk::avx2_rows8_iq2_xs), qk::avx2_tokens_iq2_xs,
              qk::avx2_decode_iq2_xs)
        .iq2_grid = true;
    avx2_more(plain(ggml::IQ2_S, decode_iq2_s, qk::avx2_rows8_iq2_s), qk::avx2_tokens_iq2_s, qk::avx2_decode_iq2_s)
        .iq2_grid = true;
    avx2_more(plain(ggml::IQ3_S, decode_iq3_s, qk::avx2_rows8_iq3_s), qk::avx2_tokens_iq3_s, qk::avx2_decode_iq3_s);
    return t;
}

// constexpr, so the whole table is built during compilation and no code runs to fill it at
// startup.
constexpr std::array<TypeTraits, kTableSize> kTable = build_table();

// The table and the file format's block layouts name the same types. (Each
// entry's 8-row kernel is a reference when the entry is made: no null check
// here, where an external function's address compared with null is no
// constant expression under the sanitizers.)
constexpr bool table_matches_layouts() {
    // Each id is checked in both directions. A decoder for an id without a supported layout fails
    // the build, and so does a supported layout without an entry.
    for (GgmlType type = 0; type < 256; ++type) {
        const bool in_table = type < kTableSize && kTable[type].decode != nullptr;
        if (in_table != ggml_type_supported(type)) return false;
    }
    return true;
}
static_assert(table_matches_layouts());

}  // namespace

const TypeTraits* find_type_traits(GgmlType type) {
    // The bounds check comes before the index, so ids of 32 and above never read past the table.
    if (type >= kTableSize || kTable[type].decode == nullptr) return nullptr;
    return &kTable[type];
}

const TypeTraits& type_traits(GgmlType type) {
    const TypeTraits* t = find_type_traits(type);
    // The id is shown in decimal, for example "dequant: unsupported ggml_type 40".
    if (!t) fatal("dequant: unsupported ggml_type " + std::to_string(type));
    return *t;
}

}  // namespace velmor
