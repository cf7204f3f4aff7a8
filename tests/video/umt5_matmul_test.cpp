// The UMT5 product's kernel choice: VELMOR_UMT5_MATMUL, the weight's type and
// its tensor name decide between the generic product and the dedicated 8-bit
// kernels (with or without the stream-K split). Each case is compared bit for
// bit with the kernel the routing table names.
#include "video/umt5_matmul.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/gguf_writer.h"
#include "tensor/quant_test_util.h"

namespace velmor::test {
namespace {

using qtest::bits;

// Checks that umt5_matmul sends each weight to the right matrix product. A fixed set of quantised
// weights and one input matrix are built once and shared by every test. direct() calls each kernel
// straight, with no routing, and same_bits() compares results bit for bit. Each routing case sets
// VELMOR_UMT5_MATMUL, runs umt5_matmul on one named tensor and expects the same bits as the kernel
// the case names. Every weight is kIn inputs by kOut outputs, and the input holds kRows rows of
// kIn values.
constexpr std::uint64_t kIn = 1024, kOut = 128, kRows = 3, kColumns = 512;

struct Weights {
    GgufFile file;
    std::vector<float> x;
};

const Weights& weights() {
    // The lambda runs once, on first use, and the fixed seed 11 makes every run build the same
    // bytes. Tests therefore share one parsed file and one input vector, and may not change them.
    static const Weights w = [] {
        std::mt19937 rng(11);
        GgufWriter g;
        const auto add = [&](const std::string& name, GgmlType t) {
            // Block count is elements per output row divided by elements per block, times the
            // outputs. For a 256-element block layout this is 1024 / 256 * 128 = 512 blocks.
            const auto blocks = qtest::random_blocks(t, kIn / ggml_block_layout(t).elements * kOut, rng);
            g.tensor(name, {kIn, kOut}, t, std::string(blocks.begin(), blocks.end()));
        };
        // The types are chosen per name so the routing table can set a mode against a tensor of
        // the wrong type. blk.0 ffn_down is Q6_K, blk.1 ffn_down is Q4_K, and attn_k is the only
        // Q8_0.
        add("enc.blk.0.attn_q.weight", ggml::Q4_K);
        add("enc.blk.0.attn_v.weight", ggml::Q6_K);
        add("enc.blk.0.attn_o.weight", ggml::Q6_K);
        add("enc.blk.0.ffn_up.weight", ggml::Q4_K);
        add("enc.blk.0.ffn_down.weight", ggml::Q6_K);
        add("enc.blk.1.ffn_down.weight", ggml::Q4_K);
        add("enc.blk.0.attn_k.weight", ggml::Q8_0);
        // The input is kIn * kRows = 3072 values, drawn from the same generator after all the
        // weight blocks.
        Weights w{*g.parse(), qtest::random_vector(kIn * kRows, rng)};
        return w;
    }();
    return w;
}

// A linear search by exact name. A misspelt case name throws, so the test fails instead of running
// on some other tensor.
const TensorInfo& tensor(const std::string& name) {
    for (const TensorInfo& t : weights().file.tensors)
        if (t.name == name) return t;
    throw std::runtime_error("no tensor " + name);
}

enum class Kind { Generic, Dedicated, StreamK };

// Picks the kernel by hand. For Dedicated and StreamK, any type other than Q4_K goes to the Q6_K
// kernel, so callers pass only Q4_K or Q6_K tensors for those kinds.
std::vector<float> direct(const TensorInfo& t, Kind kind) {
    const auto bytes = weights().file.tensor_data(t);
    const auto& x = weights().x;
    if (kind == Kind::Generic) return quant_matmul(x, bytes, t.ggml_type, kIn, kOut, kRows);
    std::optional<StreamKEmulation> sk;
    // The 36 matches the worker count in the cuda_stream_k_36 mode names and in the route test
    // below.
    if (kind == Kind::StreamK) sk = StreamKEmulation{kColumns, 36};
    if (t.ggml_type == ggml::Q4_K) return quant_matmul_q4k(x, bytes, kIn, kOut, kRows, sk);
    return quant_matmul_q6k(x, bytes, kIn, kOut, kRows, sk);
}

// Compares bit patterns rather than values, so +0.0 against -0.0, or a change only in the last
// bit, counts as a difference. A difference in length is also a mismatch.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i])) return false;
    return true;
}

TEST(Umt5Matmul, TheThreeKernelsAreDistinguishable) {
    // Otherwise the routing cases below would prove nothing.
    for (const char* name : {"enc.blk.0.attn_q.weight", "enc.blk.0.attn_o.weight"}) {
        const TensorInfo& t = tensor(name);
        EXPECT_FALSE(same_bits(direct(t, Kind::Generic), direct(t, Kind::Dedicated))) << name;
        EXPECT_FALSE(same_bits(direct(t, Kind::Dedicated), direct(t, Kind::StreamK))) << name;
    }
}

struct RouteCase {
    std::optional<std::string> mode;  // nullopt: unset
    const char* tensor;
    Kind kind;
};

TEST(Umt5Matmul, RoutingTable) {
    // Mode matching is exact. An empty value acts like an unset one, and upper case, surrounding
    // spaces or extra bytes all fall back to the generic product. The q4 and q6 modes hold only
    // for their own type, and Q8_0 stays generic even under all.
    const std::vector<RouteCase> cases = {
        {std::nullopt, "enc.blk.0.attn_q.weight", Kind::Generic},
        {std::nullopt, "enc.blk.0.ffn_down.weight", Kind::Generic},
        {"", "enc.blk.0.attn_q.weight", Kind::Generic},
        {"q4", "enc.blk.0.attn_q.weight", Kind::Dedicated},
        {"q4", "enc.blk.0.ffn_down.weight", Kind::Generic},  // Q6_K under q4
        {"q6", "enc.blk.0.ffn_down.weight", Kind::Dedicated},
        {"q6", "enc.blk.1.ffn_down.weight", Kind::Generic},  // Q4_K under q6
        {"all", "enc.blk.0.attn_o.weight", Kind::Dedicated},
        {"all", "enc.blk.0.attn_k.weight", Kind::Generic},  // Q8_0 has no dedicated kernel
        {"qkv", "enc.blk.0.attn_v.weight", Kind::Dedicated},
        {"qkv", "enc.blk.0.attn_o.weight", Kind::Generic},
        {"ffn", "enc.blk.0.attn_q.weight", Kind::Generic},
        {"ffn", "enc.blk.0.ffn_up.weight", Kind::Dedicated},
        {"attention", "enc.blk.0.attn_o.weight", Kind::Dedicated},
        {"attention", "enc.blk.0.ffn_up.weight", Kind::Generic},
        {"cuda_stream_k_36", "enc.blk.0.ffn_down.weight", Kind::StreamK},
        {"cuda_stream_k_36", "enc.blk.0.attn_q.weight", Kind::StreamK},
        {"cuda_stream_k_36_attention", "enc.blk.0.attn_o.weight", Kind::StreamK},
        {"cuda_stream_k_36_attention", "enc.blk.0.ffn_up.weight", Kind::Generic},
        {"cuda_stream_k_36_except_q6_down", "enc.blk.1.ffn_down.weight", Kind::Generic},  // Q4_K down too
        {"cuda_stream_k_36_except_q6_down", "enc.blk.0.ffn_up.weight", Kind::StreamK},
        {"ALL", "enc.blk.0.attn_q.weight", Kind::Generic},
        {" all", "enc.blk.0.attn_q.weight", Kind::Generic},
        {"all ", "enc.blk.0.attn_q.weight", Kind::Generic},
        {"Q4", "enc.blk.0.attn_q.weight", Kind::Generic},
        {"all\xFF", "enc.blk.0.attn_q.weight", Kind::Generic},
    };
    for (const RouteCase& c : cases) {
        // The variable is set, or left unset for nullopt, by a guard made fresh in each iteration,
        // before the routed call reads it.
        EnvGuard env("VELMOR_UMT5_MATMUL", c.mode);
        const TensorInfo& t = tensor(c.tensor);
        // The routed call gets the whole file and kColumns, and it must choose the same kernel and
        // stream-K split that direct() applies for the expected kind.
        const auto got = umt5_matmul(weights().file, kColumns, weights().x, t, kIn, kOut, kRows);
        EXPECT_TRUE(same_bits(got, direct(t, c.kind)))
            << (c.mode ? *c.mode : "<unset>") << " " << c.tensor << " kind " << static_cast<int>(c.kind);
    }
}

TEST(Umt5Matmul, RouteRecordsTheStreamKDescription) {
    // The route needs only the mode, name, type and column count, so a block-3 name missing from
    // the file still routes. The stream-K columns come from the last argument, and the worker
    // count comes from the mode.
    const auto r = umt5_matmul_route("cuda_stream_k_36_attention", "enc.blk.3.attn_o.weight", ggml::Q6_K, 77);
    ASSERT_TRUE(r.dedicated);
    ASSERT_TRUE(r.stream_k.has_value());
    EXPECT_EQ(r.stream_k->columns, 77u);
    EXPECT_EQ(r.stream_k->workers, 36u);
    // A plain dedicated mode such as ffn routes without any stream-K description.
    EXPECT_FALSE(umt5_matmul_route("ffn", "enc.blk.3.ffn_up.weight", ggml::Q4_K, 77).stream_k.has_value());
}

TEST(Umt5Matmul, WeightOfAnotherShapeIsAFatalStop) {
    const TensorInfo& t = tensor("enc.blk.0.attn_k.weight");
    // attn_k is stored with 128 outputs, but 64 are asked for. The mismatch must throw FatalStop
    // instead of returning a result.
    EXPECT_THROW(umt5_matmul(weights().file, kColumns, weights().x, t, kIn, kOut / 2, kRows), FatalStop);
}

}  // namespace
}  // namespace velmor::test
