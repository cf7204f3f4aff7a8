#include "server/generation.h"

#include "llm/generate.h"
#include "text/tokenizer.h"

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& s, EventSender& events) {
    if (!state.hparams || !state.weights) fatal("server state holds no model");
    const Tokenizer* tokenizer =
        state.tokenizer && state.tokenizer->has_value() ? &**state.tokenizer : nullptr;
    generate_cpu(s.prompt, s.max_tokens, s.temperature, s.top_k, s.repeat_penalty, s.seed, *state.hparams,
                 *state.weights, tokenizer, EventSender(events));
}

}  // namespace velmor
