/*
 * Turns pack.json text into a WanManifest through the JSON reader's struct and sequence callbacks.
 * Each key maps to a lambda that reads its value straight into the target record. The nested
 * records, the file list and the profile, are read by helpers that register their fields the same
 * way. Errors are cut down to their position text before being returned; judging the values is
 * left to the caller.
 */
#include "video/wan_manifest.h"

#include "core/json.h"

namespace velmor {

namespace {

void read_profile(JsonReader& r, WanProfile& p) {
    // Builds a field reader bound to one profile member. The returned lambda captures that member
    // by reference, so p must outlive the read_struct call.
    const auto usize = [](std::uint64_t& field) {
        return [&field](JsonReader& rr) { field = rr.read_usize("usize"); };
    };
    // The entries are listed in the declared field order, which is also the order the array form
    // of a record follows.
    r.read_struct("WanProfile", {
                                    {"width", true, usize(p.width)},
                                    {"height", true, usize(p.height)},
                                    {"fps", true, usize(p.fps)},
                                    {"minimumFrames", true, usize(p.minimum_frames)},
                                    {"maximumFrames", true, usize(p.maximum_frames)},
                                });
}

void read_file_entry(JsonReader& r, ManifestFile& f) {
    r.read_struct("ManifestFile", {
                                      {"path", true, [&](JsonReader& rr) { f.path = rr.read_string("a string"); }},
                                      {"bytes", true, [&](JsonReader& rr) { f.bytes = rr.read_u64("u64"); }},
                                      {"sha256", true, [&](JsonReader& rr) { f.sha256 = rr.read_string("a string"); }},
                                  });
}

}  // namespace

Result<WanManifest> read_wan_manifest(std::string_view text) {
    WanManifest m;
    auto read = json_read(text, [&](JsonReader& r) {
        r.read_struct("WanManifest",
                      {
                          {"id", true, [&](JsonReader& rr) { m.id = rr.read_string("a string"); }},
                          {"backendCommit", true,
                           [&](JsonReader& rr) { m.backend_commit = rr.read_string("a string"); }},
                          {"files", true,
                           [&](JsonReader& rr) {
                               // A second "files" key is refused before its value is read, so
                               // entries never accumulate across two lists.
                               rr.read_seq("a sequence", [&](JsonReader& e, std::size_t) {
                                   // emplace_back appends an empty record and fills it in place.
                                   // If an entry fails partway, the half-filled record stays in
                                   // m.files, but the whole read then returns an error and m is
                                   // discarded.
                                   read_file_entry(e, m.files.emplace_back());
                               });
                           }},
                          {"totalBytes", true, [&](JsonReader& rr) { m.total_bytes = rr.read_u64("u64"); }},
                          {"profile", true, [&](JsonReader& rr) { read_profile(rr, m.profile); }},
                      });
    });
    if (!read) {
        // The manifest's messages carry the position only, never a value path.
        JsonError e = read.error();
        e.path.clear();
        return fail(e.text());
    }
    return m;
}

// Used in the incompatible-profile message during pack verification, so the text shows the
// struct's snake_case field names rather than the camelCase JSON keys.
std::string wan_profile_text(const WanProfile& p) {
    return "WanProfile { width: " + std::to_string(p.width) + ", height: " + std::to_string(p.height) +
           ", fps: " + std::to_string(p.fps) + ", minimum_frames: " + std::to_string(p.minimum_frames) +
           ", maximum_frames: " + std::to_string(p.maximum_frames) + " }";
}

}  // namespace velmor
