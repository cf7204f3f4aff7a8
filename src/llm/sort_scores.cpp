#include "llm/sort_scores.h"

#include <algorithm>
#include <bit>

namespace velmor {
namespace {

// Maps an f32 to a signed key whose integer order is the IEEE-754 total
// order: negative values have their magnitude bits flipped.
inline std::int32_t total_order_key(float f) {
    std::int32_t i = std::bit_cast<std::int32_t>(f);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

}  // namespace

bool score_ranks_above(float a, float b) { return total_order_key(a) > total_order_key(b); }

void sort_scores_desc(std::span<ScorePair> pairs) {
    const std::size_t n = pairs.size();
    if (n <= 1) return;
    if (n <= 20) {
        // Straight insertion: a pair moves left only past strictly lower
        // scores, so ties keep their incoming order.
        for (std::size_t i = 1; i < n; ++i) {
            const ScorePair item = pairs[i];
            const std::int32_t key = total_order_key(item.second);
            std::size_t j = i;
            while (j > 0 && total_order_key(pairs[j - 1].second) < key) {
                pairs[j] = pairs[j - 1];
                --j;
            }
            pairs[j] = item;
        }
        return;
    }
    std::sort(pairs.begin(), pairs.end(), [](const ScorePair& a, const ScorePair& b) {
        return total_order_key(a.second) > total_order_key(b.second);
    });
}

}  // namespace velmor
