// The SD1.5 CLIP text encoder on full-size random F16 weights, against the
// machine's peak rate of separate multiplies and adds measured in the same
// run; and the inspection of a full-size pack, with the bytes it brings in
// from disk (the contract reads only headers, configurations and the
// tokenizer).
//
// Prints one small table. The files go to $TMPDIR (default /tmp): about
// 250 MB of text-encoder weights plus a sparse pack.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/half.h"
#include "core/parallel.h"
#include "image/sd15.h"
#include "image/sd_clip.h"
#include "peak_flops.h"
#include "support/image_pack_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmor;

// Fills every tensor of the text encoder with random F16 values of a spread
// that keeps activations of unit size (the numbers do not matter for speed,
// but NaNs or subnormals would).
void fill_random(test::PackWeights& w) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.03f, 0.03f);
    for (test::PackTensor& t : w.tensors) {
        std::uint64_t n = 1;
        for (auto d : t.shape) n *= d;
        if (t.dtype == "I64") {
            t.data.assign(n * 8, 0);
            for (std::uint64_t i = 0; i < n; ++i) t.data[8 * i] = static_cast<std::uint8_t>(i);
            continue;
        }
        const bool norm_weight = t.name.find("layer_norm") != std::string::npos && t.name.ends_with(".weight");
        t.data.resize(n * 2);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint16_t h = f32_to_half(norm_weight ? 1.0f + u(rng) : u(rng));
            t.data[2 * i] = static_cast<std::uint8_t>(h & 0xFF);
            t.data[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
        }
    }
}

// Multiplies and adds of one encoding: the seven products per layer and the
// two attention products, each multiply-add counted as two operations.
double clip_flops() {
    const double t = 77, w = 768, f = 3072, heads = 12, d = 64;
    const double linear = 2 * t * (4 * w * w + 2 * w * f);
    const double attention = 2 * heads * (2 * t * t * d);
    return 12 * (linear + attention);
}

// Bytes read from storage by this process so far (/proc/self/io read_bytes).
long long read_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "read_bytes:") return value;
    }
    return -1;
}

// Drops a file's pages from the page cache, so that the next reads come from
// storage (and show in read_bytes).
void evict(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Bytes of the file that are in the page cache (mincore over a fresh map).
std::uint64_t resident_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    const std::uint64_t size = fs::file_size(path);
    if (size == 0) {
        ::close(fd);
        return 0;
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> v((size + page - 1) / page);
    std::uint64_t resident = 0;
    if (::mincore(p, size, v.data()) == 0) {
        for (unsigned char b : v) resident += (b & 1) ? page : 0;
    }
    ::munmap(p, size);
    return resident;
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("velmor-bench-image-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    const unsigned threads = static_cast<unsigned>(pool_threads());
    // The machine may be shared: the best of three runs is the peak.
    double peak = 0.0, peak1 = 0.0;
    for (int i = 0; i < 3; ++i) {
        peak1 = std::max(peak1, bench::peak_gflops(1));
        peak = std::max(peak, bench::peak_gflops(threads));
    }

    // --- CLIP encoding
    test::ImagePackSpec spec = test::sd15_pack_spec();
    test::PackWeights te = spec.weights_of(test::kSd15TextEncoderFile);
    fill_random(te);
    const fs::path te_path = dir / "text_encoder.safetensors";
    test::write_sparse_safetensors(te_path, te);
    te.tensors.clear();
    const SafeTensorsFile file = open_safetensors(te_path.string()).value();
    std::array<std::uint32_t, 77> ids;
    ids.fill(49407);
    const std::uint32_t prompt[] = {49406, 320, 1125, 539, 320, 5567, 530, 518, 3432, 267, 8118, 17855};
    std::copy(std::begin(prompt), std::end(prompt), ids.begin());
    sd15_clip_encode(file, ids).value();  // warm-up: pages in the weights
    auto best_of = [&](int reps) {
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            const auto t0 = Clock::now();
            const Tensor out = sd15_clip_encode(file, ids).value();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        return best;
    };
    double best1;
    {
        ScopedThreadLimit limit(1);
        best1 = best_of(3);
    }
    const double best = best_of(5);
    const double gflops = clip_flops() / best / 1e9;
    const double gflops1 = clip_flops() / best1 / 1e9;

    // --- Pack inspection
    const fs::path pack = dir / "pack";
    test::write_image_pack(pack, spec);
    std::uint64_t weight_bytes = 0, other_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(pack)) {
        if (!entry.is_regular_file()) continue;
        evict(entry.path());
        (entry.path().extension() == ".safetensors" ? weight_bytes : other_bytes) += entry.file_size();
    }
    std::uint64_t resident_before = 0;
    for (const char* f : {test::kSd15TextEncoderFile, test::kSd15UnetFile, test::kSd15VaeFile}) {
        resident_before += resident_bytes(pack / f);
    }
    const long long before = read_bytes();
    const auto t0 = Clock::now();
    auto inspected = inspect_sd15_pack(pack.string());
    const double inspect_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long long from_disk = read_bytes() - before;
    if (!inspected) {
        std::fprintf(stderr, "pack rejected: %s\n", inspected.error().long_form().c_str());
        return 1;
    }
    std::uint64_t resident = 0;
    for (const char* f : {test::kSd15TextEncoderFile, test::kSd15UnetFile, test::kSd15VaeFile}) {
        resident += resident_bytes(pack / f);
    }

    std::printf("threads                                   %u\n", threads);
    std::printf("peak (separate mul + add)   1 thread      %.1f GFLOP/s\n", peak1);
    std::printf("                            all threads   %.1f GFLOP/s\n", peak);
    std::printf("CLIP encode, one prompt     1 thread      %.1f ms  %.1f GFLOP/s  %.2f of peak\n", best1 * 1e3,
                gflops1, peak1 > 0 ? gflops1 / peak1 : 0.0);
    std::printf("(SD1.5, F16 weights)        all threads   %.1f ms  %.1f GFLOP/s  %.2f of peak\n", best * 1e3,
                gflops, peak > 0 ? gflops / peak : 0.0);
    std::printf("pack inspection (weights %.2f GB)         %.1f ms\n", static_cast<double>(weight_bytes) / 1e9,
                inspect_secs * 1e3);
    std::printf("  read from disk (read_bytes)             %lld bytes (configs + tokenizer files: %llu bytes)\n",
                from_disk, static_cast<unsigned long long>(other_bytes));
    std::printf("  weight-file pages in cache before/after %llu / %llu bytes\n",
                static_cast<unsigned long long>(resident_before), static_cast<unsigned long long>(resident));

    fs::remove_all(dir);
    return 0;
}
