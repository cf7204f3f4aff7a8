#pragma once
// Wan video-model packs written at test time: a DiT GGUF holding every tensor
// the weight graph needs (one element each), a small UMT5 GGUF with its
// configuration and tokenizer in the metadata and random weights, a small VAE
// SafeTensors file, and a manifest that lists them with their real sizes and
// SHA-256 digests (computed here with OpenSSL, independently of the reader).
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/ggml_types.h"
#include "support/gguf_writer.h"
#include "support/safetensors_writer.h"

namespace velmor::test {

inline const std::string kDitName = "wan2.1_t2v_1.3B_Q4_K.gguf";
inline const std::string kUmt5Name = "umt5-xxl-encoder-Q4_K_M.gguf";
inline const std::string kVaeName = "wan_2.1_vae.safetensors";
inline const std::string kPackId = "wan2.1-t2v-1.3b-q4-v1";

// Every DiT tensor name the loader reads, in its reading order (weights and
// the f32 lists; no biases), for `layers` blocks.
std::vector<std::string> wan_dit_tensor_names(std::uint32_t layers = 30);
// A DiT file with each of those tensors as one F32 element, except the names
// in `omit`; `with_biases` adds a one-element ".bias" to every linear.
GgufWriter wan_dit_writer(std::uint32_t layers = 30, const std::set<std::string>& omit = {},
                          bool with_biases = false);

struct Umt5Spec {
    std::uint32_t blocks = 2;
    std::uint32_t d = 16;
    std::uint32_t ff = 24;
    std::uint32_t heads = 2;
    std::uint32_t key_length = 8;
    std::uint32_t buckets = 8;
    std::uint32_t context = 12;
    float eps = 1e-6f;
    bool write_config = true;  // the "t5encoder." keys
    GgmlType store_as = ggml::F32;  // projections and embedding: F32, F16 or BF16
    std::uint32_t seed = 7;
    float weight_scale = 0.35f;  // matrices: uniform in +-3 s / sqrt(inputs)
    std::set<std::string> omit;  // tensors left out of the file
};

// A small vocabulary: pad, eos, unk, then word pieces (all with scores).
std::vector<std::string> umt5_test_vocab();

// The UMT5 file and its tensors' values as f32 (after storage rounding),
// keyed by tensor name, for reference computations.
struct Umt5Fixture {
    GgufWriter writer;
    std::map<std::string, std::vector<float>> values;
};
Umt5Fixture umt5_fixture(const Umt5Spec& spec);

// The VAE's required tensors (small, non-empty) plus one extra.
std::vector<StTensor> wan_vae_tensors();

std::string sha256_hex(const std::string& bytes);

struct WanPackFiles {
    std::string dit;
    std::string umt5;
    std::string vae;
};
WanPackFiles default_wan_pack_files();

// The manifest's JSON text with the given fields (files as JSON text).
std::string wan_manifest_json(const std::string& id, const std::string& commit, const std::string& files_json,
                              std::uint64_t total, const std::string& profile_json =
                                  R"({"width":416,"height":240,"fps":8,"minimumFrames":5,"maximumFrames":41})");
std::string wan_file_entry_json(const std::string& path, std::uint64_t bytes, const std::string& sha);
// The manifest that exactly describes `files` (entries in DiT, UMT5, VAE order).
std::string wan_manifest_for(const WanPackFiles& files);

// Writes the three components and pack.json into `dir` (created).
void write_wan_pack(const std::filesystem::path& dir, const WanPackFiles& files);
void write_wan_pack(const std::filesystem::path& dir, const WanPackFiles& files, const std::string& manifest);

}  // namespace velmor::test
