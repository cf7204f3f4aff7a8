// Placeholder until the server start-up lands.
#include "cli/server_mode.h"

namespace velmor {

void run_server_mode(const Args&, LmSession, ModelWeights) { exit_with_line("--server is not built yet"); }

}  // namespace velmor
