// Models the generating modes cannot answer from are refused while loading,
// before "Ready." and before the server listens: a matrix whose type the
// products cannot decode, and layer tensors of an architecture the engine does
// not implement. The inspection modes still read such files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/gguf.h"
#include "support/gguf_writer.h"
#include "support/http_client.h"
#include "support/model_builder.h"
#include "support/process.h"

namespace velmor::test {
namespace {

MarkovModelSpec base_spec(const std::string& architecture) {
    MarkovModelSpec s;
    s.architecture = architecture;
    s.n_layer = 2;
    s.tokens = {"<unk>", "<s>", "</s>", "a", "b"};
    s.next = {3, 3, 3, 4, 2};
    s.eos_id = 2;
    return s;
}

// Copies every metadata pair and tensor of `spec`'s model, letting `edit`
// change a tensor's type or add tensors after the copy.
struct EditedModel {
    TempDir dir;
    std::string path = (dir / "model.gguf").string();

    EditedModel(const MarkovModelSpec& spec, const std::function<GgmlType(const TensorInfo&)>& type_of,
                const std::function<void(GgufWriter&)>& extra = {}) {
        const std::string base = (dir / "base.gguf").string();
        write_markov_model(base, spec);
        auto file = open_gguf(base);
        if (!file) throw std::runtime_error(file.error().long_form());
        GgufWriter w;
        for (const auto& [k, v] : file->metadata) w.set(k, v);
        for (const TensorInfo& t : file->tensors) {
            const auto data = file->tensor_data(t);
            w.tensor(t.name, t.dims, type_of(t), std::string(data.begin(), data.end()));
        }
        if (extra) extra(w);
        w.write(path);
    }
    RunResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), path);
        return run_velmor(args);
    }
};

GgmlType keep(const TensorInfo& t) { return t.ggml_type; }

std::function<GgmlType(const TensorInfo&)> retype(const std::string& name, GgmlType type) {
    return [name, type](const TensorInfo& t) { return t.name == name ? type : t.ggml_type; };
}

std::function<void(GgufWriter&)> add_vector(const std::string& name) {
    return [name](GgufWriter& w) {
        const std::vector<float> v(5, 1.0f);
        w.tensor_f32(name, {5}, v);
    };
}

// The run stopped after "Loading weights..." with exactly this fatal message.
void expect_refused_at_load(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 101) << r.out << r.err;
    const std::string loading = "Loading weights...\n";
    ASSERT_GE(r.out.size(), loading.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - loading.size()), loading) << r.out;
    EXPECT_EQ(r.out.find("Ready."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting server"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("velmor: fatal: " + message, 0), 0u) << r.err;
}

void expect_inspection_works(const EditedModel& m, const std::string& listed) {
    const RunResult list = m.run({"--list-tensors"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(listed), std::string::npos) << list.out;
    const RunResult tok = m.run({"--tokenize", "ab"});
    EXPECT_EQ(tok.status, 0) << tok.err;
    EXPECT_EQ(tok.out.find("Loading weights"), std::string::npos) << tok.out;
}

TEST(RefusedModels, UnsupportedMatrixTypeStopsBeforeReady) {
    struct Case {
        const char* tensor;
        GgmlType type;
    };
    // Q4_1 (3) and Q4_0 (2) are common published types the products lack; the
    // embedding is read by the forward pass as well.
    const Case cases[] = {{"blk.1.ffn_down.weight", 3}, {"blk.0.attn_k.weight", 2}, {"output.weight", 3},
                          {"token_embd.weight", 3}};
    for (const Case& c : cases) {
        EditedModel m(base_spec("llama"), retype(c.tensor, c.type));
        expect_refused_at_load(m.run({"hello", "4"}), "unsupported ggml_type: " + std::to_string(c.type) +
                                                          " (tensor " + c.tensor + ")");
    }
    EditedModel m(base_spec("llama"), retype("blk.1.ffn_down.weight", 3));
    expect_refused_at_load(m.run({"--server", "0"}),
                           "unsupported ggml_type: 3 (tensor blk.1.ffn_down.weight)");
    expect_inspection_works(m, "blk.1.ffn_down.weight");
}

TEST(RefusedModels, UnknownLayerTensorsRefuseTheArchitecture) {
    struct Case {
        const char* architecture;
        const char* extra;  // an added tensor
    };
    const Case cases[] = {
        {"gemma3", "blk.0.post_ffw_norm.weight"},       // another family's extra norm
        {"qwen2moe", "blk.1.ffn_up_shexp.weight"},      // shared experts
        {"llama", "blk.2.attn_norm.weight"},            // a layer past block_count
        {"llama", "blk.0.ffn_gate_inp.weight"},         // a router in a dense model
        {"llama", "blk.1.ffn_up.bias"},                 // a bias the engine never adds
    };
    for (const Case& c : cases) {
        EditedModel m(base_spec(c.architecture), keep, add_vector(c.extra));
        expect_refused_at_load(m.run({"hello", "4"}), std::string("unsupported architecture ") + c.architecture +
                                                          ": tensor " + c.extra + " is not used by this engine");
    }
    EditedModel m(base_spec("gemma3"), keep, add_vector("blk.0.post_ffw_norm.weight"));
    expect_refused_at_load(m.run({"--server", "0"}),
                           "unsupported architecture gemma3: tensor blk.0.post_ffw_norm.weight is not used by this engine");
    expect_inspection_works(m, "blk.0.post_ffw_norm.weight");
}

TEST(RefusedModels, TensorsOutsideTheLayersAndOptionalLayerTensorsStillAnswer) {
    // Tensors outside "blk.{n}." are not judged; the optional per-layer
    // tensors of the implemented families are the engine's own.
    EditedModel m(base_spec("llama"), keep, [](GgufWriter& w) {
        const std::vector<float> v(5, 0.0f);
        const std::vector<float> one(5, 1.0f);
        w.tensor_f32("rope_freqs.weight", {5}, one);
        w.tensor_f32("blk.extra.weight", {5}, v);
        w.tensor_f32("blk.0.attn_output.bias", {5}, v);
    });
    const RunResult r = m.run({"hello", "2", "--nosys"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Ready.\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velmor::test
