// Opening Wan packs: directory and file resolution, the manifest contract,
// sizes and digests in component order, then the component files, graphs and
// VAE tensors; and the pack report.
#include "video/wan_pack.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/wan_pack_writer.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

// Held as a std::string so it can be joined with `+` into expected messages and into the
// upper-case and 41-character variants below.
const std::string kCommit(kWanReferenceCommit);

// Built once on first use and shared by every test; tests that need broken bytes copy it into a
// local WanPackFiles before changing anything.
const WanPackFiles& files() {
    static const WanPackFiles f = default_wan_pack_files();
    return f;
}

// Error messages carry canonical paths. fs::canonical throws if the path does not exist, so this
// is used only on paths the test has created.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

// Builds a JSON array with the DiT, UMT5 and VAE entries in that order, each with the real byte
// count and SHA-256 of the shared files, so a manifest built from it passes every check.
std::string entries(const WanPackFiles& f) {
    return "[" + wan_file_entry_json(kDitName, f.dit.size(), sha256_hex(f.dit)) + "," +
           wan_file_entry_json(kUmt5Name, f.umt5.size(), sha256_hex(f.umt5)) + "," +
           wan_file_entry_json(kVaeName, f.vae.size(), sha256_hex(f.vae)) + "]";
}

// The byte total a valid manifest must declare. For example, files of 10, 20 and 30 bytes give 60.
std::uint64_t total(const WanPackFiles& f) { return f.dit.size() + f.umt5.size() + f.vae.size(); }

// The chain of the error of opening `dir`, outermost first.
std::vector<std::string> rejection(const fs::path& dir) {
    // A successful open yields the single element "<opened>", so a test expecting a rejection
    // fails with a readable mismatch instead of reading the error of a success.
    auto pack = open_wan_pack(dir.string());
    if (pack) return {"<opened>"};
    return pack.error().chain();
}

// The outermost message only; inner causes such as OS error text are left unchecked.
std::string first(const fs::path& dir) { return rejection(dir).front(); }

TEST(WanPack, OpensAValidPackAndReportsIt) {
    TempDir t;
    const fs::path dir = t / "pack";
    write_wan_pack(dir, files());
    auto pack = open_wan_pack(dir.string());
    ASSERT_TRUE(pack) << pack.error().long_form();
    EXPECT_EQ(pack->root, fs::canonical(dir));
    EXPECT_EQ(pack->manifest.id, kPackId);
    // The opened DiT must hold exactly as many tensors as the reference name list, not merely a
    // subset of it.
    EXPECT_EQ(pack->dit_gguf.tensors.size(), wan_dit_tensor_names().size());
    // The 519, 22 and 6 counts are the tensors of the default files, and "weight bytes" is the sum
    // of the three component sizes.
    const std::string expected = "Velmor Wan pack : " + canon(dir) +
                                 "\n"
                                 "package id      : wan2.1-t2v-1.3b-q4-v1\n"
                                 "reference commit: " +
                                 kCommit +
                                 "\n"
                                 "DiT tensors     : 519\n"
                                 "UMT5 tensors    : 22\n"
                                 "VAE tensors     : 6\n"
                                 "weight bytes    : " +
                                 std::to_string(total(files())) +
                                 "\n"
                                 "profile         : 416x240, 8 fps, 5..=41 frames\n"
                                 "integrity       : SHA-256 passed\n"
                                 "execution       : Velmor-owned UMT5 / Wan DiT / Wan VAE\n";
    EXPECT_EQ(wan_pack_summary(*pack), expected);
}

TEST(WanPack, DirectoryErrors) {
    TempDir t;
    // "nope" does not exist, so "nope/.." cannot be resolved. The message therefore repeats the
    // path as given rather than a canonical form, and the cause is a second link in the chain.
    const std::string missing = (t / "nope" / "..").string() + "/x";
    auto chain = rejection(missing);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "cannot resolve Wan model directory " + missing);

    write_file(t / "file", "x");
    // The root is canonicalised before its type is checked, which is why the message shows the
    // canonical path.
    EXPECT_EQ(first(t / "file"), "Wan model root is not a directory: " + canon(t / "file"));

    fs::create_directories(t / "empty");
    chain = rejection(t / "empty");
    ASSERT_EQ(chain.size(), 2u);
    // A missing manifest is reported with its full path, plus one inner cause that the test does
    // not pin.
    EXPECT_EQ(chain[0], "required Wan pack file is missing: " + canon(t / "empty") + "/pack.json");

    fs::create_directories(t / "dirjson" / "pack.json");
    EXPECT_EQ(first(t / "dirjson"), "Wan pack path is not a regular file: " + canon(t / "dirjson") + "/pack.json");

    fs::create_directories(t / "linked");
    write_file(t / "outside.json", wan_manifest_for(files()));
    // The linked manifest is itself valid, so its location outside the root is the only reason it
    // is refused. The message names the relative file, not the link target.
    fs::create_symlink(t / "outside.json", t / "linked" / "pack.json");
    EXPECT_EQ(first(t / "linked"), "Wan pack file escapes the model directory: pack.json");
}

TEST(WanPack, ASiblingWithTheRootAsPrefixIsOutside) {
    // "/x/pack" must not count "/x/pack-other/..." as inside.
    TempDir t;
    write_wan_pack(t / "pack", files());
    fs::create_directories(t / "pack-other");
    fs::rename(t / "pack" / "pack.json", t / "pack-other" / "pack.json");
    // The link target "…/pack-other/pack.json" starts with the root string "…/pack", so
    // containment has to be checked by path components, not by a string prefix.
    fs::create_symlink("../pack-other/pack.json", t / "pack" / "pack.json");
    EXPECT_EQ(first(t / "pack"), "Wan pack file escapes the model directory: pack.json");
}

TEST(WanPack, ManifestReaderErrorsCarryThePath) {
    TempDir t;
    // "{}" is valid JSON but lacks every field. The outer message carries the manifest path, and
    // the reader's message with its position is the single cause.
    write_wan_pack(t / "p", files(), "{}");
    auto chain = rejection(t / "p");
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "invalid Wan manifest " + canon(t / "p") + "/pack.json");
    EXPECT_EQ(chain[1], "missing field `id` at line 1 column 2");
}

TEST(WanPack, ManifestPastTheCapIsRefusedBeforeItIsRead) {
    TempDir t;
    write_wan_pack(t / "p", files());
    const fs::path manifest = t / "p" / "pack.json";
    // At the cap the manifest is read and judged as usual: trailing blanks
    // are white space after the value.
    const std::string text = wan_manifest_for(files());
    // The file is padded with spaces up to exactly kWanManifestMaxBytes. The pack must still open,
    // so the cap is inclusive.
    write_file(manifest, text + std::string(kWanManifestMaxBytes - text.size(), ' '));
    auto pack = open_wan_pack((t / "p").string());
    EXPECT_TRUE(pack) << pack.error().long_form();

    const std::vector<std::string> refused{"cannot read " + canon(manifest),
                                           "manifest is larger than 16777216 bytes"};
    // resize_file pads with zero bytes. One byte past the cap is refused with a size message, so
    // the check happens before any content is parsed.
    fs::resize_file(manifest, kWanManifestMaxBytes + 1);
    EXPECT_EQ(rejection(t / "p"), refused);
    // A sparse file far larger than memory is refused as quickly: its size
    // decides, not its bytes.
    std::error_code ec;
    // 1 << 40 bytes is 1 TiB. Some file systems refuse a sparse file that large, so the assertion
    // runs only if the resize succeeded.
    fs::resize_file(manifest, 1ull << 40, ec);
    if (!ec) {
        EXPECT_EQ(rejection(t / "p"), refused);
    }
}

// One manifest-contract violation: a label printed on failure, the manifest text, and the single
// message the open must fail with.
struct ContractCase {
    const char* what;
    std::string manifest;
    std::string message;
};

// Each case breaks one rule while keeping the earlier ones. The mixed cases, such as a duplicate
// with bad metadata or a missing entry with a wrong total, pin which check runs first.
std::vector<ContractCase> contract_cases() {
    const WanPackFiles& f = files();
    const std::string e = entries(f);
    const std::uint64_t sum = total(f);
    const std::string dit = wan_file_entry_json(kDitName, f.dit.size(), sha256_hex(f.dit));
    const std::string umt5 = wan_file_entry_json(kUmt5Name, f.umt5.size(), sha256_hex(f.umt5));
    const std::string vae = wan_file_entry_json(kVaeName, f.vae.size(), sha256_hex(f.vae));
    const std::string good_sha = sha256_hex(f.vae);
    std::string upper_sha = good_sha;
    // Upper-case copies show that the id, commit and digest comparisons are case-sensitive. Going
    // through unsigned char keeps std::toupper defined for every byte.
    for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upper_commit = kCommit;
    for (char& c : upper_commit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<ContractCase> v;
    v.push_back({"id differs in case", wan_manifest_json("Wan2.1-t2v-1.3b-q4-v1", kCommit, e, sum),
                 "unsupported Wan package id \"Wan2.1-t2v-1.3b-q4-v1\"; expected \"wan2.1-t2v-1.3b-q4-v1\""});
    // The JSON escape decodes to a quote inside the id. The message prints the id quoted with that
    // quote escaped again.
    v.push_back({"id with a quote", wan_manifest_json("a\\\"b", kCommit, e, sum),
                 "unsupported Wan package id \"a\\\"b\"; expected \"wan2.1-t2v-1.3b-q4-v1\""});
    v.push_back({"commit in upper case", wan_manifest_json(kPackId, upper_commit, e, sum),
                 "Wan reference commit \"" + upper_commit + "\" is incompatible; expected " + kCommit});
    // One extra character is enough to refuse the commit, so the comparison is exact and not a
    // prefix match.
    v.push_back({"commit of 41 characters", wan_manifest_json(kPackId, kCommit + "0", e, sum),
                 "Wan reference commit \"" + kCommit + "0\" is incompatible; expected " + kCommit});
    // The profile array holds width, height, fps, minimum and maximum frames, as the message
    // shows. Reversing the frame bounds is refused.
    v.push_back({"frames swapped",
                 wan_manifest_json(kPackId, kCommit, e, sum, "[416,240,8,41,5]"),
                 "Wan package profile is incompatible: WanProfile { width: 416, height: 240, fps: 8, "
                 "minimum_frames: 41, maximum_frames: 5 }"});
    // Component names are matched exactly. The size of 1 never matters because the name check
    // fires first.
    v.push_back({"VAE name in upper case",
                 wan_manifest_json(kPackId, kCommit,
                                   "[" + dit + "," + wan_file_entry_json("WAN_2.1_VAE.SAFETENSORS", 1, good_sha) + "]",
                                   sum),
                 "Wan manifest contains unsupported component \"WAN_2.1_VAE.SAFETENSORS\""});
    // A "./" prefix is not normalised away; the name counts as an unknown component.
    v.push_back({"directory part", wan_manifest_json(kPackId, kCommit, "[" + wan_file_entry_json("./" + kVaeName, 1, good_sha) + "]", sum),
                 "Wan manifest contains unsupported component \"./wan_2.1_vae.safetensors\""});
    // An upper-case digest, a 63-character digest and a zero size are each refused with the same
    // integrity message.
    v.push_back({"upper-case digest",
                 wan_manifest_json(kPackId, kCommit, "[" + wan_file_entry_json(kVaeName, 1, upper_sha) + "]", sum),
                 "Wan manifest component wan_2.1_vae.safetensors has invalid integrity metadata"});
    v.push_back({"digest of 63",
                 wan_manifest_json(kPackId, kCommit, "[" + wan_file_entry_json(kVaeName, 1, good_sha.substr(1)) + "]", sum),
                 "Wan manifest component wan_2.1_vae.safetensors has invalid integrity metadata"});
    v.push_back({"zero bytes",
                 wan_manifest_json(kPackId, kCommit, "[" + wan_file_entry_json(kVaeName, 0, good_sha) + "]", sum),
                 "Wan manifest component wan_2.1_vae.safetensors has invalid integrity metadata"});
    v.push_back({"duplicate", wan_manifest_json(kPackId, kCommit, "[" + vae + "," + dit + "," + vae + "]", sum),
                 "Wan manifest duplicates component wan_2.1_vae.safetensors"});
    // The second VAE copy has a zero size, and the integrity message wins over the duplicate
    // message, so each entry is validated before duplicates are detected.
    v.push_back({"duplicate failing integrity",
                 wan_manifest_json(kPackId, kCommit, "[" + vae + "," + wan_file_entry_json(kVaeName, 0, good_sha) + "]", sum),
                 "Wan manifest component wan_2.1_vae.safetensors has invalid integrity metadata"});
    // With DiT absent the DiT is named. With no entries at all the DiT is still named first.
    v.push_back({"no DiT entry", wan_manifest_json(kPackId, kCommit, "[" + umt5 + "," + vae + "]", sum),
                 "Wan manifest is missing component wan2.1_t2v_1.3B_Q4_K.gguf"});
    v.push_back({"no entries", wan_manifest_json(kPackId, kCommit, "[]", 0),
                 "Wan manifest is missing component wan2.1_t2v_1.3B_Q4_K.gguf"});
    // The total of 0 is also wrong here, but the missing VAE is reported, so presence is checked
    // before the total.
    v.push_back({"no VAE entry", wan_manifest_json(kPackId, kCommit, "[" + umt5 + "," + dit + "]", 0),
                 "Wan manifest is missing component wan_2.1_vae.safetensors"});
    // UINT64_MAX plus the other sizes cannot fit in 64 bits. The sum is reported as overflowing
    // rather than wrapping around and being compared.
    v.push_back({"byte total overflow",
                 wan_manifest_json(kPackId, kCommit,
                                   "[" + wan_file_entry_json(kDitName, UINT64_MAX, good_sha) + "," + umt5 + "," + vae + "]",
                                   sum),
                 "Wan manifest byte total overflow"});
    // An off-by-one total is refused, and the message shows both the declared and computed sums.
    v.push_back({"total one too large", wan_manifest_json(kPackId, kCommit, e, sum + 1),
                 "Wan manifest total is " + std::to_string(sum + 1) + "; component sizes sum to " + std::to_string(sum)});
    return v;
}

TEST(WanPack, ManifestContractInStepOrder) {
    TempDir t;
    int i = 0;
    for (const ContractCase& c : contract_cases()) {
        // Each case gets its own directory, p0, p1 and so on. The component files are real, so the
        // manifest alone is at fault, and each chain must hold just that one message.
        const fs::path dir = t / ("p" + std::to_string(i++));
        write_wan_pack(dir, files(), c.manifest);
        auto chain = rejection(dir);
        EXPECT_EQ(chain, std::vector<std::string>{c.message}) << c.what;
    }
}

TEST(WanPack, ContractIsCheckedBeforeAnyComponentIsTouched) {
    // Components absent from the disk: the manifest's own fault still wins.
    TempDir t;
    fs::create_directories(t / "p");
    // No component files exist, yet the wrong total of 1 is reported, so no component is opened
    // before the manifest passes.
    write_file(t / "p" / "pack.json", wan_manifest_json(kPackId, kCommit, entries(files()), 1));
    EXPECT_EQ(first(t / "p"), "Wan manifest total is 1; component sizes sum to " + std::to_string(total(files())));
}

TEST(WanPack, SizesAndDigestsInComponentOrder) {
    TempDir t;
    const WanPackFiles& f = files();
    const std::string manifest = wan_manifest_for(f);
    {  // both GGUF sizes wrong: the UMT5 file comes first in name order
        WanPackFiles bad = f;
        // Both GGUF files grow by one byte, so each would fail its size check; only the first in
        // component order is reported.
        bad.dit += "x";
        bad.umt5 += "y";
        write_wan_pack(t / "a", bad, manifest);
        EXPECT_EQ(first(t / "a"), "Wan component " + kUmt5Name + " has " + std::to_string(f.umt5.size() + 1) +
                                      " bytes; manifest requires " + std::to_string(f.umt5.size()));
    }
    {  // one byte changed, same size: the computed digest is shown
        WanPackFiles bad = f;
        // Flipping the low bit of the last byte keeps the size, so only the digest differs. The
        // message shows the digest of the altered bytes, then the required one.
        bad.dit[bad.dit.size() - 1] ^= 1;
        write_wan_pack(t / "b", bad, manifest);
        EXPECT_EQ(first(t / "b"), "Wan component " + kDitName + " checksum is " + sha256_hex(bad.dit) +
                                      "; manifest requires " + sha256_hex(f.dit));
    }
    {  // an earlier checksum failure wins over a later missing file
        WanPackFiles bad = f;
        // Byte 100 of the UMT5 is altered while the DiT file is deleted. The prefix test via
        // rfind(…, 0) == 0 shows the UMT5 checksum failure is reported.
        bad.umt5[100] ^= 1;
        write_wan_pack(t / "c", bad, manifest);
        fs::remove(t / "c" / kDitName);
        EXPECT_EQ(first(t / "c").rfind("Wan component " + kUmt5Name + " checksum is ", 0), 0u);
    }
    {  // an earlier missing file wins over a later checksum failure
        WanPackFiles bad = f;
        bad.vae[bad.vae.size() - 1] ^= 1;
        write_wan_pack(t / "d", bad, manifest);
        // The missing UMT5 is reported with its full path and one cause, before the VAE checksum
        // is ever computed.
        fs::remove(t / "d" / kUmt5Name);
        auto chain = rejection(t / "d");
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "required Wan pack file is missing: " + canon(t / "d") + "/" + kUmt5Name);
    }
    {  // a component that is a directory
        write_wan_pack(t / "e", f, manifest);
        fs::remove(t / "e" / kVaeName);
        fs::create_directories(t / "e" / kVaeName);
        EXPECT_EQ(first(t / "e"), "Wan pack path is not a regular file: " + canon(t / "e") + "/" + kVaeName);
    }
}

TEST(WanPack, DigestsAreCheckedBeforeAnyFileIsParsed) {
    TempDir t;
    // A DiT of the listed size whose bytes are no GGUF: the checksum fails first.
    WanPackFiles same_size = files();
    // Filling the DiT with 'z' keeps its declared size, so the size check passes and the digest
    // check fails.
    same_size.dit.assign(files().dit.size(), 'z');
    write_wan_pack(t / "q", same_size, wan_manifest_for(files()));
    EXPECT_EQ(first(t / "q"), "Wan component " + kDitName + " checksum is " + sha256_hex(same_size.dit) +
                                  "; manifest requires " + sha256_hex(files().dit));
    // The broken DiT content with a manifest that vouches for it is parsed and refused.
    write_wan_pack(t / "r", same_size);
    EXPECT_EQ(first(t / "r"), "invalid Wan DiT GGUF");
    // A later VAE digest failure is reported before the DiT is ever parsed.
    WanPackFiles both = same_size;
    both.vae[both.vae.size() - 1] ^= 1;
    // This manifest vouches for the unparseable DiT, so the DiT digest passes. The VAE checksum
    // failure is still reported, showing that all digests are checked before any parsing.
    write_wan_pack(t / "s", both, wan_manifest_for(same_size));
    EXPECT_EQ(first(t / "s").rfind("Wan component " + kVaeName + " checksum is ", 0), 0u);
}

TEST(WanPack, LinkedComponents) {
    TempDir t;
    const WanPackFiles& f = files();
    write_wan_pack(t / "in", f);
    fs::create_directories(t / "in" / "store");
    fs::rename(t / "in" / kVaeName, t / "in" / "store" / "vae.bin");
    // A relative link to a file inside the root is accepted.
    fs::create_symlink("store/vae.bin", t / "in" / kVaeName);
    auto pack = open_wan_pack((t / "in").string());
    EXPECT_TRUE(pack) << pack.error().long_form();

    write_wan_pack(t / "out", f);
    fs::rename(t / "out" / kUmt5Name, t / "umt5.bin");
    // An absolute link to a file outside the root is refused, and the message names the component.
    fs::create_symlink(t / "umt5.bin", t / "out" / kUmt5Name);
    EXPECT_EQ(first(t / "out"), "Wan pack file escapes the model directory: " + kUmt5Name);
}

TEST(WanPack, ComponentFilesAndGraphs) {
    TempDir t;
    const WanPackFiles& good = files();
    // Compares only the leading messages of the chain. The ASSERT_GE inside the lambda returns
    // from the lambda alone, so the remaining cases still run.
    const auto expect_chain = [&](const char* name, WanPackFiles f, std::vector<std::string> prefix) {
        const fs::path dir = t / name;
        write_wan_pack(dir, f);
        auto chain = rejection(dir);
        ASSERT_GE(chain.size(), prefix.size()) << name;
        for (std::size_t i = 0; i < prefix.size(); ++i) EXPECT_EQ(chain[i], prefix[i]) << name;
    };
    WanPackFiles f = good;
    f.umt5 = "GGUF but not really";
    expect_chain("umt5-bytes", f, {"invalid Wan UMT5 GGUF"});
    f = good;
    f.vae = "not safetensors";
    expect_chain("vae-bytes", f, {"invalid Wan VAE SafeTensors"});

    f = good;
    {
        Umt5Fixture fx = umt5_fixture(Umt5Spec{});
        // The file stays a well-formed GGUF without the scores entry, so the failure moves from
        // parsing to tokenizer validation.
        fx.writer.erase("tokenizer.ggml.scores");
        f.umt5 = fx.writer.bytes();
    }
    expect_chain("no-tokenizer", f, {"Wan UMT5 GGUF does not contain a valid Unigram tokenizer"});

    f = good;
    f.dit = wan_dit_writer(30, {"model.diffusion_model.blocks.29.ffn.2.weight"}).bytes();
    // The listed tensor is absent from the written DiT, and the graph check names it as the inner
    // cause.
    expect_chain("dit-graph", f, {"invalid Wan DiT graph", "missing tensor model.diffusion_model.blocks.29.ffn.2.weight"});

    f = good;
    {
        // The file claims three blocks but holds two.
        Umt5Fixture fx = umt5_fixture(Umt5Spec{});
        fx.writer.u32("t5encoder.block_count", 3);
        f.umt5 = fx.writer.bytes();
    }
    // Blocks are numbered from 0, so the first absent tensor belongs to block 2.
    expect_chain("umt5-graph", f, {"invalid Wan UMT5 graph", "missing tensor enc.blk.2.attn_norm.weight"});

    f = good;
    {
        auto vae = wan_vae_tensors();
        // Only the named tensor is dropped; the rest of the SafeTensors file stays valid.
        std::erase_if(vae, [](const StTensor& x) { return x.name == "decoder.head.0.gamma"; });
        const auto bytes = st_file(vae);
        f.vae.assign(bytes.begin(), bytes.end());
    }
    expect_chain("vae-tensor", f, {"Wan VAE is missing required tensor decoder.head.0.gamma"});
}

TEST(WanPack, VaeTensorChecksInOrder) {
    SafeTensorMap m;
    // Only the shape is set, because the checks here look just at names and element counts.
    const auto put = [&](const char* name, std::vector<std::uint64_t> shape) {
        RawTensorInfo info;
        info.shape = std::move(shape);
        m[name] = info;
    };
    // On an empty map, conv2.weight is reported first, so required names are checked in a fixed
    // order.
    EXPECT_EQ(check_wan_vae_tensors(m).error().long_form(), "Wan VAE is missing required tensor conv2.weight");
    put("conv2.weight", {});  // no dimensions: one element
    put("decoder.conv1.weight", {1});
    put("decoder.middle.1.to_qkv.weight", {2, 2});
    // A zero dimension gives 4 × 0 × 1 = 0 elements, so the tensor is empty.
    put("decoder.head.0.gamma", {4, 0, 1});
    put("decoder.head.2.weight", {0});
    // Both gamma and head.2 are empty, and gamma is reported first.
    EXPECT_EQ(check_wan_vae_tensors(m).error().long_form(), "Wan VAE tensor decoder.head.0.gamma is empty");
    put("decoder.head.0.gamma", {4});
    EXPECT_EQ(check_wan_vae_tensors(m).error().long_form(), "Wan VAE tensor decoder.head.2.weight is empty");
    put("decoder.head.2.weight", {3});
    // These five names with non-empty shapes are enough to pass.
    EXPECT_TRUE(check_wan_vae_tensors(m));
}

TEST(WanPack, ResolvePackFileRefusesEscapes) {
    TempDir t;
    fs::create_directories(t / "root" / "sub");
    write_file(t / "root" / "sub" / "f", "x");
    write_file(t / "secret", "x");
    const fs::path root = fs::canonical(t / "root");
    // The ".." is resolved to a path still inside the root, and the result is the root-relative
    // path root/sub/f.
    auto ok = resolve_pack_file(root, "sub/../sub/f");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, root / "sub" / "f");
    // Relative and absolute escapes are both refused, and the message repeats the name as given.
    EXPECT_EQ(resolve_pack_file(root, "../secret").error().long_form(),
              "Wan pack file escapes the model directory: ../secret");
    EXPECT_EQ(resolve_pack_file(root, (t / "secret").string()).error().long_form(),
              "Wan pack file escapes the model directory: " + (t / "secret").string());
    // A directory inside the root is refused with its full resolved path.
    EXPECT_EQ(resolve_pack_file(root, "sub").error().long_form(), "Wan pack path is not a regular file: " + (root / "sub").string());
}

}  // namespace
}  // namespace velmor::test
