#pragma once
// State shared by the emulated runtime's translation units: the per-thread
// last error and the process-wide sticky error that a kernel fault leaves.
#include "cuda_emu.h"

namespace velmor_emu::detail {

// Records `error` as the calling thread's last error and returns it.
cudaError_t record_error(cudaError_t error);
// The sticky error of a failed kernel, cudaSuccess when there is none.
cudaError_t sticky_error();
void set_sticky_error(cudaError_t error);
// What a call that needs the device fails with: cudaErrorNoDevice when the
// process runs without a device (VELMOR_EMU_NO_DEVICE=1), else the sticky
// error.
cudaError_t device_error();

}  // namespace velmor_emu::detail
