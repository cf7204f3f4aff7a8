/*
 * Checks an SDXL pack directory against a fixed contract, builds the SdxlPack from it, prints its
 * report, and runs the two pack-wide stages: prompt encoding and latent decoding.
 * inspect_sdxl_pack runs its checks in a fixed order and stops at the first failure, returned
 * through VELMOR_TRY. The order is JSON configs, then tokenizers and their special ids, then the
 * four weight files, the all-F16 rule and three key tensors. Each config check is a table of
 * JSON-pointer rules handed to check_config_rules. encode_sdxl_prompt joins the two encoders'
 * hidden states token by token, and decode_sdxl_latents undoes the VAE scaling and rejects
 * non-finite pixels.
 */
#include "image/sdxl.h"

#include <cmath>

#include "image/pack_config.h"
#include "image/pack_files.h"
#include "image/sd_vae.h"
#include "image/sdxl_clip.h"
#include "image/try.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

using U64List = std::vector<std::uint64_t>;
// Makes an integer literal in a rule table a std::uint64_t rather than an int, as in u(77) or
// u(2816).
constexpr std::uint64_t u(std::uint64_t v) { return v; }

// Must equal the /scaling_factor rule in check_sdxl_vae_config; decoding divides by it, so a
// latent of 0.13025 becomes 1.0.
constexpr float kSdxlVaeScale = 0.13025f;

// Reads root/relative as JSON and returns the read or parse error unchanged; only a readable
// document reaches `check`, whose Status is returned. Accepts both plain functions and
// capturing-free lambdas.
template <typename Check>
Status check_pack_json(const fs::path& root, std::string_view relative, Check check) {
    JsonValue doc = VELMOR_TRY(read_pack_json(root, relative));
    return check(doc);
}

// Resolves dir + "/vocab.json" and dir + "/merges.txt" under root, e.g. "tokenizer/vocab.json".
// Resolution errors return as they are; only a failure of the tokenizer build gets `context`
// attached.
Result<ClipTokenizer> build_tokenizer(const fs::path& root, const std::string& dir, const std::string& context) {
    const fs::path vocab = VELMOR_TRY(resolve_model_file(root, dir + "/vocab.json"));
    const fs::path merges = VELMOR_TRY(resolve_model_file(root, dir + "/merges.txt"));
    auto tokenizer = build_clip_tokenizer(vocab.string(), merges.string());
    if (!tokenizer) return fail(std::move(tokenizer.error()).context(context));
    return tokenizer;
}

// Encodes the empty prompt, whose first two ids must be the pair the contract fixes, the second
// being the end-of-text id kClipEndOfText. Any other pair fails with the label and the two ids
// found.
Status check_special_ids(const ClipTokenizer& tokenizer, std::string_view label) {
    const auto ids = clip_encode(tokenizer, "");
    if (ids[0] == 49406 && ids[1] == 49407) return {};
    return fail(std::string(label) + " special-token IDs are " + std::to_string(ids[0]) + ", " +
                std::to_string(ids[1]) + "; SDXL requires 49406, 49407");
}

}  // namespace

// Pins each component's class so that a pack for another pipeline fails here, before any weights
// are opened.
Status check_sdxl_model_index(const JsonValue& doc) {
    return check_config_rules(doc, {
                                       {"/_class_name", "StableDiffusionXLPipeline"},
                                       {"/text_encoder/1", "CLIPTextModel"},
                                       {"/text_encoder_2/1", "CLIPTextModelWithProjection"},
                                       {"/tokenizer/1", "CLIPTokenizer"},
                                       {"/tokenizer_2/1", "CLIPTokenizer"},
                                       {"/unet/1", "UNet2DConditionModel"},
                                       {"/vae/1", "AutoencoderKL"},
                                   });
}

// One rule table serves both encoders through `shape`: encoder 1 (use_gelu false) must declare
// "quick_gelu", encoder 2 "gelu". Sizes come from the shape, and 77 positions match the fixed span
// length of the token ids.
Status check_sdxl_text_encoder_config(const JsonValue& doc, const ClipEncoderShape& shape) {
    return check_config_rules(doc, {
                                       {"/model_type", "clip_text_model"},
                                       {"/hidden_act", shape.use_gelu ? "gelu" : "quick_gelu"},
                                       {"/hidden_size", shape.hidden_size},
                                       {"/max_position_embeddings", u(77)},
                                       {"/num_attention_heads", shape.num_attention_heads},
                                       {"/num_hidden_layers", shape.num_hidden_layers},
                                       {"/vocab_size", shape.vocab_size},
                                   });
}

// cross_attention_dim 2048 is the joined context width, 768 + 1280. 2816 equals the 1280 pooled
// values plus 6 time ids × addition_time_embed_dim 256, and it matches the
// add_embedding.linear_1.weight shape checked later.
Status check_sdxl_unet_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                       {"/_class_name", "UNet2DConditionModel"},
                                       {"/act_fn", "silu"},
                                       {"/addition_embed_type", "text_time"},
                                       {"/addition_time_embed_dim", u(256)},
                                       {"/attention_head_dim", U64List{5, 10, 20}},
                                       {"/block_out_channels", U64List{320, 640, 1280}},
                                       {"/cross_attention_dim", u(2048)},
                                       {"/in_channels", u(4)},
                                       {"/layers_per_block", u(2)},
                                       {"/norm_eps", 0.00001},
                                       {"/norm_num_groups", u(32)},
                                       {"/out_channels", u(4)},
                                       {"/projection_class_embeddings_input_dim", u(2816)},
                                       {"/transformer_layers_per_block", U64List{1, 2, 10}},
                                       {"/use_linear_projection", true},
                                   });
}

// scaling_factor must equal kSdxlVaeScale. latent_channels 4 matches the UNet's in/out channels,
// and out_channels 3 matches the [1, 3, 8h, 8w] image.
Status check_sdxl_vae_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                       {"/_class_name", "AutoencoderKL"},
                                       {"/act_fn", "silu"},
                                       {"/block_out_channels", U64List{128, 256, 512, 512}},
                                       {"/latent_channels", u(4)},
                                       {"/layers_per_block", u(2)},
                                       {"/norm_num_groups", u(32)},
                                       {"/out_channels", u(3)},
                                       {"/scaling_factor", 0.13025},
                                   });
}

// These values mirror what sdxl_euler_new builds itself: 1000 training timesteps, leading spacing
// with steps_offset 1, and no Karras sigmas. A pack declaring otherwise fails here instead of
// being sampled with a different schedule.
Status check_sdxl_scheduler_config(const JsonValue& doc) {
    return check_config_rules(doc, {
                                       {"/_class_name", "EulerDiscreteScheduler"},
                                       {"/beta_schedule", "scaled_linear"},
                                       {"/beta_start", 0.00085},
                                       {"/beta_end", 0.012},
                                       {"/prediction_type", "epsilon"},
                                       {"/num_train_timesteps", u(1000)},
                                       {"/use_karras_sigmas", false},
                                       {"/steps_offset", u(1)},
                                       {"/timestep_spacing", "leading"},
                                   });
}

Result<SdxlPack> inspect_sdxl_pack(const std::string& path) {
    fs::path root = VELMOR_TRY(open_pack_root(path));
    VELMOR_TRY_STATUS(check_pack_json(root, "model_index.json", check_sdxl_model_index));
    VELMOR_TRY_STATUS(check_pack_json(root, "text_encoder/config.json", [](const JsonValue& doc) {
        return check_sdxl_text_encoder_config(doc, text_encoder_shape);
    }));
    VELMOR_TRY_STATUS(check_pack_json(root, "text_encoder_2/config.json", [](const JsonValue& doc) {
        return check_sdxl_text_encoder_config(doc, text_encoder_2_shape);
    }));
    VELMOR_TRY_STATUS(check_pack_json(root, "unet/config.json", check_sdxl_unet_config));
    VELMOR_TRY_STATUS(check_pack_json(root, "vae/config.json", check_sdxl_vae_config));
    VELMOR_TRY_STATUS(check_pack_json(root, "scheduler/scheduler_config.json", check_sdxl_scheduler_config));

    // Both tokenizers are built before either special-id check, so a broken tokenizer_2 is
    // reported ahead of a bad id in tokenizer.
    ClipTokenizer tokenizer = VELMOR_TRY(build_tokenizer(root, "tokenizer", "invalid SDXL tokenizer"));
    ClipTokenizer tokenizer_2 = VELMOR_TRY(build_tokenizer(root, "tokenizer_2", "invalid SDXL tokenizer_2"));
    VELMOR_TRY_STATUS(check_special_ids(tokenizer, "tokenizer"));
    VELMOR_TRY_STATUS(check_special_ids(tokenizer_2, "tokenizer_2"));

    // Weight files are opened only after every config and tokenizer check has passed.
    SafeTensorsFile text_encoder = VELMOR_TRY(
        open_pack_weights(root, "text_encoder/model.fp16.safetensors", "cannot load SDXL text encoder"));
    SafeTensorsFile text_encoder_2 = VELMOR_TRY(
        open_pack_weights(root, "text_encoder_2/model.fp16.safetensors", "cannot load SDXL text encoder 2"));
    SafeTensorsFile unet =
        VELMOR_TRY(open_pack_weights(root, "unet/diffusion_pytorch_model.fp16.safetensors", "cannot load SDXL UNet"));
    SafeTensorsFile vae =
        VELMOR_TRY(open_pack_weights(root, "vae/diffusion_pytorch_model.fp16.safetensors", "cannot load SDXL VAE"));

    // The all-F16 rule runs over all four files before any key-tensor check, so a wrong dtype
    // anywhere is reported before a missing tensor.
    VELMOR_TRY_STATUS(require_all_f16(text_encoder.tensors, "text encoder"));
    VELMOR_TRY_STATUS(require_all_f16(text_encoder_2.tensors, "text encoder 2"));
    VELMOR_TRY_STATUS(require_all_f16(unet.tensors, "UNet"));
    VELMOR_TRY_STATUS(require_all_f16(vae.tensors, "VAE"));

    // conv_in's 4 input channels match the latent channels. The add-embedding input of 2816
    // matches projection_class_embeddings_input_dim, and text_projection maps the 1280-wide
    // end-of-text state to the 1280 pooled values.
    VELMOR_TRY_STATUS(check_required_tensor(unet.tensors, "add_embedding.linear_1.weight", Dtype::F16, {1280, 2816}));
    VELMOR_TRY_STATUS(check_required_tensor(unet.tensors, "conv_in.weight", Dtype::F16, {320, 4, 3, 3}));
    VELMOR_TRY_STATUS(
        check_required_tensor(text_encoder_2.tensors, "text_projection.weight", Dtype::F16, {1280, 1280}));

    // Initializer order follows the SdxlPack field order: root, the two tokenizers, then the four
    // weight files.
    return SdxlPack{std::move(root),         std::move(tokenizer), std::move(tokenizer_2), std::move(text_encoder),
                    std::move(text_encoder_2), std::move(unet),    std::move(vae)};
}

// Produces eight lines: a header, four component lines, the weight total, the contract and the
// validation line.
std::string sdxl_pack_report(const SdxlPack& pack) {
    std::uint64_t total = 0;
    for (const SafeTensorsFile* f : {&pack.text_encoder, &pack.text_encoder_2, &pack.unet, &pack.vae}) {
        // saturating_add stops the total at the type's maximum instead of wrapping when the four
        // sizes overflow std::uint64_t.
        total = saturating_add(total, f->file_size());
    }
    std::string out = "Tavren SDXL pack: " + pack.root.string() + "\n";
    out += pack_component_line("text encoder   : ", pack.text_encoder);
    out += pack_component_line("text encoder 2 : ", pack.text_encoder_2);
    out += pack_component_line("UNet           : ", pack.unet);
    out += pack_component_line("VAE            : ", pack.vae);
    out += "weight total   : " + std::to_string(total) + " bytes\n";
    out += "contract       : SDXL base / FP16 / 1024x1024 / dual CLIP-77\n";
    out += "validation     : passed\n";
    return out;
}

// Treats each input as rows = shape[0] × shape[1] rows, and each output row is h1's row (w1
// values) followed by h2's row (w2 values). Example: [1,77,768] and [1,77,1280] give [1,77,2048];
// row r reads h1 data [r·768, (r+1)·768) and then h2 data [r·1280, (r+1)·1280).
Result<Tensor> sdxl_join_context(const Tensor& h1, const Tensor& h2) {
    const auto lead = [](const Tensor& t) {
        // Takes at most the first two dimensions, so a tensor of rank below 2 can still be printed
        // in the mismatch message without reading past its shape.
        return Shape(t.shape.begin(), t.shape.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, t.rank())));
    };
    if (h1.rank() != 3 || h2.rank() != 3 || lead(h1) != lead(h2))
        return fail("context concat shape mismatch: " + shape_text(lead(h1)) + " vs " + shape_text(lead(h2)));
    const std::size_t rows = h1.shape[0] * h1.shape[1], w1 = h1.shape[2], w2 = h2.shape[2];
    std::vector<float> joined;
    // Reserves the exact final length, rows × (w1 + w2), so the per-row inserts never reallocate.
    joined.reserve(checked_mul(rows, w1 + w2));
    for (std::size_t r = 0; r < rows; ++r) {
        joined.insert(joined.end(), h1.data.begin() + static_cast<std::ptrdiff_t>(r * w1),
                      h1.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * w1));
        joined.insert(joined.end(), h2.data.begin() + static_cast<std::ptrdiff_t>(r * w2),
                      h2.data.begin() + static_cast<std::ptrdiff_t>((r + 1) * w2));
    }
    return Tensor::create({h1.shape[0], h1.shape[1], w1 + w2}, std::move(joined));
}

// The same text goes through both tokenizers. Encoder 1 yields only its penultimate state, while
// encoder 2 also yields the pooled vector. Encoder 1 runs first, so its error is the one reported
// when both would fail.
Result<SdxlPromptEmbedding> encode_sdxl_prompt(const SdxlPack& pack, std::string_view text) {
    const auto ids1 = clip_encode(pack.tokenizer, text);
    const auto ids2 = clip_encode(pack.tokenizer_2, text);
    ClipPenultimate first = VELMOR_TRY(clip_encode_penultimate(pack.text_encoder, ids1, text_encoder_shape));
    ClipProjected second = VELMOR_TRY(clip_encode_with_projection(pack.text_encoder_2, ids2, text_encoder_2_shape));
    Tensor context = VELMOR_TRY(sdxl_join_context(first.hidden, second.hidden));
    return SdxlPromptEmbedding{std::move(context), std::move(second.pooled)};
}

Result<Tensor> decode_sdxl_latents(const SdxlPack& pack, const Tensor& latents) {
    // Scales a copy, so the caller's latents stay unchanged; a value of 1.0 becomes about 7.68.
    Tensor scaled = latents;
    for (float& v : scaled.data) v = v / kSdxlVaeScale;
    Tensor image = VELMOR_TRY(decode_vae_tiled(pack.vae, scaled));
    // A single NaN or infinity anywhere in the decoded image fails the whole decode instead of
    // returning a partly broken image.
    for (float v : image.data) {
        if (!std::isfinite(v))
            return fail(
                "SDXL VAE decode produced non-finite output (a known fp16 instability in the base VAE weights \u2014 "
                "the 'sdxl-vae-fp16-fix' community weights avoid this)");
    }
    return image;
}

}  // namespace velmor
