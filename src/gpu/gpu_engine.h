#pragma once
// The GPU build's engine: prefill, logits and generation on the one GPU model
// of the process. A context holds the model's turn for as long as it lives, so
// two generations never share the KV cache at once; waiting ones are served in
// the order they asked.
#include <memory>
#include <optional>

#include "gpu/gpu_model.h"
#include "llm/engine.h"

namespace velmor {

class GpuEngine : public Engine {
public:
    // Refers to the settings and weights it is given, which must outlive it;
    // shares the GPU model, which it keeps alive.
    GpuEngine(const ModelHparams& hparams, const ModelWeights& weights, const Tokenizer* tokenizer,
              std::shared_ptr<GpuModel> model);

    // Waits until every context of this model asked for earlier is gone.
    std::unique_ptr<EngineContext> new_context() const override;
    std::vector<float> prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const override;
    // Asks `abandoned` before each prompt token.
    std::optional<std::vector<float>> prefill_unless_abandoned(EngineContext& context,
                                                               std::span<const std::uint64_t> prompt,
                                                               const AbandonedFn& abandoned) const override;
    std::vector<float> logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const override;
    const Tokenizer* tokenizer() const override { return tokenizer_; }
    // The KV cache's length: a position past it would be clamped onto its last row.
    std::optional<std::uint64_t> context_positions() const override { return model_->state.max_seq; }

    // Waits for the GPU state, then feeds the prompt token by token (progress
    // before each) and runs the shared decoding with the channel handling of
    // HarmonyTokenHandler (without a vocabulary, the plain "[id]" text). A
    // generation abandoned while it waits gives up its turn without touching
    // the state; one abandoned during its prompt stops before the next token.
    using Engine::generate;
    std::vector<std::uint64_t> generate(const GenerationSettings& settings, const TextSink& sink,
                                        const PrefillProgressFn& progress,
                                        const AbandonedFn& abandoned) const override;

    const std::shared_ptr<GpuModel>& model() const { return model_; }

private:
    // A context once the state is free; nullptr when abandoned first.
    std::unique_ptr<EngineContext> wait_for_state(const AbandonedFn& abandoned) const;
    // The logits of the last prompt token; nothing when abandoned first.
    std::optional<std::vector<float>> prefill_with(std::span<const std::uint64_t> prompt,
                                                   const PrefillProgressFn& progress,
                                                   const AbandonedFn& abandoned) const;

    const ModelHparams& hparams_;
    const ModelWeights& weights_;
    const Tokenizer* tokenizer_;
    std::shared_ptr<GpuModel> model_;
};

}  // namespace velmor
