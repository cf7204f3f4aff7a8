#pragma once
// The one score sort shared by the mixture-of-experts routing and the sampler's
// top-k: descending under the IEEE-754 total order of f32 (+NaN above +inf,
// -0.0 below +0.0).
#include <cstdint>
#include <span>
#include <utility>

namespace velmor {

using ScorePair = std::pair<std::uint64_t, float>;  // (index, score)

// Up to 20 pairs: straight insertion, so equal scores keep their incoming
// order. More: an unstable comparison sort (equal scores in unspecified order).
void sort_scores_desc(std::span<ScorePair> pairs);

// True when a ranks strictly above b in the descending total order.
bool score_ranks_above(float a, float b);

}  // namespace velmor
