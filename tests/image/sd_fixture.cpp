#include "sd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor::test {

namespace {

void add(std::vector<WeightSpec>& out, const std::string& name, std::vector<std::uint64_t> shape) {
    out.push_back({name, std::move(shape)});
}

void add_norm(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c) {
    add(out, prefix + ".weight", {c});
    add(out, prefix + ".bias", {c});
}

void add_conv(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t in, std::uint64_t outc,
              std::uint64_t k) {
    add(out, prefix + ".weight", {outc, in, k, k});
    add(out, prefix + ".bias", {outc});
}

void add_linear(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t in, std::uint64_t outc,
                bool bias) {
    add(out, prefix + ".weight", {outc, in});
    if (bias) add(out, prefix + ".bias", {outc});
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void add_resnet_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t in, std::uint64_t outc,
                      std::uint64_t temb) {
    add_norm(out, prefix + ".norm1", in);
    add_conv(out, prefix + ".conv1", in, outc, 3);
    if (temb) add_linear(out, prefix + ".time_emb_proj", temb, outc, true);
    add_norm(out, prefix + ".norm2", outc);
    add_conv(out, prefix + ".conv2", outc, outc, 3);
    if (in != outc) add_conv(out, prefix + ".conv_shortcut", in, outc, 1);
}

void add_transformer_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c,
                           std::uint64_t context) {
    add_norm(out, prefix + ".norm", c);
    add_conv(out, prefix + ".proj_in", c, c, 1);
    const std::string tb = prefix + ".transformer_blocks.0";
    for (const char* n : {".norm1", ".norm2", ".norm3"}) add_norm(out, tb + n, c);
    for (int a = 1; a <= 2; ++a) {
        const std::string at = tb + ".attn" + std::to_string(a);
        const std::uint64_t kv = a == 1 ? c : context;
        add_linear(out, at + ".to_q", c, c, false);
        add_linear(out, at + ".to_k", kv, c, false);
        add_linear(out, at + ".to_v", kv, c, false);
        add_linear(out, at + ".to_out.0", c, c, true);
    }
    add_linear(out, tb + ".ff.net.0.proj", c, 8 * c, true);
    add_linear(out, tb + ".ff.net.2", 4 * c, c, true);
    add_conv(out, prefix + ".proj_out", c, c, 1);
}

void add_vae_attention_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c) {
    add_norm(out, prefix + ".group_norm", c);
    for (const char* n : {".to_q", ".to_k", ".to_v", ".to_out.0"}) add_linear(out, prefix + n, c, c, true);
}

std::vector<WeightSpec> unet_weight_specs(const UnetWidths& w) {
    std::vector<WeightSpec> out;
    const auto& ch = w.blocks;
    const std::uint64_t te = w.time_embed;
    add_linear(out, "time_embedding.linear_1", 320, te, true);
    add_linear(out, "time_embedding.linear_2", te, te, true);
    add_conv(out, "conv_in", 4, ch[0], 3);
    std::uint64_t c = ch[0];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2; ++j) {
            const std::string p = "down_blocks." + std::to_string(i);
            add_resnet_specs(out, p + ".resnets." + std::to_string(j), c, ch[i], te);
            c = ch[i];
            if (i < 3) add_transformer_specs(out, p + ".attentions." + std::to_string(j), c, w.context);
        }
        if (i < 3) add_conv(out, "down_blocks." + std::to_string(i) + ".downsamplers.0.conv", c, c, 3);
    }
    add_resnet_specs(out, "mid_block.resnets.0", c, c, te);
    add_transformer_specs(out, "mid_block.attentions.0", c, w.context);
    add_resnet_specs(out, "mid_block.resnets.1", c, c, te);
    // Skip channels in push order: conv_in, then per down block its resnets and downsampler.
    std::vector<std::uint64_t> skips{ch[0]};
    for (int i = 0; i < 4; ++i) {
        skips.push_back(ch[i]);
        skips.push_back(ch[i]);
        if (i < 3) skips.push_back(ch[i]);
    }
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t outc = ch[3 - i];
        const std::string p = "up_blocks." + std::to_string(i);
        for (int j = 0; j < 3; ++j) {
            const std::uint64_t skip = skips.back();
            skips.pop_back();
            add_resnet_specs(out, p + ".resnets." + std::to_string(j), c + skip, outc, te);
            c = outc;
            if (i > 0) add_transformer_specs(out, p + ".attentions." + std::to_string(j), c, w.context);
        }
        if (i < 3) add_conv(out, p + ".upsamplers.0.conv", c, c, 3);
    }
    add_norm(out, "conv_norm_out", c);
    add_conv(out, "conv_out", c, 4, 3);
    return out;
}

std::vector<WeightSpec> vae_weight_specs(const VaeWidths& w) {
    std::vector<WeightSpec> out;
    const auto& ch = w.blocks;
    add_conv(out, "post_quant_conv", 4, 4, 1);
    std::uint64_t c = ch[3];
    add_conv(out, "decoder.conv_in", 4, c, 3);
    add_resnet_specs(out, "decoder.mid_block.resnets.0", c, c, 0);
    add_vae_attention_specs(out, "decoder.mid_block.attentions.0", c);
    add_resnet_specs(out, "decoder.mid_block.resnets.1", c, c, 0);
    for (int b = 0; b < 4; ++b) {
        const std::uint64_t outc = ch[3 - b];
        const std::string p = "decoder.up_blocks." + std::to_string(b);
        for (int r = 0; r < 3; ++r) {
            add_resnet_specs(out, p + ".resnets." + std::to_string(r), c, outc, 0);
            c = outc;
        }
        if (b < 3) add_conv(out, p + ".upsamplers.0.conv", c, c, 3);
    }
    add_norm(out, "decoder.conv_norm_out", c);
    add_conv(out, "decoder.conv_out", c, 3, 3);
    return out;
}

void write_random_f16(const std::filesystem::path& path, const std::vector<WeightSpec>& specs, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<StTensor> tensors;
    for (const WeightSpec& s : specs) {
        std::uint64_t count = 1;
        for (auto d : s.shape) count *= d;
        std::vector<float> v(count);
        const bool norm_param = s.name.find("norm") != std::string::npos && s.shape.size() == 1;
        if (norm_param && ends_with(s.name, ".weight")) {
            for (float& x : v) x = 1.0f + 0.1f * normal(rng);
        } else if (ends_with(s.name, ".bias")) {
            for (float& x : v) x = 0.05f * normal(rng);
        } else {
            const std::uint64_t fan_in = count / s.shape[0];
            const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
            for (float& x : v) x = scale * normal(rng);
        }
        tensors.push_back({s.name, "F16", s.shape, st_f16(v)});
    }
    st_write(path, st_file(tensors));
}

Tensor random_input(const Shape& shape, std::uint64_t seed, float scale) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::uint64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = u(rng);
    return *Tensor::create(shape, std::move(v));
}

void write_f32_file(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> read_f32_file(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}


}  // namespace velmor::test
