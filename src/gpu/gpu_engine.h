#pragma once
// The GPU build's engine: prefill, logits and generation on the one GPU model
// of the process. A context holds the model's generation lock for as long as
// it lives, so two generations never share the KV cache at once.
#include <memory>

#include "gpu/gpu_model.h"
#include "llm/engine.h"

namespace velmor {

class GpuEngine : public Engine {
public:
    // Refers to the settings and weights it is given, which must outlive it;
    // shares the GPU model, which it keeps alive.
    GpuEngine(const ModelHparams& hparams, const ModelWeights& weights, const Tokenizer* tokenizer,
              std::shared_ptr<GpuModel> model);

    // Waits until no other context of this model exists.
    std::unique_ptr<EngineContext> new_context() const override;
    std::vector<float> prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const override;
    std::vector<float> logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const override;
    const Tokenizer* tokenizer() const override { return tokenizer_; }

    // The prompt token by token (progress before each), then the shared
    // decoding loop with the channel handling of HarmonyTokenHandler.
    using Engine::generate;
    std::vector<std::uint64_t> generate(const GenerationSettings& settings, const TextSink& sink,
                                        const PrefillProgressFn& progress,
                                        const AbandonedFn& abandoned) const override;

    const std::shared_ptr<GpuModel>& model() const { return model_; }

private:
    std::vector<float> prefill_with(std::span<const std::uint64_t> prompt, const PrefillProgressFn& progress) const;

    const ModelHparams& hparams_;
    const ModelWeights& weights_;
    const Tokenizer* tokenizer_;
    std::shared_ptr<GpuModel> model_;
};

}  // namespace velmor
