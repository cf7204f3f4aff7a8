#include "tensor/quant_matvec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <string>

#include "core/error.h"
#include "core/mapped_file.h"
#include "core/parallel.h"
#include "tensor/dequant.h"
#include "tensor/dequant_blocks.h"
#include "tensor/quant_kernels.h"
#include "tensor/type_traits.h"

namespace velmor {

namespace {

// The types whose rows decode on the fly inside a row kernel of their own.
bool is_kernel_type(GgmlType t) {
    const TypeTraits* traits = find_type_traits(t);
    return traits && traits->row;
}

float kernel_row(const qk::MatvecRows& m, std::size_t r) {
    const MatvecRowFn row = type_traits(m.type).row;
    if (!row) fatal("quant_matvec: ggml_type " + std::to_string(m.type) + " has no row kernel");
    return row(m, r);
}

// Generic path, one row: the row's elements [r*in, r*in + n) decoded from the
// matrix (as the whole-matrix decode would give them) and dotted from -0.0.
// `scratch` holds at least the blocks that cover the row.
float generic_row(const std::uint8_t* w, std::size_t w_size, GgmlType type, std::size_t in,
                  std::size_t n, const float* x, std::size_t r, std::vector<float>& scratch) {
    const GgmlBlockLayout lay = ggml_block_layout(type);
    const std::size_t first = r * in;
    const std::size_t block0 = first / lay.elements;
    const std::size_t block1 = (first + n + lay.elements - 1) / lay.elements;
    const std::size_t blocks = block1 - block0;
    if (scratch.size() < blocks * lay.elements) scratch.resize(blocks * lay.elements);
    dequantize_blocks(std::span<const std::uint8_t>(w + block0 * lay.bytes, w_size - block0 * lay.bytes),
                      type, blocks, scratch.data());
    const float* row = scratch.data() + (first - block0 * lay.elements);
    float acc = -0.0f;
    for (std::size_t k = 0; k < n; ++k) acc = acc + row[k] * x[k];
    return acc;
}

// The vector as the AVX2 Q4_K, Q6_K and Q8_0 kernels read it, formed once per
// call: on the stack (64 KiB) for rows up to 16384 elements, which covers the
// usual projection widths without an allocation per call.
struct PreparedX {
    alignas(32) std::array<float, 16384> stack;
    std::vector<float> heap;

    void prepare(qk::MatvecRows& m) {
        const PreparedInput how = type_traits(m.type).avx2_input;
        if (how == PreparedInput::Plain) return;
        float* xp = stack.data();
        if (m.n > stack.size()) {
            heap.resize(m.n);
            xp = heap.data();
        }
        const bool exact = how == PreparedInput::Q4K ? qk::q4k_prepare_x(m.x, m.n, xp)
                                                : qk::prepare_x_scaled24(m.x, m.n, xp);
        if (exact) m.x_pre = xp;
    }
};

std::size_t group_grain(std::size_t groups) {
    const std::size_t threads = std::max<std::size_t>(1, pool_threads());
    return std::max<std::size_t>(1, groups / (threads * 8));
}

// Widest groups [gb, ge) of a product of `out` rows with the AVX2 build: the
// whole groups as one run where the type has a kernel for runs (its set-up
// and the wait for each group's first blocks paid once per run), else one
// call per group; the last rows, when they fill no whole group, as 8-row
// groups and then one row at a time with `row(r)`.
template <class RowFn>
void run_groups(const qk::MatvecRows& m, const TypeTraits& traits, std::size_t out, std::size_t gb, std::size_t ge,
                float* result, RowFn&& row) {
    const std::size_t G = traits.avx2_group_rows;
    const std::size_t whole_end = std::min(ge, out / G);
    if (gb < whole_end) {
        if (traits.avx2_groups) {
            traits.avx2_groups(m, G * gb, whole_end - gb, result + G * gb);
        } else {
            for (std::size_t g = gb; g < whole_end; ++g) traits.avx2_group(m, G * g, result + G * g);
        }
    }
    for (std::size_t g = std::max(gb, whole_end); g < ge; ++g) {
        std::size_t r = G * g;
        const std::size_t end = std::min(out, r + G);
        for (; r + 8 <= end; r += 8) traits.avx2_rows8(m, r, result + r);
        for (; r < end; ++r) result[r] = row(r);
    }
}

// Runs rows [0, out): groups of rows with the AVX2 build when it has a
// kernel, else one row at a time with `row(r)`.
template <class RowFn>
void run_rows(const qk::MatvecRows& m, std::size_t out, bool use_avx2, float* result, RowFn&& row) {
    if (!use_avx2) {
        parallel_for(out, std::max<std::size_t>(1, out / (std::max<std::size_t>(1, pool_threads()) * 8)),
                     [&](std::size_t b, std::size_t e) {
                         for (std::size_t r = b; r < e; ++r) result[r] = row(r);
                     });
        return;
    }
    const TypeTraits& traits = type_traits(m.type);
    const std::size_t G = traits.avx2_group_rows;
    const std::size_t groups = (out + G - 1) / G;
    parallel_for(groups, group_grain(groups),
                 [&](std::size_t gb, std::size_t ge) { run_groups(m, traits, out, gb, ge, result, row); });
}

// Fatal stop unless `w` holds every row the product reads: `out` rows of
// whole blocks for the kernel types, the whole matrix's blocks for the
// generic path. An unsupported id stops with the decoder's message.
void check_matrix_size(std::span<const std::uint8_t> w, GgmlType type, std::uint64_t in, std::uint64_t out) {
    const GgmlBlockLayout lay = ggml_block_layout(type);
    if (lay.elements == 0) fatal("dequant: unsupported ggml_type " + std::to_string(type));
    if (out == 0) return;
    if (is_kernel_type(type)) {
        const std::size_t row_bytes = checked_mul(static_cast<std::size_t>(in / lay.elements), lay.bytes);
        if (checked_mul(row_bytes, static_cast<std::size_t>(out)) > w.size())
            fatal("quant_matvec: row " + std::to_string(w.size() / row_bytes) + " of ggml_type " +
                  std::to_string(type) + " lies past the end of the weight data (" + std::to_string(w.size()) +
                  " bytes, " + std::to_string(row_bytes) + " bytes per row)");
        return;
    }
    const std::size_t elements = checked_mul(static_cast<std::size_t>(in), static_cast<std::size_t>(out));
    if (ggml_type_size(type, elements) > w.size())
        fatal("dequant: ggml_type " + std::to_string(type) + " block " + std::to_string(w.size() / lay.bytes) +
              " lies past the end of " + std::to_string(w.size()) + " data bytes");
}

}  // namespace

float dot_f32(std::span<const float> a, std::span<const float> b) {
    if (b.size() < a.size())
        fatal("dot_f32: second operand has " + std::to_string(b.size()) + " values, needs " +
              std::to_string(a.size()));
    float acc = 0.0f;
    for (std::size_t k = 0; k < a.size(); ++k) acc = acc + a[k] * b[k];
    return acc;
}

std::vector<float> quant_matvec(std::span<const float> x, std::span<const std::uint8_t> w,
                                GgmlType type, std::uint64_t in, std::uint64_t out) {
    // The matrix must hold `out` rows before `out` results are allocated.
    check_matrix_size(w, type, in, out);
    std::vector<float> result;
    try {
        result.resize(static_cast<std::size_t>(out));
    } catch (const std::exception&) {
        fatal("quant_matvec: cannot allocate " + std::to_string(out) + " results");
    }
    quant_matvec_into(x, w, type, in, out, result);
    return result;
}

void quant_matvec_into(std::span<const float> x, std::span<const std::uint8_t> w, GgmlType type,
                       std::uint64_t in64, std::uint64_t out64, std::span<float> result) {
    if (result.size() != out64)
        fatal("quant_matvec: result holds " + std::to_string(result.size()) + " values, expected " +
              std::to_string(out64));
    const GgmlBlockLayout lay = ggml_block_layout(type);
    if (lay.elements == 0) fatal("dequant: unsupported ggml_type " + std::to_string(type));
    const std::size_t in = static_cast<std::size_t>(in64);
    const std::size_t out = static_cast<std::size_t>(out64);
    const bool avx2 = active_kernel_variant() == KernelVariant::Avx2;

    qk::MatvecRows m;
    m.w = w.data();
    m.x = x.data();
    m.in = in;
    m.type = type;

    if (is_kernel_type(type)) {
        const std::size_t blocks = in / lay.elements;
        m.row_bytes = checked_mul(blocks, lay.bytes);
        m.n = blocks * lay.elements;
        if (out == 0) return;
        check_matrix_size(w, type, in64, out64);
        if (x.size() < m.n)
            fatal("quant_matvec: vector has " + std::to_string(x.size()) + " values, rows of " +
                  std::to_string(m.n) + " elements need them all");
        // The x-only sums of the Q4_K order are the same for every row: formed
        // once per call (on the stack for rows up to 32768 elements).
        std::array<float, 1024> xsum_stack;
        std::vector<float> xsum_heap;
        if (type_traits(type).row_needs_xsum32) {
            float* xsum = xsum_stack.data();
            if (blocks * 8 > xsum_stack.size()) {
                xsum_heap.resize(blocks * 8);
                xsum = xsum_heap.data();
            }
            for (std::size_t t = 0; t < blocks * 8; ++t) {
                float s = 0.0f;
                for (int l = 0; l < 32; ++l) s = s + x[32 * t + l];
                xsum[t] = s;
            }
            m.xsum32 = xsum;
        }
        PreparedX prepared;
        if (avx2) prepared.prepare(m);
        run_rows(m, out, avx2, result.data(),
                 [&](std::size_t r) { return kernel_row(m, r); });
        return;
    }

    // Generic path: every row is the matching slice of the whole matrix's
    // decode, taken one row at a time inside the row tasks.
    const std::size_t elements = checked_mul(in, out);
    const std::size_t decoded = elements / lay.elements * lay.elements;
    if (type_traits(type).iq2_grid) iq2_grid(type);
    check_matrix_size(w, type, in64, out64);
    if (out == 0) return;
    if (elements > decoded)
        fatal("quant_matvec: row " + std::to_string(decoded / std::max<std::size_t>(in, 1)) +
              " lies past the end of the decoded matrix of " + std::to_string(decoded) + " values");
    m.n = std::min(in, x.size());
    const bool aligned = in % lay.elements == 0;
    if (aligned) m.row_bytes = in / lay.elements * lay.bytes;
    const bool use_avx2 = avx2 && aligned;
    if (!use_avx2) {
        const std::size_t threads = std::max<std::size_t>(1, pool_threads());
        parallel_for(out, std::max<std::size_t>(1, out / (threads * 8)), [&](std::size_t b, std::size_t e) {
            std::vector<float> scratch;
            for (std::size_t r = b; r < e; ++r)
                result[r] = generic_row(w.data(), w.size(), type, in, m.n, m.x, r, scratch);
        });
        return;
    }
    PreparedX prepared;
    prepared.prepare(m);
    run_rows(m, out, true, result.data(), [&](std::size_t r) {
        std::vector<float> scratch;
        return generic_row(w.data(), w.size(), type, in, m.n, m.x, r, scratch);
    });
}

void quant_matvec_multi(std::span<const float> x, std::span<const MatvecJob> jobs) {
    constexpr std::size_t kMaxFused = 3;
    const bool avx2 = active_kernel_variant() == KernelVariant::Avx2;
    // The fused region covers only what the AVX2 8-row kernels compute whole:
    // whole-block rows read from a vector that holds them all, and, for the
    // types whose tail rows would take the generic decode, whole 8-row groups.
    bool fusable = avx2 && jobs.size() >= 2 && jobs.size() <= kMaxFused;
    for (const MatvecJob& j : jobs) {
        if (!fusable) break;
        const GgmlBlockLayout lay = ggml_block_layout(j.type);
        const TypeTraits* traits = find_type_traits(j.type);
        fusable = traits && j.out != 0 && j.in % lay.elements == 0 && x.size() >= j.in &&
                  j.result.size() == j.out && (traits->row || j.out % 8 == 0);
    }
    if (!fusable) {
        for (const MatvecJob& j : jobs) quant_matvec_into(x, j.w, j.type, j.in, j.out, j.result);
        return;
    }

    std::array<qk::MatvecRows, kMaxFused> m{};
    std::array<const TypeTraits*, kMaxFused> traits{};
    std::array<std::size_t, kMaxFused> group_rows{}, first_group{};
    std::array<std::vector<float>, kMaxFused> xsum;
    std::array<PreparedX, kMaxFused> prepared;
    std::size_t total_groups = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const MatvecJob& j = jobs[i];
        check_matrix_size(j.w, j.type, j.in, j.out);
        const GgmlBlockLayout lay = ggml_block_layout(j.type);
        const std::size_t blocks = static_cast<std::size_t>(j.in) / lay.elements;
        qk::MatvecRows& mi = m[i];
        mi.w = j.w.data();
        mi.x = x.data();
        mi.in = static_cast<std::size_t>(j.in);
        mi.type = j.type;
        mi.row_bytes = checked_mul(blocks, lay.bytes);
        mi.n = blocks * lay.elements;
        traits[i] = &type_traits(j.type);
        // The vector's forms depend only on x, the row length and the type's
        // kind of input: products that share them (the Q, K and V or the gate
        // and up projections of one layer) form them once.
        const qk::MatvecRows* same_sums = nullptr;
        const qk::MatvecRows* same_form = nullptr;
        for (std::size_t k = 0; k < i; ++k) {
            if (m[k].n != mi.n) continue;
            if (traits[k]->row_needs_xsum32 && !same_sums) same_sums = &m[k];
            if (traits[k]->avx2_input == traits[i]->avx2_input && !same_form) same_form = &m[k];
        }
        if (traits[i]->row_needs_xsum32) {
            if (same_sums) {
                mi.xsum32 = same_sums->xsum32;
            } else {
                // The same x-only sums quant_matvec_into forms for this type.
                xsum[i].resize(blocks * 8);
                for (std::size_t t = 0; t < blocks * 8; ++t) {
                    float s = 0.0f;
                    for (int l = 0; l < 32; ++l) s = s + x[32 * t + l];
                    xsum[i][t] = s;
                }
                mi.xsum32 = xsum[i].data();
            }
        }
        if (same_form)
            mi.x_pre = same_form->x_pre;
        else
            prepared[i].prepare(mi);
        group_rows[i] = traits[i]->avx2_group_rows;
        first_group[i] = total_groups;
        total_groups = checked_add(total_groups, (static_cast<std::size_t>(j.out) + group_rows[i] - 1) / group_rows[i]);
    }
    const std::size_t count = jobs.size();
    parallel_for(total_groups, group_grain(total_groups), [&](std::size_t gb, std::size_t ge) {
        // The task's groups, product by product.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t first = first_group[i];
            const std::size_t last = i + 1 < count ? first_group[i + 1] : total_groups;
            if (ge <= first || last <= gb) continue;
            const qk::MatvecRows& mi = m[i];
            run_groups(mi, *traits[i], static_cast<std::size_t>(jobs[i].out), std::max(gb, first) - first,
                       std::min(ge, last) - first, jobs[i].result.data(),
                       [&](std::size_t r) { return kernel_row(mi, r); });
        }
    });
}

}  // namespace velmor
