#pragma once
// The server-sent event frames the chat endpoint writes, as the tests expect
// them byte for byte.
#include <string>

namespace velmor::test {

// One answer-text frame; `json_text` is already escaped for a JSON string.
inline std::string content_frame(const std::string& json_text) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + json_text + "\"},\"finish_reason\":null}]}\n\n";
}

// The GPU build reports the prefill of each prompt token before the answer;
// the processor build sends nothing for it.
inline std::string prefill_frames(int total) {
    std::string out;
#if defined(VELMOR_GPU_BUILD)
    for (int i = 0; i < total; ++i)
        out += "data: {\"choices\":[{\"delta\":{\"prefill_progress\":{\"done\":" + std::to_string(i) +
               ",\"total\":" + std::to_string(total) + "}},\"finish_reason\":null}]}\n\n";
#else
    (void)total;
#endif
    return out;
}

}  // namespace velmor::test
