#pragma once
// GPU builds only: the first device call of a mode that needs the GPU.

namespace velmor {

// Asks the runtime for the default device's memory. On a machine without a
// usable device the runtime's error ends the run as a fatal stop.
void require_gpu_device();

}  // namespace velmor
