// Feeds arbitrary bytes to the SafeTensors header check, then reads every
// accepted tensor's first and last element the way consumers do. The same
// bytes also go through the JSON record reader, which the header check does
// not use (it parses a tree), so both reader paths see hostile input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/mapped_file.h"
#include "formats/safetensors.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SafeTensorsFile file;
    file.mmap = MappedFile::from_bytes(std::span<const std::uint8_t>(data, size));
    auto tensors = parse_safetensors_header(file.mmap->bytes());
    volatile float sink = 0;
    if (tensors) {
        file.tensors = std::move(*tensors);
        for (const auto& [name, info] : file.tensors) {
            auto view = safetensors_tensor(file, name);
            if (!view || view->element_count() == 0) __builtin_trap();
            sink = sink + safetensors_element_to_f32(*view, 0);
            sink = sink + safetensors_element_to_f32(*view, view->element_count() - 1);
        }
    } else {
        volatile std::size_t n = tensors.error().long_form().size();
        (void)n;
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string role;
    std::optional<std::uint64_t> top_k;
    auto st = json_read(text, [&](JsonReader& r) {
        r.read_struct("Request", {
            {"messages", true, [&](JsonReader& r) {
                 r.read_seq("a sequence", [&](JsonReader& r, std::size_t) {
                     r.read_struct("Message", {{"role", true, [&](JsonReader& r) { role = r.read_string(); }},
                                               {"content", false, [&](JsonReader& r) { (void)r.read_value(); }}});
                 });
             }},
            {"top_k", false, [&](JsonReader& r) {
                 if (!r.read_null()) top_k = r.read_u64();
             }},
            {"map", false, [&](JsonReader& r) {
                 r.read_map("a map", [&](JsonReader& r, std::string) { (void)r.read_f32(); });
             }},
        });
    });
    if (!st) {
        volatile std::size_t n = st.error().text().size();
        (void)n;
    }
    return 0;
}
