// Every output of a kernel comes from one block (or one thread) in a fixed
// order, so the emulated results must not depend on how many processor
// threads run the blocks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/parallel.h"
#include "kernel_test_util.h"
#include "tensor/quant_test_util.h"

namespace velmor::ktest {
namespace {

// A forward-pass-like sequence on fixed inputs; returns every output.
std::vector<float> run_sequence() {
    std::mt19937 rng(31);
    upload_iq_tables();
    const int ncols = 512, nrows = 33, heads = 4, kv = 2, hd = 64, positions = 90;
    std::vector<float> out;
    for (GgmlType t : {ggml::Q4_K, ggml::Q6_K, ggml::IQ3_S, ggml::Q5_1}) {
        const auto w = qtest::random_blocks(t, std::size_t(nrows) * ncols / ggml_block_layout(t).elements, rng);
        const auto x = random_floats(ncols, rng);
        DeviceBuffer dw(w), dx(x), dy(nrows * 4);
        cuda_gemv(t, dw.get(), dx.f(), dy.f(), ncols, nrows);
        const auto y = dy.floats(nrows);
        out.insert(out.end(), y.begin(), y.end());
    }
    const auto q = random_floats(heads * hd, rng), keys = random_floats(positions * kv * hd, rng);
    const auto sinks = random_floats(heads, rng);
    DeviceBuffer dq(q), dk(keys), dsink(sinks), ds(heads * positions * 4), dout(heads * hd * 4);
    cuda_attn_score_all(ds.f(), dq.f(), dk.f(), heads, kv, positions, hd, kv * hd, positions, 0.125f);
    cuda_softmax_sink_all(ds.f(), heads, positions, positions, dsink.f());
    cuda_attn_values_all(dout.f(), ds.f(), dk.f(), heads, kv, positions, hd, kv * hd, positions);
    const auto o = dout.floats(heads * hd);
    out.insert(out.end(), o.begin(), o.end());
    return out;
}

TEST(KernelThreads, OneThreadAndManyGiveTheSameBits) {
    std::vector<float> one;
    {
        ScopedThreadLimit limit(1);
        one = run_sequence();
    }
    EXPECT_TRUE(same_bits(run_sequence(), one));
}

}  // namespace
}  // namespace velmor::ktest
