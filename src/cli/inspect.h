#pragma once
// The inspection modes of the language-model mode. Each runs after the model
// card, prints its report on standard output and returns; the run then ends
// with status 0 without loading weights.
#include <memory>
#include <optional>

#include "cli/flags.h"
#include "cli/lm_session.h"

namespace velmor {

// "--list-tensors": one line per tensor record, in file order.
void run_list_tensors(const GgufFile& file);
// "--tokenize" (text = its value, default "Hello, world!"), with "--chat"
// anywhere for chat rendering; "no tokenizer" without one.
void run_tokenize(const Args& args, const std::optional<Tokenizer>& tokenizer);
// "--verify-gemv": the GPU GEMV self-test; the processor-only build prints
// "--verify-gemv requires a CUDA build".
void run_verify_gemv(const std::shared_ptr<const GgufFile>& file);

}  // namespace velmor
