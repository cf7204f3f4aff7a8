/*
 * Tests the SafeTensors reader: header parsing from raw bytes, opening files from disk, tensor
 * lookup, and converting single elements to float. Most header tests pass bytes to header_error,
 * which turns the parse result into either "OK" or the full error text, so a whole case becomes
 * one string comparison. Inputs come from the support writer's st_file, st_header and st_raw
 * helpers; st_raw wraps a header text and data bytes in the length-prefixed layout. Several cases
 * pin the exact order of the checks: prefix, length range, JSON, root, per-entry fields, then
 * payload overlaps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "formats/safetensors.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

using namespace velmor;
using namespace velmor::test;

namespace {

// Returns only the 8-byte length prefix with nothing after it, copied in host byte order, so the
// parse ends at the prefix or length checks.
std::vector<std::uint8_t> u64_le(std::uint64_t v) {
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}

// "OK" marks success so good and bad inputs can share one EXPECT_EQ; long_form gives the complete
// error text.
std::string header_error(const std::vector<std::uint8_t>& bytes) {
    auto r = parse_safetensors_header(bytes);
    if (r) return "OK";
    return r.error().long_form();
}

// The 64 zero data bytes limit where entry offsets may point: [40,64] ends exactly at the end,
// while [48,72] runs past it.
std::string header_error(const std::string& header, std::size_t data_len = 64) {
    const std::vector<std::uint8_t> data(data_len, 0);
    return header_error(st_raw(header, data));
}

// A one-tensor header with the given entry text.
std::string entry(const std::string& value, const std::string& name = "t") {
    // For example, entry("5") gives {"t":5}, so the same value can be tried as the only tensor,
    // always named t unless a name is given.
    return "{\"" + name + "\":" + value + "}";
}

}  // namespace

TEST(SafeTensorsHeader, PrefixChecks) {
    // The prefix is 8 bytes, so 7 bytes, or none at all, fail before any length is read.
    EXPECT_EQ(header_error(std::vector<std::uint8_t>(7, 0)), "file is shorter than the SafeTensors header prefix");
    EXPECT_EQ(header_error(std::vector<std::uint8_t>{}), "file is shorter than the SafeTensors header prefix");
    EXPECT_EQ(header_error(u64_le(0)), "header length 0 is outside the accepted range");
    // Accepted lengths are 1 to 67108864 (2^26); one past that, and the u64 maximum, fail the
    // range check.
    EXPECT_EQ(header_error(u64_le(67108865)), "header length 67108865 is outside the accepted range");
    EXPECT_EQ(header_error(u64_le(UINT64_MAX)), "header length 18446744073709551615 is outside the accepted range");
    // The largest accepted length passes the range check and meets the next one.
    EXPECT_EQ(header_error(u64_le(67108864)), "header extends past the end of the file");
    // The prefix claims 10 header bytes, but only 9 follow it (8 + 10 = 18 > 17).
    auto short_file = u64_le(10);
    short_file.resize(17, ' ');
    EXPECT_EQ(header_error(short_file), "header extends past the end of the file");
}

TEST(SafeTensorsHeader, JsonAndRootChecks) {
    const std::string good = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    EXPECT_EQ(header_error(good), "OK");
    // Trailing whitespace after the object is allowed, but a NUL byte is not; good is 54
    // characters long, so the NUL sits at column 55.
    EXPECT_EQ(header_error(good + "   \t\r\n"), "OK");
    EXPECT_EQ(header_error(good + std::string(1, '\0')),
              "header is not valid JSON: trailing characters at line 1 column 55");
    EXPECT_EQ(header_error("{"), "header is not valid JSON: EOF while parsing an object at line 1 column 1");
    // Bytes before the opening brace are not skipped, so parsing fails at column 1.
    EXPECT_EQ(header_error("\xEF\xBB\xBF{}"), "header is not valid JSON: expected value at line 1 column 1");
    EXPECT_EQ(header_error("{\"t\xFF\":1}"), "header is not valid JSON: invalid unicode code point at line 1 column 5");
    // The 128 nested arrays under __metadata__ go past the parser's nesting limit, so this fails
    // as invalid JSON even though the metadata value is never examined.
    std::string deep = R"({"__metadata__":)" + std::string(128, '[') + std::string(128, ']') + "}";
    EXPECT_EQ(header_error(deep), "header is not valid JSON: recursion limit exceeded at line 1 column 143");
    EXPECT_EQ(header_error("[]"), "header root must be a JSON object");
    EXPECT_EQ(header_error("5"), "header root must be a JSON object");
    // A header that holds only __metadata__ counts as having no tensors.
    EXPECT_EQ(header_error("{}"), "file contains no tensors");
    EXPECT_EQ(header_error(R"({"__metadata__":{"format":"pt"}})"), "file contains no tensors");
    // The metadata value is not examined.
    EXPECT_EQ(header_error(R"({"__metadata__":5,"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})"), "OK");
    // The empty string is a valid JSON key but is refused as a tensor name.
    EXPECT_EQ(header_error(R"({"":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})"), "tensor name cannot be empty");
}

TEST(SafeTensorsHeader, EntryChecks) {
    // Each case pairs one tensor entry with the exact text header_error must return.
    struct Case {
        std::string value, error;
    } cases[] = {
        {R"({"dtype":"F32","shape":[2,3],"data_offsets":[0,24]})", "OK"},
        {R"({"shape":[2,3],"data_offsets":[0,24],"dtype":"F32","note":"x"})", "OK"},
        {R"(["F32",[2],[0,8]])", "OK"},
        {R"({"dtype":"f16","shape":[2],"data_offsets":[0,4]})",
         "invalid dtype for tensor t: unsupported SafeTensors dtype f16"},
        {R"({"dtype":"U8","shape":[2],"data_offsets":[0,2]})", "invalid dtype for tensor t: unsupported SafeTensors dtype U8"},
        {R"({"dtype":"F32","shape":[],"data_offsets":[0,0]})", "tensor t has an empty shape"},
        {R"({"dtype":"F32","shape":[0],"data_offsets":[0,0]})", "tensor t has a zero-sized dimension"},
        {R"({"dtype":"F32","shape":[3,0,5],"data_offsets":[0,0]})", "tensor t has a zero-sized dimension"},
        {R"({"dtype":"F32","shape":[4294967296,4294967296,0],"data_offsets":[0,0]})", "tensor element count overflow"},
        {R"({"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]})", "tensor byte length overflow"},
        {R"({"dtype":"I64","shape":[2305843009213693952],"data_offsets":[0,0]})", "tensor byte length overflow"},
        {R"({"dtype":"F32","shape":[2,3],"data_offsets":[0,20]})",
         "tensor t declares 20 bytes but its shape and dtype require 24"},
        {R"({"dtype":"F32","shape":[2,3],"data_offsets":[24,0]})", "tensor t has out-of-range data offsets [24, 0]"},
        {R"({"dtype":"F32","shape":[2,3],"data_offsets":[48,72]})", "tensor t has out-of-range data offsets [48, 72]"},
        {R"({"dtype":"F32","shape":[2,3],"data_offsets":[40,64]})", "OK"},  // ends exactly at the data end
        // Record errors of the entry.
        {R"({"shape":[2],"data_offsets":[0,8]})", "invalid metadata for tensor t: missing field `dtype`"},
        {R"({"dtype":"F32","data_offsets":[0,8]})", "invalid metadata for tensor t: missing field `shape`"},
        {R"({"dtype":"F32","shape":[2]})", "invalid metadata for tensor t: missing field `data_offsets`"},
        {R"({})", "invalid metadata for tensor t: missing field `dtype`"},
        {R"({"dtype":"F32","dtype":"F32","shape":[2],"data_offsets":[0,8]})",
         "invalid metadata for tensor t: duplicate field `dtype`"},
        {R"({"dtype":5,"shape":[2],"data_offsets":[0,8]})",
         "invalid metadata for tensor t: invalid type: integer `5`, expected a string"},
        {R"({"dtype":"F32","shape":"2","data_offsets":[0,8]})",
         "invalid metadata for tensor t: invalid type: string \"2\", expected a sequence"},
        {R"({"dtype":"F32","shape":[-1],"data_offsets":[0,8]})",
         "invalid metadata for tensor t: invalid value: integer `-1`, expected usize"},
        {R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,8]})",
         "invalid metadata for tensor t: invalid type: floating point `1.5`, expected usize"},
        {R"({"dtype":"F32","shape":[2.0],"data_offsets":[0,8]})",
         "invalid metadata for tensor t: invalid type: floating point `2.0`, expected usize"},
        {R"({"dtype":"F32","shape":[null],"data_offsets":[0,8]})",
         "invalid metadata for tensor t: invalid type: null, expected usize"},
        {R"({"dtype":"F32","shape":[2],"data_offsets":[0]})",
         "invalid metadata for tensor t: invalid length 1, expected an array of length 2"},
        {R"({"dtype":"F32","shape":[2],"data_offsets":[0,8,9]})",
         "invalid metadata for tensor t: invalid length 3, expected fewer elements in array"},
        {R"({"dtype":"F32","shape":[2],"data_offsets":{}})",
         "invalid metadata for tensor t: invalid type: map, expected an array of length 2"},
        {R"({"dtype":"F32","shape":[2],"data_offsets":[0,true]})",
         "invalid metadata for tensor t: invalid type: boolean `true`, expected usize"},
        {R"(5)", "invalid metadata for tensor t: invalid type: integer `5`, expected struct RawTensorInfo"},
        {R"("F32")", "invalid metadata for tensor t: invalid type: string \"F32\", expected struct RawTensorInfo"},
        {R"(["F32"])", "invalid metadata for tensor t: invalid length 1, expected struct RawTensorInfo with 3 elements"},
        {R"([])", "invalid metadata for tensor t: invalid length 0, expected struct RawTensorInfo with 3 elements"},
        {R"(["F32",[2],[0,8],1])", "invalid metadata for tensor t: invalid length 4, expected fewer elements in array"},
        {R"(["F32",{},[0,8]])", "invalid metadata for tensor t: invalid type: map, expected a sequence"},
    };
    // Each value becomes the only tensor, t, with 64 data bytes behind it. The cases also show
    // that an entry may be a 3-element array instead of an object and that unknown fields such as
    // note are ignored. Dimensions are checked in order: [2^32, 2^32, 0] overflows at the second
    // dimension before its zero is reached, while [3,0,5] stops at the zero. Byte lengths that
    // reach 2^64 overflow too, such as 2^62 x 4 for F32 and 2^61 x 8 for I64. Offsets may end
    // exactly at the data end.
    for (const auto& c : cases) EXPECT_EQ(header_error(entry(c.value)), c.error) << c.value;
}

TEST(SafeTensorsHeader, OrderAndOverlaps) {
    // a and b sit next to each other at [0,8] and [8,16]; c at [4,12] overlaps both.
    const std::string a = R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
    const std::string b = R"({"dtype":"F32","shape":[2],"data_offsets":[8,16]})";
    const std::string c = R"({"dtype":"F32","shape":[2],"data_offsets":[4,12]})";
    const std::string bad = R"({"dtype":"X","shape":[2],"data_offsets":[0,8]})";
    EXPECT_EQ(header_error("{\"a\":" + a + ",\"b\":" + b + "}"), "OK");
    // The pair is named in payload order, not key order: a at [0,8] comes before b at [4,12], so
    // "a and b".
    EXPECT_EQ(header_error("{\"b\":" + c + ",\"a\":" + a + "}"), "tensor payloads a and b overlap");
    // z at [0,8] comes before a at [4,12], so z is named first even though a sorts first.
    EXPECT_EQ(header_error("{\"a\":" + c + ",\"z\":" + a + "}"), "tensor payloads z and a overlap");
    // Two entries with the same range also count as overlapping.
    EXPECT_EQ(header_error("{\"a\":" + a + ",\"b\":" + a + "}"), "tensor payloads a and b overlap");
    // A gap before, between and after payloads is fine.
    EXPECT_EQ(header_error(R"({"a":{"dtype":"F16","shape":[1],"data_offsets":[2,4]},
                               "b":{"dtype":"F16","shape":[1],"data_offsets":[10,12]}})"),
              "OK");
    // With two bad entries, the one whose name sorts first is reported.
    EXPECT_EQ(header_error("{\"z\":" + bad + ",\"m\":{\"dtype\":\"F32\"}}"),
              "invalid metadata for tensor m: missing field `shape`");
    // Names sort by byte value, so "B" sorts before "b" and is the one reported.
    EXPECT_EQ(header_error("{\"b\":" + bad + ",\"B\":" + bad + "}"),
              "invalid dtype for tensor B: unsupported SafeTensors dtype X");
    // A key given twice keeps its later value.
    EXPECT_EQ(header_error("{\"a\":" + bad + ",\"a\":" + a + "}"), "OK");
    EXPECT_EQ(header_error("{\"a\":" + a + ",\"a\":" + bad + "}"),
              "invalid dtype for tensor a: unsupported SafeTensors dtype X");
}

TEST(SafeTensorsHeader, RangesAreAbsoluteAndOrdered) {
    const std::vector<float> v2{1.0f, 2.0f}, v3{3.0f, 4.0f, 5.0f};
    // The data is laid out in argument order (z.weight, then a.bias), while the map comes back
    // sorted by name.
    const auto bytes = st_file({{"z.weight", "F32", {2}, st_f32(v2)}, {"a.bias", "F16", {3}, st_f16(v3)}});
    auto map = parse_safetensors_header(bytes);
    ASSERT_TRUE(map) << map.error().long_form();
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->begin()->first, "a.bias");
    // Header length is the file size minus the 8-byte prefix, 8 bytes of F32 data and 6 bytes of
    // F16 data.
    const std::uint64_t n = bytes.size() - 8 - 8 - 6;
    const RawTensorInfo& z = map->at("z.weight");
    // Offsets in the map are absolute file positions: prefix plus header plus the offset inside
    // the data section.
    EXPECT_EQ(z.begin, 8 + n);
    EXPECT_EQ(z.end, 8 + n + 8);
    EXPECT_EQ(map->at("a.bias").begin, 8 + n + 8);
    EXPECT_EQ(map->at("a.bias").shape, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(map->at("a.bias").dtype, Dtype::F16);
}

TEST(SafeTensorsHeader, EveryPrefixIsRejectedCleanly) {
    const std::vector<float> v{1.0f, -2.0f, 3.5f, 0.25f};
    const auto bytes = st_file({{"a", "F32", {2, 2}, st_f32(v)}, {"b", "BF16", {4}, st_bf16(v)}}, R"({"k":"v"})");
    ASSERT_TRUE(parse_safetensors_header(bytes));
    // Every truncation, including the empty span, must return an error instead of reading past the
    // span.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        auto r = parse_safetensors_header(std::span(bytes.data(), len));
        EXPECT_FALSE(r) << len;
    }
    // Also every prefix of the header text, with the length field fixed up.
    const std::string header = st_header({{"a", "F32", {2, 2}, st_f32(v)}}, R"({"k":"v"})");
    // Starts at 1 because an empty header stops at the length range check instead of at the JSON
    // parse.
    for (std::size_t len = 1; len < header.size(); ++len) {
        EXPECT_FALSE(parse_safetensors_header(st_raw(header.substr(0, len), st_f32(v)))) << len;
    }
}

TEST(SafeTensorsFile, OpenAndLookup) {
    TempDir dir;
    const std::vector<float> w{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    const auto path = dir / "model.safetensors";
    // The bias stores the first two weights as F16, so element 1 reads back as 2.0.
    st_write(path, st_file({{"layer.weight", "F32", {2, 3}, st_f32(w)}, {"layer.bias", "F16", {2}, st_f16(std::span(w).first(2))}}));
    auto file = open_safetensors(path.string());
    ASSERT_TRUE(file) << file.error().long_form();
    EXPECT_EQ(file->tensors.size(), 2u);
    // file_size reports the size of the whole file on disk, not just the data section.
    EXPECT_EQ(file->file_size(), std::filesystem::file_size(path));
    auto view = safetensors_tensor(*file, "layer.weight");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->dtype, Dtype::F32);
    EXPECT_EQ(std::vector<std::uint64_t>(view->shape.begin(), view->shape.end()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(view->data.size(), 24u);
    EXPECT_EQ(view->element_count(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(safetensors_element_to_f32(*view, k), w[k]);
    auto bias = safetensors_tensor(*file, "layer.bias");
    ASSERT_TRUE(bias);
    EXPECT_EQ(safetensors_element_to_f32(*bias, 1), 2.0f);

    // Lookup is case-sensitive: Layer.weight does not match layer.weight.
    auto missing = safetensors_tensor(*file, "Layer.weight");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().long_form(), "tensor not found: Layer.weight");

    // Copies share the map, which outlives the first holder.
    SafeTensorsFile copy = *file;
    // Replacing the original result drops its holder; the copy must still reach the data.
    file = fail("released");
    auto again = safetensors_tensor(copy, "layer.weight");
    ASSERT_TRUE(again);
    EXPECT_EQ(safetensors_element_to_f32(*again, 5), 6.0f);
    // Index 6 is one past the 6 elements and stops with FatalStop instead of returning an error
    // value.
    EXPECT_THROW(safetensors_element_to_f32(*again, 6), FatalStop);
}

TEST(SafeTensorsFile, OpenErrors) {
    TempDir dir;
    const std::string missing = (dir / "nope.safetensors").string();
    auto r = open_safetensors(missing);
    ASSERT_FALSE(r);
    // The error chain has two levels: a context line naming the path, and a root holding the
    // operating system message.
    EXPECT_EQ(r.error().chain().front(), "cannot open SafeTensors file " + missing);
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_NE(r.error().root().find("No such file or directory"), std::string::npos);

    // A directory opens but cannot be mapped, so it fails one step later than a missing file.
    auto d = open_safetensors(dir.path().string());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "cannot map SafeTensors file " + dir.path().string());

    const auto bad = dir / "bad.safetensors";
    // Declares 9 bytes for 2 F32 values, which need 8. The header error is reported with the file
    // path in front.
    st_write(bad, st_raw(entry(R"({"dtype":"F32","shape":[2],"data_offsets":[0,9]})", "w"), std::vector<std::uint8_t>(9)));
    auto b = open_safetensors(bad.string());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().long_form(),
              "invalid SafeTensors file " + bad.string() + ": tensor w declares 9 bytes but its shape and dtype require 8");

    const auto empty = dir / "empty.safetensors";
    st_write(empty, {});
    auto e = open_safetensors(empty.string());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().long_form(),
              "invalid SafeTensors file " + empty.string() + ": file is shorter than the SafeTensors header prefix");

    const auto meta = dir / "meta.safetensors";
    st_write(meta, st_raw(entry(R"({"dtype":"F32"})", "w")));
    auto m = open_safetensors(meta.string());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().long_form(),
              "invalid SafeTensors file " + meta.string() + ": invalid metadata for tensor w: missing field `shape`");
}

TEST(SafeTensorsElements, Conversions) {
    // The statics keep the shape and bytes alive after the lambda returns, because v only refers
    // to them. Each call overwrites them, so a returned value must be used before the next call.
    // Any dtype name other than F16, BF16 or F32 selects I64.
    auto one = [](const char* dtype, std::vector<std::uint8_t> data) {
        static std::vector<std::uint64_t> shape;
        shape = {1};
        SafeTensorView v;
        static std::vector<std::uint8_t> keep;
        keep = std::move(data);
        v.shape = shape;
        v.data = keep;
        v.dtype = std::string(dtype) == "F16" ? Dtype::F16 : std::string(dtype) == "BF16" ? Dtype::BF16
                : std::string(dtype) == "F32" ? Dtype::F32 : Dtype::I64;
        return safetensors_element_to_f32(v, 0);
    };
    // Bytes are little-endian: BF16 0x3F80 is the top half of the f32 bit pattern for 1.0, and F16
    // 0x3C00 is 1.0.
    EXPECT_EQ(one("BF16", {0x80, 0x3F}), 1.0f);
    EXPECT_EQ(one("F16", {0x00, 0x3C}), 1.0f);
    // 0x0001 is the smallest subnormal, 2^-24; 0x03FF has mantissa 1023, the largest subnormal.
    EXPECT_EQ(one("F16", {0x01, 0x00}), std::ldexp(1.0f, -24));
    EXPECT_EQ(one("F16", {0xFF, 0x03}), std::ldexp(1023.0f, -24));  // largest subnormal
    EXPECT_EQ(one("F16", {0x00, 0x7C}), std::numeric_limits<float>::infinity());
    EXPECT_EQ(one("F16", {0x00, 0xFC}), -std::numeric_limits<float>::infinity());
    // 0x7BFF is the largest finite half, and 0x8000 must become negative zero, not plain zero.
    EXPECT_EQ(one("F16", {0xFF, 0x7B}), 65504.0f);
    EXPECT_TRUE(std::signbit(one("F16", {0x00, 0x80})));
    // A signalling NaN keeps its payload.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(one("F16", {0x01, 0x7C})), 0x7F802000u);
    // F32 values are returned bit for bit, even a signalling NaN.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(one("F32", {0x01, 0x00, 0x80, 0x7F})), 0x7F800001u);
    // 2^53 + 1 needs 54 bits, and f32 rounds it to 2^53. INT64_MIN is -2^63, which f32 holds
    // exactly.
    EXPECT_EQ(one("I64", st_i64(std::vector<std::int64_t>{(std::int64_t{1} << 53) + 1})), 9007199254740992.0f);
    EXPECT_EQ(one("I64", st_i64(std::vector<std::int64_t>{-3})), -3.0f);
    EXPECT_EQ(one("I64", st_i64(std::vector<std::int64_t>{INT64_MIN})), -9223372036854775808.0f);
    // Ties round to even: 2^24 + 1 lies between two f32 values.
    EXPECT_EQ(one("I64", st_i64(std::vector<std::int64_t>{16777217})), 16777216.0f);
    // 16777219 lies halfway between 16777218 and 16777220; the even mantissa wins, giving
    // 16777220.
    EXPECT_EQ(one("I64", st_i64(std::vector<std::int64_t>{16777219})), 16777220.0f);
}

TEST(SafeTensorsElements, EveryHalfMatchesItsValue) {
    // Every finite half is a*2^b exactly; compare with ldexp of the fields.
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        // The half splits into a 5-bit exponent e and a 10-bit mantissa m. For example, 0x3C00
        // gives e = 15, m = 0, so (0 + 1024) x 2^(15-25) = 1.
        const std::uint32_t e = (bits >> 10) & 31, m = bits & 1023;
        // e = 31 codes infinity and NaN, which ldexp of the fields cannot express; those are
        // checked by hand above.
        if (e == 31) continue;
        float expected = e == 0 ? std::ldexp(static_cast<float>(m), -24)
                                : std::ldexp(static_cast<float>(m + 1024), static_cast<int>(e) - 25);
        // Negating turns zero into negative zero, so the bit comparison below also checks the sign
        // of 0x8000.
        if (bits & 0x8000) expected = -expected;
        std::vector<std::uint8_t> data{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)};
        const std::uint64_t shape[] = {1};
        SafeTensorView v{shape, data, Dtype::F16};
        const float got = safetensors_element_to_f32(v, 0);
        // The test compares bit patterns, so -0 and +0 count as different. ASSERT stops at the
        // first bad half instead of reporting thousands of failures.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected)) << bits;
    }
}

TEST(SafeTensorsNames, Dtypes) {
    EXPECT_EQ(dtype_name(Dtype::F16), "F16");
    EXPECT_EQ(dtype_name(Dtype::F32), "F32");
    EXPECT_EQ(dtype_name(Dtype::BF16), "BF16");
    EXPECT_EQ(dtype_name(Dtype::I64), "I64");
    // I64 elements take 8 bytes; the overflow cases above rely on this, since 2^61 x 8 reaches
    // 2^64.
    EXPECT_EQ(dtype_size(Dtype::I64), 8u);
}
