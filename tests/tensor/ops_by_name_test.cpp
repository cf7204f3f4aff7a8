/*
 * Loads named tensors from in-memory SafeTensors files as f32, and checks the layers that fetch
 * "<prefix>.weight" and "<prefix>.bias" by name. Each by-name result must equal loading the same
 * tensors and calling the plain layer, bit for bit. Error cases pin down which problem is reported
 * first: stored shapes and types, missing parameters, then the input's own shape.
 */
#include <gtest/gtest.h>

#include "core/half.h"
#include "support/safetensors_writer.h"
#include "tensor/ops_by_name.h"
#include "tensor/ops_conv.h"
#include "tensor/ops_linear.h"
#include "tensor/ops_norm.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::bits;
using test::error_of;
using test::make_tensor;
using test::random_tensor;
using test::StTensor;

// On a header parse failure this records a test failure and uses an empty map, so later lookups
// report "tensor not found".
SafeTensorsFile open_bytes(const std::vector<StTensor>& tensors) {
    const auto bytes = test::st_file(tensors);
    auto map = parse_safetensors_header(bytes);
    EXPECT_TRUE(map) << error_of(map);
    return SafeTensorsFile{MappedFile::from_bytes(bytes), map ? *map : SafeTensorMap{}};
}

StTensor f32(const std::string& name, const Tensor& t) { return {name, "F32", t.shape, test::st_f32(t.data)}; }
StTensor f16(const std::string& name, const Tensor& t) { return {name, "F16", t.shape, test::st_f16(t.data)}; }
StTensor bf16(const std::string& name, const Tensor& t) { return {name, "BF16", t.shape, test::st_bf16(t.data)}; }

TEST(LoadF32Tensor, ConvertsEachFloatType) {
    const Tensor t = random_tensor({2, 3}, 1);
    const auto file = open_bytes({f32("a", t), f16("b", t), bf16("c", t),
                                  {"ids", "I64", {2}, test::st_i64(std::vector<std::int64_t>{1, 2})}});
    auto a = load_f32_tensor(file, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->shape, (Shape{2, 3}));
    EXPECT_TRUE(test::same_bits(a->data, t.data));
    auto b = load_f32_tensor(file, "b");
    ASSERT_TRUE(b);
    // F16 loads must equal a round trip through f32_to_half and half_to_f32.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(bits(b->data[i]), bits(half_to_f32(f32_to_half(t.data[i]))));
    auto c = load_f32_tensor(file, "c");
    ASSERT_TRUE(c);
    const auto raw = test::st_bf16(t.data);
    for (std::size_t i = 0; i < 6; ++i) {
        // BF16 loads are exact widening: the two little-endian stored bytes become the high 16
        // bits of the float.
        EXPECT_EQ(bits(c->data[i]), static_cast<std::uint32_t>(raw[2 * i] | raw[2 * i + 1] << 8) << 16);
    }
    EXPECT_EQ(error_of(load_f32_tensor(file, "ids")), "ids is not a floating-point tensor");
    // Lookup is case-sensitive: "A" misses the stored "a".
    EXPECT_EQ(error_of(load_f32_tensor(file, "A")), "tensor not found: A");
}

TEST(LoadF32Tensor, StoredShapesGoThroughTheConstructorChecks) {
    // The reader refuses such headers when it opens a file, so the entries
    // are made by hand: a stored scalar or a zero dimension still gets the
    // constructor's message, and an I64 entry its own message first.
    SafeTensorMap map;
    // All entries point at offset 0 of an 8-byte zero buffer. Each is refused on its shape or type
    // before any bytes are read.
    map["scalar"] = RawTensorInfo{Dtype::F32, {}, 0, 0};
    map["zero"] = RawTensorInfo{Dtype::F16, {2, 0}, 0, 0};
    map["zero_i64"] = RawTensorInfo{Dtype::I64, {0}, 0, 0};
    // This shape has both a zero dimension and a 2^64 product, and it reports the overflow.
    map["huge"] = RawTensorInfo{Dtype::BF16, {1ull << 32, 1ull << 32, 0}, 0, 0};
    const SafeTensorsFile file{MappedFile::from_bytes(std::vector<std::uint8_t>(8, 0)), map};
    EXPECT_EQ(error_of(load_f32_tensor(file, "scalar")), "tensor shape cannot be empty");
    EXPECT_EQ(error_of(load_f32_tensor(file, "zero")), "tensor dimensions must be non-zero");
    EXPECT_EQ(error_of(load_f32_tensor(file, "zero_i64")), "zero_i64 is not a floating-point tensor");
    EXPECT_EQ(error_of(load_f32_tensor(file, "huge")), "tensor element count overflow");
    // The by-name layers report the same for their parameters.
    SafeTensorMap layers;
    // p.weight is a scalar. q.weight is a valid {2} over bytes 0..8, so "q" fails only on its
    // bias's zero dimension.
    layers["p.weight"] = RawTensorInfo{Dtype::F32, {}, 0, 0};
    layers["p.bias"] = RawTensorInfo{Dtype::F32, {2}, 0, 8};
    layers["q.weight"] = RawTensorInfo{Dtype::F32, {2}, 0, 8};
    layers["q.bias"] = RawTensorInfo{Dtype::F32, {2, 0}, 0, 0};
    const SafeTensorsFile lf{MappedFile::from_bytes(std::vector<std::uint8_t>(8, 0)), layers};
    const Tensor x2 = random_tensor({1, 2}, 1);
    const Tensor x4 = random_tensor({1, 2, 1, 1}, 1);
    EXPECT_EQ(error_of(linear_by_name(x2, lf, "p")), "tensor shape cannot be empty");
    EXPECT_EQ(error_of(conv2d_by_name(x4, lf, "p", {1, 1}, {0, 0})), "tensor shape cannot be empty");
    EXPECT_EQ(error_of(layer_norm_by_name(x2, lf, "p", 1e-5f)), "tensor shape cannot be empty");
    EXPECT_EQ(error_of(linear_by_name(x2, lf, "q")), "tensor dimensions must be non-zero");
    EXPECT_EQ(error_of(group_norm_by_name(x4, lf, "q", 1, 1e-5f)), "tensor dimensions must be non-zero");
}

// The "r" and rank-3 cases show that both parameters are looked up before x is checked. "p" fails
// on its missing bias, and a missing weight is reported ahead of the bad input rank.
TEST(NormByName, LoadsWeightThenBiasBeforeLookingAtX) {
    const auto file = open_bytes({f32("p.weight", make_tensor({4}, {1, 2, 3, 4})),
                                  f16("q.weight", make_tensor({4}, {1, 1, 1, 1})),
                                  f16("q.bias", make_tensor({4}, {0.5f, 0, 0, 0}))});
    const Tensor x = random_tensor({3, 4}, 2);
    EXPECT_EQ(error_of(layer_norm_by_name(x, file, "p", 1e-5f)), "tensor not found: p.bias");
    EXPECT_EQ(error_of(layer_norm_by_name(x, file, "r", 1e-5f)), "tensor not found: r.weight");
    EXPECT_EQ(error_of(group_norm_by_name(random_tensor({1, 4, 2}, 3), file, "r", 2, 1e-6f)),
              "tensor not found: r.weight");
    EXPECT_EQ(error_of(group_norm_by_name(random_tensor({1, 4, 2}, 3), file, "q", 2, 1e-6f)),
              "expected rank-4 NCHW tensor, got [1, 4, 2]");
    auto y = layer_norm_by_name(x, file, "q", 1e-5f);
    ASSERT_TRUE(y);
    auto want = layer_norm(x, *load_f32_tensor(file, "q.weight"), *load_f32_tensor(file, "q.bias"), 1e-5f);
    EXPECT_TRUE(test::same_bits(want->data, y->data));
    const Tensor x4 = random_tensor({2, 4, 3, 3}, 4);
    auto g = group_norm_by_name(x4, file, "q", 2, 1e-6f);
    ASSERT_TRUE(g);
    EXPECT_TRUE(test::same_bits(
        group_norm(x4, 2, *load_f32_tensor(file, "q.weight"), *load_f32_tensor(file, "q.bias"), 1e-6f)->data, g->data));
}

TEST(LinearByName, OptionalBiasAndStoredWeights) {
    const Tensor w = random_tensor({40, 24}, 1);
    const Tensor b = random_tensor({40}, 2);
    const auto file = open_bytes({f16("h.weight", w), f16("h.bias", b), bf16("nb.weight", w), f32("f.weight", w),
                                  {"bad.weight", "F32", {40, 24}, test::st_f32(w.data)},
                                  {"bad.bias", "I64", {1}, test::st_i64(std::vector<std::int64_t>{0})}});
    // One rank-2 and one rank-3 input check that linear works on the last dimension whatever the
    // leading ones.
    for (const Shape& xs : {Shape{3, 24}, Shape{2, 50, 24}}) {
        const Tensor x = random_tensor(xs, 3, true);
        for (const char* prefix : {"h", "nb", "f"}) {
            auto got = linear_by_name(x, file, prefix);
            ASSERT_TRUE(got) << error_of(got);
            const std::string p = prefix;
            auto wt = load_f32_tensor(file, p + ".weight");
            auto bt = load_f32_tensor(file, p + ".bias");
            // "nb" and "f" have no bias, so bt fails and nullptr is passed. For linear the bias is
            // optional.
            auto want = linear(x, *wt, bt ? &*bt : nullptr);
            EXPECT_TRUE(test::same_bits(want->data, got->data)) << prefix << " " << shape_text(xs);
        }
    }
    // A bias that exists but is I64 is an error, not treated as absent.
    EXPECT_EQ(error_of(linear_by_name(random_tensor({3, 24}, 3), file, "bad")), "bad.bias is not a floating-point tensor");
    EXPECT_EQ(error_of(linear_by_name(random_tensor({3, 24}, 3), file, "none")), "tensor not found: none.weight");
    EXPECT_EQ(error_of(linear_by_name(random_tensor({3, 23}, 3), file, "h")),
              "linear input width 23 does not match weight width 24");
}

// For conv2d the bias is required. Its absence is reported even for a rank-3 input, so both
// parameters load before x is checked.
TEST(Conv2dByName, BothParametersRequiredAndLoadedFirst) {
    const Tensor w = random_tensor({20, 3, 3, 3}, 1);
    const Tensor b = random_tensor({20}, 2);
    const auto file = open_bytes({f16("c.weight", w), f16("c.bias", b), f32("nb.weight", w)});
    const Tensor x = random_tensor({1, 3, 9, 7}, 3, true);
    EXPECT_EQ(error_of(conv2d_by_name(x, file, "nb", {1, 1}, {1, 1})), "tensor not found: nb.bias");
    EXPECT_EQ(error_of(conv2d_by_name(random_tensor({3, 9, 7}, 3), file, "nb", {1, 1}, {1, 1})),
              "tensor not found: nb.bias");
    EXPECT_EQ(error_of(conv2d_by_name(random_tensor({3, 9, 7}, 3), file, "c", {1, 1}, {1, 1})),
              "expected rank-4 NCHW tensor, got [3, 9, 7]");
    for (Pair stride : {Pair{1, 1}, Pair{2, 2}}) {
        auto got = conv2d_by_name(x, file, "c", stride, {1, 1});
        ASSERT_TRUE(got) << error_of(got);
        auto wt = load_f32_tensor(file, "c.weight");
        auto bt = load_f32_tensor(file, "c.bias");
        // The by-name result must match loading both tensors and calling conv2d with the same
        // stride.
        auto want = conv2d(x, *wt, &*bt, stride, {1, 1}, {1, 1}, 1);
        EXPECT_TRUE(test::same_bits(want->data, got->data));
    }
}

}  // namespace
}  // namespace velmor
