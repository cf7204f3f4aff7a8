// tools/requantize_q8_0.py, which makes published Q4_1 models readable: Q4_1
// tensors become Q8_0 with hand-computed blocks, everything else (metadata
// pairs, other tensors, the alignment) comes through unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <variant>

#include "core/half.h"
#include "formats/gguf.h"
#include "support/gguf_writer.h"
#include "support/process.h"

namespace velmor::test {
namespace {

bool same_value(const GgufValue& a, const GgufValue& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const auto* x = a.as_array()) {
        const auto* y = b.as_array();
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!same_value((*x)[i], (*y)[i])) return false;
        }
        return true;
    }
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, GgufValue::Array>) {
                return true;
            } else {
                return v == std::get<T>(b.value);
            }
        },
        a.value);
}

// One Q4_1 block: d, m, then the 16 bytes of nibbles (low: values 0..15).
std::string q4_1_block(float d, float m, const std::array<std::uint8_t, 32>& nibbles) {
    std::string b(20, '\0');
    const std::uint16_t dh = f32_to_half(d), mh = f32_to_half(m);
    std::memcpy(&b[0], &dh, 2);
    std::memcpy(&b[2], &mh, 2);
    for (int j = 0; j < 16; ++j) b[4 + j] = static_cast<char>(nibbles[j] | (nibbles[j + 16] << 4));
    return b;
}

RunResult requantize(const std::string& in, const std::string& out) {
    return run_python({(source_dir() / "tools/requantize_q8_0.py").string(), in, out});
}

TEST(RequantizeTool, Q4_1BecomesQ8_0AndTheRestIsKept) {
    TempDir dir;
    GgufWriter w;
    w.architecture("llama")
        .alignment(64)
        .u32("llama.block_count", 1)
        .f32("llama.rope.freq_base", 100000.0f)
        .strings("tokenizer.ggml.tokens", {"<s>", "a", "\xE2\x96\x81"})
        .i32s("tokenizer.ggml.token_type", {3, 1, 1})
        .boolean("tokenizer.ggml.add_bos_token", false)
        .str("tokenizer.chat_template", "{{ messages }}");
    // Block 0: d = 1, m = -8, so the values are nibble - 8, from -8 to 7.
    // Block 1: all zero (d = 0).
    std::array<std::uint8_t, 32> ramp{};
    for (int j = 0; j < 32; ++j) ramp[j] = static_cast<std::uint8_t>(j % 16);
    const std::string q41 = q4_1_block(1.0f, -8.0f, ramp) + q4_1_block(0.0f, 0.0f, {});
    const std::vector<float> plain = {1.5f, -2.0f, 3.25f};
    w.tensor_f32("output_norm.weight", {3}, plain);
    w.tensor("blk.0.attn_q.weight", {32, 2}, 3, q41);
    w.tensor("blk.0.attn_k.weight", {32, 1}, ggml::Q8_0, std::string(34, '\x05'));
    const std::string in = (dir / "in.gguf").string();
    const std::string out = (dir / "out.gguf").string();
    w.write(in);

    const RunResult r = requantize(in, out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "requantize: 1 of 3 tensors re-encoded from Q4_1 to Q8_0\n");

    auto before = open_gguf(in);
    auto after = open_gguf(out);
    ASSERT_TRUE(before.has_value() && after.has_value());
    EXPECT_EQ(after->version, 3u);
    ASSERT_EQ(after->metadata.size(), before->metadata.size());
    for (const auto& [key, value] : before->metadata) {
        const GgufValue* kept = after->find(key);
        ASSERT_NE(kept, nullptr) << key;
        EXPECT_TRUE(same_value(*kept, value)) << key;
    }
    EXPECT_EQ(after->data_offset % 64, 0u);

    ASSERT_EQ(after->tensors.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after->tensors[i].name, before->tensors[i].name);
        EXPECT_EQ(after->tensors[i].dims, before->tensors[i].dims);
        EXPECT_EQ(after->tensors[i].offset % 64, 0u);
    }
    EXPECT_EQ(after->tensors[0].ggml_type, ggml::F32);
    const auto norm = after->tensor_data(after->tensors[0]);
    const auto norm_in = before->tensor_data(before->tensors[0]);
    EXPECT_TRUE(std::equal(norm.begin(), norm.end(), norm_in.begin(), norm_in.end()));
    EXPECT_EQ(after->tensors[2].ggml_type, ggml::Q8_0);
    const auto k = after->tensor_data(after->tensors[2]);
    EXPECT_EQ(std::string(k.begin(), k.end()), std::string(34, '\x05'));

    // Block 0: max |x| = 8, d = 8/127; q = round(x * 127 / 8) with halves away
    // from zero: -8 -> -127, 7 -> 111 (111.125), -4 -> -63.5 -> -64.
    ASSERT_EQ(after->tensors[1].ggml_type, ggml::Q8_0);
    const auto q = after->tensor_data(after->tensors[1]);
    ASSERT_EQ(q.size(), 68u);
    std::uint16_t dh;
    std::memcpy(&dh, q.data(), 2);
    EXPECT_EQ(dh, f32_to_half(8.0f / 127.0f));
    const float d = 8.0f / 127.0f;
    for (int j = 0; j < 32; ++j) {
        const float x = static_cast<float>(ramp[j]) - 8.0f;
        const float ratio = x / d;
        const int want = static_cast<int>(std::copysign(std::floor(std::fabs(ratio) + 0.5f), ratio));
        EXPECT_EQ(static_cast<std::int8_t>(q[2 + j]), want) << j;
    }
    EXPECT_EQ(static_cast<std::int8_t>(q[2 + 0]), -127);
    EXPECT_EQ(static_cast<std::int8_t>(q[2 + 15]), 111);
    EXPECT_EQ(static_cast<std::int8_t>(q[2 + 4]), -64);
    // Block 1: all zero, d = 0.
    for (std::size_t i = 34; i < 68; ++i) EXPECT_EQ(q[i], 0u) << i;
}

TEST(RequantizeTool, TypesVelmorCannotReadAreRefused) {
    TempDir dir;
    GgufWriter w;
    w.tensor("blk.0.attn_q.weight", {32, 1}, 2, std::string(18, '\0'));  // Q4_0
    const std::string in = (dir / "in.gguf").string();
    w.write(in);
    const RunResult r = requantize(in, (dir / "out.gguf").string());
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "requantize: tensor blk.0.attn_q.weight has ggml type 2, which velmor does not read\n");
}

}  // namespace
}  // namespace velmor::test
