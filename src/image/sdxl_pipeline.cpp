/*
 * Generates one square SDXL image. The negative prompt and the prompt are encoded, seeded noise is
 * scaled by the first sigma, and an Euler loop runs. Each step scales the latents for the current
 * sigma, runs the UNet twice, combines the two predictions by classifier-free guidance and
 * advances the scheduler. The tiled VAE then decodes the final latents. The scheduler's step index
 * ties the calls together, so scaling must come before the step in each iteration. Progress is
 * printed before encoding, after each encoding, and around the loop and the decode.
 */
#include "image/sdxl_pipeline.h"

#include "image/sd_noise.h"
#include "image/sdxl_scheduler.h"
#include "image/sdxl_unet.h"
#include "image/try.h"

namespace velmor {

namespace {

void progress(GenerationPhase phase, std::uint64_t completed, std::uint64_t total) {
    print_sdxl_progress(GenerationProgress{completed, total, phase});
}

}  // namespace

void print_sdxl_progress(const GenerationProgress& progress) { print_generation_progress("SDXL", progress); }

Status check_sdxl_request(const SdxlRequest& r) {
    VELMOR_TRY_STATUS(check_generation_request(r.prompt, r.steps, r.guidance));
    // A multiple of 8 keeps the latent side resolution / 8 exact; e.g. 1000 passes (side 125),
    // while 1020 fails.
    if (r.resolution == 0 || r.resolution % 8 != 0) return fail("resolution must be a non-zero multiple of 8");
    return {};
}

// The same six values condition both UNet passes of every step; for 1024 they are [1024, 1024, 0,
// 0, 1024, 1024].
std::array<float, 6> sdxl_time_ids(std::uint64_t resolution) {
    const float c = static_cast<float>(resolution);
    return {c, c, 0.0f, 0.0f, c, c};
}

std::vector<float> sdxl_initial_latents(std::uint64_t seed, std::uint64_t resolution, float initial_sigma) {
    const std::size_t side = resolution / 8;
    // resolution / 2 × side equals 4 × side², because resolution / 2 = 4 × side when resolution is
    // a multiple of 8. For 1024 that is 512 × 128 = 65536 values, filling [1, 4, 128, 128].
    std::vector<float> latents = gaussian_noise(seed, checked_mul(resolution / 2, side));
    for (float& v : latents) v = v * initial_sigma;
    return latents;
}

Result<Tensor> sdxl_generate(const SdxlPack& pack, const SdxlRequest& request) {
    VELMOR_TRY_STATUS(check_sdxl_request(request));
    progress(GenerationPhase::Encoding, 0, 2);
    // The negative prompt is encoded first and may be empty.
    const SdxlPromptEmbedding uncond = VELMOR_TRY(encode_sdxl_prompt(pack, request.negative_prompt));
    progress(GenerationPhase::Encoding, 1, 2);
    const SdxlPromptEmbedding cond = VELMOR_TRY(encode_sdxl_prompt(pack, request.prompt));
    progress(GenerationPhase::Encoding, 2, 2);

    const std::uint64_t side = request.resolution / 8;
    const Shape latent_shape{1, 4, side, side};
    SdxlEulerScheduler scheduler = VELMOR_TRY(sdxl_euler_new(request.steps));
    // A copy of the timesteps, because sdxl_euler_step mutates the scheduler during the loop.
    const std::vector<std::uint64_t> timesteps = scheduler.timesteps;
    const std::uint64_t n = timesteps.size();
    Tensor latents = VELMOR_TRY(Tensor::create(
        latent_shape, sdxl_initial_latents(request.seed, request.resolution, euler_initial_sigma(scheduler))));
    progress(GenerationPhase::Denoising, 0, n);
    const std::array<float, 6> time_ids = sdxl_time_ids(request.resolution);

    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t t = timesteps[k];
        std::vector<float> guided;
        {
            // Scaling uses the sigma at the scheduler's current step index, so it must come before
            // sdxl_euler_step advances that index.
            const Tensor input = VELMOR_TRY(Tensor::create(latent_shape, euler_scale_input(scheduler, latents.data)));
            const float tf = static_cast<float>(t);
            const Tensor eps_uncond = VELMOR_TRY(
                sdxl_unet_forward(pack.unet, input, tf, uncond.context, uncond.pooled, time_ids));
            const Tensor eps_cond =
                VELMOR_TRY(sdxl_unet_forward(pack.unet, input, tf, cond.context, cond.pooled, time_ids));
            // Both UNet passes see the same scaled input and differ only in their context and
            // pooled text.
            guided = VELMOR_TRY(classifier_free_guidance(eps_uncond.data, eps_cond.data, request.guidance));
        }
        // The step checks that t is the timestep it expects at this index, then advances its index
        // by one.
        std::vector<float> next = VELMOR_TRY(sdxl_euler_step(scheduler, guided, t, latents.data));
        latents = VELMOR_TRY(Tensor::create(latent_shape, std::move(next)));
        progress(GenerationPhase::Denoising, k + 1, n);
    }

    progress(GenerationPhase::Decoding, 0, 1);
    Tensor image = VELMOR_TRY(decode_sdxl_latents(pack, latents));
    progress(GenerationPhase::Decoding, 1, 1);
    return image;
}

}  // namespace velmor
