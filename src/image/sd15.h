#pragma once
// The SD1.5 pack: a diffusers-style directory checked against a fixed
// contract, and what the pipeline and the diagnostic modes get from it.
//
// How a pipeline obtains its weights and settings:
//  - `inspect_sd15_pack(dir)` checks the whole contract (class names, every
//    configuration value the pipeline relies on, the tokenizer's special ids,
//    the tensor set of the three weight files) and returns an `Sd15Pack`, or
//    the error of the first broken rule. Nothing of a failed inspection is
//    kept, and no tensor data is read.
//  - The pack owns the opened weight files (`text_encoder`, `unet`, `vae`):
//    memory-mapped `SafeTensorsFile`s. Look tensors up by their diffusers
//    names with `safetensors_tensor(pack.unet, "conv_in.weight")`, or use the
//    by-name layers of tensor/ops_by_name.h. The maps live as long as any
//    copy of the file record.
//  - Configuration values are not handed out: a pack that passes has exactly
//    the values the contract fixes (the check_sd15_*_config tables below), so
//    the pipeline builds its architecture and scheduler from constants.
//  - `pack.tokenizer` is the CLIP tokenizer; `encode_sd15_prompt` tokenises
//    a prompt and runs the text encoder in one call.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "formats/safetensors.h"
#include "tensor/tensor.h"
#include "text/clip_tokenizer.h"

namespace velmor {

struct Sd15Pack {
    std::filesystem::path root;  // canonical pack directory
    ClipTokenizer tokenizer;     // tokenizer/vocab.json + tokenizer/merges.txt
    SafeTensorsFile text_encoder;  // text_encoder/model.fp16.safetensors
    SafeTensorsFile unet;          // unet/diffusion_pytorch_model.fp16.safetensors
    SafeTensorsFile vae;           // vae/diffusion_pytorch_model.fp16.safetensors
};

// Opens `path` (as the user gave it) and checks the SD1.5 contract in its
// fixed order; the first failed check is the error.
Result<Sd15Pack> inspect_sd15_pack(const std::string& path);

// The seven report lines ("Tavren SD1.5 pack: {root}" ... "validation   :
// passed"), each ending with a newline; print_sd15_pack_report writes them to
// standard output.
std::string sd15_pack_report(const Sd15Pack& pack);
void print_sd15_pack_report(const Sd15Pack& pack);

// The tensor listing of the text encoder, the UNet and the VAE, in that order
// (component names "text_encoder", "unet", "vae"); list_sd15_tensors writes it
// to standard output.
std::string sd15_tensor_listing(const Sd15Pack& pack);
void list_sd15_tensors(const Sd15Pack& pack);

// clip_encode of `prompt` (which may be empty), then the SD1.5 text encoder:
// a [1, 77, 768] tensor. Errors of the encoder come back unchanged.
Result<Tensor> encode_sd15_prompt(const Sd15Pack& pack, std::string_view prompt);

// The contract's separate steps, in the order inspect_sd15_pack runs them
// (exposed for tests).
Status check_sd15_model_index(const JsonValue& doc);
Status check_sd15_text_encoder_config(const JsonValue& doc);
Status check_sd15_unet_config(const JsonValue& doc);
Status check_sd15_vae_config(const JsonValue& doc);
Status check_sd15_scheduler_config(const JsonValue& doc);
Status check_sd15_text_encoder_tensors(const SafeTensorMap& tensors);
Status check_sd15_unet_tensors(const SafeTensorMap& tensors);
Status check_sd15_vae_tensors(const SafeTensorMap& tensors);

}  // namespace velmor
