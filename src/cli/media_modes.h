#pragma once
// The first-argument modes that work on model directories instead of a GGUF
// language model. Each returns the exit status.
#include "cli/flags.h"

namespace velmor {

int run_inspect_wan(const Args& args);   // "--inspect-wan <dir> [--encode-wan <prompt>]"
int run_inspect_sd15(const Args& args);  // "--inspect-sd15 <dir> [flags]"
int run_inspect_sdxl(const Args& args);  // "--inspect-sdxl <dir> [flags]"

}  // namespace velmor
