// UMT5-XXL encoding of a full 512-token context with the real shapes
// (d 4096, feed-forward 10240, 64 heads of 64) and random Q8_0 or Q4_K
// weights. One encoder block is built and timed (the 24 blocks of the model
// are identical in cost, so the whole encoder is 24 times one block plus the
// final norm); each product is also timed alone and set against the machine's
// f32 peak for separate multiplies and adds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "best_seconds.h"
#include "core/half.h"
#include "core/mapped_file.h"
#include "core/parallel.h"
#include "formats/gguf.h"
#include "peak_flops.h"
#include "video/umt5_encoder.h"
#include "video/umt5_matmul.h"

namespace {

using namespace velmor;
using velmor::bench::best_seconds;

// Model width, feed-forward width and context length; kVocab only sizes the embedding table, and
// the ids built in run always stay below it.
constexpr std::uint64_t kD = 4096, kF = 10240, kTokens = 512, kVocab = 1024;

// Random blocks of type t with finite, moderate half scales.
void fill_blocks(std::uint8_t* p, GgmlType t, std::size_t blocks, unsigned seed) {
    // Each chunk of blocks seeds its own generator from the tensor's seed and the chunk's first
    // block, so no generator is shared between threads.
    const GgmlBlockLayout lay = ggml_block_layout(t);
    parallel_for(blocks, 4096, [&](std::size_t b, std::size_t e) {
        std::mt19937 rng(seed * 7919u + static_cast<unsigned>(b));
        for (std::size_t k = b; k < e; ++k) {
            std::uint8_t* q = p + k * lay.bytes;
            // Every byte is made random first, then the scale fields are overwritten: ldexp(1 +
            // r/1000, -8) lies in [1/256, 2/256), e.g. r = 500 gives 1.5/256 ≈ 0.0059.
            for (std::size_t i = 0; i < lay.bytes; ++i) q[i] = static_cast<std::uint8_t>(rng());
            const auto put_half = [&](std::size_t off) {
                const std::uint16_t h = f32_to_half(std::ldexp(1.0f + (rng() % 1000) / 1000.0f, -8));
                std::memcpy(q + off, &h, 2);
            };
            if (t == ggml::Q8_0) put_half(0);
            // Q4_K gets two half values, at offsets 0 and 2.
            if (t == ggml::Q4_K) {
                put_half(0);
                put_half(2);
            }
            // An F32 block holds one value; setting it to 1.0 makes every F32 tensor, the norms
            // and the relative bias alike, all ones.
            if (t == ggml::F32) {
                const float f = 1.0f;
                std::memcpy(q, &f, 4);
            }
        }
    });
}

// The weights are loaded from this file, and each product is given the file together with a weight
// record, so the two are kept side by side.
struct Model {
    GgufFile file;
    Umt5Weights weights;
};

// One block, an embedding table and an output norm in one in-memory file.
Model build(GgmlType t) {
    struct Spec {
        std::string name;
        std::vector<std::uint64_t> dims;
        GgmlType type;
    };
    // Each tensor's dims list its input width first, as for the products timed in run.
    std::vector<Spec> specs = {{"token_embd.weight", {kD, kVocab}, t}};
    const std::string p = "enc.blk.0";
    specs.push_back({p + ".attn_norm.weight", {kD}, ggml::F32});
    for (const char* m : {".attn_q.weight", ".attn_k.weight", ".attn_v.weight", ".attn_o.weight"})
        specs.push_back({p + m, {kD, kD}, t});
    specs.push_back({p + ".attn_rel_b.weight", {64, 32}, ggml::F32});
    specs.push_back({p + ".ffn_norm.weight", {kD}, ggml::F32});
    specs.push_back({p + ".ffn_gate.weight", {kD, kF}, t});
    specs.push_back({p + ".ffn_up.weight", {kD, kF}, t});
    specs.push_back({p + ".ffn_down.weight", {kF, kD}, t});
    specs.push_back({"enc.output_norm.weight", {kD}, ggml::F32});

    Model m;
    std::uint64_t offset = 0;
    // Tensors are packed one after another, each size rounded up to 32 bytes; a 4096-float norm
    // takes 16384 bytes and needs no padding.
    for (const Spec& s : specs) {
        TensorInfo info;
        info.name = s.name;
        info.n_dims = static_cast<std::uint32_t>(s.dims.size());
        info.dims = s.dims;
        info.ggml_type = s.type;
        info.offset = offset;
        offset += (info.n_bytes() + 31) / 32 * 32;
        m.file.tensors.push_back(info);
    }
    std::vector<std::uint8_t> bytes(offset);
    unsigned seed = 1;
    for (const TensorInfo& info : m.file.tensors) {
        const GgmlBlockLayout lay = ggml_block_layout(info.ggml_type);
        // The block count is the number of elements over elements per block: a 4096 x 4096 Q8_0
        // matrix in 32-element blocks has 524288. Each tensor gets the next seed.
        fill_blocks(bytes.data() + info.offset, info.ggml_type, info.n_elements() / lay.elements, seed++);
    }
    m.file.mmap = MappedFile::from_bytes(bytes);
    m.file.data_offset = 0;
    // A block count of 1 tells the loader to expect only enc.blk.0.
    m.file.metadata["t5encoder.block_count"] = GgufValue(std::uint32_t{1});
    auto w = load_umt5_weights(m.file);
    // Without weights nothing can be timed, so the error is printed and the process exits.
    if (!w) {
        std::fprintf(stderr, "%s\n", w.error().long_form().c_str());
        std::exit(1);
    }
    m.weights = std::move(*w);
    return m;
}

// Only Q4_K and Q8_0 are ever passed in; anything other than Q4_K is labelled Q8_0.
const char* name_of(GgmlType t) { return t == ggml::Q4_K ? "Q4_K" : "Q8_0"; }

void run(GgmlType t, const char* matmul_mode, double peak) {
    // The variable is set or cleared before each run, so one run's setting never carries into the
    // next, and a value inherited from the shell never reaches a default run.
    if (matmul_mode) ::setenv("VELMOR_UMT5_MATMUL", matmul_mode, 1);
    else ::unsetenv("VELMOR_UMT5_MATMUL");
    const Model m = build(t);
    const std::string label = std::string(name_of(t)) + (matmul_mode ? std::string(", VELMOR_UMT5_MATMUL=") + matmul_mode : "");
    std::printf("\n%s\n", label.c_str());
    // Sized for the widest input (10240 values per token); each product reads only the first
    // kTokens * in values.
    std::vector<float> x(kTokens * kF);
    std::mt19937 rng(3);
    for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    const Umt5Block& b = m.weights.blocks[0];
    struct Product {
        const char* name;
        const TensorInfo* w;
        std::uint64_t in, out, count;  // count: products of this shape per block
    };
    double product_seconds = 0.0, product_flops = 0.0;
    for (const Product& p : {Product{"q/k/v/o  4096 -> 4096", b.attn_q, kD, kD, 4},
                             Product{"gate/up  4096 -> 10240", b.ffn_gate, kD, kF, 2},
                             Product{"down    10240 -> 4096", b.ffn_down, kF, kD, 1}}) {
        // Best of two runs of a single product over the whole 512-token input.
        const double s = best_seconds(
            [&] { (void)umt5_matmul(m.file, kTokens, std::span<const float>(x).first(kTokens * p.in), *p.w, p.in, p.out, kTokens); },
            2);
        // Two flops per multiply-add: q alone is 2 * 512 * 4096 * 4096 ≈ 17.2 GFLOP.
        const double flops = 2.0 * kTokens * p.in * p.out;
        // Weighted by how often each shape occurs, the sums cover all of one block's products: 4 +
        // 2 + 1 = 7.
        product_seconds += s * p.count;
        product_flops += flops * p.count;
        std::printf("  %-24s %8.1f ms %8.1f GFLOP/s  %.2f of peak\n", p.name, s * 1e3, flops / s / 1e9,
                    peak > 0 ? flops / s / 1e9 / peak : 0.0);
    }
    std::vector<std::uint32_t> ids(kTokens);
    // Ids step by 37 modulo kVocab, so they spread over the table and stay below its size.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 37) % kVocab);
    const double block = best_seconds([&] { (void)umt5_encode(m.weights, ids, kTokens); }, 2);
    // Two T x T x 64 products per head (scores and output) at two flops each, over 64 heads: 4 *
    // 512 * 512 * 4096 ≈ 4.3 GFLOP.
    const double attention_flops = 4.0 * kTokens * kTokens * 64 * 64;
    std::printf("  products of one block: %.1f ms, %.1f GFLOP/s, %.2f of peak\n", product_seconds * 1e3,
                product_flops / product_seconds / 1e9, peak > 0 ? product_flops / product_seconds / 1e9 / peak : 0.0);
    std::printf("  one whole block (norms, products, attention, output norm): %.1f ms (%.1f GFLOP/s incl. attention)\n",
                block * 1e3, (product_flops + attention_flops) / block / 1e9);
    std::printf("  24-block encoder, scaled from one block: %.2f s\n", 24.0 * block);
}

}  // namespace

int main() {
    const unsigned threads = static_cast<unsigned>(pool_threads());
    double peak = 0.0;
    // The best of three runs, since the machine may be busy.
    for (int i = 0; i < 3; ++i) peak = std::max(peak, bench::peak_gflops(threads));
    std::printf("UMT5-XXL, %llu tokens, one block measured; %u threads; peak (separate mul + add) %.1f GFLOP/s\n",
                static_cast<unsigned long long>(kTokens), threads, peak);
    // Q8_0 and Q4_K with the default product, then Q4_K with VELMOR_UMT5_MATMUL=all.
    run(ggml::Q8_0, nullptr, peak);
    run(ggml::Q4_K, nullptr, peak);
    run(ggml::Q4_K, "all", peak);
    return 0;
}
