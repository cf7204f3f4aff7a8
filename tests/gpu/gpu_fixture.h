#pragma once
// Shared set-up of the GPU-build tests: tiny models placed on the emulated
// device, the processor engine's logits for the same tokens, and the
// closeness measure of the two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/cuda_emu.h"
#include "forward_fixture.h"
#include "gpu/forward_gpu.h"
#include "host_layer.h"
#include "gpu/gpu_model.h"
#include "llm/forward_cpu.h"
#include "llm/kv_cache.h"

namespace velmor::test {

inline std::shared_ptr<GpuModel> place_on_device(const LoadedModel& m) {
    return load_gpu_model(m.w, m.hp, *m.file);
}

inline std::vector<float> gpu_logits(GpuModel& g, const LoadedModel& m, std::uint64_t token, std::uint64_t pos,
                                     bool want = true) {
    return gpu_forward_token(g.state, token, pos, want, m.hp, m.w, *m.file, g.weights);
}

// The GPU and processor passes sum every dot product in different orders (the
// device: 32 lane partial sums with fused multiply-adds, then a five-step
// shuffle tree; the processor: one accumulator in index order) and normalise
// with (r*x)*w against x/rms*w. For n <= 256 terms each order lies within
// about n * 2^-24 (1.5e-5) of the exact sum, relative to the sum of the terms'
// magnitudes; on these random models that sum stays within a few times the
// largest logit, and the norms and softmaxes of at most three blocks do not
// amplify relative error. 1e-4 of the largest logit therefore holds with room
// (the variants below measure 4e-7 to 3e-6), while any structural fault (a
// wrong head group, bias, rotation, window or expert) moves logits by per
// cents or more.
inline constexpr double kRelBound = 1e-4;

inline double relative_gap(const std::vector<float>& gpu, const std::vector<float>& cpu) {
    const Diff d = compare(gpu, cpu);
    return d.max_abs / std::max(d.max_ref, 1e-6);
}

inline std::uint64_t greedy(const std::vector<float>& logits) {
    std::uint64_t best = 0;
    for (std::uint64_t i = 1; i < logits.size(); ++i)
        if (logits[i] >= logits[best]) best = i;
    return best;
}

// Live device allocations are back where they were when the object was made.
class DeviceLeakCheck {
public:
    DeviceLeakCheck() : before_(velmor_emu::live_allocations()) {}
    std::size_t before() const { return before_; }
    std::size_t added() const { return velmor_emu::live_allocations() - before_; }

private:
    std::size_t before_;
};

}  // namespace velmor::test
