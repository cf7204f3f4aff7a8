#pragma once
// The set-up the image front-end tests share: one pack for a whole test suite
// (writing it costs a moment, reading it nothing), every weight reading as
// zero except the VAE's last bias, which shifts the red channel up and the
// blue one down so that a decoded image is one known colour; and runs of the
// built binary on that pack, from the pack's parent directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/image_pack_writer.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor::test {

// Mode names the pack (pack_spec(), vae_file), the front-end's flag and how
// long one run may take (timeout_seconds).
template <class Mode>
class ImageModeSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ImagePackSpec spec = Mode::pack_spec();
        const std::vector<float> rgb_bias{0.5f, 0.0f, -0.5f};
        spec.weights_of(Mode::vae_file).at("decoder.conv_out.bias").data = st_f16(rgb_bias);
        write_image_pack(root(), spec);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::filesystem::path root() { return dir_->path() / "pack"; }
    static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }
    static RunResult run(std::vector<std::string> extra, std::optional<std::uint64_t> address_space = std::nullopt) {
        std::vector<std::string> args{Mode::flag, root().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions options;
        options.cwd = dir_->path();
        options.timeout_seconds = Mode::timeout_seconds;
        options.address_space_limit = address_space;
        return run_velmor(args, options);
    }
    // As run, with the address space capped at the pack's size (its weight
    // files are mapped whole) plus `headroom` bytes.
    static RunResult run_with_headroom(std::vector<std::string> extra, std::uint64_t headroom) {
        std::uint64_t mapped = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root()))
            if (entry.is_regular_file()) mapped += entry.file_size();
        return run(std::move(extra), mapped + headroom);
    }
    static inline TempDir* dir_ = nullptr;
};

// The lines of text that start with head, in order.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& head) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind(head, 0) == 0) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

}  // namespace velmor::test
