// The SD1.5 pack contract on packs written at test time: a conforming sparse
// pack passes with the exact report and listing, and each row of the broken
// pack table breaks one rule and expects its exact message.
#include "image/sd15.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "support/image_pack_writer.h"
#include "support/process.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// The operating system's own text for ENOENT, so the expected messages match the platform's
// wording rather than a fixed English string.
const std::string kNoEntry = os_error_text(ENOENT);

// Each pack is written into its own temporary directory, which is removed when the object goes out
// of scope. The members must stay in this order: dir is created first, then base and root are
// derived from it, and only then does the constructor body write the pack.
struct WrittenPack {
    TempDir dir;
    // The temporary directory is canonicalised so that root equals the resolved path the inspector
    // reports and embeds in its messages, even when the temporary directory is reached through a
    // link.
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "pack";
    // The spec is written under root only after all three members are initialised, so the root's
    // parent (base) is free for the links and files that some rows place beside the pack.
    explicit WrittenPack(const ImagePackSpec& spec) { write_image_pack(root, spec); }
};

TEST(Sd15Pack, ReportOfAConformingPack) {
    WrittenPack pack(sd15_pack_spec());
    auto p = inspect_sd15_pack(pack.root.string());
    // On failure, the inspector's full error text is printed.
    ASSERT_TRUE(p.has_value()) << p.error().long_form();
    // Sizes are read back from the written files, not from constants, so the report is checked
    // against what the writer actually produced.
    const auto te = fs::file_size(pack.root / kSd15TextEncoderFile);
    const auto unet = fs::file_size(pack.root / kSd15UnetFile);
    const auto vae = fs::file_size(pack.root / kSd15VaeFile);
    // Full-size sparse files: the sizes are those of the real SD1.5 weights
    // plus the headers.
    EXPECT_GT(unet, 1'700'000'000u);
    // Right-aligns a number in a field of width w. For example, 12345 with w = 10 gives five
    // spaces followed by "12345". A number wider than w gets no padding and is not cut.
    auto pad = [](std::uint64_t v, std::size_t w) {
        std::string s = std::to_string(v);
        return std::string(w > s.size() ? w - s.size() : 0, ' ') + s;
    };
    // The tensor counts 197, 686 and 248 are fixed by the contract. The weight total is the plain
    // sum of the three file sizes, with no padding.
    const std::string expected = "Tavren SD1.5 pack: " + pack.root.string() + "\n" +
                                 "text encoder :  197 tensors  " + pad(te, 10) + " bytes\n" +
                                 "UNet         :  686 tensors  " + pad(unet, 10) + " bytes\n" +
                                 "VAE          :  248 tensors  " + pad(vae, 10) + " bytes\n" +
                                 "weight total : " + std::to_string(te + unet + vae) + " bytes\n" +
                                 "contract     : SD1.5 / FP16 / 512x512 / CLIP-77\n" +
                                 "validation   : passed\n";
    EXPECT_EQ(sd15_pack_report(*p), expected);
}

// The root is given through a directory symlink and then "unet/..". Inspection must resolve both
// to the canonical pack directory.
TEST(Sd15Pack, RootGivenThroughDotsAndLinks) {
    WrittenPack pack(sd15_pack_spec());
    // The alias is placed in base, outside the pack, so the pack itself stays conforming.
    fs::create_directory_symlink(pack.root, pack.base / "alias");
    auto p = inspect_sd15_pack((pack.base / "alias" / "unet" / "..").string());
    ASSERT_TRUE(p.has_value()) << p.error().long_form();
    // The stored root is the resolved path, not the alias string that was passed in.
    EXPECT_EQ(p->root, pack.root);
}

TEST(Sd15Pack, TensorListing) {
    WrittenPack pack(sd15_pack_spec());
    auto p = inspect_sd15_pack(pack.root.string());
    ASSERT_TRUE(p.has_value());
    // Expected lines from the written description, sorted by name and laid
    // out by printf's own padding.
    std::string expected;
    // Components are listed in this fixed order. Within each component, names are sorted, so the
    // listing does not depend on the order of tensors in the file.
    for (const auto& [component, file] : {std::pair{"text_encoder", kSd15TextEncoderFile},
                                          std::pair{"unet", kSd15UnetFile}, std::pair{"vae", kSd15VaeFile}}) {
        std::vector<PackTensor> tensors = sd15_pack_spec().weights_of(file).tensors;
        // std::string's operator< compares byte by byte, which is the order the listing is
        // expected to use.
        std::sort(tensors.begin(), tensors.end(), [](const PackTensor& a, const PackTensor& b) { return a.name < b.name; });
        for (const PackTensor& t : tensors) {
            std::string shape = "[";
            for (std::size_t i = 0; i < t.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(t.shape[i]);
            char line[512];
            // %-12s and %-88s left-justify the component and name into 12 and 88 columns, with one
            // space between fields. The shape's closing bracket is added here.
            std::snprintf(line, sizeof line, "%-12s %-88s %s %s]\n", component, t.name.c_str(), t.dtype.c_str(),
                          shape.c_str());
            expected += line;
        }
    }
    const std::string listing = sd15_tensor_listing(*p);
    // One line per tensor: 197 + 686 + 248 = 1131 lines.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 197 + 686 + 248);
    EXPECT_EQ(listing, expected);
    // A literal spot check that does not rely on the loop above. The name has 47 characters, so 88
    // - 47 = 41 spaces pad it. "text_encoder" is exactly 12 characters, so a single space follows
    // it. The name sorts first because "embeddings" precedes "encoder" and "position_e" precedes
    // "position_ids".
    EXPECT_TRUE(listing.starts_with("text_encoder text_model.embeddings.position_embedding.weight" +
                                    std::string(88 - 47, ' ') + " F16 [77, 768]\n"));
}

// One broken rule per row. `change` edits the description; `after` edits the
// written directory; the message may name {root}.
struct BrokenPack {
    // A label, printed with any failure so the failing row can be identified.
    const char* what;
    // Edits the spec before it is written; the layout rows pass a no-op here.
    std::function<void(ImagePackSpec&)> change;
    // The expected long_form error. "{root}" stands for the written root, and "{open}" stands for
    // the error that open_safetensors itself gives for the broken weight file.
    std::string message;
    // Optional; it runs on the written directory before inspection. A null value means no edit.
    std::function<void(const fs::path& root)> after = nullptr;
};

// Replaces every "{root}" with the root path (6 is the length of "{root}"). Each search restarts
// from the beginning of the string.
std::string with_root(std::string message, const fs::path& root) {
    for (std::size_t p; (p = message.find("{root}")) != std::string::npos;) message.replace(p, 6, root.string());
    return message;
}

// Shorthand that sets the JSON value at a pointer inside one of the spec's config files.
void set(ImagePackSpec& s, const std::string& file, std::string_view pointer, JsonValue v) {
    s.set_json(file, pointer, std::move(v));
}

// Builds a JSON array of unsigned integers, e.g. u64s({320, 640}) gives [320, 640].
JsonValue u64s(std::initializer_list<std::uint64_t> items) {
    JsonValue a = JsonValue::array();
    for (std::uint64_t v : items) a.push(JsonValue::u64(v));
    return a;
}

const std::string kUnetConfig = "unet/config.json";

// Each row breaks exactly one config rule: a class name, a missing file, a field of the wrong JSON
// type, a field with the wrong value, unparsable JSON, or a path that is not a regular file.
std::vector<BrokenPack> broken_config_packs() {
    return {
        {"SDXL class", [](ImagePackSpec& s) { set(s, "model_index.json", "/_class_name", JsonValue::string("StableDiffusionXLPipeline")); },
         "config field /_class_name is \"StableDiffusionXLPipeline\"; expected \"StableDiffusionPipeline\""},
        {"no model index", [](ImagePackSpec& s) { s.remove_file("model_index.json"); },
         "required model file is missing: {root}/model_index.json: " + kNoEntry},
        {"tokenizer class", [](ImagePackSpec& s) { s.erase_json("model_index.json", "/tokenizer/1"); },
         "missing string config field /tokenizer/1"},
        {"vae class", [](ImagePackSpec& s) { set(s, "model_index.json", "/vae/1", JsonValue::string("AutoencoderTiny")); },
         "config field /vae/1 is \"AutoencoderTiny\"; expected \"AutoencoderKL\""},
        {"gelu", [](ImagePackSpec& s) { set(s, "text_encoder/config.json", "/hidden_act", JsonValue::string("gelu")); },
         "config field /hidden_act is \"gelu\"; expected \"quick_gelu\""},
        {"text encoder layers", [](ImagePackSpec& s) { set(s, "text_encoder/config.json", "/num_hidden_layers", JsonValue::u64(23)); },
         "config field /num_hidden_layers is 23; expected 12"},
        {"eps as text", [](ImagePackSpec& s) { set(s, "text_encoder/config.json", "/layer_norm_eps", JsonValue::string("1e-05")); },
         "missing numeric config field /layer_norm_eps"},
        {"eps as integer 0", [](ImagePackSpec& s) { set(s, "text_encoder/config.json", "/layer_norm_eps", JsonValue::u64(0)); },
         "config field /layer_norm_eps is 0; expected 0.00001"},
        {"block_out_channels", [](ImagePackSpec& s) { set(s, kUnetConfig, "/block_out_channels", u64s({320, 640, 1280})); },
         "config field /block_out_channels is [320, 640, 1280]; expected [320, 640, 1280, 1280]"},
        {"float channels", [](ImagePackSpec& s) {
             // Three integers plus 1280.0 as a float. Numerically this equals the expected list,
             // so the row is rejected on type alone, not on value.
             JsonValue a = u64s({320, 640, 1280});
             a.push(JsonValue::f64(1280.0));
             set(s, kUnetConfig, "/block_out_channels", a);
         },
         "config field /block_out_channels must contain only integers"},
        {"sample_size 64.0", [](ImagePackSpec& s) { set(s, kUnetConfig, "/sample_size", JsonValue::f64(64.0)); },
         "missing integer config field /sample_size"},
        {"in_channels -4", [](ImagePackSpec& s) { set(s, kUnetConfig, "/in_channels", JsonValue::i64(-4)); },
         "missing integer config field /in_channels"},
        {"flip as text", [](ImagePackSpec& s) { set(s, kUnetConfig, "/flip_sin_to_cos", JsonValue::string("true")); },
         "missing boolean config field /flip_sin_to_cos"},
        {"unet class last", [](ImagePackSpec& s) { s.erase_json(kUnetConfig, "/sample_size"); },
         "missing integer config field /sample_size"},
        {"vae out channels", [](ImagePackSpec& s) { set(s, "vae/config.json", "/out_channels", JsonValue::u64(4)); },
         "config field /out_channels is 4; expected 3"},
        {"vae blocks", [](ImagePackSpec& s) { set(s, "vae/config.json", "/block_out_channels", JsonValue::array()); },
         "config field /block_out_channels is []; expected [128, 256, 512, 512]"},
        {"beta_end", [](ImagePackSpec& s) { set(s, "scheduler/scheduler_config.json", "/beta_end", JsonValue::f64(0.0121)); },
         "config field /beta_end is 0.0121; expected 0.012"},
        {"set_alpha_to_one", [](ImagePackSpec& s) { s.erase_json("scheduler/scheduler_config.json", "/set_alpha_to_one"); },
         "missing boolean config field /set_alpha_to_one"},
        {"steps_offset", [](ImagePackSpec& s) { set(s, "scheduler/scheduler_config.json", "/steps_offset", JsonValue::u64(0)); },
         "config field /steps_offset is 0; expected 1"},
        {"no scheduler", [](ImagePackSpec& s) { s.remove_file("scheduler/scheduler_config.json"); },
         "required model file is missing: {root}/scheduler/scheduler_config.json: " + kNoEntry},
        {"config not JSON", [](ImagePackSpec& s) {
             // The generated config is dropped and replaced by raw text, which the writer stores
             // as given.
             s.remove_file("vae/config.json");
             s.text["vae/config.json"] = "{\"_class_name\": \"AutoencoderKL\",}";
         },
         "invalid JSON in {root}/vae/config.json: trailing comma at line 1 column 33"},
        {"config not UTF-8", [](ImagePackSpec& s) {
             // The \xFF byte makes the file invalid UTF-8. The expected tail is produced by
             // parse_json itself, so this row checks only the prefix and the path and not the
             // parser's own wording.
             s.remove_file("unet/config.json");
             s.text["unet/config.json"] = "{\"_class_name\": \"UNet\xFF\"}";
         },
         "invalid JSON in {root}/unet/config.json: " +
             parse_json("{\"_class_name\": \"UNet\xFF\"}").error().long_form()},
        {"config is a directory", [](ImagePackSpec& s) {
             // Writing a file beneath "unet/config.json/" turns config.json into a directory.
             s.remove_file("unet/config.json");
             s.text["unet/config.json/x"] = "";
         },
         "required model path is not a regular file: {root}/unet/config.json"},
    };
}

// Rows that break the tokenizer: a missing file, a vocabulary without the end token, a merge table
// containing only its version line, and wrong special-token IDs.
std::vector<BrokenPack> broken_tokenizer_packs() {
    return {
        {"no merges", [](ImagePackSpec& s) { s.remove_file("tokenizer/merges.txt"); },
         "required model file is missing: {root}/tokenizer/merges.txt: " + kNoEntry},
        {"vocab without end", [](ImagePackSpec& s) { s.text["tokenizer/vocab.json"] = R"({"<|startoftext|>": 49406})"; },
         "invalid SD1.5 CLIP tokenizer: CLIP vocabulary is missing <|endoftext|>"},
        {"merges empty", [](ImagePackSpec& s) { s.text["tokenizer/merges.txt"] = "#version: 0.2\n"; },
         "invalid SD1.5 CLIP tokenizer: CLIP merge table is empty"},
        {"special ids", [](ImagePackSpec& s) {
             // Both special tokens exist, but at IDs 0 and 1. The message reports the start
             // token's ID first, then the end token's.
             s.text["tokenizer/vocab.json"] = R"({"a": 0, "<|startoftext|>": 0, "<|endoftext|>": 1})";
         },
         "tokenizer special-token IDs are 0, 1; SD1.5 requires 49406, 49407"},
    };
}

std::vector<BrokenPack> broken_weight_packs() {
    // The names are copied into strings so the [=] lambdas below capture them by value.
    const std::string te = kSd15TextEncoderFile, unet = kSd15UnetFile, vae = kSd15VaeFile;
    return {
        {"no text encoder", [=](ImagePackSpec& s) { s.remove_file(te); },
         "required model file is missing: {root}/" + te + ": " + kNoEntry},
        {"text encoder count", [=](ImagePackSpec& s) { s.weights_of(te).remove("text_model.final_layer_norm.bias"); },
         "text encoder has 196 tensors; SD1.5 FP16 requires 197"},
        {"position ids F32", [=](ImagePackSpec& s) { s.weights_of(te).retype("text_model.embeddings.position_ids", "F32"); },
         "tensor text_model.embeddings.position_ids is F32; expected I64"},
        {"token table rows", [=](ImagePackSpec& s) {
             // One row short of the 49408 the contract requires.
             s.weights_of(te).reshape("text_model.embeddings.token_embedding.weight", {49407, 768});
         },
         "tensor text_model.embeddings.token_embedding.weight has shape [49407, 768]; expected [49408, 768]"},
        {"renamed layer tensor", [=](ImagePackSpec& s) {
             // Renaming keeps the count at 197, so the count check passes and the missing-name
             // check is the one that fires.
             s.weights_of(te).rename("text_model.encoder.layers.5.mlp.fc2.bias", "text_model.extra");
         },
         "required tensor is missing: text_model.encoder.layers.5.mlp.fc2.bias"},
        {"layer norm BF16", [=](ImagePackSpec& s) {
             s.weights_of(te).retype("text_model.encoder.layers.11.layer_norm2.weight", "BF16");
         },
         "tensor text_model.encoder.layers.11.layer_norm2.weight is BF16; expected F16"},
        {"unet count", [=](ImagePackSpec& s) { s.weights_of(unet).add({"conv_out.extra", "F16", {1}, {}}); },
         "UNet has 687 tensors; SD1.5 FP16 requires 686"},
        {"unet F32 before tree and shapes", [=](ImagePackSpec& s) {
             // Four faults at once: two wrong dtypes, a wrong shape and a moved tensor. Only the
             // mid_block dtype fault is reported, even though the up_blocks tensor was retyped
             // first. This shows the dtype check runs before the tree and shape checks, and that
             // the order of edits does not decide which dtype fault is named.
             PackWeights& w = s.weights_of(unet);
             w.retype("up_blocks.1.attentions.0.proj_in.bias", "F32");
             w.retype("mid_block.resnets.0.norm1.bias", "F32");
             w.reshape("conv_in.weight", {320, 9, 3, 3});
             w.rename("up_blocks.3.resnets.2.conv2.bias", "down_blocks.9.x");
         },
         "UNet tensor mid_block.resnets.0.norm1.bias is F32; the mobile pack requires F16"},
        {"unet tree", [=](ImagePackSpec& s) { s.weights_of(unet).rename("up_blocks.3.resnets.2.conv2.bias", "down_blocks.9.x"); },
         "UNet tensor tree is {\"conv_in\": 2, \"conv_norm_out\": 2, \"conv_out\": 2, \"down_blocks\": 247, "
         "\"mid_block\": 46, \"time_embedding\": 4, \"up_blocks\": 383}; expected {\"conv_in\": 2, "
         "\"conv_norm_out\": 2, \"conv_out\": 2, \"down_blocks\": 246, \"mid_block\": 46, \"time_embedding\": 4, "
         "\"up_blocks\": 384}"},
        {"unet spot shape", [=](ImagePackSpec& s) { s.weights_of(unet).reshape("conv_in.weight", {320, 9, 3, 3}); },
         "tensor conv_in.weight has shape [320, 9, 3, 3]; expected [320, 4, 3, 3]"},
        {"unet attn2 width", [=](ImagePackSpec& s) {
             // The cross-attention key must take input 768 wide, the text encoder width seen in
             // the [77, 768] embedding. 1024 is rejected.
             s.weights_of(unet).reshape("mid_block.attentions.0.transformer_blocks.0.attn2.to_k.weight", {1280, 1024});
         },
         "tensor mid_block.attentions.0.transformer_blocks.0.attn2.to_k.weight has shape [1280, 1024]; expected "
         "[1280, 768]"},
        {"unet header lies", [=](ImagePackSpec& s) {
             // The header declares two F16 elements (4 bytes) but data offsets covering 8 bytes.
             // The expected text is whatever open_safetensors reports for this file.
             s.weights_of(unet).raw_header = R"({"conv_in.weight":{"dtype":"F16","shape":[2],"data_offsets":[0,8]}})";
         },
         "cannot load SD1.5 UNet: {open}"},
        {"vae count", [=](ImagePackSpec& s) { s.weights_of(vae).remove("quant_conv.bias"); },
         "VAE has 247 tensors; SD1.5 FP16 requires 248"},
        {"vae F32", [=](ImagePackSpec& s) { s.weights_of(vae).retype("encoder.conv_in.bias", "F32"); },
         "VAE tensor encoder.conv_in.bias is F32; the mobile pack requires F16"},
        {"vae tree", [=](ImagePackSpec& s) { s.weights_of(vae).rename("quant_conv.bias", "encoder.quant_conv.bias"); },
         "VAE tensor tree is {\"decoder\": 138, \"encoder\": 107, \"post_quant_conv\": 2, \"quant_conv\": 1}; "
         "expected {\"decoder\": 138, \"encoder\": 106, \"post_quant_conv\": 2, \"quant_conv\": 2}"},
        {"vae conv_out", [=](ImagePackSpec& s) { s.weights_of(vae).reshape("decoder.conv_out.bias", {4}); },
         "tensor decoder.conv_out.bias has shape [4]; expected [3]"},
        {"vae attention", [=](ImagePackSpec& s) {
             s.weights_of(vae).reshape("decoder.mid_block.attentions.0.to_q.weight", {512, 512, 1, 1});
         },
         "tensor decoder.mid_block.attentions.0.to_q.weight has shape [512, 512, 1, 1]; expected [512, 512]"},
        {"vae header not JSON", [=](ImagePackSpec& s) { s.weights_of(vae).raw_header = "{\"a\":"; },
         "cannot load SD1.5 VAE: {open}"},
    };
}

// Links and special files, made after the pack is written.
std::vector<BrokenPack> broken_layout_packs() {
    const std::string unet = kSd15UnetFile;
    // The UNet file is moved beside the pack and linked back in. The message names the path
    // relative to the root, not {root}.
    auto link_out = [=](const fs::path& root) {
        const fs::path outside = root.parent_path() / "elsewhere.safetensors";
        fs::rename(root / unet, outside);
        fs::create_symlink(outside, root / unet);
    };
    // The whole vae directory is moved out and linked back. The first file reached through the
    // link, vae/config.json, is the one reported.
    auto dir_link_out = [](const fs::path& root) {
        fs::rename(root / "vae", root.parent_path() / "vae-cache");
        fs::create_directory_symlink(root.parent_path() / "vae-cache", root / "vae");
    };
    // A link to a file that does not exist is reported exactly like an absent file, with ENOENT.
    auto dangling = [](const fs::path& root) {
        fs::remove(root / "tokenizer" / "vocab.json");
        fs::create_symlink(root / "tokenizer" / "gone.json", root / "tokenizer" / "vocab.json");
    };
    // Two links that point at each other. Resolving them fails with ELOOP, which is reported as a
    // missing file.
    auto loop = [](const fs::path& root) {
        fs::remove(root / "model_index.json");
        fs::create_symlink(root / "loop_b", root / "model_index.json");
        fs::create_symlink(root / "model_index.json", root / "loop_b");
    };
    // The config is replaced by a named pipe. ASSERT_EQ inside this void lambda returns only from
    // the lambda, not from the test.
    auto fifo = [](const fs::path& root) {
        fs::remove(root / "text_encoder" / "config.json");
        ASSERT_EQ(::mkfifo((root / "text_encoder" / "config.json").c_str(), 0600), 0);
    };
    // The layout rows leave the spec untouched and do all their work in `after`.
    auto no_op = [](ImagePackSpec&) {};
    return {
        {"weights linked outside", no_op, "model file escapes the pack directory: " + unet, link_out},
        {"component directory linked outside", no_op, "model file escapes the pack directory: vae/config.json",
         dir_link_out},
        {"dangling link", no_op, "required model file is missing: {root}/tokenizer/vocab.json: " + kNoEntry, dangling},
        {"link loop", no_op, "required model file is missing: {root}/model_index.json: " + os_error_text(ELOOP), loop},
        // A pipe is refused before anything could block on reading it.
        {"pipe", no_op, "required model path is not a regular file: {root}/text_encoder/config.json", fifo},
    };
}

// Each row gets a fresh spec and its own temporary directory, so rows cannot affect one another.
void expect_rejections(const std::vector<BrokenPack>& rows) {
    for (const BrokenPack& row : rows) {
        ImagePackSpec spec = sd15_pack_spec();
        row.change(spec);
        WrittenPack pack(spec);
        if (row.after) row.after(pack.root);
        auto p = inspect_sd15_pack(pack.root.string());
        // ASSERT stops the whole loop at the first row that unexpectedly passes, since a passing
        // pack has no error to compare.
        ASSERT_FALSE(p.has_value()) << row.what;
        std::string expected = with_root(row.message, pack.root);
        if (const auto at = expected.find("{open}"); at != std::string::npos) {
            // The choice is made on row.message, not on the substituted text, so a root path that
            // happens to contain "UNet" cannot change which file is opened.
            const std::string file = row.message.find("UNet") != std::string::npos ? kSd15UnetFile : kSd15VaeFile;
            // The weight file is opened on its own to obtain the exact error text that inspection
            // is expected to pass through.
            auto opened = open_safetensors((pack.root / file).string());
            ASSERT_FALSE(opened.has_value()) << row.what;
            // 6 is the length of "{open}".
            expected.replace(at, 6, opened.error().long_form());
        }
        EXPECT_EQ(p.error().long_form(), expected) << row.what;
    }
}

TEST(Sd15Pack, BrokenConfigurations) { expect_rejections(broken_config_packs()); }
TEST(Sd15Pack, BrokenTokenizers) { expect_rejections(broken_tokenizer_packs()); }
TEST(Sd15Pack, BrokenWeightFiles) { expect_rejections(broken_weight_packs()); }
TEST(Sd15Pack, LinksAndLayout) { expect_rejections(broken_layout_packs()); }

TEST(Sd15Pack, ChecksStopAtTheFirstFailure) {
    // A broken text encoder configuration is reported even though every
    // weight file is broken as well: the weights are never opened.
    ImagePackSpec spec = sd15_pack_spec();
    spec.set_json("text_encoder/config.json", "/hidden_act", JsonValue::string("gelu"));
    // Every weight header is made unparsable, and the vocabulary becomes an array. The expected
    // message is still the config one, so the text encoder config is checked before both the
    // tokenizer and the weights.
    for (auto& [file, w] : spec.weights) w.raw_header = "not json";
    spec.text["tokenizer/vocab.json"] = "[]";
    WrittenPack pack(spec);
    EXPECT_EQ(inspect_sd15_pack(pack.root.string()).error().long_form(),
              "config field /hidden_act is \"gelu\"; expected \"quick_gelu\"");
}

// Errors about the root itself, raised before any file inside it is read.
TEST(Sd15Pack, RootErrors) {
    TempDir dir;
    const std::string missing = (dir.path() / "no-such-pack").string();
    // A path that does not exist fails at resolution, with the path shown as it was given.
    EXPECT_EQ(inspect_sd15_pack(missing).error().long_form(),
              "cannot resolve model directory " + missing + ": " + kNoEntry);
    write_file(dir.path() / "file", "x");
    // A regular file is resolved first and then rejected, so its canonical path appears in the
    // message.
    EXPECT_EQ(inspect_sd15_pack((dir.path() / "file").string()).error().long_form(),
              "model root is not a directory: " + fs::canonical(dir.path() / "file").string());
}

}  // namespace
}  // namespace velmor::test
