/*
 * Measures monotonic elapsed time and writes image bytes to disk for the image front-ends.
 * write_whole_file reports failure as an error number instead of exiting, so each caller picks its
 * own status-2 line.
 */
#include "cli/image_files.h"

#include <cerrno>
#include <cstdio>

namespace velmor {

double elapsed_seconds(std::chrono::steady_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // Splitting whole seconds from the remainder keeps the nanosecond count exact before the
    // conversion to double: 2,500,000,000 ns gives 2 + 0.5.
    const auto secs = ns.count() / 1000000000;
    const auto rest = ns.count() % 1000000000;
    return static_cast<double>(secs) + static_cast<double>(rest) / 1e9;
}

int write_whole_file(const std::string& path, const std::vector<std::string_view>& pieces) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return errno;
    for (std::string_view piece : pieces) {
        if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
            // fwrite may fail without setting errno; EIO is returned then, so 0 keeps meaning
            // success.
            const int e = errno ? errno : EIO;
            std::fclose(f);
            return e;
        }
    }
    if (std::fclose(f) != 0) return errno ? errno : EIO;
    return 0;
}

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velmor
