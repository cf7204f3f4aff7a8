/*
 * Indexes a GgufFile's tensor table by name and looks tensors up in it. The keys are views of the
 * table's own name strings, so the index holds only pointers into the file.
 */
#include "formats/weight_views.h"

namespace velmor {

const TensorInfo* GgufTensorIndex::find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : it->second;
}

GgufTensorIndex build_tensor_index(const GgufFile& file) {
    GgufTensorIndex index;
    // One slot per record; a duplicated name leaves fewer entries than records.
    index.map_.reserve(file.tensors.size());
    // Table order: a later record with the same name replaces the earlier one.
    for (const TensorInfo& t : file.tensors) index.map_[std::string_view(t.name)] = &t;
    return index;
}

Result<const TensorInfo*> find_tensor(const GgufTensorIndex& index, std::string name) {
    if (const TensorInfo* t = index.find(name)) return t;
    return fail("missing tensor " + name);
}

std::span<const std::uint8_t> tensor_bytes(const GgufFile& file, const TensorInfo& info) {
    return file.tensor_data(info);
}

}  // namespace velmor
