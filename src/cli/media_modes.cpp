// Placeholder front-ends: the usage line when the directory is missing, and a
// status-2 line until the pipelines land. (--inspect-wan lives in wan_mode.cpp.)
#include "cli/media_modes.h"

namespace velmor {

int run_inspect_sd15(const Args& args) {
    if (args.size() == 2) exit_with_line("usage: velmor --inspect-sd15 <model-directory> [--list-tensors]");
    exit_with_line("--inspect-sd15 is not built yet");
}

int run_inspect_sdxl(const Args& args) {
    if (args.size() == 2) exit_with_line("usage: velmor --inspect-sdxl <model-directory> [--stage-vulkan]");
    exit_with_line("--inspect-sdxl is not built yet");
}

}  // namespace velmor
