#pragma once
// "--server": the memory-map warm-up, the shared holders and the chat server.
#include "cli/flags.h"
#include "cli/lm_session.h"
#include "llm/weights.h"
#include "server/app_state.h"

namespace velmor {

// Starts the server on the port of "--server" (default 18081) and blocks
// until it ends.
// `gpu` is the GPU model (GPU build) or the empty placeholder.
void run_server_mode(const Args& args, LmSession session, ModelWeights weights, GpuModelHolder gpu);

}  // namespace velmor
