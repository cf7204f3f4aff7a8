#pragma once
// What the image front-ends share around a pipeline call: the elapsed-time
// figure of their closing lines and the writing of the image file.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Whole seconds plus nanoseconds / 1e9 of the monotonic interval from `start`.
double elapsed_seconds(std::chrono::steady_clock::time_point start);

// Creates (or replaces) the file at `path`, exactly as typed, and writes the
// pieces; the error number of the first failure, or 0.
int write_whole_file(const std::string& path, const std::vector<std::string_view>& pieces);

std::string_view bytes_view(const std::vector<std::uint8_t>& bytes);

}  // namespace velmor
