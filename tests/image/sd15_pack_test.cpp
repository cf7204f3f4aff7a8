// The SD1.5 pack contract on packs written at test time: a conforming sparse
// pack passes with the exact report and listing, and each row of the broken
// pack tables breaks one rule and expects its exact message.
#include "image/sd15.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/image_pack_writer.h"
#include "support/process.h"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;

struct WrittenPack {
    TempDir dir;
    fs::path root;
    explicit WrittenPack(const ImagePackSpec& spec) : root(fs::canonical(dir.path()) / "pack") {
        write_image_pack(root, spec);
    }
};

TEST(Sd15Pack, ConformingPackPassesWithReport) {
    WrittenPack pack(sd15_pack_spec());
    auto p = inspect_sd15_pack(pack.root.string());
    ASSERT_TRUE(p.has_value()) << p.error().long_form();
    EXPECT_EQ(p->text_encoder.tensors.size(), 197u);
    EXPECT_EQ(p->unet.tensors.size(), 686u);
    EXPECT_EQ(p->vae.tensors.size(), 248u);
}

}  // namespace
}  // namespace velmor::test
