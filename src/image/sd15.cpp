/*
 * Checks a diffusers-style SD1.5 pack against a fixed contract and, once the pack passes, yields
 * the Sd15Pack the pipeline uses. inspect_sd15_pack runs the checks in a set order. First, five
 * JSON configuration files go through check_config_rules tables. Next come the tokenizer files and
 * its special ids. Last, the three weight files are opened and their tensor sets checked by count,
 * dtype, tree grouping and sample shapes. The remaining functions only read a finished pack: a
 * text report, tensor listings, and prompt encoding through the tokenizer and the sd_clip encoder.
 */
#include "image/sd15.h"

#include <variant>
#include <vector>

#include "core/console.h"
#include "image/pack_config.h"
#include "image/pack_files.h"
#include "image/sd_clip.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

using U64List = std::vector<std::uint64_t>;

using std::uint64_t;
// Wraps integer literals so they enter the rule tables as std::uint64_t instead of int; floating
// and boolean expectations stay plain literals.
constexpr uint64_t u(uint64_t v) { return v; }

// The count must match exactly, so one tensor too many fails as well, e.g. "VAE has 249 tensors;
// SD1.5 FP16 requires 248".
Status check_count(const SafeTensorMap& tensors, std::string_view label, std::size_t required) {
    if (tensors.size() == required) return {};
    return fail(std::string(label) + " has " + std::to_string(tensors.size()) + " tensors; SD1.5 FP16 requires " +
                std::to_string(required));
}

// One tensor that must exist with exactly this shape; check_spot_shapes always requires F16 for
// it.
struct SpotShape {
    std::string_view name;
    U64List shape;
};

// Walks the list in order and returns the first failing tensor's error, so later entries are not
// examined.
Status check_spot_shapes(const SafeTensorMap& tensors, const std::vector<SpotShape>& spots) {
    for (const SpotShape& s : spots) {
        if (auto ok = check_required_tensor(tensors, s.name, Dtype::F16, s.shape); !ok) return ok;
    }
    return {};
}

// A failure of read_pack_json is returned before check runs, so check only ever sees a loaded
// document.
Status check_pack_json(const fs::path& root, std::string_view relative, Status (*check)(const JsonValue&)) {
    auto doc = read_pack_json(root, relative);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return check(*doc);
}

}  // namespace

// Each rule pairs a JSON pointer with the value found there; pointers such as /unet/1 address
// index 1 of that component's array entry.
Status check_sd15_model_index(const JsonValue& doc) {
    return check_config_rules(doc, {
                                {"/_class_name", "StableDiffusionPipeline"},
                                {"/text_encoder/1", "CLIPTextModel"},
                                {"/tokenizer/1", "CLIPTokenizer"},
                                {"/unet/1", "UNet2DConditionModel"},
                                {"/vae/1", "AutoencoderKL"},
                            });
}

Status check_sd15_text_encoder_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                {"/model_type", "clip_text_model"},
                                {"/hidden_act", "quick_gelu"},
                                {"/hidden_size", u(768)},
                                {"/intermediate_size", u(3072)},
                                {"/max_position_embeddings", u(77)},
                                {"/num_attention_heads", u(12)},
                                {"/num_hidden_layers", u(12)},
                                {"/vocab_size", u(49408)},
                                {"/layer_norm_eps", 0.00001},
                            });
}

Status check_sd15_unet_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                {"/_class_name", "UNet2DConditionModel"},
                                {"/act_fn", "silu"},
                                {"/attention_head_dim", u(8)},
                                {"/block_out_channels", U64List{320, 640, 1280, 1280}},
                                {"/cross_attention_dim", u(768)},
                                {"/flip_sin_to_cos", true},
                                {"/in_channels", u(4)},
                                {"/layers_per_block", u(2)},
                                {"/norm_eps", 0.00001},
                                {"/norm_num_groups", u(32)},
                                {"/out_channels", u(4)},
                                {"/sample_size", u(64)},
                            });
}

Status check_sd15_vae_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                {"/_class_name", "AutoencoderKL"},
                                {"/act_fn", "silu"},
                                {"/block_out_channels", U64List{128, 256, 512, 512}},
                                {"/latent_channels", u(4)},
                                {"/layers_per_block", u(2)},
                                {"/norm_num_groups", u(32)},
                                {"/out_channels", u(3)},
                                {"/sample_size", u(512)},
                            });
}

Status check_sd15_scheduler_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                {"/_class_name", "PNDMScheduler"},
                                {"/beta_schedule", "scaled_linear"},
                                {"/beta_start", 0.00085},
                                {"/beta_end", 0.012},
                                {"/num_train_timesteps", u(1000)},
                                {"/set_alpha_to_one", false},
                                {"/skip_prk_steps", true},
                                {"/steps_offset", u(1)},
                            });
}

// Every one of the 197 tensors is named here: 16 per layer times 12 layers, two embedding tables,
// position_ids and the two final layer-norm tensors (192 + 5). With the exact count, a pack
// passing every lookup holds no other tensor.
Status check_sd15_text_encoder_tensors(const SafeTensorMap& tensors) {
    if (auto ok = check_count(tensors, "text encoder", 197); !ok) return ok;
    const std::vector<SpotShape> embeddings = {
        {"text_model.embeddings.position_embedding.weight", {77, 768}},
        {"text_model.embeddings.token_embedding.weight", {49408, 768}},
    };
    // position_ids is the one tensor checked as I64, which is why this component has no
    // require_all_f16 step.
    if (auto ok = check_required_tensor(tensors, "text_model.embeddings.position_ids", Dtype::I64, {1, 77}); !ok) {
        return ok;
    }
    if (auto ok = check_spot_shapes(tensors, embeddings); !ok) return ok;
    for (int i = 0; i < 12; ++i) {
        const std::string p = "text_model.encoder.layers." + std::to_string(i);
        // Per layer: two layer norms (weight and bias), fc1 and fc2, and the q, k, v and out
        // projections, 16 entries in all; the MLP widens 768 to 3072 and back.
        std::vector<std::pair<std::string, U64List>> layer;
        for (const char* norm : {"layer_norm1", "layer_norm2"}) {
            layer.push_back({p + "." + norm + ".weight", {768}});
            layer.push_back({p + "." + norm + ".bias", {768}});
        }
        layer.push_back({p + ".mlp.fc1.weight", {3072, 768}});
        layer.push_back({p + ".mlp.fc1.bias", {3072}});
        layer.push_back({p + ".mlp.fc2.weight", {768, 3072}});
        layer.push_back({p + ".mlp.fc2.bias", {768}});
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            layer.push_back({p + ".self_attn." + proj + ".weight", {768, 768}});
            layer.push_back({p + ".self_attn." + proj + ".bias", {768}});
        }
        for (const auto& [name, shape] : layer) {
            if (auto ok = check_required_tensor(tensors, name, Dtype::F16, shape); !ok) return ok;
        }
    }
    return check_spot_shapes(tensors, {
                                          {"text_model.final_layer_norm.weight", {768}},
                                          {"text_model.final_layer_norm.bias", {768}},
                                      });
}

Status check_sd15_unet_tensors(const SafeTensorMap& tensors) {
    // Unlike the text encoder, only a sample of tensors gets exact shapes; the subtree counts
    // below add up to 686, the same total check_count demands.
    if (auto ok = check_count(tensors, "UNet", 686); !ok) return ok;
    if (auto ok = require_all_f16(tensors, "UNet"); !ok) return ok;
    const TensorTree tree = {{"conv_in", 2},     {"conv_norm_out", 2}, {"conv_out", 2},   {"down_blocks", 246},
                             {"mid_block", 46},  {"time_embedding", 4}, {"up_blocks", 384}};
    if (auto ok = check_tensor_tree(tensors, "UNet", tree); !ok) return ok;
    // The attn2.to_k spots take 768 inputs, the same 768 as cross_attention_dim in the UNet config
    // and hidden_size of the text encoder.
    return check_spot_shapes(tensors, {
                                          {"conv_in.weight", {320, 4, 3, 3}},
                                          {"conv_in.bias", {320}},
                                          {"time_embedding.linear_1.weight", {1280, 320}},
                                          {"time_embedding.linear_2.weight", {1280, 1280}},
                                          {"down_blocks.0.downsamplers.0.conv.weight", {320, 320, 3, 3}},
                                          {"down_blocks.1.resnets.0.conv1.weight", {640, 320, 3, 3}},
                                          {"down_blocks.2.attentions.1.transformer_blocks.0.attn2.to_k.weight",
                                           {1280, 768}},
                                          {"mid_block.resnets.0.conv1.weight", {1280, 1280, 3, 3}},
                                          {"mid_block.attentions.0.transformer_blocks.0.attn2.to_k.weight",
                                           {1280, 768}},
                                          {"up_blocks.0.resnets.0.conv1.weight", {1280, 2560, 3, 3}},
                                          {"up_blocks.1.upsamplers.0.conv.weight", {1280, 1280, 3, 3}},
                                          {"up_blocks.3.resnets.2.conv2.weight", {320, 320, 3, 3}},
                                          {"conv_out.weight", {4, 320, 3, 3}},
                                          {"conv_out.bias", {4}},
                                      });
}

Status check_sd15_vae_tensors(const SafeTensorMap& tensors) {
    if (auto ok = check_count(tensors, "VAE", 248); !ok) return ok;
    if (auto ok = require_all_f16(tensors, "VAE"); !ok) return ok;
    // 138 + 106 + 2 + 2 = 248, matching check_count; the spots sample mostly the decoder, ending
    // with conv_out's 3 outputs, the out_channels 3 of the VAE config.
    const TensorTree tree = {{"decoder", 138}, {"encoder", 106}, {"post_quant_conv", 2}, {"quant_conv", 2}};
    if (auto ok = check_tensor_tree(tensors, "VAE", tree); !ok) return ok;
    return check_spot_shapes(tensors, {
                                          {"post_quant_conv.weight", {4, 4, 1, 1}},
                                          {"decoder.conv_in.weight", {512, 4, 3, 3}},
                                          {"decoder.mid_block.resnets.0.conv1.weight", {512, 512, 3, 3}},
                                          {"decoder.mid_block.attentions.0.to_q.weight", {512, 512}},
                                          {"decoder.up_blocks.0.resnets.0.conv1.weight", {512, 512, 3, 3}},
                                          {"decoder.up_blocks.0.upsamplers.0.conv.weight", {512, 512, 3, 3}},
                                          {"decoder.up_blocks.3.resnets.2.conv2.weight", {128, 128, 3, 3}},
                                          {"decoder.conv_norm_out.weight", {128}},
                                          {"decoder.conv_out.weight", {3, 128, 3, 3}},
                                          {"decoder.conv_out.bias", {3}},
                                      });
}

// Each step returns its error at once, so a failed inspection yields only the first broken rule
// and no partial pack.
Result<Sd15Pack> inspect_sd15_pack(const std::string& path) {
    auto root = open_pack_root(path);
    if (!root) return std::unexpected(std::move(root.error()));
    // Files are checked in this table's order, so when several are broken the earliest listed one
    // is reported.
    const struct {
        std::string_view file;
        Status (*check)(const JsonValue&);
    } configs[] = {
        {"model_index.json", check_sd15_model_index},
        {"text_encoder/config.json", check_sd15_text_encoder_config},
        {"unet/config.json", check_sd15_unet_config},
        {"vae/config.json", check_sd15_vae_config},
        {"scheduler/scheduler_config.json", check_sd15_scheduler_config},
    };
    for (const auto& c : configs) {
        if (auto ok = check_pack_json(*root, c.file, c.check); !ok) return std::unexpected(std::move(ok.error()));
    }

    auto vocab = resolve_model_file(*root, "tokenizer/vocab.json");
    if (!vocab) return std::unexpected(std::move(vocab.error()));
    auto merges = resolve_model_file(*root, "tokenizer/merges.txt");
    if (!merges) return std::unexpected(std::move(merges.error()));
    auto tokenizer = build_clip_tokenizer(vocab->string(), merges->string());
    // The tokenizer's own error is kept, with "invalid SD1.5 CLIP tokenizer" added as context.
    if (!tokenizer) return fail(std::move(tokenizer.error()).context("invalid SD1.5 CLIP tokenizer"));
    // Encoding the empty prompt exposes the ids the tokenizer places first and second; a tokenizer
    // that loads but maps these elsewhere fails here.
    const auto empty = clip_encode(*tokenizer, "");
    if (empty[0] != 49406 || empty[1] != 49407) {
        return fail("tokenizer special-token IDs are " + std::to_string(empty[0]) + ", " + std::to_string(empty[1]) +
                    "; SD1.5 requires 49406, 49407");
    }

    // All three weight files are opened before any tensor set is checked, so a missing VAE file is
    // reported ahead of a bad text-encoder tensor.
    auto text_encoder = open_pack_weights(*root, "text_encoder/model.fp16.safetensors", "cannot load SD1.5 text encoder");
    if (!text_encoder) return std::unexpected(std::move(text_encoder.error()));
    auto unet = open_pack_weights(*root, "unet/diffusion_pytorch_model.fp16.safetensors", "cannot load SD1.5 UNet");
    if (!unet) return std::unexpected(std::move(unet.error()));
    auto vae = open_pack_weights(*root, "vae/diffusion_pytorch_model.fp16.safetensors", "cannot load SD1.5 VAE");
    if (!vae) return std::unexpected(std::move(vae.error()));

    if (auto ok = check_sd15_text_encoder_tensors(text_encoder->tensors); !ok) return std::unexpected(ok.error());
    if (auto ok = check_sd15_unet_tensors(unet->tensors); !ok) return std::unexpected(ok.error());
    if (auto ok = check_sd15_vae_tensors(vae->tensors); !ok) return std::unexpected(ok.error());

    return Sd15Pack{std::move(*root), std::move(*tokenizer), std::move(*text_encoder), std::move(*unet),
                    std::move(*vae)};
}

std::string sd15_pack_report(const Sd15Pack& pack) {
    // saturating_add stops at the largest value instead of wrapping, so the printed total can
    // never come out smaller than a part.
    const uint64_t total =
        saturating_add(saturating_add(pack.text_encoder.file_size(), pack.unet.file_size()), pack.vae.file_size());
    std::string out = "Tavren SD1.5 pack: " + pack.root.string() + "\n";
    // The labels are padded to one width so the colons line up in the report.
    out += pack_component_line("text encoder : ", pack.text_encoder);
    out += pack_component_line("UNet         : ", pack.unet);
    out += pack_component_line("VAE          : ", pack.vae);
    out += "weight total : " + std::to_string(total) + " bytes\n";
    out += "contract     : SD1.5 / FP16 / 512x512 / CLIP-77\n";
    out += "validation   : passed\n";
    return out;
}

void print_sd15_pack_report(const Sd15Pack& pack) { write_stdout_flushed(sd15_pack_report(pack)); }

void list_sd15_tensors(const Sd15Pack& pack) {
    list_component_tensors("text_encoder", pack.text_encoder.tensors);
    list_component_tensors("unet", pack.unet.tensors);
    list_component_tensors("vae", pack.vae.tensors);
}

// Same components, names and order as list_sd15_tensors, but returned as one concatenated string
// instead of being written out.
std::string sd15_tensor_listing(const Sd15Pack& pack) {
    return component_tensor_lines("text_encoder", pack.text_encoder.tensors) +
           component_tensor_lines("unet", pack.unet.tensors) + component_tensor_lines("vae", pack.vae.tensors);
}

Result<Tensor> encode_sd15_prompt(const Sd15Pack& pack, std::string_view prompt) {
    // The ids go straight to sd15_clip_encode, whose parameter is a fixed span of 77 ids, and any
    // encoder error is returned as it is.
    const auto ids = clip_encode(pack.tokenizer, prompt);
    return sd15_clip_encode(pack.text_encoder, ids);
}

}  // namespace velmor
