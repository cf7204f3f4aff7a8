// Confirms the scalar definitions (and so the fast kernels, which equal them
// bit for bit) against an independent numpy float32 reference written from
// the same definitions: reference_ops.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "tensor/ops_attention.h"
#include "tensor/ops_conv.h"
#include "tensor/ops_elementwise.h"
#include "tensor/ops_linear.h"
#include "tensor/ops_norm.h"
#include "tensor/ops_reference.h"
#include "tensor_test_util.h"

namespace velmor {
namespace {

using test::random_tensor;

// One comparison. The op name and its JSON params go to the script, and inputs are named tensors
// written as raw f32 files. ours holds this side's output, and a positive max_ulps allows that
// many units of last place per value.
struct Case {
    std::string name, op, params;
    std::vector<std::pair<std::string, const Tensor*>> inputs;
    std::vector<float> ours;
    int max_ulps = 0;  // 0: the same bits
};

// Raw native-order floats with no header; the reader recovers the count from the file size.
void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<float> read_f32(const std::filesystem::path& path) {
    const std::string bytes = test::read_file(path);
    // Integer division drops any trailing partial float.
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

std::int64_t ulp_distance(float a, float b) {
    // Maps floats to integers that rise with the value. A positive float keeps its bits, while a
    // negative one becomes INT32_MIN minus its signed bits. -0 (bits INT32_MIN) lands on 0 beside
    // +0, and the smallest negative denormal lands on -1, so the difference counts representable
    // floats between a and b.
    auto key = [](float f) {
        const std::int32_t i = static_cast<std::int32_t>(test::bits(f));
        return i < 0 ? static_cast<std::int64_t>(INT32_MIN) - i : static_cast<std::int64_t>(i);
    };
    return std::llabs(key(a) - key(b));
}

std::string shape_json(const Shape& s) {
    std::string out = "[";
    // Produces text such as [2,4,7,6] with no spaces.
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? "," : "") + std::to_string(s[i]);
    return out + "]";
}

TEST(NumpyReference, ScalarDefinitionsMatch) {
    const Tensor lx = random_tensor({3, 5, 19}, 1, true);
    const Tensor lw = random_tensor({11, 19}, 2, true);
    const Tensor lb = random_tensor({11}, 3);
    const Tensor cx = random_tensor({2, 4, 7, 6}, 4, true);
    const Tensor cw = random_tensor({6, 2, 3, 3}, 5, true);
    const Tensor cb = random_tensor({6}, 6);
    const Tensor cw1 = random_tensor({5, 4, 1, 1}, 7);
    Tensor nx = random_tensor({2, 6, 3, 4}, 8);
    // Scaling by 3 and adding 0.5 spreads the values and moves their mean by 0.5.
    for (float& v : nx.data) v = v * 3.0f + 0.5f;
    const Tensor nw6 = random_tensor({6}, 9), nb6 = random_tensor({6}, 10);
    const Tensor nw4 = random_tensor({4}, 11), nb4 = random_tensor({4}, 12);
    const Tensor aq = random_tensor({1, 2, 9, 5}, 13), ak = random_tensor({1, 2, 9, 5}, 14);
    const Tensor av = random_tensor({1, 2, 9, 5}, 15), ak2 = random_tensor({1, 2, 4, 5}, 16);
    const Tensor av2 = random_tensor({1, 2, 4, 5}, 17);
    Tensor gx = random_tensor({1, 1, 8, 64}, 18);
    for (float& v : gx.data) v *= 12.0f;

    std::vector<Case> cases;
    // Linear and conv results come from reference::, while the norms and activations call the
    // public ops. The activations take the tensor by value, so gx is copied each time.
    cases.push_back({"lin_bias", "linear", "{}", {{"x", &lx}, {"w", &lw}, {"b", &lb}},
                     reference::linear(lx, lw, &lb)->data});
    cases.push_back({"lin_nobias", "linear", "{}", {{"x", &lx}, {"w", &lw}}, reference::linear(lx, lw, nullptr)->data});
    cases.push_back({"conv_grouped", "conv2d",
                     R"({"stride":[2,1],"padding":[1,2],"dilation":[1,2],"groups":2})",
                     {{"x", &cx}, {"w", &cw}, {"b", &cb}},
                     reference::conv2d(cx, cw, &cb, {2, 1}, {1, 2}, {1, 2}, 2)->data});
    cases.push_back({"conv_1x1", "conv2d", R"({"stride":[1,1],"padding":[0,0],"dilation":[1,1],"groups":1})",
                     {{"x", &cx}, {"w", &cw1}}, reference::conv2d(cx, cw1, nullptr, {1, 1}, {0, 0}, {1, 1}, 1)->data});
    cases.push_back({"conv_pad", "conv2d", R"({"stride":[1,1],"padding":[1,1],"dilation":[1,1],"groups":2})",
                     {{"x", &cx}, {"w", &cw}, {"b", &cb}},
                     reference::conv2d(cx, cw, &cb, {1, 1}, {1, 1}, {1, 1}, 2)->data});
    cases.push_back({"ln", "layer_norm", R"({"eps":1e-5})", {{"x", &nx}, {"w", &nw4}, {"b", &nb4}},
                     layer_norm(nx, nw4, nb4, 1e-5f)->data});
    cases.push_back({"gn", "group_norm", R"({"groups":3,"eps":1e-6})", {{"x", &nx}, {"w", &nw6}, {"b", &nb6}},
                     group_norm(nx, 3, nw6, nb6, 1e-6f)->data});
    // Attention allows 8 ulps and the activations 2; every other case must match to the bit. The
    // non-causal case pairs 9 queries with 4 keys.
    cases.push_back({"attn", "attention", R"({"causal":false})", {{"q", &aq}, {"k", &ak2}, {"v", &av2}},
                     reference::attention(aq, ak2, av2, false)->data, 8});
    cases.push_back({"attn_causal", "attention", R"({"causal":true})", {{"q", &aq}, {"k", &ak}, {"v", &av}},
                     reference::attention(aq, ak, av, true)->data, 8});
    cases.push_back({"gelu", "gelu", "{}", {{"x", &gx}}, gelu(gx).data, 2});
    cases.push_back({"quick_gelu", "quick_gelu", "{}", {{"x", &gx}}, quick_gelu(gx).data, 2});
    cases.push_back({"silu", "silu", "{}", {{"x", &gx}}, silu(gx).data, 2});

    test::TempDir dir;
    std::string json = "[";
    // Builds cases.json by hand: one object per case with name, op, params inserted verbatim, and
    // each input's shape. Each input's values go to name.input.f32 in the same directory.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        json += (i ? "," : "") + std::string("{\"name\":\"") + c.name + "\",\"op\":\"" + c.op +
                "\",\"params\":" + c.params + ",\"inputs\":{";
        for (std::size_t j = 0; j < c.inputs.size(); ++j) {
            json += (j ? "," : "") + std::string("\"") + c.inputs[j].first + "\":" + shape_json(c.inputs[j].second->shape);
            write_f32(dir / (c.name + "." + c.inputs[j].first + ".f32"), c.inputs[j].second->data);
        }
        json += "}}";
    }
    json += "]";
    test::write_file(dir / "cases.json", json);
    // The script gets the directory, and the loop below reads name.out.f32 for each case. A
    // non-zero exit fails here with its stderr.
    const auto run = test::run_python(
        {(test::source_dir() / "tests" / "tensor" / "reference_ops.py").string(), dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.err;

    for (const Case& c : cases) {
        const auto want = read_f32(dir / (c.name + ".out.f32"));
        // A size mismatch stops the test before elements are compared, so neither vector is
        // indexed past its end.
        ASSERT_EQ(want.size(), c.ours.size()) << c.name;
        if (c.max_ulps == 0) {
            EXPECT_TRUE(test::same_bits(want, c.ours)) << c.name;
        } else {
            for (std::size_t i = 0; i < want.size(); ++i) {
                // Stops at the first value over the limit, printing its index and both values.
                ASSERT_LE(ulp_distance(want[i], c.ours[i]), c.max_ulps)
                    << c.name << " value " << i << ": " << want[i] << " vs " << c.ours[i];
            }
        }
    }
}

}  // namespace
}  // namespace velmor
