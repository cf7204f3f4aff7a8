#pragma once
// Dot products of one row against many columns, and the scaled row add that
// goes with them: the score and weighted-sum steps of attention forms whose
// sums follow a fixed order. Each column keeps its own sum in column order
// (only independent outputs are vectorised), so the vector build gives the
// bits of the scalar twin; tensor/kernel_variant.h picks the build.
#include <cstdint>

namespace velmor {

// How one dot product of u terms is summed, from +0.0 in column order.
enum class DotForm {
    Plain,         // s = s + q*k, the product rounded first
    Fused,         // s = fma(q, k, s)
    FusedChunks8,  // fused chains over 8 columns, each from +0.0, then s = s + chain
};

// The dot product of q and k (u values each) in `form`: the scalar rule.
float dot_in_form(const float* q, const float* k, std::uint64_t u, DotForm form);

// s[j] = dot_in_form(q, column j of kT, u, form) for j < n, where kT holds u
// rows of n values.
void dot_columns(const float* q, const float* kT, std::uint64_t n, std::uint64_t u, DotForm form, float* s);

// o[i] = v[i] * p + o[i] (the product rounded first), or with `fused`
// o[i] = fma(p, v[i], o[i]), for i < u.
void add_scaled_row(float* o, const float* v, float p, std::uint64_t u, bool fused);

}  // namespace velmor
