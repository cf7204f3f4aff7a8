/*
 * Checks that a GPU is usable by asking the runtime for free and total memory, whose values are
 * discarded; any nonzero status ends the run with the runtime's message and code.
 */
#include "gpu/device_probe.h"

#include <cstdint>
#include <string>

#include "core/error.h"
#include "kernels/host_layer.h"

#if defined(VELMOR_GPU_EMU)
#include "kernels/emu/cuda_emu.h"
#else
#include <cuda_runtime_api.h>
#endif

namespace velmor {

void require_gpu_device() {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
    const int status = cuda_mem_get_info(&free_bytes, &total_bytes);
    if (status != 0) {
        fatal("no usable GPU: " + std::string(cudaGetErrorString(static_cast<cudaError_t>(status))) +
              " (CUDA error " + std::to_string(status) + ")");
    }
}

}  // namespace velmor
