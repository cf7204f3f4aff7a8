#include "server/generation.h"

#include "core/error.h"
#include "llm/engine.h"

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& settings, EventSender& events) {
    if (!state.engine) fatal("server state holds no model");
    // A departed client is not an error: its events are dropped.
    state.engine->generate(
        settings,
        [&](std::string_view text, bool reasoning) { (void)events.send(TokenEvent{std::string(text), reasoning}); },
        [&](std::uint64_t done, std::uint64_t total) { (void)events.send(PrefillProgressEvent{done, total}); },
        // Once the stream cannot be delivered, the generation ends at its next
        // token; in the GPU build one still waiting for the state gives up its turn.
        [&] { return events.receiver_gone(); });
}

}  // namespace velmor
