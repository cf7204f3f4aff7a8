// Chat templates in the styles that model files use, each rendered with every
// conversation of the corpus, in our engine and in Python's jinja2. The texts
// must agree byte for byte, and a failure on one side must be a failure on the
// other (for example raise_exception on a bad role order).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "differential_support.h"
#include "support/process.h"

namespace velmor::jinja::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(JinjaCorpus, EveryTemplateWithEveryConversationMatchesJinja2) {
    fs::path root = velmor::test::source_dir() / "tests/text/jinja/corpus";
    auto templates = files_in(root / "templates", ".jinja");
    auto conversations = files_in(root / "conversations", ".json");
    ASSERT_GE(templates.size(), 10u);
    ASSERT_GE(conversations.size(), 8u);
    std::vector<Job> jobs;
    for (const auto& t : templates) {
        std::string source = velmor::test::read_file(t);
        for (const auto& c : conversations)
            jobs.push_back({t.filename().string() + " with " + c.filename().string(), source,
                            velmor::test::read_file(c)});
    }
    auto problems = compare_engines(jobs);
    for (const auto& p : problems) ADD_FAILURE() << p;
}

// The corpus must exercise both outcomes, or the comparison above proves little.
TEST(JinjaCorpus, CorpusCoversTextsAndErrors) {
    fs::path root = velmor::test::source_dir() / "tests/text/jinja/corpus";
    std::size_t texts = 0, errors = 0, raised = 0;
    for (const auto& t : files_in(root / "templates", ".jinja")) {
        std::string source = velmor::test::read_file(t);
        for (const auto& c : files_in(root / "conversations", ".json")) {
            Outcome o = render_ours(source, velmor::test::read_file(c));
            (o.ok ? texts : errors)++;
            if (!o.ok && o.text.find("roles must alternate") != std::string::npos) ++raised;
        }
    }
    EXPECT_GT(texts, 50u);
    EXPECT_GT(errors, 3u);
    EXPECT_GT(raised, 2u);
}

}  // namespace
}  // namespace velmor::jinja::test
