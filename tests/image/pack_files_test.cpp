// The pack checks one at a time: the root, the file resolution with its escape
// rule (".." and links), JSON files, the configuration getters with their
// number rules, and the tensor checks and listing on hand-made tensor maps.
#include "image/pack_files.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/error.h"
#include "image/pack_config.h"
#include "support/process.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// The platform's own text for a missing file, so the expected messages match whatever wording the
// C library produces.
const std::string kNoEntry = os_error_text(ENOENT);

// write_file, with the parent directories made first.
void put_file(const fs::path& path, const std::string& bytes) {
    // Making the missing parents first lets a nested path such as root/a/config.json be written in
    // one call.
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

// Turns a Status into "OK" or the error's long form, so each case compares as one string and a
// failure prints the whole message.
std::string error_of(const Status& s) { return s ? "OK" : s.error().long_form(); }
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "OK" : r.error().long_form();
}

// A directory "pack" inside a fresh temporary directory, both canonical.
struct PackDir {
    // Member order matters: tmp is declared first, so base can be computed from its path. base is
    // canonical, so expected paths equal the canonical paths returned by the functions under test
    // even when the temporary directory sits behind a link.
    TempDir tmp;
    fs::path base = fs::canonical(tmp.path());
    fs::path root = base / "pack";
    // root is created in the constructor body, after every member has been initialised.
    PackDir() { fs::create_directories(root); }
};

TEST(PackRoot, CanonicalDirectory) {
    PackDir d;
    fs::create_directories(d.root / "sub");
    // "sub/.." and "." collapse back to the root, so equality with d.root shows that the path is
    // canonicalised.
    auto r = open_pack_root((d.root / "sub" / ".." / ".").string());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, d.root);
    // A directory link to the root also yields the canonical root, not the link's own path.
    fs::create_directory_symlink(d.root, d.base / "link");
    EXPECT_EQ(open_pack_root((d.base / "link").string()).value(), d.root);
}

TEST(PackRoot, MissingAndNotADirectory) {
    PackDir d;
    // "nope" does not exist, so resolution fails even though a purely textual ".." would lead back
    // to base; the message repeats the path as typed.
    const std::string missing = (d.base / "nope" / "..").string();
    EXPECT_EQ(error_of(open_pack_root(missing)),
              "cannot resolve model directory " + missing + ": " + kNoEntry);
    put_file(d.base / "file", "x");
    // The message shows the canonical path, not the one typed.
    EXPECT_EQ(error_of(open_pack_root((d.root / ".." / "file").string())),
              "model root is not a directory: " + (d.base / "file").string());
}

TEST(ResolveModelFile, InsideThePack) {
    PackDir d;
    put_file(d.root / "a" / "config.json", "{}");
    // The relative name is taken under the root, and the result is the full path of the file.
    auto r = resolve_model_file(d.root, "a/config.json");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, d.root / "a" / "config.json");
    // A link that stays inside the pack resolves to its target.
    fs::create_symlink(d.root / "a" / "config.json", d.root / "inner");
    // The link's path differs from its target's, but the expected value is the target, so the link
    // is followed.
    EXPECT_EQ(resolve_model_file(d.root, "inner").value(), d.root / "a" / "config.json");
}

TEST(ResolveModelFile, Refusals) {
    PackDir d;
    fs::create_directories(d.root / "dir");
    put_file(d.base / "x" / "config.json", "{}");
    // The sibling ends up named pack2, so its path begins with the root's text ".../pack". The
    // prefix_trap case shows that containment is not judged by a string prefix.
    put_file(d.base / "packed" / "f", "{}");  // a sibling whose name extends the root's
    // Both links sit inside the pack but point outside it; the cases for these links show that
    // their targets decide the outcome.
    fs::create_symlink(d.base / "x" / "config.json", d.root / "outlink");
    fs::create_directory_symlink(d.base / "x", d.root / "outdir");
    fs::rename(d.base / "packed", d.base / "pack2");
    fs::create_symlink(d.base / "pack2" / "f", d.root / "prefix_trap");
    const std::string root = d.root.string();
    // Each case pairs a name passed to resolve_model_file with the exact message expected. "dir"
    // and "." exist but are not regular files, and their messages show the joined path as given.
    struct Case {
        const char* relative;
        std::string message;
    } cases[] = {
        {"missing.json", "required model file is missing: " + root + "/missing.json: " + kNoEntry},
        {"../x/config.json", "model file escapes the pack directory: ../x/config.json"},
        // Canonicalisation comes first: a ".." name whose target is absent is missing.
        {"../y/config.json",
         "required model file is missing: " + root + "/../y/config.json: " + kNoEntry},
        {"outlink", "model file escapes the pack directory: outlink"},
        {"outdir/config.json", "model file escapes the pack directory: outdir/config.json"},
        {"prefix_trap", "model file escapes the pack directory: prefix_trap"},
        {"dir", "required model path is not a regular file: " + root + "/dir"},
        {".", "required model path is not a regular file: " + root + "/."},
    };
    // Streaming the relative name labels which case failed.
    for (const Case& c : cases) EXPECT_EQ(error_of(resolve_model_file(d.root, c.relative)), c.message) << c.relative;
    const std::string abs = (d.base / "x" / "config.json").string();
    // An absolute path outside the pack is refused too, and the message quotes it as passed.
    EXPECT_EQ(error_of(resolve_model_file(d.root, abs)), "model file escapes the pack directory: " + abs);
}

TEST(ReadJsonFile, DocumentsAndErrors) {
    PackDir d;
    put_file(d.root / "ok.json", R"({"a": [1, "x"]})");
    auto doc = read_json_file(d.root / "ok.json");
    ASSERT_TRUE(doc.has_value());
    // The pointer "/a/1" selects the second element of the array under "a".
    EXPECT_EQ(doc->pointer("/a/1")->as_string(), "x");
    const std::string p = d.root.string();
    put_file(d.root / "bad.json", "{\"a\": }");
    // Column 7 is the closing brace in {"a": }, where a value was expected.
    EXPECT_EQ(error_of(read_json_file(d.root / "bad.json")),
              "invalid JSON in " + p + "/bad.json: expected value at line 1 column 7");
    // A lone 0xE9 byte is not valid UTF-8, so the file is rejected. Only the prefix is checked,
    // leaving the parser's detail text unpinned.
    put_file(d.root / "latin1.json", "{\"a\": \"caf\xE9\"}");
    EXPECT_TRUE(error_of(read_json_file(d.root / "latin1.json")).starts_with("invalid JSON in " + p + "/latin1.json: "));
    // An empty file is invalid JSON rather than an empty document; it is reported at column 0.
    put_file(d.root / "empty.json", "");
    EXPECT_EQ(error_of(read_json_file(d.root / "empty.json")),
              "invalid JSON in " + p + "/empty.json: EOF while parsing a value at line 1 column 0");
    // A missing file is reported as a read error, before any parsing.
    EXPECT_EQ(error_of(read_json_file(d.root / "gone.json")), "cannot read " + p + "/gone.json: " + kNoEntry);
}

// Used only on literals written in this file, so the value is taken without checking for an error.
JsonValue parse(const std::string& text) { return parse_json(text).value(); }

TEST(ConfigGetters, StringsIntegersBooleans) {
    // "a/b" is reached with the JSON Pointer escape "~1" for "/". "f" is 64.0 and "ts" is the
    // string "true"; both test type rules rather than values.
    const JsonValue doc = parse(R"({"s": "quick_gelu", "q": "a\"b", "i": 768, "neg": -4, "f": 64.0, "t": true,
        "ts": "true", "arr": ["x", "CLIPTextModel"], "a/b": "slash"})");
    // A closure per case lets the string, integer and boolean getters share one table. A value of
    // the wrong kind reads as missing: 768 is not a string, -4 and 64.0 are not accepted integers,
    // and the string "true" is not a boolean. In a mismatch message the found string is shown
    // JSON-quoted, with its inner quote escaped.
    struct Case {
        std::function<Status()> check;
        std::string message;
    } cases[] = {
        {[&] { return expect_config_string(doc, "/s", "quick_gelu"); }, "OK"},
        {[&] { return expect_config_string(doc, "/arr/1", "CLIPTextModel"); }, "OK"},
        {[&] { return expect_config_string(doc, "/a~1b", "slash"); }, "OK"},
        {[&] { return expect_config_string(doc, "/s", "gelu"); },
         "config field /s is \"quick_gelu\"; expected \"gelu\""},
        {[&] { return expect_config_string(doc, "/q", "ab"); }, "config field /q is \"a\\\"b\"; expected \"ab\""},
        {[&] { return expect_config_string(doc, "/i", "768"); }, "missing string config field /i"},
        {[&] { return expect_config_string(doc, "/arr/2", "x"); }, "missing string config field /arr/2"},
        {[&] { return expect_config_string(doc, "/nope", "x"); }, "missing string config field /nope"},
        {[&] { return expect_config_integer(doc, "/i", 768); }, "OK"},
        {[&] { return expect_config_integer(doc, "/i", 1024); }, "config field /i is 768; expected 1024"},
        {[&] { return expect_config_integer(doc, "/neg", 4); }, "missing integer config field /neg"},
        {[&] { return expect_config_integer(doc, "/f", 64); }, "missing integer config field /f"},
        {[&] { return expect_config_integer(doc, "/s", 64); }, "missing integer config field /s"},
        {[&] { return expect_config_bool(doc, "/t", true); }, "OK"},
        {[&] { return expect_config_bool(doc, "/t", false); }, "config field /t is true; expected false"},
        {[&] { return expect_config_bool(doc, "/ts", true); }, "missing boolean config field /ts"},
        {[&] { return expect_config_bool(doc, "/i", true); }, "missing boolean config field /i"},
    };
    // Each check runs lazily inside the loop, against the same document.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.check()), c.message);
}

TEST(ConfigGetters, Numbers) {
    // "close" differs from 1e-05 by 1e-18 and passes, but "beta" differs from its expected value
    // by 1e-7 and fails. Messages print numbers in their shortest form: 1e-05 appears as 0.00001
    // and 1000.0 as 1000.
    const JsonValue doc = parse(R"({"eps": 1e-05, "one": 1, "neg": -2, "big": 1000.0, "close": 0.000010000000000001,
        "text": "0.00001", "beta": 0.012})");
    // Unlike the integer getter, the number check accepts integers, including negative ones; a
    // string holding a number still counts as missing.
    struct Case {
        const char* pointer;
        double expected;
        std::string message;
    } cases[] = {
        {"/eps", 0.00001, "OK"},
        {"/close", 0.00001, "OK"},  // within 1e-12
        {"/one", 1.0, "OK"},        // an integer passes a number check
        {"/neg", -2.0, "OK"},
        {"/eps", 0.0001, "config field /eps is 0.00001; expected 0.0001"},
        {"/big", 1.5, "config field /big is 1000; expected 1.5"},
        {"/beta", 0.0120001, "config field /beta is 0.012; expected 0.0120001"},
        {"/neg", 2.0, "config field /neg is -2; expected 2"},
        {"/text", 0.00001, "missing numeric config field /text"},
        {"/absent", 1.0, "missing numeric config field /absent"},
    };
    for (const Case& c : cases) {
        // The pointer labels the failing case.
        EXPECT_EQ(error_of(expect_config_number(doc, c.pointer, c.expected)), c.message) << c.pointer;
    }
}

TEST(ConfigGetters, IntegerArrays) {
    // "float" has only two elements yet reports the integer rule rather than a length mismatch, so
    // element types are checked before the arrays are compared.
    const JsonValue doc = parse(R"({"ok": [320, 640, 1280, 1280], "short": [320, 640, 1280], "empty": [],
        "float": [320.0, 640], "neg": [-1], "text": ["320"], "scalar": 320})");
    // The expected values are unsigned, so a negative element such as -1 can never match and is
    // refused as a non-integer.
    const std::vector<std::uint64_t> expected{320, 640, 1280, 1280};
    struct Case {
        const char* pointer;
        std::string message;
    } cases[] = {
        {"/ok", "OK"},
        {"/short", "config field /short is [320, 640, 1280]; expected [320, 640, 1280, 1280]"},
        {"/empty", "config field /empty is []; expected [320, 640, 1280, 1280]"},
        {"/float", "config field /float must contain only integers"},
        {"/neg", "config field /neg must contain only integers"},
        {"/text", "config field /text must contain only integers"},
        {"/scalar", "missing array config field /scalar"},
        {"/absent", "missing array config field /absent"},
    };
    // A scalar and an absent key both count as a missing array.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(expect_config_int_array(doc, c.pointer, expected)), c.message) << c.pointer;
    }
}

// Only dtype and shape are set; the tests below depend on nothing else in RawTensorInfo.
RawTensorInfo info(Dtype dtype, std::vector<std::uint64_t> shape) {
    RawTensorInfo t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    return t;
}

// The checks run in order: presence, then dtype, then shape. The first failure is the only one
// reported.
TEST(TensorChecks, RequiredTensorOrderOfChecks) {
    SafeTensorMap m;
    m["w"] = info(Dtype::F16, {1280, 768});
    m["ids"] = info(Dtype::F32, {1, 76});
    EXPECT_EQ(error_of(check_required_tensor(m, "w", Dtype::F16, {1280, 768})), "OK");
    EXPECT_EQ(error_of(check_required_tensor(m, "x", Dtype::F16, {1})), "required tensor is missing: x");
    // The dtype is reported even though the shape is wrong too.
    EXPECT_EQ(error_of(check_required_tensor(m, "ids", Dtype::I64, {1, 77})), "tensor ids is F32; expected I64");
    EXPECT_EQ(error_of(check_required_tensor(m, "w", Dtype::F16, {1280, 1024})),
              "tensor w has shape [1280, 768]; expected [1280, 1024]");
    // A trailing dimension of 1 still counts as a different shape, so the rank must match as well.
    EXPECT_EQ(error_of(check_required_tensor(m, "w", Dtype::F16, {1280, 768, 1})),
              "tensor w has shape [1280, 768]; expected [1280, 768, 1]");
}

TEST(TensorChecks, AllF16NamesTheFirstInNameOrder) {
    SafeTensorMap m;
    // An empty map passes.
    EXPECT_EQ(error_of(require_all_f16(m, "UNet")), "OK");
    m["c.z"] = info(Dtype::F16, {1});
    EXPECT_EQ(error_of(require_all_f16(m, "UNet")), "OK");
    m["b.x"] = info(Dtype::F32, {1});
    m["a.y"] = info(Dtype::BF16, {1});
    // b.x (F32) was inserted before a.y (BF16), but a.y is reported, so the map is walked in name
    // order rather than insertion order.
    EXPECT_EQ(error_of(require_all_f16(m, "UNet")), "UNet tensor a.y is BF16; the mobile pack requires F16");
}

// Tensors are grouped by the text before their first "." and counted: here conv_in has 2 and
// up_blocks has 1.
TEST(TensorChecks, Tree) {
    SafeTensorMap m;
    m["conv_in.weight"] = info(Dtype::F16, {1});
    m["conv_in.bias"] = info(Dtype::F16, {1});
    m["up_blocks.0.x"] = info(Dtype::F16, {1});
    const TensorTree expected{{"conv_in", 2}, {"up_blocks", 1}};
    EXPECT_EQ(error_of(check_tensor_tree(m, "VAE", expected)), "OK");
    m["extra"] = info(Dtype::F16, {1});  // no "." : counted under its whole name
    // The found tree is printed with its keys in name order, followed by the expected tree.
    EXPECT_EQ(error_of(check_tensor_tree(m, "VAE", expected)),
              "VAE tensor tree is {\"conv_in\": 2, \"extra\": 1, \"up_blocks\": 1}; expected "
              "{\"conv_in\": 2, \"up_blocks\": 1}");
    m.erase("extra");
    m.erase("up_blocks.0.x");
    m["down_blocks.0.x"] = info(Dtype::F16, {1});  // moved between segments
    // The total is still 3 tensors, but the segment names differ, so the check fails. The
    // component label changes only the message.
    EXPECT_EQ(error_of(check_tensor_tree(m, "UNet", expected)),
              "UNet tensor tree is {\"conv_in\": 2, \"down_blocks\": 1}; expected {\"conv_in\": 2, \"up_blocks\": 1}");
}

// The listing has one line per tensor, in name order. Names shorter than 88 characters are padded
// to 88: "a" gets 87 spaces and the 47-character embedding name gets 41. The 90-character name is
// followed by a single space. An empty map gives an empty string.
TEST(TensorChecks, ListingLines) {
    SafeTensorMap m;
    EXPECT_EQ(component_tensor_lines("vae", m), "");
    m["text_model.embeddings.position_embedding.weight"] = info(Dtype::F16, {77, 768});
    m["a"] = info(Dtype::I64, {1, 77});
    const std::string long_name(90, 'n');
    m[long_name] = info(Dtype::F32, {3});
    const std::string expected =
        "text_encoder a" + std::string(87, ' ') + " I64 [1, 77]\n" +
        "text_encoder " + long_name + " F32 [3]\n" +
        "text_encoder text_model.embeddings.position_embedding.weight" + std::string(88 - 47, ' ') +
        " F16 [77, 768]\n";
    EXPECT_EQ(component_tensor_lines("text_encoder", m), expected);
    // A component name longer than the 12-character column is not cut; it is followed by one
    // space.
    EXPECT_EQ(component_tensor_lines("a_component_name", m).substr(0, 18), "a_component_name a");
    // "unet" is padded to 12 characters and then separated by a space, so the tensor name starts
    // at column 14.
    EXPECT_EQ(component_tensor_lines("unet", m).substr(0, 14), "unet         a");
}

}  // namespace
}  // namespace velmor::test
