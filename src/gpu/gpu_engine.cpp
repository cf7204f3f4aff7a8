/*
 * Implements the engine interface on the one GPU model. A context is a GpuContext wrapping a turn
 * from the model's TurnQueue, and each call that touches the forward state first checks it was
 * given such a context. generate takes a turn, polling its abandon check every 20 ms while it
 * waits, then feeds the prompt through prefill_with and decodes. Its context stays alive until it
 * returns, so the turn is held through decoding. Abandoning while waiting returns no tokens
 * without touching the state.
 */
#include "gpu/gpu_engine.h"

#include <chrono>
#include <utility>

#include "core/error.h"
#include "gpu/forward_gpu.h"
#include "gpu/harmony_handler.h"

namespace velmor {

namespace {

// How often a waiting generation asks whether it is still wanted.
constexpr std::chrono::milliseconds kTurnPoll{20};

struct GpuContext : EngineContext {
    explicit GpuContext(TurnQueue::Turn t) : turn(std::move(t)) {}
    TurnQueue::Turn turn;  // the state belongs to this generation
};

// Only the context's type is checked, not which model's turn it holds.
void check_context(EngineContext& context) {
    if (dynamic_cast<GpuContext*>(&context) == nullptr) fatal("the GPU engine was given another engine's context");
}

// A missing callback counts as never abandoned.
bool is_abandoned(const AbandonedFn& abandoned) { return abandoned && abandoned(); }

}  // namespace

GpuEngine::GpuEngine(const ModelHparams& hparams, const ModelWeights& weights, const Tokenizer* tokenizer,
                     std::shared_ptr<GpuModel> model)
    : hparams_(hparams), weights_(weights), tokenizer_(tokenizer), model_(std::move(model)) {
    if (!model_) fatal("the GPU engine needs a model on the device");
    if (!weights_.file) fatal("the GPU engine needs the model file");
}

std::unique_ptr<EngineContext> GpuEngine::new_context() const {
    // Blocks until the turn comes; this path has no way to give up.
    return std::make_unique<GpuContext>(model_->turns.wait());
}

std::unique_ptr<EngineContext> GpuEngine::wait_for_state(const AbandonedFn& abandoned) const {
    // Without a callback the wait cannot be given up, so it is the plain blocking wait.
    if (!abandoned) return new_context();
    std::optional<TurnQueue::Turn> turn = model_->turns.wait(abandoned, kTurnPoll);
    // The wait ended because abandoned returned true; the state was not touched.
    if (!turn) return nullptr;
    return std::make_unique<GpuContext>(std::move(*turn));
}

std::optional<std::vector<float>> GpuEngine::prefill_with(std::span<const std::uint64_t> prompt,
                                                          const PrefillProgressFn& progress,
                                                          const AbandonedFn& abandoned) const {
    if (prompt.empty()) fatal("empty prompt");
    const std::uint64_t n = prompt.size();
    std::vector<float> logits;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Checked before every token, including the first, so a prompt abandoned at token i leaves
        // rows 0 to i-1 written.
        if (is_abandoned(abandoned)) return std::nullopt;
        if (progress) progress(i, n);
        logits = gpu_forward_token(model_->state, prompt[i], i, i + 1 == n, hparams_, weights_, *weights_.file,
                                   model_->weights);
    }
    return logits;
}

std::vector<float> GpuEngine::prefill(EngineContext& context, std::span<const std::uint64_t> prompt) const {
    check_context(context);
    // With no callback, prefill_with never returns nullopt, so the dereference always has a value.
    return *prefill_with(prompt, nullptr, nullptr);
}

std::optional<std::vector<float>> GpuEngine::prefill_unless_abandoned(EngineContext& context,
                                                                      std::span<const std::uint64_t> prompt,
                                                                      const AbandonedFn& abandoned) const {
    check_context(context);
    return prefill_with(prompt, nullptr, abandoned);
}

std::vector<float> GpuEngine::logits(EngineContext& context, std::uint64_t token, std::uint64_t pos) const {
    check_context(context);
    return gpu_forward_token(model_->state, token, pos, true, hparams_, weights_, *weights_.file, model_->weights);
}

std::vector<std::uint64_t> GpuEngine::generate(const GenerationSettings& settings, const TextSink& sink,
                                               const PrefillProgressFn& progress,
                                               const AbandonedFn& abandoned) const {
    if (settings.prompt.empty()) fatal("empty prompt");
    const std::unique_ptr<EngineContext> context = wait_for_state(abandoned);
    if (!context) return {};
    std::optional<std::vector<float>> first = prefill_with(settings.prompt, progress, abandoned);
    // Abandoned during the prompt: no tokens, and the turn is released when context goes out of
    // scope.
    if (!first) return {};
    // Without a tokenizer, the plain handler writes token ids instead of text.
    if (!tokenizer_) {
        PlainTokenHandler handler(nullptr, sink);
        return decode(settings, std::move(*first), *context, handler, abandoned);
    }
    HarmonyTokenHandler handler(*tokenizer_, sink);
    return decode(settings, std::move(*first), *context, handler, abandoned);
}

}  // namespace velmor
