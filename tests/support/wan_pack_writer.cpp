/*
 * Builds the three files of a Wan pack for tests, plus its manifest. The DiT GGUF holds one float
 * per tensor. The umt5 encoder GGUF has config keys, a small vocabulary, and seeded random weights
 * whose values are kept for comparison. The VAE is SafeTensors with constant tensors.
 * default_wan_pack_files produces the byte images, wan_manifest_for describes them with sizes and
 * SHA-256 digests, and write_wan_pack writes them and pack.json into a directory. Tests can omit
 * tensors, change the bytes or pass their own manifest to reach the validation paths.
 */
#include "support/wan_pack_writer.h"

#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/half.h"
#include "support/process.h"

namespace velmor::test {

namespace {

// Prefix of every DiT tensor name.
const std::string kDit = "model.diffusion_model";
// Written as backendCommit in every manifest that wan_manifest_for builds.
const std::string kCommit = "3f6c1e0a9b82d4c75e1f0a6b39d28c4e7a51b9d0";

void add_linear(std::vector<std::string>& names, const std::string& prefix) { names.push_back(prefix + ".weight"); }

void add_attention(std::vector<std::string>& names, const std::string& block, const std::string& name) {
    // Each attention adds six names: four projection weights, then the q and k norm weights.
    for (const char* p : {".q", ".k", ".v", ".o"}) add_linear(names, block + "." + name + p);
    names.push_back(block + "." + name + ".norm_q.weight");
    names.push_back(block + "." + name + ".norm_k.weight");
}

// Matched by name suffix only; wan_dit_writer uses it to decide which weights get a bias.
bool is_linear_weight(const std::string& name) {
    // The linears of the graph: attention projections, ffn, embeddings, head.
    for (const char* suffix : {".q.weight", ".k.weight", ".v.weight", ".o.weight", ".ffn.0.weight", ".ffn.2.weight",
                               ".text_embedding.0.weight", ".text_embedding.2.weight", ".time_embedding.0.weight",
                               ".time_embedding.2.weight", ".time_projection.1.weight", ".head.head.weight"}) {
        const std::string s(suffix);
        if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
}

// Rounds a value through its storage type, so the kept value equals what a reader decodes from the
// file; any other type passes through unchanged.
float round_to(float v, GgmlType t) {
    if (t == ggml::F16) return half_to_f32(f32_to_half(v));
    if (t == ggml::BF16) return bf16_to_f32(f32_to_bf16(v));
    return v;
}

}  // namespace

// Each block adds 17 names (modulation, 6 self-attention, 2 norm3, 6 cross-attention, 2 ffn), and
// 9 trailing names follow, so 2 layers give 43.
std::vector<std::string> wan_dit_tensor_names(std::uint32_t layers) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < layers; ++i) {
        const std::string b = kDit + ".blocks." + std::to_string(i);
        names.push_back(b + ".modulation");
        add_attention(names, b, "self_attn");
        names.push_back(b + ".norm3.weight");
        names.push_back(b + ".norm3.bias");
        add_attention(names, b, "cross_attn");
        add_linear(names, b + ".ffn.0");
        add_linear(names, b + ".ffn.2");
    }
    names.push_back(kDit + ".patch_embedding.weight");
    names.push_back(kDit + ".patch_embedding.bias");
    for (const char* l : {".text_embedding.0", ".text_embedding.2", ".time_embedding.0", ".time_embedding.2",
                          ".time_projection.1"})
        add_linear(names, kDit + l);
    names.push_back(kDit + ".head.modulation");
    add_linear(names, kDit + ".head.head");
    return names;
}

GgufWriter wan_dit_writer(std::uint32_t layers, const std::set<std::string>& omit, bool with_biases) {
    GgufWriter w;
    w.str("general.architecture", "wan");
    // Each tensor written takes the next value up from 0.25 in steps of 0.125. Omitted names skip
    // the step, because `continue` comes first. A bias takes minus the value after its weight's:
    // q.weight 0.375, its bias -0.5, then k.weight 0.5.
    float v = 0.25f;
    for (const std::string& name : wan_dit_tensor_names(layers)) {
        if (omit.count(name)) continue;
        const float one[1] = {v};
        w.tensor_f32(name, {1}, one);
        v += 0.125f;
        if (with_biases && is_linear_weight(name)) {
            // Drops ".weight" (7 characters): "x.q.weight" becomes "x.q.bias".
            const std::string bias = name.substr(0, name.size() - 7) + ".bias";
            const float b[1] = {-v};
            w.tensor_f32(bias, {1}, b);
        }
    }
    return w;
}

std::vector<std::string> umt5_test_vocab() {
    const std::string M = "\xE2\x96\x81";
    // Ids 0 to 2 are the specials whose ids umt5_fixture writes as padding, end and unknown. M
    // alone and five words prefixed with M follow, then 26 single letters, for 35 entries.
    std::vector<std::string> v = {"<pad>", "</s>", "<unk>", M, M + "a", M + "cat", M + "the", M + "dog", M + "red"};
    for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string(1, c));
    return v;
}

Umt5Fixture umt5_fixture(const Umt5Spec& s) {
    Umt5Fixture fx;
    GgufWriter& w = fx.writer;
    w.str("general.architecture", "t5encoder");
    if (s.write_config) {
        w.u32("t5encoder.block_count", s.blocks);
        w.u32("t5encoder.embedding_length", s.d);
        w.u32("t5encoder.feed_forward_length", s.ff);
        w.u32("t5encoder.attention.head_count", s.heads);
        w.u32("t5encoder.attention.key_length", s.key_length);
        w.u32("t5encoder.attention.relative_buckets_count", s.buckets);
        w.u32("t5encoder.context_length", s.context);
        w.f32("t5encoder.attention.layer_norm_rms_epsilon", s.eps);
    }
    const std::vector<std::string> vocab = umt5_test_vocab();
    w.strings("tokenizer.ggml.tokens", vocab);
    std::vector<float> scores(vocab.size());
    // Scores fall with id: id 0 has -1.0, id 4 has -1.04.
    for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = -1.0f - 0.01f * static_cast<float>(i);
    w.f32s("tokenizer.ggml.scores", scores);
    w.u32("tokenizer.ggml.eos_token_id", 1);
    w.u32("tokenizer.ggml.padding_token_id", 0);
    w.u32("tokenizer.ggml.unknown_token_id", 2);

    // Values come from one generator in call order, so a given seed and spec always give the same
    // weights.
    std::mt19937 rng(s.seed);
    const auto put = [&](const std::string& name, std::vector<std::uint64_t> dims, float lo, float hi, GgmlType type) {
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        std::uniform_real_distribution<float> dist(lo, hi);
        std::vector<float> vals(n);
        for (auto& x : vals) x = round_to(dist(rng), type);
        // An omitted tensor still draws and records its values, so the tensors after it get the
        // same values they would otherwise have.
        if (!s.omit.count(name)) w.tensor_f32(name, std::move(dims), vals, type);
        fx.values[name] = std::move(vals);
    };
    // With weight_scale 1 and d 64, sd is 0.125 and the matrices fed by d draw from ±0.375.
    const float sd = s.weight_scale / std::sqrt(static_cast<float>(s.d));
    const float sf = s.weight_scale / std::sqrt(static_cast<float>(s.ff));
    put("token_embd.weight", {s.d, vocab.size()}, -1.0f, 1.0f, s.store_as);
    for (std::uint32_t b = 0; b < s.blocks; ++b) {
        const std::string p = "enc.blk." + std::to_string(b);
        put(p + ".attn_norm.weight", {s.d}, 0.5f, 1.5f, ggml::F32);
        for (const char* m : {".attn_q.weight", ".attn_k.weight", ".attn_v.weight", ".attn_o.weight"})
            put(p + m, {s.d, s.d}, -3.0f * sd, 3.0f * sd, s.store_as);
        put(p + ".attn_rel_b.weight", {s.heads, s.buckets}, -1.0f, 1.0f, ggml::F32);
        put(p + ".ffn_norm.weight", {s.d}, 0.5f, 1.5f, ggml::F32);
        put(p + ".ffn_gate.weight", {s.d, s.ff}, -3.0f * sd, 3.0f * sd, s.store_as);
        put(p + ".ffn_up.weight", {s.d, s.ff}, -3.0f * sd, 3.0f * sd, s.store_as);
        put(p + ".ffn_down.weight", {s.ff, s.d}, -3.0f * sf, 3.0f * sf, s.store_as);
    }
    put("enc.output_norm.weight", {s.d}, 0.5f, 1.5f, ggml::F32);
    return fx;
}

std::vector<StTensor> wan_vae_tensors() {
    std::vector<StTensor> t;
    const auto add = [&](const std::string& name, std::vector<std::uint64_t> shape) {
        std::uint64_t n = 1;
        for (auto d : shape) n *= d;
        // Every VAE element is 0.5; only the names and shapes differ.
        std::vector<float> v(n, 0.5f);
        t.push_back({name, "F32", std::move(shape), st_f32(v)});
    };
    add("conv2.weight", {2, 2, 1, 1});
    add("decoder.conv1.weight", {4, 2, 3, 3});
    add("decoder.head.0.gamma", {4, 1, 1, 1});
    add("decoder.head.2.weight", {3, 4, 3, 3});
    add("decoder.middle.1.to_qkv.weight", {12, 4, 1, 1});
    add("encoder.conv1.bias", {4});
    return t;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest returns 1 on success; any other result throws.
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first, two lowercase characters per byte: 64 characters for SHA-256.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

WanPackFiles default_wan_pack_files() {
    WanPackFiles f;
    f.dit = wan_dit_writer().bytes();
    f.umt5 = umt5_fixture(Umt5Spec{}).writer.bytes();
    const auto vae = st_file(wan_vae_tensors());
    // st_file's bytes are copied into the storage type of WanPackFiles.
    f.vae.assign(vae.begin(), vae.end());
    return f;
}

std::string wan_manifest_json(const std::string& id, const std::string& commit, const std::string& files_json,
                              std::uint64_t total, const std::string& profile_json) {
    // Id and commit go between quotes without escaping; files_json and profile_json are inserted
    // as JSON text exactly as given.
    return "{\n  \"id\": \"" + id + "\",\n  \"backendCommit\": \"" + commit + "\",\n  \"files\": " + files_json +
           ",\n  \"totalBytes\": " + std::to_string(total) + ",\n  \"profile\": " + profile_json + "\n}\n";
}

std::string wan_file_entry_json(const std::string& path, std::uint64_t bytes, const std::string& sha) {
    return R"({"path":")" + path + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + sha + "\"}";
}

std::string wan_manifest_for(const WanPackFiles& f) {
    const std::string files = "[" + wan_file_entry_json(kDitName, f.dit.size(), sha256_hex(f.dit)) + "," +
                              wan_file_entry_json(kUmt5Name, f.umt5.size(), sha256_hex(f.umt5)) + "," +
                              wan_file_entry_json(kVaeName, f.vae.size(), sha256_hex(f.vae)) + "]";
    // totalBytes is the sum of the three file sizes, matching the entries above it.
    return wan_manifest_json(kPackId, kCommit, files, f.dit.size() + f.umt5.size() + f.vae.size());
}

void write_wan_pack(const std::filesystem::path& dir, const WanPackFiles& files, const std::string& manifest) {
    // The directory is created first, so a missing path, parents included, is not an error.
    std::filesystem::create_directories(dir);
    write_file(dir / kDitName, files.dit);
    write_file(dir / kUmt5Name, files.umt5);
    write_file(dir / kVaeName, files.vae);
    write_file(dir / "pack.json", manifest);
}

void write_wan_pack(const std::filesystem::path& dir, const WanPackFiles& files) {
    // The manifest is derived from the exact bytes about to be written, so its sizes and digests
    // match the files.
    write_wan_pack(dir, files, wan_manifest_for(files));
}

}  // namespace velmor::test
