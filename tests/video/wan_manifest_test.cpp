// Reading pack.json into the manifest records: the object and array forms,
// unknown keys, and the exact record errors with their positions.
#include "video/wan_manifest.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Checks read_wan_manifest on pack.json text. A manifest has id, backendCommit, files, totalBytes
// and profile, and each record may be an object or a positional array. Unknown keys are skipped
// and key names are case-sensitive. Each error is one message ending with the line and column
// where reading stopped. The helpers build a valid manifest from swappable raw JSON pieces, and
// after() finds the column that an expected error should name.
const std::string kProfile = R"({"width":416,"height":240,"fps":8,"minimumFrames":5,"maximumFrames":41})";
// One three-byte entry, so the default total of "3" matches it. Reading does not check this sum:
// the unknown-keys case reads a total of 0 against bytes of UINT64_MAX.
const std::string kFile = R"({"path":"a.gguf","bytes":3,"sha256":"ab"})";

// The pieces are spliced in as raw JSON text, so a case can put an ill-typed value in any of the
// last three fields.
std::string manifest(const std::string& files = "[" + kFile + "]", const std::string& total = "3",
                     const std::string& profile = kProfile) {
    return R"({"id":"pkg","backendCommit":"c0ffee","files":)" + files + R"(,"totalBytes":)" + total +
           R"(,"profile":)" + profile + "}";
}

std::string at(std::size_t column, std::size_t line = 1) {
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Column just after the first occurrence of `marker` (searching from `from`).
std::size_t after(const std::string& text, const std::string& marker, std::size_t from = 0) {
    // The 0-based index plus the marker length equals the 1-based column of the marker's last
    // character. In {"id":true}, "true" starts at index 6, giving column 10, the final 'e'. A
    // missing marker is recorded as a failure but still returns a number.
    const auto pos = text.find(marker, from);
    EXPECT_NE(pos, std::string::npos) << marker;
    return pos + marker.size();
}

TEST(WanManifest, ReadsTheObjectFormWithEveryField) {
    auto m = read_wan_manifest(manifest());
    ASSERT_TRUE(m) << m.error().long_form();
    EXPECT_EQ(m->id, "pkg");
    EXPECT_EQ(m->backend_commit, "c0ffee");
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].path, "a.gguf");
    EXPECT_EQ(m->files[0].bytes, 3u);
    EXPECT_EQ(m->files[0].sha256, "ab");
    EXPECT_EQ(m->total_bytes, 3u);
    EXPECT_EQ(m->profile, (WanProfile{416, 240, 8, 5, 41}));
}

TEST(WanManifest, SkipsUnknownKeysAtEveryLevel) {
    // Skipped values include nested arrays, objects, null, booleans and negative fractions. "ID"
    // differs in case from "id", so it is unknown. The largest u64 value is read exactly.
    const std::string text =
        R"({"comment":"made by hand","id":"pkg","extra":{"a":[1,{"b":null}],"c":true},"backendCommit":"c",)"
        R"("files":[{"note":[[]],"path":"p","bytes":18446744073709551615,"sha256":"s","ID":5}],)"
        R"("totalBytes":0,"profile":{"width":1,"height":2,"fps":3,"minimumFrames":4,"maximumFrames":5,"x":-1.5}})";
    auto m = read_wan_manifest(text);
    ASSERT_TRUE(m) << m.error().long_form();
    EXPECT_EQ(m->files[0].bytes, UINT64_MAX);
    EXPECT_EQ(m->profile, (WanProfile{1, 2, 3, 4, 5}));
}

TEST(WanManifest, ReadsArrayFormsOfEveryRecord) {
    // Each array lists the values in the same order as the object's fields, and the file entry and
    // profile inside it are arrays too.
    auto m = read_wan_manifest(R"(["pkg","c",[["p",7,"s"]],7,[416,240,8,5,41]])");
    ASSERT_TRUE(m) << m.error().long_form();
    EXPECT_EQ(m->id, "pkg");
    EXPECT_EQ(m->files[0].path, "p");
    EXPECT_EQ(m->files[0].bytes, 7u);
    EXPECT_EQ(m->profile, (WanProfile{416, 240, 8, 5, 41}));
}

TEST(WanManifest, AnEmptyFileListReads) {
    auto m = read_wan_manifest(manifest("[]", "0"));
    ASSERT_TRUE(m) << m.error().long_form();
    EXPECT_TRUE(m->files.empty());
}

struct BadCase {
    const char* what;
    std::string text;
    std::string message;  // the whole error text, position included
};

class WanManifestErrors : public ::testing::TestWithParam<BadCase> {};

// Every error here must be a single message, with no outer context added.
TEST_P(WanManifestErrors, ExactMessage) {
    const BadCase& c = GetParam();
    auto m = read_wan_manifest(c.text);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().long_form(), c.message) << c.what;
    EXPECT_EQ(m.error().chain().size(), 1u);
}

std::vector<BadCase> bad_cases() {
    std::vector<BadCase> v;
    // Missing fields are found only when the object closes. Here that is the "}" at column 2.
    v.push_back({"empty object", "{}", "missing field `id`" + at(2)});
    {
        const std::string t = R"({"id":"a","id":"a","backendCommit":"c"})";
        // Searching from index 2 skips the first "id" key at index 1, so the column is the closing
        // quote of the second key, 14. A repeated key is rejected even when both values are equal.
        v.push_back({"id twice, equal values", t, "duplicate field `id`" + at(after(t, "\"id\"", 2))});
    }
    {
        const std::string t = R"({"id":"x","backendCommit":"c","files":[],"totalBytes":1})";
        v.push_back({"only profile missing", t, "missing field `profile`" + at(t.size())});
    }
    {
        const std::string t = R"({"files":[],"profile":[1,2,3,4,5]})";
        // With several fields missing, the first in declared order is reported, whatever the keys'
        // order in the text.
        v.push_back({"first missing in declared order", t, "missing field `id`" + at(t.size())});
    }
    {
        const std::string t = R"({"id":"x","files":[],"totalBytes":1,"profile":[1,2,3,4,5]})";
        v.push_back({"backendCommit before later fields", t, "missing field `backendCommit`" + at(t.size())});
    }
    {
        const std::string t = R"({"ID":"x","backendCommit":"c","files":[],"totalBytes":1,"profile":[1,2,3,4,5]})";
        v.push_back({"upper-case key is unknown", t, "missing field `id`" + at(t.size())});
    }
    {
        const std::string t = manifest("[]", "1.5");
        v.push_back({"fractional total", t,
                     "invalid type: floating point `1.5`, expected u64" + at(after(t, "1.5"))});
    }
    {
        const std::string t = manifest("[]", "1e3");
        // An exponent makes the value a float even when it is whole. The message shows it as
        // `1000.0`.
        v.push_back({"exponent total", t,
                     "invalid type: floating point `1000.0`, expected u64" + at(after(t, "1e3"))});
    }
    {
        const std::string t = manifest("[]", "\"5\"");
        v.push_back({"quoted total", t, "invalid type: string \"5\", expected u64" + at(after(t, "\"5\""))});
    }
    {
        const std::string t = manifest("[]", "-1");
        // A negative number is an "invalid value", while a fraction or a string is an "invalid
        // type".
        v.push_back({"negative total", t, "invalid value: integer `-1`, expected u64" + at(after(t, "-1"))});
    }
    {
        const std::string t = manifest("[]", "0", "[416,240]");
        // Array forms are checked for length when they close, at the "]".
        v.push_back({"short profile array", t,
                     "invalid length 2, expected struct WanProfile with 5 elements" + at(after(t, "[416,240]"))});
    }
    {
        const std::string t = manifest("[]", "0", "\"p\"");
        v.push_back({"profile as text", t,
                     "invalid type: string \"p\", expected struct WanProfile" + at(after(t, "\"p\""))});
    }
    {
        const std::string t = manifest("[]", "0", R"({"width":-5})");
        v.push_back({"negative width", t, "invalid value: integer `-5`, expected usize" + at(after(t, "-5"))});
    }
    {
        const std::string t = manifest("[]", "0", R"({"width":4.0})");
        v.push_back({"fractional width", t,
                     "invalid type: floating point `4.0`, expected usize" + at(after(t, "4.0"))});
    }
    {
        const std::string t = manifest("[]", "0", R"({"width":1,"height":2,"fps":3,"minimumFrames":4})");
        // Reading stops at the profile's "}", so the column lies inside the manifest, not at its
        // end.
        v.push_back({"profile lacks maximumFrames", t,
                     "missing field `maximumFrames`" + at(after(t, "\"minimumFrames\":4}"))});
    }
    {
        const std::string t = manifest(R"([{"bytes":1,"sha256":"s"}])");
        // The entry's other fields are present, so the position is the closing brace of the entry.
        v.push_back({"file entry lacks path", t, "missing field `path`" + at(after(t, "\"sha256\":\"s\"}"))});
    }
    {
        const std::string t = manifest(R"([["p",1]])");
        v.push_back({"short file entry array", t,
                     "invalid length 2, expected struct ManifestFile with 3 elements" + at(after(t, "[\"p\",1]"))});
    }
    {
        const std::string t = manifest(R"([{"path":"p","path":"q"}])");
        // The search starts at the first value "p", so it finds the second path key, which is
        // where the repeat is reported.
        v.push_back({"file path twice", t, "duplicate field `path`" + at(after(t, "\"path\"", t.find("\"p\"")))});
    }
    {
        const std::string t = manifest(R"([{"path":7}])");
        v.push_back({"path as number", t, "invalid type: integer `7`, expected a string" + at(after(t, "\"path\":7"))});
    }
    {
        const std::string t = manifest(R"([{"path":"p","bytes":"1"}])");
        v.push_back({"bytes quoted", t, "invalid type: string \"1\", expected u64" + at(after(t, "\"bytes\":\"1\""))});
    }
    {
        const std::string t = manifest("[5]");
        // A number where an entry is expected is reported at its last digit.
        v.push_back({"file entry as number", t,
                     "invalid type: integer `5`, expected struct ManifestFile" + at(after(t, "[5"))});
    }
    {
        const std::string t = R"({"id":true})";
        // The type error comes before the object closes, so the missing-field checks never run.
        v.push_back({"id as boolean", t, "invalid type: boolean `true`, expected a string" + at(after(t, "true"))});
    }
    {
        const std::string t = R"(["pkg","c",[],0])";
        // The array's other values are valid, and the error points at the closing bracket, the
        // last character.
        v.push_back({"short manifest array", t,
                     "invalid length 4, expected struct WanManifest with 5 elements" + at(t.size())});
    }
    v.push_back({"manifest as number", "5", "invalid type: integer `5`, expected struct WanManifest" + at(1)});
    // "null" ends at column 4.
    v.push_back({"manifest as null", "null", "invalid type: null, expected struct WanManifest" + at(4)});
    {
        const std::string t = "{\n  \"id\": \"x\",\n  \"backendCommit\": \"c\"\n}";
        v.push_back({"position counts lines", t, "missing field `files`" + at(1, 4)});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Table, WanManifestErrors, ::testing::ValuesIn(bad_cases()));

TEST(WanManifest, MalformedJsonIsTheReadersOwnError) {
    // A trailing character, a trailing comma, an unterminated string and a six-value profile are
    // all errors. Only the presence of a position is checked, not the wording.
    for (const std::string& text : {manifest() + "x", std::string(R"({"id":"a",})"), std::string(R"({"id":"a)"),
                                    manifest("[]", "0", "[416,240,8,5,41,1]")}) {
        auto m = read_wan_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_NE(m.error().long_form().find(" at line 1 column "), std::string::npos) << m.error().long_form();
    }
}

TEST(WanManifest, EveryTruncationIsAnErrorWithAPosition) {
    const std::string text = R"({"id":"pkg","backendCommit":"c","files":[{"path":"p","bytes":1,"sha256":"s"}],)"
                             R"("totalBytes":1,"profile":[416,240,8,5,41]})";
    ASSERT_TRUE(read_wan_manifest(text));
    // Every proper prefix, from the empty text up to the last character short of the whole, must
    // fail with a position.
    for (std::size_t n = 0; n < text.size(); ++n) {
        auto m = read_wan_manifest(text.substr(0, n));
        ASSERT_FALSE(m) << n;
        EXPECT_NE(m.error().long_form().find(" at line 1 column "), std::string::npos) << m.error().long_form();
    }
}

TEST(WanManifest, FilesAsAMapIsATypeError) {
    auto m = read_wan_manifest(manifest("{}"));
    ASSERT_FALSE(m);
    // rfind from index 0 is a prefix test. The column after it is not fixed.
    EXPECT_EQ(m.error().long_form().rfind("invalid type: map, expected a sequence at line 1 column ", 0), 0u)
        << m.error().long_form();
}

TEST(WanManifest, ProfileTextForm) {
    // The text form uses snake_case field names in declaration order.
    EXPECT_EQ(wan_profile_text({416, 240, 8, 5, 41}),
              "WanProfile { width: 416, height: 240, fps: 8, minimum_frames: 5, maximum_frames: 41 }");
    EXPECT_EQ(wan_profile_text({640, 240, 8, 5, 41}),
              "WanProfile { width: 640, height: 240, fps: 8, minimum_frames: 5, maximum_frames: 41 }");
    // Zero and the largest u64 are printed in full decimal.
    EXPECT_EQ(wan_profile_text({0, UINT64_MAX, 1, 2, 3}),
              "WanProfile { width: 0, height: 18446744073709551615, fps: 1, minimum_frames: 2, maximum_frames: 3 }");
}

}  // namespace
}  // namespace velmor
