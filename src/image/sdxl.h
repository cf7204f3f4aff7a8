#pragma once
// The SDXL base pack: a diffusers-style directory with two CLIP text encoders
// and their tokenizers, a UNet, a VAE and an Euler scheduler configuration,
// checked against a fixed contract; and the two pack-level operations of the
// pipeline that need the whole pack (prompt encoding, latent decoding).
//
// The contract checks class names, every configuration value the pipeline
// relies on, both tokenizers' special ids, the all-F16 rule on the four weight
// files and three key tensors. It does not check the full tensor sets: a
// tensor that is missing or does not fit is reported, by name, when the
// component that reads it runs.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "formats/safetensors.h"
#include "image/sd_clip.h"
#include "tensor/tensor.h"
#include "text/clip_tokenizer.h"

namespace velmor {

struct SdxlPack {
    std::filesystem::path root;     // canonical pack directory
    ClipTokenizer tokenizer;        // tokenizer/vocab.json + merges.txt
    ClipTokenizer tokenizer_2;      // tokenizer_2/vocab.json + merges.txt
    SafeTensorsFile text_encoder;   // text_encoder/model.fp16.safetensors
    SafeTensorsFile text_encoder_2; // text_encoder_2/model.fp16.safetensors
    SafeTensorsFile unet;           // unet/diffusion_pytorch_model.fp16.safetensors
    SafeTensorsFile vae;            // vae/diffusion_pytorch_model.fp16.safetensors
};

// Opens `path` (as the user gave it) and checks the SDXL contract in its fixed
// order; the first failed check is the error.
Result<SdxlPack> inspect_sdxl_pack(const std::string& path);

// The eight report lines ("Tavren SDXL pack: {root}" ... "validation     :
// passed"), each ending with a newline. (The command line prints it.)
std::string sdxl_pack_report(const SdxlPack& pack);

// The contract's configuration steps (exposed for tests).
Status check_sdxl_model_index(const JsonValue& doc);
Status check_sdxl_text_encoder_config(const JsonValue& doc, const ClipEncoderShape& shape);
Status check_sdxl_unet_config(const JsonValue& doc);
Status check_sdxl_vae_config(const JsonValue& doc);
Status check_sdxl_scheduler_config(const JsonValue& doc);

// The joint text conditioning of one prompt.
struct SdxlPromptEmbedding {
    Tensor context;             // [1, 77, 2048]: per token 768 values of encoder 1, then 1280 of encoder 2
    std::vector<float> pooled;  // 1280 pooled, projected values of encoder 2
};

// Both tokenizers and both encoders on `text` (which may be empty).
Result<SdxlPromptEmbedding> encode_sdxl_prompt(const SdxlPack& pack, std::string_view text);

// Joins the two hidden states row by row. Error: "context concat shape
// mismatch: {} vs {}" when their first two dimensions differ.
Result<Tensor> sdxl_join_context(const Tensor& h1, const Tensor& h2);

// Latents [1, 4, h, w] divided by 0.13025, decoded by the tiled VAE decoder
// to [1, 3, 8h, 8w]. A non-finite output value is an error (the known F16
// instability of the base VAE).
Result<Tensor> decode_sdxl_latents(const SdxlPack& pack, const Tensor& latents);

}  // namespace velmor
