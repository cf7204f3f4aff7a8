#pragma once
// The SD1.5 sub-modes that run the UNet, the VAE and the whole pipeline:
// "--decode-vae-test" / "--decode-vae-full-test", "--predict-unet-test" /
// "--predict-unet-full-test" (with "--batch2", "--repeat"), and
// "--generate-sd15" (with "--negative-prompt", "--steps", "--seed",
// "--guidance", "--output"). Each error ends the process with status 2.
#include <string>

#include "cli/flags.h"
#include "image/sd15.h"
#include "tensor/tensor.h"

namespace velmor {

void run_sd15_vae_test(const Args& args, const Sd15Pack& pack);
void run_sd15_unet_test(const Args& args, const Sd15Pack& pack);
void run_sd15_generation(const Args& args, const Sd15Pack& pack);

// The fixed test inputs: ((i mod 23) - 11) * 0.0625 over [1, 4, 64, 64] and
// ((i mod 17) - 8) * 0.125 over [batch, 4, side, side].
Tensor sd15_test_vector_23();
Tensor sd15_test_vector_17(std::uint64_t batch, std::uint64_t side);

// Whether the output name selects PPM: its ASCII-lower-cased form is at
// least 4 bytes long and ends with ".ppm".
bool sd15_output_is_ppm(const std::string& path);

}  // namespace velmor
