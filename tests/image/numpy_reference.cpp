/*
 * Writes each case's input tensors as raw f32 files plus a cases.json that describes every case
 * and gives each input's shape. It then runs reference_sd.py on the directory and reads back one
 * raw f64 result file per case, keyed by case name. relative_error scores a float result against
 * such a reference. The script reads the inputs that run_numpy_reference writes, so the file names
 * used here ("<name>.<key>.f32", "<name>.out.f64", "cases.json") must match what the script
 * expects.
 */
#include "numpy_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "sd_fixture.h"
#include "support/process.h"

namespace velmor::test {

namespace {

std::string shape_json(const Shape& s) {
    std::string out = "[";
    // The comma goes before every element except the first, so shape {1, 3, 2} becomes "[1,3,2]"
    // and an empty shape becomes "[]".
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? "," : "") + std::to_string(s[i]);
    return out + "]";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::map<std::string, std::vector<double>> run_numpy_reference(const std::filesystem::path& dir,
                                                               const std::vector<RefCase>& cases) {
    std::string json = "[";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RefCase& c = cases[i];
        // params_json goes into the text unquoted, so it must already be a JSON value; the default
        // "{}" keeps the document well formed.
        json += std::string(i ? "," : "") + "{\"name\":" + quoted(c.name) + ",\"op\":" + quoted(c.op) +
                ",\"file\":" + quoted(c.file) + ",\"prefix\":" + quoted(c.prefix) + ",\"params\":" + c.params_json +
                ",\"inputs\":{";
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            const auto& [key, t] = c.inputs[k];
            // Only each input's shape enters the JSON; its data goes to a separate
            // "<name>.<key>.f32" file in the same directory.
            json += std::string(k ? "," : "") + quoted(key) + ":" + shape_json(t->shape);
            write_f32_file(dir / (c.name + "." + key + ".f32"), t->data);
        }
        json += "}}";
    }
    json += "]";
    // cases.json is written after every input file, so all inputs are on disk before the script
    // starts.
    write_file(dir / "cases.json", json);
    RunOptions options;
    options.timeout_seconds = 600;
    const RunResult r = run_python({(source_dir() / "tests/image/reference_sd.py").string(), dir.string()}, options);
    // EXPECT rather than ASSERT: a failing script records the failure, and the function still goes
    // on to read the result files.
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<double>> out;
    for (const RefCase& c : cases) {
        const std::string bytes = read_file(dir / (c.name + ".out.f64"));
        // The count rounds down to whole doubles, so a 20-byte file yields 2 values and its last 4
        // bytes are dropped.
        std::vector<double> v(bytes.size() / sizeof(double));
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
        out[c.name] = std::move(v);
    }
    return out;
}

double relative_error(const std::vector<float>& ours, const std::vector<double>& ref) {
    if (ours.size() != ref.size()) return INFINITY;
    // The 1e-12 floor keeps an all-zero reference from dividing by zero: a maximum difference of
    // 3e-13 against zeros gives 0.3.
    double diff = 0.0, scale = 1e-12;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (!std::isfinite(ours[i])) return INFINITY;
        diff = std::max(diff, std::fabs(static_cast<double>(ours[i]) - ref[i]));
        scale = std::max(scale, std::fabs(ref[i]));
    }
    // Worked example: ours {1.0, 2.5} against ref {1.0, 2.0} gives diff 0.5 and scale 2.0, so the
    // result is 0.25.
    return diff / scale;
}

}  // namespace velmor::test
