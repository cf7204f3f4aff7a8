#pragma once
// "--server": the memory-map warm-up, the shared holders and the chat server.
#include "cli/flags.h"
#include "cli/lm_session.h"
#include "llm/weights.h"
#include <memory>

namespace velmor {

struct GpuModel;

// Starts the server on the port of "--server" (default 18081) and blocks
// until it ends.
// `gpu` is the GPU model of the GPU build (empty otherwise).
void run_server_mode(const Args& args, LmSession session, ModelWeights weights, std::shared_ptr<GpuModel> gpu);

}  // namespace velmor
