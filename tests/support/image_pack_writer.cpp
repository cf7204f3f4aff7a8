/*
 * Builds fake image-model packs for tests: JSON configs, tokenizer text files and weight files in
 * the safetensors layout, whose headers list every tensor name and shape while the tensor data is
 * mostly left as zero-filled space. Small helpers append PackTensor records (name, dtype, shape,
 * optional data) to vectors, and the text-encoder, UNet and VAE builders compose them. The two
 * pack-spec functions gather configs, text and tensor lists into an ImagePackSpec keyed by
 * relative path. Tests can then edit a spec by JSON pointer, tensor name or file, and
 * write_image_pack writes it to disk, with write_sparse_safetensors storing only tensors that
 * carry data.
 */
#include "support/image_pack_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace velmor::test {

namespace fs = std::filesystem;

namespace {

using Dims = std::vector<std::uint64_t>;

// The dtype defaults to F16, which is two bytes per element in payload_size. The data is left
// empty, and write_sparse_safetensors writes nothing for empty data, so those bytes read as zeros.
void add(std::vector<PackTensor>& out, std::string name, Dims shape, std::string dtype = "F16") {
    out.push_back(PackTensor{std::move(name), std::move(dtype), std::move(shape), {}});
}

// Appends "<prefix>.weight" and then "<prefix>.bias". This order carries through to the data
// offsets that write_sparse_safetensors assigns.
void add_pair(std::vector<PackTensor>& out, const std::string& prefix, Dims weight, Dims bias) {
    add(out, prefix + ".weight", std::move(weight));
    add(out, prefix + ".bias", std::move(bias));
}

}  // namespace

// Residual block from `in` to `ch` channels. For example, in=320, ch=640, temb=1280 adds norm1
// {320}, conv1 {640,320,3,3}, time_emb_proj {640,1280}, norm2 {640}, conv2 {640,640,3,3} and
// conv_shortcut {640,320,1,1}.
void add_resnet_tensors(std::vector<PackTensor>& out, const std::string& p, std::uint64_t in, std::uint64_t ch,
                        std::uint64_t temb) {
    add_pair(out, p + ".norm1", {in}, {in});
    add_pair(out, p + ".conv1", {ch, in, 3, 3}, {ch});
    // A temb of zero, as every VAE block passes, leaves out the time projection.
    if (temb) add_pair(out, p + ".time_emb_proj", {ch, temb}, {ch});
    add_pair(out, p + ".norm2", {ch}, {ch});
    add_pair(out, p + ".conv2", {ch, ch, 3, 3}, {ch});
    // Only a change in channel count adds the 1x1 shortcut; equal counts add none.
    if (in != ch) add_pair(out, p + ".conv_shortcut", {ch, in, 1, 1}, {ch});
}

// Adds a stack of width c: `depth` blocks between proj_in and proj_out. Each block has two
// attention layers, a feed-forward pair and three norms.
void add_transformer_tensors(std::vector<PackTensor>& out, const std::string& p, std::uint64_t c, std::uint64_t depth,
                             std::uint64_t context, bool conv_projections) {
    // Picks 1x1 convolution weights for proj_in and proj_out when conv_projections is set, and
    // plain {c,c} matrices otherwise.
    const Dims proj = conv_projections ? Dims{c, c, 1, 1} : Dims{c, c};
    add_pair(out, p + ".norm", {c}, {c});
    add_pair(out, p + ".proj_in", proj, {c});
    for (std::uint64_t l = 0; l < depth; ++l) {
        const std::string b = p + ".transformer_blocks." + std::to_string(l);
        for (const char* attn : {".attn1", ".attn2"}) {
            // attn1 draws keys and values from the block's own c features, and attn2 from
            // `context` features. For example, c=640 and context=768 give attn2.to_k {640,768}.
            const std::uint64_t kv = std::string_view(attn) == ".attn1" ? c : context;
            // The query, key and value projections get a weight only, with no bias.
            add(out, b + attn + ".to_q.weight", {c, c});
            add(out, b + attn + ".to_k.weight", {c, kv});
            add(out, b + attn + ".to_v.weight", {c, kv});
            add_pair(out, b + attn + ".to_out.0", {c, c}, {c});
        }
        // The first feed-forward layer is 8c wide and the second reads 4c. For example, c=320
        // gives {2560,320} and then {320,1280}.
        add_pair(out, b + ".ff.net.0.proj", {8 * c, c}, {8 * c});
        add_pair(out, b + ".ff.net.2", {c, 4 * c}, {c});
        for (const char* norm : {".norm1", ".norm2", ".norm3"}) add_pair(out, b + norm, {c}, {c});
    }
    add_pair(out, p + ".proj_out", proj, {c});
}

// Adds a group norm and four c-by-c linear layers, each with a bias.
void add_vae_attention_tensors(std::vector<PackTensor>& out, const std::string& p, std::uint64_t c) {
    add_pair(out, p + ".group_norm", {c}, {c});
    for (const char* proj : {".to_q", ".to_k", ".to_v", ".to_out.0"}) add_pair(out, p + proj, {c, c}, {c});
}

namespace {

// The layer structure both UNets share: per level two residual blocks down
// (each followed by a transformer where the level has one) and a
// downsampler below every level but the last; the middle block; per level,
// deepest first, three residual blocks up, each taking the next skip from
// the stack, and an upsampler above every level but the first.
struct UnetLayout {
    std::vector<std::uint64_t> channels;  // per level
    std::vector<std::uint64_t> depths;    // transformer blocks per level (0: none)
    // Transformer blocks inside the middle block.
    std::uint64_t mid_depth = 1;
    // Width T of the time embedding, which every residual block's time projection reads.
    std::uint64_t time_embed = 1280;
    // Input width of the cross-attention keys and values.
    std::uint64_t context = 768;
    bool conv_projections = true;
    bool add_embedding = false;  // SDXL's embedding of the pooled text and sizes
};

// Appends tensors in the order the UnetLayout comment describes. channels and depths must have the
// same, nonzero length, since both are indexed per level.
std::vector<PackTensor> unet_tensors(const UnetLayout& u) {
    std::vector<PackTensor> out;
    const std::uint64_t T = u.time_embed;
    const int levels = static_cast<int>(u.channels.size());
    const auto transformer = [&](const std::string& p, std::uint64_t c, std::uint64_t depth) {
        add_transformer_tensors(out, p, c, depth, u.context, u.conv_projections);
    };
    // The input convolution reads four channels, and conv_out below writes four.
    add_pair(out, "conv_in", {u.channels[0], 4, 3, 3}, {u.channels[0]});
    add_pair(out, "time_embedding.linear_1", {T, 320}, {T});
    add_pair(out, "time_embedding.linear_2", {T, T}, {T});
    // Adds two linear layers that share the width T with the time embedding.
    if (u.add_embedding) {
        add_pair(out, "add_embedding.linear_1", {T, 2816}, {T});
        add_pair(out, "add_embedding.linear_2", {T, T}, {T});
    }
    // c is the running channel count. skips is a stack of the channel counts that the up path will
    // concatenate, starting with conv_in's output.
    std::uint64_t c = u.channels[0];
    std::vector<std::uint64_t> skips{c};
    for (int i = 0; i < levels; ++i) {
        const std::string b = "down_blocks." + std::to_string(i);
        for (int j = 0; j < 2; ++j) {
            add_resnet_tensors(out, b + ".resnets." + std::to_string(j), c, u.channels[i], T);
            c = u.channels[i];
            if (u.depths[i] > 0) transformer(b + ".attentions." + std::to_string(j), c, u.depths[i]);
            // Every down residual block pushes its width, after its transformer if the level has
            // one.
            skips.push_back(c);
        }
        // A downsampler keeps the width and pushes one more skip. With four levels the stack holds
        // 1 + 4*2 + 3 = 12 entries, and the up path pops 4*3 = 12, so it ends empty.
        if (i + 1 < levels) {
            add_pair(out, b + ".downsamplers.0.conv", {c, c, 3, 3}, {c});
            skips.push_back(c);
        }
    }
    // The middle block keeps the width of the deepest level.
    add_resnet_tensors(out, "mid_block.resnets.0", c, c, T);
    transformer("mid_block.attentions.0", c, u.mid_depth);
    add_resnet_tensors(out, "mid_block.resnets.1", c, c, T);
    for (int t = 0; t < levels; ++t) {
        const std::string b = "up_blocks." + std::to_string(t);
        // up_blocks.0 works at the deepest level, and the last up block works at level 0.
        const int level = levels - 1 - t;
        for (int j = 0; j < 3; ++j) {
            const std::uint64_t skip = skips.back();
            skips.pop_back();
            // The block's input is the running width plus the popped skip. With channels
            // {320,640,1280,1280}, up_blocks.0 reads 2560 three times. up_blocks.1 reads 2560,
            // 2560 and 1920. up_blocks.3 ends with 640+320 = 960, then 640 and 640.
            add_resnet_tensors(out, b + ".resnets." + std::to_string(j), c + skip, u.channels[level], T);
            c = u.channels[level];
            if (u.depths[level] > 0) transformer(b + ".attentions." + std::to_string(j), c, u.depths[level]);
        }
        // Every up block except the last gets an upsampler that keeps the width.
        if (t + 1 < levels) add_pair(out, b + ".upsamplers.0.conv", {c, c, 3, 3}, {c});
    }
    add_pair(out, "conv_norm_out", {c}, {c});
    add_pair(out, "conv_out", {4, c, 3, 3}, {4});
    return out;
}

// Adds two residual blocks without time projections (temb 0) around one attention block, all at
// width c.
void vae_mid(std::vector<PackTensor>& out, const std::string& p, std::uint64_t c) {
    add_resnet_tensors(out, p + ".resnets.0", c, c, 0);
    add_vae_attention_tensors(out, p + ".attentions.0", c);
    add_resnet_tensors(out, p + ".resnets.1", c, c, 0);
}

// Builds a JSON array of strings in the given order.
JsonValue strings(std::initializer_list<const char*> items) {
    JsonValue a = JsonValue::array();
    for (const char* s : items) a.push(JsonValue::string(s));
    return a;
}

// Builds a JSON array of unsigned integers in the given order.
JsonValue u64s(std::initializer_list<std::uint64_t> items) {
    JsonValue a = JsonValue::array();
    for (std::uint64_t v : items) a.push(JsonValue::u64(v));
    return a;
}

// intermediate_size is always 4*hidden. max_position_embeddings is 77, matching the 77-row
// position tables in clip_encoder_tensors.
JsonValue clip_encoder_config(const char* cls, const char* act, std::uint64_t hidden, std::uint64_t heads,
                              std::uint64_t layers) {
    JsonValue te = JsonValue::object();
    te.set("architectures", strings({cls}));
    te.set("model_type", JsonValue::string("clip_text_model"));
    te.set("hidden_act", JsonValue::string(act));
    te.set("hidden_size", JsonValue::u64(hidden));
    te.set("intermediate_size", JsonValue::u64(4 * hidden));
    te.set("max_position_embeddings", JsonValue::u64(77));
    te.set("num_attention_heads", JsonValue::u64(heads));
    te.set("num_hidden_layers", JsonValue::u64(layers));
    te.set("vocab_size", JsonValue::u64(49408));
    te.set("layer_norm_eps", JsonValue::f64(1e-05));
    return te;
}

// block_out_channels matches the ch table used by sd15_vae_tensors. Only sample_size differs
// between the two packs.
JsonValue vae_config(std::uint64_t sample_size) {
    JsonValue vae = JsonValue::object();
    vae.set("_class_name", JsonValue::string("AutoencoderKL"));
    vae.set("act_fn", JsonValue::string("silu"));
    vae.set("block_out_channels", u64s({128, 256, 512, 512}));
    vae.set("latent_channels", JsonValue::u64(4));
    vae.set("layers_per_block", JsonValue::u64(2));
    vae.set("norm_num_groups", JsonValue::u64(32));
    vae.set("out_channels", JsonValue::u64(3));
    vae.set("sample_size", JsonValue::u64(sample_size));
    return vae;
}

// The parent of the last pointer token, and that token (unescaped).
std::pair<JsonValue*, std::string> parent_of(JsonValue& doc, std::string_view pointer) {
    // Splits the text after the leading '/' at each '/'. "~1" becomes '/', and '~' followed by any
    // other character becomes '~'. For example, "/a~1b/0" gives the tokens "a/b" and "0".
    std::vector<std::string> tokens;
    std::size_t pos = 1;
    // The loop runs while pos <= size, so a trailing slash yields a final empty token: "/a/" gives
    // "a" and "".
    while (pos <= pointer.size()) {
        const std::size_t slash = std::min(pointer.find('/', pos), pointer.size());
        std::string t(pointer.substr(pos, slash - pos));
        std::string u;
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t[k] == '~' && k + 1 < t.size()) {
                u += t[k + 1] == '1' ? '/' : '~';
                ++k;
            } else {
                u += t[k];
            }
        }
        tokens.push_back(u);
        pos = slash + 1;
    }
    // The empty pointer yields no tokens and throws, as does any pointer not starting with '/'.
    if (pointer.empty() || pointer[0] != '/' || tokens.empty()) throw std::logic_error("bad test pointer");
    JsonValue* node = &doc;
    // Walks every token but the last. An array is indexed by the token read as a number, and at()
    // throws when the index is out of range. An object is searched by key, and the last matching
    // member wins.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (node->is_array()) {
            node = &node->as_array().at(std::stoul(tokens[i]));
        } else {
            JsonValue* next = nullptr;
            for (auto& [key, value] : node->as_object()) {
                if (key == tokens[i]) next = &value;
            }
            if (!next) throw std::logic_error("test pointer leads nowhere: " + std::string(pointer));
            node = next;
        }
    }
    // The returned pointer points into doc, so it is only usable until doc's containers change.
    return {node, tokens.back()};
}

// Creates any missing parent directories and truncates an existing file. It throws if the stream
// has failed after the write.
void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Any dtype not listed throws, so payload_size and data_size throw for it too.
std::uint64_t pack_dtype_size(std::string_view dtype) {
    if (dtype == "F16" || dtype == "BF16") return 2;
    if (dtype == "F32") return 4;
    if (dtype == "I64") return 8;
    throw std::logic_error("no element size for test dtype " + std::string(dtype));
}

namespace {

// The bytes of a tensor's data: element size times every dimension.
std::uint64_t payload_size(const PackTensor& t) {
    // An empty shape gives the element size alone, and any zero dimension gives 0. For example,
    // F16 {4,4,1,1} gives 2*16 = 32 bytes.
    std::uint64_t n = pack_dtype_size(t.dtype);
    for (std::uint64_t d : t.shape) n *= d;
    return n;
}

}  // namespace

// Linear search by name that returns the first match and throws when there is none.
PackTensor& PackWeights::at(std::string_view name) {
    for (PackTensor& t : tensors) {
        if (t.name == name) return t;
    }
    throw std::logic_error("test pack has no tensor " + std::string(name));
}

void PackWeights::remove(std::string_view name) {
    // Calls at() first so that an unknown name throws. erase_if then drops every tensor with that
    // name, not only the first.
    at(name);
    std::erase_if(tensors, [&](const PackTensor& t) { return t.name == name; });
}

// The sum of all payloads, which sets the data region's length in write_sparse_safetensors.
std::uint64_t PackWeights::data_size() const {
    std::uint64_t total = 0;
    for (const PackTensor& t : tensors) total += payload_size(t);
    return total;
}

void ImagePackSpec::set_json(const std::string& file, std::string_view pointer, JsonValue value) {
    // json.at throws if the spec has no such file.
    auto [parent, key] = parent_of(json.at(file), pointer);
    if (parent->is_array()) {
        // For an array parent, the last token must index an existing element, which is replaced;
        // nothing is appended.
        parent->as_array().at(std::stoul(key)) = std::move(value);
    } else {
        parent->set(key, std::move(value));
    }
}

void ImagePackSpec::erase_json(const std::string& file, std::string_view pointer) {
    auto [parent, key] = parent_of(json.at(file), pointer);
    if (parent->is_array()) {
        auto& a = parent->as_array();
        // Removing an array element shifts the later ones down. The index must name an existing
        // element.
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(std::stoul(key)));
    } else {
        // Removes every member with that key; a missing key changes nothing.
        std::erase_if(parent->as_object(), [&](const JsonValue::Member& m) { return m.first == key; });
    }
}

void ImagePackSpec::remove_file(const std::string& file) {
    // A path is removed from whichever of the three maps holds it; the call throws only when none
    // did.
    const std::size_t n = json.erase(file) + text.erase(file) + weights.erase(file);
    if (n == 0) throw std::logic_error("test pack has no file " + file);
}

std::vector<PackTensor> sd15_text_encoder_tensors() {
    std::vector<PackTensor> out;
    // The I64 position_ids tensor comes only in this encoder. The SDXL pack uses
    // clip_encoder_tensors directly, without it.
    add(out, "text_model.embeddings.position_ids", {1, 77}, "I64");
    for (PackTensor& t : clip_encoder_tensors({})) out.push_back(std::move(t));
    return out;
}

std::vector<PackTensor> sd15_unet_tensors(const Sd15UnetWidths& w) {
    // Four levels, with one transformer block on each of the first three and none on the last. The
    // layout defaults give mid_depth 1 and convolution projections.
    return unet_tensors({.channels = {w.blocks[0], w.blocks[1], w.blocks[2], w.blocks[3]},
                         .depths = {1, 1, 1, 0},
                         .time_embed = w.time_embed,
                         .context = w.context});
}

std::vector<PackTensor> sd15_vae_tensors() {
    // The encoder mirrors the decoder: two residual blocks per level, a downsampler below the
    // first three levels, and an 8-channel output followed by the 8-to-8 1x1 quant_conv.
    std::vector<PackTensor> out;
    const std::uint64_t ch[4] = {128, 256, 512, 512};
    add_pair(out, "encoder.conv_in", {128, 3, 3, 3}, {128});
    std::uint64_t c = 128;
    for (int i = 0; i < 4; ++i) {
        const std::string b = "encoder.down_blocks." + std::to_string(i);
        for (int j = 0; j < 2; ++j) {
            // Input c and output ch[i], so only the first block of levels 1 and 2 gets a shortcut
            // (128->256 and 256->512).
            add_resnet_tensors(out, b + ".resnets." + std::to_string(j), c, ch[i], 0);
            c = ch[i];
        }
        if (i < 3) add_pair(out, b + ".downsamplers.0.conv", {c, c, 3, 3}, {c});
    }
    vae_mid(out, "encoder.mid_block", c);
    add_pair(out, "encoder.conv_norm_out", {512}, {512});
    add_pair(out, "encoder.conv_out", {8, 512, 3, 3}, {8});
    add_pair(out, "quant_conv", {8, 8, 1, 1}, {8});
    // The decoder's tensors follow the encoder's in the same vector, and so in the same file.
    for (PackTensor& t : vae_decoder_tensors({ch[0], ch[1], ch[2], ch[3]})) out.push_back(std::move(t));
    return out;
}

// ch needs at least four entries and is read from ch[3] down to ch[0], with three residual blocks
// per up block. With {128,256,512,512}, shortcuts appear only at up_blocks.2.resnets.0 (512->256)
// and up_blocks.3.resnets.0 (256->128).
std::vector<PackTensor> vae_decoder_tensors(const std::vector<std::uint64_t>& ch) {
    std::vector<PackTensor> out;
    // The 4-to-4 1x1 post_quant_conv comes ahead of every decoder tensor.
    add_pair(out, "post_quant_conv", {4, 4, 1, 1}, {4});
    std::uint64_t c = ch[3];
    add_pair(out, "decoder.conv_in", {c, 4, 3, 3}, {c});
    vae_mid(out, "decoder.mid_block", c);
    for (int i = 0; i < 4; ++i) {
        const std::string b = "decoder.up_blocks." + std::to_string(i);
        for (int j = 0; j < 3; ++j) {
            add_resnet_tensors(out, b + ".resnets." + std::to_string(j), c, ch[3 - i], 0);
            c = ch[3 - i];
        }
        if (i < 3) add_pair(out, b + ".upsamplers.0.conv", {c, c, 3, 3}, {c});
    }
    add_pair(out, "decoder.conv_norm_out", {c}, {c});
    add_pair(out, "decoder.conv_out", {3, c, 3, 3}, {3});
    return out;
}

// Ids 0-25 are single letters, 26-51 are letters with "</w>", and the seven merged pieces take
// 52-58 (so "lion</w>" is 54, "photo</w>" is 58). The two special tokens use fixed high ids.
// sort_keys is false so the members are written in insertion order.
std::string clip_test_vocab_json() {
    JsonValue v = JsonValue::object();
    std::uint64_t id = 0;
    for (char c = 'a'; c <= 'z'; ++c) v.set(std::string(1, c), JsonValue::u64(id++));
    for (char c = 'a'; c <= 'z'; ++c) v.set(std::string(1, c) + "</w>", JsonValue::u64(id++));
    for (const char* s : {"li", "lio", "lion</w>", "ph", "pho", "phot", "photo</w>"}) {
        v.set(s, JsonValue::u64(id++));
    }
    v.set("<|startoftext|>", JsonValue::u64(49406));
    v.set("<|endoftext|>", JsonValue::u64(49407));
    return write_json(v, {.sort_keys = false});
}

std::string clip_test_merges() {
    // After the header line, each line merges two pieces, and each result is in the test vocab.
    // The chains l+i, li+o, lio+n</w> and p+h, ph+o, pho+t, phot+o</w> make "lion" and "photo"
    // single tokens.
    return "#version: 0.2\nl i\nli o\nlio n</w>\np h\nph o\npho t\nphot o</w>\n";
}

// The configs and tokenizer files are built here, and the three weight files get generated
// headers.
ImagePackSpec sd15_pack_spec() {
    ImagePackSpec spec;
    JsonValue index = JsonValue::object();
    index.set("_class_name", JsonValue::string("StableDiffusionPipeline"));
    index.set("_diffusers_version", JsonValue::string("0.6.0"));
    index.set("scheduler", strings({"diffusers", "PNDMScheduler"}));
    index.set("text_encoder", strings({"transformers", "CLIPTextModel"}));
    index.set("tokenizer", strings({"transformers", "CLIPTokenizer"}));
    index.set("unet", strings({"diffusers", "UNet2DConditionModel"}));
    index.set("vae", strings({"diffusers", "AutoencoderKL"}));
    spec.json["model_index.json"] = index;

    spec.json["text_encoder/config.json"] = clip_encoder_config("CLIPTextModel", "quick_gelu", 768, 12, 12);

    JsonValue unet = JsonValue::object();
    unet.set("_class_name", JsonValue::string("UNet2DConditionModel"));
    unet.set("act_fn", JsonValue::string("silu"));
    unet.set("attention_head_dim", JsonValue::u64(8));
    unet.set("block_out_channels", u64s({320, 640, 1280, 1280}));
    unet.set("cross_attention_dim", JsonValue::u64(768));
    unet.set("flip_sin_to_cos", JsonValue::boolean(true));
    unet.set("in_channels", JsonValue::u64(4));
    unet.set("layers_per_block", JsonValue::u64(2));
    unet.set("norm_eps", JsonValue::f64(1e-05));
    unet.set("norm_num_groups", JsonValue::u64(32));
    unet.set("out_channels", JsonValue::u64(4));
    unet.set("sample_size", JsonValue::u64(64));
    spec.json["unet/config.json"] = unet;

    spec.json["vae/config.json"] = vae_config(512);

    JsonValue sched = JsonValue::object();
    sched.set("_class_name", JsonValue::string("PNDMScheduler"));
    sched.set("beta_schedule", JsonValue::string("scaled_linear"));
    sched.set("beta_start", JsonValue::f64(0.00085));
    sched.set("beta_end", JsonValue::f64(0.012));
    sched.set("num_train_timesteps", JsonValue::u64(1000));
    sched.set("set_alpha_to_one", JsonValue::boolean(false));
    sched.set("skip_prk_steps", JsonValue::boolean(true));
    sched.set("steps_offset", JsonValue::u64(1));
    spec.json["scheduler/scheduler_config.json"] = sched;

    spec.text["tokenizer/vocab.json"] = clip_test_vocab_json();
    spec.text["tokenizer/merges.txt"] = clip_test_merges();

    // raw_header is nullopt, so write_sparse_safetensors builds the header from the tensor list.
    spec.weights[kSd15TextEncoderFile] = PackWeights{sd15_text_encoder_tensors(), std::nullopt};
    spec.weights[kSd15UnetFile] = PackWeights{sd15_unet_tensors(), std::nullopt};
    spec.weights[kSd15VaeFile] = PackWeights{sd15_vae_tensors(), std::nullopt};
    return spec;
}

// Each layer gets two norms, two MLP layers and four attention projections, all with biases.
// text_projection is added only for a nonzero projection width, and with a weight only.
std::vector<PackTensor> clip_encoder_tensors(const ClipWidths& w) {
    std::vector<PackTensor> out;
    const std::uint64_t h = w.hidden;
    add(out, "text_model.embeddings.position_embedding.weight", {77, h});
    add(out, "text_model.embeddings.token_embedding.weight", {w.vocab, h});
    for (std::uint64_t i = 0; i < w.layers; ++i) {
        const std::string p = "text_model.encoder.layers." + std::to_string(i);
        add_pair(out, p + ".layer_norm1", {h}, {h});
        add_pair(out, p + ".layer_norm2", {h}, {h});
        add_pair(out, p + ".mlp.fc1", {w.intermediate, h}, {w.intermediate});
        add_pair(out, p + ".mlp.fc2", {h, w.intermediate}, {h});
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            add_pair(out, p + ".self_attn." + proj, {h, h}, {h});
        }
    }
    add_pair(out, "text_model.final_layer_norm", {h}, {h});
    if (w.projection) add(out, "text_projection.weight", {w.projection, h});
    return out;
}

std::vector<PackTensor> sdxl_unet_tensors(const SdxlUnetWidths& w) {
    // Three levels: level 0 has no transformers, and levels 1 and 2 have 2 and 10 blocks. The
    // middle block has 10 blocks, projections are linear, and the add embedding is included.
    return unet_tensors({.channels = {w.blocks[0], w.blocks[1], w.blocks[2]},
                         .depths = {0, 2, 10},
                         .mid_depth = 10,
                         .time_embed = w.time_embed,
                         .context = w.context,
                         .conv_projections = false,
                         .add_embedding = true});
}

// Two text encoders with their own configs, and two tokenizer directories holding the same test
// vocab and merges.
ImagePackSpec sdxl_pack_spec() {
    ImagePackSpec spec;
    JsonValue index = JsonValue::object();
    index.set("_class_name", JsonValue::string("StableDiffusionXLPipeline"));
    index.set("_diffusers_version", JsonValue::string("0.19.0"));
    index.set("force_zeros_for_empty_prompt", JsonValue::boolean(true));
    index.set("scheduler", strings({"diffusers", "EulerDiscreteScheduler"}));
    index.set("text_encoder", strings({"transformers", "CLIPTextModel"}));
    index.set("text_encoder_2", strings({"transformers", "CLIPTextModelWithProjection"}));
    index.set("tokenizer", strings({"transformers", "CLIPTokenizer"}));
    index.set("tokenizer_2", strings({"transformers", "CLIPTokenizer"}));
    index.set("unet", strings({"diffusers", "UNet2DConditionModel"}));
    index.set("vae", strings({"diffusers", "AutoencoderKL"}));
    spec.json["model_index.json"] = index;

    spec.json["text_encoder/config.json"] = clip_encoder_config("CLIPTextModel", "quick_gelu", 768, 12, 12);
    spec.json["text_encoder_2/config.json"] =
        clip_encoder_config("CLIPTextModelWithProjection", "gelu", 1280, 20, 32);
    spec.json["text_encoder_2/config.json"].set("projection_dim", JsonValue::u64(1280));

    JsonValue unet = JsonValue::object();
    unet.set("_class_name", JsonValue::string("UNet2DConditionModel"));
    unet.set("act_fn", JsonValue::string("silu"));
    unet.set("addition_embed_type", JsonValue::string("text_time"));
    unet.set("addition_time_embed_dim", JsonValue::u64(256));
    unet.set("attention_head_dim", u64s({5, 10, 20}));
    unet.set("block_out_channels", u64s({320, 640, 1280}));
    unet.set("cross_attention_dim", JsonValue::u64(2048));
    unet.set("in_channels", JsonValue::u64(4));
    unet.set("layers_per_block", JsonValue::u64(2));
    unet.set("norm_eps", JsonValue::f64(1e-05));
    unet.set("norm_num_groups", JsonValue::u64(32));
    unet.set("out_channels", JsonValue::u64(4));
    unet.set("projection_class_embeddings_input_dim", JsonValue::u64(2816));
    unet.set("sample_size", JsonValue::u64(128));
    unet.set("transformer_layers_per_block", u64s({1, 2, 10}));
    unet.set("use_linear_projection", JsonValue::boolean(true));
    spec.json["unet/config.json"] = unet;

    JsonValue vae = vae_config(1024);
    vae.set("scaling_factor", JsonValue::f64(0.13025));
    spec.json["vae/config.json"] = vae;

    JsonValue sched = JsonValue::object();
    sched.set("_class_name", JsonValue::string("EulerDiscreteScheduler"));
    sched.set("beta_schedule", JsonValue::string("scaled_linear"));
    sched.set("beta_start", JsonValue::f64(0.00085));
    sched.set("beta_end", JsonValue::f64(0.012));
    sched.set("interpolation_type", JsonValue::string("linear"));
    sched.set("num_train_timesteps", JsonValue::u64(1000));
    sched.set("prediction_type", JsonValue::string("epsilon"));
    sched.set("steps_offset", JsonValue::u64(1));
    sched.set("timestep_spacing", JsonValue::string("leading"));
    sched.set("use_karras_sigmas", JsonValue::boolean(false));
    spec.json["scheduler/scheduler_config.json"] = sched;

    for (const char* dir : {"tokenizer", "tokenizer_2"}) {
        spec.text[std::string(dir) + "/vocab.json"] = clip_test_vocab_json();
        spec.text[std::string(dir) + "/merges.txt"] = clip_test_merges();
    }

    // The numbers repeat the encoder configs above: 768 hidden, 12 layers, 4*768 = 3072 and vocab
    // 49408 for the first encoder; 1280, 32 layers and 4*1280 = 5120 for the second, which also
    // adds the 1280 projection that projection_dim declares.
    spec.weights[kSdxlTextEncoderFile] = PackWeights{clip_encoder_tensors({768, 12, 3072, 49408, 0}), std::nullopt};
    spec.weights[kSdxlTextEncoder2File] =
        PackWeights{clip_encoder_tensors({1280, 32, 5120, 49408, 1280}), std::nullopt};
    spec.weights[kSdxlUnetFile] = PackWeights{sdxl_unet_tensors({}), std::nullopt};
    // The VAE tensors are the same as the SD1.5 pack's; only the config's sample size and
    // scaling_factor differ.
    std::vector<PackTensor> vae_tensors = sd15_vae_tensors();
    spec.weights[kSdxlVaeFile] = PackWeights{std::move(vae_tensors), std::nullopt};
    return spec;
}

// Writes an 8-byte little-endian header length, then the JSON header, then the data region. Each
// tensor's data_offsets are relative to the start of the data region and follow one another in the
// order of `tensors`.
void write_sparse_safetensors(const fs::path& path, const PackWeights& weights) {
    std::string header;
    // A raw header is used as given, with no padding, while the data region is still laid out from
    // the tensor list.
    if (weights.raw_header) {
        header = *weights.raw_header;
    } else {
        JsonValue h = JsonValue::object();
        std::uint64_t offset = 0;
        for (const PackTensor& t : weights.tensors) {
            const std::uint64_t n = payload_size(t);
            JsonValue entry = JsonValue::object();
            entry.set("dtype", JsonValue::string(t.dtype));
            JsonValue shape = JsonValue::array();
            for (std::uint64_t d : t.shape) shape.push(JsonValue::u64(d));
            entry.set("shape", std::move(shape));
            entry.set("data_offsets", u64s({offset, offset + n}));
            h.set(t.name, std::move(entry));
            offset += n;
        }
        header = write_json(h, {.sort_keys = false});
        while (header.size() % 8 != 0) header += ' ';
    }
    std::string prefix(8, '\0');
    const std::uint64_t n = header.size();
    // Byte k holds bits 8k to 8k+7 of the length; for example, 264 is written as 08 01 00 00 00 00
    // 00 00.
    for (int k = 0; k < 8; ++k) prefix[k] = static_cast<char>((n >> (8 * k)) & 0xFF);
    write_bytes(path, prefix + header);

    const std::uint64_t base = 8 + header.size();
    // The file is reopened after write_bytes to fill in the data region by offset.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("cannot reopen " + path.string());
    std::uint64_t offset = 0;
    // Extending the file to its full size makes every unwritten range read as zeros, so it can
    // stay unallocated on disk.
    bool ok = ::ftruncate(fd, static_cast<off_t>(base + weights.data_size())) == 0;
    for (const PackTensor& t : weights.tensors) {
        const std::uint64_t size = payload_size(t);
        // Tensors with empty data are skipped and read as zeros.
        if (!t.data.empty()) {
            // With data_is_prefix set, shorter data fills the start of the tensor's slot and the
            // rest stays zero; otherwise the length must equal the payload exactly.
            if (t.data_is_prefix ? t.data.size() > size : t.data.size() != size)
                throw std::logic_error("test tensor data size differs: " + t.name);
            // After the first failure, `ok` stays false and the later pwrite calls are skipped.
            ok = ok && ::pwrite(fd, t.data.data(), t.data.size(), static_cast<off_t>(base + offset)) ==
                           static_cast<ssize_t>(t.data.size());
        }
        // The offset advances by the full payload whether or not data was written, keeping it in
        // step with the header's offsets.
        offset += size;
    }
    ::close(fd);
    // A failed truncate or write is reported only after the descriptor is closed.
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// Writes the JSON documents unsorted, text files byte for byte and each weight file as a sparse
// safetensors file, each at its relative path under dir; existing files are overwritten.
void write_image_pack(const fs::path& dir, const ImagePackSpec& spec) {
    fs::create_directories(dir);
    for (const auto& [rel, doc] : spec.json) write_bytes(dir / rel, write_json(doc, {.sort_keys = false}));
    for (const auto& [rel, bytes] : spec.text) write_bytes(dir / rel, bytes);
    for (const auto& [rel, w] : spec.weights) {
        fs::create_directories((dir / rel).parent_path());
        write_sparse_safetensors(dir / rel, w);
    }
}

}  // namespace velmor::test
