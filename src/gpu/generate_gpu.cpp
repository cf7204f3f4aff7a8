/*
 * Runs a whole GPU generation: the prompt goes through the device forward pass one position at a
 * time, then the shared decoding loop samples each new token and feeds it at the next position.
 * The forward state has a single KV cache, so the whole run holds the model's generation lock.
 */
#include "gpu/generate_gpu.h"

#include "core/error.h"
#include "gpu/forward_gpu.h"
#include "gpu/harmony_handler.h"
#include "llm/sampler.h"

namespace velmor {

std::vector<float> gpu_prefill(GpuModel& model, std::span<const std::uint64_t> prompt, const ModelHparams& hp,
                               const ModelWeights& weights, const PrefillProgressFn& progress) {
    if (prompt.empty()) fatal("empty prompt");
    if (!weights.file) fatal("model weights hold no file");
    const std::uint64_t n = prompt.size();
    std::vector<float> logits;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (progress) progress(i, n);
        // Only the last call asks for logits and earlier ones return empty lists, so logits ends
        // up holding the last token's. Token i writes cache row i.
        logits = gpu_forward_token(model.state, prompt[i], i, i + 1 == n, hp, weights, *weights.file, model.weights);
    }
    return logits;
}

std::vector<std::uint64_t> generate_gpu(std::span<const std::uint64_t> prompt, std::uint64_t max_tokens,
                                        float temperature, std::uint64_t top_k, float repeat_penalty,
                                        std::optional<std::uint64_t> seed, const ModelHparams& hparams,
                                        const ModelWeights& weights, GpuModel& model, const Tokenizer* tokenizer,
                                        EventSender events) {
    if (prompt.empty()) fatal("empty prompt");
    // Taken after the empty-prompt check, so that stop never waits on another generation. It is
    // released only when run_decode_loop returns.
    const std::lock_guard one_generation(model.generation);
    std::vector<float> logits = gpu_prefill(model, prompt, hparams, weights, [&](std::uint64_t done, std::uint64_t total) {
        (void)events.send(PrefillProgressEvent{done, total});
    });
    ChaCha12Rng rng = make_generation_rng(seed);
    const SamplerSettings settings{temperature, top_k, repeat_penalty};
    HarmonyTokenHandler handler(tokenizer, [&](std::string_view text, bool reasoning) {
        (void)events.send(TokenEvent{std::string(text), reasoning});
    });
    // Decoding starts at position prompt.size(), the row just after the last prompt token, and
    // every later forward call asks for logits.
    return run_decode_loop(
        std::move(logits), prompt.size(), max_tokens, tokenizer, handler,
        [&](std::span<float> l, std::span<const std::uint64_t> generated) {
            return sample_next(l, generated, settings, rng);
        },
        [&](std::uint64_t t, std::uint64_t pos) {
            return gpu_forward_token(model.state, t, pos, true, hparams, weights, *weights.file, model.weights);
        });
}

}  // namespace velmor
