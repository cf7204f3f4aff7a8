/*
 * Builds test-side helpers around the pack writer's tensor lists. The spec functions run the
 * writer's tensor builders into a scratch PackTensor list and keep only each name and shape.
 * write_random_f16 turns such specs into a SafeTensors file of seeded F16 values. The rest are
 * small utilities: seeded or constant tensors, opening a written file under a test expectation,
 * hex dumps of float bits for exact comparison, running the Python schedule script and collecting
 * its output lines, and raw f32 files exchanged with a numpy reference. Each random helper builds
 * its own generator from its seed, so equal seeds give equal values.
 */
#include "sd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/image_pack_writer.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor::test {

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    // The size check comes first so the subtraction cannot wrap when the tail is longer than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Appends after whatever out already holds, keeping the list's order and only each tensor's name
// and shape.
void append(std::vector<WeightSpec>& out, const std::vector<PackTensor>& tensors) {
    for (const PackTensor& t : tensors) out.push_back({t.name, t.shape});
}

}  // namespace

std::vector<WeightSpec> specs_of(const std::vector<PackTensor>& tensors) {
    std::vector<WeightSpec> out;
    append(out, tensors);
    return out;
}

void add_resnet_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t in, std::uint64_t outc,
                      std::uint64_t temb) {
    std::vector<PackTensor> t;
    // The builder fills a scratch list, so out receives only the name and shape pairs.
    add_resnet_tensors(t, prefix, in, outc, temb);
    append(out, t);
}

void add_transformer_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c,
                           std::uint64_t context) {
    std::vector<PackTensor> t;
    add_transformer_tensors(t, prefix, c, 1, context, true);
    append(out, t);
}

void add_vae_attention_specs(std::vector<WeightSpec>& out, const std::string& prefix, std::uint64_t c) {
    std::vector<PackTensor> t;
    add_vae_attention_tensors(t, prefix, c);
    append(out, t);
}

std::vector<WeightSpec> unet_weight_specs(const UnetWidths& widths) { return specs_of(sd15_unet_tensors(widths)); }

std::vector<WeightSpec> vae_weight_specs(const VaeWidths& widths) {
    // Only the block widths reach the decoder tensor list.
    return specs_of(vae_decoder_tensors(widths.blocks));
}

void write_random_f16(const std::filesystem::path& path, const std::vector<WeightSpec>& specs, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<StTensor> tensors;
    for (const WeightSpec& s : specs) {
        std::uint64_t count = 1;
        for (auto d : s.shape) count *= d;
        std::vector<float> v(count);
        // A norm parameter is a one-dimensional tensor whose name contains "norm", e.g.
        // "norm1.weight" of shape {32} gets 1 + 0.1·N(0,1), while "norm1.bias" falls to the bias
        // branch and gets 0.05·N(0,1).
        const bool norm_param = s.name.find("norm") != std::string::npos && s.shape.size() == 1;
        if (norm_param && ends_with(s.name, ".weight")) {
            for (float& x : v) x = 1.0f + 0.1f * normal(rng);
        } else if (ends_with(s.name, ".bias")) {
            for (float& x : v) x = 0.05f * normal(rng);
        } else {
            // Fan-in is every dimension but the first, e.g. a conv weight {320, 4, 3, 3} has count
            // 11520, fan-in 36 and scale 1/6.
            const std::uint64_t fan_in = count / s.shape[0];
            const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
            for (float& x : v) x = scale * normal(rng);
        }
        // All values come from one generator in spec order, so reordering or adding specs changes
        // every value that follows.
        tensors.push_back({s.name, "F16", s.shape, st_f16(v)});
    }
    st_write(path, st_file(tensors));
}

Tensor random_input(const Shape& shape, std::uint64_t seed, float scale) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::uint64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = u(rng);
    return *Tensor::create(shape, std::move(v));
}

SafeTensorsFile open_file(const std::filesystem::path& path) {
    auto f = open_safetensors(path.string());
    // gtest evaluates the streamed message only on failure, so error() is read only when the open
    // failed.
    EXPECT_TRUE(f.has_value()) << f.error().long_form();
    return std::move(*f);
}

std::string error_of(const Result<Tensor>& r) { return r ? std::string("(no error)") : r.error().long_form(); }

Tensor filled(const Shape& shape, float v) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    return *Tensor::create(shape, std::vector<float>(n, v));
}

std::string hex_bits(const std::vector<float>& v) {
    std::string out;
    char buf[16];
    for (std::size_t i = 0; i < v.size(); ++i) {
        // bit_cast keeps the exact bits, so -0.0 and 0.0 differ, e.g. 1.0f prints as 3f800000; buf
        // fits the blank, eight digits and the terminator.
        std::snprintf(buf, sizeof buf, "%s%08x", i ? " " : "", std::bit_cast<std::uint32_t>(v[i]));
        out += buf;
    }
    return out;
}

std::vector<std::string> reference_schedule_lines(const std::vector<std::string>& args) {
    std::vector<std::string> full{(source_dir() / "tests/image/reference_schedule.py").string()};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = run_python(full);
    // A nonzero exit records a failure with the script's stderr, but whatever it printed is still
    // returned.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // Splits on newlines; a final newline does not add an empty last line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_f32_file(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream f(path, std::ios::binary);
    // Writes the floats' bytes in host order, with no header.
    f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

std::vector<float> read_f32_file(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    // Bytes past a multiple of four are dropped, e.g. a 10-byte file gives two floats.
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}


}  // namespace velmor::test
