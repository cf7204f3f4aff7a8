// SHA-256 throughput of pack verification, side by side with the system's
// sha256sum on the same files in the same run:
//  - one large file on one core (ours vs sha256sum and openssl dgst),
//  - a pack of several files (ours hashes them concurrently; the tools read
//    them one after another).
// Files are written first and read once untimed, so every figure reads from
// the page cache and measures hashing, not the disk.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "best_seconds.h"
#include "core/parallel.h"
#include "video/wan_digest.h"

namespace {

namespace fs = std::filesystem;
using velmor::bench::best_seconds;

void write_random(const fs::path& p, std::size_t bytes, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> chunk(1 << 17);
    std::ofstream out(p, std::ios::binary);
    for (std::size_t done = 0; done < bytes;) {
        for (auto& v : chunk) v = rng();
        const std::size_t n = std::min(bytes - done, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Runs `tool` (sha256sum, or openssl dgst -sha256) over the files once.
double run_tool(const std::string& tool, const std::vector<std::string>& paths) {
    std::string cmd = tool;
    for (const auto& p : paths) cmd += " '" + p + "'";
    cmd += " > /dev/null";
    return best_seconds([&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s failed\n", tool.c_str());
    }, 1);
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("velmor-bench-sha-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr std::size_t kMiB = 1 << 20;
    const std::size_t one_size = 512 * kMiB;
    const std::size_t pack_files = 4, pack_size = 256 * kMiB;
    const std::string one = (dir / "one.bin").string();
    write_random(one, one_size, 1);
    std::vector<std::string> pack;
    for (std::size_t i = 0; i < pack_files; ++i) {
        pack.push_back((dir / ("part" + std::to_string(i) + ".bin")).string());
        write_random(pack.back(), pack_size, 10 + static_cast<unsigned>(i));
    }
    run_tool("cat", {one});  // warm the page cache
    run_tool("cat", pack);

    const double mb_one = static_cast<double>(one_size) / 1e6;
    const double mb_pack = static_cast<double>(pack_size * pack_files) / 1e6;
    const double ours_one = best_seconds([&] { (void)velmor::sha256_file_hex(one); }, 3);
    const double tool_one = run_tool("sha256sum", {one});
    const double ossl_one = run_tool("openssl dgst -sha256", {one});
    const std::clock_t cpu0 = std::clock();
    const double ours_pack = best_seconds([&] { (void)velmor::sha256_files_hex(pack); }, 3);
    // Processor time over wall time of the three runs: how many cores worked.
    const double cores_used = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC / (3 * ours_pack);
    double ours_pack_one;
    {
        velmor::ScopedThreadLimit one_thread(1);
        ours_pack_one = best_seconds([&] { (void)velmor::sha256_files_hex(pack); }, 3);
    }
    const double tool_pack = run_tool("sha256sum", pack);
    const double ossl_pack = run_tool("openssl dgst -sha256", pack);

    std::printf("SHA-256, files in the page cache; %zu pool threads\n", velmor::pool_threads());
    std::printf("%-40s %10s %10s\n", "case", "seconds", "MB/s");
    const auto line = [](const char* name, double secs, double mb) {
        std::printf("%-44s %10.3f %10.1f\n", name, secs, mb / secs);
    };
    line("512 MiB file, velmor (one core)", ours_one, mb_one);
    line("512 MiB file, sha256sum", tool_one, mb_one);
    line("512 MiB file, openssl dgst -sha256", ossl_one, mb_one);
    line("4 x 256 MiB pack, velmor (concurrent)", ours_pack, mb_pack);
    line("4 x 256 MiB pack, velmor on one thread", ours_pack_one, mb_pack);
    line("4 x 256 MiB pack, sha256sum", tool_pack, mb_pack);
    line("4 x 256 MiB pack, openssl dgst -sha256", ossl_pack, mb_pack);
    std::printf("cores busy during the concurrent pack runs: about %.1f\n", cores_used);
    std::printf("one core: %.2f x sha256sum, %.2f x openssl; pack: %.2f x sha256sum, %.2f x openssl\n",
                tool_one / ours_one, ossl_one / ours_one, tool_pack / ours_pack, ossl_pack / ours_pack);
    fs::remove_all(dir);
    return 0;
}
