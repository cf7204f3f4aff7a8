#pragma once
// Server-sent events: the payload of each generation event.
#include <string>

#include "llm/stream_event.h"

namespace velmor {

// The complete frame of one event: "data: {payload}\n\n".
std::string sse_frame(const StreamEvent& event);

// The keep-alive comment sent after a quiet interval.
inline constexpr const char* kSseKeepAlive = ":\n\n";

}  // namespace velmor
