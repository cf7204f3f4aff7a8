// The SDXL pack contract on packs written at test time: a conforming sparse
// pack passes with the exact eight report lines, and each row of the broken
// pack table breaks one rule and expects the exact message of the first
// failed check (later rules are left intact, so the order shows too).
#include "image/sdxl.h"

#include <gtest/gtest.h>

#include <functional>

#include "image/sdxl_clip.h"
#include "support/image_pack_writer.h"
#include "support/process.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// dir is declared before root, so it is constructed first and root's initializer can use its path;
// the written pack lives as long as the struct.
struct WrittenPack {
    TempDir dir;
    fs::path root;
    // The expected report text is built from this canonical root, the same string given to
    // inspect_sdxl_pack.
    explicit WrittenPack(const ImagePackSpec& spec) : root(fs::canonical(dir.path()) / "pack") {
        write_image_pack(root, spec);
    }
};

std::uint64_t file_size_of(const fs::path& p) { return fs::file_size(p); }

// Right-aligns v in width columns and leaves wider numbers whole, e.g. pad(196, 4) gives " 196"
// and pad(12345, 3) gives "12345".
std::string pad(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

TEST(SdxlPack, ConformingPackPassesWithReport) {
    const ImagePackSpec spec = sdxl_pack_spec();
    WrittenPack pack(spec);
    auto p = inspect_sdxl_pack(pack.root.string());
    ASSERT_TRUE(p.has_value()) << p.error().long_form();
    const std::uint64_t te = file_size_of(pack.root / kSdxlTextEncoderFile);
    const std::uint64_t te2 = file_size_of(pack.root / kSdxlTextEncoder2File);
    const std::uint64_t unet = file_size_of(pack.root / kSdxlUnetFile);
    const std::uint64_t vae = file_size_of(pack.root / kSdxlVaeFile);
    // Counts are read from the spec; only the UNet line uses them, while the other counts are
    // literals checked here.
    const auto count = [&](const char* file) { return spec.weights.at(file).tensors.size(); };
    // 12 layers of 16 tensors, two embeddings, the final norm; the second
    // encoder adds 20 layers and the projection.
    EXPECT_EQ(count(kSdxlTextEncoderFile), 196u);
    // 196 plus 20 more layers of 16 tensors is 516, and the projection makes 517.
    EXPECT_EQ(count(kSdxlTextEncoder2File), 517u);
    // Counts are right-aligned in four columns and byte sizes in ten; the total is the plain sum
    // of the four file sizes.
    const std::string expected =
        "Tavren SDXL pack: " + pack.root.string() + "\n" +                                  //
        "text encoder   :  196 tensors  " + pad(te, 10) + " bytes\n" +                      //
        "text encoder 2 :  517 tensors  " + pad(te2, 10) + " bytes\n" +                     //
        "UNet           : " + pad(count(kSdxlUnetFile), 4) + " tensors  " + pad(unet, 10) + " bytes\n" +
        "VAE            :  248 tensors  " + pad(vae, 10) + " bytes\n" +                     //
        "weight total   : " + std::to_string(te + te2 + unet + vae) + " bytes\n" +          //
        "contract       : SDXL base / FP16 / 1024x1024 / dual CLIP-77\n"
        "validation     : passed\n";
    EXPECT_EQ(sdxl_pack_report(*p), expected);
    // The full-size UNet is larger than the 10-column field: it widens.
    EXPECT_GT(unet, 1'000'000'000u);
}

// One row of the broken-pack table: edit breaks one rule on a fresh conforming spec; with prefix
// set, only the message's start is compared, because the text after it is not pinned by the test.
struct BrokenCase {
    const char* name;
    std::function<void(ImagePackSpec&)> edit;
    std::string message;  // the whole long form, or its start when `prefix`
    bool prefix = false;
};

JsonValue str(const char* s) { return JsonValue::string(s); }

// te2 is captured by value in the lambdas that edit the second encoder's file.
std::vector<BrokenCase> broken_cases() {
    const char* te2 = kSdxlTextEncoder2File;
    return {
        {"sd15_class", [](ImagePackSpec& s) { s.set_json("model_index.json", "/_class_name", str("StableDiffusionPipeline")); },
         "config field /_class_name is \"StableDiffusionPipeline\"; expected \"StableDiffusionXLPipeline\""},
        {"encoder_2_class",
         [](ImagePackSpec& s) { s.set_json("model_index.json", "/text_encoder_2/1", str("CLIPTextModel")); },
         "config field /text_encoder_2/1 is \"CLIPTextModel\"; expected \"CLIPTextModelWithProjection\""},
        {"tokenizer_2_entry_missing", [](ImagePackSpec& s) { s.erase_json("model_index.json", "/tokenizer_2"); },
         "missing string config field /tokenizer_2/1"},
        {"encoder_1_activation",
         [](ImagePackSpec& s) { s.set_json("text_encoder/config.json", "/hidden_act", str("gelu")); },
         "config field /hidden_act is \"gelu\"; expected \"quick_gelu\""},
        {"encoder_2_quick_gelu",
         [](ImagePackSpec& s) { s.set_json("text_encoder_2/config.json", "/hidden_act", str("quick_gelu")); },
         "config field /hidden_act is \"quick_gelu\"; expected \"gelu\""},
        {"encoder_2_layers",
         [](ImagePackSpec& s) { s.set_json("text_encoder_2/config.json", "/num_hidden_layers", JsonValue::u64(24)); },
         "config field /num_hidden_layers is 24; expected 32"},
        {"unet_depths",
         [](ImagePackSpec& s) { s.set_json("unet/config.json", "/transformer_layers_per_block/2", JsonValue::u64(4)); },
         "config field /transformer_layers_per_block is [1, 2, 4]; expected [1, 2, 10]"},
        {"unet_conv_projection",
         [](ImagePackSpec& s) { s.set_json("unet/config.json", "/use_linear_projection", JsonValue::boolean(false)); },
         "config field /use_linear_projection is false; expected true"},
        {"unet_add_input",
         [](ImagePackSpec& s) { s.erase_json("unet/config.json", "/projection_class_embeddings_input_dim"); },
         "missing integer config field /projection_class_embeddings_input_dim"},
        {"vae_sd15_scale",
         [](ImagePackSpec& s) { s.set_json("vae/config.json", "/scaling_factor", JsonValue::f64(0.18215)); },
         "config field /scaling_factor is 0.18215; expected 0.13025"},
        {"scheduler_trailing",
         [](ImagePackSpec& s) {
             s.set_json("scheduler/scheduler_config.json", "/timestep_spacing", str("trailing"));
         },
         "config field /timestep_spacing is \"trailing\"; expected \"leading\""},
        {"scheduler_karras",
         [](ImagePackSpec& s) {
             s.set_json("scheduler/scheduler_config.json", "/use_karras_sigmas", JsonValue::boolean(true));
         },
         "config field /use_karras_sigmas is true; expected false"},
        {"tokenizer_2_merges",
         [](ImagePackSpec& s) { s.text["tokenizer_2/merges.txt"] = "#version: 0.2\nonly-one-part\n"; },
         "invalid SDXL tokenizer_2: ", true},
        {"tokenizer_2_special_ids",
         [](ImagePackSpec& s) {
             // Replaces the first occurrence of 49406 in the vocabulary text, so the special-token
             // IDs read back as 49405 and 49407.
             std::string v = s.text["tokenizer_2/vocab.json"];
             v.replace(v.find("49406"), 5, "49405");
             s.text["tokenizer_2/vocab.json"] = v;
         },
         "tokenizer_2 special-token IDs are 49405, 49407; SDXL requires 49406, 49407"},
        {"encoder_2_file_missing", [te2](ImagePackSpec& s) { s.remove_file(te2); },
         "required model file is missing: ", true},
        {"unet_file_unreadable",
         [](ImagePackSpec& s) { s.weights_of(kSdxlUnetFile).raw_header = "not a header"; },
         "cannot load SDXL UNet: ", true},
        {"vae_f32_tensor",
         [](ImagePackSpec& s) { s.weights_of(kSdxlVaeFile).retype("decoder.conv_out.bias", "F32"); },
         "VAE tensor decoder.conv_out.bias is F32; the mobile pack requires F16"},
        {"unet_add_embedding_missing",
         [](ImagePackSpec& s) { s.weights_of(kSdxlUnetFile).remove("add_embedding.linear_1.weight"); },
         "required tensor is missing: add_embedding.linear_1.weight"},
        {"unet_conv_in_shape",
         [](ImagePackSpec& s) { s.weights_of(kSdxlUnetFile).reshape("conv_in.weight", {320, 8, 3, 3}); },
         "tensor conv_in.weight has shape [320, 8, 3, 3]; expected [320, 4, 3, 3]"},
        {"projection_missing", [te2](ImagePackSpec& s) { s.weights_of(te2).remove("text_projection.weight"); },
         "required tensor is missing: text_projection.weight"},
        {"projection_shape",
         [te2](ImagePackSpec& s) { s.weights_of(te2).reshape("text_projection.weight", {1280, 768}); },
         "tensor text_projection.weight has shape [1280, 768]; expected [1280, 1280]"},
    };
}

// Every row starts from its own fresh spec and temporary pack, so one row's edit never reaches the
// next; the trace names the row in any failure.
TEST(SdxlPack, EachBrokenRuleGivesItsMessage) {
    for (const BrokenCase& c : broken_cases()) {
        SCOPED_TRACE(c.name);
        ImagePackSpec spec = sdxl_pack_spec();
        c.edit(spec);
        WrittenPack pack(spec);
        auto p = inspect_sdxl_pack(pack.root.string());
        // An ASSERT inside the loop ends the whole test at the first row that wrongly passes.
        ASSERT_FALSE(p.has_value());
        const std::string got = p.error().long_form();
        if (c.prefix) {
            EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
}

// The spec collects breaks over three blocks, and each block writes a new pack with every break so
// far, so each expected message is the earliest rule among those broken.
TEST(SdxlPack, RulesRunInContractOrder) {
    // Broken together, the earlier rule is reported: the UNet's missing
    // tensor before the projection's, the F16 rule before both, and the
    // configuration before the weights.
    ImagePackSpec spec = sdxl_pack_spec();
    spec.weights_of(kSdxlTextEncoder2File).remove("text_projection.weight");
    spec.weights_of(kSdxlUnetFile).remove("add_embedding.linear_1.weight");
    {
        WrittenPack pack(spec);
        EXPECT_EQ(inspect_sdxl_pack(pack.root.string()).error().long_form(),
                  "required tensor is missing: add_embedding.linear_1.weight");
    }
    // The VAE's F32 and the first encoder's BF16 both break the F16 rule; the encoder's is
    // reported, so its types are checked before the VAE's and before the missing tensors.
    spec.weights_of(kSdxlVaeFile).retype("decoder.conv_in.bias", "F32");
    spec.weights_of(kSdxlTextEncoderFile).retype("text_model.final_layer_norm.bias", "BF16");
    {
        WrittenPack pack(spec);
        EXPECT_EQ(inspect_sdxl_pack(pack.root.string()).error().long_form(),
                  "text encoder tensor text_model.final_layer_norm.bias is BF16; the mobile pack requires F16");
    }
    // This configuration break is reported ahead of all four weight breaks.
    spec.set_json("unet/config.json", "/cross_attention_dim", JsonValue::u64(768));
    {
        WrittenPack pack(spec);
        EXPECT_EQ(inspect_sdxl_pack(pack.root.string()).error().long_form(),
                  "config field /cross_attention_dim is 768; expected 2048");
    }
}

// A hand-built config that passes for the first encoder's shape.
TEST(SdxlPack, EncoderConfigFollowsTheSpec) {
    JsonValue doc = JsonValue::object();
    doc.set("model_type", str("clip_text_model"));
    doc.set("hidden_act", str("quick_gelu"));
    doc.set("hidden_size", JsonValue::u64(768));
    doc.set("max_position_embeddings", JsonValue::u64(77));
    doc.set("num_attention_heads", JsonValue::u64(12));
    doc.set("num_hidden_layers", JsonValue::u64(12));
    doc.set("vocab_size", JsonValue::u64(49408));
    // Against the second encoder's shape, num_hidden_layers (12, not 32) also differs, yet
    // hidden_act is reported, so it is checked first.
    EXPECT_TRUE(check_sdxl_text_encoder_config(doc, text_encoder_shape).has_value());
    // No intermediate size or epsilon is looked at.
    EXPECT_EQ(check_sdxl_text_encoder_config(doc, text_encoder_2_shape).error().long_form(),
              "config field /hidden_act is \"quick_gelu\"; expected \"gelu\"");
}

}  // namespace
}  // namespace velmor::test
