#pragma once
// Builds GGUF files for tests: any version, every value type (arrays included),
// tensors of any ggml type from raw bytes or from f32 values, and
// "general.alignment". The bytes are laid out independently of the reader:
// header, key-value pairs in the order given, tensor records, padding to the
// alignment, then each tensor's data at an offset that is a multiple of the
// alignment.
//
// Hostile files: override the header counts, add key-value pairs with any type
// id and hand-made payload bytes, add tensor records with any offset and no
// data, and cut or patch the result of bytes().
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/gguf.h"

namespace velmor::test {

class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

    // ---- metadata ----
    // Sets `key` to `value`, replacing an earlier pair with the same key in
    // place (its position is kept). Arrays take their element type from their
    // first element; use array() for an empty array or an explicit type.
    GgufWriter& set(const std::string& key, const GgufValue& value);
    // Appends a pair even when the key exists already (duplicate keys).
    GgufWriter& add(const std::string& key, const GgufValue& value);
    // Appends an array with an explicit element type id (any u32, so hostile
    // types work) and elements encoded by that type.
    GgufWriter& array(const std::string& key, std::uint32_t elem_type, const std::vector<GgufValue>& elems);
    // Appends a pair whose type id and payload bytes are given as they are.
    GgufWriter& raw(const std::string& key, std::uint32_t type, const std::string& payload);
    // Removes every pair with `key`.
    GgufWriter& erase(const std::string& key);

    // Convenience setters (replace like set()).
    GgufWriter& u32(const std::string& key, std::uint32_t v) { return set(key, GgufValue(v)); }
    GgufWriter& i32(const std::string& key, std::int32_t v) { return set(key, GgufValue(v)); }
    GgufWriter& u64(const std::string& key, std::uint64_t v) { return set(key, GgufValue(v)); }
    GgufWriter& f32(const std::string& key, float v) { return set(key, GgufValue(v)); }
    GgufWriter& f64(const std::string& key, double v) { return set(key, GgufValue(v)); }
    GgufWriter& boolean(const std::string& key, bool v) { return set(key, GgufValue(v)); }
    GgufWriter& str(const std::string& key, const std::string& v) { return set(key, GgufValue(v)); }
    GgufWriter& strings(const std::string& key, const std::vector<std::string>& v);
    GgufWriter& f32s(const std::string& key, const std::vector<float>& v);
    GgufWriter& i32s(const std::string& key, const std::vector<std::int32_t>& v);
    GgufWriter& u32s(const std::string& key, const std::vector<std::uint32_t>& v);
    // "general.alignment" as U32; tensor data is then laid out with it (a 0 or
    // a non-U32/I32 value lays out with 32, as the reader does).
    GgufWriter& alignment(std::uint32_t a) { return u32("general.alignment", a); }
    // "general.architecture" and "<arch>.<suffix>" helpers for model builders.
    GgufWriter& architecture(const std::string& arch) { return str("general.architecture", arch); }

    // ---- tensors ----
    // A tensor with its bytes as given (any ggml type, any length).
    GgufWriter& tensor(const std::string& name, std::vector<std::uint64_t> dims, GgmlType type,
                       std::string raw_bytes);
    // A tensor from f32 values (row-major, dims innermost first as in GGUF)
    // stored as F32, F16 or BF16. The value count must equal the dims product.
    GgufWriter& tensor_f32(const std::string& name, std::vector<std::uint64_t> dims,
                           std::span<const float> values, GgmlType store_as = ggml::F32);
    // A tensor record with an explicit offset and no data of its own.
    GgufWriter& tensor_record(const std::string& name, std::vector<std::uint64_t> dims, GgmlType type,
                              std::uint64_t offset);

    // ---- header overrides (hostile files) ----
    GgufWriter& magic(std::uint32_t m) { magic_ = m; return *this; }
    GgufWriter& tensor_count(std::uint64_t n) { tensor_count_ = n; return *this; }
    GgufWriter& kv_count(std::uint64_t n) { kv_count_ = n; return *this; }

    std::uint32_t version() const { return version_; }
    // The data offset the reader should find (absolute).
    std::uint64_t data_offset() const;
    // The offset (relative to the data start) given to tensor `index`.
    std::uint64_t tensor_offset(std::size_t index) const;

    std::string bytes() const;
    void write(const std::filesystem::path& path) const;
    // Parses bytes() with the reader, in memory.
    Result<GgufFile> parse() const;

    // Encoding helpers, public for tests that hand-make payloads.
    std::string encode_count(std::uint64_t n) const;  // u32 in version 1, else u64
    std::string encode_string(const std::string& s) const;
    std::string encode_value(const GgufValue& v) const;  // payload only, no type id

private:
    struct Pair {
        std::string key;
        std::uint32_t type;
        std::string payload;
    };
    struct Tensor {
        std::string name;
        std::vector<std::uint64_t> dims;
        GgmlType type;
        std::optional<std::uint64_t> fixed_offset;  // tensor_record()
        std::string data;
    };
    std::uint32_t layout_alignment() const;
    std::string header_and_records() const;
    std::vector<std::uint64_t> offsets() const;

    std::uint32_t version_;
    std::uint32_t magic_ = 0x46554747u;
    std::optional<std::uint64_t> tensor_count_, kv_count_;
    std::vector<Pair> pairs_;
    std::vector<Tensor> tensors_;
};

// w.parse() for a fixture that must parse: a failure is a test bug (throws).
GgufFile parsed(const GgufWriter& w);

// Little-endian byte helpers for hand-made payloads.
std::string le_u32(std::uint32_t v);
std::string le_u64(std::uint64_t v);
std::string le_f32(float v);
// f32 values encoded as F32, F16 or BF16 bytes.
std::string encode_floats(std::span<const float> values, GgmlType type);

}  // namespace velmor::test
