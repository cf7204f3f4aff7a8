#pragma once
// The language-model engine: what the server and the one-shot chat call to
// turn a prompt into text. The processor build's engine is CpuEngine; the GPU
// build implements the same interface as its second engine.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "llm/generate.h"
#include "llm/hparams.h"
#include "llm/weights.h"
#include "text/tokenizer.h"

namespace velmor {

class StepBatcher;

// The decoding state of one generation (its KV cache), made by the engine
// that uses it.
class EngineContext {
public:
    virtual ~EngineContext() = default;
};

// Called before prompt token `done` of `total` is fed (the GPU build reports
// its token-by-token prefill; the processor build never calls it).
using PrefillProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

class Engine {
public:
    virtual ~Engine() = default;

    // A fresh context: no position fed yet.
    virtual std::unique_ptr<EngineContext> new_context() const = 0;
    // Feeds the prompt (positions 0 .. n-1) and returns the logits of its
    // last token. An empty prompt is the fatal stop "empty prompt".
    virtual std::vector<float> prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const = 0;
    // prefill() for a generation whose client may leave: `abandoned`, when
    // set, is asked as the prompt goes, and once it is true (it stays true)
    // the prefill stops there and gives nothing; the context then holds part
    // of the prompt and serves no further token. While it stays false the
    // logits are those of prefill(), bit for bit. This engine asks once,
    // before the prompt; an engine that can stop part way asks more often.
    virtual std::optional<std::vector<float>> prefill_unless_abandoned(EngineContext& context,
                                                                       std::span<const std::uint64_t> prompt,
                                                                       const AbandonedFn& abandoned) const;
    // Feeds `token` at position `pos` and returns the logits there.
    virtual std::vector<float> logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const = 0;
    // The vocabulary the generation decodes with; nullptr when the model has
    // none (tokens then go out as "[id]").
    virtual const Tokenizer* tokenizer() const = 0;
    // The positions one context can hold, when its cache has a fixed length;
    // nothing when it grows as the generation needs.
    virtual std::optional<std::uint64_t> context_positions() const { return std::nullopt; }

    // One generation: prefills settings.prompt into a context of its own,
    // then samples up to settings.max_tokens tokens, handing their text to
    // `sink` (answer text only). An empty prompt is the fatal stop "empty
    // prompt", before any other work. Returns the generated ids (the stop
    // token excluded). `progress`, when set, hears of each prompt token fed.
    // `abandoned`, when set, is asked as the prompt is fed and before each
    // token: once true, nobody can see the rest, and the generation ends
    // there (no text, when that is during the prompt).
    virtual std::vector<std::uint64_t> generate(const GenerationSettings& settings, const TextSink& sink,
                                                const PrefillProgressFn& progress,
                                                const AbandonedFn& abandoned) const;
    std::vector<std::uint64_t> generate(const GenerationSettings& settings, const TextSink& sink,
                                        const PrefillProgressFn& progress) const {
        return generate(settings, sink, progress, nullptr);
    }
    std::vector<std::uint64_t> generate(const GenerationSettings& settings, const TextSink& sink) const {
        return generate(settings, sink, nullptr, nullptr);
    }

protected:
    // The decoding after the prefill, shared by every engine: the generator
    // seeded from settings.seed, the sampler, the stop rules and `handler`'s
    // text, each sampled token fed back through logits() at the next position.
    std::vector<std::uint64_t> decode(const GenerationSettings& settings, std::vector<float> first,
                                      EngineContext& context, TokenHandler& handler,
                                      const AbandonedFn& abandoned) const;
};

// The processor engine: the forward pass of llm/forward_cpu.h over weights
// left in the memory map. It refers to the model it is given, which must
// outlive it. Generations running at the same time on one engine are stepped
// together (llm/step_batcher.h); a long prompt is fed in chunks, so the other
// generations' tokens join its steps instead of waiting for the whole prompt.
class CpuEngine : public Engine {
public:
    CpuEngine(const ModelHparams& hparams, const ModelWeights& weights, const Tokenizer* tokenizer);
    ~CpuEngine() override;

    std::unique_ptr<EngineContext> new_context() const override;
    std::vector<float> prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const override;
    // Asks `abandoned` before each chunk of the prompt and between the layers
    // of its step, also one shared with other generations; the batched path
    // (VESKO_PREFILL=batch) asks between its slices of rows and their layers.
    std::optional<std::vector<float>> prefill_unless_abandoned(EngineContext& context,
                                                               std::span<const std::uint64_t> prompt,
                                                               const AbandonedFn& abandoned) const override;
    std::vector<float> logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const override;
    const Tokenizer* tokenizer() const override { return tokenizer_; }

private:
    const ModelHparams& hparams_;
    const ModelWeights& weights_;
    const Tokenizer* tokenizer_;
    std::shared_ptr<StepBatcher> batcher_;
};

}  // namespace velmor
