// Several vectors against one quantised matrix: the token loop's projections
// over a run of tokens. Each vector is prepared once for the whole matrix
// (the forms the one-vector AVX2 kernels read), the vectors are interleaved
// in passes of up to eight, and each group of eight weight rows is decoded
// once per pass.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "tensor/kernel_variant.h"
#include "tensor/quant_kernels.h"
#include "tensor/quant_matvec.h"
#include "tensor/type_traits.h"

namespace velmor {

namespace {

struct Pass {
    std::size_t first = 0;  // first vector
    std::size_t count = 0;  // 1, 2, 4 or 8 vectors
    bool prepared = false;
};

// Passes of eight, then the rest as four, two and one.
std::vector<Pass> plan_passes(std::size_t n) {
    std::vector<Pass> passes;
    std::size_t t = 0;
    for (std::size_t c = qk::kTokensPerPass; c >= 1; c /= 2)
        for (; n - t >= c; t += c) passes.push_back({t, c, false});
    return passes;
}

// The vectors of `p` interleaved into xi (element k of vector t at
// xi[k * count + t]), prepared for the kernel when every vector's
// preparation is exact, and their 32-value sums (Q4_K) into xsum.
void prepare_pass(Pass& p, const float* xs, std::size_t in, PreparedInput how, bool sums, float* xi, float* xsum,
                  std::vector<float>& scratch) {
    const std::size_t c = p.count;
    bool exact = how != PreparedInput::Plain;
    scratch.resize(in);
    for (std::size_t t = 0; t < c && exact; ++t) {
        const float* x = xs + (p.first + t) * in;
        exact = how == PreparedInput::Q4K ? qk::q4k_prepare_x(x, in, scratch.data())
                                          : qk::prepare_x_scaled24(x, in, scratch.data());
        for (std::size_t k = 0; k < in; ++k) xi[k * c + t] = scratch[k];
    }
    p.prepared = exact;
    if (!exact)
        for (std::size_t t = 0; t < c; ++t) {
            const float* x = xs + (p.first + t) * in;
            for (std::size_t k = 0; k < in; ++k) xi[k * c + t] = x[k];
        }
    if (!sums) return;
    for (std::size_t t = 0; t < c; ++t) {
        const float* x = xs + (p.first + t) * in;
        for (std::size_t j = 0; j < in / 32; ++j) {
            float s = 0.0f;
            for (int l = 0; l < 32; ++l) s = s + x[32 * j + l];
            xsum[j * c + t] = s;
        }
    }
}

}  // namespace

bool quant_matvec_tokens(std::span<const float> xs, std::uint64_t n64, std::span<const std::uint8_t> w,
                         GgmlType type, std::uint64_t in64, std::uint64_t out64, std::span<float> ys) {
    if (n64 < 2 || !vector_kernels_active()) return false;
    const TypeTraits* traits = find_type_traits(type);
    if (!traits || !traits->avx2_tokens) return false;
    const GgmlBlockLayout lay = ggml_block_layout(type);
    const std::size_t n = static_cast<std::size_t>(n64), in = static_cast<std::size_t>(in64),
                      out = static_cast<std::size_t>(out64);
    if (in == 0 || in % lay.elements != 0 || out < 8) return false;
    std::size_t x_need = 0, y_need = 0, w_need = 0;
    const std::size_t row_bytes = in / lay.elements * lay.bytes;
    if (__builtin_mul_overflow(n, in, &x_need) || __builtin_mul_overflow(n, out, &y_need) ||
        __builtin_mul_overflow(row_bytes, out, &w_need))
        return false;
    // Anything short is reported by the one-vector path.
    if (xs.size() < x_need || ys.size() < y_need || w.size() < w_need) return false;

    std::vector<Pass> passes = plan_passes(n);
    const bool sums = traits->row_needs_xsum32;
    // Every element is written before it is read: no zero fill of what can
    // be tens of megabytes per projection.
    const std::unique_ptr<float[]> xi(new float[x_need]);
    const std::unique_ptr<float[]> xsum(new float[sums ? n * (in / 32) : 0]);
    parallel_for(passes.size(), 1, [&](std::size_t b, std::size_t e) {
        std::vector<float> scratch;
        for (std::size_t i = b; i < e; ++i)
            prepare_pass(passes[i], xs.data(), in, traits->avx2_input, sums, xi.get() + passes[i].first * in,
                         sums ? xsum.get() + passes[i].first * (in / 32) : nullptr, scratch);
    });

    // A block of rows of about 192 KiB stays in a core's L2 while a chunk of
    // passes runs over it; smaller blocks when the pool would get too few.
    // Tasks are (row block, chunk of passes) pairs, so that a long run of
    // tokens gives the pool many small tasks (it balances better on a busy
    // machine), while consecutive tasks share a row block.
    constexpr std::size_t kBlockBytes = 192 * 1024;
    constexpr std::size_t kPassesPerTask = 4;
    const std::size_t groups = out / 8;
    const std::size_t threads = std::max<std::size_t>(1, pool_threads());
    const std::size_t spread = (groups + 2 * threads - 1) / (2 * threads);
    const std::size_t block = std::max<std::size_t>(1, std::min(kBlockBytes / (8 * row_bytes), spread));
    const std::size_t blocks = (groups + block - 1) / block;
    const std::size_t chunks = (passes.size() + kPassesPerTask - 1) / kPassesPerTask;
    parallel_for(blocks * chunks, 1, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const std::size_t b = i / chunks, c = i % chunks;
            const std::size_t g0 = b * block, g1 = std::min(groups, g0 + block);
            const std::size_t p1 = std::min(passes.size(), (c + 1) * kPassesPerTask);
            for (std::size_t pi = c * kPassesPerTask; pi < p1; ++pi) {
                const Pass& p = passes[pi];
                qk::MatvecTokens m;
                m.w = w.data();
                m.row_bytes = row_bytes;
                m.in = in;
                m.count = p.count;
                m.x = xi.get() + p.first * in;
                m.prepared = p.prepared;
                m.xsum32 = sums ? xsum.get() + p.first * (in / 32) : nullptr;
                m.out = ys.data() + p.first * out;
                m.out_stride = out;
                if (traits->avx2_tokens_groups)
                    traits->avx2_tokens_groups(m, 8 * g0, g1 - g0);
                else
                    for (std::size_t g = g0; g < g1; ++g) traits->avx2_tokens(m, 8 * g);
            }
        }
    });

    // The last rows of a matrix whose row count is not a multiple of eight
    // take the one-vector path, as they would alone.
    const std::size_t done = groups * 8;
    if (done < out) {
        const std::size_t rest = out - done;
        std::vector<float> tmp(rest);
        const auto tail = w.subspan(done * row_bytes, rest * row_bytes);
        for (std::size_t t = 0; t < n; ++t) {
            quant_matvec_into(xs.subspan(t * in, in), tail, type, in, rest, tmp);
            std::copy(tmp.begin(), tmp.end(), ys.begin() + static_cast<std::ptrdiff_t>(t * out + done));
        }
    }
    return true;
}

}  // namespace velmor
