/*
 * Generates an SD1.5 image from a request. After the checks, it encodes the negative prompt and
 * then the prompt, and fills 1x4x64x64 latents with noise from the seed. A PNDM loop then runs two
 * UNet passes per timestep, joined by classifier-free guidance, before the VAE decode. Progress is
 * printed at the start and end of each phase and after every denoising step. The scheduler keeps
 * state between calls, so its timesteps must reach pndm_step in the listed order.
 */
#include "image/sd_pipeline.h"

#include <cmath>
#include <cstdio>

#include "core/unicode.h"
#include "image/sd_noise.h"
#include "image/sd_scheduler.h"
#include "image/sd_unet.h"
#include "image/sd_vae.h"
#include "image/try.h"

namespace velmor {

namespace {

// The VAE's three doublings turn this 64x64 latent grid into the 512x512 image.
const Shape kLatentShape{1, 4, 64, 64};
constexpr std::size_t kLatentValues = 4 * 64 * 64;

const char* phase_name(GenerationPhase phase) {
    switch (phase) {
        case GenerationPhase::Encoding: return "encoding";
        case GenerationPhase::Denoising: return "denoising";
        case GenerationPhase::Decoding: return "decoding";
    }
    // Reached only for a value outside the three enumerators.
    return "encoding";
}

void progress(GenerationPhase phase, std::uint64_t completed, std::uint64_t total) {
    print_sd15_progress(GenerationProgress{completed, total, phase});
}

}  // namespace

std::string generation_progress_line(std::string_view model, const GenerationProgress& p) {
    return std::string(model) + " progress: phase=" + phase_name(p.phase) + " completed=" +
           std::to_string(p.completed) + " total=" + std::to_string(p.total) + "\n";
}

void print_generation_progress(std::string_view model, const GenerationProgress& p) {
    const std::string line = generation_progress_line(model, p);
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
}

std::string sd15_progress_line(const GenerationProgress& p) { return generation_progress_line("SD1.5", p); }

void print_sd15_progress(const GenerationProgress& p) { print_generation_progress("SD1.5", p); }

Status check_generation_request(std::string_view prompt, std::uint64_t steps, float guidance) {
    if (trim_white_space(prompt).empty()) return fail("generation prompt cannot be empty");
    // The cap of 100 is tighter than the scheduler's own limit of 1000.
    if (steps < 1 || steps > 100) return fail("generation steps must be between 1 and 100");
    if (!std::isfinite(guidance) || guidance < 0.0f || guidance > 30.0f)
        return fail("guidance scale must be finite and between 0 and 30");
    return {};
}

Status check_sd15_request(const Sd15Request& r) { return check_generation_request(r.prompt, r.steps, r.guidance); }

Result<Tensor> sd15_generate(const Sd15Pack& pack, const Sd15Request& request) {
    VELMOR_TRY_STATUS(check_sd15_request(request));
    progress(GenerationPhase::Encoding, 0, 2);
    // The negative prompt is encoded first and may be empty; only the prompt is checked for
    // content.
    const Tensor uncond = VELMOR_TRY(encode_sd15_prompt(pack, request.negative_prompt));
    progress(GenerationPhase::Encoding, 1, 2);
    const Tensor cond = VELMOR_TRY(encode_sd15_prompt(pack, request.prompt));
    progress(GenerationPhase::Encoding, 2, 2);

    Tensor latents = VELMOR_TRY(Tensor::create(kLatentShape, gaussian_noise(request.seed, kLatentValues)));
    PndmScheduler scheduler = VELMOR_TRY(pndm_new(request.steps));
    // This is a copy, since pndm_step advances the scheduler while the loop reads the list. For
    // more than one step the list has steps + 1 entries, so 20 steps make 21 timesteps and 42 UNet
    // passes.
    const std::vector<std::uint64_t> timesteps = scheduler.timesteps;
    const std::uint64_t n = timesteps.size();
    progress(GenerationPhase::Denoising, 0, n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t t = timesteps[k];
        const float tf = static_cast<float>(t);
        std::vector<float> guided;
        {
            const Tensor eps_uncond = VELMOR_TRY(sd15_unet_forward(pack.unet, latents, tf, uncond));
            const Tensor eps_cond = VELMOR_TRY(sd15_unet_forward(pack.unet, latents, tf, cond));
            guided = VELMOR_TRY(classifier_free_guidance(eps_uncond.data, eps_cond.data, request.guidance));
        }
        // pndm_step fails unless t is the timestep it expects next.
        std::vector<float> next = VELMOR_TRY(pndm_step(scheduler, guided, t, latents.data));
        latents = VELMOR_TRY(Tensor::create(kLatentShape, std::move(next)));
        progress(GenerationPhase::Denoising, k + 1, n);
    }
    progress(GenerationPhase::Decoding, 0, 1);
    Tensor image = VELMOR_TRY(decode_sd15_latents(pack.vae, latents));
    progress(GenerationPhase::Decoding, 1, 1);
    return image;
}

}  // namespace velmor
