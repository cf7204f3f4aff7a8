#include "llm/prefill.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/parallel.h"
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
std::optional<std::vector<float>> batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                          const ModelWeights& w, KvCache& cache, const AbandonedFn& abandoned,
                                          std::uint64_t slice_rows);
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
    return *prefill_batched_unless_abandoned(tokens, hp, w, cache, nullptr);
}

std::optional<std::vector<float>> prefill_batched_unless_abandoned(std::span<const std::uint64_t> tokens,
                                                                   const ModelHparams& hp, const ModelWeights& w,
                                                                   KvCache& cache, const AbandonedFn& abandoned) {
    return detail::prefill_batched_in_slices(tokens, hp, w, cache, abandoned, detail::kPrefillSliceRows);
}

std::optional<std::vector<float>> detail::prefill_batched_in_slices(std::span<const std::uint64_t> tokens,
                                                                    const ModelHparams& hp, const ModelWeights& w,
                                                                    KvCache& cache, const AbandonedFn& abandoned,
                                                                    std::uint64_t slice_rows) {
    return detail::stop_on_alloc_failure(
        "the prompt prefill", [&] { return batched(tokens, hp, w, cache, abandoned, slice_rows); });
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

// Rows of the slice that starts with `left` rows of the prompt still to feed.
std::uint64_t slice_length(std::uint64_t left, std::uint64_t slice_rows) {
    return left / 2 < slice_rows ? left : slice_rows;
}

// Layers of concurrent batched prefills under way at once: at most as many
// as the pool has threads, further ones waiting in the order they came. With
// that many under way every thread has work, so more would add no speed; but
// every layer under way when its client leaves runs to its end for nobody,
// and hundreds of prefills would leave hundreds of layers behind. A prefill
// asks whether its client is still there once its layer may start.
class LayerSlots {
public:
    static LayerSlots& process() {
        static LayerSlots slots;
        return slots;
    }

    void take() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (waiting_.empty() && running_ < pool_threads()) {
            ++running_;
            return;
        }
        Waiter me;
        waiting_.push_back(&me);
        me.woken.wait(lock, [&] { return me.granted; });
    }

    // Hands the freed slot to the first waiter only: the others sleep on.
    void give_back() {
        const std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        while (!waiting_.empty() && running_ < pool_threads()) {
            Waiter* next = waiting_.front();
            waiting_.pop_front();
            ++running_;
            next->granted = true;
            next->woken.notify_one();
        }
    }

private:
    struct Waiter {
        std::condition_variable woken;
        bool granted = false;
    };
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<Waiter*> waiting_;
};

class LayerSlot {
public:
    LayerSlot() { LayerSlots::process().take(); }
    ~LayerSlot() { LayerSlots::process().give_back(); }
    LayerSlot(const LayerSlot&) = delete;
    LayerSlot& operator=(const LayerSlot&) = delete;
};

// One slice of the prompt through every layer, asking `abandoned` before each;
// the residual rows of the slice, or nothing once it said true.
std::optional<std::vector<float>> slice_through_layers(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                                       const ModelWeights& w, KvCache& cache, const ForwardDims& d,
                                                       const AbandonedFn& abandoned) {
    const std::uint64_t n = tokens.size();
    std::vector<float> X(checked_mul(n, d.n_embd));
    for (std::uint64_t t = 0; t < n; ++t) detail::embedding_row(w, d, tokens[t], X.data() + t * d.n_embd);
    detail::TransformerBlock block(detail::BlockPath::Batched, hp, w, cache, n);
    for (std::uint64_t l = 0; l < d.layers; ++l) {
        const LayerSlot slot;
        if (abandoned && abandoned()) return std::nullopt;
        block.run(l, X, cache.positions(l, d.kv_dim));
    }
    return X;
}

std::optional<std::vector<float>> batched(std::span<const std::uint64_t> tokens, const ModelHparams& hp,
                                          const ModelWeights& w, KvCache& cache, const AbandonedFn& abandoned,
                                          std::uint64_t slice_rows) {
    if (tokens.empty()) fatal("empty prompt");
    if (hp.expert_count != 0) fatal("the batched prefill serves dense models only");
    if (slice_rows == 0) fatal("the batched prefill takes slices of at least one row");
    const ForwardDims d = forward_dims(hp);
    detail::check_tokens(tokens, d.vocab);
    detail::check_layer_lists(hp, w, cache);

    // Embeddings and the blocks, every row of a slice at once; a slice's rows
    // attend only to positions already cached, so the slices give the bits of
    // one pass over every row.
    std::vector<float> X;
    for (std::uint64_t start = 0; start < tokens.size();) {
        const std::uint64_t len = slice_length(tokens.size() - start, slice_rows);
        std::optional<std::vector<float>> rows =
            slice_through_layers(tokens.subspan(start, len), hp, w, cache, d, abandoned);
        if (!rows) return std::nullopt;
        X = std::move(*rows);
        start += len;
    }

    // Logits of the last row.
    const std::span<const float> last(X.data() + X.size() - d.n_embd, d.n_embd);
    return detail::output_logits(last, hp, w);
}

}  // namespace

}  // namespace velmor
