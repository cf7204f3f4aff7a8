#pragma once
// Fixtures for the device-module tests: device buffers through the host
// layer, the i-quant tables uploaded once, and the scalar forms of the two
// device reductions (the warp's shuffle tree and the block's slot tree), so a
// reference can repeat a kernel's order of operations exactly.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <random>
#include <vector>

#include "device_compat.h"
#include "host_layer.h"
#include "kernels.h"
#include "tensor/dequant.h"

namespace velmor::ktest {

// A device allocation freed on scope exit.
class DeviceBuffer {
public:
    explicit DeviceBuffer(std::size_t bytes) : ptr_(cuda_malloc(bytes)), bytes_(bytes) {
        if (bytes != 0 && ptr_ == nullptr) ADD_FAILURE() << "device allocation of " << bytes << " bytes failed";
    }
    template <class T>
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size() * sizeof(T)) {
        upload(host);
    }
    ~DeviceBuffer() {
        if (ptr_) cuda_free(ptr_);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    template <class T>
    void upload(const std::vector<T>& host) {
        ASSERT_LE(host.size() * sizeof(T), bytes_);
        ASSERT_EQ(cuda_memcpy_h2d(ptr_, host.data(), host.size() * sizeof(T)), 0);
    }
    template <class T>
    std::vector<T> download(std::size_t count) const {
        std::vector<T> out(count);
        EXPECT_EQ(cuda_memcpy_d2h(out.data(), ptr_, count * sizeof(T)), 0);
        return out;
    }
    std::vector<float> floats(std::size_t count) const { return download<float>(count); }

    void* get() const { return ptr_; }
    float* f() const { return static_cast<float*>(ptr_); }
    std::uint8_t* b() const { return static_cast<std::uint8_t*>(ptr_); }
    std::uint16_t* h() const { return static_cast<std::uint16_t*>(ptr_); }

private:
    void* ptr_;
    std::size_t bytes_;
};

// Uploads the processor's copies of the five i-quant tables.
inline void upload_iq_tables_now() {
    iq2_grid_init();
    EXPECT_EQ(cuda_upload_iq2xxs_grid(iq2_grid(ggml::IQ2_XXS).data()), 0);
    EXPECT_EQ(cuda_upload_iq2xs_grid(iq2_grid(ggml::IQ2_XS).data()), 0);
    EXPECT_EQ(cuda_upload_iq2s_grid(iq2_grid(ggml::IQ2_S).data()), 0);
    EXPECT_EQ(cuda_upload_iq3s_grid(iq3s_grid().data()), 0);
    EXPECT_EQ(cuda_upload_ksigns(ksigns_iq2xs().data()), 0);
}

// The same, once per process.
inline void upload_iq_tables() {
    static const bool done = [] {
        upload_iq_tables_now();
        return true;
    }();
    (void)done;
}

// The warp sum: five shuffle-down steps (16, 8, 4, 2, 1); lane 0's total.
inline float warp_sum(std::array<float, 32> lanes) {
    for (int offset = 16; offset > 0; offset >>= 1)
        for (int i = 0; i < offset; ++i) lanes[i] = lanes[i] + lanes[i + offset];
    return lanes[0];
}

// The block's slot tree over `slots` (a power of two); combine(lower, upper).
inline float block_tree(std::vector<float> slots, const std::function<float(float, float)>& combine) {
    for (std::size_t s = slots.size() / 2; s > 0; s >>= 1)
        for (std::size_t t = 0; t < s; ++t) slots[t] = combine(slots[t], slots[t + s]);
    return slots[0];
}

inline float block_sum(const std::vector<float>& slots) {
    return block_tree(slots, [](float a, float b) { return a + b; });
}

inline float block_max(const std::vector<float>& slots) {
    return block_tree(slots, [](float a, float b) { return b > a ? b : a; });
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

inline std::string hex_bits(float f) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", bits(f));
    return text;
}

inline ::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes differ: " << got.size() << " vs " << want.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (bits(got[i]) != bits(want[i]))
            return ::testing::AssertionFailure() << "first difference at " << i << ": " << got[i] << " ("
                                                 << hex_bits(got[i]) << ") vs " << want[i] << " ("
                                                 << hex_bits(want[i]) << ")";
    return ::testing::AssertionSuccess();
}

inline std::vector<float> random_floats(std::size_t n, std::mt19937& rng, float lo = -2.0f, float hi = 2.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Fresh device memory is poisoned; the launch refusal left by one test must
// not leak into the next.
inline void clear_refusal() { (void)cuda_take_launch_refusal(); }

}  // namespace velmor::ktest
