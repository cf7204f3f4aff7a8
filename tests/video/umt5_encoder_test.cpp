// The UMT5 encoder forward pass on a small random model, against the float64
// reference of the published T5 encoder with per-block relative bias, in its
// default form and under each numeric variant; and the prompt encoder.
#include "video/umt5_encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/json.h"
#include "core/parallel.h"
#include "tensor/quant_matvec.h"
#include "support/env_guard.h"
#include "support/process.h"
#include "support/wan_pack_writer.h"
#include "video/wan_pack.h"

namespace velmor::test {
namespace {

Umt5Spec model_spec() {
    Umt5Spec s;
    s.blocks = 2;
    s.d = 40;
    s.ff = 24;
    s.heads = 2;
    s.key_length = 16;  // two chunks of 8; heads cover 32 of the 40 columns
    s.buckets = 8;
    s.context = 12;
    s.seed = 21;
    s.weight_scale = 1.0f;
    return s;
}

struct Model {
    Umt5Fixture fx;
    GgufFile file;
    Umt5Weights weights;
};

const Model& model() {
    static const Model* m = [] {
        auto* out = new Model{umt5_fixture(model_spec()), {}, {}};
        out->file = *out->fx.writer.parse();
        out->weights = *load_umt5_weights(out->file);
        return out;
    }();
    return *m;
}

const std::vector<std::uint32_t> kIds = {5, 9, 12, 3, 20, 7, 30, 4, 6, 1, 0, 0};
constexpr std::uint64_t kValid = 10;

std::vector<float> encode(std::uint64_t valid = kValid) { return umt5_encode(model().weights, kIds, valid); }

// The reference output (n x d, float64) for the model and ids.
std::vector<double> reference(bool tf32) {
    TempDir t;
    const Umt5Spec s = model_spec();
    for (const auto& [name, values] : model().fx.values)
        write_file(t / (name + ".f32"), std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    JsonValue ids = JsonValue::array();
    for (auto id : kIds) ids.push(JsonValue::u64(id));
    JsonValue cfg = JsonValue::object();
    const std::pair<const char*, std::uint64_t> ints[] = {{"d", s.d},           {"ff", s.ff},
                                                          {"heads", s.heads},   {"key_length", s.key_length},
                                                          {"buckets", s.buckets}, {"max_distance", 128},
                                                          {"blocks", s.blocks}, {"n", kValid}};
    for (const auto& [key, v] : ints) cfg.set(key, JsonValue::u64(v));
    cfg.set("eps", JsonValue::f64(s.eps));
    cfg.set("ids", ids);
    cfg.set("tf32", JsonValue::boolean(tf32));
    write_file(t / "config.json", write_json(cfg));
    const auto run =
        run_python({(source_dir() / "tests/video/umt5_reference.py").string(), "encode", t.path().string()});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string out = read_file(t / "out.f64");
    std::vector<double> ref(out.size() / 8);
    std::memcpy(ref.data(), out.data(), out.size());
    return ref;
}

double max_error(const std::vector<float>& ours, const std::vector<double>& ref) {
    EXPECT_EQ(ref.size(), kValid * model_spec().d);
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(double(ours[i]) - ref[i]));
    return worst;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    return true;
}

// Outputs are RMS-normalised rows with weights in [0.5, 1.5], so values are
// of order 1: f32 rounding through two blocks stays far below 1e-4, while a
// wrong bucket, a missing bias, a 1/sqrt(d) scaling or another GELU moves
// values by 1e-2 or more. TF32 operands (10-bit mantissas) are matched by a
// reference that rounds the same operands; its residue is f32 rounding plus
// the occasional neighbouring TF32 value, below 2e-3.
constexpr double kTol = 1e-4;
constexpr double kTf32Tol = 2e-3;

TEST(Umt5Encoder, MatchesTheFloat64Reference) {
    EnvGuard env;
    for (const char* v : {"VELMOR_UMT5_TF32_ATTENTION", "VELMOR_UMT5_CUDA_SOFTMAX_512", "VELMOR_UMT5_CUDA_NORM",
                          "VELMOR_UMT5_MATMUL"})
        env.set(v, std::nullopt);
    const auto ours = encode();
    ASSERT_EQ(ours.size(), kIds.size() * model_spec().d);
    EXPECT_LT(max_error(ours, reference(false)), kTol);
    // Rows from n on are exactly +0.0.
    for (std::size_t i = kValid * model_spec().d; i < ours.size(); ++i) ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), 0u);
}

TEST(Umt5Encoder, SameBitsOnOneThreadAndMany) {
    const auto many = encode();
    std::vector<float> one;
    {
        ScopedThreadLimit limit(1);
        one = encode();
    }
    EXPECT_TRUE(same_bits(one, many));
    EnvGuard env("VELMOR_UMT5_TF32_ATTENTION", "chunks8");
    const auto many_tf32 = encode();
    ScopedThreadLimit limit(1);
    EXPECT_TRUE(same_bits(encode(), many_tf32));
}

TEST(Umt5Encoder, VectorAndScalarAttentionGiveTheSameBits) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    // 45 keys: one group of 32, one of 8 and a tail of 5.
    std::vector<std::uint32_t> ids(45);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 7) % 35);
    for (const std::optional<std::string>& tf32 : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("chunks8")}) {
        EnvGuard env("VELMOR_UMT5_TF32_ATTENTION", tf32);
        testing::internal::CaptureStderr();
        std::vector<float> scalar, vector;
        {
            ScopedKernelVariant k(KernelVariant::Scalar);
            scalar = umt5_encode(model().weights, ids, ids.size());
        }
        {
            ScopedKernelVariant k(KernelVariant::Avx2);
            vector = umt5_encode(model().weights, ids, ids.size());
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(same_bits(scalar, vector)) << (tf32 ? "tf32 mode " + *tf32 : "default");
    }
}

TEST(Umt5Encoder, Tf32VariantsAgainstTheirReference) {
    const auto plain = encode();
    const auto ref = reference(true);
    std::vector<float> tf32, chunked, capital;
    {
        EnvGuard env("VELMOR_UMT5_TF32_ATTENTION", "");
        testing::internal::CaptureStderr();
        tf32 = encode();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "UMT5 DIAGNOSTIC: tf32 attention emulation active (mode=\"\")\n");
    }
    {
        EnvGuard env("VELMOR_UMT5_TF32_ATTENTION", "chunks8");
        testing::internal::CaptureStderr();
        chunked = encode();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "UMT5 DIAGNOSTIC: tf32 attention emulation active (mode=\"chunks8\")\n");
    }
    {
        EnvGuard env("VELMOR_UMT5_TF32_ATTENTION", "Chunks8");
        testing::internal::CaptureStderr();
        capital = encode();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "UMT5 DIAGNOSTIC: tf32 attention emulation active (mode=\"Chunks8\")\n");
    }
    EXPECT_LT(max_error(tf32, ref), kTf32Tol);
    EXPECT_LT(max_error(chunked, ref), kTf32Tol);
    EXPECT_GT(max_error(plain, ref), 10 * kTf32Tol);  // the reference tells the forms apart
    EXPECT_FALSE(same_bits(tf32, plain));
    // (Chunked and plain TF32 scores differ in their last bits only, which
    // the TF32 rounding of the probabilities mostly hides; the two dot
    // products are compared directly in the kernel tests.)
    EXPECT_TRUE(same_bits(capital, tf32));   // only the exact word selects chunks
    {
        EnvGuard env("VELMOR_UMT5_TF32_ATTENTION", "\xFF");  // not valid Unicode: off, silent
        testing::internal::CaptureStderr();
        const auto off = encode();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(same_bits(off, plain));
    }
}

TEST(Umt5Encoder, GpuOrderVariantsKeepTheMathematics) {
    const auto plain = encode();
    const auto ref = reference(false);
    {
        EnvGuard env("VELMOR_UMT5_CUDA_SOFTMAX_512", "");
        EXPECT_LT(max_error(encode(), ref), kTol);
    }
    {
        // The rows are 40 wide: the GPU-order norm applies to 4096 only.
        EnvGuard env("VELMOR_UMT5_CUDA_NORM", "1");
        EXPECT_TRUE(same_bits(encode(), plain));
    }
    {
        // F32 weights never take the dedicated kernels.
        EnvGuard env("VELMOR_UMT5_MATMUL", "cuda_stream_k_36");
        EXPECT_TRUE(same_bits(encode(), plain));
    }
}

TEST(Umt5Encoder, NothingValidGivesZeros) {
    const auto out = encode(0);
    ASSERT_EQ(out.size(), kIds.size() * model_spec().d);
    for (float v : out) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    EXPECT_TRUE(umt5_encode(model().weights, {}, 5).empty());
}

TEST(Umt5Encoder, BrokenShapesStopBeforeReadingOutside) {
    const std::vector<std::uint32_t> outside = {5, 4000};
    EXPECT_THROW(umt5_encode(model().weights, outside, 2), FatalStop);
    Umt5Weights w = model().weights;
    w.blocks[1].attn_rel_b.pop_back();
    EXPECT_THROW(umt5_encode(w, kIds, kValid), FatalStop);
    w = model().weights;
    w.config.relative_buckets_count = 1;
    EXPECT_THROW(umt5_encode(w, kIds, kValid), FatalStop);
    w = model().weights;
    w.config.key_length = 21;  // 2 x 21 > 40 columns
    EXPECT_THROW(umt5_encode(w, kIds, kValid), FatalStop);
}

// Two buckets give one bias for keys at or before the query and one for keys
// after it. The model's eight buckets with that table spread over them (rows
// 0-3 the first bias, rows 4-7 the second) must give the same bits.
TEST(Umt5Encoder, TwoBucketsAreOneBiasBeforeAndOneAfterTheQuery) {
    const std::uint64_t heads = model_spec().heads;
    ASSERT_EQ(model_spec().buckets, 8u);
    Umt5Weights two = model().weights, eight = model().weights;
    two.config.relative_buckets_count = 2;
    for (std::size_t b = 0; b < two.blocks.size(); ++b) {
        const std::vector<float>& table = model().weights.blocks[b].attn_rel_b;
        // Each block's first two rows become its two-bucket table.
        two.blocks[b].attn_rel_b.assign(table.begin(), table.begin() + 2 * heads);
        for (std::uint64_t bucket = 0; bucket < 8; ++bucket)
            for (std::uint64_t h = 0; h < heads; ++h)
                eight.blocks[b].attn_rel_b[bucket * heads + h] = table[(bucket < 4 ? 0 : 1) * heads + h];
    }
    const auto ours = umt5_encode(two, kIds, kValid);
    EXPECT_TRUE(same_bits(ours, umt5_encode(eight, kIds, kValid)));
    // Not the model's own table: the biases matter.
    EXPECT_FALSE(same_bits(ours, encode()));
    two.config.relative_buckets_count = 3;  // three buckets split the same way
    two.blocks[0].attn_rel_b.resize(3 * heads, 1e9f);  // bucket 2 is never used
    two.blocks[1].attn_rel_b.resize(3 * heads, 1e9f);
    EXPECT_TRUE(same_bits(umt5_encode(two, kIds, kValid), ours));
}

// A pack holding only what the prompt encoder reads.
WanPack pack_of(const GgufWriter& w) {
    WanPack p;
    p.umt5_gguf = *w.parse();
    p.tokenizer = *build_t5_tokenizer(p.umt5_gguf);
    return p;
}

TEST(Umt5Encoder, PromptEncoderShapesAndPadding) {
    const WanPack p = pack_of(model().fx.writer);
    auto t = encode_wan_prompt(p, "the cat");
    ASSERT_TRUE(t) << t.error().long_form();
    EXPECT_EQ(t->shape, (Shape{12, 40}));
    const auto ids = t5_encode(p.tokenizer, "the cat");
    ASSERT_EQ(ids.back(), 1u);  // the end id is counted as valid
    const auto padded = t5_encode_padded(p.tokenizer, "the cat", 12);
    EXPECT_TRUE(same_bits(t->data, umt5_encode(model().weights, padded, ids.size())));
    for (std::size_t i = ids.size() * 40; i < t->data.size(); ++i) ASSERT_EQ(t->data[i], 0.0f);

    // More ids than the context: every row is computed.
    auto full = encode_wan_prompt(p, "the red dog and the red cat and the dog");
    ASSERT_TRUE(full);
    for (std::size_t r = 0; r < 12; ++r) EXPECT_NE(full->data[r * 40], 0.0f) << r;
}

TEST(Umt5Encoder, PromptEncoderErrors) {
    const auto with = [](const std::string& key, std::uint32_t v) {
        Umt5Fixture fx = umt5_fixture(model_spec());
        fx.writer.u32(key, v);
        return pack_of(fx.writer);
    };
    EXPECT_EQ(encode_wan_prompt(with("t5encoder.context_length", 0), "x").error().long_form(),
              "tensor dimensions must be non-zero");
    {
        Umt5Fixture fx = umt5_fixture(model_spec());
        fx.writer.u32("t5encoder.context_length", 0xFFFFFFFFu);
        fx.writer.u32("t5encoder.embedding_length", 0xFFFFFFFFu);
        EXPECT_EQ(encode_wan_prompt(pack_of(fx.writer), "x").error().long_form(),
                  "UMT5 context of 4294967295 tokens is too large");
    }
    EXPECT_EQ(encode_wan_prompt(with("t5encoder.attention.relative_buckets_count", 1), "x").error().long_form(),
              "UMT5 relative_buckets_count 1 is below 2");
    EXPECT_EQ(encode_wan_prompt(with("t5encoder.attention.relative_buckets_count", 0), "x").error().long_form(),
              "UMT5 relative_buckets_count 0 is below 2");
    // A missing tensor is returned as the loader words it, before any shape check.
    Umt5Spec s = model_spec();
    s.omit = {"enc.output_norm.weight"};
    Umt5Fixture fx = umt5_fixture(s);
    fx.writer.u32("t5encoder.context_length", 0);
    EXPECT_EQ(encode_wan_prompt(pack_of(fx.writer), "x").error().long_form(), "missing tensor enc.output_norm.weight");
}

}  // namespace
}  // namespace velmor::test
