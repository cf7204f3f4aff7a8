/*
 * Runs the SDXL sub-modes on an inspected pack: a VAE decode of all-zero latents at a chosen
 * resolution, and full generation from an SdxlRequest built from the flags. Both write a PNG
 * through write_png_file and then print a summary with the image size and the elapsed seconds.
 * Pipeline and encoding calls go through allocation_failure_as_error, and every failure ends the
 * process with status 2.
 */
#include "cli/sdxl_modes.h"

#include <chrono>

#include "cli/console.h"
#include "cli/image_files.h"
#include "core/format.h"
#include "image/png.h"

namespace velmor {

namespace {

// PNG whatever the name ends with; the path is used exactly as typed.
void write_png_file(const Tensor& image, const std::string& output) {
    // Encoding and writing failures each exit with their own fixed line, naming the path for a
    // write failure.
    auto png = allocation_failure_as_error([&] { return write_png(image); });
    if (!png) fail_sdxl_png_encoding(png.error());
    if (const int err = write_whole_file(output, {bytes_view(*png)}); err != 0) fail_cannot_write(output, err);
}

// A side that passes the multiple-of-8 rule can still ask for more memory
// than there is: that is this mode's allocation error (naming the shape), not
// an abort.
Result<Tensor> zero_latents(std::uint64_t side) {
    // A batch of one with 4 channels on a square side; side is the resolution divided by 8.
    const Shape shape{1, 4, side, side};
    bool returned = false;  // an error zeros itself returns (a size overflow) passes unchanged
    auto latents = allocation_failure_as_error([&] {
        auto zeros = Tensor::zeros(shape);
        returned = true;
        return zeros;
    });
    // returned stays false only when the lambda did not finish, that is when
    // allocation_failure_as_error caught an allocation failure; that error is replaced by one
    // naming the shape.
    if (!returned) return fail("out of memory for " + shape_text(shape));
    return latents;
}

}  // namespace

std::uint64_t sdxl_resolution_option(const Args& args) {
    constexpr std::uint64_t kDefault = 1024;
    const auto text = flag_value(args, "--resolution");
    // An unparsable --resolution falls back to 1024 just as an absent one does, so "--resolution
    // abc" uses 1024.
    return text ? parse_usize_arg(*text).value_or(kDefault) : kDefault;
}

SdxlRequest sdxl_request_from_args(const Args& args, const std::string& prompt) {
    SdxlRequest request;
    request.prompt = prompt;
    request.negative_prompt = flag_value(args, "--negative-prompt").value_or("");
    // A present but unparsable --steps, --seed or --guidance gets 20, 0 or 5.0; an absent one
    // leaves the SdxlRequest field as constructed.
    if (auto v = flag_value(args, "--steps")) request.steps = parse_usize_arg(*v).value_or(20);
    if (auto v = flag_value(args, "--seed")) request.seed = parse_usize_arg(*v).value_or(0);
    // The resolution is passed on unchecked here; only the zero-decode mode applies the
    // multiple-of-8 rule.
    request.resolution = sdxl_resolution_option(args);
    if (auto v = flag_value(args, "--guidance")) request.guidance = parse_f32_arg(*v).value_or(5.0f);
    return request;
}

void run_sdxl_zero_decode(const Args& args, const SdxlPack& pack) {
    const std::uint64_t resolution = sdxl_resolution_option(args);
    // 1024 gives a 128x128 latent and 1000 gives 125x125, while 1020 (remainder 4) and 0 are
    // rejected.
    if (resolution == 0 || resolution % 8 != 0)
        exit_with_line("--decode-sdxl-zero resolution must be a non-zero multiple of 8");
    const std::string output = flag_value(args, "--output").value_or("velmor-sdxl-vae.png");
    auto latents = zero_latents(resolution / 8);
    if (!latents) fail_sdxl_zero_latents(latents.error());

    // The timer starts after the latents exist, so the reported seconds cover the decode, the PNG
    // encoding and the file write.
    const auto start = std::chrono::steady_clock::now();
    auto image = allocation_failure_as_error([&] { return decode_sdxl_latents(pack, *latents); });
    if (!image) fail_sdxl_vae_decode(image.error());
    const std::uint64_t height = image->shape.at(2), width = image->shape.at(3);
    write_png_file(*image, output);
    write_stdout_flushed("SDXL VAE image: " + output + " (" + std::to_string(width) + "x" + std::to_string(height) +
                         ", zero latents, " + format_fixed(elapsed_seconds(start), 3) + " s)\n");
}

void run_sdxl_generation(const Args& args, const SdxlPack& pack) {
    const auto prompt = flag_value(args, "--generate-sdxl");
    if (!prompt) exit_with_line("--generate-sdxl requires a prompt");
    const SdxlRequest request = sdxl_request_from_args(args, *prompt);
    const std::string output = flag_value(args, "--output").value_or("velmor-sdxl.png");

    // As with the zero decode, the reported time includes the PNG encoding and file write.
    const auto start = std::chrono::steady_clock::now();
    auto image = allocation_failure_as_error([&] { return sdxl_generate(pack, request); });
    if (!image) exit_with_error("SDXL generation failed: ", image.error());
    const std::uint64_t height = image->shape.at(2), width = image->shape.at(3);
    write_png_file(*image, output);
    write_stdout_flushed("SDXL image: " + output + " (" + std::to_string(width) + "x" + std::to_string(height) +
                         ", steps=" + std::to_string(request.steps) + ", seed=" + std::to_string(request.seed) + ", " +
                         format_fixed(elapsed_seconds(start), 3) + " s)\n");
}

}  // namespace velmor
