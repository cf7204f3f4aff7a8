// SD1.5 speed on a full-size pack of random F16 weights written at start-up
// (reused from an earlier run when present): one UNet evaluation at 64x64
// latents, batch 1; the tiled VAE decode of 64x64 latents; and, with
// --generate, instead of those two, a whole 20-step 512x512 generation with
// its peak resident memory (alone, so the peak is the generation's). Each figure is printed next to the machine's peak for separate
// multiplies and adds, measured in the same run, and the load average, since
// the machine may be shared.
//
// Usage: bench_sd15 [--dir DIR] [--generate]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/half.h"
#include "core/parallel.h"
#include "image/sd15.h"
#include "image/sd_pipeline.h"
#include "image/sd_unet.h"
#include "image/sd_vae.h"
#include "image_bench.h"
#include "peak_flops.h"
#include "support/image_pack_writer.h"

namespace {

namespace fs = std::filesystem;
using velmor::Shape;
using velmor::Tensor;
using namespace velmor::bench;

// The "ready" marker alone decides reuse, and it is written only after all three files are filled,
// so a run stopped part-way leaves no marker and the next run writes the pack again.
fs::path prepare_pack(const fs::path& dir) {
    const fs::path root = dir / "pack";
    if (fs::exists(dir / "ready")) return root;
    std::printf("writing a full-size random-weight pack under %s ...\n", root.c_str());
    std::fflush(stdout);
    velmor::test::write_image_pack(root, velmor::test::sd15_pack_spec());
    fill_random(root / velmor::test::kSd15TextEncoderFile, 1);
    fill_random(root / velmor::test::kSd15UnetFile, 2);
    fill_random(root / velmor::test::kSd15VaeFile, 3);
    std::ofstream(dir / "ready") << "ok\n";
    return root;
}

// Multiply-adds (as 2 flops each) of the convolutions, linear layers and
// attention products of one UNet evaluation at side x side latents, batch 1;
// normalisations and activations are not counted.
double unet_flops(const velmor::SafeTensorsFile& unet, std::uint64_t side) {
    double flops = 0.0;
    // The side of the latent grid a layer runs at, read from its name: with side 64, down_blocks.2
    // gives 64 / 4 = 16 and its downsampler 8; up_blocks.0 gives 64 / 8 = 8 and its upsampler 16;
    // mid_block gives 8; any other name gives the full 64.
    auto res_of = [&](const std::string& name) -> double {
        // std::stoi reads the digits right after the prefix and stops at the following '.'.
        auto level = [&](const char* head) { return std::stoi(name.substr(std::strlen(head))); };
        if (name.rfind("down_blocks.", 0) == 0) {
            const int i = level("down_blocks.");
            const double r = static_cast<double>(side) / (1 << i);
            return name.find("downsamplers") != std::string::npos ? r / 2 : r;
        }
        if (name.rfind("up_blocks.", 0) == 0) {
            const int i = level("up_blocks.");
            const double r = static_cast<double>(side) / (1 << (3 - i));
            return name.find("upsamplers") != std::string::npos ? r * 2 : r;
        }
        if (name.rfind("mid_block", 0) == 0) return static_cast<double>(side) / 8;
        return static_cast<double>(side);
    };
    for (const auto& [name, info] : unet.tensors) {
        // Only ".weight" tensors count, so biases and norm offsets add nothing.
        if (name.size() < 7 || name.compare(name.size() - 7, 7, ".weight") != 0) continue;
        const double r = res_of(name), positions = r * r;
        double params = 1.0;
        for (auto d : info.shape) params *= static_cast<double>(d);
        // A 4-D weight is a convolution, and each of its weights does one multiply-add per output
        // position: a 320x320x3x3 kernel at 64x64 gives 2 * 921600 * 4096 flops.
        if (info.shape.size() == 4) {
            flops += 2.0 * params * positions;
        } else if (info.shape.size() == 2 && name.find("time_embedding") == std::string::npos) {
            // Cross-attention keys and values act on the 77 context tokens, not on latent
            // positions.
            const bool context_side = name.find("attn2.to_k") != std::string::npos || name.find("attn2.to_v") != std::string::npos;
            // time_emb_proj acts on the time vector, not per position, so it is left out.
            if (name.find("time_emb_proj") != std::string::npos) continue;
            flops += 2.0 * params * (context_side ? 77.0 : positions);
            // Q times K-transposed and the weights times V each cost positions x keys x channels
            // multiply-adds, hence 2 * 2; shape[0] is to_q's output width, and self-attention has
            // one key per position.
            if (name.find("attn1.to_q") != std::string::npos) flops += 2.0 * 2.0 * positions * positions * info.shape[0];
            if (name.find("attn2.to_q") != std::string::npos) flops += 2.0 * 2.0 * positions * 77.0 * info.shape[0];
        }
    }
    return flops;
}

// The same count for one VAE decoder pass over h x w latents.
double vae_flops(const velmor::SafeTensorsFile& vae, double h, double w) {
    double flops = 0.0;
    for (const auto& [name, info] : vae.tensors) {
        // Weights of fewer than two dimensions, such as norm scales, are skipped.
        if (name.size() < 7 || name.compare(name.size() - 7, 7, ".weight") != 0 || info.shape.size() < 2) continue;
        double scale = 1.0;
        if (name.rfind("decoder.up_blocks.", 0) == 0) {
            // 18 is the length of "decoder.up_blocks.", so this reads the block index b, and the
            // block runs at 2^b times the latent side.
            const int b = std::stoi(name.substr(18));
            scale = 1 << b;
            if (name.find("upsamplers") != std::string::npos) scale *= 2;
        } else if (name == "decoder.conv_out.weight") {
            scale = 8;
        }
        const double positions = h * w * scale * scale;
        double params = 1.0;
        for (auto d : info.shape) params *= static_cast<double>(d);
        flops += 2.0 * params * positions;
        // The mid-block attention compares every position with every other.
        if (name.find("attentions.0.to_q") != std::string::npos) flops += 2.0 * 2.0 * positions * positions * info.shape[0];
    }
    return flops;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = fs::temp_directory_path() / "velmor-bench-sd15";
    bool generate = false;
    for (int i = 1; i < argc; ++i) {
        // Arguments not recognised are ignored.
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
        if (std::strcmp(argv[i], "--generate") == 0) generate = true;
    }
    fs::create_directories(dir);
    const fs::path root = prepare_pack(dir);
    auto pack = velmor::inspect_sd15_pack(root.string());
    if (!pack) {
        std::fprintf(stderr, "%s\n", pack.error().long_form().c_str());
        return 1;
    }
    const unsigned threads = static_cast<unsigned>(velmor::pool_threads());
    double peak = 0.0;
    // The best of three peak measurements, since load on a shared machine can lower any one of
    // them.
    for (int i = 0; i < 3; ++i) peak = std::max(peak, velmor::bench::peak_gflops(threads));
    std::printf("threads: %u   load average at start: %s\n", threads, load_average().c_str());
    std::printf("peak (separate mul + add, all threads): %.1f GFLOP/s\n", peak);

    if (!generate) {
        const Tensor sample = random_tensor({1, 4, 64, 64}, 11);
        const Tensor context = random_tensor({1, 77, 768}, 12);
        // The best of three with no separate warm-up, so the first evaluation's page faults fall
        // only on that one run.
        double best = 1e30;
        for (int r = 0; r < 3; ++r) {
            const auto t0 = Clock::now();
            auto out = velmor::sd15_unet_forward(pack->unet, sample, 951.0f, context);
            if (!out) return 1;
            best = std::min(best, seconds_since(t0));
        }
        report("UNet 64x64 latents, batch 1 (best of 3)", best, unet_flops(pack->unet, 64), peak);

        const Tensor latents = random_tensor({1, 4, 64, 64}, 13);
        // The decode is timed once, not best of three.
        const auto t0 = Clock::now();
        auto image = velmor::decode_sd15_latents(pack->vae, latents);
        if (!image) return 1;
        double vflops = 0.0;
        // The count is summed over tiles using each tile's input extent on both axes, so latents
        // shared by neighbouring tiles count once per tile, as the decoder computes them.
        for (const auto& rt : velmor::vae_axis_tiles(64))
            for (const auto& ct : velmor::vae_axis_tiles(64))
                vflops += vae_flops(pack->vae, static_cast<double>(rt.input_end - rt.input_start),
                                    static_cast<double>(ct.input_end - ct.input_start));
        report("VAE decode 64x64 latents (4 tiles)", seconds_since(t0), vflops, peak);
    }

    if (generate) {
        velmor::Sd15Request request;
        request.prompt = "a lighthouse at dusk";
        request.steps = 20;
        request.seed = 7;
        const auto g0 = Clock::now();
        auto img = velmor::sd15_generate(*pack, request);
        if (!img) return 1;
        const double secs = seconds_since(g0);
        rusage usage{};
        // ru_maxrss is the process's peak since start, in kilobytes on Linux, so dividing by 1024
        // * 1024 gives GiB.
        getrusage(RUSAGE_SELF, &usage);
        std::uintmax_t weights = 0;
        // The sizes of the three weight files on disk, printed beside the peak to show how far
        // memory use goes past the weights.
        for (const char* f : {velmor::test::kSd15TextEncoderFile, velmor::test::kSd15UnetFile, velmor::test::kSd15VaeFile})
            weights += fs::file_size(root / f);
        std::printf("generation 512x512, 20 steps: %.1f s wall, peak RSS %.2f GiB (weights %.2f GiB)\n", secs,
                    static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0), static_cast<double>(weights) / (1u << 30));
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
