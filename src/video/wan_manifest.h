#pragma once
// The manifest of a Wan pack ("pack.json"): the package id, the backend
// commit, the component files with their sizes and digests, the byte total and
// the video profile. Reading only shapes the JSON into these records; the
// pack verification judges the values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor {

struct WanProfile {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t fps = 0;
    std::uint64_t minimum_frames = 0;
    std::uint64_t maximum_frames = 0;

    friend bool operator==(const WanProfile&, const WanProfile&) = default;
};

struct ManifestFile {
    std::string path;    // component file name, relative to the pack root
    std::uint64_t bytes = 0;
    std::string sha256;  // hexadecimal digest text as written
};

struct WanManifest {
    std::string id;
    std::string backend_commit;
    std::vector<ManifestFile> files;  // file order
    std::uint64_t total_bytes = 0;
    WanProfile profile;
};

// Reads the whole text as one manifest. Each record may be an object (keys in
// camelCase, unknown keys skipped, every field required, no key twice) or an
// array of its field values in declared order. The error is the first
// problem, as the JSON reader words it, with " at line L column C".
Result<WanManifest> read_wan_manifest(std::string_view text);

// "WanProfile { width: 416, height: 240, fps: 8, minimum_frames: 5, maximum_frames: 41 }"
std::string wan_profile_text(const WanProfile& profile);

}  // namespace velmor
