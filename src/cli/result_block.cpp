/*
 * Builds the four-line summary of a tensor from one pass that sums the values and their squares in
 * float, then lists at most 16 leading values.
 */
#include "cli/result_block.h"

#include <algorithm>

#include "core/format.h"

namespace velmor {

std::string result_block(const ResultBlockLabels& labels, const Tensor& t) {
    // Starting at -0.0 makes a tensor of only negative zeros sum to -0.0; float accumulation in
    // storage order means large tensors carry rounding from that order.
    float sum = -0.0f, sumsq = -0.0f;
    for (float v : t.data) {
        sum += v;
        const float square = v * v;
        sumsq += square;
    }
    std::string first = "[";
    const std::size_t n = std::min<std::size_t>(16, t.data.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i) first += ", ";
        first += format_float_debug(t.data[i]);
    }
    first += "]";
    std::string out;
    out += std::string(labels.shape) + " " + shape_text(t.shape) + "\n";
    out += std::string(labels.sum) + " " + format_fixed(sum, 9) + "\n";
    out += std::string(labels.sumsq) + " " + format_fixed(sumsq, 9) + "\n";
    out += std::string(labels.first16) + " " + first + "\n";
    return out;
}

}  // namespace velmor
