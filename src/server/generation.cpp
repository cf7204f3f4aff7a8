#include "server/generation.h"

#include <cstdlib>

#include "llm/generate.h"
#include "server/context_limit.h"
#include "text/tokenizer.h"

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& s, EventSender& events) {
    if (!state.hparams || !state.weights) fatal("server state holds no model");
    // A model file shrunk or rewritten under its map would fault or give
    // garbage part way through; refuse before any of it is read.
    const GgufFile* file = state.weights->file.get();
    if (!s.prompt.empty() && file && file->mmap && file->mmap->changed_on_disk())
        fatal("model file " + file->mmap->path() + " changed on disk");
    const Tokenizer* tokenizer =
        state.tokenizer && state.tokenizer->has_value() ? &**state.tokenizer : nullptr;
    const std::uint64_t max_tokens = bounded_max_tokens(
        s.prompt.size(), s.max_tokens, context_limit(*state.hparams, velmor_ctx_cap(std::getenv("VELMOR_CTX"))));
    generate_cpu(s.prompt, max_tokens, s.temperature, s.top_k, s.repeat_penalty, s.seed, *state.hparams,
                 *state.weights, tokenizer, EventSender(events));
}

}  // namespace velmor
