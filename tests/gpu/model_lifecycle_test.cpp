// Weight upload, output-matrix placement, the loading sequence's allocations
// and their release: every device buffer is freed exactly once, also when a
// fatal stop unwinds half-way.
#include <gtest/gtest.h>

#include "gpu_fixture.h"
#include "tensor/quant_matvec.h"

namespace velmor::test {
namespace {

// Buffers the loading sequence holds for a model without q/k norms or optional
// biases: per layer 7 matrices (dense) or 3 (experts), the output matrix, the
// two loading buffers, and the state.
std::size_t expected_buffers(const TinyModelSpec& s) {
    const std::size_t L = s.n_layer;
    const bool moe = s.experts != 0;
    std::size_t n = L * 7;                 // q, k, v, o + gate, up, down (dense or expert tensors)
    n += 1 + 2;                            // output matrix, loading buffers
    n += 16;                               // working buffers and logits
    n += 2 * L;                            // key and value caches
    n += 2 * L + 1;                        // attn/ffn norms, output norm
    n += 3 * L;                            // q, k, v biases (zeros when absent)
    n += L;                                // sinks (-inf when absent)
    if (moe) n += L;                       // routers
    n += 1;                                // router scores
    return n;
}

TEST(GpuModelLifecycle, EveryBufferFreedOnceWhenTheLastHolderGoes) {
    for (bool moe : {false, true}) {
        TinyModelSpec spec;
        if (moe) {
            spec.experts = 4;
            spec.experts_used = 2;
        }
        const LoadedModel m = load_tiny(spec);
        const DeviceLeakCheck leaks;
        (void)cudaGetLastError();
        auto model = place_on_device(m);
        EXPECT_EQ(leaks.added(), expected_buffers(spec)) << (moe ? "experts" : "dense");
        EXPECT_EQ(model->weights.ffn_gate.empty(), moe);
        EXPECT_EQ(model->weights.ffn_gate_exps.empty(), !moe);
        EXPECT_EQ(model->state.router_logits.bytes(), (moe ? 4u : 1u) * 4);
        auto second_holder = model;
        drop_gpu_model(model);
        EXPECT_EQ(leaks.added(), expected_buffers(spec)) << "a holder is still alive";
        drop_gpu_model(second_holder);
        EXPECT_EQ(leaks.added(), 0u);
        // A second free of any pointer would have left an invalid-value error.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

TEST(GpuModelLifecycle, DropGpuStateFreesItsBuffers) {
    const LoadedModel m = load_tiny(TinyModelSpec{});
    const DeviceLeakCheck leaks;
    GpuState s = gpu_alloc_forward_state(m.w, m.hp);
    EXPECT_GT(leaks.added(), 0u);
    drop_gpu_state(s);
    EXPECT_EQ(leaks.added(), 0u);
    EXPECT_TRUE(s.k_cache.empty());
}

TEST(GpuModelLifecycle, UploadKeepsTheStoredBytes) {
    TinyModelSpec spec;
    spec.n_embd = 256;
    spec.n_ff = 256;
    spec.attn_type = ggml::Q4_K;
    spec.ffn_type = ggml::Q6_K;
    const LoadedModel m = load_tiny(spec);
    testing::internal::CaptureStderr();
    const GpuWeights g = gpu_upload_weights(m.w, *m.file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GPU: uploading weights... done.\n");
    ASSERT_EQ(g.attn_q.size(), 2u);
    ASSERT_EQ(g.ffn_down_types.size(), 2u);
    EXPECT_EQ(g.ffn_down_types[1], ggml::Q6_K);
    EXPECT_FALSE(g.lm_head.has_value());
    EXPECT_EQ(g.lm_head_type, 0u);
    const auto want = m.file->tensor_data(m.w.attn_v[1]);
    ASSERT_EQ(g.attn_v[1].bytes(), want.size());
    std::vector<std::uint8_t> back(want.size());
    cuda_memcpy_d2h(back.data(), g.attn_v[1].get(), back.size());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), want.begin()));
}

TEST(GpuModelLifecycle, TiedOutputMatrixIsTheEmbeddingAndASecondPlacementReplacesTheFirst) {
    TinyModelSpec spec;
    spec.tied_output = true;
    spec.n_embd = 256;
    spec.n_ff = 256;
    spec.embd_type = ggml::Q4_K;
    const LoadedModel m = load_tiny(spec);
    GpuWeights g;
    testing::internal::CaptureStderr();
    gpu_upload_lm_head(g, m.w, *m.file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "GPU: lm_head uploaded (0 MB, type 12)\n");
    ASSERT_TRUE(g.lm_head.has_value());
    EXPECT_EQ(g.lm_head->bytes(), 48u * 256 / 256 * 144);
    const DeviceLeakCheck leaks;
    testing::internal::CaptureStderr();
    gpu_upload_lm_head(g, m.w, *m.file);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(leaks.added(), 0u) << "the first copy was not freed";
}

// The output matrix does not fit on the device: the fallback line, and the
// logits computed from the memory map by the processor agree with the device
// ones.
TEST(GpuModelLifecycle, OutputMatrixTooLargeFallsBackToTheProcessor) {
    TinyModelSpec spec;
    spec.vocab = 4096;  // output matrix 4096 x 32 f32 = 512 KiB, the largest buffer
    const LoadedModel m = load_tiny(spec);
    auto on_device = place_on_device(m);
    ASSERT_TRUE(on_device->weights.lm_head.has_value());

    GpuWeights weights = gpu_upload_weights(m.w, *m.file);
    GpuState state = gpu_alloc_forward_state(m.w, m.hp);
    const std::size_t capacity = velmor_emu::device_bytes();
    // Room for everything held now, and less than the output matrix more.
    velmor_emu::set_device_bytes(velmor_emu::live_bytes() + velmor_emu::live_allocations() * 256 + 256 * 1024);
    testing::internal::CaptureStderr();
    gpu_upload_lm_head(weights, m.w, *m.file);
    const std::string err = testing::internal::GetCapturedStderr();
    velmor_emu::set_device_bytes(capacity);
    EXPECT_EQ(err, "GPU: lm_head too large (0 MB), using CPU fallback\n");
    EXPECT_FALSE(weights.lm_head.has_value());
    EXPECT_EQ(weights.lm_head_type, 0u);

    KvCache cache(m.hp.block_count);
    for (std::uint64_t p = 0; p < 4; ++p) {
        const std::vector<float> fallback = gpu_forward_token(state, p + 3, p, true, m.hp, m.w, *m.file, weights);
        const std::vector<float> device = gpu_logits(*on_device, m, p + 3, p);
        const std::vector<float> cpu = forward_logits(p + 3, p, m.hp, m.w, cache);
        ASSERT_EQ(fallback.size(), 4096u);
        EXPECT_LE(relative_gap(fallback, device), kRelBound);
        EXPECT_LE(relative_gap(fallback, cpu), kRelBound);
    }
}

// Every allocation of the loading sequence, made to fail in turn: a fatal stop
// with the allocation's own message (bytes for matrices, f32s for the rest),
// or the fallback for the output matrix; nothing stays allocated.
TEST(GpuModelLifecycle, EachFailedAllocationStopsAndReleasesWhatWasMade) {
    TinyModelSpec spec;
    spec.n_layer = 1;
    spec.sinks = true;
    const LoadedModel m = load_tiny(spec);
    const DeviceLeakCheck leaks;
    std::size_t total = 0;
    {
        testing::internal::CaptureStderr();
        auto probe = place_on_device(m);
        testing::internal::GetCapturedStderr();
        total = leaks.added();
    }
    std::vector<std::string> messages;
    for (std::size_t n = 1; n <= total; ++n) {
        velmor_emu::fail_nth_allocation(n);
        testing::internal::CaptureStderr();
        try {
            auto model = place_on_device(m);
            testing::internal::GetCapturedStderr();
            // Only the output matrix, placed last, may fail without a stop.
            EXPECT_EQ(n, total) << "allocation " << n << " failed silently";
            EXPECT_FALSE(model->weights.lm_head.has_value());
        } catch (const FatalStop& stop) {
            testing::internal::GetCapturedStderr();
            messages.push_back(stop.what());
        }
        velmor_emu::clear_fault_injection();
        EXPECT_EQ(leaks.added(), 0u) << "after failing allocation " << n;
    }
    ASSERT_EQ(messages.size(), total - 1);
    // Layer 0's query matrix (F32 32 x 32) comes first; then the other
    // matrices, the two loading buffers (q_dim and vocab f32s), and the state's
    // first working buffer (the embedding width).
    EXPECT_EQ(messages[0], "cudaMalloc failed for 4096 bytes");
    EXPECT_EQ(messages[7], "cudaMalloc failed for 32 f32s");
    EXPECT_EQ(messages[8], "cudaMalloc failed for 48 f32s");
    EXPECT_EQ(messages[9], "cudaMalloc failed for 32 f32s");
    for (std::size_t i = 7; i < messages.size(); ++i)
        EXPECT_TRUE(messages[i].ends_with(" f32s")) << i << ": " << messages[i];
}

}  // namespace
}  // namespace velmor::test
