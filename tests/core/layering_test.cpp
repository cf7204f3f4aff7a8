// The source areas form layers: an area may include headers of the areas
// below it and never of one above or beside it. This test reads every quoted
// #include under src/ (and kernels/, once it exists) and fails on an include
// that crosses the graph, so the layering stays true as the tree grows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Area -> the areas its files may include (besides its own).
const std::map<std::string, std::set<std::string>>& allowed_graph() {
    static const std::map<std::string, std::set<std::string>> graph = {
        {"core", {}},
        {"formats", {"core"}},
        {"tensor", {"core", "formats"}},
        {"text", {"core", "formats"}},
        {"llm", {"core", "formats", "tensor", "text"}},
        {"image", {"core", "formats", "tensor", "text"}},
        {"video", {"core", "formats", "tensor", "text"}},
        {"gpu", {"core", "formats", "tensor", "text", "llm", "kernels"}},
        {"server", {"core", "formats", "tensor", "text", "llm", "gpu"}},
        {"cli", {"core", "formats", "tensor", "text", "llm", "gpu", "server", "image", "video"}},
        {"kernels", {"core", "formats"}},
    };
    return graph;
}

// Headers written into the build tree at build time, and the area they serve.
const std::map<std::string, std::string>& generated_headers() {
    static const std::map<std::string, std::string> headers = {{"iq_grids_data.h", "tensor"}};
    return headers;
}

struct Include {
    fs::path file;
    int line = 0;
    std::string target;  // the quoted path as written
};

std::vector<Include> quoted_includes(const fs::path& file) {
    std::vector<Include> out;
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] != '#') continue;
        p = line.find_first_not_of(" \t", p + 1);
        if (p == std::string::npos || line.compare(p, 7, "include") != 0) continue;
        const std::size_t open = line.find('"', p + 7);
        if (open == std::string::npos) continue;  // <system> header
        const std::size_t close = line.find('"', open + 1);
        if (close == std::string::npos) continue;
        out.push_back({file, n, line.substr(open + 1, close - open - 1)});
    }
    return out;
}

bool is_source(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".cu" || ext == ".cuh" ||
           ext == ".c" || ext == ".inc";
}

// Every source file under root/<area>/ with its area name.
std::vector<std::pair<std::string, fs::path>> area_files(const fs::path& root, const std::string& only = {}) {
    std::vector<std::pair<std::string, fs::path>> files;
    if (!fs::is_directory(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || !is_source(entry.path())) continue;
        const fs::path rel = fs::relative(entry.path(), root);
        std::string area = only.empty() ? rel.begin()->string() : only;
        if (only.empty() && rel.begin()->string() == rel.string()) continue;  // loose file in src/
        files.emplace_back(area, entry.path());
    }
    return files;
}

// The area a quoted include reaches: "area/..." names it; a bare name is a
// file beside the includer (same area) or a generated header.
std::string included_area(const std::string& from_area, const Include& inc) {
    const auto slash = inc.target.find('/');
    if (slash != std::string::npos) {
        const std::string head = inc.target.substr(0, slash);
        if (allowed_graph().count(head)) return head;
    }
    if (fs::exists(inc.file.parent_path() / inc.target)) return from_area;
    if (auto g = generated_headers().find(inc.target); g != generated_headers().end()) return g->second;
    return "?";
}

std::vector<std::string> violations() {
    const fs::path source = velmor::test::source_dir();
    auto files = area_files(source / "src");
    for (auto& f : area_files(source / "kernels", "kernels")) files.push_back(std::move(f));
    std::vector<std::string> bad;
    for (const auto& [area, file] : files) {
        const auto graph = allowed_graph().find(area);
        for (const Include& inc : quoted_includes(file)) {
            const std::string to = included_area(area, inc);
            const std::string where = fs::relative(file, source).string() + ":" + std::to_string(inc.line) + " ";
            if (graph == allowed_graph().end()) {
                bad.push_back(where + "is in an area outside the layer graph: " + area);
            } else if (to == "?") {
                bad.push_back(where + "includes an unresolvable header \"" + inc.target + "\"");
            } else if (to != area && !graph->second.count(to)) {
                bad.push_back(where + area + " may not include " + to + " (\"" + inc.target + "\")");
            }
        }
    }
    return bad;
}

TEST(Layering, EveryIncludeFollowsTheAreaGraph) {
    const auto bad = violations();
    std::string all;
    for (const auto& b : bad) all += b + "\n";
    EXPECT_TRUE(bad.empty()) << all;
}

TEST(Layering, VectorKernelsLiveInTensor) {
    // The AVX2 builds and their scalar twins share one home, so that one
    // switch (tensor/kernel_variant.h) reaches every vectorised kernel.
    const fs::path source = velmor::test::source_dir();
    std::string bad;
    for (const auto& [area, file] : area_files(source / "src")) {
        if (area == "tensor") continue;
        std::ifstream in(file);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            if (line.find("target(\"avx") != std::string::npos || line.find("__m256") != std::string::npos ||
                line.find("__builtin_cpu_supports") != std::string::npos)
                bad += fs::relative(file, source).string() + ":" + std::to_string(n) + "\n";
        }
    }
    EXPECT_TRUE(bad.empty()) << bad;
}

TEST(Layering, GraphHasNoCycles) {
    // A cycle would make "below" meaningless: walk every chain from each area.
    const auto& graph = allowed_graph();
    for (const auto& [start, _] : graph) {
        std::set<std::string> seen;
        std::vector<std::string> todo(graph.at(start).begin(), graph.at(start).end());
        while (!todo.empty()) {
            const std::string a = todo.back();
            todo.pop_back();
            ASSERT_NE(a, start) << start << " reaches itself";
            if (!seen.insert(a).second) continue;
            for (const auto& b : graph.at(a)) todo.push_back(b);
        }
    }
}

TEST(Layering, ScannerSeesTheTree) {
    // Guards against a scan that silently finds nothing (wrong root, renamed
    // folders): the landed tree has includes in every lower area.
    const fs::path source = velmor::test::source_dir();
    std::map<std::string, int> counts;
    for (const auto& [area, file] : area_files(source / "src")) counts[area] += int(quoted_includes(file).size());
    for (const char* area : {"core", "formats", "tensor", "text", "llm", "server", "cli"})
        EXPECT_GT(counts[area], 0) << area;
}

}  // namespace
