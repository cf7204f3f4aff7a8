#pragma once
// The processor forward pass: one token at one position through every block,
// over a KvCache. Weights are read in place from the GGUF memory map. Every
// failure is a fatal stop (FatalStop), also when it happens on a pool thread.
#include <cstdint>
#include <span>
#include <vector>

#include "llm/hparams.h"
#include "llm/kv_cache.h"
#include "llm/weights.h"

namespace velmor {

// Sizes derived from ModelHparams, each product checked.
struct ForwardDims {
    std::uint64_t n_embd = 0;
    std::uint64_t n_ff = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t n_head = 0;
    std::uint64_t n_head_kv = 0;
    std::uint64_t q_dim = 0;   // head_dim * head_count
    std::uint64_t kv_dim = 0;  // head_dim * head_count_kv
    std::uint64_t vocab = 0;
    std::uint64_t layers = 0;
};
ForwardDims forward_dims(const ModelHparams& hp);

// Appends one position to every layer of `cache` and returns the final hidden
// state (n_embd values, before the output norm).
std::vector<float> forward_token(std::uint64_t token, std::uint64_t pos, const ModelHparams& hp,
                                 const ModelWeights& w, KvCache& cache);

// forward_token, then the output norm and the output projection: vocab_size
// logits.
std::vector<float> forward_logits(std::uint64_t token, std::uint64_t pos, const ModelHparams& hp,
                                  const ModelWeights& w, KvCache& cache);

// ---- Steps shared with the batched prefill ----

// sqrtf(sum(x^2) / n + eps), the sum in f32 from -0.0 in index order.
float rms_of(std::span<const float> x, float eps);
// out[i] = x[i] / rms * w[i]; a weight shorter than x is a fatal stop.
std::vector<float> rms_norm_apply(std::span<const float> x, float rms, std::span<const float> w);
// Each of `rows` rows of `width` values (row r at x + r * width) divided by
// its own rms_of and times w: out[i] = x[i] / rms * w[i]. `out` may be `x`.
// A weight shorter than width is a fatal stop.
void rms_norm_rows(const float* x, std::uint64_t rows, std::uint64_t width, std::span<const float> w, float eps,
                   float* out);
// Normalises a query or key vector in place: per head when len(w) == head_dim,
// whole when len(w) == len(x), unchanged when w is empty; otherwise the fatal
// stop "Q/K norm weight shape does not match projection".
void qk_head_norm(std::span<float> x, std::span<const float> w, std::uint64_t heads,
                  std::uint64_t head_dim, float eps);

// The per-call rotation settings.
struct RopeParams {
    float freq_base = 10000.0f;
    bool yarn = false;       // factor > 1 and original context != 0
    float yarn_factor = 1.0f;
    float yarn_orig_ctx = 0.0f;
    bool neox = false;
};
RopeParams rope_params(const ModelHparams& hp);
// Attention scale 1/sqrt(head_dim) times the YaRN magnitude correction.
float attention_scale(const ModelHparams& hp);
// Rotates `heads` heads of head_dim values each at position pos.
void rope_rotate(std::span<float> x, std::uint64_t heads, std::uint64_t head_dim, std::uint64_t pos,
                 const RopeParams& rp);

// One score per cached position p in [first, last]: dot(q_head, key of
// kv_head at p) * scale. A key range outside the layer's keys is a fatal stop.
std::vector<float> attention_scores(const KvCache& cache, std::uint64_t layer, std::uint64_t kv_head,
                                    std::span<const float> q_head, float scale, std::uint64_t first,
                                    std::uint64_t last, std::uint64_t kv_dim, std::uint64_t head_dim);

// The attention of every query head of one position over cached positions
// [first, last] of `layer`, with the optional per-head sinks; returns q_dim values.
std::vector<float> attend(const KvCache& cache, std::uint64_t layer, std::span<const float> q,
                          std::span<const float> sinks, const ForwardDims& d, float scale,
                          std::uint64_t first, std::uint64_t last);

// First attended position of layer l at position pos (sliding window on the
// even layers of windowed models); pos + 1 - window saturates at 0.
std::uint64_t attention_first(const ModelHparams& hp, std::uint64_t layer, std::uint64_t pos);

}  // namespace velmor
