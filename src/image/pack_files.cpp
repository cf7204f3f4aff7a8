/*
 * Provides the checks an image-pack contract is built from: locating the pack root, resolving each
 * required file to a canonical path inside it, parsing JSON files, and checking the headers of
 * opened weight files. Each check returns either nothing or an error that names the file or
 * tensor, often wrapped with context over the operating system's or reader's error. read_pack_json
 * and open_pack_weights chain the resolution step with a read. The report helpers build
 * fixed-width text lines, with padding counted in characters.
 */
#include "image/pack_files.h"

#include <algorithm>
#include <system_error>

#include "core/console.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/mapped_file.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

enum class Align { left, right };

// Padding counts characters, not bytes, as names may hold any UTF-8 text.
void append_padded(std::string& out, std::string_view text, std::size_t width, Align align = Align::left) {
    std::size_t chars = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes, counts
    // as one character.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    // No fill when the text already reaches the width, so longer texts push the later columns to
    // the right.
    const std::size_t fill = chars < width ? width - chars : 0;
    if (align == Align::right) out.append(fill, ' ');
    out += text;
    if (align == Align::left) out.append(fill, ' ');
}

std::string tree_text(const TensorTree& tree) {
    std::string out = "{";
    bool first = true;
    // The map yields segments in sorted order, so the same tree always prints the same way.
    for (const auto& [segment, count] : tree) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(segment) + ": " + std::to_string(count);
    }
    return out + "}";
}

}  // namespace

Result<fs::path> open_pack_root(const std::string& path) {
    std::error_code ec;
    // canonical resolves "..", "." and symbolic links and fails when the path does not exist.
    fs::path root = fs::canonical(fs::path(path), ec);
    if (ec) return fail(os_error(ec.value()).context("cannot resolve model directory " + path));
    // An error from is_directory makes it return false, so that case gets the same message.
    if (!fs::is_directory(root, ec)) return fail("model root is not a directory: " + root.string());
    return root;
}

Result<fs::path> resolve_model_file(const fs::path& root, std::string_view relative) {
    // With std::filesystem, an absolute `relative` replaces root in the join; the containment
    // check below then decides.
    const fs::path joined = root / fs::path(std::string(relative));
    std::error_code ec;
    fs::path file = fs::canonical(joined, ec);
    if (ec) return fail(os_error(ec.value()).context("required model file is missing: " + joined.string()));
    // The check runs on the canonical path, so "..", and links that lead out, have already been
    // resolved.
    if (!path_within(root, file)) return fail("model file escapes the pack directory: " + std::string(relative));
    if (!fs::is_regular_file(file, ec)) return fail("required model path is not a regular file: " + joined.string());
    return file;
}

Result<JsonValue> read_json_file(const fs::path& path) {
    auto map = MappedFile::open(path.string());
    if (!map) return fail(std::move(map.error().error).context("cannot read " + path.string()));
    const auto bytes = (*map)->bytes();
    // The view points into the mapping, which stays open for as long as parse_json runs.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto doc = parse_json(text);
    if (!doc) return fail(std::move(doc.error()).context("invalid JSON in " + path.string()));
    return std::move(*doc);
}

Status check_required_tensor(const SafeTensorMap& tensors, std::string_view name, Dtype dtype,
                             const std::vector<std::uint64_t>& shape) {
    const auto it = tensors.find(std::string(name));
    if (it == tensors.end()) return fail("required tensor is missing: " + std::string(name));
    const RawTensorInfo& t = it->second;
    // Dtype is checked before shape, so a tensor wrong in both reports only its dtype.
    if (t.dtype != dtype) {
        return fail("tensor " + std::string(name) + " is " + std::string(dtype_name(t.dtype)) + "; expected " +
                    std::string(dtype_name(dtype)));
    }
    if (t.shape != shape) {
        return fail("tensor " + std::string(name) + " has shape " + debug_list(t.shape) + "; expected " +
                    debug_list(shape));
    }
    return {};
}

Status require_all_f16(const SafeTensorMap& tensors, std::string_view label) {
    // The first offending tensor in iteration order is reported, and the rest go unchecked.
    for (const auto& [name, t] : tensors) {
        if (t.dtype != Dtype::F16) {
            return fail(std::string(label) + " tensor " + name + " is " + std::string(dtype_name(t.dtype)) +
                        "; the mobile pack requires F16");
        }
    }
    return {};
}

TensorTree tensor_tree(const SafeTensorMap& tensors) {
    TensorTree tree;
    for (const auto& entry : tensors) {
        const std::string& name = entry.first;
        // find returns npos when there is no dot, and substr then takes the whole name:
        // "unet.down.0.weight" counts under "unet", "logit_scale" under "logit_scale".
        ++tree[name.substr(0, name.find('.'))];
    }
    return tree;
}

Status check_tensor_tree(const SafeTensorMap& tensors, std::string_view label, const TensorTree& expected) {
    const TensorTree actual = tensor_tree(tensors);
    // Map equality also needs the same set of segments, so an extra or a missing segment fails as
    // well as a different count.
    if (actual == expected) return {};
    return fail(std::string(label) + " tensor tree is " + tree_text(actual) + "; expected " + tree_text(expected));
}

std::string component_tensor_lines(std::string_view component, const SafeTensorMap& tensors) {
    std::string out;
    for (const auto& [name, t] : tensors) {
        append_padded(out, component, 12);
        out += ' ';
        // Fixed widths line the columns up as long as no name exceeds them.
        append_padded(out, name, 88);
        out += ' ';
        out += dtype_name(t.dtype);
        out += ' ';
        out += debug_list(t.shape);
        out += '\n';
    }
    return out;
}

void list_component_tensors(std::string_view component, const SafeTensorMap& tensors) {
    write_stdout_flushed(component_tensor_lines(component, tensors));
}

Result<JsonValue> read_pack_json(const fs::path& root, std::string_view relative) {
    auto path = resolve_model_file(root, relative);
    if (!path) return std::unexpected(std::move(path.error()));
    return read_json_file(*path);
}

Result<SafeTensorsFile> open_pack_weights(const fs::path& root, std::string_view relative, const char* context) {
    auto path = resolve_model_file(root, relative);
    if (!path) return std::unexpected(std::move(path.error()));
    auto file = open_safetensors(path->string());
    // Only errors from opening the file get `context`; resolution errors are passed on unchanged.
    if (!file) return fail(std::move(file.error()).context(context));
    return file;
}

std::string pack_component_line(std::string_view label, const SafeTensorsFile& file) {
    std::string out(label);
    // Example: 12 tensors in width 4 become "  12", right-aligned.
    append_padded(out, std::to_string(file.tensors.size()), 4, Align::right);
    out += " tensors  ";
    append_padded(out, std::to_string(file.file_size()), 10, Align::right);
    return out + " bytes\n";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    // __builtin_add_overflow stores the wrapped sum and returns true on overflow, so UINT64_MAX -
    // 1 plus 5 gives UINT64_MAX.
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace velmor
