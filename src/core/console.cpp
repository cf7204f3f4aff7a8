/*
 * Writes to standard output, turning every failed write or flush into a fatal stop that carries
 * the system's error text.
 */
#include "core/console.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/error.h"

namespace velmor {

namespace {
[[noreturn]] void stdout_failed() { fatal("failed printing to stdout: " + os_error_text(errno)); }
}  // namespace

void write_stdout(std::string_view text) {
    if (text.empty()) return;
    // Cleared first, so the error text names this write's failure rather than an earlier errno.
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    if (written != text.size() || std::ferror(stdout)) stdout_failed();
}

void write_stdout_flushed(std::string_view text) {
    write_stdout(text);
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) stdout_failed();
}

}  // namespace velmor
