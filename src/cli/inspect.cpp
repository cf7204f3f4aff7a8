// Placeholder until the inspection modes land; each says so and ends the run.
#include "cli/inspect.h"

namespace velmor {

void run_list_tensors(const GgufFile&) { exit_with_line("--list-tensors is not built yet"); }

void run_tokenize(const Args&, const std::optional<Tokenizer>&) { exit_with_line("--tokenize is not built yet"); }

void run_verify_gemv(const std::shared_ptr<const GgufFile>&) { exit_with_line("--verify-gemv is not built yet"); }

}  // namespace velmor
