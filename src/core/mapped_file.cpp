#include "core/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

namespace {
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::expected<std::shared_ptr<const MappedFile>, MappedFile::Failure> MappedFile::open(
    const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Failure{Stage::Open, os_error(errno)});
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Failure{Stage::Map, os_error(errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(Failure{Stage::Map, os_error(EISDIR)});
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(LLONG_MAX))
        return std::unexpected(Failure{Stage::Map, os_error(EFBIG)});
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->size_ = static_cast<std::size_t>(st.st_size);
    if (file->size_ == 0) return file;  // mmap of length 0 fails; an empty view is right
    void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(Failure{Stage::Map, os_error(errno)});
    file->data_ = static_cast<const std::uint8_t*>(p);
    file->mapped_ = true;
    return file;
}

std::shared_ptr<const MappedFile> MappedFile::from_bytes(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->owned_ = std::make_unique<std::uint8_t[]>(bytes.size() ? bytes.size() : 1);
    if (!bytes.empty()) std::memcpy(file->owned_.get(), bytes.data(), bytes.size());
    file->data_ = bytes.empty() ? nullptr : file->owned_.get();
    file->size_ = bytes.size();
    return file;
}

void MappedFile::advise_header(std::size_t length) const {
    if (!mapped_ || length == 0) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t span = std::min(length, size_);
    span = (span + page - 1) / page * page;
    // The map starts on a page boundary; a failed hint changes nothing.
    (void)::madvise(const_cast<std::uint8_t*>(data_), span, MADV_RANDOM);
}

MappedFile::~MappedFile() {
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace velmor
