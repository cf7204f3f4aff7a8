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

// ---- the GEMV check, shared with the GPU build ----

// x[i] = v / 512 - 1 with v = ((i * 227761) >> 8) & 1023: values in [-1, 1),
// exact in f32.
std::vector<float> gemv_input_vector(std::uint64_t in);

struct GemvComparison {
    float maxdiff = 0.0f;  // largest |cpu - gpu| over the common length, NaN skipped
    float rel = 0.0f;      // maxdiff / max(1e-6, largest |cpu|)
    bool ok = false;       // rel < 0.001 (false for NaN)
};
GemvComparison compare_gemv(std::span<const float> cpu, std::span<const float> gpu);

// "type {:>3}  {:<40}  in={:>6} out={:>6}  maxdiff={:.5}  rel={:.5}  {verdict}"
std::string gemv_report_line(GgmlType type, std::string_view name, std::uint64_t in, std::uint64_t out,
                             const GemvComparison& c);

// The device product under test: (x, matrix bytes, type, in, out) -> out values.
using GpuGemv = std::function<std::vector<float>(std::span<const float>, std::span<const std::uint8_t>, GgmlType,
                                                 std::uint64_t, std::uint64_t)>;

// Checks one matrix per ggml type (the type's first two-dimensional tensor,
// when its row length is a non-zero multiple of 32 and it has rows) against
// quant_matvec, printing one report line each on standard output.
void run_gemv_check(const GgufFile& file, const GpuGemv& gpu);

}  // namespace velmor
