#pragma once
// Closes a file descriptor when the holder goes out of scope, on every return
// path; a negative descriptor is left alone.
#include <unistd.h>

namespace velmor {

struct FdCloser {
    int fd;
    explicit FdCloser(int f) : fd(f) {}
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
};

}  // namespace velmor
