/*
 * Provides the layers that both UNets are assembled from. These are the sinusoidal time embedding
 * and its two-layer network, the residual block conditioned per channel on that embedding,
 * conversions between NCHW maps and token sequences, and the downsample and upsample convolutions.
 * Parallel loops split work by output row or plane, and each item writes only its own output
 * range.
 */
#include "image/unet_blocks.h"

#include <cmath>

#include "core/parallel.h"
#include "image/try.h"
#include "tensor/ops_all.h"

namespace velmor {

namespace {

// Divided by half and exponentiated, this spreads the frequencies from 1 at i = 0 toward 1/10000
// at the top.
constexpr float kNegLnBase = -9.2103405f;  // -ln 10000
constexpr std::uint64_t kGroups = 32;
constexpr float kResnetEps = 1e-5f;

// h[b, c, :, :] += p[b, c], one plane per work item.
Status add_channel_bias(Tensor& h, const Tensor& p) {
    // The channel count read below comes from h, so p must match both its batch and its channel
    // size.
    if (h.rank() != 4) return fail("channel bias input must be NCHW");
    const std::uint64_t b = h.shape[0], c = h.shape[1];
    if (p.rank() != 2 || p.shape[0] != b || p.shape[1] != c)
        return fail("channel bias shape " + shape_text(p.shape) + " must be [" + std::to_string(b) + ", " +
                    std::to_string(c) + "]");
    const std::size_t plane = h.shape[2] * h.shape[3];
    float* hd = h.data.data();
    const float* pd = p.data.data();
    // Plane i = bi * c + ci lines up with pd[i] because p is row-major [B, C]. For example, with c
    // = 320, plane 321 is batch 1, channel 1.
    parallel_for_each(b * c, [&](std::size_t i) {
        float* dst = hd + i * plane;
        const float v = pd[i];
        for (std::size_t k = 0; k < plane; ++k) dst[k] += v;
    });
    return {};
}

}  // namespace

bool has_tensor(const SafeTensorsFile& file, const std::string& name) {
    return file.tensors.find(name) != file.tensors.end();
}

Result<std::vector<float>> timestep_embedding(float value, std::uint64_t dim) {
    // The dimension is checked first because an odd or zero dimension cannot split into equal cos
    // and sin halves.
    if (dim == 0 || dim % 2 != 0) return fail("timestep embedding dimension must be a non-zero even number");
    if (!std::isfinite(value)) return fail("timestep must be finite");
    const std::uint64_t half = dim / 2;
    std::vector<float> out(dim);
    const float fhalf = static_cast<float>(half);
    for (std::uint64_t i = 0; i < half; ++i) {
        // For example, with dim = 320, half is 160. At i = 0, f = 1, so out[0] = cos(value) and
        // out[160] = sin(value).
        const float f = std::exp((static_cast<float>(i) * kNegLnBase) / fhalf);
        const float a = f * value;
        out[i] = std::cos(a);
        out[half + i] = std::sin(a);
    }
    return out;
}

Result<Tensor> unet_time_embedding(const SafeTensorsFile& file, float timestep, std::uint64_t batch) {
    constexpr std::uint64_t kDim = 320;
    std::vector<float> e = VELMOR_TRY(timestep_embedding(timestep, kDim));
    std::vector<float> rows;
    rows.reserve(checked_mul(batch, kDim));
    // Every batch row gets the same embedding because one timestep serves the whole batch.
    for (std::uint64_t b = 0; b < batch; ++b) rows.insert(rows.end(), e.begin(), e.end());
    Tensor x = VELMOR_TRY(Tensor::create({batch, kDim}, std::move(rows)));
    Tensor h = VELMOR_TRY(linear_by_name(x, file, "time_embedding.linear_1"));
    h = silu(std::move(h));
    return linear_by_name(h, file, "time_embedding.linear_2");
}

Result<Tensor> unet_resnet_block(const SafeTensorsFile& file, const Tensor& x, const Tensor& temb,
                                 std::string_view prefix) {
    // The time embedding passes through SiLU and is projected to one value per output channel,
    // which is added after conv1.
    Tensor p = VELMOR_TRY(linear_by_name(silu(temb), file, sub_name(prefix, ".time_emb_proj")));
    Tensor s;
    // A shortcut convolution is used only when its weight exists. Otherwise the input is added
    // unchanged, which requires conv2 to keep its channel count.
    if (has_tensor(file, sub_name(prefix, ".conv_shortcut.weight")))
        s = VELMOR_TRY(conv2d_by_name(x, file, sub_name(prefix, ".conv_shortcut"), {1, 1}, {0, 0}));
    else
        s = x;
    Tensor h = VELMOR_TRY(group_norm_by_name(x, file, sub_name(prefix, ".norm1"), kGroups, kResnetEps));
    h = silu(std::move(h));
    h = VELMOR_TRY(conv2d_by_name(h, file, sub_name(prefix, ".conv1"), {1, 1}, {1, 1}));
    // The time bias goes in between conv1 and norm2, so norm2 normalizes the time-conditioned
    // features.
    VELMOR_TRY_STATUS(add_channel_bias(h, p));
    h = VELMOR_TRY(group_norm_by_name(h, file, sub_name(prefix, ".norm2"), kGroups, kResnetEps));
    h = silu(std::move(h));
    h = VELMOR_TRY(conv2d_by_name(h, file, sub_name(prefix, ".conv2"), {1, 1}, {1, 1}));
    return add(s, h);
}

// Transposes each batch from channel planes to token rows. Token p of channel ci is read from
// offset ci * l + p in that batch.
Result<Tensor> nchw_to_sequence(const Tensor& x) {
    if (x.rank() != 4) return fail("NCHW-to-sequence requires rank 4");
    const std::size_t b = x.shape[0], c = x.shape[1], l = checked_mul(x.shape[2], x.shape[3]);
    std::vector<float> out(checked_mul(checked_mul(b, l), c));
    const float* src = x.data.data();
    float* dst = out.data();
    // Each work item fills whole output rows, so no two items write the same memory.
    parallel_for(b * l, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const std::size_t bi = row / l, p = row % l;
            const float* in = src + bi * c * l + p;
            float* o = dst + row * c;
            for (std::size_t ci = 0; ci < c; ++ci) o[ci] = in[ci * l];
        }
    });
    return Tensor::create({b, l, c}, std::move(out));
}

Result<Tensor> sequence_to_nchw(const Tensor& x, std::uint64_t h, std::uint64_t w) {
    return sequence_to_nchw_named(x, h, w, "sequence shape");
}

Result<Tensor> sequence_to_nchw_named(const Tensor& x, std::uint64_t h, std::uint64_t w, std::string_view what) {
    std::uint64_t l = 0;
    // The rank check comes first, and short-circuiting keeps shape[1] from being read on a tensor
    // of the wrong rank. An h*w product that overflows is rejected.
    const bool overflow = __builtin_mul_overflow(h, w, &l);
    if (x.rank() != 3 || overflow || x.shape[1] != l)
        return fail(std::string(what) + " " + shape_text(x.shape) + " is incompatible with " + std::to_string(h) +
                    "x" + std::to_string(w));
    const std::size_t b = x.shape[0], c = x.shape[2];
    std::vector<float> out(checked_mul(checked_mul(b, l), c));
    const float* src = x.data.data();
    float* dst = out.data();
    // Each plane (bi, ci) gathers channel ci of every token, which sits c values apart in the
    // input.
    parallel_for_each(b * c, [&](std::size_t plane) {
        const std::size_t bi = plane / c, ci = plane % c;
        const float* in = src + bi * l * c + ci;
        float* o = dst + plane * l;
        for (std::size_t p = 0; p < l; ++p) o[p] = in[p * c];
    });
    return Tensor::create({b, c, h, w}, std::move(out));
}

Result<Tensor> unet_downsample(const SafeTensorsFile& file, const Tensor& x, std::uint64_t block) {
    return conv2d_by_name(x, file, "down_blocks." + std::to_string(block) + ".downsamplers.0.conv", {2, 2}, {1, 1});
}

Result<Tensor> unet_upsample(const SafeTensorsFile& file, const Tensor& x, std::uint64_t block) {
    Tensor up = VELMOR_TRY(upsample(x, {2, 2}));
    return conv2d_by_name(up, file, "up_blocks." + std::to_string(block) + ".upsamplers.0.conv", {1, 1}, {1, 1});
}

}  // namespace velmor
