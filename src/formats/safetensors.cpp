#include "formats/safetensors.h"

#include <algorithm>
#include <map>
#include <optional>

#include <immintrin.h>

#include "core/half.h"
#include "core/json.h"
#include "core/parallel.h"

namespace velmor {

namespace {

constexpr std::uint64_t kMaxHeaderLength = 67108864;  // 64 MiB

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
        for (std::size_t f = 0; f < 3; ++f) {
            if (f >= items.size()) return fail(json_invalid_length(f, "struct RawTensorInfo with 3 elements"));
            if (auto st = kReaders[f](items[f], out); !st) return fail(std::move(st.error()));
        }
        if (items.size() > 3) return fail(json_invalid_length(items.size(), "fewer elements in array"));
        return out;
    }
    return fail(json_invalid_type(v.describe(), "struct RawTensorInfo"));
}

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
    if (file.size() - 8 < n) return fail("header extends past the end of the file");
    const std::uint64_t data_start = 8 + n;
    const std::uint64_t data_len = file.size() - data_start;

    const std::string_view header(reinterpret_cast<const char*>(file.data() + 8), static_cast<std::size_t>(n));
    auto root = parse_json(header);
    if (!root) return fail(std::move(root.error()).context("header is not valid JSON"));
    if (!root->is_object()) return fail("header root must be a JSON object");

    // A key given twice keeps its later value; entries are visited by name.
    std::map<std::string_view, const JsonValue*> entries;
    for (const auto& [key, value] : root->as_object()) entries[key] = &value;

    SafeTensorMap tensors;
    std::vector<Range> ranges;
    for (const auto& [name_view, value] : entries) {
        if (name_view == "__metadata__") continue;
        const std::string name(name_view);
        if (name.empty()) return fail("tensor name cannot be empty");
        auto fields = read_entry(*value);
        if (!fields) return fail(std::move(fields.error()).context("invalid metadata for tensor " + name));
        const auto dtype = dtype_from_name(fields->dtype);
        if (!dtype) {
            return fail(Error("unsupported SafeTensors dtype " + fields->dtype).context("invalid dtype for tensor " + name));
        }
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
        if (end - begin != bytes) {
            return fail("tensor " + name + " declares " + std::to_string(end - begin) +
                        " bytes but its shape and dtype require " + std::to_string(bytes));
        }
        auto [it, inserted] = tensors.emplace(name, RawTensorInfo{*dtype, std::move(fields->shape),
                                                                  data_start + begin, data_start + end});
        ranges.push_back(Range{begin, end, &it->first});
    }
    if (tensors.empty()) return fail("file contains no tensors");

    // Any overlap shows between two neighbours in order of their starts.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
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
    map.advise_header(8);
    if (map.size() >= 8) {
        const auto n = load_le<std::uint64_t>(map.data());
        map.advise_header(static_cast<std::size_t>(std::min<std::uint64_t>(n, map.size()) + 8));
    }
    auto tensors = parse_safetensors_header(map.bytes());
    if (!tensors) return fail(std::move(tensors.error()).context("invalid SafeTensors file " + path));
    return SafeTensorsFile{std::move(*mapped), std::move(*tensors)};
}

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
    view.shape = info.shape;
    view.data = file.mmap->bytes().subspan(static_cast<std::size_t>(info.begin),
                                           static_cast<std::size_t>(info.end - info.begin));
    view.dtype = info.dtype;
    return view;
}

float safetensors_element_to_f32(const SafeTensorView& view, std::uint64_t index) {
    const std::size_t size = dtype_size(view.dtype);
    check_index(static_cast<std::size_t>(index), view.data.size() / size, "SafeTensors element");
    const std::uint8_t* p = view.data.data() + static_cast<std::size_t>(index) * size;
    switch (view.dtype) {
        case Dtype::F32: return load_le<float>(p);
        case Dtype::BF16: return bf16_to_f32(load_le<std::uint16_t>(p));
        case Dtype::F16: return half_to_f32(load_le<std::uint16_t>(p));
        case Dtype::I64: return static_cast<float>(load_le<std::int64_t>(p));
    }
    fatal("invalid SafeTensors dtype value");
}

namespace {

// x is regrouped into blocks of 8 rows, each block stored input-major
// (block b, input i, lane l at (b * k + i) * 8 + l), so that eight outputs of
// the same weight row accumulate side by side from one contiguous stream.
// Each output still sums bias + x[r][0]*w[0] + x[r][1]*w[1] + ... in index
// order with every product rounded, so the vector kernel and its scalar twin
// give the same bits, and the result does not depend on the blocking.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kRowsPerTask = 4;  // weight rows sharing one pass over a block

void convert_row(const SafeTensorView& w, std::size_t j, std::size_t k, float* out) {
    const std::uint8_t* p = w.data.data() + j * k * dtype_size(w.dtype);
    switch (w.dtype) {
        case Dtype::F32:
            for (std::size_t i = 0; i < k; ++i) out[i] = load_le<float>(p + 4 * i);
            return;
        case Dtype::F16:
            for (std::size_t i = 0; i < k; ++i) out[i] = half_to_f32(load_le<std::uint16_t>(p + 2 * i));
            return;
        case Dtype::BF16:
            for (std::size_t i = 0; i < k; ++i) out[i] = bf16_to_f32(load_le<std::uint16_t>(p + 2 * i));
            return;
        case Dtype::I64:
            for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<float>(load_le<std::int64_t>(p + 8 * i));
            return;
    }
}

// An F16 row with the hardware conversion, eight at a time. F16C is exact
// except that it quiets signalling NaNs, so groups holding an infinity or NaN
// take the software conversion; the values are the same as convert_row's.
__attribute__((target("avx2,f16c"))) void convert_row_f16c(const SafeTensorView& w, std::size_t j, std::size_t k,
                                                           float* out) {
    const std::uint8_t* p = w.data.data() + j * k * 2;
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
        const __m128i e = _mm_and_si128(h, _mm_set1_epi16(0x7C00));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(e, _mm_set1_epi16(0x7C00))) == 0) [[likely]] {
            _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
        } else {
            for (std::size_t t = i; t < i + 8; ++t) out[t] = half_to_f32(load_le<std::uint16_t>(p + 2 * t));
        }
    }
    for (; i < k; ++i) out[i] = half_to_f32(load_le<std::uint16_t>(p + 2 * i));
}

// acc[jj][l] = bias[jj] + sum_i block[i][l] * w[jj][i], for jj below nj.
void linear_block_scalar(const float* block, std::size_t k, const float* const* w, const float* bias, std::size_t nj,
                         float (*acc)[kLanes]) {
    for (std::size_t jj = 0; jj < nj; ++jj) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            float sum = bias[jj];
            for (std::size_t i = 0; i < k; ++i) {
                const float product = block[i * kLanes + l] * w[jj][i];
                sum = sum + product;
            }
            acc[jj][l] = sum;
        }
    }
}

__attribute__((target("avx2"))) void linear_block_avx2(const float* block, std::size_t k, const float* const* w,
                                                        const float* bias, std::size_t nj, float (*acc)[kLanes]) {
    if (nj == kRowsPerTask) {
        __m256 a0 = _mm256_set1_ps(bias[0]), a1 = _mm256_set1_ps(bias[1]);
        __m256 a2 = _mm256_set1_ps(bias[2]), a3 = _mm256_set1_ps(bias[3]);
        for (std::size_t i = 0; i < k; ++i) {
            const __m256 xv = _mm256_loadu_ps(block + i * kLanes);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(xv, _mm256_set1_ps(w[0][i])));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(xv, _mm256_set1_ps(w[1][i])));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(xv, _mm256_set1_ps(w[2][i])));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(xv, _mm256_set1_ps(w[3][i])));
        }
        _mm256_storeu_ps(acc[0], a0);
        _mm256_storeu_ps(acc[1], a1);
        _mm256_storeu_ps(acc[2], a2);
        _mm256_storeu_ps(acc[3], a3);
        return;
    }
    for (std::size_t jj = 0; jj < nj; ++jj) {
        __m256 a = _mm256_set1_ps(bias[jj]);
        for (std::size_t i = 0; i < k; ++i) {
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(block + i * kLanes), _mm256_set1_ps(w[jj][i])));
        }
        _mm256_storeu_ps(acc[jj], a);
    }
}

// Two blocks against the same four weight rows: eight independent sums keep
// both add units busy across the add latency, and each broadcast weight
// serves sixteen rows of x. Every sum keeps its own order, as above.
__attribute__((target("avx2"))) void linear_block_pair_avx2(const float* block0, const float* block1, std::size_t k,
                                                             const float* const* w, const float* bias,
                                                             float (*acc0)[kLanes], float (*acc1)[kLanes]) {
    __m256 a0 = _mm256_set1_ps(bias[0]), a1 = _mm256_set1_ps(bias[1]);
    __m256 a2 = _mm256_set1_ps(bias[2]), a3 = _mm256_set1_ps(bias[3]);
    __m256 c0 = a0, c1 = a1, c2 = a2, c3 = a3;
    for (std::size_t i = 0; i < k; ++i) {
        const __m256 xv = _mm256_loadu_ps(block0 + i * kLanes);
        const __m256 yv = _mm256_loadu_ps(block1 + i * kLanes);
        const __m256 w0 = _mm256_set1_ps(w[0][i]), w1 = _mm256_set1_ps(w[1][i]);
        const __m256 w2 = _mm256_set1_ps(w[2][i]), w3 = _mm256_set1_ps(w[3][i]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(xv, w0));
        c0 = _mm256_add_ps(c0, _mm256_mul_ps(yv, w0));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(xv, w1));
        c1 = _mm256_add_ps(c1, _mm256_mul_ps(yv, w1));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(xv, w2));
        c2 = _mm256_add_ps(c2, _mm256_mul_ps(yv, w2));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(xv, w3));
        c3 = _mm256_add_ps(c3, _mm256_mul_ps(yv, w3));
    }
    _mm256_storeu_ps(acc0[0], a0);
    _mm256_storeu_ps(acc0[1], a1);
    _mm256_storeu_ps(acc0[2], a2);
    _mm256_storeu_ps(acc0[3], a3);
    _mm256_storeu_ps(acc1[0], c0);
    _mm256_storeu_ps(acc1[1], c1);
    _mm256_storeu_ps(acc1[2], c2);
    _mm256_storeu_ps(acc1[3], c3);
}

bool use_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

bool use_f16c() {
    static const bool yes = __builtin_cpu_supports("f16c");
    return yes;
}

}  // namespace

namespace detail {
void mapped_linear_rows_impl(std::span<const float> x, std::size_t rows, std::size_t k, const SafeTensorView& w,
                             const SafeTensorView& b, std::size_t m, std::span<float> y, bool vector_kernel) {
    const std::size_t blocks = (rows + kLanes - 1) / kLanes;
    std::vector<float> packed(checked_mul(checked_mul(blocks, k), kLanes), 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t base = (r / kLanes) * k * kLanes + r % kLanes;
        for (std::size_t i = 0; i < k; ++i) packed[base + i * kLanes] = x[r * k + i];
    }
    const std::size_t groups = (m + kRowsPerTask - 1) / kRowsPerTask;
    parallel_for(groups, 1, [&](std::size_t gb, std::size_t ge) {
        std::vector<float> wrows(kRowsPerTask * k);
        for (std::size_t g = gb; g < ge; ++g) {
            const std::size_t j0 = g * kRowsPerTask;
            const std::size_t nj = std::min(kRowsPerTask, m - j0);
            const float* wp[kRowsPerTask];
            float bias[kRowsPerTask];
            for (std::size_t jj = 0; jj < nj; ++jj) {
                if (vector_kernel && w.dtype == Dtype::F16 && use_f16c()) {
                    convert_row_f16c(w, j0 + jj, k, wrows.data() + jj * k);
                } else {
                    convert_row(w, j0 + jj, k, wrows.data() + jj * k);
                }
                wp[jj] = wrows.data() + jj * k;
                bias[jj] = safetensors_element_to_f32(b, j0 + jj);
            }
            auto store = [&](std::size_t blk, const float (*acc)[kLanes]) {
                const std::size_t r0 = blk * kLanes;
                const std::size_t nr = std::min(kLanes, rows - r0);
                for (std::size_t jj = 0; jj < nj; ++jj) {
                    for (std::size_t l = 0; l < nr; ++l) y[(r0 + l) * m + j0 + jj] = acc[jj][l];
                }
            };
            for (std::size_t blk = 0; blk < blocks;) {
                const float* block = packed.data() + blk * k * kLanes;
                if (vector_kernel && nj == kRowsPerTask && blk + 1 < blocks) {
                    float acc0[kRowsPerTask][kLanes], acc1[kRowsPerTask][kLanes];
                    linear_block_pair_avx2(block, block + k * kLanes, k, wp, bias, acc0, acc1);
                    store(blk, acc0);
                    store(blk + 1, acc1);
                    blk += 2;
                    continue;
                }
                float acc[kRowsPerTask][kLanes];
                if (vector_kernel) {
                    linear_block_avx2(block, k, wp, bias, nj, acc);
                } else {
                    linear_block_scalar(block, k, wp, bias, nj, acc);
                }
                store(blk, acc);
                ++blk;
            }
        }
    });
}
}  // namespace detail

void mapped_linear_rows(std::span<const float> x, std::size_t rows, std::size_t k, const SafeTensorView& w,
                        const SafeTensorView& b, std::size_t m, std::span<float> y) {
    if (x.size() != checked_mul(rows, k)) fatal("mapped_linear_rows: input holds " + std::to_string(x.size()) +
                                                " values, expected " + std::to_string(rows * k));
    if (w.element_count() != checked_mul(m, k)) {
        fatal("mapped_linear_rows: weight holds " + std::to_string(w.element_count()) + " elements, expected " +
              std::to_string(m * k));
    }
    if (b.element_count() != m) {
        fatal("mapped_linear_rows: bias holds " + std::to_string(b.element_count()) + " elements, expected " +
              std::to_string(m));
    }
    if (y.size() != checked_mul(rows, m)) fatal("mapped_linear_rows: output holds " + std::to_string(y.size()) +
                                                " values, expected " + std::to_string(rows * m));
    if (rows == 0 || m == 0) return;
    detail::mapped_linear_rows_impl(x, rows, k, w, b, m, y, use_avx2());
}

Status clip_embedding_row(std::size_t position, std::span<const std::uint32_t> ids, std::size_t h,
                          std::size_t vocab, const SafeTensorView& token_table, const SafeTensorView& position_table,
                          std::span<float> out) {
    check_index(position, ids.size(), "CLIP position");
    const std::uint32_t id = ids[position];
    if (id >= vocab) {
        return fail("CLIP token ID " + std::to_string(id) + " is outside the " + std::to_string(vocab) +
                    "-entry vocabulary");
    }
    if (out.size() < h) fatal("clip_embedding_row: output row holds " + std::to_string(out.size()) + " values, expected " +
                              std::to_string(h));
    const std::uint64_t t0 = checked_mul(id, h), p0 = checked_mul(position, h);
    for (std::size_t k = 0; k < h; ++k) {
        const float t = safetensors_element_to_f32(token_table, t0 + k);
        const float p = safetensors_element_to_f32(position_table, p0 + k);
        out[k] = t + p;
    }
    return {};
}

}  // namespace velmor
