#pragma once
// The small checks every image-pack contract is made of: opening the pack
// root, resolving a required file strictly inside it, reading a JSON file,
// and checking the tensors of one weight file (a named tensor's dtype and
// shape, the all-F16 rule, the tensor count per first name segment). Each
// check returns nothing or an error naming the offending file or tensor; a
// contract stops at its first failure. Nothing here reads tensor data: the
// weight files' headers are parsed when they are opened, and that is all.
//
// The configuration getters (values addressed by JSON Pointer) are in
// pack_config.h.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "formats/safetensors.h"

namespace velmor {

// The canonical absolute path of the pack directory `path` (as the user gave
// it). Errors: "cannot resolve model directory {path}" over the operating
// system's error; "model root is not a directory: {canonical}".
Result<std::filesystem::path> open_pack_root(const std::string& path);

// The canonical path of `relative` ("/"-separated) inside the canonical
// `root`. Errors: "required model file is missing: {joined}" over the
// operating system's error; "model file escapes the pack directory:
// {relative}" when the file lies outside the root (".." or a link leading
// out); "required model path is not a regular file: {joined}".
Result<std::filesystem::path> resolve_model_file(const std::filesystem::path& root, std::string_view relative);

// The whole file parsed as one JSON document. Errors: "cannot read {path}"
// over the operating system's error; "invalid JSON in {path}" over the
// reader's error.
Result<JsonValue> read_json_file(const std::filesystem::path& path);

// The tensor `name` must exist ("required tensor is missing: {}"), have the
// dtype `dtype` ("tensor {} is {}; expected {}") and the shape `shape`
// ("tensor {} has shape {}; expected {}"), checked in that order.
Status check_required_tensor(const SafeTensorMap& tensors, std::string_view name, Dtype dtype,
                             const std::vector<std::uint64_t>& shape);

// The first tensor in name order that is not F16 fails with "{label} tensor
// {} is {}; the mobile pack requires F16".
Status require_all_f16(const SafeTensorMap& tensors, std::string_view label);

// Tensor counts per first name segment (the text before the first ".", or
// the whole name), compared as maps.
using TensorTree = std::map<std::string, std::uint64_t, std::less<>>;
TensorTree tensor_tree(const SafeTensorMap& tensors);
// Fails with "{label} tensor tree is {actual}; expected {expected}", both maps
// printed as {"segment": count, ...}.
Status check_tensor_tree(const SafeTensorMap& tensors, std::string_view label, const TensorTree& expected);

// The tensor listing of one component: one line per tensor in name order,
// the component name padded to 12 characters, a blank, the tensor name padded
// to 88, a blank, the dtype name, a blank, the shape as a debug list, a
// newline. Longer texts are never cut.
std::string component_tensor_lines(std::string_view component, const SafeTensorMap& tensors);
// Writes component_tensor_lines to standard output.
void list_component_tensors(std::string_view component, const SafeTensorMap& tensors);

// resolve_model_file, then read_json_file.
Result<JsonValue> read_pack_json(const std::filesystem::path& root, std::string_view relative);

// resolve_model_file, then open_safetensors; an open error gets `context`.
Result<SafeTensorsFile> open_pack_weights(const std::filesystem::path& root, std::string_view relative,
                                          const char* context);

// One component line of a pack report: `label`, the tensor count right-aligned
// in 4, " tensors  ", the file size right-aligned in 10, " bytes\n".
std::string pack_component_line(std::string_view label, const SafeTensorsFile& file);

// a + b, or the largest value when the sum overflows.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace velmor
