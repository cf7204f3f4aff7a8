#pragma once
// Views of GGUF weights that stay in the memory map: a name index over a
// file's tensor table and the byte range of one tensor. Nothing here copies or converts weight bytes;
// the converting loaders (linear/attention records) are in
// tensor/weight_views_load.h, beside the block decoder they need.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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

}  // namespace velmor
