#pragma once
// GGUF model files: header, typed metadata and tensor table, parsed over a
// read-only memory map. Tensor bytes are never copied here: a TensorInfo only
// says where they lie, and consumers take them from the map (tensor_data).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/mapped_file.h"
#include "formats/ggml_types.h"

namespace velmor {

// GGUF value-type ids as stored in the file.
enum class GgufType : std::uint32_t {
    U8 = 0,
    I8 = 1,
    U16 = 2,
    I16 = 3,
    U32 = 4,
    I32 = 5,
    F32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    U64 = 10,
    I64 = 11,
    F64 = 12,
};

struct GgufValue;

// The elements of a metadata array, stored compactly: numbers as their file
// bytes, strings as one text with end offsets. A file's array thus takes about
// as much memory as its bytes in the file, whatever its element count.
// Elements are handed out by value. Arrays built in memory may mix element
// types (the reader never makes such arrays); they keep GgufValue elements.
class GgufArray {
public:
    class const_iterator;

    GgufArray() = default;
    GgufArray(std::initializer_list<GgufValue> elems);
    explicit GgufArray(const std::vector<GgufValue>& elems);
    template <class It>
    GgufArray(It first, It last) {
        for (; first != last; ++first) push_back(GgufValue(*first));
    }

    void push_back(const GgufValue& v);
    template <class... A>
    void emplace_back(A&&... args) { push_back(GgufValue(std::forward<A>(args)...)); }
    void reserve(std::size_t) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Element i (i < size()) as a value of its own.
    GgufValue operator[](std::size_t i) const;
    GgufValue front() const;
    // Element i when it holds a T (no copy of the other elements).
    template <class T>
    std::optional<T> get(std::size_t i) const;
    // Element i when it is a string.
    std::optional<std::string_view> string_at(std::size_t i) const;

    const_iterator begin() const;
    const_iterator end() const;

    // The reader's forms: `count` fixed-width elements of `type` as their
    // little-endian file bytes, and decoded strings ending at `ends`.
    static GgufArray from_file_bytes(GgufType type, std::string bytes, std::size_t count);
    static GgufArray from_strings(std::string text, std::vector<std::uint64_t> ends);

private:
    enum class Kind { Empty, Fixed, Strings, Mixed };
    void make_mixed();

    Kind kind_ = Kind::Empty;
    GgufType type_{};  // Fixed: the element type
    std::size_t count_ = 0;
    std::string bytes_;                // Fixed: count_ elements; Strings: all texts
    std::vector<std::uint64_t> ends_;  // Strings: end of each text in bytes_
    std::vector<GgufValue> mixed_;     // Mixed
};

// One typed metadata value. The variant's alternative index equals the GGUF
// type id, so `type()` is exact. An Array keeps only its elements (each of the
// array's element type); an empty array carries no type.
struct GgufValue {
    using Array = GgufArray;
    using Storage = std::variant<std::uint8_t,   // 0 U8
                                 std::int8_t,    // 1 I8
                                 std::uint16_t,  // 2 U16
                                 std::int16_t,   // 3 I16
                                 std::uint32_t,  // 4 U32
                                 std::int32_t,   // 5 I32
                                 float,          // 6 F32
                                 bool,           // 7 Bool
                                 std::string,    // 8 String
                                 Array,          // 9 Array
                                 std::uint64_t,  // 10 U64
                                 std::int64_t,   // 11 I64
                                 double>;        // 12 F64
    Storage value;

    GgufValue() = default;
    template <class T>
        requires std::is_constructible_v<Storage, T&&> &&
                 (!std::is_same_v<std::remove_cvref_t<T>, GgufValue>)
    GgufValue(T&& v) : value(std::forward<T>(v)) {}

    GgufType type() const { return static_cast<GgufType>(value.index()); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    const std::string* as_string() const { return get<std::string>(); }
    const Array* as_array() const { return get<Array>(); }
};

class GgufArray::const_iterator {
public:
    using value_type = GgufValue;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const GgufArray* a, std::size_t i) : a_(a), i_(i) {}
    GgufValue operator*() const { return (*a_)[i_]; }
    const_iterator& operator++() {
        ++i_;
        return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

private:
    const GgufArray* a_ = nullptr;
    std::size_t i_ = 0;
};

inline GgufArray::const_iterator GgufArray::begin() const { return {this, 0}; }
inline GgufArray::const_iterator GgufArray::end() const { return {this, count_}; }
inline GgufValue GgufArray::front() const { return (*this)[0]; }

template <class T>
std::optional<T> GgufArray::get(std::size_t i) const {
    const GgufValue v = (*this)[i];
    if (const T* p = v.template get<T>()) return *p;
    return std::nullopt;
}

// Heterogeneous lookup so metadata can be searched with a string_view.
struct GgufKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using GgufMetadata = std::unordered_map<std::string, GgufValue, GgufKeyHash, std::equal_to<>>;

struct TensorInfo {
    std::string name;
    std::uint32_t n_dims = 0;
    std::vector<std::uint64_t> dims;  // innermost (fastest-varying) first
    GgmlType ggml_type = 0;           // unchecked
    std::uint64_t offset = 0;         // relative to GgufFile::data_offset, unchecked

    // Product of dims (1 for none); a product past 64 bits is a fatal stop.
    std::uint64_t n_elements() const;
    // ggml_type_size of the element count: fatal for an unsupported type.
    std::uint64_t n_bytes() const;
};

struct GgufFile {
    std::shared_ptr<const MappedFile> mmap;
    std::uint32_t version = 0;
    std::vector<TensorInfo> tensors;  // file order
    GgufMetadata metadata;
    std::uint64_t data_offset = 0;    // absolute start of the tensor-data region

    const GgufValue* find(std::string_view key) const {
        auto it = metadata.find(key);
        return it == metadata.end() ? nullptr : &it->second;
    }

    // The tensor's bytes in the map: `n_bytes()` long from data_offset + offset.
    // Unsupported type, overflowing size or a range outside the map is a fatal
    // stop; try_tensor_data returns nothing for a range outside the map instead
    // (an unsupported type is still fatal).
    std::span<const std::uint8_t> tensor_data(const TensorInfo& t) const;
    std::optional<std::span<const std::uint8_t>> try_tensor_data(const TensorInfo& t) const;
};

// Opens, maps and parses a GGUF file (versions 1-3). Every structural failure is
// an error value; nothing is printed.
Result<GgufFile> open_gguf(const std::string& path);
// Parses an already mapped file (tests, fuzzing).
Result<GgufFile> parse_gguf(std::shared_ptr<const MappedFile> map);

// "general.architecture" when present as a String.
std::optional<std::string_view> gguf_architecture(const GgufFile& file);
// The architecture prefix of the getters below: the architecture, or "llama".
std::string_view gguf_arch_prefix(const GgufFile& file);
// <prefix>.<suffix> as U32, or I32 taken as its bit pattern.
std::optional<std::uint32_t> gguf_arch_u32(const GgufFile& file, std::string_view suffix);
// The first <prefix>.<suffix> present as F32, trying the suffixes in order.
std::optional<float> gguf_arch_f32(const GgufFile& file, std::span<const std::string_view> suffixes);
inline std::optional<float> gguf_arch_f32(const GgufFile& file,
                                          std::initializer_list<std::string_view> suffixes) {
    return gguf_arch_f32(file, std::span<const std::string_view>(suffixes.begin(), suffixes.size()));
}

}  // namespace velmor
