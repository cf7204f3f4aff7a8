#pragma once
// Several chats at once through the server (bench_server_load --chats): total
// tokens per second of 1, 2, 4 and 8 simultaneous streams of one model and
// the longest wait for a first token, each beside the engine's own figure
// for the same number of streams stepped together (what `bench_engine
// --concurrent` reports), measured in the same run on the same model.
#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "load_client.h"
#include "support/gguf_writer.h"
#include "synthetic_llm.h"

namespace velmor::bench {

// Writes the synthetic model as a GGUF file a `velmor` binary can serve:
// the same blocks as build(type, shape, layers), with unit norms and no
// tokenizer (a chat's prompt is then the single id 1).
inline void write_synthetic_model(const std::string& path, GgmlType type, const Shape& shape, std::uint64_t layers) {
    const ModelHparams hp = synthetic_hparams(shape, layers);
    const std::vector<SyntheticMatrix> plans = synthetic_matrices(shape, layers);
    std::uint64_t end = 0;
    const std::vector<TensorInfo> matrices = synthetic_tensors(type, plans, end);
    test::GgufWriter w;
    w.architecture("llama");
    w.u32("llama.embedding_length", static_cast<std::uint32_t>(hp.embedding_length));
    w.u32("llama.attention.head_count", static_cast<std::uint32_t>(hp.head_count));
    w.u32("llama.attention.head_count_kv", static_cast<std::uint32_t>(hp.head_count_kv));
    w.u32("llama.attention.key_length", static_cast<std::uint32_t>(hp.head_dim));
    w.u32("llama.block_count", static_cast<std::uint32_t>(hp.block_count));
    w.u32("llama.feed_forward_length", static_cast<std::uint32_t>(hp.feed_forward_length));
    w.u32("llama.context_length", static_cast<std::uint32_t>(hp.context_length));
    w.u32("llama.vocab_size", static_cast<std::uint32_t>(hp.vocab_size));
    w.f32("llama.rope.freq_base", hp.rope_theta);
    w.f32("llama.attention.layer_norm_rms_epsilon", hp.norm_eps);
    for (const TensorInfo& t : matrices) w.tensor_record(t.name, t.dims, type, t.offset);
    // The norms after the matrices.
    std::vector<std::string> norms;
    for (std::uint64_t l = 0; l < layers; ++l) {
        norms.push_back("blk." + std::to_string(l) + ".attn_norm.weight");
        norms.push_back("blk." + std::to_string(l) + ".ffn_norm.weight");
    }
    norms.push_back("output_norm.weight");
    const std::uint64_t norm_bytes = 4 * hp.embedding_length;
    for (std::size_t i = 0; i < norms.size(); ++i)
        w.tensor_record(norms[i], {hp.embedding_length}, ggml::F32, end + i * ((norm_bytes + 31) / 32 * 32));

    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string out = w.bytes();
    out.resize(w.data_offset(), '\0');
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::vector<std::uint8_t> blocks;
    std::uint64_t at = 0;
    const auto pad_to = [&](std::uint64_t offset) {
        const std::string zeros(offset - at, '\0');
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        at = offset;
    };
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        pad_to(matrices[i].offset);
        blocks.assign(matrices[i].n_bytes(), 0);
        fill_blocks(blocks.data(), blocks.size(), type, plans[i].in, i + 1);
        f.write(reinterpret_cast<const char*>(blocks.data()), static_cast<std::streamsize>(blocks.size()));
        at += blocks.size();
    }
    const std::vector<float> ones(hp.embedding_length, 1.0f);
    for (std::size_t i = 0; i < norms.size(); ++i) {
        pad_to(end + i * ((norm_bytes + 31) / 32 * 32));
        f.write(reinterpret_cast<const char*>(ones.data()), static_cast<std::streamsize>(norm_bytes));
        at += norm_bytes;
    }
    if (!f) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

struct StreamFigures {
    double tokens_per_second = 0;
    double first_token_max_ms = 0, first_token_median_ms = 0;
    int restarts = 0;  // streams that ended early and were sent again
    int begun = 0;     // streams that got a first token within a minute
};

// `streams` chats sent at once; their first tokens timed from the send; then
// the tokens of all of them counted for `seconds` once every stream has
// begun. The clients then leave (their generations stop at their next token).
inline StreamFigures stream_figures(int port, std::size_t streams, double seconds) {
    const std::string request = chat_request(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":100000})");
    std::atomic<bool> counting{false}, stop{false};
    std::atomic<std::uint64_t> counted{0};
    std::atomic<int> begun{0}, restarts{0};
    std::vector<double> first_ms(streams, 0);
    std::barrier start(static_cast<std::ptrdiff_t>(streams));
    std::vector<std::thread> clients;
    for (std::size_t s = 0; s < streams; ++s)
        clients.emplace_back([&, s] {
            start.arrive_and_wait();
            bool first = true;
            while (!stop) {
                const auto sent = Clock::now();
                const int fd = connect_to(port);
                if (fd < 0) return;
                send_all(fd, request);
                std::string carry;
                char buf[65536];
                bool done = false;
                while (!stop && !done) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 200) <= 0) continue;
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    carry.append(buf, static_cast<std::size_t>(n));
                    // Every frame counted once: what is kept for the next
                    // read holds no whole frame start already counted.
                    std::size_t tokens = 0, counted_to = 0;
                    for (std::size_t at = 0; (at = carry.find("data: {", at)) != std::string::npos; at += 7) {
                        ++tokens;
                        counted_to = at + 7;
                    }
                    done = carry.find("data: [DONE]") != std::string::npos;
                    carry.erase(0, std::max(counted_to, carry.size() > 11 ? carry.size() - 11 : 0));
                    if (tokens == 0) continue;
                    if (first) {
                        first_ms[s] = ms_since(sent);
                        first = false;
                        ++begun;
                    }
                    if (counting) counted += tokens;
                }
                ::close(fd);
                if (done && !stop) ++restarts;
            }
        });
    for (int i = 0; i < 60000 && begun < static_cast<int>(streams); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    counting = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    const double elapsed = seconds_since(t0);
    stop = true;
    for (auto& t : clients) t.join();
    StreamFigures f;
    f.tokens_per_second = static_cast<double>(counted) / elapsed;
    std::vector<double> sorted = first_ms;
    std::sort(sorted.begin(), sorted.end());
    f.first_token_max_ms = sorted.back();
    f.first_token_median_ms = sorted[sorted.size() / 2];
    f.restarts = restarts;
    f.begun = begun;
    // The departed clients' generations end at their next token.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return f;
}

// One row per stream count: the engine's stepped figure, then the server's.
inline void chat_rows(int port, const Synthetic& m, double seconds) {
    std::printf("%8s %18s %18s %10s %20s %20s %9s\n", "streams", "engine tok/s", "server tok/s", "server/eng",
                "first token max ms", "first token med ms", "restarts");
    double one_first = 0;
    for (std::size_t streams : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
        const double engine = concurrent_tokens_per_second(m, streams, true, seconds);
        const StreamFigures server = stream_figures(port, streams, seconds);
        if (streams == 1) one_first = server.first_token_max_ms;
        std::printf("%8zu %18.2f %18.2f %10.2f %20.1f %20.1f %9d", streams, engine, server.tokens_per_second,
                    server.tokens_per_second / engine, server.first_token_max_ms, server.first_token_median_ms,
                    server.restarts);
        if (streams > 1 && one_first > 0) std::printf("   (%.2f x one stream's first token)", server.first_token_max_ms / one_first);
        if (server.begun < static_cast<int>(streams)) std::printf("   ONLY %d BEGAN", server.begun);
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace velmor::bench
