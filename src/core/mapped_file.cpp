/*
 * Maps whole files read-only and keeps each descriptor open, so that changed_on_disk can compare
 * the file's current size and modification time with those seen at open. Each map's address range
 * is also put in a fixed table read by a SIGBUS handler. When a read faults inside a registered
 * range, the handler writes that map's prepared message to stderr and exits with status 101; a
 * fault anywhere else gets the default action. open maps first and registers the range last, while
 * the destructor unregisters, then unmaps, then closes. Maps made from bytes copy them into owned
 * memory and have no descriptor, range or mmap.
 */
#include "core/mapped_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd_closer.h"

namespace velmor {

namespace {

// Seconds and nanoseconds become one count: tv_sec 2 with tv_nsec 5 gives 2000000005.
std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The ranges of the live maps, read by the bus-error handler. A file that
// shrinks under its map makes reads past its new end fault; inside a map
// that fault is reported as what it is, instead of a bare crash. Only
// async-signal-safe work happens in the handler: atomic loads, write, _exit.
struct FaultSlot {
    // used claims the slot; a non-zero begin is what makes the handler match it.
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> begin{0}, end{0};
    // Longer messages are cut to this size.
    char message[1024];
    std::size_t length = 0;
};
// A 65th live map gets no slot, and a fault inside it takes the default action.
constexpr int kFaultSlots = 64;
FaultSlot g_fault_slots[kFaultSlots];

// Each slot is matched on the half-open range [begin, end); a slot whose begin is 0 is skipped.
void on_bus_error(int sig, siginfo_t* info, void*) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (FaultSlot& slot : g_fault_slots) {
        const std::uintptr_t b = slot.begin.load(std::memory_order_acquire);
        if (b != 0 && addr >= b && addr < slot.end.load(std::memory_order_acquire)) {
            (void)!::write(STDERR_FILENO, slot.message, slot.length);
            ::_exit(101);
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_fault_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_bus_error;
        // SA_SIGINFO is needed for the handler to receive si_addr.
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, nullptr);
    });
}

// -1 when every slot is taken (the map then simply has no message).
int register_fault_range(const std::uint8_t* data, std::size_t size, const std::string& path) {
    // The handler is installed on the first registration, once per process.
    install_fault_handler();
    for (int i = 0; i < kFaultSlots; ++i) {
        bool expected = false;
        // The compare-exchange lets only one thread claim a free slot, even with concurrent opens.
        if (!g_fault_slots[i].used.compare_exchange_strong(expected, true)) continue;
        FaultSlot& slot = g_fault_slots[i];
        const std::string text = "velmor: fatal: mapped file " + path + " changed on disk\n";
        slot.length = std::min(text.size(), sizeof slot.message);
        std::memcpy(slot.message, text.data(), slot.length);
        const auto b = reinterpret_cast<std::uintptr_t>(data);
        // The message, length and end are written before begin is released, so a handler that
        // loads a non-zero begin with acquire sees all of them.
        slot.end.store(b + size, std::memory_order_release);
        slot.begin.store(b, std::memory_order_release);
        return i;
    }
    return -1;
}

// Slot -1 (no slot was free) is ignored. Begin is cleared first, so the handler stops matching
// before the slot is freed for reuse.
void unregister_fault_range(int i) {
    if (i < 0) return;
    g_fault_slots[i].begin.store(0, std::memory_order_release);
    g_fault_slots[i].end.store(0, std::memory_order_release);
    g_fault_slots[i].used.store(false, std::memory_order_release);
}
}  // namespace

std::expected<std::shared_ptr<const MappedFile>, MappedFile::Failure> MappedFile::open(
    const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Failure{Stage::Open, os_error(errno)});
    // Ownership leaves closer only once every step has succeeded, when closer.fd is set to -1.
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(Failure{Stage::Map, os_error(errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(Failure{Stage::Map, os_error(EISDIR)});
    // Negative sizes and sizes above LLONG_MAX are rejected as EFBIG.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(LLONG_MAX))
        return std::unexpected(Failure{Stage::Map, os_error(EFBIG)});
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->size_ = static_cast<std::size_t>(st.st_size);
    // The descriptor, path and opened size are not kept here, so an empty file's map has an empty
    // path() and changed_on_disk() is always false.
    if (file->size_ == 0) return file;  // mmap of length 0 fails; an empty view is right
    void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return std::unexpected(Failure{Stage::Map, os_error(errno)});
    file->data_ = static_cast<const std::uint8_t*>(p);
    file->mapped_ = true;
    file->path_ = path;
    file->opened_size_ = static_cast<std::int64_t>(st.st_size);
    file->opened_mtime_ns_ = mtime_ns(st);
    file->fd_ = closer.fd;
    closer.fd = -1;
    // The slot may be -1; the map still works, without a message on a fault.
    file->fault_slot_ = register_fault_range(file->data_, file->size_, path);
    return file;
}

// The buffer has at least one byte, so owned_ is never null, but data_ is null for empty input.
// There is no descriptor, so changed_on_disk() is false and path() is empty.
std::shared_ptr<const MappedFile> MappedFile::from_bytes(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<MappedFile> file(new MappedFile());
    file->owned_ = std::make_unique<std::uint8_t[]>(bytes.size() ? bytes.size() : 1);
    if (!bytes.empty()) std::memcpy(file->owned_.get(), bytes.data(), bytes.size());
    file->data_ = bytes.empty() ? nullptr : file->owned_.get();
    file->size_ = bytes.size();
    return file;
}

// The length is capped at the file size, then rounded up to whole pages: with 4096-byte pages,
// size 3000 and length 5000 give 4096.
void MappedFile::advise_header(std::size_t length) const {
    if (!mapped_ || length == 0) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t span = std::min(length, size_);
    span = (span + page - 1) / page * page;
    // The map starts on a page boundary; a failed hint changes nothing.
    (void)::madvise(const_cast<std::uint8_t*>(data_), span, MADV_RANDOM);
}

// The range is unregistered before munmap, so the handler never matches addresses that are no
// longer mapped.
MappedFile::~MappedFile() {
    unregister_fault_range(fault_slot_);
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
}

// Maps without a descriptor (empty files, from_bytes) always report false; a failing fstat counts
// as changed.
bool MappedFile::changed_on_disk() const {
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return true;
    return static_cast<std::int64_t>(st.st_size) != opened_size_ || mtime_ns(st) != opened_mtime_ns_;
}

}  // namespace velmor
