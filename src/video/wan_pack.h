#pragma once
// Opening a Wan video-model pack: the manifest against the one supported
// package, every component's size and SHA-256 digest, then the three files,
// the UMT5 tokenizer, both weight graphs (built as a check and released) and
// the VAE's key tensors. Nothing is trusted before its digest passed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "formats/gguf.h"
#include "formats/safetensors.h"
#include "text/t5_tokenizer.h"
#include "video/wan_manifest.h"

namespace velmor {

inline constexpr std::string_view kWanPackageId = "wan2.1-t2v-1.3b-q4-v1";
// The backend commit the supported packs are produced for.
inline constexpr std::string_view kWanReferenceCommit = "3f6c1e0a9b82d4c75e1f0a6b39d28c4e7a51b9d0";
inline constexpr std::string_view kWanDitFile = "wan2.1_t2v_1.3B_Q4_K.gguf";
inline constexpr std::string_view kWanUmt5File = "umt5-xxl-encoder-Q4_K_M.gguf";
inline constexpr std::string_view kWanVaeFile = "wan_2.1_vae.safetensors";
inline constexpr WanProfile kWanProfile{416, 240, 8, 5, 41};
// A manifest is a few hundred bytes; a pack.json past this size is refused
// before it is read into memory.
inline constexpr std::uint64_t kWanManifestMaxBytes = 16ull << 20;

struct WanPack {
    std::filesystem::path root;  // canonical, absolute
    WanManifest manifest;
    GgufFile dit_gguf;
    GgufFile umt5_gguf;
    SafeTensorsFile vae;
    T5Tokenizer tokenizer;
};

Result<WanPack> open_wan_pack(const std::string& dir);

// The canonical path of `name` inside `root` (canonical). Refused when it
// does not exist, resolves outside `root`, or is not a regular file.
Result<std::filesystem::path> resolve_pack_file(const std::filesystem::path& root, const std::string& name);

Status check_wan_vae_tensors(const SafeTensorMap& tensors);

// The ten report lines, each ending in a line feed.
std::string wan_pack_summary(const WanPack& pack);
void print_wan_pack_summary(const WanPack& pack);

}  // namespace velmor
