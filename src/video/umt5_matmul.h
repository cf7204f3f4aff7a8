#pragma once
// The one entry point of every UMT5 projection: activation rows times a
// quantised weight read in place from the map. VELMOR_UMT5_MATMUL (read on
// every call) may send Q4_K/Q6_K weights to the dedicated 8-bit kernels,
// optionally with the stream-K split of a GPU schedule.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/gguf.h"
#include "tensor/quant_matmul.h"

namespace velmor {

// Which kernel a product goes to.
struct Umt5MatmulRoute {
    bool dedicated = false;                   // quant_matmul_q4k / _q6k instead of quant_matmul
    std::optional<StreamKEmulation> stream_k; // only with `dedicated`
};

// The routing rule for a weight of `type` named `name` under the variable's
// value `mode` (empty when unset).
Umt5MatmulRoute umt5_matmul_route(std::string_view mode, std::string_view name, GgmlType type,
                                  std::uint64_t columns);

// rows x out values, row after row. `x` must hold rows * in values and the
// weight out rows of `in` values (fatal stop otherwise).
std::vector<float> umt5_matmul(const GgufFile& gguf, std::uint64_t columns, std::span<const float> x,
                               const TensorInfo& weight, std::uint64_t in, std::uint64_t out,
                               std::uint64_t rows);

}  // namespace velmor
