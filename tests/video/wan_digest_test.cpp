// Streaming SHA-256 of pack files: published test vectors, a file that spans
// several read chunks against the system's sha256sum, and the many-file form.
#include "video/wan_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "support/process.h"
#include "support/wan_pack_writer.h"

namespace velmor::test {
namespace {

// Checks the SHA-256 helpers against fixed digests, against the system sha256sum for files around
// the read-chunk size kWanHashChunk, and for the many-file form. In the many-file form each path
// keeps its position and its own success or error. hex_lower must print each byte as two
// lower-case digits, keeping leading zeros.
TEST(WanDigest, PublishedVectors) {
    TempDir t;
    write_file(t / "empty", "");
    write_file(t / "abc", "abc");
    // This 56-byte message needs two 64-byte blocks once padded: 56 + 1 marker byte + 8 length
    // bytes = 65.
    write_file(t / "two-blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(*sha256_file_hex((t / "empty").string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*sha256_file_hex((t / "abc").string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*sha256_file_hex((t / "two-blocks").string()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Fills the string eight bytes at a time from a seeded 64-bit generator. The last step copies only
// what is left: for n = 1001, the step at i = 1000 copies one byte.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

TEST(WanDigest, FilesLongerThanOneReadAgreeWithSha256sum) {
    TempDir t;
    std::vector<std::string> paths;
    // The sizes fall one byte short of a chunk, exactly on one chunk, and five bytes past two
    // chunks, so the reader's loop ends in each of these ways. Each file's size is also its seed.
    for (std::size_t size : {kWanHashChunk - 1, kWanHashChunk, 2 * kWanHashChunk + 5}) {
        const auto p = t / ("f" + std::to_string(size));
        write_file(p, random_bytes(size, static_cast<unsigned>(size)));
        paths.push_back(p.string());
    }
    std::vector<std::string> args = {"sha256sum"};
    args.insert(args.end(), paths.begin(), paths.end());
    // sha256sum is found through env and hashes all files in one run. Each output line starts with
    // the 64-digit hex digest.
    const auto run = run_program("/usr/bin/env", args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto many = sha256_files_hex(paths);
    ASSERT_EQ(many.size(), paths.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // pos moves to the start of the next line after each digest is taken, so the digests are
        // matched in path order.
        const std::string expected = run.out.substr(pos, 64);
        pos = run.out.find('\n', pos) + 1;
        EXPECT_EQ(*sha256_file_hex(paths[i]), expected) << paths[i];
        ASSERT_TRUE(many[i]);
        EXPECT_EQ(*many[i], expected) << paths[i];
    }
}

TEST(WanDigest, ManyFilesKeepTheirOrderAndErrors) {
    TempDir t;
    std::vector<std::string> paths, contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(random_bytes(1000 + i, i));
        paths.push_back((t / ("f" + std::to_string(i))).string());
        write_file(paths.back(), contents.back());
    }
    // The missing path goes in at index 2, and a placeholder content keeps the two lists lined up.
    // The files after it must still be hashed.
    paths.insert(paths.begin() + 2, (t / "absent").string());
    contents.insert(contents.begin() + 2, "");
    const auto got = sha256_files_hex(paths);
    ASSERT_EQ(got.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i == 2) {
            ASSERT_FALSE(got[i]);
            // The failed entry carries only the system's text for ENOENT, with no path added.
            EXPECT_EQ(got[i].error().long_form(), os_error_text(ENOENT));
            continue;
        }
        ASSERT_TRUE(got[i]);
        // The streamed hash of each file must equal the in-memory hash of the same bytes.
        EXPECT_EQ(*got[i], sha256_hex(contents[i]));
    }
    // An empty list gives an empty result instead of an error.
    EXPECT_TRUE(sha256_files_hex({}).empty());
}

TEST(WanDigest, HexDigits) {
    std::array<std::uint8_t, 32> d{};
    d[0] = 0x0f;
    d[1] = 0xa0;
    d[31] = 0xff;
    // 0x0f must print as "0f", with its leading zero. The 29 zero bytes in between give 58 zeros,
    // for 64 characters in all.
    EXPECT_EQ(hex_lower(d), "0fa0" + std::string(58, '0') + "ff");
}

}  // namespace
}  // namespace velmor::test
