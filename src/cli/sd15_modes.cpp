/*
 * Runs the SD1.5 diagnostic and generation sub-modes on an inspected pack. Fixed test tensors feed
 * the VAE and UNet tests, while generation builds an Sd15Request from the flags, runs the whole
 * pipeline and writes a PNG or PPM file. Every pipeline call is wrapped in
 * allocation_failure_as_error so running out of memory becomes an ordinary error, and every error
 * ends the process with status 2 through the exit helpers of flags.h.
 */
#include "cli/sd15_modes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "cli/console.h"
#include "cli/image_files.h"
#include "cli/result_block.h"
#include "core/format.h"
#include "image/png.h"
#include "image/sd_pipeline.h"
#include "image/sd_unet.h"
#include "image/sd_vae.h"

namespace velmor {

namespace {

constexpr const char* kUnetTestPrompt = "A photo of a lion in the wild, ultra realistic";
constexpr float kUnetTestTimestep = 951.0f;

// Used only for inputs whose shape and value count agree by construction; if Tensor::create still
// refuses, the invariant text becomes a fatal stop.
Tensor fixed_tensor(Shape shape, std::vector<float> values, const char* invariant) {
    auto t = Tensor::create(std::move(shape), std::move(values));
    if (!t) fatal(invariant);
    return std::move(*t);
}

}  // namespace

Tensor sd15_test_vector_23() {
    std::vector<float> v(4 * 64 * 64);
    // The int cast before subtracting keeps the value signed: i % 23 - 11 spans -11..11, so values
    // run from -0.6875 (i=0) through 0 (i=11) to 0.6875 and repeat every 23 elements.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>(i % 23) - 11) * 0.0625f;
    return fixed_tensor({1, 4, 64, 64}, std::move(v), "fixed VAE test tensor is valid");
}

Tensor sd15_test_vector_17(std::uint64_t batch, std::uint64_t side) {
    // The count is batch*4*side*side: batch 1, side 64 gives 16384 values; batch 2, side 8 gives
    // 512.
    std::vector<float> v(checked_mul(checked_mul(batch * 4, side), side));
    // Values run from -8*0.125 = -1.0 to 8*0.125 = 1.0 in steps of 0.125, repeating every 17
    // elements.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.125f;
    return fixed_tensor({batch, 4, side, side}, std::move(v), "fixed UNet test tensor is valid");
}

bool sd15_output_is_ppm(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // Only ASCII letters are lowered, so "OUT.PPM" and "a.Ppm" both select PPM.
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".ppm";
}

void run_sd15_vae_test(const Args& args, const Sd15Pack& pack) {
    // Without --decode-vae-full-test the input is a 1x1 latent with four fixed values; with it,
    // the 64x64 tensor of sd15_test_vector_23.
    const Tensor latents = has_flag(args, "--decode-vae-full-test")
                               ? sd15_test_vector_23()
                               : fixed_tensor({1, 4, 1, 1}, {0.0f, 0.1f, -0.2f, 0.3f}, "fixed VAE test tensor is valid");
    auto image = allocation_failure_as_error([&] { return decode_vae_tiled(pack.vae, latents); });
    if (!image) exit_with_error("VAE execution failed: ", image.error());
    write_stdout_flushed(result_block(kVaeBlockLabels, *image));
}

void run_sd15_unet_test(const Args& args, const Sd15Pack& pack) {
    const bool batch2 = has_flag(args, "--batch2");
    const std::uint64_t batch = batch2 ? 2 : 1;
    // The side is 64 with --predict-unet-full-test, otherwise 8; the plain test on batch 1 uses
    // 256 values.
    const Tensor sample = sd15_test_vector_17(batch, has_flag(args, "--predict-unet-full-test") ? 64 : 8);
    auto encoded = allocation_failure_as_error([&] { return encode_sd15_prompt(pack, kUnetTestPrompt); });
    if (!encoded) exit_with_error("UNet test CLIP execution failed: ", encoded.error());
    Tensor context = std::move(*encoded);
    // With --batch2 the sample has batch 2, so the context data is concatenated with itself and
    // given first dimension 2, keeping its other two dimensions.
    if (batch2) {
        std::vector<float> twice = context.data;
        twice.insert(twice.end(), context.data.begin(), context.data.end());
        context = fixed_tensor({2, context.shape[1], context.shape[2]}, std::move(twice),
                               "duplicated UNet context is valid");
    }
    std::uint64_t repeat = 1;
    // An unparsable --repeat counts as 1, while a parsed 0 or 11 fails the range check and exits.
    if (auto text = flag_value(args, "--repeat")) repeat = parse_usize_arg(*text).value_or(1);
    if (repeat < 1 || repeat > 10) exit_with_line("--repeat must be between 1 and 10");
    Tensor result;
    // Each run is timed on its own and overwrites result, so the block printed after the loop
    // describes only the last run.
    for (std::uint64_t r = 1; r <= repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        auto out = allocation_failure_as_error(
            [&] { return sd15_unet_forward(pack.unet, sample, kUnetTestTimestep, context); });
        if (!out) exit_with_error("UNet execution failed: ", out.error());
        result = std::move(*out);
        write_stdout_flushed("UNet run " + std::to_string(r) + "/" + std::to_string(repeat) + ": " +
                             format_fixed(elapsed_seconds(start), 3) + " s\n");
    }
    write_stdout_flushed(result_block(kUnetBlockLabels, result));
}

void run_sd15_generation(const Args& args, const Sd15Pack& pack) {
    const auto prompt = flag_value(args, "--generate-sd15");
    if (!prompt) exit_with_line("--generate-sd15 requires a prompt");
    Sd15Request request;
    request.prompt = *prompt;
    request.negative_prompt = flag_value(args, "--negative-prompt").value_or("");
    // A present but unparsable --steps, --seed or --guidance gets 20, 0 or 7.5; an absent one
    // leaves that Sd15Request field as constructed.
    if (auto v = flag_value(args, "--steps")) request.steps = parse_usize_arg(*v).value_or(20);
    if (auto v = flag_value(args, "--seed")) request.seed = parse_usize_arg(*v).value_or(0);
    if (auto v = flag_value(args, "--guidance")) request.guidance = parse_f32_arg(*v).value_or(7.5f);
    const std::string output = flag_value(args, "--output").value_or("velmor-sd15.png");

    const auto start = std::chrono::steady_clock::now();
    auto image = allocation_failure_as_error([&] { return sd15_generate(pack, request); });
    if (!image) exit_with_error("SD1.5 generation failed: ", image.error());
    // Height and width are read from dimensions 2 and 3 of the image shape.
    const std::uint64_t height = image->shape.at(2), width = image->shape.at(3);
    int err = 0;
    if (sd15_output_is_ppm(output)) {
        auto rgb = allocation_failure_as_error([&] { return image_to_rgb8(*image); });
        if (!rgb) fail_sd15_rgb_conversion(rgb.error());
        // For a 512x512 image the header is "P6\n512 512\n255\n", written ahead of the raw RGB
        // bytes in the same file.
        const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        err = write_whole_file(output, {header, bytes_view(*rgb)});
    } else {
        auto png = allocation_failure_as_error([&] { return write_png(*image); });
        if (!png) fail_sd15_png_encoding(png.error());
        err = write_whole_file(output, {bytes_view(*png)});
    }
    // Both formats share this failure line, which names the output path and the error number.
    if (err != 0) fail_cannot_write(output, err);
    write_stdout_flushed("SD1.5 image: " + output + " (" + std::to_string(width) + "x" + std::to_string(height) +
                         ", steps=" + std::to_string(request.steps) + ", seed=" + std::to_string(request.seed) + ", " +
                         format_fixed(elapsed_seconds(start), 3) + " s)\n");
}

}  // namespace velmor
