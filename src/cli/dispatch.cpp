#include "cli/dispatch.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "cli/lm_mode.h"
#include "cli/media_modes.h"
#include "core/error.h"
#include "core/final_line.h"
#include "core/utf8.h"

namespace velmor {

namespace {

constexpr const char* kDefaultModelPath = "tiny_model.gguf";

// Source paths are reported from the source root down.
std::string_view short_source_path(std::string_view path) {
    const auto at = path.rfind("/src/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

constexpr int kFatalStatus = 101;
constexpr std::string_view kFatalLead = "velmor: fatal: ";

// The fatal line is written in parts, from what the exception holds: memory
// may be what ran out.
[[noreturn]] void end_with_fatal(std::string_view message) noexcept {
    end_with_line(kFatalStatus, {kFatalLead, message});
}

[[noreturn]] void end_with_fatal(const FatalStop& stop) noexcept {
    const auto& at = stop.where();
    if (at.line() == 0) end_with_fatal(stop.what());
    const DecimalText line(at.line());
    end_with_line(kFatalStatus,
                  {kFatalLead, stop.what(), " (at ", short_source_path(at.file_name()), ":", line.view(), ")"});
}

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
    } catch (const FatalStop& stop) {
        end_with_fatal(stop);
    } catch (const std::bad_alloc&) {
        // Where no caller turned it into a refusal, memory running out ends
        // the run like any other broken precondition.
        end_with_fatal("out of memory");
    } catch (const std::exception& e) {
        // Anything else that escapes a mode is a broken precondition as well.
        end_with_fatal(e.what());
    } catch (...) {
        end_with_fatal("unknown panic");
    }
}

}  // namespace velmor
