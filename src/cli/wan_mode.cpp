// "--inspect-wan <dir> [--encode-wan <prompt>]": verify and report a Wan pack,
// then optionally encode a prompt with its UMT5 encoder.
#include <string>

#include "cli/console.h"
#include "cli/media_modes.h"
#include "cli/result_block.h"
#include "video/umt5_encoder.h"
#include "video/wan_pack.h"

namespace velmor {

int run_inspect_wan(const Args& args) {
    if (args.size() == 2) exit_with_line("usage: velmor --inspect-wan <model-directory> [--encode-wan <prompt>]");
    auto pack = open_wan_pack(args[2]);
    if (!pack) exit_with_error("Wan pack rejected: ", pack.error());
    print_wan_pack_summary(*pack);
    if (has_flag(args, "--encode-wan")) {
        const std::string prompt = flag_value(args, "--encode-wan").value_or("");
        auto context = encode_wan_prompt(*pack, prompt);
        if (!context) exit_with_error("Wan UMT5 execution failed: ", context.error());
        write_stdout_flushed(result_block(kUmt5BlockLabels, *context));
    }
    return 0;
}

}  // namespace velmor
