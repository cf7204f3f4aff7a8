#pragma once
// Path rules shared by every pack reader.
#include <filesystem>

namespace velmor {

// True when `inner` is `root` itself or lies below it, compared component by
// component (a root /m/a does not contain /m/ab/x). Both should be canonical:
// a pack file counts as inside only where its resolved path is.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& inner);

}  // namespace velmor
