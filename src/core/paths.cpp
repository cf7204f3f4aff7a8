#include "core/paths.h"

#include <iterator>

namespace velmor {

bool path_within(const std::filesystem::path& root, const std::filesystem::path& inner) {
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        // A trailing separator of the root shows as an empty last component.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

}  // namespace velmor
