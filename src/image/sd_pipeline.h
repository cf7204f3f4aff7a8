#pragma once
// SD1.5 text-to-image: CLIP for the negative prompt and the prompt, a PNDM
// loop over seeded Gaussian latents with two UNet passes per step combined by
// classifier-free guidance, then the tiled VAE decode. Progress lines go to
// standard output after every stage and step.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "image/sd15.h"
#include "tensor/tensor.h"

namespace velmor {

struct Sd15Request {
    std::string prompt;
    std::string negative_prompt;
    std::uint64_t steps = 20;
    std::uint64_t seed = 0;
    float guidance = 7.5f;
};

enum class GenerationPhase : std::uint8_t { Encoding = 0, Denoising = 1, Decoding = 2 };

struct GenerationProgress {
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    GenerationPhase phase = GenerationPhase::Encoding;
};

// "{model} progress: phase={} completed={} total={}\n", the phase by name
// ("encoding", "denoising", "decoding"); the printing form writes it to
// standard output and flushes, ignoring a flush error.
std::string generation_progress_line(std::string_view model, const GenerationProgress& progress);
void print_generation_progress(std::string_view model, const GenerationProgress& progress);

// The request checks both pipelines share, in their order: a prompt that is
// empty after trimming, steps outside 1..100, a guidance that is not finite
// or outside 0..30.
Status check_generation_request(std::string_view prompt, std::uint64_t steps, float guidance);

// "SD1.5 progress: phase={} completed={} total={}\n".
std::string sd15_progress_line(const GenerationProgress& progress);
// Writes the line to standard output and flushes it; a flush error is ignored.
void print_sd15_progress(const GenerationProgress& progress);

// The request checks in their order (the first failure is the error).
Status check_sd15_request(const Sd15Request& request);

// The decoded image [1, 3, 512, 512].
Result<Tensor> sd15_generate(const Sd15Pack& pack, const Sd15Request& request);

}  // namespace velmor
