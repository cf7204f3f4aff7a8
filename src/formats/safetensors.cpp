/*
 * Reads the SafeTensors layout: an 8-byte little-endian header length, a JSON header, then a data
 * region the header indexes. parse_safetensors_header visits the JSON entries in name order and
 * reads each through read_entry in its object or array form. It checks dtype, shape, size and
 * offsets, records each entry with offsets made absolute to the file, then sorts the payload
 * ranges to refuse any overlap. open_safetensors maps the file and parses only its header;
 * safetensors_tensor and safetensors_element_to_f32 later slice and decode tensor bytes from that
 * same map.
 */
#include "formats/safetensors.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/half.h"
#include "core/json.h"

namespace velmor {

namespace {

// Checked before any of the header is copied or parsed.
constexpr std::uint64_t kMaxHeaderLength = 67108864;  // 64 MiB

// Names are matched exactly, case included; any other name makes the tensor fail as unsupported.
std::optional<Dtype> dtype_from_name(std::string_view name) {
    if (name == "F16") return Dtype::F16;
    if (name == "F32") return Dtype::F32;
    if (name == "BF16") return Dtype::BF16;
    if (name == "I64") return Dtype::I64;
    return std::nullopt;
}

// ---- the header entry as a record read from the parsed header

struct EntryFields {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t offsets[2] = {0, 0};
};

// Only numbers the JSON layer classes as U64 pass; I64 ones fail as an invalid value, F64 and
// non-numbers as an invalid type.
Result<std::uint64_t> read_usize(const JsonValue& v) {
    if (v.is_number()) {
        switch (v.number_kind()) {
            case JsonValue::NumberKind::U64: return *v.get_u64();
            case JsonValue::NumberKind::I64: return fail(json_invalid_value(v.describe(), "usize"));
            case JsonValue::NumberKind::F64: break;
        }
    }
    return fail(json_invalid_type(v.describe(), "usize"));
}

Status read_dtype(const JsonValue& v, EntryFields& out) {
    if (!v.is_string()) return fail(json_invalid_type(v.describe(), "a string"));
    out.dtype = v.as_string();
    return {};
}

Status read_shape(const JsonValue& v, EntryFields& out) {
    if (!v.is_array()) return fail(json_invalid_type(v.describe(), "a sequence"));
    out.shape.clear();
    out.shape.reserve(v.as_array().size());
    for (const JsonValue& d : v.as_array()) {
        auto n = read_usize(d);
        if (!n) return fail(std::move(n.error()));
        out.shape.push_back(*n);
    }
    return {};
}

// Exactly two unsigned entries: a short array reports the first missing index, a long one its full
// size.
Status read_offsets(const JsonValue& v, EntryFields& out) {
    if (!v.is_array()) return fail(json_invalid_type(v.describe(), "an array of length 2"));
    const auto& items = v.as_array();
    for (std::size_t k = 0; k < 2; ++k) {
        if (k >= items.size()) return fail(json_invalid_length(k, "an array of length 2"));
        auto n = read_usize(items[k]);
        if (!n) return fail(std::move(n.error()));
        out.offsets[k] = *n;
    }
    if (items.size() > 2) return fail(json_invalid_length(items.size(), "fewer elements in array"));
    return {};
}

// The object form (three keys in any order, others ignored) or the array
// form (dtype, shape, data_offsets).
Result<EntryFields> read_entry(const JsonValue& v) {
    EntryFields out;
    using Reader = Status (*)(const JsonValue&, EntryFields&);
    static constexpr std::string_view kNames[3] = {"dtype", "shape", "data_offsets"};
    static constexpr Reader kReaders[3] = {read_dtype, read_shape, read_offsets};
    if (v.is_object()) {
        // One flag per field, parallel to kNames and kReaders: a repeated field fails, a missing
        // one fails after the loop, and other keys are skipped.
        bool seen[3] = {false, false, false};
        for (const auto& [key, value] : v.as_object()) {
            for (std::size_t f = 0; f < 3; ++f) {
                if (key != kNames[f]) continue;
                if (seen[f]) return fail(json_duplicate_field(key));
                if (auto st = kReaders[f](value, out); !st) return fail(std::move(st.error()));
                seen[f] = true;
            }
        }
        for (std::size_t f = 0; f < 3; ++f) {
            if (!seen[f]) return fail(json_missing_field(kNames[f]));
        }
        return out;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        // Positions 0, 1 and 2 go to the same three readers; fewer or more than three elements
        // both fail.
        for (std::size_t f = 0; f < 3; ++f) {
            if (f >= items.size()) return fail(json_invalid_length(f, "struct RawTensorInfo with 3 elements"));
            if (auto st = kReaders[f](items[f], out); !st) return fail(std::move(st.error()));
        }
        if (items.size() > 3) return fail(json_invalid_length(items.size(), "fewer elements in array"));
        return out;
    }
    return fail(json_invalid_type(v.describe(), "struct RawTensorInfo"));
}

// Offsets here stay relative to the data region; name points at the key stored in the result map.
struct Range {
    std::uint64_t begin, end;
    const std::string* name;
};

}  // namespace

std::string_view dtype_name(Dtype dtype) {
    switch (dtype) {
        case Dtype::F16: return "F16";
        case Dtype::F32: return "F32";
        case Dtype::BF16: return "BF16";
        case Dtype::I64: return "I64";
    }
    // Reached only for a value outside the four enumerators.
    fatal("invalid SafeTensors dtype value");
}

std::size_t dtype_size(Dtype dtype) {
    switch (dtype) {
        case Dtype::F16: return 2;
        case Dtype::F32: return 4;
        case Dtype::BF16: return 2;
        case Dtype::I64: return 8;
    }
    fatal("invalid SafeTensors dtype value");
}

Result<SafeTensorMap> parse_safetensors_header(std::span<const std::uint8_t> file) {
    if (file.size() < 8) return fail("file is shorter than the SafeTensors header prefix");
    const auto n = load_le<std::uint64_t>(file.data());
    if (n == 0 || n > kMaxHeaderLength) {
        return fail("header length " + std::to_string(n) + " is outside the accepted range");
    }
    // Written as a subtraction since file.size() is at least 8 here, so 8 + n cannot overflow in
    // the check.
    if (file.size() - 8 < n) return fail("header extends past the end of the file");
    const std::uint64_t data_start = 8 + n;
    // Non-negative because the previous check keeps data_start within the file.
    const std::uint64_t data_len = file.size() - data_start;

    const std::string_view header(reinterpret_cast<const char*>(file.data() + 8), static_cast<std::size_t>(n));
    auto root = parse_json(header);
    if (!root) return fail(std::move(root.error()).context("header is not valid JSON"));
    if (!root->is_object()) return fail("header root must be a JSON object");

    // A key given twice keeps its later value; entries are visited by name.
    std::map<std::string_view, const JsonValue*> entries;
    // Views point into the parsed JSON, which outlives this loop; being sorted, the first entry to
    // fail decides the error reported.
    for (const auto& [key, value] : root->as_object()) entries[key] = &value;

    SafeTensorMap tensors;
    std::vector<Range> ranges;
    for (const auto& [name_view, value] : entries) {
        if (name_view == "__metadata__") continue;
        const std::string name(name_view);
        // An empty key is refused; __metadata__ above is the only key not read as a tensor.
        if (name.empty()) return fail("tensor name cannot be empty");
        auto fields = read_entry(*value);
        if (!fields) return fail(std::move(fields.error()).context("invalid metadata for tensor " + name));
        const auto dtype = dtype_from_name(fields->dtype);
        if (!dtype) {
            return fail(Error("unsupported SafeTensors dtype " + fields->dtype).context("invalid dtype for tensor " + name));
        }
        // Scalars (empty shape) and any zero dimension are refused, so every tensor holds at least
        // one element.
        if (fields->shape.empty()) return fail("tensor " + name + " has an empty shape");
        std::uint64_t count = 1;
        for (std::uint64_t d : fields->shape) {
            if (d == 0) return fail("tensor " + name + " has a zero-sized dimension");
            if (__builtin_mul_overflow(count, d, &count)) return fail("tensor element count overflow");
        }
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(dtype_size(*dtype)), &bytes)) {
            return fail("tensor byte length overflow");
        }
        const std::uint64_t begin = fields->offsets[0], end = fields->offsets[1];
        if (end < begin || end > data_len) {
            return fail("tensor " + name + " has out-of-range data offsets [" + std::to_string(begin) + ", " +
                        std::to_string(end) + "]");
        }
        // Offsets must cover exactly the needed bytes: shape [2, 3] in F16 needs 12, so [0, 12]
        // passes and [0, 16] fails.
        if (end - begin != bytes) {
            return fail("tensor " + name + " declares " + std::to_string(end - begin) +
                        " bytes but its shape and dtype require " + std::to_string(bytes));
        }
        // Stored offsets are absolute in the file: with a 100-byte header, relative [0, 12]
        // becomes [108, 120].
        auto [it, inserted] = tensors.emplace(name, RawTensorInfo{*dtype, std::move(fields->shape),
                                                                  data_start + begin, data_start + end});
        ranges.push_back(Range{begin, end, &it->first});
    }
    // A header holding only __metadata__, or no keys at all, is refused here.
    if (tensors.empty()) return fail("file contains no tensors");

    // Any overlap shows between two neighbours in order of their starts.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        // Touching payloads pass: [0, 12] then [12, 20] tests 12 < 12, which is false.
        if (ranges[k].begin < ranges[k - 1].end) {
            return fail("tensor payloads " + *ranges[k - 1].name + " and " + *ranges[k].name + " overlap");
        }
    }
    return tensors;
}

Result<SafeTensorsFile> open_safetensors(const std::string& path) {
    auto mapped = MappedFile::open(path);
    if (!mapped) {
        auto& failure = mapped.error();
        const char* what = failure.stage == MappedFile::Stage::Open ? "cannot open SafeTensors file "
                                                                    : "cannot map SafeTensors file ";
        return fail(std::move(failure.error).context(what + path));
    }
    // Only the header is read here: keep the kernel from reading ahead into
    // the weights (gigabytes for a UNet) while it is parsed.
    const MappedFile& map = **mapped;
    // The prefix alone is advised first, then the prefix plus the header length once it is read,
    // with that length first capped at the map size.
    map.advise_header(8);
    if (map.size() >= 8) {
        const auto n = load_le<std::uint64_t>(map.data());
        map.advise_header(static_cast<std::size_t>(std::min<std::uint64_t>(n, map.size()) + 8));
    }
    auto tensors = parse_safetensors_header(map.bytes());
    if (!tensors) return fail(std::move(tensors.error()).context("invalid SafeTensors file " + path));
    // The map moves into the result, keeping the views safetensors_tensor hands out backed.
    return SafeTensorsFile{std::move(*mapped), std::move(*tensors)};
}

// The name is copied into a std::string for the lookup; a missing name is an error value, not
// fatal.
Result<SafeTensorView> safetensors_tensor(const SafeTensorsFile& file, std::string_view name) {
    const auto it = file.tensors.find(std::string(name));
    if (it == file.tensors.end()) return fail("tensor not found: " + std::string(name));
    const RawTensorInfo& info = it->second;
    // Validated at open; checked again so a record assembled elsewhere can
    // never slice past the map.
    if (!file.mmap || info.end < info.begin || info.end > file.mmap->size()) {
        fatal("SafeTensors tensor " + std::string(name) + " lies outside its file");
    }
    SafeTensorView view;
    // The shape is copied; data borrows the file's map and is valid only while that map lives.
    view.shape = info.shape;
    view.data = file.mmap->bytes().subspan(static_cast<std::size_t>(info.begin),
                                           static_cast<std::size_t>(info.end - info.begin));
    view.dtype = info.dtype;
    return view;
}

float safetensors_element_to_f32(const SafeTensorView& view, std::uint64_t index) {
    const std::size_t size = dtype_size(view.dtype);
    // Bounds by whole elements: 10 bytes of F32 allow indices 0 and 1.
    check_index(static_cast<std::size_t>(index), view.data.size() / size, "SafeTensors element");
    const std::uint8_t* p = view.data.data() + static_cast<std::size_t>(index) * size;
    switch (view.dtype) {
        case Dtype::F32: return load_le<float>(p);
        case Dtype::BF16: return bf16_to_f32(load_le<std::uint16_t>(p));
        case Dtype::F16: return half_to_f32(load_le<std::uint16_t>(p));
        // float holds integers exactly only up to 2^24 in magnitude, so larger I64 values are
        // rounded.
        case Dtype::I64: return static_cast<float>(load_le<std::int64_t>(p));
    }
    fatal("invalid SafeTensors dtype value");
}

}  // namespace velmor
