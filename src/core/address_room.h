#pragma once
// Address space set aside: mapped with no access, so that it counts against
// the process's address-space limit (`ulimit -v`) and nothing else can take
// it, and let go when the work it was kept for comes. Under a capped address
// space, work that takes what it can (threads started while they fit) then
// leaves that room instead of using up the last of it.
#include <cstddef>

namespace velmor {

class AddressRoom {
public:
    // Sets `bytes` aside; holds nothing when the system gives no such room.
    explicit AddressRoom(std::size_t bytes) noexcept;
    ~AddressRoom() { release(); }
    AddressRoom(const AddressRoom&) = delete;
    AddressRoom& operator=(const AddressRoom&) = delete;

    bool held() const noexcept { return base_ != nullptr; }
    // Gives the room back to the system.
    void release() noexcept;

private:
    void* base_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace velmor
