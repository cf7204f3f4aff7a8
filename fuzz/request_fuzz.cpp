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
    const BodyPolicy posts = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
    const RequestFraming f = frame_request(bytes, limits, 4096, posts);
    if (f.length > bytes.size()) __builtin_trap();
    // The same bytes arriving in two pieces are framed alike.
    RequestFramer framer(limits, 4096, posts);
    RequestFraming pieces = framer.frame(bytes.substr(0, size / 2));
    if (pieces.state == RequestFraming::State::Incomplete) pieces = framer.frame(bytes);
    if (pieces.state != f.state || pieces.length != f.length || pieces.last != f.last || pieces.close != f.close)
        __builtin_trap();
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
