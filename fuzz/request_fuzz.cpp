// Feeds arbitrary bytes to the two readers a client reaches first: the
// framing of a request in the bytes of a connection, and the chat request
// read from a body, with the settings it gives a generation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/chat_request.h"
#include "server/request_framing.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    HeadLimits limits;
    limits.max_bytes = 2048;
    limits.max_fields = 16;
    const RequestFraming f = frame_request(bytes, limits, 4096, [](std::string_view method, std::string_view, std::string_view) {
        return method == "POST";
    });
    if (f.length > bytes.size()) __builtin_trap();
    auto request = parse_chat_request(bytes);
    if (request) {
        const GenerationSettings settings = effective_settings(*request);
        volatile std::size_t keep = request->messages.size() + settings.max_tokens;
        (void)keep;
    } else {
        volatile std::size_t keep = request.error().message.size();
        (void)keep;
    }
    return 0;
}
