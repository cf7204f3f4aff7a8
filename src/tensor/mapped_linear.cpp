// Computations read straight from mapped SafeTensors weights: the linear
// layer of the image encoders and the CLIP input embedding.
#include "tensor/mapped_linear.h"

#include <immintrin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/parallel.h"
#include "tensor/kernel_variant.h"
#include "tensor/ops_kernel.h"

namespace velmor {

namespace {

// x is regrouped into blocks of 8 rows, each block stored input-major
// (block b, input i, lane l at (b * k + i) * 8 + l), so that eight outputs of
// the same weight row accumulate side by side from one contiguous stream.
// Each output still sums bias + x[r][0]*w[0] + x[r][1]*w[1] + ... in index
// order with every product rounded, so the vector kernel and its scalar twin
// give the same bits, and the result does not depend on the blocking.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kRowsPerTask = 4;  // weight rows sharing one pass over a block

// Weight row j (k elements) as f32: F16 and BF16 through the weight widening
// shared with the packed kernels (the same values as the element conversion).
void convert_row(const SafeTensorView& w, std::size_t j, std::size_t k, float* out) {
    const std::uint8_t* p = w.data.data() + j * k * dtype_size(w.dtype);
    switch (w.dtype) {
        case Dtype::F32:
            for (std::size_t i = 0; i < k; ++i) out[i] = load_le<float>(p + 4 * i);
            return;
        case Dtype::F16:
        case Dtype::BF16: {
            kernel::WeightSource src;
            src.kind = w.dtype == Dtype::F16 ? kernel::WeightSource::Kind::F16 : kernel::WeightSource::Kind::BF16;
            src.bytes = p;
            src.read(0, k, out);
            return;
        }
        case Dtype::I64:
            for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<float>(load_le<std::int64_t>(p + 8 * i));
            return;
    }
}

// acc[jj][l] = bias[jj] + sum_i block[i][l] * w[jj][i], for jj below nj.
void linear_block_scalar(const float* block, std::size_t k, const float* const* w, const float* bias, std::size_t nj,
                         float (*acc)[kLanes]) {
    for (std::size_t jj = 0; jj < nj; ++jj) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            float sum = bias[jj];
            for (std::size_t i = 0; i < k; ++i) {
                const float product = block[i * kLanes + l] * w[jj][i];
                sum = sum + product;
            }
            acc[jj][l] = sum;
        }
    }
}

__attribute__((target("avx2"))) void linear_block_avx2(const float* block, std::size_t k, const float* const* w,
                                                        const float* bias, std::size_t nj, float (*acc)[kLanes]) {
    if (nj == kRowsPerTask) {
        __m256 a0 = _mm256_set1_ps(bias[0]), a1 = _mm256_set1_ps(bias[1]);
        __m256 a2 = _mm256_set1_ps(bias[2]), a3 = _mm256_set1_ps(bias[3]);
        for (std::size_t i = 0; i < k; ++i) {
            const __m256 xv = _mm256_loadu_ps(block + i * kLanes);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(xv, _mm256_set1_ps(w[0][i])));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(xv, _mm256_set1_ps(w[1][i])));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(xv, _mm256_set1_ps(w[2][i])));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(xv, _mm256_set1_ps(w[3][i])));
        }
        _mm256_storeu_ps(acc[0], a0);
        _mm256_storeu_ps(acc[1], a1);
        _mm256_storeu_ps(acc[2], a2);
        _mm256_storeu_ps(acc[3], a3);
        return;
    }
    for (std::size_t jj = 0; jj < nj; ++jj) {
        __m256 a = _mm256_set1_ps(bias[jj]);
        for (std::size_t i = 0; i < k; ++i) {
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(block + i * kLanes), _mm256_set1_ps(w[jj][i])));
        }
        _mm256_storeu_ps(acc[jj], a);
    }
}

// Two blocks against the same four weight rows: eight independent sums keep
// both add units busy across the add latency, and each broadcast weight
// serves sixteen rows of x. Every sum keeps its own order, as above.
__attribute__((target("avx2"))) void linear_block_pair_avx2(const float* block0, const float* block1, std::size_t k,
                                                             const float* const* w, const float* bias,
                                                             float (*acc0)[kLanes], float (*acc1)[kLanes]) {
    __m256 a0 = _mm256_set1_ps(bias[0]), a1 = _mm256_set1_ps(bias[1]);
    __m256 a2 = _mm256_set1_ps(bias[2]), a3 = _mm256_set1_ps(bias[3]);
    __m256 c0 = a0, c1 = a1, c2 = a2, c3 = a3;
    for (std::size_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_loadu_ps(block0 + i * kLanes);
        const __m256 yv = _mm256_loadu_ps(block1 + i * kLanes);
        const __m256 w0 = _mm256_set1_ps(w[0][i]), w1 = _mm256_set1_ps(w[1][i]);
        const __m256 w2 = _mm256_set1_ps(w[2][i]), w3 = _mm256_set1_ps(w[3][i]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(xv, w0));
        c0 = _mm256_add_ps(c0, _mm256_mul_ps(yv, w0));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(xv, w1));
        c1 = _mm256_add_ps(c1, _mm256_mul_ps(yv, w1));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(xv, w2));
        c2 = _mm256_add_ps(c2, _mm256_mul_ps(yv, w2));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(xv, w3));
        c3 = _mm256_add_ps(c3, _mm256_mul_ps(yv, w3));
    }
    _mm256_storeu_ps(acc0[0], a0);
    _mm256_storeu_ps(acc0[1], a1);
    _mm256_storeu_ps(acc0[2], a2);
    _mm256_storeu_ps(acc0[3], a3);
    _mm256_storeu_ps(acc1[0], c0);
    _mm256_storeu_ps(acc1[1], c1);
    _mm256_storeu_ps(acc1[2], c2);
    _mm256_storeu_ps(acc1[3], c3);
}

// The product without its size checks, with the kernel chosen once.
void linear_rows(std::span<const float> x, std::size_t rows, std::size_t k, const SafeTensorView& w,
                 const SafeTensorView& b, std::size_t m, std::span<float> y, bool vector_kernel) {
    const std::size_t blocks = (rows + kLanes - 1) / kLanes;
    std::vector<float> packed(checked_mul(checked_mul(blocks, k), kLanes), 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t base = (r / kLanes) * k * kLanes + r % kLanes;
        for (std::size_t i = 0; i < k; ++i) packed[base + i * kLanes] = x[r * k + i];
    }
    const std::size_t groups = (m + kRowsPerTask - 1) / kRowsPerTask;
    parallel_for(groups, 1, [&](std::size_t gb, std::size_t ge) {
        kernel::Scratch wrows_store(kRowsPerTask * k);  // per thread: the task's widened weight rows
        float* const wrows = wrows_store.data();
        for (std::size_t g = gb; g < ge; ++g) {
            const std::size_t j0 = g * kRowsPerTask;
            const std::size_t nj = std::min(kRowsPerTask, m - j0);
            const float* wp[kRowsPerTask];
            float bias[kRowsPerTask];
            for (std::size_t jj = 0; jj < nj; ++jj) {
                convert_row(w, j0 + jj, k, wrows + jj * k);
                wp[jj] = wrows + jj * k;
                bias[jj] = safetensors_element_to_f32(b, j0 + jj);
            }
            auto store = [&](std::size_t blk, const float (*acc)[kLanes]) {
                const std::size_t r0 = blk * kLanes;
                const std::size_t nr = std::min(kLanes, rows - r0);
                for (std::size_t jj = 0; jj < nj; ++jj) {
                    for (std::size_t l = 0; l < nr; ++l) y[(r0 + l) * m + j0 + jj] = acc[jj][l];
                }
            };
            for (std::size_t blk = 0; blk < blocks;) {
                const float* block = packed.data() + blk * k * kLanes;
                if (vector_kernel && nj == kRowsPerTask && blk + 1 < blocks) {
                    float acc0[kRowsPerTask][kLanes], acc1[kRowsPerTask][kLanes];
                    linear_block_pair_avx2(block, block + k * kLanes, k, wp, bias, acc0, acc1);
                    store(blk, acc0);
                    store(blk + 1, acc1);
                    blk += 2;
                    continue;
                }
                float acc[kRowsPerTask][kLanes];
                if (vector_kernel) {
                    linear_block_avx2(block, k, wp, bias, nj, acc);
                } else {
                    linear_block_scalar(block, k, wp, bias, nj, acc);
                }
                store(blk, acc);
                ++blk;
            }
        }
    });
}

}  // namespace

void mapped_linear_rows(std::span<const float> x, std::size_t rows, std::size_t k, const SafeTensorView& w,
                        const SafeTensorView& b, std::size_t m, std::span<float> y) {
    if (x.size() != checked_mul(rows, k)) fatal("mapped_linear_rows: input holds " + std::to_string(x.size()) +
                                                " values, expected " + std::to_string(rows * k));
    if (w.element_count() != checked_mul(m, k)) {
        fatal("mapped_linear_rows: weight holds " + std::to_string(w.element_count()) + " elements, expected " +
              std::to_string(m * k));
    }
    if (b.element_count() != m) {
        fatal("mapped_linear_rows: bias holds " + std::to_string(b.element_count()) + " elements, expected " +
              std::to_string(m));
    }
    if (y.size() != checked_mul(rows, m)) fatal("mapped_linear_rows: output holds " + std::to_string(y.size()) +
                                                " values, expected " + std::to_string(rows * m));
    if (rows == 0 || m == 0) return;
    linear_rows(x, rows, k, w, b, m, y, vector_kernels_active());
}

Status clip_embedding_row(std::size_t position, std::span<const std::uint32_t> ids, std::size_t h,
                          std::size_t vocab, const SafeTensorView& token_table, const SafeTensorView& position_table,
                          std::span<float> out) {
    check_index(position, ids.size(), "CLIP position");
    const std::uint32_t id = ids[position];
    if (id >= vocab) {
        return fail("CLIP token ID " + std::to_string(id) + " is outside the " + std::to_string(vocab) +
                    "-entry vocabulary");
    }
    if (out.size() < h) fatal("clip_embedding_row: output row holds " + std::to_string(out.size()) + " values, expected " +
                              std::to_string(h));
    const std::uint64_t t0 = checked_mul(id, h), p0 = checked_mul(position, h);
    for (std::size_t k = 0; k < h; ++k) {
        const float t = safetensors_element_to_f32(token_table, t0 + k);
        const float p = safetensors_element_to_f32(position_table, p0 + k);
        out[k] = t + p;
    }
    return {};
}

}  // namespace velmor
