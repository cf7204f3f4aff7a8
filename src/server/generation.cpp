#include "server/generation.h"

#include "core/error.h"
#include "llm/context_limit.h"
#include "formats/gguf.h"
#include "llm/engine.h"
#include "llm/weights.h"

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& settings, EventSender& events) {
    if (!state.engine || !state.hparams) fatal("server state holds no model");
    // A model file shrunk or rewritten under its map would fault or give
    // garbage part way through; refuse before any of it is read.
    const GgufFile* file = state.weights ? state.weights->file.get() : nullptr;
    if (!settings.prompt.empty() && file && file->mmap && file->mmap->changed_on_disk())
        fatal("model file " + file->mmap->path() + " changed on disk");
    // A prompt past the context is refused before it is copied.
    const std::uint64_t max_tokens = bounded_max_tokens(settings.prompt.size(), settings.max_tokens,
                                                        generation_limit(*state.hparams, *state.engine));
    GenerationSettings bounded = settings;
    bounded.max_tokens = max_tokens;
    // A departed client is not an error: its events are dropped, and the
    // generation ends before its next token.
    state.engine->generate(
        bounded,
        [&](std::string_view text, bool reasoning) { (void)events.send(TokenEvent{std::string(text), reasoning}); },
        [&](std::uint64_t done, std::uint64_t total) { (void)events.send(PrefillProgressEvent{done, total}); },
        [&] { return events.receiver_gone(); });
}

}  // namespace velmor
