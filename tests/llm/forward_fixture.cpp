#include "forward_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/mapped_file.h"
#include "formats/weight_views.h"
#include "tensor/weight_views_load.h"
#include "support/process.h"

namespace velmor::test {

std::shared_ptr<const GgufFile> parse_model_bytes(const std::vector<std::uint8_t>& bytes) {
    auto parsed = parse_gguf(MappedFile::from_bytes(bytes));
    if (!parsed) throw std::runtime_error("fixture does not parse: " + parsed.error().long_form());
    return std::make_shared<const GgufFile>(std::move(*parsed));
}

LoadedModel load_model_bytes(const std::vector<std::uint8_t>& bytes) {
    LoadedModel m;
    m.file = parse_model_bytes(bytes);
    m.hp = read_model_hparams(*m.file);
    std::ostringstream out;
    m.w = load_model_weights(m.file, m.hp, out);
    m.load_output = out.str();
    return m;
}

LoadedModel load_tiny(const TinyModelSpec& spec) { return load_model_bytes(build_tiny_model(spec)); }

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

}  // namespace

std::vector<std::vector<float>> reference_logits(const LoadedModel& m, const std::vector<std::uint64_t>& tokens) {
    TempDir dir;
    const ModelHparams& hp = m.hp;
    std::ostringstream js;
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
    int count = 0;
    for (std::size_t i = 0; i < m.file->tensors.size(); ++i) {
        const TensorInfo& t = m.file->tensors[i];
        if (index.find(t.name) != &t) continue;
        const std::string fname = "t" + std::to_string(i) + ".bin";
        write_f32(dir / fname, tensor_f32(*m.file, t));
        js << (count++ ? ", " : "") << "\"" << t.name << "\": {\"file\": \"" << fname << "\", \"shape\": [";
        for (std::size_t d = 0; d < t.dims.size(); ++d) js << (d ? ", " : "") << t.dims[d];
        js << "]}";
    }
    js << "}}";
    write_file(dir / "manifest.json", js.str());
    const auto script = source_dir() / "tests" / "llm" / "reference_forward.py";
    const RunResult r = run_python({script.string(), dir.path().string()});
    if (r.status != 0) throw std::runtime_error("reference_forward.py failed: " + r.err);
    const std::string raw = read_file(dir / "logits.bin");
    const std::size_t per = hp.vocab_size;
    if (raw.size() != tokens.size() * per * sizeof(float)) throw std::runtime_error("reference logits: bad size");
    std::vector<std::vector<float>> out(tokens.size(), std::vector<float>(per));
    for (std::size_t t = 0; t < tokens.size(); ++t)
        std::memcpy(out[t].data(), raw.data() + t * per * sizeof(float), per * sizeof(float));
    return out;
}

Diff compare(const std::vector<float>& a, const std::vector<float>& b) {
    Diff d;
    if (a.size() != b.size()) {
        d.max_abs = INFINITY;
        return d;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        d.max_abs = std::max(d.max_abs, std::fabs(static_cast<double>(a[i]) - b[i]));
        d.max_ref = std::max(d.max_ref, std::fabs(static_cast<double>(b[i])));
    }
    if (std::isnan(d.max_abs)) d.max_abs = INFINITY;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::isnan(a[i]) != std::isnan(b[i])) d.max_abs = INFINITY;
    return d;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace velmor::test
