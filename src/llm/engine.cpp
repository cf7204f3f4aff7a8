#include "llm/engine.h"

#include <algorithm>

#include "core/error.h"
#include "llm/forward_detail.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/sampler.h"
#include "llm/step_batcher.h"

namespace velmor {

std::vector<std::uint64_t> Engine::generate(const GenerationSettings& settings, const TextSink& sink,
                                            const PrefillProgressFn&, const AbandonedFn& abandoned) const {
    if (settings.prompt.empty()) fatal("empty prompt");
    const std::unique_ptr<EngineContext> context = new_context();
    std::optional<std::vector<float>> first = prefill_unless_abandoned(*context, settings.prompt, abandoned);
    if (!first) return {};
    PlainTokenHandler handler(tokenizer(), sink);
    return decode(settings, std::move(*first), *context, handler, abandoned);
}

std::optional<std::vector<float>> Engine::prefill_unless_abandoned(EngineContext& context,
                                                                   std::span<const std::uint64_t> prompt,
                                                                   const AbandonedFn& abandoned) const {
    if (abandoned && abandoned()) return std::nullopt;
    return prefill(context, prompt);
}

std::vector<std::uint64_t> Engine::decode(const GenerationSettings& settings, std::vector<float> first,
                                          EngineContext& context, TokenHandler& handler,
                                          const AbandonedFn& abandoned) const {
    ChaCha12Rng rng = make_generation_rng(settings.seed);
    return run_decode_loop(
        std::move(first), settings.prompt.size(), settings.max_tokens, tokenizer(), handler,
        [&](std::span<float> l, std::span<const std::uint64_t> generated) {
            return sample_next(l, generated, settings, rng);
        },
        [&](std::uint64_t t, std::uint64_t pos) { return logits(context, t, pos); }, abandoned);
}

namespace {

struct CpuContext : EngineContext {
    CpuContext(std::uint64_t layers, std::weak_ptr<StepBatcher> steps) : cache(layers), batcher(std::move(steps)) {}
    // The next step need not wait for a generation that has ended.
    ~CpuContext() override {
        if (const auto b = batcher.lock()) b->forget(&cache);
    }
    KvCache cache;
    std::weak_ptr<StepBatcher> batcher;
};

KvCache& cache_of(EngineContext& context) {
    auto* cpu = dynamic_cast<CpuContext*>(&context);
    if (!cpu) fatal("the processor engine was given another engine's context");
    return cpu->cache;
}

}  // namespace

CpuEngine::CpuEngine(const ModelHparams& hparams, const ModelWeights& weights, const Tokenizer* tokenizer)
    : hparams_(hparams),
      weights_(weights),
      tokenizer_(tokenizer),
      batcher_(std::make_shared<StepBatcher>(hparams, weights)) {}

CpuEngine::~CpuEngine() = default;

std::unique_ptr<EngineContext> CpuEngine::new_context() const {
    return std::make_unique<CpuContext>(hparams_.block_count, batcher_);
}

std::vector<float> CpuEngine::prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const {
    return *prefill_unless_abandoned(context, prompt, nullptr);
}

std::optional<std::vector<float>> CpuEngine::prefill_unless_abandoned(EngineContext& context,
                                                                      std::span<const std::uint64_t> prompt,
                                                                      const AbandonedFn& abandoned) const {
    KvCache& cache = cache_of(context);
    if (prompt.empty()) fatal("empty prompt");
    // The batched path, when asked for, runs on its own.
    if (prefill_batch_requested() && hparams_.expert_count == 0)
        return prefill_batched_unless_abandoned(prompt, hparams_, weights_, cache, abandoned);
    // A bad token stops the prompt before any of it is cached.
    detail::check_tokens(prompt, hparams_.vocab_size);
    // Each chunk is one step, which other generations' tokens may join; each
    // token's bits are those of the token loop over the whole prompt. Beside
    // other generations a chunk of 16 (two of the kernels' passes of eight)
    // bounds how long their tokens wait. Alone, chunks of 128: the products
    // then get enough tasks to balance the pool on a busy machine (chunks of
    // 64 measured some 10 % slower than the whole prompt at once), while a
    // generation that arrives meanwhile waits for one chunk at most. The
    // step asks `abandoned` between its layers too.
    const auto gone = [&] { return abandoned && abandoned(); };
    std::vector<float> logits;
    for (std::size_t start = 0; start < prompt.size();) {
        if (gone()) return std::nullopt;
        const std::size_t chunk = batcher_->others_active(&cache) ? 16 : 128;
        const std::size_t len = std::min(chunk, prompt.size() - start);
        const bool last = start + len == prompt.size();
        logits = batcher_->feed({&cache, prompt.subspan(start, len), start, last, &abandoned});
        start += len;
    }
    // A last step cut short gave no logits.
    if (gone()) return std::nullopt;
    return logits;
}

std::vector<float> CpuEngine::logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const {
    const std::uint64_t tokens[1] = {token};
    return batcher_->feed({&cache_of(context), tokens, pos, true});
}

}  // namespace velmor
