#include <string>

#include "core/error.h"
#include "formats/safetensors.h"
#include "tensor/dequant.h"

namespace velmor {

// Copies a slice of a SafeTensors tensor into f32 values, one element at a time through
// safetensors_element_to_f32 in index order.
std::vector<float> convert_to_f32_vec(const SafeTensorView& view, std::uint64_t first, std::uint64_t end) {
    // An empty or reversed range returns before the bounds check, so such a range is never a fatal
    // stop.
    if (end <= first) return {};
    const std::uint64_t count = end - first;
    if (end > view.element_count())
        fatal("convert_to_f32_vec: element range " + std::to_string(first) + ".." + std::to_string(end) +
              " lies past the " + std::to_string(view.element_count()) + " elements of the tensor");
    std::vector<float> out;
    try {
        // Any exception from the size check or from reserve ends in the allocation message;
        // push_back then only fills reserved space.
        out.reserve(checked_mul(static_cast<std::size_t>(count), sizeof(float)) / sizeof(float));
    } catch (const std::exception&) {
        fatal("convert_to_f32_vec: cannot allocate " + std::to_string(count) + " f32 values");
    }
    for (std::uint64_t i = first; i < end; ++i) out.push_back(safetensors_element_to_f32(view, i));
    return out;
}

}  // namespace velmor
