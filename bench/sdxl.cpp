// SDXL speed on a full-size pack of random F16 weights written at start-up
// (reused from an earlier run when present): one UNet evaluation at 128x128
// latents (a 1024x1024 image), batch 1, with its share of the machine's peak
// measured in the same run; and, with --generate, a whole 20-step 1024x1024
// generation with its wall time and peak resident memory. The load average is
// printed with the figures, since the machine may be shared.
//
// Usage: bench_sdxl [--dir DIR] [--side LATENTS] [--repeat N] [--generate]
//                   [--steps N (20)] [--skip-unet]
// On a shared or small machine a 20-step 1024x1024 run can take hours; fewer
// steps give the same peak memory and a per-step time.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "core/parallel.h"
#include "image/sdxl.h"
#include "image/sdxl_pipeline.h"
#include "image/sdxl_unet.h"
#include "image_bench.h"
#include "peak_flops.h"
#include "support/image_pack_writer.h"

namespace {

using namespace velmor::bench;
using velmor::Tensor;

fs::path prepare_pack(const fs::path& dir) {
    const fs::path root = dir / "pack";
    if (fs::exists(dir / "ready")) return root;
    std::printf("writing a full-size random-weight SDXL pack under %s ...\n", root.c_str());
    std::fflush(stdout);
    velmor::test::write_image_pack(root, velmor::test::sdxl_pack_spec());
    fill_random(root / velmor::test::kSdxlTextEncoderFile, 1);
    fill_random(root / velmor::test::kSdxlTextEncoder2File, 2);
    fill_random(root / velmor::test::kSdxlUnetFile, 3);
    fill_random(root / velmor::test::kSdxlVaeFile, 4);
    std::ofstream(dir / "ready") << "ok\n";
    return root;
}

// Multiply-adds (as 2 flops each) of the convolutions, linear layers and
// attention products of one SDXL UNet evaluation at side x side latents,
// batch 1. Down level i runs at side / 2^i, the mid block at side / 4, up
// block t at side / 2^(2-t); normalisations, activations and the time and
// add embeddings are not counted.
double sdxl_unet_flops(const velmor::SafeTensorsFile& unet, std::uint64_t side) {
    double flops = 0.0;
    const auto res_of = [&](const std::string& name) -> double {
        const auto level = [&](std::size_t at) { return std::stoi(name.substr(at)); };
        if (name.rfind("down_blocks.", 0) == 0) {
            const double r = static_cast<double>(side) / (1 << level(12));
            return name.find("downsamplers") != std::string::npos ? r / 2 : r;
        }
        if (name.rfind("up_blocks.", 0) == 0) {
            const double r = static_cast<double>(side) / (1 << (2 - level(10)));
            return name.find("upsamplers") != std::string::npos ? r * 2 : r;
        }
        if (name.rfind("mid_block", 0) == 0) return static_cast<double>(side) / 4;
        return static_cast<double>(side);
    };
    for (const auto& [name, info] : unet.tensors) {
        if (name.size() < 7 || name.compare(name.size() - 7, 7, ".weight") != 0) continue;
        if (name.find("time_embedding") != std::string::npos || name.find("add_embedding") != std::string::npos ||
            name.find("time_emb_proj") != std::string::npos)
            continue;
        const double r = res_of(name), positions = r * r;
        double params = 1.0;
        for (auto d : info.shape) params *= static_cast<double>(d);
        if (info.shape.size() == 4) {
            flops += 2.0 * params * positions;
        } else if (info.shape.size() == 2) {
            const bool context_side =
                name.find("attn2.to_k") != std::string::npos || name.find("attn2.to_v") != std::string::npos;
            flops += 2.0 * params * (context_side ? 77.0 : positions);
            if (name.find("attn1.to_q") != std::string::npos) flops += 2.0 * 2.0 * positions * positions * info.shape[0];
            if (name.find("attn2.to_q") != std::string::npos) flops += 2.0 * 2.0 * positions * 77.0 * info.shape[0];
        }
    }
    return flops;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = fs::temp_directory_path() / "velmor-bench-sdxl";
    bool generate = false;
    std::uint64_t side = 128;
    int repeat = 1;
    std::uint64_t steps = 20;
    bool skip_unet = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
        if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc) side = std::stoull(argv[++i]);
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::stoi(argv[++i]);
        if (std::strcmp(argv[i], "--generate") == 0) generate = true;
        if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) steps = std::stoull(argv[++i]);
        if (std::strcmp(argv[i], "--skip-unet") == 0) skip_unet = true;
    }
    fs::create_directories(dir);
    const fs::path root = prepare_pack(dir);
    auto pack = velmor::inspect_sdxl_pack(root.string());
    if (!pack) {
        std::fprintf(stderr, "%s\n", pack.error().long_form().c_str());
        return 1;
    }
    const unsigned threads = static_cast<unsigned>(velmor::pool_threads());
    std::printf("threads: %u   load average at start: %s\n", threads, load_average().c_str());

    const Tensor sample = random_tensor({1, 4, side, side}, 11);
    const Tensor context = random_tensor({1, 77, 2048}, 12);
    const Tensor pooled = random_tensor({1280}, 13);
    const auto ids = velmor::sdxl_time_ids(side * 8);
    double best = 1e30, peak = 0.0;
    for (int r = 0; r < (skip_unet ? 0 : repeat); ++r) {
        // The peak just before each evaluation, so both see the same load.
        peak = std::max(peak, peak_gflops(threads));
        const auto t0 = Clock::now();
        auto out = velmor::sdxl_unet_forward(pack->unet, sample, 958.0f, context, pooled.data, ids);
        if (!out) {
            std::fprintf(stderr, "%s\n", out.error().long_form().c_str());
            return 1;
        }
        best = std::min(best, seconds_since(t0));
    }
    if (!skip_unet) {
        std::printf("peak (separate mul + add, all threads): %.1f GFLOP/s\n", peak);
        const std::string what = "SDXL UNet " + std::to_string(side) + "x" + std::to_string(side) + " latents, batch 1";
        report(what.c_str(), best, sdxl_unet_flops(pack->unet, side), peak);
    }

    if (generate) {
        velmor::SdxlRequest request;
        request.prompt = "a lighthouse at dusk";
        request.steps = steps;
        request.seed = 7;
        request.resolution = side * 8;
        const auto g0 = Clock::now();
        auto img = velmor::sdxl_generate(*pack, request);
        if (!img) {
            std::fprintf(stderr, "%s\n", img.error().long_form().c_str());
            return 1;
        }
        const double secs = seconds_since(g0);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::uintmax_t weights = 0;
        for (const char* f : {velmor::test::kSdxlTextEncoderFile, velmor::test::kSdxlTextEncoder2File,
                              velmor::test::kSdxlUnetFile, velmor::test::kSdxlVaeFile})
            weights += fs::file_size(root / f);
        std::printf("generation %llux%llu, %llu steps: %.1f s wall, peak RSS %.2f GiB (weights %.2f GiB)\n",
                    static_cast<unsigned long long>(side * 8), static_cast<unsigned long long>(side * 8),
                    static_cast<unsigned long long>(steps), secs,
                    static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0),
                    static_cast<double>(weights) / (1u << 30));
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
