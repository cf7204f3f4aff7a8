#pragma once
// Writes image packs (diffusers-style model directories) for tests from a
// declarative description. The description of a conforming SD1.5 pack comes
// from sd15_pack_spec(); tests then break one rule at a time with the knobs
// (edit a config value, drop a file, retype / reshape / rename / drop a
// tensor) before writing. Weight files are sparse: the SafeTensors header is
// written and the file is extended to its full size without writing data, so
// a full-size pack costs a few hundred kilobytes of disk. Tensors given data
// have it written in place; the rest read as zeros.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmor::test {

struct PackTensor {
    std::string name;
    std::string dtype = "F16";        // written as given
    std::vector<std::uint64_t> shape;
    std::vector<std::uint8_t> data;   // empty: a hole of the full payload size
    bool data_is_prefix = false;      // data covers only the leading bytes; the rest reads as zeros
};

std::uint64_t pack_dtype_size(std::string_view dtype);  // F16/BF16 2, F32 4, I64 8; fatal otherwise

struct PackWeights {
    std::vector<PackTensor> tensors;       // data laid out back to back in this order
    std::optional<std::string> raw_header;  // written instead of the computed header

    PackTensor& at(std::string_view name);  // a test bug (throws) when absent
    void retype(std::string_view name, std::string dtype) { at(name).dtype = std::move(dtype); }
    void reshape(std::string_view name, std::vector<std::uint64_t> shape) { at(name).shape = std::move(shape); }
    void rename(std::string_view from, std::string to) { at(from).name = std::move(to); }
    void remove(std::string_view name);
    void add(PackTensor t) { tensors.push_back(std::move(t)); }
    std::uint64_t data_size() const;
};

struct ImagePackSpec {
    std::map<std::string, JsonValue> json;       // relative path -> document
    std::map<std::string, std::string> text;     // relative path -> exact bytes
    std::map<std::string, PackWeights> weights;  // relative path -> weight file

    // Sets (or adds, for an object member) the value at a JSON Pointer of
    // document `file`; the parent must exist.
    void set_json(const std::string& file, std::string_view pointer, JsonValue value);
    // Removes the member or element at the pointer.
    void erase_json(const std::string& file, std::string_view pointer);
    // Drops the file from the description, whichever kind it is.
    void remove_file(const std::string& file);
    PackWeights& weights_of(const std::string& file) { return weights.at(file); }
};

// The relative names of the SD1.5 weight files.
inline constexpr const char* kSd15TextEncoderFile = "text_encoder/model.fp16.safetensors";
inline constexpr const char* kSd15UnetFile = "unet/diffusion_pytorch_model.fp16.safetensors";
inline constexpr const char* kSd15VaeFile = "vae/diffusion_pytorch_model.fp16.safetensors";

// A pack that satisfies the whole SD1.5 contract, with the full tensor sets
// under their diffusers names and shapes (197 / 686 / 248 tensors) and a small
// CLIP tokenizer (lower-case letters, a few merged words, start and end of
// text at 49406 and 49407).
ImagePackSpec sd15_pack_spec();

std::vector<PackTensor> sd15_text_encoder_tensors();
std::vector<PackTensor> sd15_vae_tensors();

// The SD1.5 UNet's layer structure with the given widths: channels per level,
// the time embedding width and the cross-attention context width.
struct Sd15UnetWidths {
    std::vector<std::uint64_t> blocks{320, 640, 1280, 1280};
    std::uint64_t time_embed = 1280;
    std::uint64_t context = 768;
};
std::vector<PackTensor> sd15_unet_tensors(const Sd15UnetWidths& widths = {});

// The VAE decoder, post_quant_conv first, with the given channels per level
// (encoder order, smallest first; the decoder runs them in reverse).
std::vector<PackTensor> vae_decoder_tensors(const std::vector<std::uint64_t>& blocks);

// Sub-layer groups of the networks above, for files of single blocks.
// A residual block: group norms, 3x3 convolutions, the time projection
// (temb 0: a VAE block, which has none) and a 1x1 shortcut when the channel
// count changes.
void add_resnet_tensors(std::vector<PackTensor>& out, const std::string& prefix, std::uint64_t in, std::uint64_t ch,
                        std::uint64_t temb);
// A spatial transformer: projections in and out (1x1 convolutions in SD1.5,
// linear in SDXL) around `depth` transformer blocks with self- and
// cross-attention (the latter reading a context of width `context`) and a
// GEGLU feed-forward.
void add_transformer_tensors(std::vector<PackTensor>& out, const std::string& prefix, std::uint64_t c,
                             std::uint64_t depth, std::uint64_t context, bool conv_projections);
// The VAE's single-head attention: group norm and four biased projections.
void add_vae_attention_tensors(std::vector<PackTensor>& out, const std::string& prefix, std::uint64_t c);

// The relative names of the SDXL weight files.
inline constexpr const char* kSdxlTextEncoderFile = "text_encoder/model.fp16.safetensors";
inline constexpr const char* kSdxlTextEncoder2File = "text_encoder_2/model.fp16.safetensors";
inline constexpr const char* kSdxlUnetFile = "unet/diffusion_pytorch_model.fp16.safetensors";
inline constexpr const char* kSdxlVaeFile = "vae/diffusion_pytorch_model.fp16.safetensors";

// The sizes of a CLIP text encoder's tensor set (no position-id tensor);
// projection 0 leaves "text_projection.weight" out.
struct ClipWidths {
    std::uint64_t hidden = 768, layers = 12, intermediate = 3072, vocab = 49408, projection = 0;
};
std::vector<PackTensor> clip_encoder_tensors(const ClipWidths& widths);

// The SDXL UNet's full layer structure (transformer depths 2 and 10, add
// embedding, 9 skips) with the given widths: channels per level, the time
// embedding width and the cross-attention context width.
struct SdxlUnetWidths {
    std::uint64_t blocks[3] = {320, 640, 1280};
    std::uint64_t time_embed = 1280;
    std::uint64_t context = 2048;
};
std::vector<PackTensor> sdxl_unet_tensors(const SdxlUnetWidths& widths);

// A pack that satisfies the whole SDXL contract: both text encoders, the UNet
// and the VAE with their full tensor sets (all F16), two copies of the test
// tokenizer. Every weight reads as zero unless a test gives it data.
ImagePackSpec sdxl_pack_spec();

// The test tokenizer's files.
std::string clip_test_vocab_json();
std::string clip_test_merges();

// Writes the description under `dir` (created as needed, parents of every
// file included).
void write_image_pack(const std::filesystem::path& dir, const ImagePackSpec& spec);

// One weight file, sparse as above.
void write_sparse_safetensors(const std::filesystem::path& path, const PackWeights& weights);

}  // namespace velmor::test
