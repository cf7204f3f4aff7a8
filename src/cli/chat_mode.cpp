// Placeholder until weight loading and the one-shot chat land.
#include "cli/chat_mode.h"

namespace velmor {

ModelWeights load_lm_weights(const LmSession&) { exit_with_line("weight loading is not built yet"); }

void run_one_shot_chat(const Args&, LmSession&, ModelWeights) { exit_with_line("one-shot chat is not built yet"); }

}  // namespace velmor
