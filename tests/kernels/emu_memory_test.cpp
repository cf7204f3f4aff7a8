// Device memory of the emulation: poison, capacity, allocation failures and
// the fault injector, copies checked against the live allocations, symbol
// copies, and the process-wide settings taken from the environment.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu_test_util.h"
#include "support/process.h"

namespace velmor::emutest {
namespace {

constexpr std::size_t kKiB = 1024;

// Covers single, odd and large (1 Mi) element counts, and all of them must read back as NaN before
// anything is written.
TEST_F(EmuTest, FreshDeviceMemoryIsPoisonedWithNaN) {
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{1} << 20}) {
        DeviceBuffer<float> d(n);
        const std::vector<float> host = d.read();
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(std::isnan(host[i])) << n << " " << i;
    }
    DeviceBuffer<std::uint8_t> bytes(77);
    // The poison is all-one bytes, which read as a float form a NaN.
    for (std::uint8_t b : bytes.read()) EXPECT_EQ(b, 0xFF);
}

__global__ void copy_first(const float* in, float* out, int n) {
    const int i = static_cast<int>(threadIdx.x);
    if (i < n) out[i] = in[i];
}

TEST_F(EmuTest, AKernelThatReadsPastWhatWasWrittenSeesNaN) {
    DeviceBuffer<float> in(64);
    // Only the first 32 floats (32 * 4 bytes) are written, so the rest keep the poison.
    ASSERT_EQ(cudaMemcpy(in.get(), std::vector<float>(32, 1.0f).data(), 32 * 4, cudaMemcpyHostToDevice), cudaSuccess);
    DeviceBuffer<float> out(64);
    VELMOR_LAUNCH(copy_first, 1, 64, 0)(in.get(), out.get(), 64);
    const std::vector<float> got = out.read();
    EXPECT_EQ(got[31], 1.0f);
    // The kernel copies all 64 elements, so element 32 carries the poison through to the output.
    EXPECT_TRUE(std::isnan(got[32]));
}

TEST_F(EmuTest, ZeroBytesAndNullArguments) {
    // The pointer starts non-null so that the test can see a zero-byte allocation set it to null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    std::size_t free_bytes = 0;
    // A null total pointer is refused even when the free pointer is valid.
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, nullptr), cudaErrorInvalidValue);
    // The refusal is also recorded as the last error.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(EmuTest, CapacityLimitsAllocationsAndMemGetInfoAccountsInWholeSteps) {
    // The capacity is set to 1 MiB, so free and total both start at that value.
    velmor_emu::set_device_bytes(1024 * kKiB);
    std::size_t free_bytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_EQ(total, 1024 * kKiB);
    EXPECT_EQ(free_bytes, 1024 * kKiB);

    const std::size_t allocations = velmor_emu::live_allocations();
    const std::size_t bytes = velmor_emu::live_bytes();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 512 * kKiB), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 1), cudaSuccess);  // one 256-byte step
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    // 1 MiB less 512 KiB less one 256-byte step leaves 512 KiB - 256.
    EXPECT_EQ(free_bytes, 512 * kKiB - 256);
    EXPECT_EQ(velmor_emu::live_allocations(), allocations + 2);
    // Live bytes count what was asked for, 1 byte, not the rounded step.
    EXPECT_EQ(velmor_emu::live_bytes(), bytes + 512 * kKiB + 1);

    void* c = nullptr;
    EXPECT_EQ(cudaMalloc(&c, 512 * kKiB), cudaErrorMemoryAllocation);  // 256 bytes short
    EXPECT_EQ(c, nullptr);
    // The failed allocation is recorded as the last error, and taking it clears it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&c, 512 * kKiB - 256), cudaSuccess);  // exactly what is left
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_EQ(free_bytes, 0u);

    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaFree(c), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    // Freeing all three gives back the whole capacity, and the live counters return to their
    // starting values.
    EXPECT_EQ(free_bytes, total);
    EXPECT_EQ(velmor_emu::live_allocations(), allocations);
    EXPECT_EQ(velmor_emu::live_bytes(), bytes);

    void* huge = nullptr;
    // A request of SIZE_MAX fails as out of memory.
    EXPECT_EQ(cudaMalloc(&huge, SIZE_MAX), cudaErrorMemoryAllocation);
}

TEST_F(EmuTest, FaultInjectorFailsTheNthAllocationOrLargeOnes) {
    void* p[4] = {};
    // Allocations are counted from here: the first succeeds, the second fails, and later ones
    // succeed again.
    velmor_emu::fail_nth_allocation(2);
    EXPECT_EQ(cudaMalloc(&p[0], 64), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 64), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[1], 64), cudaSuccess);  // only the second one
    velmor_emu::clear_fault_injection();

    // While this is set, requests of 1000 bytes or more fail, and 999 passes.
    velmor_emu::fail_allocations_from(1000);
    EXPECT_EQ(cudaMalloc(&p[2], 999), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[3], 1000), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[3], 5000), cudaErrorMemoryAllocation);
    velmor_emu::clear_fault_injection();
    // After clearing, the same 5000-byte request succeeds.
    EXPECT_EQ(cudaMalloc(&p[3], 5000), cudaSuccess);
    // All four pointers hold live allocations by now, so each free succeeds.
    for (void* q : p) EXPECT_EQ(cudaFree(q), cudaSuccess);
}

TEST_F(EmuTest, CopiesAreCheckedAgainstTheLiveAllocations) {
    std::vector<std::uint8_t> host(300, 7);
    std::uint8_t* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
    std::uint8_t* other = nullptr;
    ASSERT_EQ(cudaMalloc(&other, 256), cudaSuccess);
    struct Case {
        const char* name;
        void* dst;
        const void* src;
        std::size_t count;
        cudaMemcpyKind kind;
        cudaError_t expect;
    };
    // A copy must lie inside one live allocation. 200 + 56 ends exactly at 256, while 200 + 57,
    // 257 bytes from the start, and 256 bytes from d + 1 each run past it. A host pointer used as
    // the device side matches no allocation.
    const Case cases[] = {
        {"whole allocation", d, host.data(), 256, cudaMemcpyHostToDevice, cudaSuccess},
        {"tail exactly", d + 200, host.data(), 56, cudaMemcpyHostToDevice, cudaSuccess},
        {"one past the end", d + 200, host.data(), 57, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"larger than the allocation", d, host.data(), 257, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"host pointer as device", host.data(), host.data() + 100, 10, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"read past the end", host.data(), d + 1, 256, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"device to device", other, d, 256, cudaMemcpyDeviceToDevice, cudaSuccess},
        {"default kind", host.data(), d, 16, cudaMemcpyDefault, cudaSuccess},
        {"bad kind", d, host.data(), 16, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
        {"zero bytes", d, host.data(), 0, cudaMemcpyHostToDevice, cudaSuccess},
    };
    // The last error is taken after each case so that a failure cannot carry into the next one.
    for (const Case& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.count, c.kind), c.expect) << c.name;
        (void)cudaGetLastError();
    }
    // 128 + 128 ends exactly at the allocation's end, and one more byte is refused.
    EXPECT_EQ(cudaMemset(d + 128, 0, 128), cudaSuccess);
    EXPECT_EQ(cudaMemset(d + 128, 0, 129), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidValue);  // not the start of an allocation
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue);  // twice
    // Once freed, the pointer no longer matches a live allocation in either direction.
    EXPECT_EQ(cudaMemcpy(d, host.data(), 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);  // freed
    EXPECT_EQ(cudaMemcpy(host.data(), d, 1, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(other), cudaSuccess);
}

// The test fills this device table from the host, while the constant table carries initial values.
// The kernel below reads both.
__device__ std::uint32_t test_table[8];
__constant__ float test_constants[4] = {1.5f, -2.0f, 0.25f, 8.0f};

__global__ void read_tables(float* out) {
    const unsigned t = threadIdx.x;
    // Thread t multiplies table entry t by constant t % 4.
    out[t] = static_cast<float>(test_table[t]) * test_constants[t % 4];
}

TEST_F(EmuTest, SymbolCopiesFillTablesThatKernelsRead) {
    const std::uint32_t table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(cudaMemcpyToSymbol(test_table, table, sizeof table), cudaSuccess);
    const std::uint32_t tail[2] = {70, 80};
    // The offset copy replaces entries 6 and 7 with 70 and 80.
    ASSERT_EQ(cudaMemcpyToSymbol(test_table, tail, sizeof tail, 6 * sizeof(std::uint32_t)), cudaSuccess);
    DeviceBuffer<float> out(8);
    VELMOR_LAUNCH(read_tables, 1, 8, 0)(out.get());
    // For example, entry 6 gives 70 * 0.25 = 17.5 and entry 7 gives 80 * 8 = 640.
    const std::vector<float> expect = {1.5f, -4.0f, 0.75f, 32.0f, 7.5f, -12.0f, 17.5f, 640.0f};
    EXPECT_EQ(out.read(), expect);

    std::uint32_t back[8] = {};
    ASSERT_EQ(cudaMemcpyFromSymbol(back, test_table, sizeof back), cudaSuccess);
    // Reading back sees the offset copy's last value.
    EXPECT_EQ(back[7], 80u);
    // This copies 33 bytes into a 32-byte symbol. The next line copies 8 bytes at offset 28, which
    // reaches 36.
    EXPECT_EQ(cudaMemcpyToSymbol(test_table, table, sizeof table + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(test_table, table, 8, 28), cudaErrorInvalidValue);
    // A copy to a symbol refuses a device-to-host direction. With device-to-device, the host table
    // as source is refused as an invalid value.
    EXPECT_EQ(cudaMemcpyToSymbol(test_table, table, 4, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpyToSymbol(test_table, table, 4, 0, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
}

TEST_F(EmuTest, WithoutADeviceEveryDeviceCallFails) {
    // Marks the device absent, after which allocation, queries, synchronisation and symbol copies
    // each fail with no device.
    velmor_emu::set_device_absent(true);
    void* p = nullptr;
    std::size_t free_bytes = 0, total = 0;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaErrorNoDevice);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorNoDevice);
    const std::uint32_t table[8] = {};
    EXPECT_EQ(cudaMemcpyToSymbol(test_table, table, sizeof table), cudaErrorNoDevice);
    // The last of these failures stays as the last error.
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNoDevice), "no CUDA-capable device is detected");
}

TEST_F(EmuTest, ErrorTextsAreTheRuntimes) {
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
    // Besides the texts, the enum values are fixed numbers, such as the 100 that the device
    // probe's fatal line prints as the CUDA error.
    EXPECT_EQ(static_cast<int>(cudaErrorInvalidValue), 1);
    EXPECT_EQ(static_cast<int>(cudaErrorMemoryAllocation), 2);
    EXPECT_EQ(static_cast<int>(cudaErrorInvalidConfiguration), 9);
    EXPECT_EQ(static_cast<int>(cudaErrorNoDevice), 100);
    EXPECT_EQ(static_cast<int>(cudaErrorLaunchFailure), 719);
}

// ---- settings from the environment, read once per process -------------------
// The disabled checks below run in a child process of this test program,
// started with the environment they need.

TEST(EmuEnvironmentChild, DISABLED_Capacity) {
    // The guard skips the test unless the parent set the variable, so a run with disabled tests
    // enabled does nothing here on its own.
    if (std::getenv("VELMOR_EMU_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child process";
    // 4096 is the value the parent put in VELMOR_EMU_DEVICE_BYTES.
    EXPECT_EQ(velmor_emu::device_bytes(), 4096u);
    void* a = nullptr;
    void* b = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 10), cudaSuccess);      // the first allocation
    // The parent set the second allocation to fail, whatever its size.
    EXPECT_EQ(cudaMalloc(&b, 10), cudaErrorMemoryAllocation);  // the second fails
    // Requests of 2000 bytes or more fail under the byte threshold the parent set.
    EXPECT_EQ(cudaMalloc(&b, 2000), cudaErrorMemoryAllocation);  // at least 2000 bytes
    // This is one byte past the 4096-byte capacity.
    EXPECT_EQ(cudaMalloc(&b, 4097), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
}

TEST(EmuEnvironmentChild, DISABLED_BadNumber) {
    if (std::getenv("VELMOR_EMU_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child process";
    // "12 MB" is not a decimal number, so the setting is not taken and the capacity stays at 8
    // GiB.
    EXPECT_EQ(velmor_emu::device_bytes(), std::size_t{8} << 30);
}

TEST(EmuEnvironment, CapacityAndFaultInjectionComeFromTheEnvironment) {
    test::RunOptions options;
    options.env["VELMOR_EMU_TEST_CHILD"] = "1";
    options.env["VELMOR_EMU_DEVICE_BYTES"] = "4096";
    options.env["VELMOR_EMU_FAIL_ALLOC_NTH"] = "2";
    options.env["VELMOR_EMU_FAIL_ALLOC_BYTES"] = "2000";
    // The child is this same test program, found through /proc/self/exe.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    test::RunResult r = test::run_program(
        self, {"--gtest_also_run_disabled_tests", "--gtest_filter=EmuEnvironmentChild.DISABLED_Capacity"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The child must report one passed test, not a skip, which shows that the filter matched and
    // the environment reached it.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;

    // The other variables stay set, and only the capacity changes, to text that is not a number.
    options.env["VELMOR_EMU_DEVICE_BYTES"] = "12 MB";
    r = test::run_program(
        self, {"--gtest_also_run_disabled_tests", "--gtest_filter=EmuEnvironmentChild.DISABLED_BadNumber"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The rejected value is reported on stderr.
    EXPECT_NE(r.err.find("VELMOR_EMU_DEVICE_BYTES must be a decimal number"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmor::emutest
