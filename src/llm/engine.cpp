#include "llm/engine.h"

#include "core/error.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/sampler.h"

namespace velmor {

std::vector<std::uint64_t> Engine::generate(const GenerationSettings& settings, const TextSink& sink,
                                            const PrefillProgressFn&, const AbandonedFn& abandoned) const {
    if (settings.prompt.empty()) fatal("empty prompt");
    const std::unique_ptr<EngineContext> context = new_context();
    std::vector<float> first = prefill(*context, settings.prompt);
    PlainTokenHandler handler(tokenizer(), sink);
    return decode(settings, std::move(first), *context, handler, abandoned);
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
    explicit CpuContext(std::uint64_t layers) : cache(layers) {}
    KvCache cache;
};

KvCache& cache_of(EngineContext& context) {
    auto* cpu = dynamic_cast<CpuContext*>(&context);
    if (!cpu) fatal("the processor engine was given another engine's context");
    return cpu->cache;
}

}  // namespace

std::unique_ptr<EngineContext> CpuEngine::new_context() const {
    return std::make_unique<CpuContext>(hparams_.block_count);
}

std::vector<float> CpuEngine::prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const {
    return velmor::prefill(prompt, hparams_, weights_, cache_of(context));
}

std::vector<float> CpuEngine::logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const {
    return forward_logits(token, pos, hparams_, weights_, cache_of(context));
}

}  // namespace velmor
