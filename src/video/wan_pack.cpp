/*
 * Opens a Wan pack directory in stages, each running only after the one before it passed. First it
 * resolves the root, reads pack.json under a size cap, parses it and checks it against the one
 * supported package. Then it verifies each component's size and SHA-256 digest, parses the three
 * files, builds the tokenizer and both weight graphs, and checks the VAE tensors. Every file path
 * goes through resolve_pack_file. check_manifest fills a name-ordered table that verify_components
 * walks, and the map of verified paths it returns is what open_components opens.
 */
#include "video/wan_pack.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "video/umt5_weights.h"
#include "video/wan_digest.h"
#include "video/wan_dit.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

// Paths in messages: invalid UTF-8 parts are replaced.
std::string shown(const fs::path& p) { return utf8_lossy(p.string()); }

// Keeps only the error number from the error_code and drops its category.
Error system_error_from(const std::error_code& ec) { return os_error(ec.value()); }

// stat() following links; errno on failure.
std::optional<int> stat_errno(const fs::path& p, struct stat& st) {
    if (::stat(p.c_str(), &st) != 0) return errno;
    return std::nullopt;
}

// An empty string counts as lower hex, so the caller checks the length separately.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Only exact matches count: a manifest path with a directory part, such as
// "sub/wan_2.1_vae.safetensors", is not a component.
bool is_component(std::string_view name) {
    return name == kWanDitFile || name == kWanUmt5File || name == kWanVaeFile;
}

Error manifest_too_large() {
    return Error("manifest is larger than " + std::to_string(kWanManifestMaxBytes) + " bytes");
}

// The whole manifest, refused by its size before any of it is read. A file
// that grows while it is read is refused once it passes the cap.
Result<std::string> read_manifest(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) {
        const int err = errno;
        std::fclose(f);
        return fail(os_error(err));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kWanManifestMaxBytes) {
        std::fclose(f);
        return fail(manifest_too_large());
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const std::size_t got = std::fread(buf, 1, sizeof buf, f);
        data.append(buf, got);
        // The cap is checked after each append, so at most one 64 KiB buffer past the cap is read
        // before the refusal.
        if (data.size() > kWanManifestMaxBytes) {
            std::fclose(f);
            return fail(manifest_too_large());
        }
        // A short read means either end of file or an error, and ferror tells them apart. errno is
        // saved before fclose can change it.
        if (got < sizeof buf) {
            const bool bad = std::ferror(f) != 0;
            const int err = errno;
            std::fclose(f);
            if (bad) return fail(os_error(err));
            return data;
        }
    }
}

// Steps 6 to 11: the manifest against the supported package, before any
// component is touched. Fills the component table (ascending name order).
Status check_manifest(const WanManifest& m, std::map<std::string, const ManifestFile*>& table) {
    if (m.id != kWanPackageId)
        return fail("unsupported Wan package id " + debug_quote(m.id) + "; expected " + debug_quote(kWanPackageId));
    if (m.backend_commit != kWanReferenceCommit)
        return fail("Wan reference commit " + debug_quote(m.backend_commit) + " is incompatible; expected " +
                    std::string(kWanReferenceCommit));
    // All five profile fields must equal kWanProfile.
    if (!(m.profile == kWanProfile))
        return fail("Wan package profile is incompatible: " + wan_profile_text(m.profile));
    for (const ManifestFile& f : m.files) {
        if (!is_component(f.path)) return fail("Wan manifest contains unsupported component " + debug_quote(f.path));
        // Refuses a zero size and any digest that is not exactly 64 lower-case hex digits, so an
        // upper-case digest is refused here rather than failing a comparison later.
        if (f.bytes == 0 || f.sha256.size() != 64 || !is_lower_hex(f.sha256))
            return fail("Wan manifest component " + f.path + " has invalid integrity metadata");
        if (table.count(f.path)) return fail("Wan manifest duplicates component " + f.path);
        // The table holds pointers into m.files, so the manifest must stay alive and unchanged
        // while the table is in use; open_wan_pack moves it only after verification.
        table.emplace(f.path, &f);
    }
    // Together with the unsupported and duplicate checks above, this leaves exactly the three
    // components in the table.
    for (std::string_view name : {kWanDitFile, kWanUmt5File, kWanVaeFile})
        if (!table.count(std::string(name))) return fail("Wan manifest is missing component " + std::string(name));
    std::uint64_t sum = 0;
    for (const auto& [name, f] : table)
        if (__builtin_add_overflow(sum, f->bytes, &sum)) return fail("Wan manifest byte total overflow");
    if (sum != m.total_bytes)
        return fail("Wan manifest total is " + std::to_string(m.total_bytes) + "; component sizes sum to " +
                    std::to_string(sum));
    return {};
}

// Step 12 for every component in table order. The checks before hashing
// (resolution, metadata, size) run in order until the first failure; the
// files that passed them are hashed concurrently; then every component is
// judged in order, so the first failing step decides the message exactly as
// one-by-one checking would.
Result<std::map<std::string, fs::path>> verify_components(const fs::path& root,
                                                          const std::map<std::string, const ManifestFile*>& table) {
    // entries and paths stay index-aligned: entries[i] is hashed from paths[i].
    std::vector<const ManifestFile*> entries;
    std::vector<std::string> paths;
    std::optional<Error> precheck_error;
    for (const auto& [name, f] : table) {
        auto path = resolve_pack_file(root, name);
        if (!path) {
            precheck_error = std::move(path.error());
            break;
        }
        struct stat st {};
        if (auto err = stat_errno(*path, st)) {
            precheck_error = os_error(*err).context("cannot stat Wan component " + shown(*path));
            break;
        }
        const auto len = static_cast<std::uint64_t>(st.st_size);
        // The size is compared before hashing, so a file of the wrong length is never read.
        if (len != f->bytes) {
            precheck_error = Error("Wan component " + name + " has " + std::to_string(len) +
                                   " bytes; manifest requires " + std::to_string(f->bytes));
            break;
        }
        entries.push_back(f);
        paths.push_back(path->string());
    }
    const std::vector<Result<std::string>> digests = sha256_files_hex(paths);
    std::map<std::string, fs::path> verified;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A hashing error gets the path as context, and a mismatch message shows both digests.
        if (!digests[i]) return fail(Error(digests[i].error()).context("cannot hash " + shown(paths[i])));
        if (*digests[i] != entries[i]->sha256)
            return fail("Wan component " + entries[i]->path + " checksum is " + *digests[i] +
                        "; manifest requires " + entries[i]->sha256);
        verified.emplace(entries[i]->path, fs::path(paths[i]));
    }
    // Reached only when every component before the failing one hashed correctly.
    if (precheck_error) return fail(std::move(*precheck_error));
    return verified;
}

// Steps 13 to 19: the verified files opened and checked.
Status open_components(WanPack& pack, const std::map<std::string, fs::path>& verified) {
    // The names come from the table that check_manifest filled with all three components, so at()
    // finds each of them here.
    auto dit = open_gguf(verified.at(std::string(kWanDitFile)).string());
    if (!dit) return fail(std::move(dit.error()).context("invalid Wan DiT GGUF"));
    auto umt5 = open_gguf(verified.at(std::string(kWanUmt5File)).string());
    if (!umt5) return fail(std::move(umt5.error()).context("invalid Wan UMT5 GGUF"));
    auto vae = open_safetensors(verified.at(std::string(kWanVaeFile)).string());
    if (!vae) return fail(std::move(vae.error()).context("invalid Wan VAE SafeTensors"));
    // The files are moved into pack only after all three parsed. The tokenizer and graphs below
    // read pack's own members, so anything they borrow points into pack.
    pack.dit_gguf = std::move(*dit);
    pack.umt5_gguf = std::move(*umt5);
    pack.vae = std::move(*vae);
    auto tok = build_t5_tokenizer(pack.umt5_gguf);
    // Any tokenizer error is replaced by this fixed message.
    if (!tok)
        return fail("Wan UMT5 GGUF does not contain a valid Unigram tokenizer");
    pack.tokenizer = std::move(*tok);
    {
        // Each graph is scoped so it is released right after it is built. Only success matters
        // here, and WanDitConfig{} means the default config's shapes are required.
        auto graph = load_wan_dit_weights(pack.dit_gguf, WanDitConfig{});
        if (!graph) return fail(std::move(graph.error()).context("invalid Wan DiT graph"));
    }
    {
        auto graph = load_umt5_weights(pack.umt5_gguf);
        if (!graph) return fail(std::move(graph.error()).context("invalid Wan UMT5 graph"));
    }
    // The VAE check is the last step, and its status is the result of open_components.
    return check_wan_vae_tensors(pack.vae.tensors);
}

}  // namespace

// Canonicalisation resolves symbolic links and "..", and it fails when the target does not exist.
// The containment test therefore applies to the real target, so a link inside the pack that points
// elsewhere is refused.
Result<fs::path> resolve_pack_file(const fs::path& root, const std::string& name) {
    const fs::path joined = root / name;
    std::error_code ec;
    const fs::path canon = fs::canonical(joined, ec);
    if (ec)
        return fail(system_error_from(ec).context("required Wan pack file is missing: " + shown(joined)));
    // The message shows the requested name, not the resolved target.
    if (!path_within(root, canon)) return fail("Wan pack file escapes the model directory: " + utf8_lossy(name));
    struct stat st {};
    // canon has no links left to follow. Any stat failure is reported as not a regular file.
    if (stat_errno(canon, st) || !S_ISREG(st.st_mode))
        return fail("Wan pack path is not a regular file: " + shown(canon));
    return canon;
}

Status check_wan_vae_tensors(const SafeTensorMap& tensors) {
    // Only presence and non-zero dimensions are checked; dtype and exact sizes are not looked at.
    static constexpr std::array<std::string_view, 5> kRequired = {
        "conv2.weight", "decoder.conv1.weight", "decoder.middle.1.to_qkv.weight", "decoder.head.0.gamma",
        "decoder.head.2.weight"};
    for (std::string_view name : kRequired) {
        auto it = tensors.find(std::string(name));
        if (it == tensors.end()) return fail("Wan VAE is missing required tensor " + std::string(name));
        // A tensor whose shape lists no dimensions passes, since no dimension can be zero.
        for (std::uint64_t d : it->second.shape)
            if (d == 0) return fail("Wan VAE tensor " + std::string(name) + " is empty");
    }
    return {};
}

Result<WanPack> open_wan_pack(const std::string& dir) {
    std::error_code ec;
    const fs::path root = fs::canonical(fs::path(dir), ec);
    if (ec) return fail(system_error_from(ec).context("cannot resolve Wan model directory " + dir));
    struct stat st {};
    // fs::canonical succeeds for files too, so the directory test is needed.
    if (stat_errno(root, st) || !S_ISDIR(st.st_mode))
        return fail("Wan model root is not a directory: " + shown(root));

    auto manifest_path = resolve_pack_file(root, "pack.json");
    if (!manifest_path) return fail(std::move(manifest_path.error()));
    auto text = read_manifest(*manifest_path);
    if (!text) return fail(std::move(text.error()).context("cannot read " + shown(*manifest_path)));
    auto manifest = read_wan_manifest(*text);
    if (!manifest) return fail(std::move(manifest.error()).context("invalid Wan manifest " + shown(*manifest_path)));

    std::map<std::string, const ManifestFile*> table;
    // Fills table with pointers into *manifest, which must stay in place until verification ends.
    if (Status s = check_manifest(*manifest, table); !s) return fail(std::move(s.error()));
    auto verified = verify_components(root, table);
    if (!verified) return fail(std::move(verified.error()));

    WanPack pack;
    pack.root = root;
    // If opening fails after verification, the partly filled pack is discarded.
    if (Status s = open_components(pack, *verified); !s) return fail(std::move(s.error()));
    // The manifest is moved last, after the table's pointers into it are no longer used.
    pack.manifest = std::move(*manifest);
    return pack;
}

std::string wan_pack_summary(const WanPack& pack) {
    const WanManifest& m = pack.manifest;
    const WanProfile& p = m.profile;
    std::string out;
    out += "Velmor Wan pack : " + shown(pack.root) + "\n";
    out += "package id      : " + m.id + "\n";
    out += "reference commit: " + m.backend_commit + "\n";
    // The tensor counts come from the parsed files. The byte count comes from the manifest, which
    // check_manifest made equal to the sum of the component sizes.
    out += "DiT tensors     : " + std::to_string(pack.dit_gguf.tensors.size()) + "\n";
    out += "UMT5 tensors    : " + std::to_string(pack.umt5_gguf.tensors.size()) + "\n";
    out += "VAE tensors     : " + std::to_string(pack.vae.tensors.size()) + "\n";
    out += "weight bytes    : " + std::to_string(m.total_bytes) + "\n";
    out += "profile         : " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", " +
           std::to_string(p.fps) + " fps, " + std::to_string(p.minimum_frames) + "..=" +
           std::to_string(p.maximum_frames) + " frames\n";
    // This line is printed unconditionally; the function does not recheck any digest.
    out += "integrity       : SHA-256 passed\n";
    out += "execution       : Velmor-owned UMT5 / Wan DiT / Wan VAE\n";
    return out;
}

void print_wan_pack_summary(const WanPack& pack) {
    const std::string text = wan_pack_summary(pack);
    // The write's result is not checked. The flush pushes the text out before returning.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velmor
