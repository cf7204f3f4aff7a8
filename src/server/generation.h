#pragma once
// The text generation of this build, as the server calls it.
#include "server/server.h"

namespace velmor {

void generate_for_build(const AppState& state, const GenerationSettings& settings, EventSender& events);

}  // namespace velmor
