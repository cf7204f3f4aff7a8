// Speed of the processor language-model engine on synthetic llama-style
// models built in memory: "1.3b" (24 layers, embedding 2048, feed-forward
// 5632, 32 query / 4 key-value heads, vocabulary 32000, in Q4_K and Q8_0) and
// "smol" (the SmolLM2-135M shape: 30 layers, embedding 576, feed-forward
// 1536, 9 / 3 heads, vocabulary 49152, in Q8_0). Decode tokens per second on
// one thread and on all threads (and the rate of the fastest token), next to
// the bound that the machine's read bandwidth sets (weight bytes per token /
// bandwidth), and prompt tokens per second of a 512-token prefill, token loop
// and batched, with its GFLOP/s and share of the mul+add peak measured in the
// same run.
//
// With --concurrent: 1, 2, 4 and 8 generations decoding at once through one
// CpuEngine (stepped together) on all threads, total tokens per second, next
// to the same streams each running its own forward passes (as every stream
// did before they were stepped together); a 512-token prompt alone, in
// chunks through the engine and by the token loop over it whole; and the
// longest wait of one decoding stream's tokens while another feeds a
// 512-token prompt, both ways.
//
// Usage: bench_engine [--quick] [--concurrent [--threads N]] [1.3b|smol]
// (--quick: 4 layers, shorter runs; no model name: both; --concurrent: Q4_K
// of 1.3b only unless a model is named, on all threads unless N is given)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bandwidth.h"
#include "synthetic_llm.h"
#include "peak_flops.h"
#include "core/parallel.h"
#include "formats/ggml_types.h"
#include "formats/gguf.h"
#include "llm/engine.h"
#include "llm/forward_cpu.h"
#include "llm/hparams.h"
#include "llm/kv_cache.h"
#include "llm/prefill.h"
#include "llm/weights.h"

namespace velmor {
namespace {

using bench::build;
using bench::concurrent_tokens_per_second;
using bench::kLlama13b;
using bench::kSmol;
using bench::seconds_since;
using bench::Shape;
using bench::StreamFeeder;
using bench::Synthetic;

// Decode speed: a short prompt, then generated tokens fed back one by one
// until `min_seconds` have passed (at least `min_tokens`): tokens per second
// over the whole run, and the rate of the fastest token (on a busy machine
// the least disturbed one; on a quiet machine about the same).
struct DecodeSpeed {
    double tps = 0, best_tps = 0;
};
DecodeSpeed decode_tokens_per_second(const Synthetic& m, double min_seconds, int min_tokens) {
    KvCache cache(m.hp.block_count);
    const std::vector<std::uint64_t> prompt = {1, 500, 1000, 1500};
    prefill_token_loop(prompt, m.hp, m.w, cache);
    forward_logits(7, prompt.size(), m.hp, m.w, cache);  // warm-up
    std::uint64_t pos = prompt.size() + 1;
    int tokens = 0;
    double fastest = 1e30;
    const auto t0 = std::chrono::steady_clock::now();
    while (tokens < min_tokens || seconds_since(t0) < min_seconds) {
        const auto t1 = std::chrono::steady_clock::now();
        forward_logits((pos * 7919) % m.hp.vocab_size, pos, m.hp, m.w, cache);
        fastest = std::min(fastest, seconds_since(t1));
        ++pos;
        ++tokens;
    }
    return {tokens / seconds_since(t0), 1.0 / fastest};
}

// Prompt tokens per second of one prefill; also the decode speed right after
// it (the attention then covers the whole prompt).
std::pair<double, double> prefill_tokens_per_second(const Synthetic& m, std::uint64_t n, bool batched) {
    std::vector<std::uint64_t> prompt(n);
    for (std::uint64_t i = 0; i < n; ++i) prompt[i] = (i * 104729 + 17) % m.hp.vocab_size;
    KvCache cache(m.hp.block_count);
    const auto t0 = std::chrono::steady_clock::now();
    if (batched)
        prefill_batched(prompt, m.hp, m.w, cache);
    else
        prefill_token_loop(prompt, m.hp, m.w, cache);
    const double prompt_tps = static_cast<double>(n) / seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    constexpr int kDecode = 8;
    for (int i = 0; i < kDecode; ++i) forward_logits(11 + i, n + i, m.hp, m.w, cache);
    return {prompt_tps, kDecode / seconds_since(t1)};
}

// ---- Concurrent generations ----

// One stream decodes while a second one feeds an n-token prompt: the longest
// gap between the first stream's tokens during that prompt, its median gap
// before, and how long the prompt took.
struct PromptStall {
    double max_gap_ms = 0, usual_gap_ms = 0, prompt_s = 0;
};
PromptStall long_prompt_stall(const Synthetic& m, std::uint64_t n, bool together) {
    const CpuEngine engine(m.hp, m.w, nullptr);
    std::atomic<bool> prompt_running{false}, prompt_done{false};
    PromptStall r;
    std::vector<double> before;
    std::thread decoder([&] {
        StreamFeeder f(m, together ? &engine : nullptr);
        const std::vector<std::uint64_t> prompt = {1, 2, 3, 4};
        f.prefill(prompt);
        std::uint64_t pos = prompt.size();
        auto last = std::chrono::steady_clock::now();
        while (!prompt_done) {
            const bool during = prompt_running;
            f.token((pos * 7919) % m.hp.vocab_size, pos);
            ++pos;
            const auto now = std::chrono::steady_clock::now();
            const double gap = std::chrono::duration<double, std::milli>(now - last).count();
            last = now;
            if (during || prompt_running) r.max_gap_ms = std::max(r.max_gap_ms, gap);
            else before.push_back(gap);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        StreamFeeder f(m, together ? &engine : nullptr);
        std::vector<std::uint64_t> prompt(n);
        for (std::uint64_t i = 0; i < n; ++i) prompt[i] = (i * 104729 + 17) % m.hp.vocab_size;
        prompt_running = true;
        const auto t0 = std::chrono::steady_clock::now();
        f.prefill(prompt);
        r.prompt_s = seconds_since(t0);
        prompt_running = false;
    }
    prompt_done = true;
    decoder.join();
    if (!before.empty()) {
        std::sort(before.begin(), before.end());
        r.usual_gap_ms = before[before.size() / 2];
    }
    return r;
}

void run_concurrent(const Synthetic& m, const char* model, const char* type, bool quick) {
    const double seconds = quick ? 2.0 : 6.0;
    const std::size_t all = pool_threads();
    std::printf("\nconcurrent decode, %s %s, %zu pool threads, %.0f s per figure\n", model, type, all, seconds);
    std::printf("%8s %22s %22s %10s\n", "streams", "stepped tok/s", "own passes tok/s", "stepped/1");
    double one = 0;
    for (std::size_t streams : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
        const double together = concurrent_tokens_per_second(m, streams, true, seconds);
        const double apart = concurrent_tokens_per_second(m, streams, false, seconds);
        if (streams == 1) one = together;
        std::printf("%8zu %22.2f %22.2f %10.2f\n", streams, together, apart, together / one);
        std::fflush(stdout);
    }
    const std::uint64_t n = quick ? 128 : 512;
    std::vector<std::uint64_t> prompt(n);
    for (std::uint64_t i = 0; i < n; ++i) prompt[i] = (i * 104729 + 17) % m.hp.vocab_size;
    {
        // A prompt alone: in chunks through the engine, and the token loop
        // over it whole; twice, alternating.
        const CpuEngine engine(m.hp, m.w, nullptr);
        for (int round = 0; round < 2; ++round)
            for (bool chunked : {true, false}) {
                StreamFeeder f(m, chunked ? &engine : nullptr);
                const auto t0 = std::chrono::steady_clock::now();
                if (chunked)
                    f.prefill(prompt);
                else
                    prefill_token_loop(prompt, m.hp, m.w, f.cache);
                std::printf("a %llu-token prompt alone, %-26s %8.1f prompt tok/s\n",
                            static_cast<unsigned long long>(n),
                            chunked ? "in chunks through the engine:" : "token loop over it whole:",
                            static_cast<double>(n) / seconds_since(t0));
                std::fflush(stdout);
            }
    }
    for (bool together : {true, false}) {
        const PromptStall s = long_prompt_stall(m, n, together);
        std::printf("decode beside a %llu-token prompt (%s): usual gap %.1f ms, longest gap %.1f ms; prompt %.2f s\n",
                    static_cast<unsigned long long>(n), together ? "stepped together" : "own passes", s.usual_gap_ms,
                    s.max_gap_ms, s.prompt_s);
        std::fflush(stdout);
    }
}

// Floating-point operations of a prefill of n tokens: 2 per weight of every
// layer's products per token, the one logits row, and the causal attention
// (scores and weighted values, 2 per element each).
double prefill_gflop(const ModelHparams& hp, std::uint64_t n) {
    const double E = hp.embedding_length, F = hp.feed_forward_length, hd = hp.head_dim;
    const double Q = hd * hp.head_count, KV = hd * hp.head_count_kv;
    const double layer = E * Q + 2 * E * KV + Q * E + 3 * E * F;
    const double pairs = static_cast<double>(n) * (n + 1) / 2;
    const double attention = hp.head_count * 4.0 * hd * pairs;
    return (hp.block_count * (2 * layer * n + attention) + 2 * E * hp.vocab_size) / 1e9;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
    using namespace velmor;
    bool quick = false, want_decode = true, want_prefill = true, concurrent = false;
    std::size_t threads = 0;  // --threads: the concurrent figures on this many
    std::vector<const Shape*> shapes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "1.3b") == 0) shapes.push_back(&kLlama13b);
        else if (std::strcmp(argv[i], "smol") == 0) shapes.push_back(&kSmol);
        else if (std::strcmp(argv[i], "--decode-only") == 0) want_prefill = false;
        else if (std::strcmp(argv[i], "--prefill-only") == 0) want_decode = false;
        else if (std::strcmp(argv[i], "--concurrent") == 0) concurrent = true;
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::strtoul(argv[++i], nullptr, 10);
    }
    if (concurrent) {
        std::unique_ptr<ScopedThreadLimit> limit;
        if (threads != 0) limit = std::make_unique<ScopedThreadLimit>(threads);
        const Shape& shape = shapes.empty() ? kLlama13b : *shapes.front();
        const GgmlType type = &shape == &kLlama13b ? ggml::Q4_K : ggml::Q8_0;
        const Synthetic m = build(type, shape, quick ? 4 : shape.layers);
        run_concurrent(m, shape.name, &shape == &kLlama13b ? "Q4_K" : "Q8_0", quick);
        return 0;
    }
    if (shapes.empty()) shapes = {&kLlama13b, &kSmol};
    const std::uint64_t prompt = quick ? 64 : 512;
    const std::size_t all = pool_threads();

    std::printf("velmor engine benchmark: synthetic llama-style models; %zu pool threads\n", all);
    double bw_all, bw_one;
    bw_all = bench::read_bandwidth_gbs();
    {
        ScopedThreadLimit one(1);
        bw_one = bench::read_bandwidth_gbs(std::size_t{1} << 29, 3);
    }
    std::printf("read bandwidth: %.1f GB/s on all threads, %.1f GB/s on one thread\n", bw_all, bw_one);
    double peak = 0.0;
    for (int i = 0; i < 3; ++i) peak = std::max(peak, bench::peak_gflops(static_cast<unsigned>(all)));
    std::printf("mul+add peak: %.1f GFLOP/s on all threads (best of 3)\n\n", peak);

    std::printf("%-5s %-6s %10s %8s %14s %14s %14s %7s\n", "model", "type", "MB/token", "threads", "decode tok/s",
                "fastest token", "bound tok/s", "ratio");
    struct Row {
        const Shape* shape;
        const char* name;
        GgmlType type;
    };
    std::vector<Row> rows;
    for (const Shape* sh : shapes) {
        if (sh == &kLlama13b) rows.push_back({sh, "Q4_K", ggml::Q4_K});
        rows.push_back({sh, "Q8_0", ggml::Q8_0});
    }
    for (const Row& row : rows) {
        const std::uint64_t layers = quick ? 4 : row.shape->layers;
        const Synthetic m = build(row.type, *row.shape, layers);
        const double mb = static_cast<double>(m.bytes_per_token) / 1e6;
        if (want_decode)
            for (std::size_t threads : {std::size_t{1}, all}) {
                ScopedThreadLimit limit(threads);
                const double bw = threads == 1 ? bw_one : bw_all;
                const double bound = bw * 1e9 / static_cast<double>(m.bytes_per_token);
                const DecodeSpeed d = decode_tokens_per_second(m, quick ? 1.0 : 4.0, quick ? 2 : 4);
                std::printf("%-5s %-6s %10.1f %8zu %14.2f %14.2f %14.2f %7.2f\n", row.shape->name, row.name, mb,
                            threads, d.tps, d.best_tps, bound, d.tps / bound);
                std::fflush(stdout);
            }
        if (want_prefill)
            for (bool batched : {false, true}) {
                const auto [tps, after] = prefill_tokens_per_second(m, prompt, batched);
                const double gflops = prefill_gflop(m.hp, prompt) * tps / static_cast<double>(prompt);
                std::printf("%-5s %-6s prefill %llu tokens, %-10s on %zu threads: %8.1f prompt tok/s"
                            " (then decode %.2f tok/s), %.1f GFLOP/s, %.2f of peak\n",
                            row.shape->name, row.name, static_cast<unsigned long long>(prompt),
                            batched ? "batched" : "token loop", all, tps, after, gflops,
                            peak > 0 ? gflops / peak : 0.0);
                std::fflush(stdout);
            }
    }
    return 0;
}
