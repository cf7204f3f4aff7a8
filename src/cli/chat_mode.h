#pragma once
// Weight loading and the one-shot chat of the language-model mode.
#include "cli/flags.h"
#include "cli/lm_session.h"
#include "llm/weights.h"
#include "server/app_state.h"

namespace velmor {

// The loading sequence after the inspection flags were found absent: prints
// "Loading weights...", builds the weight table (and, in the GPU build, the
// device copies, kept in `gpu`), prints "Ready." and the sink statistics. The
// processor-only build's `gpu` is the empty placeholder.
ModelWeights load_lm_weights(const LmSession& session, GpuModelHolder& gpu);

// Answers one question: prompt = element 2, token limit = element 3,
// "--nosys" anywhere drops the system message. Returns when the answer ends.
void run_one_shot_chat(const Args& args, LmSession& session, ModelWeights weights, GpuModelHolder gpu);

}  // namespace velmor
