// The inspection modes end to end (exact standard output after the model
// card), and the GEMV report pieces in process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/inspect.h"
#include "core/mapped_file.h"
#include "support/gguf_writer.h"
#include "support/process.h"
#include "tensor/quant_matvec.h"

namespace velmor::test {
namespace {

// The architecture keys the model card needs; the tokenizer keys are the test's.
GgufWriter base_model() {
    // Four tensor-free keys are enough for the model card, with block_count 0 so no layer is
    // described. Tests add tokenizer keys and tensors on top of a copy of this writer.
    GgufWriter w;
    w.architecture("llama")
        .u32("llama.embedding_length", 8)
        .u32("llama.head_count", 2)
        .u32("llama.block_count", 0)
        .u32("llama.feed_forward_length", 16)
        .u32("llama.vocab_size", 4);
    return w;
}

// Standard output after the model card's tokenizer line.
std::string after_card(const std::string& out) {
    // Both tokenizer lines are tried because the card prints either one depending on whether
    // tokenizer keys exist. The text after the first match is returned.
    for (const char* line : {"Tokenizer    : loaded\n", "Tokenizer    : not found\n"}) {
        const auto p = out.find(line);
        if (p != std::string::npos) return out.substr(p + std::string(line).size());
    }
    // A missing tokenizer line returns a marker holding the whole output, so the EXPECT_EQ that
    // follows fails with the full output in view.
    return "<no tokenizer line in: " + out + ">";
}

struct Model {
    // dir is declared before path, so it is constructed first and path's initializer can use it.
    // Swapping the two fields would read an unconstructed directory.
    TempDir dir;
    std::string path;
    explicit Model(const GgufWriter& w) : path((dir / "m.gguf").string()) { w.write(path); }
    // flags is taken by value, so prepending the model path leaves the caller's vector untouched.
    RunResult run(std::vector<std::string> flags, const RunOptions& options = {}) const {
        flags.insert(flags.begin(), path);
        return run_velmor(flags, options);
    }
};

// At 70 characters this name is longer than the 60-column name field. The expected list therefore
// puts " type=" right after it with no padding.
const std::string kLongName(70, 'n');

GgufWriter tensor_model() {
    GgufWriter w = base_model();
    const float four[] = {1, 2, 3, 4};
    w.tensor_f32("token_embd.weight", {2, 2}, four);
    w.tensor_f32(kLongName, {4}, four, ggml::F16);
    // Q8_0 stores 32 values per 34-byte block: an f16 scale plus 32 int8 values. 32 columns by 2
    // rows gives 2 blocks, which is 68 bytes.
    w.tensor("blk.0.attn_q.weight", {32, 2}, ggml::Q8_0, std::string(68, '\0'));
    w.tensor_f32("scalar", {}, std::span<const float>(four, 1));
    // An unknown type with no data still lists as type=99, because listing never needs its byte
    // size.
    w.tensor("odd", {1, 1, 1}, 99, "");
    // The name is 6 characters but 7 bytes. The expected 54 spaces bring it to 60 characters, not
    // 60 bytes.
    w.tensor_f32("t\xC3\xA9nsor", {1}, std::span<const float>(four, 1));  // padded by characters, not bytes
    return w;
}

TEST(InspectEndToEnd, ListTensors) {
    Model m(tensor_model());
    // Names are padded to 60 columns: 17 + 43, 19 + 41, 6 + 54, 3 + 57. The type numbers printed
    // are F32 = 0, F16 = 1 and Q8_0 = 8.
    const std::string expect = "token_embd.weight" + std::string(43, ' ') + " type=0 dims=[2, 2]\n" + kLongName +
                               " type=1 dims=[4]\n" + "blk.0.attn_q.weight" + std::string(41, ' ') +
                               " type=8 dims=[32, 2]\n" + "scalar" + std::string(54, ' ') + " type=0 dims=[]\n" +
                               "odd" + std::string(57, ' ') + " type=99 dims=[1, 1, 1]\n" + "t\xC3\xA9nsor" +
                               std::string(54, ' ') + " type=0 dims=[1]\n";
    RunResult r = m.run({"--list-tensors"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_card(r.out), expect);
    // The tensor list comes first when both flags are given.
    RunResult both = m.run({"--tokenize", "x", "--list-tensors"});
    EXPECT_EQ(both.status, 0);
    // The output equals the bare list, so tokenisation printed nothing at all.
    EXPECT_EQ(after_card(both.out), expect);
}

GgufWriter bpe_model() {
    GgufWriter w = base_model();
    // The ids follow list order: Hello = 0, "," = 1, the space-marked world = 2, "!" = 3,
    // <|im_start|> = 4, <|im_end|> = 5, user = 6, the newline piece = 7, assistant = 8.
    w.strings("tokenizer.ggml.tokens", {"Hello", ",", "\xC4\xA0world", "!", "<|im_start|>", "<|im_end|>", "user",
                                        "\xC4\x8A", "assistant", "\xC4\xA0", "\"", "\\"});
    w.str("tokenizer.ggml.model", "gpt2");
    return w;
}

TEST(InspectEndToEnd, TokenizeDefaultText) {
    Model m(bpe_model());
    // With no text after --tokenize, "Hello, world!" is encoded. It splits into ids 0 to 3, and
    // the space-marked token prints as " world".
    RunResult r = m.run({"--tokenize"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_card(r.out),
              "text   : Hello, world!\n"
              "n_tok  : 4\n"
              "ids    : [0, 1, 2, 3]\n"
              "pieces : [\"Hello\", \",\", \" world\", \"!\"]\n");
}

TEST(InspectEndToEnd, TokenizeIsPlainEncoding) {
    Model m(bpe_model());
    // Special texts get no special treatment and nothing is added in front.
    RunResult r = m.run({"--tokenize", "<|im_end|>Hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The characters of <|im_end|> are not matched to id 5 and yield no ids at all. Only Hello
    // survives.
    EXPECT_EQ(after_card(r.out),
              "text   : <|im_end|>Hello\n"
              "n_tok  : 1\n"
              "ids    : [0]\n"
              "pieces : [\"Hello\"]\n");
}

TEST(InspectEndToEnd, TokenizeChat) {
    Model m(bpe_model());
    RunResult r = m.run({"--tokenize", "Hello", "--chat"});
    EXPECT_EQ(r.status, 0) << r.err;
    // <|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n
    EXPECT_EQ(after_card(r.out),
              "text   : Hello\n"
              "n_tok  : 9\n"
              "ids    : [4, 6, 7, 0, 5, 7, 4, 8, 7]\n"
              "pieces : [\"\", \"user\", \"\\n\", \"Hello\", \"\", \"\\n\", \"\", \"assistant\", \"\\n\"]\n");
    // "--chat" right after "--tokenize" is the text, and chat rendering is on.
    RunResult c = m.run({"--tokenize", "--chat"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(after_card(c.out).starts_with("text   : --chat\nn_tok  : ")) << c.out;
    EXPECT_TRUE(after_card(c.out).find("ids    : [4, 6, 7, ") != std::string::npos) << c.out;
}

TEST(InspectEndToEnd, PieceQuoting) {
    GgufWriter w = base_model();
    std::vector<std::string> toks = {"<unk>", "\xE2\x96\x81" "a"};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        toks.push_back(buf);
    }
    toks.push_back("e\xCC\x81");     // e + combining acute
    toks.push_back("\xE2\x80\x8B");  // zero-width space (format)
    // Token order is <unk> = 0, the space-marked a = 1, byte tokens <0x00> to <0xFF> = 2 to 257,
    // then 258 and 259. So '"' (0x22) maps to 36 and '\n' (0x0A) maps to 12.
    w.strings("tokenizer.ggml.tokens", toks).str("tokenizer.ggml.model", "llama");
    Model m(w);
    // Byte tokens have id 2 + byte.
    RunResult r = m.run({"--tokenize", "\"\\\n\t\r\x01 a\xC3\xA9" "e\xCC\x81\xE2\x80\x8B"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_card(r.out),
              "text   : \"\\\n\t\r\x01 a\xC3\xA9" "e\xCC\x81\xE2\x80\x8B\n"
              "n_tok  : 11\n"
              "ids    : [36, 94, 12, 11, 15, 3, 1, 197, 171, 258, 259]\n"
              "pieces : [\"\\\"\", \"\\\\\", \"\\n\", \"\\t\", \"\\r\", \"\\u{1}\", \" a\", "
              "\"\xEF\xBF\xBD\", \"\xEF\xBF\xBD\", \"e\\u{301}\", \"\\u{200b}\"]\n");
}

TEST(InspectEndToEnd, NoTokenizer) {
    Model m(base_model());
    RunResult r = m.run({"--tokenize", "abc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Tokenizer    : not found\n"), std::string::npos);
    // A tokenize request on a model without tokenizer keys still exits 0, printing "no tokenizer"
    // instead of an error.
    EXPECT_EQ(after_card(r.out), "no tokenizer\n");
}

TEST(InspectEndToEnd, VerifyGemvNeedsTheGpuBuild) {
#if defined(VELMOR_GPU_BUILD)
    GTEST_SKIP() << "the GPU build runs the check (tests/gpu)";
#endif
    Model m(tensor_model());
    RunResult r = m.run({"--verify-gemv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Outside the GPU build the refusal goes to standard output with status 0, and standard error
    // stays empty.
    EXPECT_EQ(after_card(r.out), "--verify-gemv requires a CUDA build\n");
    EXPECT_EQ(r.err, "");
    // The tokenisation comes before the GEMV check.
    RunResult t = m.run({"--verify-gemv", "--tokenize"});
    // Only "no tokenizer" follows the card, so the GEMV refusal line never ran once tokenisation
    // had answered.
    EXPECT_EQ(after_card(t.out), "no tokenizer\n");
}

TEST(InspectEndToEnd, UnwritableReportIsAFatalStop) {
    // The card fits under a 512-byte file-size limit, the tensor list does not:
    // the report's own failed write must end the run as a fatal stop.
    GgufWriter w = base_model();
    const float one[] = {1};
    for (int i = 0; i < 20; ++i) w.tensor_f32("t" + std::to_string(i), {1}, one);
    Model m(w);
    const auto out = m.dir / "out.txt";
    // Inside the -c script, $0, $1 and $2 are the binary, the model and the output file. Ignoring
    // XFSZ makes an oversized write fail with an error instead of killing the process, so velmor
    // sees the failure and reports it.
    const auto r = run_program("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$1\" --list-tensors > \"$2\"",
                                           velmor_binary(), m.path, out.string()});
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.err.rfind("velmor: fatal: failed printing to stdout: File too large", 0), 0u) << r.err;
    // The card was written before the limit was reached, so the file holds it up to the tokenizer
    // line.
    EXPECT_NE(read_file(out).find("Tokenizer    : not found\n"), std::string::npos);
}

// ---- GEMV report ----

TEST(GemvReport, LineFormat) {
    // The three fields are max difference, relative difference and pass flag. Values print with
    // five decimals, so 0.0000123 and 0.0000061 both show as 0.00001.
    GemvComparison ok{0.0000123f, 0.0000061f, true};
    EXPECT_EQ(gemv_report_line(12, "blk.0.attn_q.weight", 4096, 512, ok),
              "type  12  blk.0.attn_q.weight" + std::string(21, ' ') +
                  "  in=  4096 out=   512  maxdiff=0.00001  rel=0.00001  OK");
    // The name field is 40 characters wide, counted in characters: é takes 1 column plus 39
    // spaces.
    EXPECT_EQ(gemv_report_line(0, "\xC3\xA9", 32, 1, ok),
              "type   0  \xC3\xA9" + std::string(39, ' ') + "  in=    32 out=     1  maxdiff=0.00001  rel=0.00001  OK");
    GemvComparison bad{1.5f, 0.25f, false};
    // Fields wider than their widths are not cut. A 45-character name, type 1234 and in=12345678
    // all push the line wider.
    EXPECT_EQ(gemv_report_line(1234, std::string(45, 'x'), 12345678, 7, bad),
              "type 1234  " + std::string(45, 'x') + "  in=12345678 out=     7  maxdiff=1.50000  rel=0.25000  *** MISMATCH ***");
}

std::string q8_0_blocks(std::size_t n) {
    std::string s;
    for (std::size_t b = 0; b < n; ++b) {
        s += std::string("\x00\x30", 2);  // f16 0.125
        // The quants stay in [-10, 10]. For example, block 0, k = 1 gives 13 % 21 - 10 = 3.
        for (int k = 0; k < 32; ++k) s += static_cast<char>(static_cast<int>((b * 7 + k * 13) % 21) - 10);
    }
    return s;
}

TEST(GemvReport, OneMatrixPerTypeInFileOrder) {
    GgufWriter w;
    std::vector<float> vals(64 * 3);
    for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<float>(i % 7) - 3.0f;
    const std::span<const float> v(vals);
    w.tensor_f32("norm", {64}, v.first(64), ggml::F16);              // 1-D: does not take F16
    w.tensor_f32("f16_first", {64, 3}, v, ggml::F16);                // checked
    w.tensor_f32("f32_narrow", {48, 2}, v.first(96));                // takes F32, fails the size rule
    w.tensor_f32("f32_later", {64, 3}, v);                           // F32 already taken
    // 64 columns by 3 rows is 2 blocks per row times 3 rows, so 6 blocks of 34 bytes.
    w.tensor("q8", {64, 3}, ggml::Q8_0, q8_0_blocks(6));              // checked
    w.tensor_f32("f16_second", {64, 3}, v, ggml::F16);               // F16 already taken
    w.tensor_f32("three_d", {32, 2, 3}, v);                          // not two-dimensional
    const std::string bytes = w.bytes();
    auto map = MappedFile::from_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto file = parse_gguf(map);
    ASSERT_TRUE(file.has_value()) << file.error().long_form();

    int calls = 0;
    const GpuGemv same = [&](std::span<const float> x, std::span<const std::uint8_t> m, GgmlType t, std::uint64_t in,
                             std::uint64_t out) {
        ++calls;
        // The input vector's length equals the matrix's column count, and its second element is
        // the same in each call.
        EXPECT_EQ(x.size(), in);
        EXPECT_EQ(x[1], 0.736328125f);
        // Returning the host product makes each difference zero, so every checked line reports OK.
        return quant_matvec(x, m, t, in, out);
    };
    // Flushing before capture keeps earlier buffered output out of the captured text. Flushing
    // after the check makes sure all of the report is in it.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    run_gemv_check(*file, same);
    std::fflush(stdout);
    const std::string ok_out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ok_out, "type   1  f16_first" + std::string(31, ' ') +
                          "  in=    64 out=     3  maxdiff=0.00000  rel=0.00000  OK\n"
                          "type   8  q8" + std::string(38, ' ') +
                          "  in=    64 out=     3  maxdiff=0.00000  rel=0.00000  OK\n");

    const GpuGemv zeros = [](std::span<const float>, std::span<const std::uint8_t>, GgmlType, std::uint64_t,
                             std::uint64_t out) { return std::vector<float>(out, 0.0f); };
    ::testing::internal::CaptureStdout();
    run_gemv_check(*file, zeros);
    std::fflush(stdout);
    const std::string bad_out = ::testing::internal::GetCapturedStdout();
    // A mismatch does not stop the scan. Both chosen matrices are still reported, F16 first and
    // then Q8_0.
    EXPECT_EQ(std::count(bad_out.begin(), bad_out.end(), '\n'), 2);
    EXPECT_NE(bad_out.find("rel=1.00000  *** MISMATCH ***\ntype   8"), std::string::npos) << bad_out;
}



std::string fatal_message(const GgufFile& file) {
    const GpuGemv never = [](std::span<const float>, std::span<const std::uint8_t>, GgmlType, std::uint64_t,
                             std::uint64_t) -> std::vector<float> {
        // Each case must stop before the device product runs. A call marks the test failed, and
        // its empty result is never compared.
        ADD_FAILURE() << "the device product must not run";
        return {};
    };
    try {
        run_gemv_check(file, never);
    } catch (const FatalStop& e) {
        return e.what();
    }
    return "<no fatal stop>";
}

TEST(GemvReport, FatalStopsBeforeTheProduct) {
    {
        // A type outside the table stops where its byte size is needed.
        GgufWriter w;
        // The same unknown type that lists fine is fatal here, because the check needs its byte
        // size.
        w.tensor("odd", {32, 2}, 99, std::string(256, '\0'));
        EXPECT_EQ(fatal_message(parsed(w)), "unsupported ggml_type: 99");
    }
    {
        // Declared extents far beyond the file: stopped by the range check,
        // before the input vector is sized by them.
        GgufWriter w;
        // 2^40 F32 columns would need about 4 TiB, but only 128 bytes exist.
        w.tensor("big", {std::uint64_t{1} << 40, 1}, ggml::F32, std::string(128, '\0'));
        EXPECT_NE(fatal_message(parsed(w)).find("data out of range"), std::string::npos);
    }
    {
        GgufWriter w;
        // 64 by 4 F16 values is 256 times 2 = 512 bytes, against the 64 bytes present.
        w.tensor("short", {64, 4}, ggml::F16, std::string(64, '\0'));  // 512 bytes wanted
        EXPECT_NE(fatal_message(parsed(w)).find("data out of range"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmor::test
