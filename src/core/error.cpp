/*
 * Implements the joined long form of error values, the operating system's error text in fixed
 * storage, the fatal stop as a thrown FatalStop, and size arithmetic that stops the run on
 * overflow.
 */
#include "core/error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velmor {

std::string Error::long_form() const {
    std::string out;
    // Outermost first: the chain {"open", "no such file"} gives "open: no such file".
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

OsErrorText::OsErrorText(int errnum) noexcept {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    const int n = std::snprintf(text_, sizeof text_, "%s (os error %d)", text, errnum);
    // snprintf reports the untruncated length, so the size is clamped to the 319 characters that
    // text_ holds; a negative result leaves the text empty.
    size_ = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text_ - 1);
}

std::string os_error_text(int errnum) { return std::string(OsErrorText(errnum).view()); }

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

void fatal(const std::string& message, std::source_location where) { throw FatalStop(message, where); }

std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
        fatal("size overflow: " + std::to_string(a) + " * " + std::to_string(b));
    return r;
}

std::size_t checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
        fatal("size overflow: " + std::to_string(a) + " + " + std::to_string(b));
    return r;
}

}  // namespace velmor
