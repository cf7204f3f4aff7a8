// Classifier-free guidance inside the SD1.5 pipeline, on a reduced pack whose
// weights are random: the negative prompt's prediction is the unconditional
// one and the prompt's the conditional one. Exchanging them in the pipeline
// would exchange the two prompts' roles, which these properties tell apart:
// at guidance 0 the image depends on the negative prompt alone, and at
// guidance 1 it follows the prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "image/sd_pipeline.h"
#include "sd_fixture.h"
#include "support/image_pack_writer.h"
#include "support/process.h"
#include "support/safetensors_writer.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

std::vector<float> normal_values(std::size_t count, std::uint64_t seed, float scale, float offset = 0.0f) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = offset + scale * normal(rng);
    return v;
}

// The full-width SD1.5 text encoder with its layers left at zero, so that
// each layer passes its input through: what reaches the final layer norm is
// the token plus the position embedding, and different prompts give
// different contexts. Only the rows of the test tokenizer's ids are written.
void write_text_encoder(const fs::path& path) {
    test::PackWeights w{test::sd15_text_encoder_tensors(), std::nullopt};
    constexpr std::size_t kRows = 64;  // the test vocabulary's ids are below 64
    auto& tokens = w.at("text_model.embeddings.token_embedding.weight");
    tokens.data = test::st_f16(normal_values(kRows * 768, 1, 1.0f));
    tokens.data_is_prefix = true;
    w.at("text_model.embeddings.position_embedding.weight").data = test::st_f16(normal_values(77 * 768, 2, 0.5f));
    w.at("text_model.final_layer_norm.weight").data = test::st_f16(normal_values(768, 3, 0.1f, 1.0f));
    test::write_sparse_safetensors(path, w);
}

class Sd15Guidance : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const fs::path root = dir_->path();
        test::write_file(root / "vocab.json", test::clip_test_vocab_json());
        test::write_file(root / "merges.txt", test::clip_test_merges());
        write_text_encoder(root / "text_encoder.safetensors");
        test::UnetWidths unet;
        unet.blocks = {32, 32, 64, 64};
        unet.time_embed = 64;
        test::write_random_f16(root / "unet.safetensors", test::unet_weight_specs(unet), 41);
        test::VaeWidths vae;
        vae.blocks = {32, 32, 32, 32};
        test::write_random_f16(root / "vae.safetensors", test::vae_weight_specs(vae), 42);

        auto tokenizer = build_clip_tokenizer((root / "vocab.json").string(), (root / "merges.txt").string());
        ASSERT_TRUE(tokenizer) << tokenizer.error().long_form();
        pack_ = new Sd15Pack{root, std::move(*tokenizer), test::open_file(root / "text_encoder.safetensors"),
                             test::open_file(root / "unet.safetensors"), test::open_file(root / "vae.safetensors")};
    }
    static void TearDownTestSuite() {
        delete pack_;
        delete dir_;
    }

    // One denoising step (the PNDM schedule's single timestep); progress and
    // tile lines are kept off the test's output.
    static std::vector<float> generate(const std::string& prompt, const std::string& negative, float guidance) {
        Sd15Request request;
        request.prompt = prompt;
        request.negative_prompt = negative;
        request.steps = 1;
        request.seed = 5;
        request.guidance = guidance;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto image = sd15_generate(*pack_, request);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(image) << image.error().long_form();
        if (!image) return {};
        EXPECT_EQ(image->shape, (Shape{1, 3, 512, 512}));
        for (float v : image->data) EXPECT_TRUE(std::isfinite(v));
        return std::move(image->data);
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline Sd15Pack* pack_ = nullptr;
};

double distance(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(double(a[i]) - double(b[i]));
    return sum / static_cast<double>(a.size());
}

TEST_F(Sd15Guidance, NegativePromptIsTheUnconditionalPrediction) {
    // With one text on both sides the two predictions are the same, and the
    // guided one is that prediction at any scale.
    const std::vector<float> lion = generate("lion", "lion", 7.5f);
    const std::vector<float> photo = generate("photo", "photo", 7.5f);
    ASSERT_EQ(lion.size(), photo.size());
    // The single step (at timestep 1) moves the latents by about a hundredth
    // of the prediction, so the two texts' images differ by little, but by
    // far more than rounding does.
    const double apart = distance(lion, photo);
    ASSERT_GT(apart, 1e-5) << "the two texts must lead to different images";

    // Guidance 0 keeps the unconditional prediction exactly: the negative
    // prompt decides the image, the prompt does not.
    EXPECT_TRUE(generate("lion", "photo", 0.0f) == photo) << "guidance 0 must give the negative prompt's image";

    // Guidance 1 gives the conditional prediction up to rounding: the image
    // follows the prompt.
    const std::vector<float> follows = generate("lion", "photo", 1.0f);
    const double near = distance(follows, lion), far = distance(follows, photo);
    EXPECT_LT(near, apart / 100) << "apart " << apart;
    EXPECT_GT(far, apart / 2) << "apart " << apart;
    RecordProperty("apart", std::to_string(apart));
    RecordProperty("near", std::to_string(near));
}

}  // namespace
}  // namespace velmor
