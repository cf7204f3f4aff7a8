#include "cli/dispatch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cli/lm_mode.h"
#include "cli/media_modes.h"
#include "core/error.h"
#include "core/final_line.h"
#include "core/utf8.h"

namespace velmor {

namespace {

constexpr const char* kDefaultModelPath = "tiny_model.gguf";

}  // namespace

int dispatch(const Args& args) {
    if (args.size() < 2) return run_lm_mode(args, kDefaultModelPath);
    const std::string& mode = args[1];
    if (mode == "--inspect-wan") return run_inspect_wan(args);
    if (mode == "--generate-wan") exit_with_line("Wan generation requires a binary built with the vulkan feature");
    if (mode == "--inspect-sd15") return run_inspect_sd15(args);
    if (mode == "--inspect-sdxl") return run_inspect_sdxl(args);
    if (mode == "--vulkan-benchmark" || mode == "--vulkan-host-import-probe")
        exit_with_line("this binary was built without the vulkan feature");
    return run_lm_mode(args, mode);
}

int run_main(int argc, char** argv) {
    // A reader that goes away must not kill the process: writes then fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Progress and reports appear line by line even when piped.
    static char stdout_buffer[BUFSIZ];
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    try {
        Args args;
        args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
        for (int i = 0; i < argc; ++i) {
            std::string_view a(argv[i]);
            if (!utf8_valid(a)) fatal("argument " + std::to_string(i) + " is not valid Unicode");
            args.emplace_back(a);
        }
        const int status = dispatch(args);
        std::fflush(stdout);
        return status;
    } catch (...) {
        // A fatal stop, or anything else that escapes a mode: a broken
        // precondition as well. The line is written in parts, from what the
        // exception holds: memory may be what ran out.
        end_with_current_exception();
    }
}

}  // namespace velmor
