/*
 * Builds and loads tiny GGUF models from bytes for the forward-pass tests, and lists the model
 * variants those tests run over. It produces reference logits by writing each tensor as raw
 * float32 with a JSON manifest, running a Python script on the directory and reading its logits
 * back. load_tiny chains build_tiny_model, parsing, read_model_hparams and load_model_weights,
 * keeping the parsed file in a shared pointer beside the weights. compare and same_bits give the
 * two checks the tests use: a largest absolute difference, and exact bit identity.
 */
#include "forward_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/mapped_file.h"
#include "formats/weight_views.h"
#include "tensor/weight_views_load.h"
#include "support/process.h"

namespace velmor::test {

// A parse failure becomes std::runtime_error rather than FatalStop, carrying the parser's
// long-form message.
std::shared_ptr<const GgufFile> parse_model_bytes(const std::vector<std::uint8_t>& bytes) {
    auto parsed = parse_gguf(MappedFile::from_bytes(bytes));
    if (!parsed) throw std::runtime_error("fixture does not parse: " + parsed.error().long_form());
    return std::make_shared<const GgufFile>(std::move(*parsed));
}

LoadedModel load_model_bytes(const std::vector<std::uint8_t>& bytes) {
    LoadedModel m;
    m.file = parse_model_bytes(bytes);
    // The hparams are read before loading because load_model_weights takes them. It also receives
    // the shared file pointer itself, not a reference to the file.
    m.hp = read_model_hparams(*m.file);
    std::ostringstream out;
    // Whatever loading prints goes into a string stream and is kept in load_output, so tests can
    // inspect it without touching stdout.
    m.w = load_model_weights(m.file, m.hp, out);
    m.load_output = out.str();
    return m;
}

LoadedModel load_tiny(const TinyModelSpec& spec) { return load_model_bytes(build_tiny_model(spec)); }

// Only the name is written, which keeps parameter output short and readable.
void PrintTo(const ModelVariant& v, std::ostream* os) { *os << v.name; }

namespace {

// Each block starts from a default TinyModelSpec and changes only the fields that steer one path,
// with its own seed so the random weights differ. The name becomes the gtest parameter name, so it
// must stay letters, digits and underscores.
std::vector<ModelVariant> build_variants() {
    std::vector<ModelVariant> c;
    c.push_back({"llama_norm_gqa", TinyModelSpec{}});
    {
        TinyModelSpec s;
        s.architecture = "qwen2";  // NEOX: rotate halves
        s.qkv_bias = true;
        s.q_norm = QkNormKind::PerHead;
        s.k_norm = QkNormKind::PerHead;
        s.seed = 2;
        c.push_back({"neox_bias_per_head_norm", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "qwen3";
        s.head_dim = 16;  // q_dim 64 wider than the embedding
        s.q_norm = QkNormKind::Whole;
        s.k_norm = QkNormKind::Whole;
        s.seed = 3;
        c.push_back({"whole_vector_norm_wide_heads", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 48;
        s.n_head = 6;
        s.n_head_kv = 4;  // kv heads 0,0,1,2,2,3
        s.seed = 4;
        c.push_back({"uneven_gqa", s});
    }
    {
        TinyModelSpec s;
        s.rope_scale = 4.0f;
        s.rope_orig_ctx = 16;
        s.rope_theta = 500000.0f;
        s.seed = 5;
        c.push_back({"yarn", s});
    }
    {
        TinyModelSpec s;
        s.tied_output = true;
        s.post_attention_norm = true;
        s.output_bias = true;
        s.architecture.reset();  // no architecture key: llama prefix, NORM
        s.seed = 6;
        c.push_back({"tied_post_norm_output_bias", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";
        s.sinks = true;
        s.sliding_window = 3;
        s.n_layer = 3;
        s.experts = 4;
        s.experts_used = 2;
        s.router_bias = true;
        s.expert_biases = true;
        s.qkv_bias = true;
        s.output_bias = true;
        s.seed = 7;
        c.push_back({"gpt_oss_sinks_window_moe", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";  // dense: plain SiLU, windowed even layers
        s.sliding_window = 2;
        s.sinks = true;
        s.seed = 13;
        c.push_back({"gpt_oss_dense_silu", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "olmoe";  // routing weights from the full softmax
        s.experts = 6;
        s.experts_used = 3;
        s.q_norm = QkNormKind::Whole;
        s.k_norm = QkNormKind::Whole;
        s.seed = 8;
        c.push_back({"olmoe_full_softmax", s});
    }
    {
        TinyModelSpec s;
        s.experts = 5;
        s.experts_used = 2;
        s.expert_weights_norm = true;
        s.seed = 9;
        c.push_back({"moe_chosen_softmax", s});
    }
    {
        TinyModelSpec s;
        s.experts = 6;
        s.experts_used = 4;  // the fused four-expert path
        s.expert_biases = true;
        s.seed = 17;
        c.push_back({"moe_four_fused", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";
        s.experts = 5;
        s.experts_used = 4;  // one launch per product for Q5_1 experts
        s.expert_biases = true;
        s.ffn_type = ggml::Q5_1;
        s.seed = 18;
        c.push_back({"moe_four_fused_q5_1_gpt_oss", s});
    }
    {
        TinyModelSpec s;
        s.experts = 8;
        s.experts_used = 8;
        s.expert_weights_norm = false;
        s.seed = 19;
        c.push_back({"moe_all_eight", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 256;
        s.n_head = 4;
        s.n_head_kv = 2;
        s.n_ff = 256;
        s.vocab = 40;
        s.attn_type = ggml::Q8_0;
        s.ffn_type = ggml::Q4_K;
        s.embd_type = ggml::Q6_K;
        s.output_type = ggml::Q5_K;
        // These overrides give single named tensors a type other than their group's, so one layer
        // mixes several quantisation formats.
        s.type_overrides = {{"blk.0.attn_k.weight", ggml::Q5_1},
                            {"blk.0.attn_v.weight", ggml::IQ4_NL},
                            {"blk.1.attn_output.weight", ggml::Q5_0},
                            {"blk.1.ffn_down.weight", ggml::Q6_K},
                            {"blk.1.ffn_up.weight", ggml::Q2_K}};
        s.seed = 10;
        c.push_back({"quantised_k_and_legacy", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 256;
        s.n_head = 2;
        s.n_head_kv = 1;
        s.n_ff = 256;
        s.vocab = 36;
        s.attn_type = ggml::F16;
        s.ffn_type = ggml::BF16;
        s.embd_type = ggml::IQ3_S;
        s.output_type = ggml::IQ2_XXS;
        s.type_overrides = {{"blk.0.ffn_gate.weight", ggml::IQ2_XS},
                            {"blk.0.ffn_up.weight", ggml::IQ2_S},
                            {"blk.1.attn_q.weight", ggml::Q4_K}};
        s.seed = 11;
        c.push_back({"half_and_iquants", s});
    }
    {
        TinyModelSpec s;
        s.n_embd = 256;
        s.n_head = 4;
        s.n_head_kv = 4;
        s.n_ff = 256;
        s.vocab = 32;
        s.experts = 3;
        s.experts_used = 2;
        s.ffn_type = ggml::Q4_K;
        s.attn_type = ggml::Q6_K;
        s.seed = 12;
        c.push_back({"quantised_moe", s});
    }
    {
        TinyModelSpec s;
        s.architecture = "gpt-oss";  // expert gates and up values beyond +-7
        s.experts = 4;
        s.experts_used = 2;
        s.expert_biases = true;
        s.ffn_gate_up_scale = 6.0f;
        s.seed = 14;
        c.push_back({"gpt_oss_clamped_experts", s});
    }
    {
        TinyModelSpec s;
        s.norm_eps = 0.5f;  // large enough that where it enters each norm shows
        s.q_norm = QkNormKind::PerHead;
        s.k_norm = QkNormKind::Whole;
        s.seed = 15;
        c.push_back({"large_norm_eps", s});
    }
    {
        TinyModelSpec s;
        s.n_head = 2;
        s.n_head_kv = 1;  // head_dim 16: eight frequencies
        s.rope_scale = 8.0f;
        s.rope_orig_ctx = 4096;  // ramp clamped to 1 at high and 0 at low frequencies
        s.seed = 16;
        c.push_back({"yarn_long_original_context", s});
    }
    return c;
}

}  // namespace

// The static vector is built once, on the first call, even with concurrent callers. Every caller,
// ValuesIn included, shares that one vector.
const std::vector<ModelVariant>& model_variants() {
    static const std::vector<ModelVariant> variants = build_variants();
    return variants;
}

namespace {

// Float hparams go into the manifest as raw 32-bit patterns, so the reference reads the exact
// value rather than a rounded decimal.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Writes the floats in host byte order with no header; the reader learns the count from the shape
// in the manifest.
void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

}  // namespace

std::vector<std::vector<float>> reference_logits(const LoadedModel& m, const std::vector<std::uint64_t>& tokens) {
    TempDir dir;
    const ModelHparams& hp = m.hp;
    std::ostringstream js;
    // The manifest is hand-built JSON: hparams first, then the token ids, then one entry per
    // tensor giving its .bin file and shape.
    js << "{\"hp\": {"
       << "\"vocab_size\": " << hp.vocab_size << ", \"embedding_length\": " << hp.embedding_length
       << ", \"head_count\": " << hp.head_count << ", \"head_count_kv\": " << hp.head_count_kv
       << ", \"block_count\": " << hp.block_count << ", \"feed_forward_length\": " << hp.feed_forward_length
       << ", \"head_dim\": " << hp.head_dim << ", \"expert_count\": " << hp.expert_count
       << ", \"expert_used_count\": " << hp.expert_used_count << ", \"rope_orig_ctx\": " << hp.rope_orig_ctx
       << ", \"sliding_window\": " << hp.sliding_window << ", \"norm_eps_bits\": " << bits(hp.norm_eps)
       << ", \"rope_theta_bits\": " << bits(hp.rope_theta)
       << ", \"rope_scaling_factor_bits\": " << bits(hp.rope_scaling_factor)
       << ", \"expert_weights_norm\": " << (hp.expert_weights_norm ? "true" : "false")
       << ", \"gpt_oss\": " << (hp.gpt_oss ? "true" : "false")
       << ", \"rope_neox\": " << (hp.rope_neox ? "true" : "false") << "}, \"tokens\": [";
    for (std::size_t i = 0; i < tokens.size(); ++i) js << (i ? ", " : "") << tokens[i];
    js << "], \"tensors\": {";
    // Later duplicates replace earlier ones, as in the engine's name index.
    const GgufTensorIndex index = build_tensor_index(*m.file);
    // count decides where commas go, because skipped duplicates leave gaps in i and cannot drive
    // the separators.
    int count = 0;
    for (std::size_t i = 0; i < m.file->tensors.size(); ++i) {
        const TensorInfo& t = m.file->tensors[i];
        // A tensor is kept only if the index maps its name to this very entry, which is the last
        // of any duplicates. File names use the position i, so they stay distinct even when names
        // repeat.
        if (index.find(t.name) != &t) continue;
        const std::string fname = "t" + std::to_string(i) + ".bin";
        // tensor_f32 is applied to every kept tensor whatever its stored type, so the script sees
        // plain floats.
        write_f32(dir / fname, tensor_f32(*m.file, t));
        js << (count++ ? ", " : "") << "\"" << t.name << "\": {\"file\": \"" << fname << "\", \"shape\": [";
        for (std::size_t d = 0; d < t.dims.size(); ++d) js << (d ? ", " : "") << t.dims[d];
        js << "]}";
    }
    js << "}}";
    write_file(dir / "manifest.json", js.str());
    const auto script = source_dir() / "tests" / "llm" / "reference_forward.py";
    // The script gets the directory as its argument and must leave logits.bin there. A nonzero
    // exit becomes runtime_error carrying the captured error text.
    const RunResult r = run_python({script.string(), dir.path().string()});
    if (r.status != 0) throw std::runtime_error("reference_forward.py failed: " + r.err);
    const std::string raw = read_file(dir / "logits.bin");
    const std::size_t per = hp.vocab_size;
    // The file must hold exactly tokens × vocab_size floats, one row per position. For example, 7
    // tokens and a vocabulary of 32 need 7 · 32 · 4 = 896 bytes.
    if (raw.size() != tokens.size() * per * sizeof(float)) throw std::runtime_error("reference logits: bad size");
    std::vector<std::vector<float>> out(tokens.size(), std::vector<float>(per));
    for (std::size_t t = 0; t < tokens.size(); ++t)
        std::memcpy(out[t].data(), raw.data() + t * per * sizeof(float), per * sizeof(float));
    return out;
}

Diff compare(const std::vector<float>& a, const std::vector<float>& b) {
    Diff d;
    // Vectors of different sizes count as an infinite difference, so any tolerance check fails.
    if (a.size() != b.size()) {
        d.max_abs = INFINITY;
        return d;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are taken in double precision. max_ref is the largest reference magnitude,
        // which callers use to scale their tolerance, as in 2e-3 · max(1, max_ref).
        d.max_abs = std::max(d.max_abs, std::fabs(static_cast<double>(a[i]) - b[i]));
        d.max_ref = std::max(d.max_ref, std::fabs(static_cast<double>(b[i])));
    }
    if (std::isnan(d.max_abs)) d.max_abs = INFINITY;
    // A NaN on one side only makes the difference infinite. std::max passes over a NaN difference,
    // so NaNs at the same index on both sides count as agreeing.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::isnan(a[i]) != std::isnan(b[i])) d.max_abs = INFINITY;
    return d;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Raw bytes are compared, so -0.0 and +0.0 differ. The empty case skips memcmp on data
    // pointers that may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Only FatalStop is caught; any other exception reaches the caller, and a normal return gives the
// marker text.
std::string fatal_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const FatalStop& e) {
        return e.what();
    }
    return "<no fatal stop>";
}

}  // namespace velmor::test
