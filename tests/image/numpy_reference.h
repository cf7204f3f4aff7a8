#pragma once
// Runs cases through reference_sd.py (float64) and hands back its results.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tensor/tensor.h"

namespace velmor::test {

struct RefCase {
    std::string name, op, file, prefix;
    std::string params_json = "{}";
    std::vector<std::pair<std::string, const Tensor*>> inputs;
};

// Writes the inputs and cases.json into dir, runs the script and returns each
// case's result by name. A failing script fails the calling test.
std::map<std::string, std::vector<double>> run_numpy_reference(const std::filesystem::path& dir,
                                                               const std::vector<RefCase>& cases);

// max |ours - ref| / max |ref| (1e-12 floor); infinite for a size mismatch or
// a non-finite value of ours.
double relative_error(const std::vector<float>& ours, const std::vector<double>& ref);

}  // namespace velmor::test
