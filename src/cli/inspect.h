#pragma once
// The inspection modes of the language-model mode. Each runs after the model
// card, prints its report on standard output and returns; the run then ends
// with status 0 without loading weights.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/lm_session.h"
#include "llm/gemv_check.h"

namespace velmor {

// "--list-tensors": one line per tensor record, in file order.
void run_list_tensors(const GgufFile& file);
// "--tokenize" (text = its value, default "Hello, world!"), with "--chat"
// anywhere for chat rendering; "no tokenizer" without one.
void run_tokenize(const Args& args, const std::optional<Tokenizer>& tokenizer);
// "--verify-gemv": the GPU GEMV self-test; the processor-only build prints
// "--verify-gemv requires a CUDA build".
void run_verify_gemv(const std::shared_ptr<const GgufFile>& file);

// Each id decoded on its own (a character split over tokens shows as U+FFFD).
std::vector<std::string> token_pieces(const std::vector<std::uint32_t>& ids, const Tokenizer& tokenizer);

// ---- the GEMV check report (the check itself: llm/gemv_check.h) ----

// "type {:>3}  {:<40}  in={:>6} out={:>6}  maxdiff={:.5}  rel={:.5}  {verdict}"
std::string gemv_report_line(GgmlType type, std::string_view name, std::uint64_t in, std::uint64_t out,
                             const GemvComparison& c);

// check_gemv, printing one report line per checked matrix on standard output.
void run_gemv_check(const GgufFile& file, const GpuGemv& gpu);

}  // namespace velmor
