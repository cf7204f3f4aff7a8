/*
 * Encodes values as payload bytes, writes the SafeTensors JSON header with each tensor's
 * data_offsets, and joins the header length, the header and the data into one byte image. st_file
 * is the usual path: st_header derives the offsets from each tensor's data size in list order,
 * st_file pads the header, and st_raw puts the length in front. Calling st_raw directly lets a
 * test write any header text at all. st_write then puts the bytes on disk.
 */
#include "support/safetensors_writer.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/half.h"
#include "core/json.h"

namespace velmor::test {

namespace {
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    // Byte by byte: GCC 12 misreads a range insert into an empty vector as an
    // overflow (-Wstringop-overflow).
    for (std::uint8_t byte : b) out.push_back(byte);
}
}  // namespace

std::vector<std::uint8_t> st_f32(std::span<const float> values) {
    std::vector<std::uint8_t> out;
    for (float v : values) put_le(out, v);
    return out;
}

std::vector<std::uint8_t> st_f16(std::span<const float> values) {
    std::vector<std::uint8_t> out;
    for (float v : values) put_le(out, f32_to_half(v));
    return out;
}

std::vector<std::uint8_t> st_bf16(std::span<const float> values) {
    std::vector<std::uint8_t> out;
    // Keeps the high half of the float's bits and drops the rest without rounding: 1.0f is
    // 0x3F800000 and becomes 0x3F80.
    for (float v : values) put_le(out, static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16));
    return out;
}

std::vector<std::uint8_t> st_i64(std::span<const std::int64_t> values) {
    std::vector<std::uint8_t> out;
    for (std::int64_t v : values) put_le(out, v);
    return out;
}

std::string st_header(const std::vector<StTensor>& tensors, const std::string& metadata_json) {
    std::string h = "{";
    bool first = true;
    // The metadata text is inserted as given, without checks; `first` makes sure a comma goes only
    // between entries.
    if (!metadata_json.empty()) {
        h += "\"__metadata__\":" + metadata_json;
        first = false;
    }
    // Offsets are counted from the start of the data area, with no gap between tensors: payloads
    // of 8 and 4 bytes get [0,8] and [8,12].
    std::uint64_t offset = 0;
    for (const StTensor& t : tensors) {
        if (!first) h += ",";
        first = false;
        h += json_quote(t.name) + ":{\"dtype\":" + json_quote(t.dtype) + ",\"shape\":[";
        for (std::size_t k = 0; k < t.shape.size(); ++k) {
            if (k) h += ",";
            h += std::to_string(t.shape[k]);
        }
        h += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.data.size()) + "]}";
        offset += t.data.size();
    }
    h += "}";
    return h;
}

std::vector<std::uint8_t> st_raw(const std::string& header, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    put_le(out, static_cast<std::uint64_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> st_file(const std::vector<StTensor>& tensors, const std::string& metadata_json) {
    std::string header = st_header(tensors, metadata_json);
    while (header.size() % 8) header += ' ';
    std::vector<std::uint8_t> data;
    // Payloads are joined in the same order st_header used for the offsets.
    for (const StTensor& t : tensors) data.insert(data.end(), t.data.begin(), t.data.end());
    return st_raw(header, data);
}

void st_write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that failed to open also ends up here, because writing to a failed stream does
    // nothing.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velmor::test
