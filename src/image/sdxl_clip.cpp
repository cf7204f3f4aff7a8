/*
 * Runs the CLIP text stacks as SDXL reads them. clip_encode_penultimate embeds the tokens and
 * applies every layer but the last. clip_encode_with_projection takes that result's copy through
 * the last layer and the final norm, slices the row at the end-of-text position and projects it.
 * The hidden state it returns stays the penultimate one.
 */
#include "image/sdxl_clip.h"

#include <string>

#include "image/try.h"
#include "tensor/ops_linear.h"

namespace velmor {

// Scans positions 0 to 75 only. For ids that hold end-of-text at position 3 the result is 3; with
// no end-of-text before position 76 the result is 76.
std::size_t clip_pooled_position(std::span<const std::uint32_t, 77> ids) {
    for (std::size_t t = 0; t + 1 < ids.size(); ++t) {
        if (ids[t] == kClipEndOfText) return t;
    }
    return ids.size() - 1;
}

Result<ClipPenultimate> clip_encode_penultimate(const SafeTensorsFile& file, std::span<const std::uint32_t, 77> ids,
                                                const ClipEncoderShape& shape) {
    Tensor h = VELMOR_TRY(clip_embed_tokens(file, ids, shape));
    // The zero-layer check runs after embedding; with 12 layers the loop applies layers 0 to 10.
    if (shape.num_hidden_layers == 0) return fail("CLIP encoder shape must have at least one layer");
    for (std::uint64_t n = 0; n + 1 < shape.num_hidden_layers; ++n) {
        h = VELMOR_TRY(clip_encoder_layer(h, file, "text_model.encoder.layers." + std::to_string(n), shape));
    }
    // The second tensor lets the projection path run the last layer without altering the
    // penultimate state it also returns.
    Tensor copy = h;
    return ClipPenultimate{std::move(h), std::move(copy)};
}

Result<ClipProjected> clip_encode_with_projection(const SafeTensorsFile& file,
                                                  std::span<const std::uint32_t, 77> ids,
                                                  const ClipEncoderShape& shape) {
    ClipPenultimate states = VELMOR_TRY(clip_encode_penultimate(file, ids, shape));
    // num_hidden_layers − 1 cannot underflow here, because clip_encode_penultimate has already
    // rejected zero layers.
    const std::string last = "text_model.encoder.layers." + std::to_string(shape.num_hidden_layers - 1);
    Tensor c = VELMOR_TRY(clip_encoder_layer(states.copy, file, last, shape));
    c = VELMOR_TRY(clip_layer_norm(c, file, "text_model.final_layer_norm"));
    const std::size_t width = shape.hidden_size;
    const std::size_t e = clip_pooled_position(ids);
    // Each layer and the norm keep the embedding's shape [1, 77, width].
    if (c.shape != Shape{1, ids.size(), width}) fatal("CLIP encoder layers keep the [1, 77, H] shape");
    // Copies row e of the [1, 77, width] data: with width 1280 and e = 3, the values at indices
    // 3840 to 5119.
    std::vector<float> row(c.data.begin() + static_cast<std::ptrdiff_t>(e * width),
                           c.data.begin() + static_cast<std::ptrdiff_t>((e + 1) * width));
    const Tensor end_row = VELMOR_TRY(Tensor::create({1, width}, std::move(row)));
    const Tensor projection = VELMOR_TRY(clip_tensor_f32(file, "text_projection.weight"));
    // A [1, width] row times the projection weight, with no bias, gives the pooled vector.
    Tensor pooled = VELMOR_TRY(linear(end_row, projection, nullptr));
    return ClipProjected{std::move(states.hidden), std::move(pooled.data)};
}

}  // namespace velmor
