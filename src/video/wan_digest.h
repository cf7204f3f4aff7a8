#pragma once
// SHA-256 digests of pack files, streamed through one 8 MiB buffer per file
// (a file is never held in memory whole). Several files are hashed at once on
// the data-parallel pool; each byte is read exactly once.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace velmor {

inline constexpr std::size_t kWanHashChunk = 8u << 20;  // bytes per read

// The digest of the file's whole content as 64 lower-case hex digits. A
// failure to open or read is the operating system's error (no context).
Result<std::string> sha256_file_hex(const std::string& path);

// sha256_file_hex of every path, computed concurrently; results in the
// order of `paths`.
std::vector<Result<std::string>> sha256_files_hex(const std::vector<std::string>& paths);

// 32 digest bytes as 64 lower-case hex digits, most significant digit first.
std::string hex_lower(const std::array<std::uint8_t, 32>& digest);

}  // namespace velmor
