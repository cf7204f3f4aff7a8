/*
 * Keeps one process-wide forced variant in an atomic that starts at Auto. active_kernel_variant
 * returns the forced value, or resolves Auto through a processor probe that runs once.
 * ScopedKernelVariant saves the forced value, stores its own and restores the saved one when
 * destroyed, so nested scopes must end in reverse order.
 */
#include "tensor/kernel_variant.h"

#include <atomic>

#include "core/error.h"

namespace velmor {

namespace {
std::atomic<int> g_forced{static_cast<int>(KernelVariant::Auto)};
}  // namespace

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        // All three features must be present. The result sits in a function-local static, so the
        // probe runs on the first call only.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
               __builtin_cpu_supports("f16c");
    }();
    return has;
}

KernelVariant active_kernel_variant() {
    const auto forced = static_cast<KernelVariant>(g_forced.load(std::memory_order_relaxed));
    if (forced != KernelVariant::Auto) return forced;
    return cpu_has_avx2() ? KernelVariant::Avx2 : KernelVariant::Scalar;
}

bool vector_kernels_active() { return active_kernel_variant() == KernelVariant::Avx2; }

std::vector<KernelVariant> available_kernel_variants() {
    if (cpu_has_avx2()) return {KernelVariant::Scalar, KernelVariant::Avx2};
    return {KernelVariant::Scalar};
}

ScopedKernelVariant::ScopedKernelVariant(KernelVariant v)
    : previous_(static_cast<KernelVariant>(g_forced.load())) {
    // Only Avx2 is checked: forcing Scalar or Auto never stops.
    if (v == KernelVariant::Avx2 && !cpu_has_avx2())
        fatal("the AVX2 kernels need a processor with AVX2, FMA and F16C");
    g_forced.store(static_cast<int>(v));
}

ScopedKernelVariant::~ScopedKernelVariant() { g_forced.store(static_cast<int>(previous_)); }

}  // namespace velmor
