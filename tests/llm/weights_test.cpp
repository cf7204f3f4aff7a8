// The language-model weight table and its loading sequence, and the GGUF
// weight views it is built on.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "core/error.h"
#include "formats/weight_views.h"
#include "tensor/weight_views_load.h"
#include "forward_fixture.h"
#include "llm/forward_cpu.h"
#include "support/gguf_writer.h"

namespace velmor::test {
namespace {

// Loads a model and returns the fatal message (or "<no fatal stop>") together
// with what the sequence printed.
std::pair<std::string, std::string> try_load(const std::vector<std::uint8_t>& bytes) {
    // The hyperparameters are read before the load starts, so a header problem fails here and not
    // inside fatal_message.
    auto file = parse_model_bytes(bytes);
    const ModelHparams hp = read_model_hparams(*file);
    std::ostringstream out;
    // Progress lines go to `out` as they are printed, so a load that stops fatally still returns
    // what it printed first; the failure tests expect exactly "Loading weights...\n", which shows
    // the stop came before "Ready.".
    const std::string msg = fatal_message([&] { load_model_weights(file, hp, out); });
    return {msg, out.str()};
}

TEST(LoadWeights, DenseModelTableAndLines) {
    TinyModelSpec s;
    s.n_layer = 3;
    const LoadedModel m = load_tiny(s);
    EXPECT_EQ(m.load_output, "Loading weights...\nReady.\n");
    const ModelWeights& w = m.w;
    // Each per-layer list has one entry per layer, so n_layer 3 gives size 3, and a dense model
    // leaves the expert table empty.
    EXPECT_EQ(w.attn_norm.size(), 3u);
    EXPECT_EQ(w.attn_q.size(), 3u);
    EXPECT_EQ(w.ffn_gate.size(), 3u);
    EXPECT_TRUE(w.moe.empty());
    EXPECT_EQ(w.attn_q[2].name, "blk.2.attn_q.weight");
    EXPECT_EQ(w.attn_output[1].dims, (std::vector<std::uint64_t>{32, 32}));
    // Absent biases: zeros of the projection widths; absent optional lists: empty.
    EXPECT_EQ(w.attn_q_bias[0], std::vector<float>(32, 0.0f));
    // The key and value bias defaults have 16 zeros against the query's 32, the key/value
    // projection width of the tiny spec.
    EXPECT_EQ(w.attn_k_bias[0], std::vector<float>(16, 0.0f));
    EXPECT_EQ(w.attn_v_bias[2], std::vector<float>(16, 0.0f));
    EXPECT_TRUE(w.attn_output_bias[0].empty());
    EXPECT_TRUE(w.attn_sinks[1].empty());
    EXPECT_TRUE(w.attn_q_norm[0].empty());
    EXPECT_TRUE(w.attn_k_norm[0].empty());
    EXPECT_EQ(w.attn_norm[0].size(), 32u);
    EXPECT_EQ(w.output.name, "output.weight");
    EXPECT_EQ(w.output_norm.size(), 32u);
    // The table holds the same file handle as the loaded model, so its tensor records stay backed
    // by those bytes.
    EXPECT_EQ(w.file, m.file);
    // The f32 lists hold the tensors converted whole.
    const GgufTensorIndex index = build_tensor_index(*m.file);
    EXPECT_EQ(w.ffn_norm[1], tensor_f32(*m.file, *index.find("blk.1.ffn_norm.weight")));
}

TEST(LoadWeights, TiedOutputAndPostAttentionNorm) {
    TinyModelSpec s;
    s.tied_output = true;
    s.post_attention_norm = true;
    auto bytes = build_tiny_model(s);
    // Add an ffn_norm to layer 0 as well: the post-attention norm wins.
    {
        const LoadedModel m = load_model_bytes(bytes);
        // With tied_output the output record is the embedding record itself (same name, offset and
        // dims), so no output.weight is read.
        EXPECT_EQ(m.w.output.name, "token_embd.weight");
        EXPECT_EQ(m.w.output.offset, m.w.token_embd.offset);
        EXPECT_EQ(m.w.output.dims, m.w.token_embd.dims);
        const GgufTensorIndex index = build_tensor_index(*m.file);
        EXPECT_EQ(m.w.ffn_norm[0], tensor_f32(*m.file, *index.find("blk.0.post_attention_norm.weight")));
    }
    // Re-serializes the model by copying every metadata key and tensor, then appends a layer-0
    // ffn_norm of all 9s after the post-attention norm.
    GgufWriter w;
    auto file = parse_model_bytes(bytes);
    for (const auto& [k, v] : file->metadata) w.set(k, v);
    for (const auto& t : file->tensors) {
        const auto data = file->tensor_data(t);
        w.tensor(t.name, t.dims, t.ggml_type, std::string(data.begin(), data.end()));
    }
    const std::vector<float> other(32, 9.0f);
    w.tensor_f32("blk.0.ffn_norm.weight", {32}, other);
    const std::string b = w.bytes();
    const LoadedModel m = load_model_bytes({b.begin(), b.end()});
    // The loaded norm is not the 9s yet keeps width 32, so the slot still holds the post-attention
    // norm although an ffn_norm now exists.
    EXPECT_NE(m.w.ffn_norm[0], other);
    EXPECT_EQ(m.w.ffn_norm[0].size(), 32u);
}

TEST(LoadWeights, MixtureOfExpertsTable) {
    TinyModelSpec s;
    s.experts = 4;
    s.experts_used = 2;
    s.router_bias = true;
    s.sinks = true;
    s.n_layer = 2;
    const LoadedModel m = load_tiny(s);
    const ModelWeights& w = m.w;
    // Expert layers leave the dense feed-forward lists empty; moe gets one entry per layer
    // instead.
    EXPECT_TRUE(w.ffn_gate.empty());
    EXPECT_TRUE(w.ffn_up.empty());
    EXPECT_TRUE(w.ffn_down.empty());
    ASSERT_EQ(w.moe.size(), 2u);
    // The router holds experts times width floats, 4 × 32 = 128, and its bias holds one value per
    // expert.
    EXPECT_EQ(w.moe[1].router.size(), 4u * 32u);
    EXPECT_EQ(w.moe[1].router_bias.size(), 4u);
    EXPECT_TRUE(w.moe[0].gate_exps_bias.empty());
    EXPECT_EQ(w.moe[0].down_exps.name, "blk.0.ffn_down_exps.weight");
    // Per-expert element counts are width times feed-forward width, 32 × 64 = 2048, for both the
    // gate/up and down matrices.
    EXPECT_EQ(w.moe[0].expert_gate_up_elems, 32u * 64u);
    EXPECT_EQ(w.moe[0].expert_down_elems, 32u * 64u);
    // Layer 0 has sinks: the statistics line follows "Ready.".
    ASSERT_EQ(m.load_output.rfind("Loading weights...\nReady.\nAttnSink L0  : min=", 0), 0u);
    EXPECT_EQ(m.load_output.back(), '\n');
}

TEST(LoadWeights, MissingTensorsAreFatalAndNameTheTensor) {
    struct Case {
        const char* name;
        std::function<void(TinyModelSpec&)> edit;
        std::string expected;
    };
    // Each case expects the loader to report only the first missing tensor in its lookup order:
    // all of layer 0 before layer 1, a fixed order within a layer (v before output), then the
    // embedding and output norm.
    const Case cases[] = {
        {"attn norm of layer 0", [](TinyModelSpec& s) { s.omit = {"blk.0.attn_norm.weight"}; },
         "tensor not found: blk.0.attn_norm.weight"},
        {"first missing in layer order",
         [](TinyModelSpec& s) { s.omit = {"blk.1.attn_q.weight", "blk.0.ffn_up.weight"}; },
         "tensor not found: blk.0.ffn_up.weight"},
        {"v before output", [](TinyModelSpec& s) { s.omit = {"blk.0.attn_output.weight", "blk.0.attn_v.weight"}; },
         "tensor not found: blk.0.attn_v.weight"},
        {"ffn norm without post-attention norm", [](TinyModelSpec& s) { s.omit = {"blk.1.ffn_norm.weight"}; },
         "tensor not found: blk.1.ffn_norm.weight"},
        {"embedding", [](TinyModelSpec& s) { s.omit = {"token_embd.weight"}; },
         "tensor not found: token_embd.weight"},
        {"output norm", [](TinyModelSpec& s) { s.omit = {"output_norm.weight"}; },
         "tensor not found: output_norm.weight"},
        {"router of layer 3",
         [](TinyModelSpec& s) {
             // Four expert layers with only layer 3's router removed show that every expert layer
             // is checked, not only the first.
             s.experts = 2;
             s.experts_used = 1;
             s.n_layer = 4;
             s.omit = {"blk.3.ffn_gate_inp.weight"};
         },
         "tensor not found: blk.3.ffn_gate_inp.weight"},
        {"expert down matrix",
         [](TinyModelSpec& s) {
             s.experts = 2;
             s.experts_used = 1;
             s.omit = {"blk.0.ffn_down_exps.weight"};
         },
         "tensor not found: blk.0.ffn_down_exps.weight"},
        {"no layers still needs the embedding",
         [](TinyModelSpec& s) {
             // Even with zero layers the embedding is looked up, so its absence is still fatal.
             s.n_layer = 0;
             s.omit = {"token_embd.weight"};
         },
         "tensor not found: token_embd.weight"},
    };
    for (const Case& c : cases) {
        TinyModelSpec s;
        c.edit(s);
        // Every case builds a fresh spec, so an edit never carries over to the next case.
        const auto [msg, out] = try_load(build_tiny_model(s));
        EXPECT_EQ(msg, c.expected) << c.name;
        EXPECT_EQ(out, "Loading weights...\n") << c.name;
    }
}

TEST(LoadWeights, MixtureOfExpertsNeverLooksUpDenseMatrices) {
    TinyModelSpec s;
    s.experts = 2;
    s.experts_used = 1;
    // Loading succeeds although no dense feed-forward matrix exists, so expert layers must skip
    // those lookups entirely.
    const LoadedModel m = load_tiny(s);  // the file has no blk.*.ffn_gate.weight at all
    EXPECT_EQ(m.w.moe.size(), 2u);
}

TEST(LoadWeights, NoLayers) {
    TinyModelSpec s;
    s.n_layer = 0;
    const LoadedModel m = load_tiny(s);
    EXPECT_TRUE(m.w.attn_norm.empty());
    EXPECT_EQ(m.w.token_embd.name, "token_embd.weight");
    EXPECT_EQ(m.load_output, "Loading weights...\nReady.\n");
    // The forward pass of such a model is the output layer over the embedding.
    KvCache c(0);
    EXPECT_EQ(forward_logits(3, 0, m.hp, m.w, c).size(), m.hp.vocab_size);
}

TEST(LoadWeights, UnsupportedTypeAndDataPastTheMap) {
    TinyModelSpec s;
    auto bytes = build_tiny_model(s);
    {
        auto file = parse_model_bytes(bytes);
        GgufWriter w;
        for (const auto& [k, v] : file->metadata) w.set(k, v);
        for (const auto& t : file->tensors) {
            const auto data = file->tensor_data(t);
            // Only this tensor is rewritten with type id 99; its bytes are copied unchanged, so
            // the type is the sole cause of the failure.
            if (t.name == "blk.0.attn_norm.weight")
                w.tensor(t.name, t.dims, 99, std::string(data.begin(), data.end()));
            else
                w.tensor(t.name, t.dims, t.ggml_type, std::string(data.begin(), data.end()));
        }
        const std::string b = w.bytes();
        // This plain type error carries no tensor name, unlike the matrix-type errors checked
        // further down.
        EXPECT_EQ(try_load({b.begin(), b.end()}).first, "unsupported ggml_type: 99");
    }
    {
        auto file = parse_model_bytes(bytes);
        GgufWriter w;
        for (const auto& [k, v] : file->metadata) w.set(k, v);
        for (const auto& t : file->tensors) {
            if (t.name == "output_norm.weight") {
                // Writes a record with no data behind it, placed at 1 << 24, beyond the bytes the
                // writer produces, so reading the output norm fails.
                w.tensor_record(t.name, t.dims, t.ggml_type, 1u << 24);
                continue;
            }
            const auto data = file->tensor_data(t);
            w.tensor(t.name, t.dims, t.ggml_type, std::string(data.begin(), data.end()));
        }
        const std::string b = w.bytes();
        const auto [msg, out] = try_load({b.begin(), b.end()});
        // Only "out of range" is matched, since the rest of the message is not fixed by this test.
        EXPECT_NE(msg.find("out of range"), std::string::npos) << msg;
    }
}

// The bytes of `spec`'s model with extra F32 vectors of `n` values appended.
std::vector<std::uint8_t> with_extra_tensors(const TinyModelSpec& spec, const std::vector<std::string>& names,
                                             std::uint64_t n = 32) {
    // Copies every key and tensor into a new writer, so the appended vectors follow all of the
    // model's own records in file order.
    auto file = parse_model_bytes(build_tiny_model(spec));
    GgufWriter w;
    for (const auto& [k, v] : file->metadata) w.set(k, v);
    for (const auto& t : file->tensors) {
        const auto data = file->tensor_data(t);
        w.tensor(t.name, t.dims, t.ggml_type, std::string(data.begin(), data.end()));
    }
    // The extra tensors are all-zero F32 vectors; only their names matter to the tests using them.
    const std::vector<float> v(n, 0.0f);
    for (const auto& name : names) w.tensor_f32(name, {n}, v);
    const std::string b = w.bytes();
    return {b.begin(), b.end()};
}

TEST(LoadWeights, LayerTensorsTheLoaderNeverReadsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(TinyModelSpec&)> edit;
        std::vector<std::string> extra;
        std::string expected;  // empty: loads
    };
    const auto moe = [](TinyModelSpec& s) {
        s.experts = 2;
        s.experts_used = 1;
    };
    // The prefix names the architecture from the file's metadata; the no-architecture case expects
    // "unknown" in its place.
    const std::string unused = "unsupported architecture llama: tensor ";
    // Only names of the form blk.<number>.<rest> are judged: a leading zero ("blk.01") does not
    // count as layer 1, and names not of that form load without complaint. A missing tensor is
    // reported before any unused one, and among unused ones the first in file order is named.
    const Case cases[] = {
        {"dense matrices in a mixture-of-experts model", moe, {"blk.1.ffn_gate.weight"},
         unused + "blk.1.ffn_gate.weight is not used by this engine"},
        {"expert matrices in a dense model", [](TinyModelSpec&) {}, {"blk.0.ffn_up_exps.weight"},
         unused + "blk.0.ffn_up_exps.weight is not used by this engine"},
        {"a layer number with a leading zero", [](TinyModelSpec&) {}, {"blk.01.attn_norm.weight"},
         unused + "blk.01.attn_norm.weight is not used by this engine"},
        {"the first in file order", [](TinyModelSpec&) {}, {"blk.1.b.weight", "blk.0.a.weight"},
         unused + "blk.1.b.weight is not used by this engine"},
        {"a missing tensor is named first", [](TinyModelSpec& s) { s.omit = {"blk.1.attn_v.weight"}; },
         {"blk.0.a.weight"}, "tensor not found: blk.1.attn_v.weight"},
        {"no architecture key", [](TinyModelSpec& s) { s.architecture = std::nullopt; }, {"blk.0.a.weight"},
         "unsupported architecture unknown: tensor blk.0.a.weight is not used by this engine"},
        {"not a layer name", [](TinyModelSpec&) {}, {"blk.weight", "blk.0", "blk.x.weight", "rope_freqs.weight"}, ""},
        {"every optional tensor of a dense layer",
         [](TinyModelSpec& s) {
             s.qkv_bias = s.output_bias = s.sinks = true;
             s.q_norm = s.k_norm = QkNormKind::PerHead;
         },
         {}, ""},
        {"every optional tensor of an expert layer",
         [&](TinyModelSpec& s) {
             moe(s);
             s.router_bias = s.expert_biases = s.post_attention_norm = true;
         },
         {}, ""},
    };
    for (const Case& c : cases) {
        TinyModelSpec s;
        c.edit(s);
        const auto [msg, out] = try_load(with_extra_tensors(s, c.extra));
        EXPECT_EQ(msg, c.expected.empty() ? "<no fatal stop>" : c.expected) << c.name;
        // Only the failing cases check the printed output; successful loads print "Ready." and
        // possibly a sink line.
        if (!c.expected.empty()) {
            EXPECT_EQ(out, "Loading weights...\n") << c.name;
        }
    }
}

TEST(LoadWeights, MatrixTypesTheProductsLackAreRefused) {
    struct Case {
        const char* name;
        std::function<void(TinyModelSpec&)> edit;
        // A type changed here keeps the original bytes, so only the declared type id differs.
        std::map<std::string, GgmlType> retype;  // the builder has no blocks for these ids
        std::string expected;
    };
    const auto moe = [](TinyModelSpec& s) {
        s.experts = 2;
        s.experts_used = 1;
    };
    const auto dense = [](TinyModelSpec&) {};
    const Case cases[] = {
        {"attention matrix", dense, {{"blk.1.attn_output.weight", 3}},
         "unsupported ggml_type: 3 (tensor blk.1.attn_output.weight)"},
        {"layer order before the embedding", dense, {{"token_embd.weight", 2}, {"blk.1.ffn_gate.weight", 2}},
         "unsupported ggml_type: 2 (tensor blk.1.ffn_gate.weight)"},
        {"expert matrix", moe, {{"blk.0.ffn_down_exps.weight", 3}},
         "unsupported ggml_type: 3 (tensor blk.0.ffn_down_exps.weight)"},
        {"tied output", [](TinyModelSpec& s) { s.tied_output = true; }, {{"token_embd.weight", 3}},
         "unsupported ggml_type: 3 (tensor token_embd.weight)"},
        {"output", dense, {{"output.weight", 99}}, "unsupported ggml_type: 99 (tensor output.weight)"},
    };
    for (const Case& c : cases) {
        TinyModelSpec s;
        c.edit(s);
        auto file = parse_model_bytes(build_tiny_model(s));
        GgufWriter w;
        for (const auto& [k, v] : file->metadata) w.set(k, v);
        for (const auto& t : file->tensors) {
            const auto data = file->tensor_data(t);
            // Tensors not listed in retype keep their own type.
            const auto over = c.retype.find(t.name);
            w.tensor(t.name, t.dims, over == c.retype.end() ? t.ggml_type : over->second,
                     std::string(data.begin(), data.end()));
        }
        const std::string b = w.bytes();
        const auto [msg, out] = try_load({b.begin(), b.end()});
        EXPECT_EQ(msg, c.expected) << c.name;
        EXPECT_EQ(out, "Loading weights...\n") << c.name;
    }
}

TEST(LoadWeights, DuplicateTensorNamesUseTheLaterRecord) {
    TinyModelSpec s;
    auto file = parse_model_bytes(build_tiny_model(s));
    GgufWriter w;
    for (const auto& [k, v] : file->metadata) w.set(k, v);
    for (const auto& t : file->tensors) {
        const auto data = file->tensor_data(t);
        w.tensor(t.name, t.dims, t.ggml_type, std::string(data.begin(), data.end()));
    }
    const std::vector<float> later(32, 3.0f);
    // A second output_norm record is appended after the original; the loaded table must hold these
    // 3s, so the later record replaces the earlier one in the index.
    w.tensor_f32("output_norm.weight", {32}, later);
    const std::string b = w.bytes();
    const LoadedModel m = load_model_bytes({b.begin(), b.end()});
    EXPECT_EQ(m.w.output_norm, later);
}

TEST(AttnSinkLine, StatisticsOfLayerZero) {
    // Mean is (0.5 − 1.25 + 2) / 3 = 1.25 / 3 ≈ 0.4167, printed as 0.417; values use three
    // decimals.
    EXPECT_EQ(attn_sink_line({0.5f, -1.25f, 2.0f}), "AttnSink L0  : min=-1.250 max=2.000 mean=0.417");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN is left out of min and max, which both come from the single finite value 1, but it turns
    // the mean into NaN.
    EXPECT_EQ(attn_sink_line({nan, 1.0f}), "AttnSink L0  : min=1.000 max=1.000 mean=NaN");
    // With only NaN, min and max keep their starting values inf and -inf.
    EXPECT_EQ(attn_sink_line({nan}), "AttnSink L0  : min=inf max=-inf mean=NaN");
    EXPECT_EQ(attn_sink_line({-1.5f}), "AttnSink L0  : min=-1.500 max=-1.500 mean=-1.500");
}

TEST(AttnSinkLine, PrintedOnlyForLayerZeroSinks) {
    TinyModelSpec s;
    s.sinks = true;
    // Layer 1 still gets its sinks, yet no line is printed, so the line depends on layer 0's sinks
    // alone.
    s.omit = {"blk.0.attn_sinks.weight"};
    const LoadedModel m = load_tiny(s);
    EXPECT_EQ(m.load_output, "Loading weights...\nReady.\n");
    EXPECT_FALSE(m.w.attn_sinks[1].empty());

    // Fixed sinks 0.5, -1.25, 2 (three heads) in layer 0.
    TinyModelSpec t;
    t.n_head = 2;
    t.n_head_kv = 1;
    auto file = parse_model_bytes(build_tiny_model(t));
    GgufWriter w;
    for (const auto& [k, v] : file->metadata) w.set(k, v);
    for (const auto& ti : file->tensors) {
        const auto data = file->tensor_data(ti);
        w.tensor(ti.name, ti.dims, ti.ggml_type, std::string(data.begin(), data.end()));
    }
    const std::vector<float> sinks = {0.5f, -1.25f, 2.0f};
    // The spec has no sinks flag, so this appended tensor is the only sink tensor in the file.
    w.tensor_f32("blk.0.attn_sinks.weight", {3}, sinks);
    const std::string b = w.bytes();
    const LoadedModel m2 = load_model_bytes({b.begin(), b.end()});
    // The printed line matches attn_sink_line on the same three values, followed by a newline.
    EXPECT_EQ(m2.load_output, "Loading weights...\nReady.\nAttnSink L0  : min=-1.250 max=2.000 mean=0.417\n");
}

// ---- GGUF weight views ----

std::shared_ptr<const GgufFile> views_file() {
    GgufWriter w;
    w.tensor_f32("a.q.weight", {2, 2}, std::vector<float>{1, 2, 3, 4});
    // Two 2×2 weights and a bias sized for neither give load_linear inputs whose shapes it does
    // not compare.
    w.tensor_f32("a.q.bias", {3}, std::vector<float>{5, 6, 7});  // length need not match
    w.tensor_f32("a.k.weight", {2, 2}, std::vector<float>{0, 0, 0, 0});
    w.tensor_f32("dup", {1}, std::vector<float>{1});
    // The duplicate "dup" record comes later, so lookups must return {8, 9}.
    w.tensor_f32("dup", {2}, std::vector<float>{8, 9});
    // A scalar stored as F16 checks that a record with no dims counts as one element and converts
    // back to F32.
    w.tensor_f32("scalar", {}, std::vector<float>{42}, ggml::F16);
    const std::string b = w.bytes();
    return parse_model_bytes({b.begin(), b.end()});
}

TEST(WeightViews, IndexFindAndBytes) {
    const auto file = views_file();
    const GgufTensorIndex index = build_tensor_index(*file);
    // Six records collapse to five entries because both "dup" records share one key.
    EXPECT_EQ(index.size(), 5u);
    auto dup = find_tensor(index, "dup");
    ASSERT_TRUE(dup.has_value());
    EXPECT_EQ(tensor_f32(*file, **dup), (std::vector<float>{8, 9}));
    auto missing = find_tensor(index, "nope.weight");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "missing tensor nope.weight");
    auto scalar = find_tensor(index, "scalar");
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(tensor_bytes(*file, **scalar).size(), 2u);  // no dims: one element
    EXPECT_EQ(tensor_f32(*file, **scalar), (std::vector<float>{42}));

    // A file with no tensors gives an empty index, and any lookup fails with the same "missing
    // tensor" message.
    GgufWriter empty;
    const std::string eb = empty.bytes();
    const auto none = parse_model_bytes({eb.begin(), eb.end()});
    EXPECT_EQ(find_tensor(build_tensor_index(*none), "x").error().message(), "missing tensor x");
}

TEST(WeightViews, LinearAndAttention) {
    const auto file = views_file();
    const GgufTensorIndex index = build_tensor_index(*file);
    // The last two arguments set the feature counts: out_features is 7 here although the weight is
    // 2×2, and the three-value bias is kept as stored.
    auto q = load_linear(index, *file, "a.q", 2, 7);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->weight->name, "a.q.weight");
    ASSERT_TRUE(q->bias.has_value());
    EXPECT_EQ(*q->bias, (std::vector<float>{5, 6, 7}));
    EXPECT_EQ(q->out_features, 7u);
    auto k = load_linear(index, *file, "a.k", 2, 2);
    ASSERT_TRUE(k.has_value());
    EXPECT_FALSE(k->bias.has_value());
    // A missing weight is reported by its full ".weight" name, while a missing bias only leaves
    // bias empty.
    EXPECT_EQ(load_linear(index, *file, "a.v", 2, 2).error().message(), "missing tensor a.v.weight");

    // q loads, then the key projection is missing: that name, nothing partial.
    GgufWriter w;
    // The file has only the query weight, so load_attention returns the key's error and no partial
    // result.
    w.tensor_f32("blk.self_attn.q.weight", {1}, std::vector<float>{1});
    const std::string b = w.bytes();
    const auto f2 = parse_model_bytes({b.begin(), b.end()});
    auto att = load_attention(build_tensor_index(*f2), *f2, "blk", "self_attn", 1);
    ASSERT_FALSE(att.has_value());
    EXPECT_EQ(att.error().message(), "missing tensor blk.self_attn.k.weight");

    GgufWriter full;
    for (const char* p : {"q", "k", "v", "o"})
        full.tensor_f32(std::string("b.att.") + p + ".weight", {2, 2}, std::vector<float>{1, 0, 0, 1});
    // Both norm vectors are required: the next file, which has the four projections but no norms,
    // fails on norm_q.
    full.tensor_f32("b.att.norm_q.weight", {2}, std::vector<float>{1, 2});
    full.tensor_f32("b.att.norm_k.weight", {2}, std::vector<float>{3, 4});
    const std::string fb = full.bytes();
    const auto f3 = parse_model_bytes({fb.begin(), fb.end()});
    auto ok = load_attention(build_tensor_index(*f3), *f3, "b", "att", 2);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->o.weight->name, "b.att.o.weight");
    // in_features comes from the argument 2 passed to load_attention, not from reading the
    // weight's dims.
    EXPECT_EQ(ok->v.in_features, 2u);
    EXPECT_EQ(ok->norm_k, (std::vector<float>{3, 4}));
    GgufWriter nonorm;
    for (const char* p : {"q", "k", "v", "o"})
        nonorm.tensor_f32(std::string("b.att.") + p + ".weight", {1}, std::vector<float>{1});
    const std::string nb = nonorm.bytes();
    const auto f4 = parse_model_bytes({nb.begin(), nb.end()});
    EXPECT_EQ(load_attention(build_tensor_index(*f4), *f4, "b", "att", 1).error().message(),
              "missing tensor b.att.norm_q.weight");
}

TEST(WeightViews, RangePastTheMapIsFatal) {
    GgufWriter w;
    // Four F32 elements declared at 1 << 20, with no data written for them, reach past the file's
    // bytes.
    w.tensor_record("far", {4}, ggml::F32, 1u << 20);
    const std::string b = w.bytes();
    const auto file = parse_model_bytes({b.begin(), b.end()});
    const GgufTensorIndex index = build_tensor_index(*file);
    // Unlike find_tensor's returned errors, an out-of-range read throws FatalStop.
    EXPECT_THROW(tensor_bytes(*file, *index.find("far")), FatalStop);
}

}  // namespace
}  // namespace velmor::test
