#pragma once
// Helpers for the tests of the CUDA emulation: a fixture that leaves the
// emulated device as it found it, and small typed device buffers.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "device_compat.h"

namespace velmor::emutest {

// Every test starts and ends with a clean device: no sticky fault, no fault
// injection, the default capacity, a device present, no pending error.
class EmuTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        velmor_emu::clear_sticky_error();
        velmor_emu::clear_fault_injection();
        velmor_emu::set_device_absent(false);
        velmor_emu::set_device_bytes(std::size_t{8} << 30);
        (void)cudaGetLastError();
    }
};

// A device buffer of n elements, freed with the object.
template <class T>
class DeviceBuffer {
public:
    explicit DeviceBuffer(std::size_t n) : n_(n) {
        EXPECT_EQ(cudaMalloc(&p_, n * sizeof(T)), cudaSuccess);
    }
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) {
        EXPECT_EQ(cudaMemcpy(p_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceBuffer() {
        if (p_ != nullptr) cudaFree(p_);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T* get() const { return p_; }
    std::vector<T> read() const {
        std::vector<T> host(n_);
        EXPECT_EQ(cudaMemcpy(host.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

private:
    T* p_ = nullptr;
    std::size_t n_;
};

}  // namespace velmor::emutest
