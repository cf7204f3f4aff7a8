#include "server/generation.h"

#include "llm/generate.h"
#include "text/tokenizer.h"
#if defined(VELMOR_GPU_BUILD)
#include "gpu/generate_gpu.h"
#endif

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& s, EventSender& events) {
    if (!state.hparams || !state.weights) fatal("server state holds no model");
    const Tokenizer* tokenizer =
        state.tokenizer && state.tokenizer->has_value() ? &**state.tokenizer : nullptr;
#if defined(VELMOR_GPU_BUILD)
    if (!state.engine) fatal("server state holds no GPU model");
    generate_gpu(s.prompt, s.max_tokens, s.temperature, s.top_k, s.repeat_penalty, s.seed, *state.hparams,
                 *state.weights, *state.engine, tokenizer, EventSender(events));
#else
    generate_cpu(s.prompt, s.max_tokens, s.temperature, s.top_k, s.repeat_penalty, s.seed, *state.hparams,
                 *state.weights, tokenizer, EventSender(events));
#endif
}

}  // namespace velmor
