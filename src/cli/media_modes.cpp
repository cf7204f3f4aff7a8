// The image front-ends: parse the flags, call the pipelines, print.
// (--inspect-wan and its sub-modes live in wan_mode.cpp.)
#include "cli/media_modes.h"

#include "cli/console.h"
#include "cli/result_block.h"
#include "cli/sd15_modes.h"
#include "cli/sdxl_modes.h"
#include "image/sd15.h"

namespace velmor {

namespace {

// The SD1.5 sub-modes, run in this order after the pack report whenever one
// of their flags is present.
struct Sd15SubMode {
    std::vector<std::string_view> flags;  // any of them selects the sub-mode
    void (*run)(const Args& args, const Sd15Pack& pack);
};

void sd15_list_tensors(const Args&, const Sd15Pack& pack) { list_sd15_tensors(pack); }

void sd15_encode_clip(const Args& args, const Sd15Pack& pack) {
    const std::string prompt = flag_value(args, "--encode-clip").value_or("");
    auto context = allocation_failure_as_error([&] { return encode_sd15_prompt(pack, prompt); });
    if (!context) exit_with_error("CLIP execution failed: ", context.error());
    write_stdout_flushed(result_block(kClipBlockLabels, *context));
}

const Sd15SubMode kSd15SubModes[] = {
    {{"--list-tensors"}, sd15_list_tensors},
    {{"--encode-clip"}, sd15_encode_clip},
    {{"--decode-vae-test", "--decode-vae-full-test"}, run_sd15_vae_test},
    {{"--predict-unet-test", "--predict-unet-full-test"}, run_sd15_unet_test},
    {{"--generate-sd15"}, run_sd15_generation},
};

}  // namespace

int run_inspect_sd15(const Args& args) {
    if (args.size() == 2) exit_with_line("usage: velmor --inspect-sd15 <model-directory> [--list-tensors]");
    auto pack = inspect_sd15_pack(args[2]);
    if (!pack) exit_with_error("SD1.5 pack rejected: ", pack.error());
    print_sd15_pack_report(*pack);
    for (const Sd15SubMode& mode : kSd15SubModes) {
        bool selected = false;
        for (std::string_view flag : mode.flags) selected = selected || has_flag(args, flag);
        if (selected) mode.run(args, *pack);
    }
    return 0;
}

int run_inspect_sdxl(const Args& args) {
    if (args.size() == 2) exit_with_line("usage: velmor --inspect-sdxl <model-directory> [--stage-vulkan]");
    auto pack = inspect_sdxl_pack(args[2]);
    if (!pack) exit_with_error("SDXL pack rejected: ", pack.error());
    write_stdout_flushed(sdxl_pack_report(*pack));
    if (has_flag(args, "--decode-sdxl-zero")) run_sdxl_zero_decode(args, *pack);
    if (has_flag(args, "--generate-sdxl")) run_sdxl_generation(args, *pack);
    return 0;
}

}  // namespace velmor
