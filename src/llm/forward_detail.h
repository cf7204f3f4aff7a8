#pragma once
// Internal steps of the processor forward pass, shared by forward_cpu.cpp,
// forward_layers.cpp and prefill.cpp.
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"

#include "formats/ggml_types.h"
#include "llm/forward_cpu.h"
#include "llm/sort_scores.h"

namespace velmor::detail {

// Runs f, turning a failed allocation (a damaged model's sizes, or a cache
// that outgrew memory) into a fatal stop instead of an escaping exception.
template <class F>
auto stop_on_alloc_failure(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        fatal(std::string("cannot allocate memory for ") + what);
    } catch (const std::length_error&) {
        fatal(std::string("cannot allocate memory for ") + what);
    }
}

// The gated activation of the dense feed-forward and of ordinary experts:
// SiLU of the gate times the up value, in this order of operations.
inline float silu_gate(float g, float u) { return g / (std::exp(-g) + 1.0f) * u; }

// The gpt-oss experts' activation: the gate clamped from above only, the up
// value clamped on both sides, and a sigmoid sharpened by 1.702.
inline float gpt_oss_gate(float g, float u) {
    const float gc = std::fmin(g, 7.0f);
    const float uc = std::fmin(7.0f, std::fmax(-7.0f, u));
    return (uc + 1.0f) * (gc / (std::exp(gc * -1.702f) + 1.0f));
}

// sin/cos of every rotation pair i < head_dim/2 at position pos.
void rope_tables(std::uint64_t head_dim, std::uint64_t pos, const RopeParams& rp, std::vector<float>& sn,
                 std::vector<float>& cs);
// Rotates `heads` heads of x with tables from rope_tables.
void rope_apply(std::span<float> x, std::uint64_t heads, std::uint64_t head_dim, bool neox,
                const std::vector<float>& sn, const std::vector<float>& cs);

// Attention of all query heads of one position into a (q_dim values).
void attend_into(const KvCache& cache, std::uint64_t layer, std::span<const float> q,
                 std::span<const float> sinks, const ForwardDims& d, float scale, std::uint64_t first,
                 std::uint64_t last, float* a);

// Stops with "token {} out of vocab range {}" at the first id not below the
// vocabulary size. It runs before any other check, so a bad id is what a
// caller hears about first.
void check_tokens(std::span<const std::uint64_t> tokens, std::uint64_t vocab);

// Decodes embedding row `token` into out (n_embd values); a token not below
// the vocabulary size is the fatal stop "token {} out of vocab range {}".
void embedding_row(const ModelWeights& w, const ForwardDims& d, std::uint64_t token, float* out);

// x[i] = x[i] + bias[i] for i < n; a bias shorter than n is a fatal stop.
void add_bias(float* x, std::uint64_t n, const std::vector<float>& bias, const char* what);

// Output norm and output projection of one hidden state.
std::vector<float> output_logits(std::span<const float> hidden, const ModelHparams& hp, const ModelWeights& w);

// Checks that every per-layer list of the weights and the cache cover
// block_count layers.
void check_layer_lists(const ModelHparams& hp, const ModelWeights& w, const KvCache& cache);

// quant_matvec of each of the n rows of xs (n x in, row-major) into ys
// (n x out). Every result has the bits of a separate quant_matvec call; with
// several rows the weights are walked in cache-sized row blocks so each block
// is read from memory once for all rows.
void matvec_rows(std::span<const float> xs, std::uint64_t n, std::span<const std::uint8_t> w, GgmlType type,
                 std::uint64_t in, std::uint64_t out, std::span<float> ys);

// The routing of one token: the k best experts (IEEE total order of their
// logits z, best first) with their weights: the softmax of the chosen logits
// when weights_norm, else their share of the full softmax. k > len(z) is a
// fatal stop.
std::vector<ScorePair> moe_route(std::span<const float> z, std::uint64_t k, bool weights_norm);

// The mixture-of-experts feed-forward of one normalised vector (n_embd values).
std::vector<float> moe_ffn(std::span<const float> xn2, std::uint64_t layer, const ModelHparams& hp,
                           const ModelWeights& w);

// Runs tokens[t] at position pos0 + t, in order, through every layer (layer
// by layer for all tokens; each token's arithmetic is that of forward_token)
// and returns the hidden state of the last token.
std::vector<float> forward_tokens(std::span<const std::uint64_t> tokens, std::uint64_t pos0,
                                  const ModelHparams& hp, const ModelWeights& w, KvCache& cache);

}  // namespace velmor::detail
