/*
 * Encodes metadata pairs and tensors into GGUF bytes. Each setter encodes its value at once into a
 * Pair's payload, so layout later only joins stored bytes. Tensor offsets, the data start and the
 * padding all come from layout_alignment(), which reads the stored alignment payload back, so they
 * change together with that pair. bytes() joins header_and_records() with zero padding and each
 * data-bearing tensor at its offset, and write() and parse() both start from it.
 */
#include "support/gguf_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/half.h"

namespace velmor::test {

// Byte i holds bits 8i to 8i+7, so 0x01020304 becomes the bytes 04 03 02 01 whatever the host
// order is.
std::string le_u32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string le_u64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string le_f32(float v) { return le_u32(std::bit_cast<std::uint32_t>(v)); }

namespace {
std::string le_u16(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
}  // namespace

// Each value is written in its storage width: four bytes for F32, two for F16 or BF16. Any other
// type throws on the first value, but an empty span returns an empty string for any type.
std::string encode_floats(std::span<const float> values, GgmlType type) {
    std::string out;
    for (float f : values) {
        switch (type) {
            case ggml::F32: out += le_f32(f); break;
            case ggml::F16: out += le_u16(f32_to_half(f)); break;
            case ggml::BF16: out += le_u16(f32_to_bf16(f)); break;
            default: throw std::invalid_argument("encode_floats: type must be F32, F16 or BF16");
        }
    }
    return out;
}

std::string GgufWriter::encode_count(std::uint64_t n) const {
    // Version 1 writes counts and lengths as four bytes and keeps only the low 32 bits of larger
    // values; every other version uses eight.
    return version_ == 1 ? le_u32(static_cast<std::uint32_t>(n)) : le_u64(n);
}

std::string GgufWriter::encode_string(const std::string& s) const { return encode_count(s.size()) + s; }

std::string GgufWriter::encode_value(const GgufValue& v) const {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return encode_string(x);
            } else if constexpr (std::is_same_v<T, GgufValue::Array>) {
                // An empty array records element type 0, since it has no first element to take a
                // type from. Each element is encoded by its own variant and is not checked against
                // the first.
                const std::uint32_t elem = x.empty() ? 0u : static_cast<std::uint32_t>(x.front().type());
                std::string out = le_u32(elem) + encode_count(x.size());
                for (const GgufValue& e : x) out += encode_value(e);
                return out;
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::string(1, x ? '\1' : '\0');
            } else {
                std::string out(sizeof(T), '\0');
                std::memcpy(out.data(), &x, sizeof(T));  // little-endian host
                return out;
            }
        },
        v.value);
}

GgufWriter& GgufWriter::set(const std::string& key, const GgufValue& value) {
    // The value is encoded before the search. A replaced pair gets the new type id and payload but
    // keeps its place, and when several pairs share the key, only the first one is replaced.
    Pair p{key, static_cast<std::uint32_t>(value.type()), encode_value(value)};
    auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& q) { return q.key == key; });
    if (it != pairs_.end())
        *it = std::move(p);
    else
        pairs_.push_back(std::move(p));
    return *this;
}

GgufWriter& GgufWriter::add(const std::string& key, const GgufValue& value) {
    pairs_.push_back({key, static_cast<std::uint32_t>(value.type()), encode_value(value)});
    return *this;
}

GgufWriter& GgufWriter::array(const std::string& key, std::uint32_t elem_type,
                              const std::vector<GgufValue>& elems) {
    std::string payload = le_u32(elem_type) + encode_count(elems.size());
    for (const GgufValue& e : elems) payload += encode_value(e);
    // The pair's type id is fixed at 9 whatever elem_type says; the payload is the element type,
    // the count, and each element encoded by its own variant.
    pairs_.push_back({key, 9, std::move(payload)});
    return *this;
}

GgufWriter& GgufWriter::raw(const std::string& key, std::uint32_t type, const std::string& payload) {
    pairs_.push_back({key, type, payload});
    return *this;
}

GgufWriter& GgufWriter::erase(const std::string& key) {
    std::erase_if(pairs_, [&](const Pair& p) { return p.key == key; });
    return *this;
}

GgufWriter& GgufWriter::strings(const std::string& key, const std::vector<std::string>& v) {
    std::vector<GgufValue> a;
    a.reserve(v.size());
    for (const auto& s : v) a.emplace_back(s);
    // erase() first drops every earlier pair with this key, so unlike set() the new array goes to
    // the end instead of keeping the old position.
    erase(key);
    return array(key, 8, a);
}

GgufWriter& GgufWriter::f32s(const std::string& key, const std::vector<float>& v) {
    std::vector<GgufValue> a(v.begin(), v.end());
    erase(key);
    return array(key, 6, a);
}

GgufWriter& GgufWriter::i32s(const std::string& key, const std::vector<std::int32_t>& v) {
    std::vector<GgufValue> a(v.begin(), v.end());
    erase(key);
    return array(key, 5, a);
}

GgufWriter& GgufWriter::u32s(const std::string& key, const std::vector<std::uint32_t>& v) {
    std::vector<GgufValue> a(v.begin(), v.end());
    erase(key);
    return array(key, 4, a);
}

GgufWriter& GgufWriter::tensor(const std::string& name, std::vector<std::uint64_t> dims, GgmlType type,
                               std::string raw_bytes) {
    tensors_.push_back({name, std::move(dims), type, std::nullopt, std::move(raw_bytes)});
    return *this;
}

GgufWriter& GgufWriter::tensor_f32(const std::string& name, std::vector<std::uint64_t> dims,
                                   std::span<const float> values, GgmlType store_as) {
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    if (n != values.size()) throw std::invalid_argument("tensor_f32: " + name + ": value count differs from dims");
    return tensor(name, std::move(dims), store_as, encode_floats(values, store_as));
}

GgufWriter& GgufWriter::tensor_record(const std::string& name, std::vector<std::uint64_t> dims,
                                      GgmlType type, std::uint64_t offset) {
    tensors_.push_back({name, std::move(dims), type, offset, {}});
    return *this;
}

std::uint32_t GgufWriter::layout_alignment() const {
    // The last pair with the key wins, as in the reader.
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
        if (it->key != "general.alignment") continue;
        // Only a four-byte payload with type id 4 or 5 is read. Any other type or size on the last
        // such pair gives 32 without looking at earlier pairs, and a stored 0 also gives 32.
        if ((it->type == 4 || it->type == 5) && it->payload.size() == 4) {
            std::uint32_t a;
            std::memcpy(&a, it->payload.data(), 4);
            return a == 0 ? 32 : a;
        }
        return 32;
    }
    return 32;
}

std::vector<std::uint64_t> GgufWriter::offsets() const {
    const std::uint64_t align = layout_alignment();
    std::vector<std::uint64_t> out;
    std::uint64_t next = 0;
    // Offsets are relative to the data start. With alignment 32, tensors with 10 and then 40 bytes
    // of data get offsets 0 and 32, and the next one would start at 96. Record-only tensors report
    // their fixed offset and take no room.
    for (const Tensor& t : tensors_) {
        if (t.fixed_offset) {
            out.push_back(*t.fixed_offset);
            continue;
        }
        out.push_back(next);
        next += t.data.size();
        next = (next + align - 1) / align * align;
    }
    return out;
}

std::uint64_t GgufWriter::tensor_offset(std::size_t index) const { return offsets().at(index); }

std::string GgufWriter::header_and_records() const {
    std::string out = le_u32(magic_) + le_u32(version_);
    // The overrides replace only the counts that are written; every pair and every record is still
    // emitted.
    out += encode_count(tensor_count_.value_or(tensors_.size()));
    out += encode_count(kv_count_.value_or(pairs_.size()));
    for (const Pair& p : pairs_) out += encode_string(p.key) + le_u32(p.type) + p.payload;
    const auto offs = offsets();
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        const Tensor& t = tensors_[i];
        out += encode_string(t.name);
        out += le_u32(static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) out += version_ == 1 ? le_u32(static_cast<std::uint32_t>(d)) : le_u64(d);
        out += le_u32(t.type);
        out += le_u64(offs[i]);
    }
    return out;
}

std::uint64_t GgufWriter::data_offset() const {
    // The end of the records is rounded up to the alignment: 100 bytes of header and records with
    // alignment 32 put the data at 128.
    const std::uint64_t cursor = header_and_records().size();
    const std::uint64_t align = layout_alignment();
    return (cursor + align - 1) / align * align;
}

std::string GgufWriter::bytes() const {
    std::string out = header_and_records();
    const bool has_data =
        std::any_of(tensors_.begin(), tensors_.end(), [](const Tensor& t) { return !t.fixed_offset; });
    // When every tensor is record-only, no padding or data is appended, and the bytes end right
    // after the records.
    if (!has_data) return out;
    const std::uint64_t start = data_offset();
    out.resize(start, '\0');
    const auto offs = offsets();
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        if (tensors_[i].fixed_offset) continue;
        const std::uint64_t at = start + offs[i];
        // Pads with zeros when the previous tensor ended short of this tensor's aligned position.
        if (out.size() < at) out.resize(at, '\0');
        out += tensors_[i].data;
    }
    return out;
}

void GgufWriter::write(const std::filesystem::path& path) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
    // The stream state is checked after the write, so a file that could not be opened or fully
    // written throws with its path.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

Result<GgufFile> GgufWriter::parse() const {
    const std::string b = bytes();
    return parse_gguf(MappedFile::from_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
}

GgufFile parsed(const GgufWriter& w) {
    auto f = w.parse();
    // A parse failure throws with the error's long form, so the test stops with the reader's
    // message.
    if (!f) throw std::runtime_error(f.error().long_form());
    return std::move(*f);
}

}  // namespace velmor::test
