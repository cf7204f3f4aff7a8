#include "cli/result_block.h"

#include <algorithm>
#include <cstdio>

#include "core/format.h"

namespace velmor {

std::string result_block(const Tensor& t, const ResultBlockLabels& labels) {
    float sum = -0.0f, sumsq = -0.0f;
    for (float v : t.data) {
        sum = sum + v;
        const float sq = v * v;
        sumsq = sumsq + sq;
    }
    std::string first = "[";
    const std::size_t shown = std::min<std::size_t>(16, t.data.size());
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) first += ", ";
        first += format_float_debug(t.data[i]);
    }
    first += "]";
    std::string out;
    out += std::string(labels.shape) + shape_text(t.shape) + "\n";
    out += std::string(labels.sum) + format_fixed(sum, 9) + "\n";
    out += std::string(labels.sumsq) + format_fixed(sumsq, 9) + "\n";
    out += std::string(labels.first16) + first + "\n";
    return out;
}

void print_result_block(const Tensor& t, const ResultBlockLabels& labels) {
    const std::string text = result_block(t, labels);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velmor
