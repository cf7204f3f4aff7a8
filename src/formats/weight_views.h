#pragma once
// Views of GGUF weights that stay in the memory map: a name index over a
// file's tensor table, the byte view of one tensor, and linear/attention
// records assembled from conventional tensor names. Nothing here copies
// weight bytes; only small tensors (biases, norms) are converted to f32.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "formats/gguf.h"

namespace velmor {

// Name -> TensorInfo, borrowing from the GgufFile (which must outlive it). A
// name that occurs twice maps to the later table entry.
class GgufTensorIndex {
public:
    const TensorInfo* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return map_.size(); }

private:
    friend GgufTensorIndex build_tensor_index(const GgufFile& file);
    std::unordered_map<std::string_view, const TensorInfo*> map_;
};

GgufTensorIndex build_tensor_index(const GgufFile& file);

// The TensorInfo of `name`, or the error "missing tensor {}".
Result<const TensorInfo*> find_tensor(const GgufTensorIndex& index, std::string name);

// The tensor's bytes in the map: ggml_type_size(type, product of dims) bytes
// from data_offset + offset. An unsupported type, an overflowing size or a
// range past the end of the map is a fatal stop.
std::span<const std::uint8_t> tensor_bytes(const GgufFile& file, const TensorInfo& info);

// ---- Converting loaders: implemented in the tensor library (they decode
// blocks), so only code that links velmor_tensor may call them. ----

// Every element of the tensor converted to f32 (dequantize of its bytes).
std::vector<float> tensor_f32(const GgufFile& file, const TensorInfo& info);

struct GgufLinear {
    const TensorInfo* weight = nullptr;
    std::optional<std::vector<float>> bias;  // absent when the file has none
    std::uint64_t in_features = 0;           // as the caller passed them
    std::uint64_t out_features = 0;
};

struct GgufAttention {
    GgufLinear q, k, v, o;
    std::vector<float> norm_q;
    std::vector<float> norm_k;
};

// "{prefix}.weight" (required) and "{prefix}.bias" (optional).
Result<GgufLinear> load_linear(const GgufTensorIndex& index, const GgufFile& file,
                               std::string_view prefix, std::uint64_t in_features,
                               std::uint64_t out_features);

// "{block}.{name}.q/.k/.v/.o" linears of width dim, then
// "{block}.{name}.norm_q.weight" and "{block}.{name}.norm_k.weight".
Result<GgufAttention> load_attention(const GgufTensorIndex& index, const GgufFile& file,
                                     std::string_view block_prefix, std::string_view name,
                                     std::uint64_t dim);

}  // namespace velmor
