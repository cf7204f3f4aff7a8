#pragma once
// Which build of the processor kernels runs: the one instruction-set probe
// and the one switch for every vectorised kernel in tensor/ (the blocked
// multiply-add kernel, the quantised products and decoders, the attention
// scores, the SafeTensors linear). Every vector kernel has a scalar twin that
// gives the same bits and stays the test oracle; tests and benchmarks force a
// variant with ScopedKernelVariant to compare them.
#include <vector>

namespace velmor {

// Auto picks AVX2 when the processor has AVX2, FMA and F16C and the OS saves
// the 256-bit registers. Forcing Avx2 on a processor without it is a fatal
// stop.
enum class KernelVariant { Auto, Scalar, Avx2 };

// True when the processor (and OS) can run the AVX2 builds; probed once.
bool cpu_has_avx2();
// The variant the kernels use now (Auto resolved).
KernelVariant active_kernel_variant();
// active_kernel_variant() == KernelVariant::Avx2.
bool vector_kernels_active();
// The variants this processor can run, Scalar first (for tests that compare
// every build against the scalar one).
std::vector<KernelVariant> available_kernel_variants();

// Forces a variant for the object's lifetime, process-wide (tests run their
// comparisons one at a time).
class ScopedKernelVariant {
public:
    explicit ScopedKernelVariant(KernelVariant v);
    ~ScopedKernelVariant();
    ScopedKernelVariant(const ScopedKernelVariant&) = delete;
    ScopedKernelVariant& operator=(const ScopedKernelVariant&) = delete;

private:
    KernelVariant previous_;
};

}  // namespace velmor
