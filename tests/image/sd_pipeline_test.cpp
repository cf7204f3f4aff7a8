// The SD1.5 request checks and the progress line (the whole pipeline runs end
// to end in the command-line tests).
#include "image/sd_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmor {
namespace {

// Each row sets only prompt, steps and guidance; where a row breaks several, the expected message
// is the first check in the order prompt, then steps, then guidance, e.g. an empty prompt with 0
// steps and NaN guidance reports the prompt.
TEST(Sd15Request, ChecksInOrder) {
    struct Case {
        std::string prompt;
        std::uint64_t steps;
        float guidance;
        std::string error;  // empty: accepted
    } cases[] = {
        {"a cat", 20, 7.5f, ""},
        {"a cat", 1, 0.0f, ""},
        {"a cat", 100, 30.0f, ""},
        {" \t\n", 20, 7.5f, "generation prompt cannot be empty"},
        {"\u3000\u00a0", 20, 7.5f, "generation prompt cannot be empty"},
        {"", 0, NAN, "generation prompt cannot be empty"},
        {"a cat", 0, 7.5f, "generation steps must be between 1 and 100"},
        {"a cat", 101, NAN, "generation steps must be between 1 and 100"},
        {"a cat", 20, std::nextafter(30.0f, 31.0f), "guidance scale must be finite and between 0 and 30"},
        {"a cat", 20, -0.0001f, "guidance scale must be finite and between 0 and 30"},
        {"a cat", 20, NAN, "guidance scale must be finite and between 0 and 30"},
        {"a cat", 20, INFINITY, "guidance scale must be finite and between 0 and 30"},
    };
    for (const Case& c : cases) {
        Sd15Request r;
        r.prompt = c.prompt;
        r.steps = c.steps;
        r.guidance = c.guidance;
        // Prompts made only of whitespace, including U+3000 and U+00A0, count as empty; the bounds
        // are inclusive, so 1 and 100 steps and guidance 0 and 30 pass, while the next float above
        // 30 fails.
        const Status s = check_sd15_request(r);
        // Success maps to the empty string so it compares equal to an accepted row.
        EXPECT_EQ(s ? std::string() : s.error().long_form(), c.error) << c.prompt << " " << c.steps;
    }
}

TEST(Sd15Progress, LineForm) {
    // The phase prints in lowercase, and completed may equal total.
    EXPECT_EQ(sd15_progress_line({0, 2, GenerationPhase::Encoding}), "SD1.5 progress: phase=encoding completed=0 total=2\n");
    EXPECT_EQ(sd15_progress_line({21, 21, GenerationPhase::Denoising}),
              "SD1.5 progress: phase=denoising completed=21 total=21\n");
    EXPECT_EQ(sd15_progress_line({1, 1, GenerationPhase::Decoding}), "SD1.5 progress: phase=decoding completed=1 total=1\n");
}

}  // namespace
}  // namespace velmor
