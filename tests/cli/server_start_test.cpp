// Server start-up: the port option, the model id and the memory-map warm-up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cli/server_start.h"
#include "core/mapped_file.h"
#include "formats/ggml_types.h"
#include "formats/gguf.h"

using namespace velmor;

// The port is the value right after the first --server: decimal digits only, with at most one
// leading + and leading zeros allowed, from 0 to 65535. Anything else, including a missing value,
// overflow, spaces, a letter O or another flag, gives 18081, and a later --server does not replace
// a bad first value.
TEST(ServerPort, ValueAfterTheFirstServerFlag) {
    struct Case {
        std::vector<std::string> args;
        std::uint16_t port;
    } cases[] = {
        {{"velmor", "m.gguf", "--server"}, 18081},
        {{"velmor", "m.gguf"}, 18081},
        {{"velmor", "m.gguf", "--server", "8080"}, 8080},
        {{"velmor", "m.gguf", "--server", "+8080"}, 8080},
        {{"velmor", "m.gguf", "--server", "0"}, 0},
        {{"velmor", "m.gguf", "--server", "65535"}, 65535},
        {{"velmor", "m.gguf", "--server", "65536"}, 18081},
        {{"velmor", "m.gguf", "--server", "0000008080"}, 8080},
        {{"velmor", "m.gguf", "--server", "99999999999999999999999"}, 18081},
        {{"velmor", "m.gguf", "--server", "-1"}, 18081},
        {{"velmor", "m.gguf", "--server", "abc"}, 18081},
        {{"velmor", "m.gguf", "--server", ""}, 18081},
        {{"velmor", "m.gguf", "--server", "+"}, 18081},
        {{"velmor", "m.gguf", "--server", "++80"}, 18081},
        {{"velmor", "m.gguf", "--server", " 80"}, 18081},
        {{"velmor", "m.gguf", "--server", "80 "}, 18081},
        {{"velmor", "m.gguf", "--server", "8O"}, 18081},
        {{"velmor", "m.gguf", "--server", "--chat"}, 18081},
        {{"velmor", "m.gguf", "--server", "9000", "--server", "9001"}, 9000},
        {{"velmor", "m.gguf", "--server", "x", "--server", "9001"}, 18081},
    };
    for (const auto& c : cases) {
        // Brackets around each argument make empty and space-padded arguments visible in a failure
        // message.
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(parse_server_port(c.args), c.port) << shown;
    }
}

// The id is the last path part without its final extension: a leading dot is not an extension, a
// trailing dot is removed, ".." stays as it is, a trailing slash names the directory, and an empty
// or root path gives velmor.
TEST(ServerModelId, FileStemOfTheModelPath) {
    struct Case {
        std::string path, id;
    } cases[] = {
        {"tiny_model.gguf", "tiny_model"},
        {"models/tiny.gguf", "tiny"},
        {"models/llama.q8.gguf", "llama.q8"},
        {"/abs/dir.with.dots/model.gguf", "model"},
        {"model", "model"},
        {"dir/model", "model"},
        {".hidden", ".hidden"},
        {"dir/.hidden", ".hidden"},
        {".hidden.gguf", ".hidden"},
        {"model.", "model"},
        {"a..gguf", "a."},
        {"dir/..", ".."},
        {"..", ".."},
        {"", "velmor"},
        {"/", "velmor"},
        {"dir/", "dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(model_id_from_path(c.path), c.id) << "[" << c.path << "]";
}

namespace {

// A GGUF file in memory whose tensors may share bytes: the warm-up walk
// counts and touches each tensor's range, however they overlap.
struct WarmupFile {
    // Held in a shared_ptr because that is how mmap_warmup receives the file below.
    std::shared_ptr<GgufFile> file = std::make_shared<GgufFile>();

    // 64 zero bytes precede the data, and data_offset = 64 makes tensor offsets count from there:
    // a 5-element F32 tensor at offset 0 in a 16-byte region would run to byte 84 of an 80-byte
    // map.
    explicit WarmupFile(std::size_t data_bytes) {
        std::vector<std::uint8_t> bytes(64 + data_bytes, 0);
        file->mmap = MappedFile::from_bytes(bytes);
        file->data_offset = 64;
    }
    // Tensors are one-dimensional, named t0, t1 and so on in order, and by default all start at
    // offset 0, so any number of them can overlap the same mapped bytes.
    void add(GgmlType type, std::uint64_t elements, std::uint64_t offset = 0) {
        TensorInfo t;
        t.name = "t" + std::to_string(file->tensors.size());
        t.n_dims = 1;
        t.dims = {elements};
        t.ggml_type = type;
        t.offset = offset;
        file->tensors.push_back(std::move(t));
    }
    // Captures what mmap_warmup writes to stderr, its only result visible to these tests.
    std::string report() {
        testing::internal::CaptureStderr();
        mmap_warmup(file);
        return testing::internal::GetCapturedStderr();
    }
};

constexpr std::uint64_t kChunk = 8u << 20;  // bytes of one F32 tensor below
constexpr std::uint64_t kBound = 21474836480ull;

}  // namespace

// The total is in decimal gigabytes with one decimal: 147 × 8388608 = 1233125376 bytes plus an F16
// tensor of 721257 elements (1442514 bytes) make 1234567890, shown as 1.2.
TEST(MmapWarmup, ReportsTheTouchedTotalInGigabytes) {
    WarmupFile empty(0);
    EXPECT_EQ(empty.report(), "velmor: mmap warmup complete (0.0 GB touched)\n");

    // 1,234,567,890 bytes: 147 tensors of 8 MiB and one F16 remainder.
    WarmupFile f(kChunk);
    for (int i = 0; i < 147; ++i) f.add(ggml::F32, kChunk / 4);
    f.add(ggml::F16, (1234567890ull - 147 * kChunk) / 2);
    EXPECT_EQ(f.report(), "velmor: mmap warmup complete (1.2 GB touched)\n");
}

// The walk stops at the first tensor that takes the total past 20 GiB, after
// touching and counting it; a total of exactly 20 GiB goes on.
TEST(MmapWarmup, StopsPastTwentyGibibytes) {
    // 2560 × 8388608 = 21474836480, exactly 20 GiB.
    const std::uint64_t tensors_to_bound = kBound / kChunk;  // 2560
    ASSERT_EQ(tensors_to_bound * kChunk, kBound);
    {
        WarmupFile f(kChunk);
        for (std::uint64_t i = 0; i < tensors_to_bound + 1; ++i) f.add(ggml::F32, kChunk / 4);
        f.add(ggml::F32, 4, 1ull << 40);  // out of the map: never reached
        // 2561 tensors make 21483225088 bytes, shown as 21.5; the walk stops there and never
        // examines the out-of-map tensor.
        EXPECT_EQ(f.report(), "velmor: mmap warmup complete (21.5 GB touched)\n");
    }
    {
        // Exactly 20 GiB and then a broken tensor: the walk reaches it and
        // ends without a report.
        WarmupFile f(kChunk);
        for (std::uint64_t i = 0; i < tensors_to_bound; ++i) f.add(ggml::F32, kChunk / 4);
        f.add(ggml::F32, 4, 1ull << 40);
        EXPECT_EQ(f.report(), "");
    }
}

// Each broken tensor sits between two good ones, and none of them gets a report. 5 F32 values need
// 20 of the 16 bytes, an offset near 2^64 wraps its end, type 99 has no known size, and 2^62 × 4
// bytes overflows 64 bits.
TEST(MmapWarmup, BrokenTensorEndsTheWalkWithoutReport) {
    struct Case {
        const char* what;
        GgmlType type;
        std::uint64_t elements, offset;
    } cases[] = {
        {"range past the end", ggml::F32, 5, 0},
        {"offset past the end", ggml::F32, 1, 100},
        {"overflowing end", ggml::F32, 1, ~0ull - 8},
        {"type without a size", 99, 4, 0},
        {"overflowing size", ggml::F32, 1ull << 62, 0},
    };
    for (const auto& c : cases) {
        WarmupFile f(16);
        f.add(ggml::F32, 4);
        f.add(c.type, c.elements, c.offset);
        f.add(ggml::F32, 4);
        EXPECT_EQ(f.report(), "") << c.what;
    }
}
