// The GPU build of the program on a machine without a device: the model card
// still prints, and the first device call ends the run with the runtime's
// error as a fatal stop.
#include <gtest/gtest.h>

#include <string>

#include "support/model_builder.h"
#include "support/process.h"

namespace velmor::emutest {
namespace {

TEST(EmuDeviceProbe, WithoutADeviceGenerationStopsWithTheRuntimesError) {
    test::TempDir dir;
    const auto model = dir / "tiny.gguf";
    test::write_tiny_model(model, test::TinyModelSpec{});
    test::RunOptions no_device;
    no_device.env["VELMOR_EMU_NO_DEVICE"] = "1";

    // The model card needs no device.
    test::RunResult card = test::run_velmor({model.string(), "--list-tensors"}, no_device);
    EXPECT_EQ(card.status, 0) << card.err;
    EXPECT_NE(card.out.find("Architecture : llama"), std::string::npos) << card.out;

    test::RunResult chat = test::run_velmor({model.string()}, no_device);
    EXPECT_EQ(chat.status, 101) << chat.out << chat.err;
    EXPECT_NE(chat.err.find("velmor: fatal: no usable GPU: no CUDA-capable device is detected (CUDA error 100)"),
              std::string::npos)
        << chat.err;
    EXPECT_EQ(chat.out.find("Loading weights"), std::string::npos) << chat.out;
}

}  // namespace
}  // namespace velmor::emutest
