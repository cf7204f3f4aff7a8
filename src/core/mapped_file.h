#pragma once
// Read-only memory maps of whole files, shared by the GGUF and SafeTensors
// readers. Mapped bytes are read with memcpy (see load_le), never through a
// cast pointer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace velmor {

class MappedFile {
public:
    enum class Stage { Open, Map };
    struct Failure {
        Stage stage;  // which step failed: opening the file, or sizing/mapping it
        Error error;  // the operating system's error
    };

    // Opens and maps `path` whole. The file handle stays open with the map,
    // to tell whether the mapped file changes. A zero-length file gives an
    // empty view. A read of the map that faults because the file shrank ends
    // the process with the fatal message that the file changed on disk.
    static std::expected<std::shared_ptr<const MappedFile>, Failure> open(const std::string& path);
    // A map over bytes held in memory (tests, fuzzing).
    static std::shared_ptr<const MappedFile> from_bytes(std::span<const std::uint8_t> bytes);

    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // Tells the kernel that the first `length` bytes will be read piecemeal:
    // a page fault there brings in that page alone instead of the device's
    // read-ahead window (often megabytes). Call it before touching the range;
    // used for file headers, so that opening a large weight file reads only
    // its header. Only a hint: nothing changes for memory held in memory.
    void advise_header(std::size_t length) const;
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // The path the map was opened with; empty for a map made from bytes.
    const std::string& path() const { return path_; }
    // True when the mapped file's length or modification time is no longer
    // what it was when it was mapped: its bytes may have changed under the
    // map, or be gone from it.
    bool changed_on_disk() const;

private:
    MappedFile() = default;
    std::string path_;
    int fd_ = -1;
    std::int64_t opened_size_ = 0;
    std::int64_t opened_mtime_ns_ = 0;
    int fault_slot_ = -1;  // where the map's range is registered for the fault handler
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;        // munmap on release
    std::unique_ptr<std::uint8_t[]> owned_;  // for from_bytes
};

// Little-endian load of a trivially copyable value at `p`.
template <class T>
inline T load_le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace velmor
