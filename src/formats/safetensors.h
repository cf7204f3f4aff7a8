#pragma once
// SafeTensors weight files: the whole header is validated when the file is
// opened (element types, shapes, byte ranges inside the data area, no two
// payloads overlapping), so lookups afterwards slice the read-only map without
// further checks and without copying.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mapped_file.h"

namespace velmor {

// Element type of a SafeTensors tensor.
enum class Dtype { F16, F32, BF16, I64 };

// "F16", "F32", "BF16" or "I64".
std::string_view dtype_name(Dtype dtype);
// Bytes per element: 2, 4, 2, 8.
std::size_t dtype_size(Dtype dtype);

// One tensor of the header, as validated at open.
struct RawTensorInfo {
    Dtype dtype = Dtype::F32;
    std::vector<std::uint64_t> shape;  // storage order, last dimension fastest; never empty, no zero
    std::uint64_t begin = 0;           // absolute byte range in the file: 8 + N + data_offsets
    std::uint64_t end = 0;
};

// Tensors by name in ascending byte order of the names.
using SafeTensorMap = std::map<std::string, RawTensorInfo>;

struct SafeTensorsFile {
    std::shared_ptr<const MappedFile> mmap;  // the whole file, shared with every copy of this record
    SafeTensorMap tensors;                   // never empty

    std::size_t file_size() const { return mmap ? mmap->size() : 0; }
};

// A tensor's stored form, borrowed from its SafeTensorsFile (valid while the
// file's map lives).
struct SafeTensorView {
    std::span<const std::uint64_t> shape;
    std::span<const std::uint8_t> data;  // exactly element_count() * dtype_size(dtype) bytes
    Dtype dtype = Dtype::F32;

    std::uint64_t element_count() const { return data.size() / dtype_size(dtype); }
};

// Maps `path` read-only and validates its header. Errors: "cannot open
// SafeTensors file {}" / "cannot map SafeTensors file {}" over the operating
// system's error, or "invalid SafeTensors file {}" over the header error.
Result<SafeTensorsFile> open_safetensors(const std::string& path);

// Validates the header of a whole file given as bytes and returns its tensors
// (ranges absolute, i.e. relative to the start of `file`).
Result<SafeTensorMap> parse_safetensors_header(std::span<const std::uint8_t> file);

// The tensor of exactly that name, or "tensor not found: {}".
Result<SafeTensorView> safetensors_tensor(const SafeTensorsFile& file, std::string_view name);

// Element `index` of the view as f32 (F16/BF16/F32 exactly, I64 rounded to
// nearest). An index past the element count is a fatal stop.
float safetensors_element_to_f32(const SafeTensorView& view, std::uint64_t index);

}  // namespace velmor
