/*
 * Parses a GGUF image held in a memory map and answers lookups on the result. parse_gguf reads the
 * magic and version straight from the bytes. It then walks a bounds-checked Reader cursor through
 * the tensor and key/value counts, each metadata value (read_value, read_array) and each tensor
 * record, and finally rounds by general.alignment to fix data_offset. Metadata arrays land in a
 * GgufArray, which keeps numbers as raw file bytes and strings as one text plus end offsets, and
 * falls back to separate GgufValue elements once types mix. Tensor bytes are later sliced from the
 * same map, which the GgufFile keeps alive.
 */
#include "formats/gguf.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "core/utf8.h"

namespace velmor {

namespace {

// The fewest bytes a tensor record can take: a string length, n_dims, type and
// offset. Used to cap the reservation that a corrupt tensor count can ask for.
constexpr std::uint64_t kMinTensorRecordV1 = 4 + 4 + 4 + 8;
// From version 2 the name length is a u64, so the smallest record grows from 20 to 24 bytes.
constexpr std::uint64_t kMinTensorRecordV2 = 8 + 4 + 4 + 8;
// Upper bound on the ends reserved up front for a string array, however large its stored count.
constexpr std::uint64_t kArrayReserveCap = 65536;
// Used when general.alignment is absent, of neither U32 nor I32 type, or stored as 0.
constexpr std::uint32_t kDefaultAlignment = 32;

// A forward-only cursor over the mapped bytes; every read is bounds-checked
// with overflow-safe arithmetic and fails with the message of its width.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::uint32_t version)
        : bytes_(bytes), version_(version) {}

    std::uint64_t pos() const { return pos_; }
    void seek(std::uint64_t p) { pos_ = p; }
    std::uint64_t remaining() const { return pos_ >= bytes_.size() ? 0 : bytes_.size() - pos_; }
    bool v1() const { return version_ == 1; }

    // The width is added with an overflow check before the size compare, so a cursor near 2^64
    // cannot wrap into range; on failure the cursor stays put.
    template <class T>
    Result<T> fixed(const char* eof_message) {
        std::uint64_t end;
        if (__builtin_add_overflow(pos_, static_cast<std::uint64_t>(sizeof(T)), &end) ||
            end > bytes_.size())
            return fail(eof_message);
        T v = load_le<T>(bytes_.data() + pos_);
        pos_ = end;
        return v;
    }

    // eof_message repeats these texts, so a numeric array that runs short fails with the same
    // message as one of its element reads.
    Result<std::uint8_t> u8() { return fixed<std::uint8_t>("EOF reading u8"); }
    Result<std::uint16_t> u16() { return fixed<std::uint16_t>("EOF u16"); }
    Result<std::uint32_t> u32() { return fixed<std::uint32_t>("EOF u32"); }
    Result<std::uint64_t> u64() { return fixed<std::uint64_t>("EOF u64"); }

    // A count or length: u32 in version 1, u64 otherwise.
    Result<std::uint64_t> count() {
        if (v1()) {
            auto r = u32();
            if (!r) return std::unexpected(std::move(r.error()));
            return static_cast<std::uint64_t>(*r);
        }
        return u64();
    }

    // `n` bytes that are known to be there, as they are.
    std::string take(std::uint64_t n) {
        std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(n));
        pos_ += n;
        return out;
    }

    Result<std::string> string() {
        auto len = count();
        if (!len) return std::unexpected(std::move(len.error()));
        std::uint64_t end;
        // A length larger than the remaining bytes fails before anything is allocated.
        if (__builtin_add_overflow(pos_, *len, &end) || end > bytes_.size())
            return fail("EOF reading string len=" + std::to_string(*len));
        std::string_view raw(reinterpret_cast<const char*>(bytes_.data() + pos_),
                             static_cast<std::size_t>(*len));
        pos_ = end;
        // Callers get the utf8_lossy result of the raw bytes, so sizes taken from it need not
        // equal the stored length.
        return utf8_lossy(raw);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint32_t version_;
    std::uint64_t pos_ = 0;
};

// Reinterprets the unsigned bits of a read as a To of the same size; e.g. u8 0xFF becomes int8 -1.
template <class To, class From>
Result<GgufValue> widen(Result<From> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return GgufValue(std::bit_cast<To>(*r));
}

Result<GgufValue> read_value(Reader& in, std::uint32_t type);

// Bytes of one element of a fixed-width type (0 for String and Array).
std::size_t fixed_width(GgufType type) {
    switch (type) {
        case GgufType::U8: case GgufType::I8: case GgufType::Bool: return 1;
        case GgufType::U16: case GgufType::I16: return 2;
        case GgufType::U32: case GgufType::I32: case GgufType::F32: return 4;
        case GgufType::U64: case GgufType::I64: case GgufType::F64: return 8;
        default: return 0;
    }
}

// The message of the read that runs out first within an element of `type`.
const char* eof_message(GgufType type) {
    // Width 8 and the 0 of non-fixed types both give the u64 message; read_array calls this only
    // for fixed types.
    switch (fixed_width(type)) {
        case 1: return "EOF reading u8";
        case 2: return "EOF u16";
        case 4: return "EOF u32";
        default: return "EOF u64";
    }
}

Result<GgufValue> read_array(Reader& in) {
    auto elem_type = in.u32();
    if (!elem_type) return std::unexpected(std::move(elem_type.error()));
    auto count = in.count();
    if (!count) return std::unexpected(std::move(count.error()));
    // An empty array returns before its element type is checked, so count 0 with any element type
    // id is accepted and keeps no type.
    if (*count == 0) return GgufValue(GgufArray{});
    // Nested arrays (9) and ids above 12 are refused, which also keeps fixed_width from returning
    // 0 for the division below.
    if (*elem_type == 9 || *elem_type > 12) return fail("Unknown array elem type: " + std::to_string(*elem_type));
    const auto type = static_cast<GgufType>(*elem_type);
    if (type != GgufType::String) {
        // Fixed-width elements are kept as their bytes: nothing is allocated
        // beyond what the file holds.
        const std::size_t width = fixed_width(type);
        // Dividing the remaining bytes avoids a multiply that could overflow: with 10 bytes left
        // and width 4, a count of 3 fails since 3 > 2.
        if (*count > in.remaining() / width) return fail(eof_message(type));
        // The product fits in the remaining bytes, so it cannot overflow and take's unchecked copy
        // stays inside the map.
        auto bytes = in.take(*count * width);
        return GgufValue(GgufArray::from_file_bytes(type, std::move(bytes), static_cast<std::size_t>(*count)));
    }
    // Each string takes at least its length field, so the file bounds the ends.
    std::string text;
    std::vector<std::uint64_t> ends;
    // Every string has a length field of at least 4 bytes, so remaining / 4 bounds how many can
    // still follow.
    ends.reserve(static_cast<std::size_t>(std::min({*count, kArrayReserveCap, in.remaining() / 4})));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto s = in.string();
        if (!s) return std::unexpected(std::move(s.error()));
        text += *s;
        // Ends are cumulative offsets into the decoded text: strings "ab" then "c" give ends 2 and
        // 3.
        ends.push_back(text.size());
    }
    return GgufValue(GgufArray::from_strings(std::move(text), std::move(ends)));
}

// Ids follow the GgufValue variant order; signed and float ids read unsigned bits of their width
// and reinterpret them through widen.
Result<GgufValue> read_value(Reader& in, std::uint32_t type) {
    switch (type) {
        case 0: return widen<std::uint8_t>(in.u8());
        case 1: return widen<std::int8_t>(in.u8());
        case 2: return widen<std::uint16_t>(in.u16());
        case 3: return widen<std::int16_t>(in.u16());
        case 4: return widen<std::uint32_t>(in.u32());
        case 5: return widen<std::int32_t>(in.u32());
        case 6: return widen<float>(in.u32());
        case 7: {
            auto b = in.u8();
            if (!b) return std::unexpected(std::move(b.error()));
            return GgufValue(*b != 0);
        }
        case 8: {
            auto s = in.string();
            if (!s) return std::unexpected(std::move(s.error()));
            return GgufValue(std::move(*s));
        }
        case 9: return read_array(in);
        case 10: return widen<std::uint64_t>(in.u64());
        case 11: return widen<std::int64_t>(in.u64());
        case 12: return widen<double>(in.u64());
        default: return fail("Unknown GGUF value type: " + std::to_string(type));
    }
}

std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

}  // namespace

GgufArray::GgufArray(std::initializer_list<GgufValue> elems) {
    for (const GgufValue& v : elems) push_back(v);
}

GgufArray::GgufArray(const std::vector<GgufValue>& elems) {
    for (const GgufValue& v : elems) push_back(v);
}

// Fatal unless the type has a fixed width and the bytes hold exactly count elements; a count of 0
// yields an Empty array with no type.
GgufArray GgufArray::from_file_bytes(GgufType type, std::string bytes, std::size_t count) {
    if (fixed_width(type) == 0 || bytes.size() / fixed_width(type) != count ||
        bytes.size() % fixed_width(type) != 0)
        fatal("GGUF array bytes do not hold " + std::to_string(count) + " elements");
    GgufArray a;
    if (count == 0) return a;
    a.kind_ = Kind::Fixed;
    a.type_ = type;
    a.count_ = count;
    a.bytes_ = std::move(bytes);
    return a;
}

// Fatal unless ends never decrease and the last equals the text size, so every substring
// operator[] takes lies inside the text; no ends gives Empty.
GgufArray GgufArray::from_strings(std::string text, std::vector<std::uint64_t> ends) {
    GgufArray a;
    if (ends.empty()) return a;
    if (!std::is_sorted(ends.begin(), ends.end()) || ends.back() != text.size())
        fatal("GGUF string array ends do not fit its text");
    a.kind_ = Kind::Strings;
    a.count_ = ends.size();
    a.bytes_ = std::move(text);
    a.ends_ = std::move(ends);
    return a;
}

// Decodes every element through operator[] while kind_ still names the compact form; the buffers
// are cleared and the kind switched only afterwards.
void GgufArray::make_mixed() {
    if (kind_ == Kind::Mixed) return;
    std::vector<GgufValue> all;
    all.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) all.push_back((*this)[i]);
    bytes_.clear();
    ends_.clear();
    mixed_ = std::move(all);
    kind_ = Kind::Mixed;
}

// The first String or fixed-width element picks the form; an Array element, a non-string into
// Strings or another type into Fixed converts to Mixed first, e.g. U32 7 then F32 1.5 ends Mixed.
void GgufArray::push_back(const GgufValue& v) {
    const GgufType t = v.type();
    const bool text = t == GgufType::String;
    const bool fixed = fixed_width(t) != 0;
    if (kind_ == Kind::Empty && (text || fixed)) {
        kind_ = text ? Kind::Strings : Kind::Fixed;
        type_ = t;
    } else if (!(kind_ == Kind::Strings && text) && !(kind_ == Kind::Fixed && t == type_)) {
        make_mixed();
    }
    switch (kind_) {
        case Kind::Strings:
            // as_string is non-null here: Strings is kept only when v is a String.
            bytes_ += *v.as_string();
            ends_.push_back(bytes_.size());
            break;
        case Kind::Fixed:
            // Appends the element's in-memory bytes so operator[] can decode them with load_le
            // later; bool is stored as one byte, 0 or 1.
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, bool>) {
                        bytes_.push_back(x ? '\1' : '\0');
                    } else if constexpr (std::is_arithmetic_v<T>) {
                        char raw[sizeof(T)];
                        std::memcpy(raw, &x, sizeof(T));  // little-endian host, as load_le assumes
                        bytes_.append(raw, sizeof(T));
                    }
                },
                v.value);
            break;
        default: mixed_.push_back(v); break;
    }
    ++count_;
}

// Builds a fresh GgufValue on each call, after check_index guards i against count_.
GgufValue GgufArray::operator[](std::size_t i) const {
    check_index(i, count_, "GGUF array element");
    switch (kind_) {
        case Kind::Strings: {
            const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
            return GgufValue(bytes_.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(ends_[i] - begin)));
        }
        case Kind::Fixed: {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + i * fixed_width(type_);
            switch (type_) {
                case GgufType::U8: return GgufValue(load_le<std::uint8_t>(p));
                case GgufType::I8: return GgufValue(std::bit_cast<std::int8_t>(load_le<std::uint8_t>(p)));
                case GgufType::U16: return GgufValue(load_le<std::uint16_t>(p));
                case GgufType::I16: return GgufValue(std::bit_cast<std::int16_t>(load_le<std::uint16_t>(p)));
                case GgufType::U32: return GgufValue(load_le<std::uint32_t>(p));
                case GgufType::I32: return GgufValue(std::bit_cast<std::int32_t>(load_le<std::uint32_t>(p)));
                case GgufType::F32: return GgufValue(std::bit_cast<float>(load_le<std::uint32_t>(p)));
                case GgufType::Bool: return GgufValue(load_le<std::uint8_t>(p) != 0);
                case GgufType::U64: return GgufValue(load_le<std::uint64_t>(p));
                case GgufType::I64: return GgufValue(std::bit_cast<std::int64_t>(load_le<std::uint64_t>(p)));
                case GgufType::F64: return GgufValue(std::bit_cast<double>(load_le<std::uint64_t>(p)));
                default: break;
            }
            break;
        }
        case Kind::Mixed: return mixed_[i];
        case Kind::Empty: break;
    }
    fatal("GGUF array element of no type");
}

// Views the stored text without copying, so the view goes stale once the array changes; Fixed
// arrays and non-string Mixed elements give nullopt.
std::optional<std::string_view> GgufArray::string_at(std::size_t i) const {
    check_index(i, count_, "GGUF array element");
    if (kind_ == Kind::Strings) {
        const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(static_cast<std::size_t>(begin),
                                               static_cast<std::size_t>(ends_[i] - begin));
    }
    if (kind_ == Kind::Mixed) {
        if (const std::string* s = mixed_[i].as_string()) return std::string_view(*s);
    }
    return std::nullopt;
}

// Starts at 1, so a tensor with no dims counts as one element; each multiply is overflow-checked.
std::uint64_t TensorInfo::n_elements() const {
    std::uint64_t n = 1;
    for (std::uint64_t d : dims) {
        if (__builtin_mul_overflow(n, d, &n))
            fatal("tensor " + name + " element count overflows 64 bits");
    }
    return n;
}

std::uint64_t TensorInfo::n_bytes() const { return ggml_type_size(ggml_type, n_elements()); }

std::optional<std::span<const std::uint8_t>> GgufFile::try_tensor_data(const TensorInfo& t) const {
    // n_bytes runs before any range check, so an unsupported type is fatal here rather than an
    // empty result.
    const std::uint64_t len = t.n_bytes();
    std::uint64_t start, end;
    const std::uint64_t size = mmap ? mmap->size() : 0;
    // Both sums are overflow-checked so a huge offset cannot wrap back into the map; start + len
    // must not pass the map size.
    if (__builtin_add_overflow(data_offset, t.offset, &start) ||
        __builtin_add_overflow(start, len, &end) || end > size)
        return std::nullopt;
    return mmap->bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
}

std::span<const std::uint8_t> GgufFile::tensor_data(const TensorInfo& t) const {
    auto r = try_tensor_data(t);
    if (!r) {
        fatal("tensor " + t.name + " data out of range: offset " + std::to_string(t.offset) +
              " + " + std::to_string(t.n_bytes()) + " bytes past data start " +
              std::to_string(data_offset) + " in a file of " +
              std::to_string(mmap ? mmap->size() : 0) + " bytes");
    }
    return *r;
}

// The mapping stage that failed chooses the context added to its error.
Result<GgufFile> open_gguf(const std::string& path) {
    auto map = MappedFile::open(path);
    if (!map) {
        Error e = std::move(map.error().error);
        if (map.error().stage == MappedFile::Stage::Open)
            e.context("Cannot open " + path);
        else
            e.context("mmap failed");
        return fail(std::move(e));
    }
    return parse_gguf(std::move(*map));
}

Result<GgufFile> parse_gguf(std::shared_ptr<const MappedFile> map) {
    const std::span<const std::uint8_t> bytes = map->bytes();
    if (bytes.size() < 4) return fail("EOF u32");
    const std::uint32_t magic = load_le<std::uint32_t>(bytes.data());
    // The first four bytes are compared as a little-endian u32; a mismatch is reported as eight
    // hex digits.
    if (magic != 0x46554747u) return fail("Not a GGUF file (magic 0x" + hex8(magic) + ")");
    if (bytes.size() < 8) return fail("EOF u32");
    const std::uint32_t version = load_le<std::uint32_t>(bytes.data() + 4);
    // Only versions 1 to 3 are read; the version also fixes the width of counts and dims below.
    if (version < 1 || version > 3) return fail("Unsupported GGUF version " + std::to_string(version));

    Reader in(bytes, version);
    in.seek(8);
    auto tensor_count = in.count();
    if (!tensor_count) return std::unexpected(std::move(tensor_count.error()));
    auto kv_count = in.count();
    if (!kv_count) return std::unexpected(std::move(kv_count.error()));

    GgufFile file;
    file.version = version;
    // Nothing is reserved from kv_count, so a corrupt count only runs the loop until a read fails.
    for (std::uint64_t i = 0; i < *kv_count; ++i) {
        auto key = in.string();
        if (!key) return std::unexpected(std::move(key.error()));
        auto type = in.u32();
        if (!type) return std::unexpected(std::move(type.error()));
        if (*type > 12) return fail("Unknown GGUF value type: " + std::to_string(*type));
        auto value = read_value(in, *type);
        if (!value) return std::unexpected(std::move(value.error()));
        // A key seen twice keeps its later value.
        file.metadata.insert_or_assign(std::move(*key), std::move(*value));
    }

    // The count comes from the file; reserve no more records than the bytes
    // left could hold.
    const bool v1 = version == 1;
    const std::uint64_t min_record = v1 ? kMinTensorRecordV1 : kMinTensorRecordV2;
    // E.g. version 3 with 240 bytes left allows at most 10 records of 24 bytes, whatever the count
    // says.
    file.tensors.reserve(static_cast<std::size_t>(std::min(*tensor_count, in.remaining() / min_record)));
    for (std::uint64_t i = 0; i < *tensor_count; ++i) {
        TensorInfo t;
        auto name = in.string();
        if (!name) return std::unexpected(std::move(name.error()));
        t.name = std::move(*name);
        auto n_dims = in.u32();
        if (!n_dims) return std::unexpected(std::move(n_dims.error()));
        t.n_dims = *n_dims;
        const std::uint64_t width = v1 ? 4 : 8;
        // Each dim takes 4 or 8 bytes, so the reservation is bounded by what the file could still
        // hold.
        t.dims.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n_dims, in.remaining() / width)));
        for (std::uint32_t d = 0; d < *n_dims; ++d) {
            if (v1) {
                auto e = in.u32();
                if (!e) return std::unexpected(std::move(e.error()));
                t.dims.push_back(*e);
            } else {
                auto e = in.u64();
                if (!e) return std::unexpected(std::move(e.error()));
                t.dims.push_back(*e);
            }
        }
        auto type = in.u32();
        if (!type) return std::unexpected(std::move(type.error()));
        // Not checked against the type table here; n_bytes reports an unsupported id when the
        // tensor's size is asked for.
        t.ggml_type = *type;
        auto offset = in.u64();
        if (!offset) return std::unexpected(std::move(offset.error()));
        t.offset = *offset;
        file.tensors.push_back(std::move(t));
    }

    // A stored alignment of 0 cannot round anything; it is taken as absent.
    std::uint32_t alignment = kDefaultAlignment;
    if (const GgufValue* a = file.find("general.alignment")) {
        // A U32 value is taken as is; an I32 value keeps its bit pattern, so -1 becomes
        // 4294967295; any other type leaves the default.
        if (auto u = a->get<std::uint32_t>())
            alignment = *u;
        else if (auto s = a->get<std::int32_t>())
            alignment = static_cast<std::uint32_t>(*s);
        if (alignment == 0) alignment = kDefaultAlignment;
    }
    // The cursor is at most the file length, so adding less than 2^32 cannot overflow.
    const std::uint64_t cursor = in.pos();
    const std::uint64_t rem = cursor % alignment;
    // Rounds up to the next multiple: cursor 1000 with alignment 32 leaves rem 8, so data starts
    // at 1024.
    file.data_offset = rem == 0 ? cursor : cursor + (alignment - rem);
    // The file holds the map, so spans from tensor_data stay valid while it, or another holder of
    // the map, lives.
    file.mmap = std::move(map);
    return file;
}

std::optional<std::string_view> gguf_architecture(const GgufFile& file) {
    const GgufValue* v = file.find("general.architecture");
    if (!v) return std::nullopt;
    if (const std::string* s = v->as_string()) return std::string_view(*s);
    return std::nullopt;
}

std::string_view gguf_arch_prefix(const GgufFile& file) {
    return gguf_architecture(file).value_or("llama");
}

namespace {
// E.g. with no architecture key, suffix block_count gives llama.block_count.
std::string arch_key(const GgufFile& file, std::string_view suffix) {
    std::string key(gguf_arch_prefix(file));
    key += '.';
    key += suffix;
    return key;
}
}  // namespace

std::optional<std::uint32_t> gguf_arch_u32(const GgufFile& file, std::string_view suffix) {
    const GgufValue* v = file.find(arch_key(file, suffix));
    if (!v) return std::nullopt;
    // U32 is tried first; an I32 keeps its bits, so -2 reads as 4294967294.
    if (auto u = v->get<std::uint32_t>()) return *u;
    if (auto s = v->get<std::int32_t>()) return static_cast<std::uint32_t>(*s);
    return std::nullopt;
}

std::optional<float> gguf_arch_f32(const GgufFile& file, std::span<const std::string_view> suffixes) {
    for (std::string_view suffix : suffixes) {
        const GgufValue* v = file.find(arch_key(file, suffix));
        // A missing key moves on to the next suffix, and so does one present with a type other
        // than F32.
        if (!v) continue;
        if (auto f = v->get<float>()) return *f;
    }
    return std::nullopt;
}

}  // namespace velmor
