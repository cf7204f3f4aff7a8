// Command-line lookups (in process) and the first-argument dispatch (end to
// end through the built binary).
#include <gtest/gtest.h>

#include "cli/flags.h"
#include "support/gguf_writer.h"
#include "support/process.h"

using namespace velmor;
using namespace velmor::test;

// The table pins down the accepted form: at most one leading plus, then ASCII decimal digits only,
// with any number of leading zeros, up to 18446744073709551615. Minus signs (even on zero),
// spaces, points, hex, exponents, empty text and non-ASCII digits all give nullopt.
TEST(ParseUsizeArg, Table) {
    struct Case {
        std::string text;
        // nullopt marks text that must be refused. For example, "18446744073709551616" is one past
        // the 64-bit maximum, so it must fail rather than wrap to 0.
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"007", 7},
        {"+007", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"+18446744073709551615", 18446744073709551615ull},
        {"00000000000000000000018446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4 2", std::nullopt},
        {"4.0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // a non-ASCII digit
    };
    // The failing text is printed in quotes so that empty or space-padded cases can be told apart.
    for (const auto& c : cases) EXPECT_EQ(parse_usize_arg(c.text), c.value) << '"' << c.text << '"';
}

// has_flag compares each element whole, exactly and case-sensitively, over every element, index 0
// included. flag_value returns the element after the first exact match, whatever that element
// looks like.
TEST(Flags, WholeArgumentMatchAnywhere) {
    const Args args = {"velmor", "--list-tensors", "model.gguf", "--tokenize", "--chat", "--x", "1", "--x", "2"};
    EXPECT_TRUE(has_flag(args, "--list-tensors"));  // element 1 is searched too
    EXPECT_TRUE(has_flag(args, "velmor"));          // and the program path
    EXPECT_TRUE(has_flag(args, "--chat"));
    EXPECT_FALSE(has_flag(args, "--cha"));
    EXPECT_FALSE(has_flag(args, "--CHAT"));
    EXPECT_FALSE(has_flag(args, "--x=1"));
    EXPECT_FALSE(has_flag(args, ""));
    EXPECT_EQ(flag_value(args, "--tokenize"), "--chat");  // the value may look like a flag
    EXPECT_EQ(flag_value(args, "--x"), "1");             // the first occurrence counts
    // "2" is the last element, so nothing follows it to serve as a value.
    EXPECT_EQ(flag_value(args, "2"), std::nullopt);      // last element: no value
    EXPECT_EQ(flag_value(args, "--missing"), std::nullopt);
    EXPECT_EQ(flag_value(Args{}, "--x"), std::nullopt);
    // An empty following element is still a value, distinct from nullopt.
    EXPECT_EQ(flag_value(Args{"a", "--x", ""}, "--x"), "");
}

namespace {

// The whole expected outcome of one run: the exit status and the exact stdout and stderr.
struct Expect {
    int status;
    std::string out;
    std::string err;
};

// Each argument is shown in brackets so that empty or space-containing arguments stay visible in a
// failure message. A status mismatch also prints stderr.
void expect_run(const std::vector<std::string>& args, const Expect& e, const RunOptions& opts = {}) {
    RunResult r = run_velmor(args, opts);
    std::string shown;
    for (const auto& a : args) shown += " [" + a + "]";
    EXPECT_EQ(r.status, e.status) << shown << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, e.out) << shown;
    EXPECT_EQ(r.err, e.err) << shown;
}

// The fatal line: the message, then the source location.
void expect_fatal(const RunResult& r, const std::string& out, const std::string& message) {
    // Fatal stops exit with 101, apart from the status 2 that usage errors and refusals give.
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_EQ(r.out, out);
    const std::string prefix = "velmor: fatal: " + message + " (at ";
    // Only the prefix is compared, because the source location after "(at " varies.
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    // The first newline must be the final character, so the fatal report is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

}  // namespace

// Modes that need the vulkan feature are refused with status 2 and one stderr line. Trailing
// arguments are not parsed, so "--steps x" causes no complaint.
TEST(Dispatch, RefusedModes) {
    const std::string wan = "Wan generation requires a binary built with the vulkan feature\n";
    const std::string vulkan = "this binary was built without the vulkan feature\n";
    expect_run({"--generate-wan"}, {2, "", wan});
    expect_run({"--generate-wan", "dir", "--steps", "x", "--list-tensors"}, {2, "", wan});
    expect_run({"--vulkan-benchmark"}, {2, "", vulkan});
    expect_run({"--vulkan-benchmark", "whatever"}, {2, "", vulkan});
    expect_run({"--vulkan-host-import-probe"}, {2, "", vulkan});
    expect_run({"--vulkan-host-import-probe", "a", "b"}, {2, "", vulkan});
}

// Without a directory, each inspect mode prints its own usage line and exits with 2.
TEST(Dispatch, MediaModesWithoutDirectoryPrintUsage) {
    expect_run({"--inspect-wan"}, {2, "", "usage: velmor --inspect-wan <model-directory> [--encode-wan <prompt>]\n"});
    expect_run({"--inspect-sd15"}, {2, "", "usage: velmor --inspect-sd15 <model-directory> [--list-tensors]\n"});
    expect_run({"--inspect-sdxl"}, {2, "", "usage: velmor --inspect-sdxl <model-directory> [--stage-vulkan]\n"});
}

// With no arguments, tiny_model.gguf is opened relative to the working directory. The empty
// temporary directory makes that fail after the "Opening" line has already reached stdout.
TEST(Dispatch, NoArgumentsOpensTheDefaultModel) {
    TempDir dir;
    RunOptions opts;
    opts.cwd = dir.path();
    expect_fatal(run_velmor({}, opts), "Opening tiny_model.gguf...\n", "Cannot open tiny_model.gguf");
}

// Only exact mode flags dispatch. A case variant, an empty string, a flag that is valid later, or
// a path with a space is used verbatim as the model path, so "--tokenize" is never reached.
TEST(Dispatch, AnyOtherFirstArgumentIsAModelPath) {
    TempDir dir;
    RunOptions opts;
    opts.cwd = dir.path();
    for (std::string first : {"--list-tensors", "--generate-sd15", "--generate-sdxl", "--inspect-WAN", "",
                              "--server", "some dir/model.gguf"}) {
        SCOPED_TRACE(first);
        expect_fatal(run_velmor({first, "--tokenize"}, opts), "Opening " + first + "...\n", "Cannot open " + first);
    }
}

// A GGUF holding only the architecture and five dimension keys, with no tensors.
TEST(Dispatch, DefaultModelIsFoundInTheWorkingDirectory) {
    TempDir dir;
    GgufWriter w;
    w.architecture("llama")
        .u32("llama.embedding_length", 8)
        .u32("llama.head_count", 2)
        .u32("llama.block_count", 1)
        .u32("llama.feed_forward_length", 16)
        .u32("llama.vocab_size", 4);
    w.write(dir / "tiny_model.gguf");
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult r = run_velmor({}, opts);
    // rfind with position 0 matches only at the start, so this checks a prefix; later output is
    // not checked.
    EXPECT_EQ(r.out.rfind("Opening tiny_model.gguf...\nArchitecture : llama\n", 0), 0u) << r.out;
}

// Each list carries bytes that are not valid UTF-8, in the first position, in a mode's argument,
// and after a flag.
TEST(Dispatch, ArgumentsMustBeValidUnicode) {
    TempDir dir;
    RunOptions opts;
    opts.cwd = dir.path();
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"model\xFF.gguf"}, {"--generate-wan", "\xC0\xAF"}, {"m.gguf", "--tokenize", "\xED\xA0\x80"}}) {
        RunResult r = run_velmor(args, opts);
        EXPECT_EQ(r.status, 101) << r.err;
        // The check comes before anything is printed, so even the "Opening" line is absent.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("velmor: fatal: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("not valid Unicode"), std::string::npos) << r.err;
    }
}
