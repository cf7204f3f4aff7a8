// The four-line result block of the diagnostic modes: the sums in storage
// order from -0.0 with nine decimals, and the shortest debug forms of the
// first values.
#include "cli/result_block.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace velmor::test {
namespace {

TEST(ResultBlock, LinesAndNumberForms) {
    const Tensor t = Tensor::create({1, 2, 10}, {1.0f, -0.25f, 1e-5f, 2.5e16f, 0.0001f, 1e16f, 123456.7f, -0.0f, 0.1f,
                                                 3.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 7.0f, 8.0f, 9.0f, 10.0f})
                         .value();
    // f32 sums in storage order (the small terms vanish against 2.5e16),
    // printed here by the C library as the independent formatter.
    float sum = -0.0f, sumsq = -0.0f;
    for (float v : t.data) {
        sum += v;
        const float sq = v * v;
        sumsq += sq;
    }
    char sum_text[96], sumsq_text[96];
    std::snprintf(sum_text, sizeof sum_text, "%.9f", static_cast<double>(sum));
    std::snprintf(sumsq_text, sizeof sumsq_text, "%.9f", static_cast<double>(sumsq));
    const std::string out = result_block(kClipBlockLabels, t);
    EXPECT_EQ(out,
              "CLIP context : [1, 2, 10]\n"
              "CLIP sum     : " + std::string(sum_text) + "\n" +
              "CLIP sumsq   : " + std::string(sumsq_text) + "\n" +
              "CLIP first16 : [1.0, -0.25, 1e-5, 2.5e16, 0.0001, 1e16, 123456.7, -0.0, 0.1, 3.0, 0.5, 0.5, 0.5, 0.5, "
              "0.5, 0.5]\n");
}

TEST(ResultBlock, ShortTensorsAndLabels) {
    const Tensor t = Tensor::create({3}, {0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f}).value();
    EXPECT_EQ(result_block(kUnetBlockLabels, t),
              "UNet test shape : [3]\nUNet test sum   : NaN\nUNet test sumsq : NaN\nUNet test first16: [0.5, NaN, 1.0]\n");
    const Tensor z = Tensor::zeros({1, 1}).value();
    EXPECT_EQ(result_block(kVaeBlockLabels, z),
              "VAE test shape : [1, 1]\nVAE test sum   : 0.000000000\nVAE test sumsq : 0.000000000\n"
              "VAE test first16: [0.0]\n");
}

}  // namespace
}  // namespace velmor::test
