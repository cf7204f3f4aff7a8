/*
 * Computes one row dotted with every column of a row-major matrix, and adds a scaled row into an
 * output, each with an AVX2 path and a scalar path that give the same bits. dot_columns picks the
 * path with vector_kernels_active. The AVX2 path sweeps columns 32 and then 8 at a time, one lane
 * per column, each lane keeping its own sum, and hands any leftover columns to the scalar loop.
 * The scalar loop gathers each column and calls dot_in_form. The summing form is a template
 * parameter, so each vector loop repeats dot_in_form's steps for its form in the same order.
 */
#include "tensor/column_dots.h"

#include <immintrin.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "tensor/kernel_variant.h"

namespace velmor {

namespace {

// Dots of q against 8 x G consecutive columns from column j, each lane one
// column with its own sum, formed exactly as dot_in_form forms it.
template <int G, DotForm F>
__attribute__((target("avx2,fma"))) inline void columns_avx2(const float* q, const float* kT, std::uint64_t n,
                                                             std::uint64_t U, std::uint64_t j, float* s) {
    // acc holds the running sums; part holds the sums of the current chunk of 8 rows.
    __m256 acc[G], part[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    // Rows are taken in chunks of 8 to mirror dot_in_form's FusedChunks8 chains; for Plain and
    // Fused the chunking leaves the sequence of operations unchanged, because part carries acc
    // through.
    for (std::uint64_t c0 = 0; c0 < U; c0 += 8) {
        const std::uint64_t end = std::min<std::uint64_t>(U, c0 + 8);
        // FusedChunks8 starts each chain from +0.0, as dot_in_form does; the other forms continue
        // the same running sum.
        for (int g = 0; g < G; ++g) part[g] = F == DotForm::FusedChunks8 ? _mm256_setzero_ps() : acc[g];
        for (std::uint64_t u = c0; u < end; ++u) {
            // q[u] is broadcast to all lanes, so lane i forms q[u] times column j + 8g + i.
            const __m256 qu = _mm256_set1_ps(q[u]);
            const float* row = kT + u * n + j;
            for (int g = 0; g < G; ++g) {
                const __m256 k = _mm256_loadu_ps(row + 8 * g);
                part[g] = F == DotForm::Plain ? _mm256_add_ps(part[g], _mm256_mul_ps(qu, k))
                                              : _mm256_fmadd_ps(qu, k, part[g]);
            }
        }
        // Only FusedChunks8 adds the chain to the total after each chunk, matching s = s + part in
        // the scalar rule.
        for (int g = 0; g < G; ++g) acc[g] = F == DotForm::FusedChunks8 ? _mm256_add_ps(acc[g], part[g]) : part[g];
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(s + j + 8 * g, acc[g]);
}

// Columns below a multiple of 8 by the scalar rule.
void columns_scalar(const float* q, const float* kT, std::uint64_t n, std::uint64_t U, std::uint64_t from,
                    DotForm form, float* s) {
    // Column j is strided by n in kT, so it is copied into a contiguous buffer for dot_in_form;
    // with U = 0 every s[j] is +0.0.
    std::vector<float> column(U);
    for (std::uint64_t j = from; j < n; ++j) {
        for (std::uint64_t u = 0; u < U; ++u) column[u] = kT[u * n + j];
        s[j] = dot_in_form(q, column.data(), U, form);
    }
}

template <DotForm F>
__attribute__((target("avx2,fma"))) void dot_columns_avx2(const float* q, const float* kT, std::uint64_t n,
                                                          std::uint64_t U, float* s) {
    std::uint64_t j = 0;
    // For n = 45: one group of 32 columns (j = 0), one of 8 (j = 32), then columns 40 to 44 go to
    // the scalar loop.
    for (; j + 32 <= n; j += 32) columns_avx2<4, F>(q, kT, n, U, j, s);
    for (; j + 8 <= n; j += 8) columns_avx2<1, F>(q, kT, n, U, j, s);
    columns_scalar(q, kT, n, U, j, F, s);
}

__attribute__((target("avx2,fma"))) void add_scaled_row_avx2(float* o, const float* v, float p, std::uint64_t U,
                                                             bool fused) {
    const __m256 pv = _mm256_set1_ps(p);
    std::uint64_t u = 0;
    for (; u + 8 <= U; u += 8) {
        const __m256 vv = _mm256_loadu_ps(v + u), ov = _mm256_loadu_ps(o + u);
        // The unfused branch multiplies v by p and rounds the product before adding, as the scalar
        // line does.
        _mm256_storeu_ps(o + u, fused ? _mm256_fmadd_ps(pv, vv, ov) : _mm256_add_ps(_mm256_mul_ps(vv, pv), ov));
    }
    // The tail of fewer than 8 values uses the same operation as the vector lanes.
    for (; u < U; ++u) o[u] = fused ? ::fmaf(p, v[u], o[u]) : v[u] * p + o[u];
}

}  // namespace

float dot_in_form(const float* q, const float* k, std::uint64_t u, DotForm form) {
    float s = 0.0f;
    switch (form) {
        case DotForm::Plain:
            for (std::uint64_t c = 0; c < u; ++c) s = s + q[c] * k[c];
            break;
        case DotForm::Fused:
            for (std::uint64_t c = 0; c < u; ++c) s = ::fmaf(q[c], k[c], s);
            break;
        case DotForm::FusedChunks8:
            for (std::uint64_t c0 = 0; c0 < u; c0 += 8) {
                float part = 0.0f;
                const std::uint64_t end = std::min<std::uint64_t>(u, c0 + 8);
                for (std::uint64_t c = c0; c < end; ++c) part = ::fmaf(q[c], k[c], part);
                s = s + part;
            }
            break;
    }
    return s;
}

void dot_columns(const float* q, const float* kT, std::uint64_t n, std::uint64_t u, DotForm form, float* s) {
    if (!vector_kernels_active()) return columns_scalar(q, kT, n, u, 0, form, s);
    switch (form) {
        case DotForm::Plain: return dot_columns_avx2<DotForm::Plain>(q, kT, n, u, s);
        case DotForm::Fused: return dot_columns_avx2<DotForm::Fused>(q, kT, n, u, s);
        case DotForm::FusedChunks8: return dot_columns_avx2<DotForm::FusedChunks8>(q, kT, n, u, s);
    }
}

void add_scaled_row(float* o, const float* v, float p, std::uint64_t u, bool fused) {
    if (vector_kernels_active()) return add_scaled_row_avx2(o, v, p, u, fused);
    for (std::uint64_t i = 0; i < u; ++i) o[i] = fused ? ::fmaf(p, v[i], o[i]) : v[i] * p + o[i];
}

}  // namespace velmor
