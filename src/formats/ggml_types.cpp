/*
 * Turns an element count and ggml type id into a byte count using the block layout table.
 */
#include "formats/ggml_types.h"

#include <string>

#include "core/error.h"

namespace velmor {

std::uint64_t ggml_type_size(GgmlType t, std::uint64_t n) {
    const GgmlBlockLayout layout = ggml_block_layout(t);
    if (layout.elements == 0) fatal("unsupported ggml_type: " + std::to_string(t));
    std::uint64_t bytes;
    // Integer division drops a partial block: 300 Q8_0 elements give 9 blocks, so 306 bytes.
    if (__builtin_mul_overflow(n / layout.elements, static_cast<std::uint64_t>(layout.bytes), &bytes))
        fatal("tensor size overflow: " + std::to_string(n) + " elements of ggml_type " +
              std::to_string(t));
    return bytes;
}

}  // namespace velmor
