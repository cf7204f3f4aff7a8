#pragma once
// Builds SafeTensors files for tests: well-formed files from a tensor list,
// and files with any header text for the validation paths.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velmor::test {

struct StTensor {
    std::string name;
    std::string dtype;  // written as given, so unsupported names can be tested
    std::vector<std::uint64_t> shape;
    std::vector<std::uint8_t> data;  // payload bytes
};

// Element encodings (little-endian).
std::vector<std::uint8_t> st_f32(std::span<const float> values);
std::vector<std::uint8_t> st_f16(std::span<const float> values);   // rounded to nearest half
std::vector<std::uint8_t> st_bf16(std::span<const float> values);  // upper 16 bits (truncated)
std::vector<std::uint8_t> st_i64(std::span<const std::int64_t> values);

// The header JSON for `tensors` laid out back to back in list order, with an
// optional "__metadata__" object given as JSON text.
std::string st_header(const std::vector<StTensor>& tensors, const std::string& metadata_json = "");

// A complete file: header length, header (padded with spaces to a multiple of
// 8 bytes, as common writers do), then the payloads in list order.
std::vector<std::uint8_t> st_file(const std::vector<StTensor>& tensors, const std::string& metadata_json = "");

// A file with exactly this header text and data area.
std::vector<std::uint8_t> st_raw(const std::string& header, std::span<const std::uint8_t> data = {});

void st_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace velmor::test
