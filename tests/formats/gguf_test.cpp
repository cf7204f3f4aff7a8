/*
 * Tests the GGUF reader on files built in memory, either with GgufWriter or by hand from
 * little-endian pieces. Each file is parsed through a MappedFile over the bytes, and the test
 * checks the parsed header, metadata and tensor table, or the exact error message. Failure cases
 * cut a file right after a field, so each message names the read that ran out of bytes. Later
 * tests cover the data-section alignment rule, tensor byte ranges, opening from disk with the map
 * kept alive, and the architecture-prefixed metadata getters.
 */
#include "formats/gguf.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <limits>

#include "support/gguf_writer.h"
#include "support/process.h"

using namespace velmor;
using velmor::test::GgufWriter;
using velmor::test::le_u32;
using velmor::test::le_u64;

namespace {

// Views the string's characters as unsigned bytes, so every test parses from memory through the
// same entry point as a mapped file.
Result<GgufFile> parse(const std::string& bytes) {
    return parse_gguf(MappedFile::from_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// A failure is recorded without stopping the test; the empty GgufFile it returns makes the
// caller's later checks fail instead.
GgufFile parse_ok(const std::string& bytes) {
    auto r = parse(bytes);
    if (!r) ADD_FAILURE() << "unexpected failure: " << r.error().long_form();
    return r ? std::move(*r) : GgufFile{};
}

// Requires a one-link error chain, so these cases see errors raised directly rather than wrapped
// in context. On success it returns a marker that no expected message equals.
std::string parse_error(const std::string& bytes) {
    auto r = parse(bytes);
    if (r) return "<parsed>";
    EXPECT_EQ(r.error().chain().size(), 1u) << r.error().long_form();
    return r.error().message();
}

// The counts are u32 in version 1 and u64 from version 2 on. So header(3, 0, 0) is 4 + 4 + 8 + 8 =
// 24 bytes, and header(1, 0, 0) is 16.
std::string header(std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs) {
    std::string s = le_u32(0x46554747u) + le_u32(version);
    if (version == 1) return s + le_u32(static_cast<std::uint32_t>(tensors)) + le_u32(static_cast<std::uint32_t>(kvs));
    return s + le_u64(tensors) + le_u64(kvs);
}

// A version-3 key with the given type id and payload, after a one-pair header.
std::string one_pair(std::uint32_t type, const std::string& payload, std::uint32_t version = 3) {
    // The payload bytes go in as given, so they can be cut short or wrong for the type id.
    GgufWriter w(version);
    w.raw("k", type, payload);
    return w.bytes();
}

}  // namespace

TEST(GgufReader, HeaderFailures) {
    // Magic and version are u32 reads; the two counts are u64 reads, or u32 in version 1.
    const std::string magic = le_u32(0x46554747u);
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"empty file", "", "EOF u32"},
        {"three bytes", "GGU", "EOF u32"},
        {"wrong magic", std::string("\x00\x01\x02\x03", 4), "Not a GGUF file (magic 0x03020100)"},
        {"wrong magic, long file", "GGML" + std::string(40, '\0'), "Not a GGUF file (magic 0x4C4D4747)"},
        {"magic only", magic, "EOF u32"},
        {"magic and half a version", magic + "\x03\x00", "EOF u32"},
        {"version 0", magic + le_u32(0) + std::string(16, '\0'), "Unsupported GGUF version 0"},
        {"version 4", magic + le_u32(4) + std::string(16, '\0'), "Unsupported GGUF version 4"},
        {"version max", magic + le_u32(0xFFFFFFFFu), "Unsupported GGUF version 4294967295"},
        {"version 2, 12 bytes", magic + le_u32(2) + le_u32(0), "EOF u64"},
        {"version 3, 20 bytes", magic + le_u32(3) + le_u64(0) + le_u32(0), "EOF u64"},
        {"version 1, 12 bytes", magic + le_u32(1) + le_u32(0), "EOF u32"},
        {"version 1, 15 bytes", magic + le_u32(1) + le_u32(0) + "abc", "EOF u32"},
    };
    // The version is checked before the counts are read: version 4294967295 with nothing after it
    // still reports the version, not EOF. A wrong magic is shown as the little-endian u32 read,
    // e.g. bytes 00 01 02 03 give 0x03020100.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

// Messages name the raw read rather than the value type: u8, i8 and bool share one message, as do
// the signed and unsigned types of each wider width. String and array lengths are u64 except in
// version 1.
TEST(GgufReader, ValueReadFailures) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"no key", header(3, 0, 1), "EOF u64"},
        {"no key, version 1", header(1, 0, 1), "EOF u32"},
        {"key length past end", header(3, 0, 1) + le_u64(100) + "abc", "EOF reading string len=100"},
        {"key length near 2^64", header(3, 0, 1) + le_u64(~0ull) + "abc",
         "EOF reading string len=18446744073709551615"},
        {"key length 2^64-25", header(3, 0, 1) + le_u64(~0ull - 24) + "abc",
         "EOF reading string len=18446744073709551591"},
        {"v1 key length past end", header(1, 0, 1) + le_u32(7) + "ab", "EOF reading string len=7"},
        {"no value type", header(3, 0, 1) + le_u64(1) + "k" + "\x04\x00", "EOF u32"},
        {"value type 13", one_pair(13, le_u32(0)), "Unknown GGUF value type: 13"},
        {"value type max", one_pair(0xFFFFFFFFu, ""), "Unknown GGUF value type: 4294967295"},
        {"u8 cut", one_pair(0, ""), "EOF reading u8"},
        {"i8 cut", one_pair(1, ""), "EOF reading u8"},
        {"u16 cut", one_pair(2, "x"), "EOF u16"},
        {"i16 cut", one_pair(3, ""), "EOF u16"},
        {"u32 cut", one_pair(4, "xyz"), "EOF u32"},
        {"i32 cut", one_pair(5, "x"), "EOF u32"},
        {"f32 cut", one_pair(6, "xy"), "EOF u32"},
        {"bool cut", one_pair(7, ""), "EOF reading u8"},
        {"string length cut", one_pair(8, "1234"), "EOF u64"},
        {"string length cut, v1", one_pair(8, "12", 1), "EOF u32"},
        {"string bytes cut", one_pair(8, le_u64(5) + "abcd"), "EOF reading string len=5"},
        {"u64 cut", one_pair(10, "1234567"), "EOF u64"},
        {"i64 cut", one_pair(11, ""), "EOF u64"},
        {"f64 cut", one_pair(12, "1234"), "EOF u64"},
        {"array elem type cut", one_pair(9, "\x04"), "EOF u32"},
        {"array count cut", one_pair(9, le_u32(4) + le_u32(1)), "EOF u64"},
        {"array count cut, v1", one_pair(9, le_u32(4) + "\x01", 1), "EOF u32"},
        {"array of arrays", one_pair(9, le_u32(9) + le_u64(1)), "Unknown array elem type: 9"},
        {"array elem type 13", one_pair(9, le_u32(13) + le_u64(3) + "abc"), "Unknown array elem type: 13"},
        {"array element cut", one_pair(9, le_u32(4) + le_u64(2) + le_u32(1) + "xy"), "EOF u32"},
        {"array of 2^40 u32", one_pair(9, le_u32(4) + le_u64(1ull << 40) + le_u32(1) + le_u32(2)), "EOF u32"},
        {"array of 2^40 strings", one_pair(9, le_u32(8) + le_u64(1ull << 40) + le_u64(0)), "EOF u64"},
        {"array of 2^63 u8", one_pair(9, le_u32(0) + le_u64(1ull << 63) + "abc"), "EOF reading u8"},
        {"string element past end", one_pair(9, le_u32(8) + le_u64(1) + le_u64(9) + "a"),
         "EOF reading string len=9"},
        {"second pair missing", header(3, 0, 2) + le_u64(1) + "a" + le_u32(4) + le_u32(7), "EOF u64"},
    };
    // Lengths near 2^64 still report EOF even though the cursor plus the length wraps. The key
    // length is read at 24, so the cursor is then 32, and 32 + (2^64 - 25) wraps to 7, below the
    // 35-byte size. Counts of 2^40 or 2^63 elements are not refused up front; elements are read
    // until the bytes end.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

// A record is a name string, a u32 n_dims, n_dims extents (u64, or u32 in version 1), a u32 type
// and a u64 offset in every version.
TEST(GgufReader, TensorRecordFailures) {
    // One tensor record, cut after each of its fields.
    auto record_v3 = [](std::string tail) { return header(3, 1, 0) + tail; };
    // A one-character name: a u64 length of 1, then the byte.
    const std::string name = le_u64(1) + "t";
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"no name", record_v3(""), "EOF u64"},
        {"name past end", record_v3(le_u64(3) + "t"), "EOF reading string len=3"},
        {"no n_dims", record_v3(name + "\x02"), "EOF u32"},
        {"extent cut", record_v3(name + le_u32(2) + le_u64(4) + "\x01\x00"), "EOF u64"},
        {"huge n_dims", record_v3(name + le_u32(0xFFFFFFFFu) + le_u64(4)), "EOF u64"},
        {"no type", record_v3(name + le_u32(1) + le_u64(4)), "EOF u32"},
        {"offset cut", record_v3(name + le_u32(1) + le_u64(4) + le_u32(0) + le_u32(0)), "EOF u64"},
        {"v1 extent cut", header(1, 1, 0) + le_u32(1) + "t" + le_u32(2) + le_u32(4) + "\x01", "EOF u32"},
        {"v1 offset cut", header(1, 1, 0) + le_u32(1) + "t" + le_u32(1) + le_u32(4) + le_u32(0) + le_u32(0),
         "EOF u64"},
        {"huge tensor count", header(3, 1ull << 60, 0) + name + le_u32(0) + le_u32(0) + le_u64(0), "EOF u64"},
        {"max tensor count", header(3, ~0ull, 0), "EOF u64"},
        {"huge key count", header(3, 0, ~0ull) + le_u64(1) + "k" + le_u32(0) + "x", "EOF u64"},
    };
    // Huge n_dims, tensor and key counts are read until the bytes run out, and the first missing
    // field gives the EOF.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

TEST(GgufReader, EveryValueTypeInEveryVersion) {
    for (std::uint32_t version : {1u, 2u, 3u}) {
        GgufWriter w(version);
        w.set("u8", GgufValue(std::uint8_t{200}))
            .set("i8", GgufValue(std::int8_t{-5}))
            .set("u16", GgufValue(std::uint16_t{65535}))
            .set("i16", GgufValue(std::int16_t{-300}))
            .u32("u32", 4000000000u)
            .i32("i32", -7)
            .f32("f32", 0.5f)
            .boolean("bool", true)
            .str("str", "h\xC3\xA9llo")
            .u64("u64", 1ull << 60)
            .set("i64", GgufValue(std::int64_t{-(1ll << 50)}))
            .f64("f64", -2.25)
            .strings("strs", {"a", "", "ccc"})
            .f32s("floats", {1.5f, -0.0f})
            .array("empty", 9, {})
            .array("empty13", 200, {});
        // 16 keys go in and 16 come out in each version, so no key is lost to version-specific
        // widths.
        GgufFile f = parse_ok(w.bytes());
        EXPECT_EQ(f.version, version);
        EXPECT_EQ(f.metadata.size(), 16u);
        EXPECT_EQ(*f.find("u8")->get<std::uint8_t>(), 200);
        EXPECT_EQ(*f.find("i8")->get<std::int8_t>(), -5);
        EXPECT_EQ(*f.find("u16")->get<std::uint16_t>(), 65535);
        EXPECT_EQ(*f.find("i16")->get<std::int16_t>(), -300);
        EXPECT_EQ(*f.find("u32")->get<std::uint32_t>(), 4000000000u);
        EXPECT_EQ(*f.find("i32")->get<std::int32_t>(), -7);
        EXPECT_EQ(*f.find("f32")->get<float>(), 0.5f);
        EXPECT_EQ(*f.find("bool")->get<bool>(), true);
        EXPECT_EQ(*f.find("str")->as_string(), "h\xC3\xA9llo");
        EXPECT_EQ(*f.find("u64")->get<std::uint64_t>(), 1ull << 60);
        EXPECT_EQ(*f.find("i64")->get<std::int64_t>(), -(1ll << 50));
        EXPECT_EQ(*f.find("f64")->get<double>(), -2.25);
        // Listed in type-id order, so keys[id] must carry type id; the string array takes id 9,
        // between string and u64.
        const char* keys[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "strs", "u64", "i64", "f64"};
        for (std::uint32_t id = 0; id < 13; ++id)
            EXPECT_EQ(static_cast<std::uint32_t>(f.find(keys[id])->type()), id) << keys[id];
        const auto* strs = f.find("strs")->as_array();
        ASSERT_NE(strs, nullptr);
        ASSERT_EQ(strs->size(), 3u);
        EXPECT_EQ(*(*strs)[0].as_string(), "a");
        EXPECT_EQ(*(*strs)[1].as_string(), "");
        EXPECT_EQ(*(*strs)[2].as_string(), "ccc");
        const auto* floats = f.find("floats")->as_array();
        ASSERT_EQ(floats->size(), 2u);
        EXPECT_EQ((*floats)[0].type(), GgufType::F32);
        // The sign of -0.0f survives the round trip.
        EXPECT_TRUE(std::signbit(*(*floats)[1].get<float>()));
        EXPECT_EQ(f.find("empty")->type(), GgufType::Array);
        EXPECT_TRUE(f.find("empty")->as_array()->empty());
        // A zero-length array parses even with element type 9 or 200, types that are refused when
        // the count is not zero.
        EXPECT_TRUE(f.find("empty13")->as_array()->empty());
        EXPECT_EQ(f.find("missing"), nullptr);
    }
}

TEST(GgufReader, BoolAnyNonZeroByteIsTrue) {
    // Any non-zero byte, here 0x02, reads as true.
    GgufFile f = parse_ok(one_pair(7, "\x02"));
    EXPECT_EQ(*f.find("k")->get<bool>(), true);
    f = parse_ok(one_pair(7, std::string(1, '\0')));
    EXPECT_EQ(*f.find("k")->get<bool>(), false);
}

TEST(GgufReader, FloatBitsKept) {
    // A signalling NaN and a negative zero come back bit for bit.
    const std::uint32_t snan = 0x7F800001u;
    GgufFile f = parse_ok(one_pair(6, le_u32(snan)));
    // Bit patterns are compared because a NaN never equals itself and -0.0 equals 0.0 under ==.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*f.find("k")->get<float>()), snan);
    f = parse_ok(one_pair(12, le_u64(0x8000000000000000ull)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*f.find("k")->get<double>()), 0x8000000000000000ull);
}

TEST(GgufReader, DuplicateKeysKeepTheLastValue) {
    GgufWriter w;
    // The second "dup" also changes the type from u32 to string, and the lookup sees the string:
    // the later pair replaces the earlier one whole.
    w.add("dup", GgufValue(std::uint32_t{1})).add("other", GgufValue(true)).add("dup", GgufValue(std::string("two")));
    GgufFile f = parse_ok(w.bytes());
    EXPECT_EQ(f.metadata.size(), 2u);
    EXPECT_EQ(*f.find("dup")->as_string(), "two");

    // Keys whose bytes differ only in invalid sequences decode to the same text.
    GgufWriter w2;
    // Keys are decoded lossily before they are stored, so both become "a" followed by U+FFFD and
    // collide; the later value, 2, is kept.
    w2.add("a\xFF", GgufValue(std::uint32_t{1})).add("a\xFE", GgufValue(std::uint32_t{2}));
    f = parse_ok(w2.bytes());
    ASSERT_EQ(f.metadata.size(), 1u);
    EXPECT_EQ(*f.find("a\xEF\xBF\xBD")->get<std::uint32_t>(), 2u);
}

TEST(GgufReader, StringsDecodeLossily) {
    GgufWriter w;
    // The 7 bytes hold three maximal ill-formed subparts: C3 cut off by '(', E2 82 cut off by 'y',
    // and a lone 80.
    w.str("s", std::string("x\xC3(\xE2\x82y\x80", 7));
    GgufFile f = parse_ok(w.bytes());
    // Each maximal ill-formed subpart becomes one U+FFFD.
    EXPECT_EQ(*f.find("s")->as_string(), "x\xEF\xBF\xBD(\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(GgufReader, EmptyFileOfVersion3) {
    const std::string bytes = header(3, 0, 0);
    ASSERT_EQ(bytes.size(), 24u);
    GgufFile f = parse_ok(bytes);
    EXPECT_EQ(f.version, 3u);
    EXPECT_TRUE(f.tensors.empty());
    EXPECT_TRUE(f.metadata.empty());
    // With no alignment key the data section starts at the next multiple of 32: the 24-byte header
    // rounds up to 32, and so does the 16-byte version-1 header.
    EXPECT_EQ(f.data_offset, 32u);
    EXPECT_EQ(parse_ok(header(1, 0, 0)).data_offset, 32u);
}

TEST(GgufReader, Alignment) {
    // The file ends with its one tensor record and carries no tensor data, so its length is where
    // the reader's cursor stops.
    auto offset_with = [](auto configure) {
        GgufWriter w;
        w.str("pad", "x");
        configure(w);
        w.tensor_record("t", {4}, 0, 0);
        auto bytes = w.bytes();
        GgufFile f = parse_ok(bytes);
        return std::pair{f.data_offset, static_cast<std::uint64_t>(bytes.size())};
    };
    struct Case {
        const char* what;
        std::function<void(GgufWriter&)> configure;
        std::uint64_t alignment;
    } cases[] = {
        {"default", [](GgufWriter&) {}, 32},
        {"u32 64", [](GgufWriter& w) { w.alignment(64); }, 64},
        {"u32 48", [](GgufWriter& w) { w.alignment(48); }, 48},
        {"i32 16", [](GgufWriter& w) { w.i32("general.alignment", 16); }, 16},
        {"u32 1", [](GgufWriter& w) { w.alignment(1); }, 1},
        {"u64 ignored", [](GgufWriter& w) { w.u64("general.alignment", 64); }, 32},
        {"string ignored", [](GgufWriter& w) { w.str("general.alignment", "64"); }, 32},
        {"u16 ignored", [](GgufWriter& w) { w.set("general.alignment", GgufValue(std::uint16_t{64})); }, 32},
        // 0 cannot round anything: taken as absent.
        {"u32 0", [](GgufWriter& w) { w.alignment(0); }, 32},
    };
    // Together these checks require the smallest multiple of the alignment at or after the cursor;
    // e.g. a cursor of 100 with alignment 48 gives 144. Only a U32 or I32 value is used; other
    // types, and 0, fall back to 32.
    for (const auto& c : cases) {
        auto [data_offset, cursor] = offset_with(c.configure);
        EXPECT_EQ(data_offset % c.alignment, 0u) << c.what;
        EXPECT_GE(data_offset, cursor) << c.what;
        EXPECT_LT(data_offset - cursor, c.alignment) << c.what;
    }
    // A negative I32 is a large unsigned alignment.
    auto [off, cursor] = offset_with([](GgufWriter& w) { w.i32("general.alignment", -1); });
    // -1 as I32 is used as the u32 0xFFFFFFFF, and any smaller cursor rounds up to exactly that,
    // far past the file's end, yet the parse succeeds.
    EXPECT_EQ(off, 0xFFFFFFFFull);
    EXPECT_LT(cursor, off);
    // A cursor that is already a multiple is taken unchanged.
    auto [off1, cursor1] = offset_with([](GgufWriter& w) { w.alignment(1); });
    EXPECT_EQ(off1, cursor1);
    GgufWriter w;
    w.alignment(7);
    const auto len = w.bytes().size();
    w.alignment(static_cast<std::uint32_t>(len));
    // The offset is len itself: a cursor already at a multiple is not moved on by a whole step.
    EXPECT_EQ(parse_ok(w.bytes()).data_offset, len);
}

TEST(GgufReader, TensorTable) {
    for (std::uint32_t version : {1u, 2u, 3u}) {
        GgufWriter w(version);
        w.str("general.architecture", "llama");
        const float a[] = {1, 2, 3, 4, 5, 6};
        w.tensor_f32("a", {3, 2}, a);
        w.tensor("q", {256}, ggml::Q4_K, std::string(144, '\x11'));
        // Parsing accepts an unknown type id and an offset far past the end; both fail only when
        // the data is asked for.
        w.tensor_record("unknown type", {5, 7}, 99, 0);
        w.tensor_record("past end", {1}, 0, 1ull << 50);
        w.tensor_record("a", {}, 0, 8);  // repeated name, no dims
        GgufFile f = parse_ok(w.bytes());
        ASSERT_EQ(f.tensors.size(), 5u) << version;
        EXPECT_EQ(f.tensors[0].name, "a");
        EXPECT_EQ(f.tensors[0].n_dims, 2u);
        EXPECT_EQ(f.tensors[0].dims, (std::vector<std::uint64_t>{3, 2}));
        EXPECT_EQ(f.tensors[0].ggml_type, 0u);
        EXPECT_EQ(f.tensors[0].offset, 0u);
        // Offsets are relative to the data section: a's 24 bytes are padded to the 32-byte
        // alignment before q.
        EXPECT_EQ(f.tensors[1].offset, 32u);
        EXPECT_EQ(f.tensors[2].ggml_type, 99u);
        EXPECT_EQ(f.tensors[3].offset, 1ull << 50);
        EXPECT_EQ(f.tensors[4].name, "a");
        EXPECT_EQ(f.tensors[4].n_dims, 0u);
        EXPECT_EQ(f.data_offset, w.data_offset());

        auto bytes = f.tensor_data(f.tensors[0]);
        ASSERT_EQ(bytes.size(), 24u);
        // Byte 20 is the sixth and last f32, 6.0.
        EXPECT_EQ(load_le<float>(bytes.data() + 20), 6.0f);
        EXPECT_EQ(f.tensor_data(f.tensors[1]).size(), 144u);
        EXPECT_EQ(f.tensor_data(f.tensors[1])[143], 0x11);
        // No dimensions means one element, the empty product.
        EXPECT_EQ(f.tensors[4].n_elements(), 1u);
        EXPECT_FALSE(f.try_tensor_data(f.tensors[3]).has_value());
        EXPECT_THROW(f.tensor_data(f.tensors[3]), FatalStop);
        // Type 99 has no size, so even the range cannot be formed.
        EXPECT_THROW(f.tensor_data(f.tensors[2]), FatalStop);  // no size for type 99
    }
}

TEST(GgufReader, TensorRangeChecks) {
    GgufWriter w;
    w.tensor("t", {8}, ggml::F32, std::string(32, '\0'));
    w.tensor_record("end exactly", {8}, 0, 0);
    w.tensor_record("one past", {8}, 0, 1);
    w.tensor_record("offset overflow", {8}, 0, ~0ull - 4);
    w.tensor_record("size overflow", {1ull << 40, 1ull << 40}, 0, 0);
    GgufFile f = parse_ok(w.bytes());
    // Offset 0 plus 8 f32 ends exactly at the data's end, which is in range.
    EXPECT_TRUE(f.try_tensor_data(f.tensors[1]).has_value());
    EXPECT_FALSE(f.try_tensor_data(f.tensors[2]).has_value());
    // 2^64 - 5 plus the 32-byte size wraps past 2^64 to 27, yet the range is still refused.
    EXPECT_FALSE(f.try_tensor_data(f.tensors[3]).has_value());
    // 2^40 x 2^40 elements do not fit in 64 bits. That is a FatalStop even from the try_ form,
    // which returns nullopt only for ranges.
    EXPECT_THROW(f.try_tensor_data(f.tensors[4]), FatalStop);
}

TEST(GgufReader, EveryPrefixOfAValidFileFails) {
    for (std::uint32_t version : {1u, 2u, 3u}) {
        GgufWriter w(version);
        w.str("general.architecture", "llama")
            .u32("llama.block_count", 2)
            .f32s("f", {1, 2, 3})
            .strings("tokenizer.ggml.tokens", {"a", "bc", ""})
            .set("b", GgufValue(true))
            .set("i16", GgufValue(std::int16_t{-2}))
            .f64("d", 1.0)
            .array("e", 8, {});
        w.tensor_record("tok", {4, 3}, 1, 0);
        w.tensor_record("nodims", {}, 0, 32);
        const std::string full = w.bytes();
        // The full file parsing first shows that each failure below comes from the cut alone.
        ASSERT_TRUE(parse(full).has_value());
        // Every cut from 0 to size - 1 bytes, inside or between fields, must fail with a message
        // starting "EOF".
        for (std::size_t n = 0; n < full.size(); ++n) {
            auto r = parse(full.substr(0, n));
            ASSERT_FALSE(r.has_value()) << "version " << version << " prefix " << n;
            EXPECT_EQ(r.error().message().rfind("EOF", 0), 0u) << r.error().message();
        }
    }
}

TEST(GgufReader, OpenFailures) {
    test::TempDir dir;
    const std::string missing = (dir / "nope.gguf").string();
    auto r = open_gguf(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Cannot open " + missing);
    // The second link is the system's reason, checked through root().
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_NE(r.error().root().find("No such file"), std::string::npos) << r.error().root();

    // A directory gets past opening but cannot be mapped, so it fails with a different message.
    auto d = open_gguf(dir.path().string());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "mmap failed");
    EXPECT_EQ(d.error().chain().size(), 2u);

    test::write_file(dir / "empty.gguf", "");
    auto e = open_gguf((dir / "empty.gguf").string());
    ASSERT_FALSE(e.has_value());
    // long_form covers the whole chain, so a parse error from a file carries no added context.
    EXPECT_EQ(e.error().long_form(), "EOF u32");
}

TEST(GgufReader, OpenFromDiskKeepsMapAlive) {
    test::TempDir dir;
    GgufWriter w;
    const float v[] = {3.5f, -1.0f};
    // The f32 values are stored as F16: 2 elements of 2 bytes each.
    w.str("general.architecture", "qwen2").tensor_f32("w", {2}, v, ggml::F16);
    w.write(dir / "m.gguf");
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const MappedFile> map;
    {
        auto f = open_gguf((dir / "m.gguf").string());
        ASSERT_TRUE(f.has_value()) << f.error().long_form();
        bytes = f->tensor_data(f->tensors[0]);
        // The shared map outlives the GgufFile at the scope's end, which keeps the span read below
        // valid.
        map = f->mmap;
    }
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(load_le<std::uint16_t>(bytes.data()), 0x4300);  // 3.5 as half
    // -1.0 as half.
    EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 2), 0xBC00);
}

// ---- metadata getters ----

TEST(GgufGetters, ArchitecturePrefix) {
    GgufWriter w;
    w.u32("llama.block_count", 4).u32("qwen2.block_count", 9);
    GgufFile f = parse_ok(w.bytes());
    // Without a general.architecture string the prefixed getters fall back to "llama.", so
    // block_count reads 4.
    EXPECT_FALSE(gguf_architecture(f).has_value());
    EXPECT_EQ(gguf_arch_u32(f, "block_count"), 4u);

    w.u32("general.architecture", 7);  // not a string: still "llama"
    f = parse_ok(w.bytes());
    EXPECT_FALSE(gguf_architecture(f).has_value());
    EXPECT_EQ(gguf_arch_u32(f, "block_count"), 4u);

    w.str("general.architecture", "qwen2");
    f = parse_ok(w.bytes());
    EXPECT_EQ(gguf_architecture(f), "qwen2");
    EXPECT_EQ(gguf_arch_u32(f, "block_count"), 9u);
    // The suffix is used as given: no case folding or trimming.
    EXPECT_FALSE(gguf_arch_u32(f, "Block_count").has_value());
    EXPECT_FALSE(gguf_arch_u32(f, " block_count").has_value());
}

TEST(GgufGetters, U32AcceptsOnlyU32AndI32) {
    GgufWriter w;
    w.u32("llama.a", 5)
        .i32("llama.b", -1)
        .u64("llama.c", 5)
        .set("llama.d", GgufValue(std::uint16_t{5}))
        .set("llama.e", GgufValue(std::uint8_t{5}))
        .f32("llama.f", 5.0f)
        .str("llama.g", "5");
    GgufFile f = parse_ok(w.bytes());
    EXPECT_EQ(gguf_arch_u32(f, "a"), 5u);
    // -1 keeps its bits: 2^32 - 1.
    EXPECT_EQ(gguf_arch_u32(f, "b"), 4294967295u);
    for (const char* s : {"c", "d", "e", "f", "g", "missing"}) EXPECT_FALSE(gguf_arch_u32(f, s).has_value()) << s;
}

TEST(GgufGetters, F32TriesSuffixesInOrder) {
    GgufWriter w;
    w.str("general.architecture", "x")
        .u32("x.first", 1)
        .f32("x.second", 2.5f)
        .f32("x.third", 3.5f)
        .f64("x.double", 4.0)
        .i32("x.int", 4)
        .f32("x.nan", std::numeric_limits<float>::quiet_NaN());
    GgufFile f = parse_ok(w.bytes());
    // Suffixes are tried in order and only an F32 value counts: "first" is a u32 and is skipped,
    // so 2.5 is returned.
    EXPECT_EQ(gguf_arch_f32(f, {"first", "second", "third"}), 2.5f);
    EXPECT_EQ(gguf_arch_f32(f, {"third", "second"}), 3.5f);
    // F64 and I32 values are not converted.
    EXPECT_FALSE(gguf_arch_f32(f, {"double", "int", "missing"}).has_value());
    EXPECT_FALSE(gguf_arch_f32(f, {}).has_value());
    // A NaN is a present F32, so it is returned rather than passed over for the next suffix.
    auto nan = gguf_arch_f32(f, {"nan", "second"});
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}
