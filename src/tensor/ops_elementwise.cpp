/*
 * Computes element-wise addition and three activations over f32 tensors, splitting the element
 * range with parallel_for. Each activation has a scalar form (silu_value, quick_gelu_value,
 * gelu_value) and an eight-wide AVX2 form built with per-function target attributes.
 * apply_in_place picks one form per call from simd::vector_exponentials_active(), and the vector
 * form finishes each chunk's tail through the scalar form. GELU evaluates erfc of |x·kInvSqrt2| in
 * double by a polynomial fit and puts the sign back, in both forms.
 */
#include "tensor/ops_elementwise.h"

#include <immintrin.h>

#include <bit>
#include <cmath>

#include "core/parallel.h"
#include "tensor/simd_exp.h"
#include "tensor/ops_plan.h"

namespace velmor {

namespace {

constexpr std::size_t kElementGrain = 4096;

constexpr float kQuickGeluFactor = std::bit_cast<float>(0xBFD9DB23u);  // nearest f32 to -1.702
constexpr float kInvSqrt2 = std::bit_cast<float>(0x3F3504F3u);

// Lets single functions use AVX2, FMA and F16C instructions; they are reached only after
// simd::vector_exponentials_active() has returned true, in apply_in_place and gated_gelu.
#define VELMOR_AVX2 __attribute__((target("avx2,fma,f16c")))

VELMOR_AVX2 inline __m256 negate8(__m256 x) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }

VELMOR_AVX2 inline __m256 silu8(__m256 x) {
    // x / (exp(-x) + 1), the same operations in the same order as silu_value.
    return _mm256_div_ps(x, _mm256_add_ps(simd::expf8(negate8(x)), _mm256_set1_ps(1.0f)));
}

VELMOR_AVX2 inline __m256 quick_gelu8(__m256 x) {
    // With the factor negative, 1 / (e + 1) is a logistic of 1.702·x; the steps mirror
    // quick_gelu_value.
    const __m256 e = simd::expf8(_mm256_mul_ps(x, _mm256_set1_ps(kQuickGeluFactor)));
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_mul_ps(_mm256_div_ps(one, _mm256_add_ps(e, one)), x);
}

// erfc(a) by the Chebyshev fit for four |z| values widened to double, the
// product exp(s) * t rounded to f32: the steps of gelu_value, lane by lane.
VELMOR_AVX2 inline __m128 erfc_fit4(__m128 a32) {
    // Widening to double runs the polynomial and exponential at the precision gelu_value uses;
    // four lanes fill one 256-bit double register.
    const __m256d a = _mm256_cvtps_pd(a32);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d t = _mm256_div_pd(one, _mm256_add_pd(one, _mm256_mul_pd(_mm256_set1_pd(0.5), a)));
    __m256d p = _mm256_set1_pd(0.17087277);
    // Horner's rule from the innermost coefficient: p = c + t * p.
    for (double c : {-0.82215223, 1.48851587, -1.13520398, 0.27886807, -0.18628806, 0.09678418, 0.37409196,
                     1.00002368})
        p = _mm256_add_pd(_mm256_set1_pd(c), _mm256_mul_pd(t, p));
    // Grouped as (-1.26551223 - a²) + t·p, the same association as gelu_value, since another
    // grouping could round differently.
    const __m256d s = _mm256_add_pd(_mm256_sub_pd(_mm256_set1_pd(-1.26551223), _mm256_mul_pd(a, a)),
                                    _mm256_mul_pd(t, p));
    return _mm256_cvtpd_ps(_mm256_mul_pd(simd::exp4_to_f32(s), t));
}

VELMOR_AVX2 inline __m256 gelu8(__m256 x) {
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(kInvSqrt2));
    // Clearing the sign bit gives |z|; the fit takes the magnitude and the sign is put back below.
    const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), z);
    // erfc_fit4 handles four lanes, so the upper and lower halves go through it separately and are
    // joined in lane order.
    const __m256 c = _mm256_set_m128(erfc_fit4(_mm256_extractf128_ps(a, 1)), erfc_fit4(_mm256_castps256_ps128(a)));
    __m256 r = _mm256_sub_ps(_mm256_set1_ps(1.0f), c);
    const __m256 negative = _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LT_OQ);
    // Flips r where z < 0, since erf is odd; the ordered compare is false for NaN, which keeps its
    // sign. Example: x = -1 gives r = -(1 - erfc(|z|)), so the result is 0.5·(1 + r)·x.
    r = _mm256_xor_ps(r, _mm256_and_ps(negative, _mm256_set1_ps(-0.0f)));
    const __m256 half_sum = _mm256_mul_ps(_mm256_add_ps(r, _mm256_set1_ps(1.0f)), _mm256_set1_ps(0.5f));
    return _mm256_mul_ps(half_sum, x);
}

// Each activation's vector and scalar forms.
struct Silu {
    VELMOR_AVX2 static __m256 eight(__m256 x) { return silu8(x); }
    static float one(float x) { return silu_value(x); }
};
struct QuickGelu {
    VELMOR_AVX2 static __m256 eight(__m256 x) { return quick_gelu8(x); }
    static float one(float x) { return quick_gelu_value(x); }
};
struct Gelu {
    VELMOR_AVX2 static __m256 eight(__m256 x) { return gelu8(x); }
    static float one(float x) { return gelu_value(x); }
};

// Eight values per step, the rest by the scalar form; the same bits.
template <class A>
VELMOR_AVX2 void apply_avx2(float* v, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    // Each full group of eight is loaded and stored unaligned; the loop stops before reading past
    // end.
    for (; i + 8 <= end; i += 8) _mm256_storeu_ps(v + i, A::eight(_mm256_loadu_ps(v + i)));
    // The last up to seven values take the scalar form, so chunk bounds need not be multiples of
    // eight.
    for (; i < end; ++i) v[i] = A::one(v[i]);
}

VELMOR_AVX2 void gated_gelu_avx2(const float* value, const float* gate, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(value + i), gelu8(_mm256_loadu_ps(gate + i))));
    for (; i < n; ++i) out[i] = value[i] * gelu_value(gate[i]);
}

#undef VELMOR_AVX2

template <class A>
void apply_scalar(float* v, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
        v[i] = A::one(v[i]);
        v[i + 1] = A::one(v[i + 1]);
        v[i + 2] = A::one(v[i + 2]);
        v[i + 3] = A::one(v[i + 3]);
    }
    for (; i < end; ++i) v[i] = A::one(v[i]);
}

template <class A>
Tensor apply_in_place(Tensor x) {
    float* v = x.data.data();
    // Read once before the parallel loop so every chunk takes the same form.
    const bool vec = simd::vector_exponentials_active();
    parallel_for(x.data.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        if (vec)
            apply_avx2<A>(v, begin, end);
        else
            apply_scalar<A>(v, begin, end);
    });
    return x;
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) {
    if (a.shape != b.shape) {
        return fail("add shape mismatch: " + shape_text(a.shape) + " vs " + shape_text(b.shape));
    }
    require_consistent(a, "add operand");
    require_consistent(b, "add operand");
    std::vector<float> out(a.data.size());
    const float* pa = a.data.data();
    const float* pb = b.data.data();
    float* po = out.data();
    parallel_for(out.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) po[i] = pa[i] + pb[i];
    });
    return Tensor::create(a.shape, std::move(out));
}

float quick_gelu_value(float x) {
    const float e = std::exp(x * kQuickGeluFactor);
    return (1.0f / (e + 1.0f)) * x;
}

// For large negative x, exp(-x) overflows to infinity and the result is a signed zero: x = -100
// gives -100 / inf = -0.0.
float silu_value(float x) { return x / (std::exp(-x) + 1.0f); }

float gelu_value(float x) {
    const float z = x * kInvSqrt2;
    // erfc(|z|) by the Chebyshev fit, evaluated in double, then rounded once.
    const double a = static_cast<double>(std::fabs(z));
    // t lies in (0, 1] for every finite |z| and equals 1 at z = 0.
    const double t = 1.0 / (1.0 + 0.5 * a);
    const double s =
        (-1.26551223 - a * a) +
        t * (1.00002368 +
             t * (0.37409196 +
                  t * (0.09678418 +
                       t * (-0.18628806 +
                            t * (0.27886807 +
                                 t * (-1.13520398 +
                                      t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))));
    const float c = static_cast<float>(std::exp(s) * t);
    float r = 1.0f - c;
    if (z < 0.0f) r = -r;
    return ((r + 1.0f) * 0.5f) * x;
}

void gated_gelu(const float* value, const float* gate, float* out, std::size_t n) {
    if (simd::vector_exponentials_active()) return gated_gelu_avx2(value, gate, out, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = value[i] * gelu_value(gate[i]);
}

// Each form takes the tensor by value; apply_in_place overwrites that same object's values and
// returns it.
Tensor quick_gelu(Tensor x) { return apply_in_place<QuickGelu>(std::move(x)); }
Tensor gelu(Tensor x) { return apply_in_place<Gelu>(std::move(x)); }
Tensor silu(Tensor x) { return apply_in_place<Silu>(std::move(x)); }

}  // namespace velmor
