#include "cli/server_start.h"

#include <cstdio>
#include <unistd.h>

#include "cli/flags.h"
#include "core/error.h"
#include "core/thread_start.h"
#include "formats/gguf.h"

namespace velmor {

std::uint16_t parse_server_port(const std::vector<std::string>& args) {
    constexpr std::uint16_t kDefaultPort = 18081;
    const auto value = flag_value(args, "--server");
    if (!value) return kDefaultPort;
    // The number reader of every count flag; a value it rejects, or one past
    // the last port, means the default.
    const std::optional<std::uint64_t> port = parse_usize_arg(*value);
    if (!port || *port > 65535) return kDefaultPort;
    return static_cast<std::uint16_t>(*port);
}

std::string model_id_from_path(std::string_view path) {
    // The last component, ignoring trailing separators; "." and ".." name no file.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        // A bare ".." is a component of its own: its stem is itself.
        if (name == "..") return "..";
        return "velmor";
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

void mmap_warmup(std::shared_ptr<const GgufFile> file) {
    constexpr std::uint64_t kBound = 21474836480ull;  // 20 GiB
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096);
    std::uint64_t total = 0;
    volatile std::uint8_t sink = 0;  // keeps every read a real read
    try {
        for (const TensorInfo& t : file->tensors) {
            const auto bytes = file->try_tensor_data(t);
            if (!bytes) return;  // a range outside the map ends the walk silently
            std::uint8_t acc = 0;
            for (std::size_t off = 0; off < bytes->size(); off += page) acc ^= (*bytes)[off];
            if (!bytes->empty()) acc ^= bytes->back();
            sink = sink ^ acc;
            total += bytes->size();
            if (total > kBound) break;
        }
    } catch (const FatalStop&) {
        return;  // an unsupported type ends the warm-up only, never the process
    }
    std::fprintf(stderr, "velmor: mmap warmup complete (%.1f GB touched)\n",
                 static_cast<double>(total) / 1000000000.0);
    std::fflush(stderr);
}

void start_mmap_warmup(std::shared_ptr<const GgufFile> file) {
    // Started as every thread of the program is, so that it allocates where
    // the program's threads do (see core/allocator.h); the default stack.
    if (!start_detached_thread({"warmup", 0}, [file = std::move(file)] { mmap_warmup(file); }))
        fatal("failed to spawn thread");
}

}  // namespace velmor
