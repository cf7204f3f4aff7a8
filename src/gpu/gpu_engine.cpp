#include "gpu/gpu_engine.h"

#include <mutex>

#include "core/error.h"
#include "gpu/forward_gpu.h"
#include "gpu/harmony_handler.h"
#include "llm/sampler.h"

namespace velmor {

namespace {

struct GpuContext : EngineContext {
    explicit GpuContext(std::mutex& m) : lock(m) {}
    std::unique_lock<std::mutex> lock;  // the state belongs to this generation
};

void check_context(EngineContext& context) {
    if (dynamic_cast<GpuContext*>(&context) == nullptr) fatal("the GPU engine was given another engine's context");
}

}  // namespace

GpuEngine::GpuEngine(const ModelHparams& hparams, const ModelWeights& weights, const Tokenizer* tokenizer,
                     std::shared_ptr<GpuModel> model)
    : hparams_(hparams), weights_(weights), tokenizer_(tokenizer), model_(std::move(model)) {
    if (!model_) fatal("the GPU engine needs a model on the device");
    if (!weights_.file) fatal("the GPU engine needs the model file");
}

std::unique_ptr<EngineContext> GpuEngine::new_context() const {
    return std::make_unique<GpuContext>(model_->generation);
}

std::vector<float> GpuEngine::prefill_with(std::span<const std::uint64_t> prompt,
                                           const PrefillProgressFn& progress) const {
    if (prompt.empty()) fatal("empty prompt");
    const std::uint64_t n = prompt.size();
    std::vector<float> logits;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (progress) progress(i, n);
        logits = gpu_forward_token(model_->state, prompt[i], i, i + 1 == n, hparams_, weights_, *weights_.file,
                                   model_->weights);
    }
    return logits;
}

std::vector<float> GpuEngine::prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const {
    check_context(context);
    return prefill_with(prompt, nullptr);
}

std::vector<float> GpuEngine::logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const {
    check_context(context);
    return gpu_forward_token(model_->state, token, pos, true, hparams_, weights_, *weights_.file, model_->weights);
}

std::vector<std::uint64_t> GpuEngine::generate(const GenerationSettings& settings, const TextSink& sink,
                                               const PrefillProgressFn& progress,
                                               const AbandonedFn& abandoned) const {
    if (settings.prompt.empty()) fatal("empty prompt");
    const std::unique_ptr<EngineContext> context = new_context();
    std::vector<float> first = prefill_with(settings.prompt, progress);
    ChaCha12Rng rng = make_generation_rng(settings.seed);
    HarmonyTokenHandler handler(tokenizer_, sink);
    return run_decode_loop(
        std::move(first), settings.prompt.size(), settings.max_tokens, tokenizer_, handler,
        [&](std::span<float> l, std::span<const std::uint64_t> generated) {
            return sample_next(l, generated, settings, rng);
        },
        [&](std::uint64_t t, std::uint64_t pos) { return logits(*context, t, pos); }, abandoned);
}

}  // namespace velmor
