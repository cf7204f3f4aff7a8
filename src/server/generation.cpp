#include "server/generation.h"

#include "core/error.h"
#include "llm/engine.h"

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& settings, EventSender& events) {
    if (!state.engine) fatal("server state holds no model");
    state.engine->generate(settings, [&](std::string_view text, bool reasoning) {
        // A departed client is not an error: the event is dropped.
        (void)events.send(TokenEvent{std::string(text), reasoning});
    });
}

}  // namespace velmor
