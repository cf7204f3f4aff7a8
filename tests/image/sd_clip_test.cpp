// The CLIP text encoder: a narrow random-weight model of the same
// architecture against a float64 NumPy reference, the causal mask, bit
// equality across thread counts, the building blocks' layouts, and every
// message, the SD1.5-size ones on a sparse full-size text encoder.
#include "image/sd_clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "core/half.h"
#include "core/parallel.h"
#include "numpy_reference.h"
#include "support/image_pack_writer.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;
using Ids = std::array<std::uint32_t, 77>;

// Returns "OK" on success, so an unexpected success shows up as a readable mismatch in EXPECT_EQ.
std::string error_of(const Result<Tensor>& r) { return r ? "OK" : r.error().long_form(); }

// Random values of the given spread around `center`, rounded to F16 so that
// the same numbers can also be stored as F32.
std::vector<float> random_values(std::mt19937& rng, std::size_t n, float spread, float center = 0.0f) {
    std::uniform_real_distribution<float> u(-spread, spread);
    std::vector<float> v(n);
    // The f32 → f16 → f32 round trip makes every value exactly representable in F16 and therefore
    // also in F32.
    for (float& x : v) x = half_to_f32(f32_to_half(center + u(rng)));
    return v;
}

// A 64-wide model with 4 heads (16 values each), 2 layers, a 100-token vocabulary and a 256-wide
// MLP. It uses the SD1.5 text encoder's tensor names.
struct SmallModel {
    ClipEncoderShape shape{64, 4, 2, 100, false};  // width, heads, layers, vocab, quick GELU
    std::uint64_t ffn = 256;
    std::vector<StTensor> tensors;

    // Tensors are drawn in a fixed order from one generator, so the same seed always gives the
    // same weights.
    explicit SmallModel(unsigned seed) {
        std::mt19937 rng(seed);
        const std::uint64_t w = shape.hidden_size;
        auto add = [&](const std::string& name, std::vector<std::uint64_t> shape, float spread, float center = 0.0f) {
            std::size_t n = 1;
            for (auto d : shape) n *= d;
            tensors.push_back({name, "F16", shape, st_f16(random_values(rng, n, spread, center))});
        };
        add("text_model.embeddings.token_embedding.weight", {shape.vocab_size, w}, 1.0f);
        add("text_model.embeddings.position_embedding.weight", {77, w}, 0.5f);
        // Spreads scale as 1/sqrt(fan-in), so sums stay near unit size. For width 64, lin = 0.125
        // and the projections use 0.25. For the 256-wide MLP, fc2 uses 0.0625.
        const float lin = 1.0f / std::sqrt(static_cast<float>(w));
        const float lin_ffn = 1.0f / std::sqrt(static_cast<float>(ffn));
        for (std::uint64_t n = 0; n < shape.num_hidden_layers; ++n) {
            const std::string p = "text_model.encoder.layers." + std::to_string(n);
            for (const char* norm : {".layer_norm1", ".layer_norm2"}) {
                // Layer-norm scales are centred on 1 and their biases on 0.
                add(p + norm + ".weight", {w}, 0.2f, 1.0f);
                add(p + norm + ".bias", {w}, 0.2f);
            }
            for (const char* proj : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj",
                                     ".self_attn.out_proj"}) {
                add(p + proj + ".weight", {w, w}, 2.0f * lin);
                add(p + proj + ".bias", {w}, 0.1f);
            }
            add(p + ".mlp.fc1.weight", {ffn, w}, lin);
            add(p + ".mlp.fc1.bias", {ffn}, 0.1f);
            add(p + ".mlp.fc2.weight", {w, ffn}, lin_ffn);
            add(p + ".mlp.fc2.bias", {w}, 0.1f);
        }
        add("text_model.final_layer_norm.weight", {w}, 0.2f, 1.0f);
        add("text_model.final_layer_norm.bias", {w}, 0.2f);
    }

    // Linear search by name; an unknown name throws instead of returning a reference to nothing.
    StTensor& at(const std::string& name) {
        for (StTensor& t : tensors) {
            if (t.name == name) return t;
        }
        throw std::logic_error("no tensor " + name);
    }
};

// Writes the tensors to a temporary safetensors file and keeps it open. value() throws if the file
// cannot be opened.
struct OpenFile {
    TempDir dir;
    fs::path path = dir / "model.safetensors";
    SafeTensorsFile file;
    explicit OpenFile(const std::vector<StTensor>& tensors) {
        st_write(path, st_file(tensors));
        // The directory member must outlive the open file, which is why it is declared first.
        file = open_safetensors(path.string()).value();
    }
};

// The first ID is set to 0 and the last to vocab - 1, so both ends of the token table are always
// exercised.
Ids random_ids(unsigned seed, std::uint32_t vocab) {
    std::mt19937 rng(seed);
    Ids ids;
    for (auto& id : ids) id = static_cast<std::uint32_t>(rng() % vocab);
    ids[0] = 0;
    ids[76] = vocab - 1;
    return ids;
}

TEST(ClipEncoder, MatchesFloat64Reference) {
    SmallModel model(7);
    OpenFile f(model.tensors);
    const Ids ids = random_ids(3, static_cast<std::uint32_t>(model.shape.vocab_size));
    auto out = clip_encode_with_shape(f.file, ids, model.shape);
    ASSERT_TRUE(out.has_value()) << out.error().long_form();
    ASSERT_EQ(out->shape, (Shape{1, 77, model.shape.hidden_size}));

    std::string ids_json;
    // Builds "[id,id,…". The closing bracket is appended when params is assembled.
    for (std::uint32_t id : ids) ids_json += (ids_json.empty() ? "[" : ",") + std::to_string(id);
    const std::string params = R"({"heads": )" + std::to_string(model.shape.num_attention_heads) +
                               R"(, "layers": )" + std::to_string(model.shape.num_hidden_layers) +
                               R"(, "gelu": false, "ids": )" + ids_json + "]}";
    // The NumPy reference reads the same safetensors file, so both sides start from identical
    // stored values.
    const auto ref = run_numpy_reference(f.dir.path(), {{"clip", "clip_final", f.path.string(), "", params, {}}});
    const std::vector<double>& expected = ref.at("clip");
    ASSERT_EQ(expected.size(), out->data.size());
    // Every sum runs in f32 over at most 256 terms of size ~1, so each layer
    // adds relative errors of a few 1e-6 that the layer norms keep at that
    // scale; 1e-4 on outputs of unit size leaves a wide margin while any
    // wrong layout, scale, mask or activation is off by far more.
    double max_err = 0.0;
    for (std::size_t i = 0; i < out->data.size(); ++i) {
        max_err = std::max(max_err, std::fabs(expected[i] - out->data[i]));
    }
    EXPECT_LT(max_err, 1e-4);
    EXPECT_GT(max_err, 0.0);  // the reference really is an independent computation

    // Ids are checked against the model's own vocabulary, named by its size.
    Ids bad = ids;
    // 100 equals the vocabulary size, so this is the smallest out-of-range ID.
    bad[40] = 100;
    EXPECT_EQ(error_of(clip_encode_with_shape(f.file, bad, model.shape)),
              "CLIP token ID 100 is outside the 100-entry vocabulary");
}

TEST(ClipEncoder, CausalMaskAndRepeatability) {
    SmallModel model(11);
    OpenFile f(model.tensors);
    Ids ids = random_ids(5, static_cast<std::uint32_t>(model.shape.vocab_size));
    const Tensor a = clip_encode_with_shape(f.file, ids, model.shape).value();
    Tensor one_thread;
    {
        // The limit applies only inside this block and is lifted when it ends.
        ScopedThreadLimit limit(1);
        one_thread = clip_encode_with_shape(f.file, ids, model.shape).value();
    }
    // memcmp compares raw bits (4 bytes per float), so even a difference in the sign of zero would
    // fail.
    EXPECT_EQ(std::memcmp(a.data.data(), one_thread.data.data(), a.data.size() * 4), 0);
    EXPECT_EQ(clip_encode_with_shape(f.file, ids, model.shape).value().data, a.data);

    // Only token 5 changes. With a causal mask, rows 0–4 cannot see it and must be unchanged,
    // while every row from 5 to 76 attends to it and must differ.
    ids[5] = (ids[5] + 1) % static_cast<std::uint32_t>(model.shape.vocab_size);
    const Tensor b = clip_encode_with_shape(f.file, ids, model.shape).value();
    const std::size_t w = model.shape.hidden_size;
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.begin() + 5 * w, b.data.begin()));
    for (std::size_t t = 5; t < 77; ++t) {
        EXPECT_FALSE(std::equal(a.data.begin() + t * w, a.data.begin() + (t + 1) * w, b.data.begin() + t * w))
            << "row " << t;
    }
}

TEST(ClipEncoder, LayerNormParametersOfAnyFloatType) {
    SmallModel model(13);
    OpenFile f16(model.tensors);
    const Tensor base = clip_encode_with_shape(f16.file, random_ids(1, 100), model.shape).value();
    // The same values stored as F32 give the same bits.
    for (const char* name : {"text_model.encoder.layers.0.layer_norm1.weight", "text_model.final_layer_norm.bias"}) {
        StTensor& t = model.at(name);
        // F16 data is 2 bytes per element.
        std::vector<float> v(t.data.size() / 2);
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::uint16_t h;
            std::memcpy(&h, t.data.data() + 2 * i, 2);
            v[i] = half_to_f32(h);
        }
        t.dtype = "F32";
        t.data = st_f32(v);
    }
    // Marking F16 bytes as BF16 changes the values they represent, so this run is only checked for
    // success.
    model.at("text_model.encoder.layers.1.layer_norm2.bias").dtype = "BF16";  // other values, still accepted
    OpenFile mixed(model.tensors);
    auto out = clip_encode_with_shape(mixed.file, random_ids(1, 100), model.shape);
    ASSERT_TRUE(out.has_value()) << out.error().long_form();
    // Restored, so the next file differs from the F16 one only in the two tensors converted to
    // F32.
    model.at("text_model.encoder.layers.1.layer_norm2.bias").dtype = "F16";
    OpenFile f32(model.tensors);
    // Identical bits show that F32 and F16 parameters with equal values are used identically.
    EXPECT_EQ(clip_encode_with_shape(f32.file, random_ids(1, 100), model.shape).value().data, base.data);
}

TEST(ClipBlocks, TensorF32ConvertsEveryType) {
    // I64 values, including negatives, become floats. 65504 is the largest finite F16 value and
    // must survive conversion.
    const std::vector<std::int64_t> ids{0, 1, -3, 76};
    OpenFile f({{"ids", "I64", {2, 2}, st_i64(ids)},
                {"bf", "BF16", {2}, st_bf16(std::vector<float>{1.5f, -2.0f})},
                {"h", "F16", {1}, st_f16(std::vector<float>{65504.0f})}});
    const Tensor t = clip_tensor_f32(f.file, "ids").value();
    EXPECT_EQ(t.shape, (Shape{2, 2}));
    EXPECT_EQ(t.data, (std::vector<float>{0.0f, 1.0f, -3.0f, 76.0f}));
    EXPECT_EQ(clip_tensor_f32(f.file, "bf").value().data, (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(clip_tensor_f32(f.file, "h").value().data, (std::vector<float>{65504.0f}));
    EXPECT_EQ(error_of(clip_tensor_f32(f.file, "nope")), "tensor not found: nope");
}

// Row [1, 1, 1] gives 0.5 + 1 + 2 + 3 = 6.5 and -1 - 1 + 0.5 + 0.25 = -1.25. Row [2, 0, -4] gives
// 0.5 + 2 - 12 = -9.5 and -1 - 2 - 1 = -4.
TEST(ClipBlocks, LinearRuleOrderAndValues) {
    // out = bias + sum of w*x in input order; values exact in f32.
    const std::vector<float> w{1, 2, 3, -1, 0.5f, 0.25f};
    const std::vector<float> b{0.5f, -1};
    // Builds a weight and bias of the given dtypes and shapes. The fixed values fill them in
    // order; extra elements are zero and surplus values are dropped.
    auto tensors = [&](const char* wdtype, std::vector<std::uint64_t> wshape, const char* bdtype,
                       std::vector<std::uint64_t> bshape) {
        std::vector<StTensor> t;
        std::size_t wn = 1, bn = 1;
        for (auto d : wshape) wn *= d;
        for (auto d : bshape) bn *= d;
        std::vector<float> wv(wn, 0.0f), bv(bn, 0.0f);
        std::copy_n(w.begin(), std::min(wn, w.size()), wv.begin());
        std::copy_n(b.begin(), std::min(bn, b.size()), bv.begin());
        t.push_back({"l.weight", wdtype, wshape, std::string(wdtype) == "F16" ? st_f16(wv) : st_f32(wv)});
        t.push_back({"l.bias", bdtype, bshape, std::string(bdtype) == "F16" ? st_f16(bv) : st_f32(bv)});
        return t;
    };
    const Tensor x = Tensor::create({2, 1, 3}, {1, 1, 1, 2, 0, -4}).value();
    {
        OpenFile f(tensors("F16", {2, 3}, "F16", {2}));
        const Tensor y = clip_linear_f16(x, f.file, "l").value();
        EXPECT_EQ(y.shape, (Shape{2, 1, 2}));
        EXPECT_EQ(y.data, (std::vector<float>{6.5f, -1.25f, -9.5f, -4.0f}));
        const Tensor wide = Tensor::create({1, 4}, {1, 2, 3, 4}).value();
        // The message reports the input width and the stored weight's width.
        EXPECT_EQ(error_of(clip_linear_f16(wide, f.file, "l")),
                  "l input width Some(4) does not match mapped weight width 3");
        EXPECT_EQ(error_of(clip_linear_f16(x, f.file, "m")), "tensor not found: m.weight");
    }
    struct Case {
        std::vector<StTensor> tensors;
        std::string message;
    } cases[] = {
        {tensors("F32", {2, 3}, "F32", {2}), "l.weight must be a rank-2 F16 tensor"},
        {tensors("F16", {2, 3, 1}, "F16", {2}), "l.weight must be a rank-2 F16 tensor"},
        {tensors("F16", {2, 3}, "F32", {2}), "l.bias must be F16, got F32"},
        {tensors("F16", {2, 3}, "F16", {3}), "l.bias shape is [3]; expected [2]"},
        {tensors("F16", {2, 3}, "F16", {1, 2}), "l.bias shape is [1, 2]; expected [2]"},
    };
    for (const Case& c : cases) {
        OpenFile f(c.tensors);
        EXPECT_EQ(error_of(clip_linear_f16(x, f.file, "l")), c.message);
    }
    // The bias is looked up before the weight is examined.
    OpenFile no_bias({tensors("F32", {2, 3}, "F16", {2})[0]});
    EXPECT_EQ(error_of(clip_linear_f16(x, no_bias.file, "l")), "tensor not found: l.bias");
}

// Splitting heads moves element (t, h*64 + d) to (h, t, d). For example, h = 5, t = 40, d = 63
// reads source index 40*768 + 5*64 + 63 = 31103.
TEST(ClipBlocks, HeadSplitAndMerge) {
    std::vector<float> v(77 * 768);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    const Tensor x = Tensor::create({1, 77, 768}, v).value();
    const Tensor s = clip_split_heads(x).value();
    ASSERT_EQ(s.shape, (Shape{1, 12, 77, 64}));
    for (std::size_t h : {0u, 5u, 11u}) {
        for (std::size_t t : {0u, 40u, 76u}) {
            for (std::size_t d : {0u, 63u}) EXPECT_EQ(s.data[(h * 77 + t) * 64 + d], v[t * 768 + h * 64 + d]);
        }
    }
    // Merging is the exact inverse of splitting.
    EXPECT_EQ(clip_merge_heads(s).value().data, v);
    const Tensor wide = Tensor::zeros({1, 77, 1024}).value();
    EXPECT_EQ(error_of(clip_split_heads(wide)), "CLIP head split requires [1, 77, 768], got [1, 77, 1024]");
    EXPECT_EQ(error_of(clip_merge_heads(x)), "CLIP head merge requires [1, 12, 77, 64], got [1, 77, 768]");
    EXPECT_EQ(error_of(clip_merge_heads(Tensor::zeros({2, 12, 77, 64}).value())),
              "CLIP head merge requires [1, 12, 77, 64], got [2, 12, 77, 64]");
}

// A sparse SD1.5-size text encoder file, edited by `change`.
struct SparseTextEncoder {
    TempDir dir;
    fs::path path = dir / "te.safetensors";
    SafeTensorsFile file;
    explicit SparseTextEncoder(const std::function<void(PackWeights&)>& change = nullptr) {
        // Starts from the full list of SD1.5 text encoder tensors, which `change` may edit before
        // the sparse file is written.
        PackWeights w{sd15_text_encoder_tensors(), std::nullopt};
        if (change) change(w);
        write_sparse_safetensors(path, w);
        file = open_safetensors(path.string()).value();
    }
};

const std::string kToken = "text_model.embeddings.token_embedding.weight";
const std::string kPosition = "text_model.embeddings.position_embedding.weight";

TEST(ClipEmbedding, TablesAndIds) {
    // Position rows hold t + c/1024; the token table is zero, so every row
    // is its position row, for the special ids as for any other.
    std::vector<float> pos(77 * 768);
    for (std::size_t t = 0; t < 77; ++t) {
        for (std::size_t c = 0; c < 768; ++c) pos[t * 768 + c] = static_cast<float>(t) + static_cast<float>(c) / 1024;
    }
    // Only the position table is given data; the token table stays zero.
    SparseTextEncoder te([&](PackWeights& w) { w.at(kPosition).data = st_f16(pos); });
    Ids ids{};
    // 49406 and 49407 are the special IDs, and 0 is an ordinary one. All three are valid.
    ids.fill(49407);
    ids[0] = 49406;
    ids[1] = 0;
    const Tensor e = clip_embed_tokens(te.file, ids).value();
    EXPECT_EQ(e.shape, (Shape{1, 77, 768}));
    // Positions are compared after F16 rounding, since the table is stored as F16.
    for (std::size_t i = 0; i < pos.size(); ++i) ASSERT_EQ(e.data[i], half_to_f32(f32_to_half(pos[i]))) << i;

    ids[9] = 49408;
    ids[30] = 60000;
    // With two bad IDs, the one at the lower position (49408 at index 9) is reported. The full
    // encoder gives the same message.
    EXPECT_EQ(error_of(clip_embed_tokens(te.file, ids)), "CLIP token ID 49408 is outside the SD1.5 vocabulary");
    EXPECT_EQ(error_of(sd15_clip_encode(te.file, ids)), "CLIP token ID 49408 is outside the SD1.5 vocabulary");
}

TEST(ClipEmbedding, TableChecks) {
    struct Case {
        std::function<void(PackWeights&)> change;
        std::string message;
    } cases[] = {
        {[](PackWeights& w) { w.retype(kToken, "F32"); }, kToken + " must be F16, got F32"},
        {[](PackWeights& w) { w.reshape(kToken, {49407, 768}); },
         kToken + " shape is [49407, 768]; expected [49408, 768]"},
        {[](PackWeights& w) { w.retype(kPosition, "BF16"); }, kPosition + " must be F16, got BF16"},
        {[](PackWeights& w) { w.reshape(kPosition, {76, 768}); }, kPosition + " shape is [76, 768]; expected [77, 768]"},
        {[](PackWeights& w) { w.remove(kPosition); }, "tensor not found: " + kPosition},
    };
    // All zeros is a valid ID sequence, so each failure comes from the edited table alone.
    Ids ids{};
    for (const Case& c : cases) {
        SparseTextEncoder te(c.change);
        EXPECT_EQ(error_of(clip_embed_tokens(te.file, ids)), c.message);
    }
}

TEST(ClipEncoder, Sd15LayerErrors) {
    const std::string l0 = "text_model.encoder.layers.0.self_attn.q_proj";
    struct Case {
        std::function<void(PackWeights&)> change;
        std::string message;
    } cases[] = {
        {[&](PackWeights& w) { w.retype(l0 + ".bias", "F32"); }, l0 + ".bias must be F16, got F32"},
        {[&](PackWeights& w) { w.retype(l0 + ".weight", "F32"); }, l0 + ".weight must be a rank-2 F16 tensor"},
        {[&](PackWeights& w) {
             // Widening both q_proj tensors to 1024 keeps the linear step consistent, so the
             // failure only appears at the head split.
             w.reshape(l0 + ".weight", {1024, 768});
             w.reshape(l0 + ".bias", {1024});
         },
         "CLIP head split requires [1, 77, 768], got [1, 77, 1024]"},
        {[](PackWeights& w) { w.reshape("text_model.encoder.layers.0.layer_norm1.bias", {1, 768}); },
         "layer norm parameters must both have shape [768]"},
        {[](PackWeights& w) {
             // With both removed, fc1.weight is the one reported.
             w.remove("text_model.encoder.layers.3.mlp.fc1.weight");
             w.remove("text_model.encoder.layers.3.mlp.fc1.bias");
         },
         "tensor not found: text_model.encoder.layers.3.mlp.fc1.weight"},
    };
    Ids ids{};
    ids.fill(49407);
    ids[0] = 49406;
    for (const Case& c : cases) {
        SparseTextEncoder te(c.change);
        EXPECT_EQ(error_of(sd15_clip_encode(te.file, ids)), c.message);
    }
}

TEST(ClipEncoder, ZeroWeightsGiveTheFinalBias) {
    // With every weight zero, each layer norm returns its bias: the output
    // rows are the final layer norm's bias.
    std::vector<float> bias(768);
    // (c % 7 - 3) * 0.25 takes the values -0.75 to 0.75 in steps of 0.25, all exact in F16, so the
    // output can be compared for equality. For example, c = 0 gives -0.75 and c = 6 gives 0.75.
    for (std::size_t c = 0; c < 768; ++c) bias[c] = (static_cast<float>(c % 7) - 3.0f) * 0.25f;
    SparseTextEncoder te([&](PackWeights& w) { w.at("text_model.final_layer_norm.bias").data = st_f16(bias); });
    Ids ids{};
    ids.fill(49407);
    ids[0] = 49406;
    const Tensor out = sd15_clip_encode(te.file, ids).value();
    ASSERT_EQ(out.shape, (Shape{1, 77, 768}));
    for (std::size_t i = 0; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], bias[i % 768]) << i;
}

}  // namespace
}  // namespace velmor::test
