// Speed of the CUDA emulation (EMU build only): kernel launches per second for
// an empty and an element-wise kernel, emulated thread switches per second at
// barriers and warp shuffles, and one matrix-vector product through the host
// layer, on one pool thread and on all of them. Rates are per wall-clock second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/parallel.h"
#include "device_compat.h"
#include "host_layer.h"

namespace {

__global__ void empty_kernel(int) {}

__global__ void add_kernel(float* y, const float* x, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) y[i] = y[i] + x[i];
}

__global__ void barrier_loop(float* out, int rounds) {
    VELMOR_DYNAMIC_SHARED(float, sm);
    const unsigned t = threadIdx.x;
    float v = static_cast<float>(t);
    for (int r = 0; r < rounds; ++r) {
        sm[t] = v;
        __syncthreads();
        v = sm[(t + 1) % blockDim.x];
        __syncthreads();
    }
    out[t] = v;
}

__global__ void shuffle_loop(float* out, int rounds) {
    float v = static_cast<float>(threadIdx.x);
    for (int r = 0; r < rounds; ++r) v += __shfl_xor_sync(0xFFFFFFFFu, v, 1 + r % 16);
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

float* device_floats(std::size_t n) {
    float* p = nullptr;
    cudaMalloc(&p, n * sizeof(float));
    cudaMemset(p, 0, n * sizeof(float));
    return p;
}

// Runs the body with the pool limited to state.range(0) threads (0: all).
template <class Body>
void with_threads(benchmark::State& state, Body&& body) {
    std::unique_ptr<velmor::ScopedThreadLimit> limit;
    if (state.range(0) > 0) limit = std::make_unique<velmor::ScopedThreadLimit>(state.range(0));
    const std::uint64_t switches = velmor_emu::fiber_switches();
    body();
    state.counters["switches/s"] = benchmark::Counter(
        static_cast<double>(velmor_emu::fiber_switches() - switches), benchmark::Counter::kIsRate);
    state.counters["launches/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EmptyLaunch(benchmark::State& state) {
    with_threads(state, [&] {
        for (auto _ : state) VELMOR_LAUNCH(empty_kernel, 1, 32, 0)(0);
    });
}
BENCHMARK(BM_EmptyLaunch)->Arg(1)->Arg(0)->UseRealTime();

void BM_VecAddLaunch(benchmark::State& state) {
    const int n = 4096;
    float* y = device_floats(n);
    float* x = device_floats(n);
    with_threads(state, [&] {
        for (auto _ : state) VELMOR_LAUNCH(add_kernel, (n + 255) / 256, 256, 0)(y, x, n);
    });
    cudaFree(y);
    cudaFree(x);
}
BENCHMARK(BM_VecAddLaunch)->Arg(1)->Arg(0)->UseRealTime();

void BM_BarrierSwitches(benchmark::State& state) {
    float* out = device_floats(256);
    with_threads(state, [&] {
        for (auto _ : state) VELMOR_LAUNCH(barrier_loop, 1, 256, 256 * sizeof(float))(out, 100);
    });
    cudaFree(out);
}
BENCHMARK(BM_BarrierSwitches)->Arg(1)->UseRealTime();

void BM_ShuffleSwitches(benchmark::State& state) {
    float* out = device_floats(64 * 32);
    with_threads(state, [&] {
        for (auto _ : state) VELMOR_LAUNCH(shuffle_loop, 64, 32, 0)(out, 100);
    });
    cudaFree(out);
}
BENCHMARK(BM_ShuffleSwitches)->Arg(1)->Arg(0)->UseRealTime();

// A 4096 x 4096 F32 product (one warp per row, five shuffles per warp).
void BM_GemvF32(benchmark::State& state) {
    const int rows = 4096, cols = 4096;
    std::vector<float> w(static_cast<std::size_t>(rows) * cols, 0.001f);
    float* dw = device_floats(w.size());
    cudaMemcpy(dw, w.data(), w.size() * sizeof(float), cudaMemcpyHostToDevice);
    float* x = device_floats(cols);
    float* y = device_floats(rows);
    with_threads(state, [&] {
        for (auto _ : state) cuda_gemv(0, dw, x, y, cols, rows);
    });
    cudaFree(dw);
    cudaFree(x);
    cudaFree(y);
}
BENCHMARK(BM_GemvF32)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
