#include "core/address_room.h"

#include <sys/mman.h>

namespace velmor {

AddressRoom::AddressRoom(std::size_t bytes) noexcept {
    // No access and no commitment: it takes address space, not memory.
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = p;
    bytes_ = bytes;
}

void AddressRoom::release() noexcept {
    if (!base_) return;
    ::munmap(base_, bytes_);
    base_ = nullptr;
    bytes_ = 0;
}

}  // namespace velmor
