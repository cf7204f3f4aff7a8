/*
 * Decodes SD latents into RGB pixels through the VAE decoder, eight pixels per latent position.
 * decode_sd15_latents divides the latents by 0.18215 and hands them to decode_vae_tiled. Small
 * inputs go through the decoder once; larger ones have each axis cut into tiles with 32-position
 * cores and 4-position margins. Each tile is cropped, decoded on its own and added into shared
 * colour and weight planes, with linear ramps over the margins. The sums are then divided by the
 * weights, and a pixel left with no positive weight fails the call.
 */
#include "image/sd_vae.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/parallel.h"
#include "image/try.h"
#include "image/unet_blocks.h"
#include "tensor/ops_all.h"

namespace velmor {

namespace {

constexpr std::uint64_t kGroups = 32;
// The VAE normalises with epsilon 1e-6, unlike the UNet's 1e-5.
constexpr float kEps = 1e-6f;
constexpr std::uint64_t kTileCore = 32;
constexpr std::uint64_t kTileMargin = 4;
// Latents with both sides at most 40, which is 320 pixels, decode in one pass.
constexpr std::uint64_t kUntiledBelow = 41;
constexpr std::uint64_t kScale = 8;

Status check_latents(const Tensor& latents) {
    if (latents.rank() != 4 || latents.shape[0] != 1 || latents.shape[1] != 4)
        return fail("Stable Diffusion VAE latents must have shape [1, 4, H, W], got " + shape_text(latents.shape));
    return {};
}

// Rows [r0, r1) and columns [c0, c1) of every channel of a [1, C, H, W] tensor.
Result<Tensor> crop(const Tensor& x, const VaeTile& rows, const VaeTile& cols) {
    // Rows and columns come from the tiles' input ranges, margins included.
    const std::size_t c = x.shape[1], h = x.shape[2], w = x.shape[3];
    const std::size_t ih = rows.input_end - rows.input_start, iw = cols.input_end - cols.input_start;
    std::vector<float> out(c * ih * iw);
    for (std::size_t ci = 0; ci < c; ++ci)
        for (std::size_t y = 0; y < ih; ++y)
            for (std::size_t xx = 0; xx < iw; ++xx)
                out[(ci * ih + y) * iw + xx] =
                    x.data[(ci * h + rows.input_start + y) * w + cols.input_start + xx];
    return Tensor::create({1, c, ih, iw}, std::move(out));
}

}  // namespace

std::vector<VaeTile> vae_axis_tiles(std::uint64_t n) {
    std::vector<VaeTile> tiles;
    // For n = 64, tile 0 has core 0..32 and input 0..36, and tile 1 has core 32..64 and input
    // 28..64. A side of 20 gives one tile whose core and input are both 0..20.
    for (std::uint64_t k = 0; k * kTileCore < n; ++k) {
        VaeTile t;
        t.core_start = kTileCore * k;
        t.core_end = std::min(n, t.core_start + kTileCore);
        // The first tile has no leading margin and the last has none past n, so the outer edges
        // get no ramp.
        t.input_start = k == 0 ? 0 : t.core_start - kTileMargin;
        t.input_end = std::min(n, t.core_end + kTileMargin);
        tiles.push_back(t);
    }
    return tiles;
}

// Weights ramp linearly across a tile's margins in output pixels (latent positions times 8) and
// are 1 on the core. With n = 64, pixel 240 gets 1 from tile 0 and 16/32 from tile 1, and pixel
// 260 gets 28/32 from tile 0 and 1 from tile 1.
float vae_blend_weight(const VaeTile& tile, std::uint64_t offset, std::uint64_t pixel) {
    const std::uint64_t is = tile.input_start * kScale, cs = tile.core_start * kScale;
    const std::uint64_t ce = tile.core_end * kScale, ie = tile.input_end * kScale;
    // offset is the pixel's index within the tile, so the leading ramp is 0 at the input edge.
    if (is < cs && pixel < cs) return static_cast<float>(offset) / static_cast<float>(cs - is);
    if (ce < ie && pixel >= ce) return static_cast<float>(ie - pixel) / static_cast<float>(ie - ce);
    return 1.0f;
}

Result<Tensor> vae_sequence_to_nchw(const Tensor& x, std::uint64_t h, std::uint64_t w) {
    return sequence_to_nchw_named(x, h, w, "sequence-to-NCHW shape");
}

Result<Tensor> vae_resnet_block(const SafeTensorsFile& file, const Tensor& x, std::string_view prefix) {
    Tensor s;
    // A 1x1 shortcut convolution is used only when the file has one; otherwise the input is added
    // unchanged.
    if (has_tensor(file, sub_name(prefix, ".conv_shortcut.weight")))
        s = VELMOR_TRY(conv2d_by_name(x, file, sub_name(prefix, ".conv_shortcut"), {1, 1}, {0, 0}));
    else
        s = x;
    Tensor h = VELMOR_TRY(group_norm_by_name(x, file, sub_name(prefix, ".norm1"), kGroups, kEps));
    h = silu(std::move(h));
    h = VELMOR_TRY(conv2d_by_name(h, file, sub_name(prefix, ".conv1"), {1, 1}, {1, 1}));
    h = VELMOR_TRY(group_norm_by_name(h, file, sub_name(prefix, ".norm2"), kGroups, kEps));
    h = silu(std::move(h));
    h = VELMOR_TRY(conv2d_by_name(h, file, sub_name(prefix, ".conv2"), {1, 1}, {1, 1}));
    return add(s, h);
}

Result<Tensor> vae_attention_block(const SafeTensorsFile& file, const Tensor& x, std::string_view prefix) {
    if (x.rank() != 4) return fail("VAE attention input must be NCHW");
    const std::uint64_t b = x.shape[0], hh = x.shape[2], ww = x.shape[3];
    std::uint64_t l = 0;
    // The product is the sequence length, and an overflowing one is refused before any work.
    if (__builtin_mul_overflow(hh, ww, &l)) return fail("VAE attention position count overflow");
    Tensor n = VELMOR_TRY(group_norm_by_name(x, file, sub_name(prefix, ".group_norm"), kGroups, kEps));
    Tensor s = VELMOR_TRY(nchw_to_sequence(n));
    Tensor q = VELMOR_TRY(linear_by_name(s, file, sub_name(prefix, ".to_q")));
    Tensor k = VELMOR_TRY(linear_by_name(s, file, sub_name(prefix, ".to_k")));
    Tensor v = VELMOR_TRY(linear_by_name(s, file, sub_name(prefix, ".to_v")));
    // One head as wide as the channels: the values stay in place.
    for (Tensor* t : {&q, &k, &v}) t->shape = {b, 1, l, t->shape.back()};
    Tensor a = VELMOR_TRY(attention(q, k, v, false));
    // Back to [B, L, C] for the output projection.
    a.shape = {b, l, a.shape.back()};
    Tensor o = VELMOR_TRY(linear_by_name(a, file, sub_name(prefix, ".to_out.0")));
    Tensor y = VELMOR_TRY(vae_sequence_to_nchw(o, hh, ww));
    return add(x, y);
}

Result<Tensor> vae_decoder_forward(const SafeTensorsFile& file, const Tensor& latents) {
    Tensor h = VELMOR_TRY(conv2d_by_name(latents, file, "post_quant_conv", {1, 1}, {0, 0}));
    h = VELMOR_TRY(conv2d_by_name(h, file, "decoder.conv_in", {1, 1}, {1, 1}));
    h = VELMOR_TRY(vae_resnet_block(file, h, "decoder.mid_block.resnets.0"));
    h = VELMOR_TRY(vae_attention_block(file, h, "decoder.mid_block.attentions.0"));
    h = VELMOR_TRY(vae_resnet_block(file, h, "decoder.mid_block.resnets.1"));
    // Three doublings across the four up blocks give the factor 8 that kScale assumes.
    for (int b = 0; b < 4; ++b) {
        const std::string block = "decoder.up_blocks." + std::to_string(b);
        for (int r = 0; r < 3; ++r)
            h = VELMOR_TRY(vae_resnet_block(file, h, block + ".resnets." + std::to_string(r)));
        if (b < 3) {
            h = VELMOR_TRY(upsample(h, {2, 2}));
            h = VELMOR_TRY(conv2d_by_name(h, file, block + ".upsamplers.0.conv", {1, 1}, {1, 1}));
        }
    }
    h = VELMOR_TRY(group_norm_by_name(h, file, "decoder.conv_norm_out", kGroups, kEps));
    h = silu(std::move(h));
    return conv2d_by_name(h, file, "decoder.conv_out", {1, 1}, {1, 1});
}

Result<Tensor> decode_vae_tiled(const SafeTensorsFile& file, const Tensor& latents) {
    VELMOR_TRY_STATUS(check_latents(latents));
    const std::uint64_t H = latents.shape[2], W = latents.shape[3];
    // Tiling starts once either side reaches 41.
    if (H < kUntiledBelow && W < kUntiledBelow) return vae_decoder_forward(file, latents);

    const std::vector<VaeTile> rows = vae_axis_tiles(H), cols = vae_axis_tiles(W);
    const std::size_t ph = checked_mul(H, kScale), pw = checked_mul(W, kScale);
    const std::size_t plane = checked_mul(ph, pw);
    std::vector<float> colour(checked_mul(plane, 3), 0.0f), weight(plane, 0.0f);
    const std::size_t total = rows.size() * cols.size();
    std::size_t number = 0;
    for (const VaeTile& rt : rows) {
        for (const VaeTile& ct : cols) {
            ++number;
            // Each tile is logged to standard error and flushed before it is decoded.
            std::fprintf(stderr, "VAE tile %zu/%zu: core=(%llu..%llu, %llu..%llu) input=(%llu..%llu, %llu..%llu)\n",
                         number, total, static_cast<unsigned long long>(rt.core_start),
                         static_cast<unsigned long long>(rt.core_end), static_cast<unsigned long long>(ct.core_start),
                         static_cast<unsigned long long>(ct.core_end), static_cast<unsigned long long>(rt.input_start),
                         static_cast<unsigned long long>(rt.input_end), static_cast<unsigned long long>(ct.input_start),
                         static_cast<unsigned long long>(ct.input_end));
            std::fflush(stderr);
            const Tensor window = VELMOR_TRY(crop(latents, rt, ct));
            const Tensor out = VELMOR_TRY(vae_decoder_forward(file, window));
            const std::uint64_t th = (rt.input_end - rt.input_start) * kScale;
            const std::uint64_t tw = (ct.input_end - ct.input_start) * kScale;
            // Every tile must come back with 3 channels at exactly 8 times the size of its input
            // window.
            if (out.shape != Shape{1, 3, th, tw})
                return fail("VAE tile decoded to " + shape_text(out.shape) + ", expected [1, 3, " +
                            std::to_string(th) + ", " + std::to_string(tw) + "]");
            const std::size_t y0 = rt.input_start * kScale, x0 = ct.input_start * kScale;
            for (std::size_t j = 0; j < th; ++j) {
                const std::size_t py = y0 + j;
                // The row weight is computed once per row and multiplied by each column's weight.
                const float wr = vae_blend_weight(rt, j, py);
                for (std::size_t i = 0; i < tw; ++i) {
                    const std::size_t px = x0 + i;
                    const float wgt = vae_blend_weight(ct, i, px) * wr;
                    const std::size_t p = py * pw + px;
                    weight[p] = weight[p] + wgt;
                    for (std::size_t c = 0; c < 3; ++c) {
                        float& sum = colour[c * plane + p];
                        // Colour and weight sums accumulate over overlapping tiles in tile order.
                        sum = out.data[(c * th + j) * tw + i] * wgt + sum;
                    }
                }
            }
        }
    }
    for (std::size_t p = 0; p < plane; ++p) {
        const float wsum = weight[p];
        // The negated comparison also catches a NaN sum.
        if (!(wsum > 0.0f) || !std::isfinite(wsum))
            return fail("VAE tile blending left output pixel " + std::to_string(p) + " uncovered");
        // Dividing by the summed weight normalises the overlaps, so a pixel covered by a single
        // tile at weight 1 keeps its value.
        for (std::size_t c = 0; c < 3; ++c) colour[c * plane + p] = colour[c * plane + p] / wsum;
    }
    return Tensor::create({1, 3, ph, pw}, std::move(colour));
}

Result<Tensor> decode_sd15_latents(const SafeTensorsFile& file, const Tensor& latents) {
    VELMOR_TRY_STATUS(check_latents(latents));
    // The copy leaves the caller's latents unchanged; dividing by 0.18215 undoes the SD VAE latent
    // scaling factor.
    Tensor scaled = latents;
    for (float& v : scaled.data) v = v / 0.18215f;
    return decode_vae_tiled(file, scaled);
}

}  // namespace velmor
