#include "llm/prefill.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "formats/weight_views.h"
#include "llm/forward_detail.h"
#include "llm/transformer_block.h"

namespace velmor {

bool prefill_batch_requested() {
    const char* v = std::getenv("VESKO_PREFILL");
    return v != nullptr && std::strcmp(v, "batch") == 0;
}

namespace {
std::vector<float> token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                              KvCache& cache);
std::vector<float> batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                           KvCache& cache);
}  // namespace

std::vector<float> prefill(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                           KvCache& cache) {
    if (tokens.empty()) fatal("empty prompt");
    if (prefill_batch_requested() && hp.expert_count == 0) return prefill_batched(tokens, hp, w, cache);
    return prefill_token_loop(tokens, hp, w, cache);
}

std::vector<float> prefill_token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                      const ModelWeights& w, KvCache& cache) {
    return detail::stop_on_alloc_failure("the prompt prefill", [&] { return token_loop(tokens, hp, w, cache); });
}

std::vector<float> prefill_batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                   const ModelWeights& w, KvCache& cache) {
    return detail::stop_on_alloc_failure("the prompt prefill", [&] { return batched(tokens, hp, w, cache); });
}

namespace {

std::vector<float> token_loop(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                              KvCache& cache) {
    if (tokens.empty()) fatal("empty prompt");
    // Runs of tokens go through the blocks layer by layer, so each weight
    // matrix is streamed once per run rather than once per token; every
    // token's arithmetic, and so every bit of the result, is that of feeding
    // the tokens one at a time. The run length bounds the activation memory.
    constexpr std::size_t kRun = 512;
    std::vector<float> hidden;
    for (std::size_t start = 0; start < tokens.size(); start += kRun) {
        const std::size_t len = std::min(kRun, tokens.size() - start);
        hidden = detail::forward_tokens(tokens.subspan(start, len), start, hp, w, cache);
    }
    return detail::output_logits(hidden, hp, w);
}

std::vector<float> batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp, const ModelWeights& w,
                           KvCache& cache) {
    if (tokens.empty()) fatal("empty prompt");
    if (hp.expert_count != 0) fatal("the batched prefill serves dense models only");
    const ForwardDims d = forward_dims(hp);
    detail::check_tokens(tokens, d.vocab);
    detail::check_layer_lists(hp, w, cache);
    const std::uint64_t n = tokens.size();

    // 1. Embeddings.
    std::vector<float> X(checked_mul(n, d.n_embd));
    for (std::uint64_t t = 0; t < n; ++t) detail::embedding_row(w, d, tokens[t], X.data() + t * d.n_embd);

    // 2-3. The blocks, every row of a layer at once.
    detail::TransformerBlock block(detail::BlockPath::Batched, hp, w, cache, n);
    for (std::uint64_t l = 0; l < d.layers; ++l) block.run(l, X, cache.positions(l, d.kv_dim));

    // 4. Logits of the last row.
    const std::span<const float> last(X.data() + (n - 1) * d.n_embd, d.n_embd);
    return detail::output_logits(last, hp, w);
}

}  // namespace

}  // namespace velmor
