#pragma once
// The "--inspect-sdxl <dir>" front-end: the pack report, then
// "--decode-sdxl-zero" (the VAE on all-zero latents, with "--resolution" and
// "--output") and "--generate-sdxl <prompt>" (with "--negative-prompt",
// "--steps", "--seed", "--resolution", "--guidance", "--output"), in that
// order. "--stage-vulkan" is accepted and changes nothing. Each error ends the
// process with status 2.
#include <cstdint>

#include "cli/flags.h"
#include "image/sdxl.h"
#include "image/sdxl_pipeline.h"

namespace velmor {

// The value of "--resolution"; absent, last or not a number gives 1024. Not
// range-checked here.
std::uint64_t sdxl_resolution_option(const Args& args);

// The request of "--generate-sdxl" for `prompt`: the options' values, each
// absent or unparsable one giving its default (steps 20, seed 0, resolution
// 1024, guidance 5.0). Ranges are the pipeline's to check.
SdxlRequest sdxl_request_from_args(const Args& args, const std::string& prompt);

void run_sdxl_zero_decode(const Args& args, const SdxlPack& pack);
void run_sdxl_generation(const Args& args, const SdxlPack& pack);

}  // namespace velmor
