// Model files built to make the program hang or allocate far beyond their
// size: each must end at once with a fatal stop naming what is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/gguf_writer.h"
#include "support/model_builder.h"
#include "support/process.h"

using namespace velmor;
using namespace velmor::test;

namespace {

// The address-space cap turns an allocation far beyond the file into a
// failure of its own, so only a refusal made before allocating passes.
RunResult run_limited(const std::string& model, std::uint64_t address_space) {
    RunOptions options;
    options.timeout_seconds = 60;
    if (kAddressSpaceCanBeCapped) options.address_space_limit = address_space;
    return run_velmor({model}, options);
}

void expect_fatal_containing(const RunResult& r, const std::string& text) {
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_NE(r.err.find("velmor: fatal: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

}  // namespace

// 2^31 heads over 32 embedding values leave heads of width 0; the per-head
// loops would run for minutes doing nothing.
TEST(HostileModel, HeadCountBeyondTheWidthStopsAtOnce) {
    TempDir dir;
    TinyModelSpec s;
    s.metadata = {{"llama.head_count", GgufValue(std::uint32_t{2147483648u})}};
    write_tiny_model(dir / "m.gguf", s);
    expect_fatal_containing(run_limited((dir / "m.gguf").string(), 4ull << 30),
                            "head_dim is 0 (embedding_length 32, head_count 2147483648)");
}

// A small file that declares 2^27 key/value heads would need gigabytes of
// zero biases; its key matrix says how wide the projection really is.
TEST(HostileModel, KeyValueHeadCountIsHeldAgainstTheMatrices) {
    TempDir dir;
    TinyModelSpec s;
    s.metadata = {{"llama.attention.head_count_kv", GgufValue(std::uint32_t{1u << 27})}};
    write_tiny_model(dir / "m.gguf", s);
    expect_fatal_containing(run_limited((dir / "m.gguf").string(), 1ull << 30),
                            "tensor blk.0.attn_k.weight has 16 rows; the model settings give 1073741824");
}

// Widths the engine sizes its activations and caches by, declared far beyond
// the file's small matrices: the first matrix they disagree with is named
// before anything is allocated for them.
TEST(HostileModel, WidthsAreHeldAgainstTheMatrices) {
    struct Case {
        const char* key;
        std::uint32_t value;
        const char* message;
    };
    const Case cases[] = {
        {"llama.embedding_length", 1u << 28,
         "tensor blk.0.attn_q.weight has rows of 32 values; the model settings give 268435456"},
        {"llama.feed_forward_length", 1u << 28,
         "tensor blk.0.ffn_gate.weight has 64 rows; the model settings give 268435456"},
        {"llama.vocab_size", 1u << 28, "tensor token_embd.weight has 48 rows; the model settings give 268435456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        TempDir dir;
        TinyModelSpec s;
        s.metadata = {{c.key, GgufValue(c.value)}};
        write_tiny_model(dir / "m.gguf", s);
        expect_fatal_containing(run_limited((dir / "m.gguf").string(), 512ull << 20), c.message);
    }
}

// The bytes of `model` with one more key-value pair before its others. The
// key is padded so the pair takes a whole number of 32-byte units: the tensor
// data then moves by a multiple of its alignment and stays valid.
std::string with_extra_pair(const std::vector<std::uint8_t>& model, std::string key, std::uint32_t type,
                            const std::string& payload) {
    while ((8 + key.size() + 4 + payload.size()) % 32 != 0) key += 'x';
    std::string bytes(model.begin(), model.end());
    std::uint64_t kv_count = 0;
    std::memcpy(&kv_count, bytes.data() + 16, 8);
    const std::string count = le_u64(kv_count + 1);
    bytes.replace(16, 8, count);
    bytes.insert(24, le_u64(key.size()) + key + le_u32(type) + payload);
    return bytes;
}

// A large metadata array costs about its size in the file, not tens of times
// that: 64 MiB of one-byte elements load within an address space that a
// value per element (2.5 GB) would overflow.
TEST(HostileModel, LargeMetadataArrayStaysCompact) {
    if (!kAddressSpaceCanBeCapped) GTEST_SKIP() << "the address space cannot be capped under the address sanitizer";
    TempDir dir;
    const std::uint64_t n = 64u << 20;
    const std::string payload = le_u32(0) + le_u64(n) + std::string(n, '\x07');
    const std::string bytes = with_extra_pair(build_tiny_model(TinyModelSpec{}), "junk.bytes", 9, payload);
    const auto path = dir / "m.gguf";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    const RunResult r = run_limited(path.string(), 1ull << 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--- End ---"), std::string::npos) << r.out << r.err;
}
