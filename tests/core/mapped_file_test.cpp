#include "core/mapped_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace velmor;

namespace {

class TempFile {
public:
    explicit TempFile(std::size_t size) {
        char name[] = "/tmp/velmor-map-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        std::string bytes(size, 'x');
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::shared_ptr<const MappedFile> map(const std::string& path) {
    auto m = MappedFile::open(path);
    if (!m) throw std::runtime_error(m.error().error.long_form());
    return *m;
}

}  // namespace

TEST(MappedFile, ChangedOnDisk) {
    TempFile file(10000);
    auto m = map(file.path());
    EXPECT_EQ(m->path(), file.path());
    EXPECT_FALSE(m->changed_on_disk());
    ASSERT_EQ(::truncate(file.path().c_str(), 5000), 0);
    EXPECT_TRUE(m->changed_on_disk());

    // A file replaced under its name leaves the mapped one as it was.
    TempFile other(100);
    auto n = map(other.path());
    std::filesystem::remove(other.path());
    std::ofstream(other.path()) << "new contents";
    EXPECT_FALSE(n->changed_on_disk());

    // Maps of bytes in memory never change.
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_FALSE(MappedFile::from_bytes(bytes)->changed_on_disk());
}

// A read past the new end of a file that shrank under its map ends the
// process with the fatal message naming the file, not a bare bus error.
TEST(MappedFileDeathTest, FaultInsideAShrunkMapIsAFatalMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFile file(3 * 4096);
    auto m = map(file.path());
    ASSERT_EQ(::truncate(file.path().c_str(), 0), 0);
    EXPECT_EXIT(
        {
            volatile std::uint8_t v = load_le<std::uint8_t>(m->data() + 2 * 4096);
            (void)v;
        },
        ::testing::ExitedWithCode(101), "velmor: fatal: mapped file /tmp/velmor-map-[A-Za-z0-9]+ changed on disk");
}
