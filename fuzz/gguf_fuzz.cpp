// Feeds arbitrary bytes to the GGUF reader, then walks what it returns the way
// consumers do: metadata getters, tensor sizes and checked tensor ranges.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/gguf.h"

using namespace velmor;

namespace {
void touch(const GgufValue& v, std::size_t& sink) {
    if (const auto* s = v.as_string()) sink += s->size();
    if (const auto* a = v.as_array()) {
        for (const auto& e : *a) touch(e, sink);
    }
    sink += static_cast<std::size_t>(v.type());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = parse_gguf(MappedFile::from_bytes(std::span<const std::uint8_t>(data, size)));
    if (!parsed) {
        volatile std::size_t n = parsed.error().long_form().size();
        (void)n;
        return 0;
    }
    const GgufFile& f = *parsed;
    std::size_t sink = 0;
    for (const auto& [key, value] : f.metadata) {
        sink += key.size();
        touch(value, sink);
    }
    (void)gguf_architecture(f);
    (void)gguf_arch_u32(f, "block_count");
    (void)gguf_arch_f32(f, {"rope.freq_base", "attention.rope.freq_base"});
    for (const TensorInfo& t : f.tensors) {
        // Unsupported types and overflowing sizes are fatal stops by design.
        try {
            if (auto bytes = f.try_tensor_data(t)) {
                for (std::size_t i = 0; i < bytes->size(); i += 4096) sink += (*bytes)[i];
                if (!bytes->empty()) sink += bytes->back();
            }
        } catch (const FatalStop&) {
        }
    }
    volatile std::size_t keep = sink;
    (void)keep;
    return 0;
}
