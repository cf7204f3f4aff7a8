#include "core/final_line.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <sys/uio.h>
#include <unistd.h>

#include "core/error.h"

namespace velmor {

namespace {

// Gathers parts and writes them to standard error in as few writes as
// possible, so that a line from one thread is not split by another's.
class LineWriter {
public:
    void add(std::string_view part) noexcept {
        if (part.empty()) return;
        if (count_ == kParts) flush();
        parts_[count_++] = {const_cast<char*>(part.data()), part.size()};
    }

    void flush() noexcept {
        iovec* next = parts_;
        std::size_t left = count_;
        while (left > 0) {
            const ssize_t n = ::writev(STDERR_FILENO, next, static_cast<int>(left));
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // nowhere to write it: the status still tells
            }
            // Skips what went out, a part written in half included.
            std::size_t done = static_cast<std::size_t>(n);
            while (left > 0 && done >= next->iov_len) {
                done -= next->iov_len;
                ++next;
                --left;
            }
            if (left > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + done;
                next->iov_len -= done;
            }
        }
        count_ = 0;
    }

    [[noreturn]] void end(int status) noexcept {
        add("\n");
        flush();
        std::_Exit(status);
    }

private:
    static constexpr std::size_t kParts = 64;
    iovec parts_[kParts];
    std::size_t count_ = 0;
};

LineWriter start_line() noexcept {
    // Whatever the run printed comes before its last line; stdout's buffer
    // is the program's own, so flushing it allocates nothing.
    std::fflush(stdout);
    return {};
}

// The decimal digits of a number, held by value: a part of a fatal line.
class DecimalText {
public:
    explicit DecimalText(std::uint64_t n) noexcept {
        size_ = static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_);
    }
    std::string_view view() const noexcept { return {digits_, size_}; }

private:
    char digits_[20];
    std::size_t size_ = 0;
};

constexpr int kFatalStatus = 101;
constexpr std::string_view kFatalLead = "velmor: fatal: ";

// Source paths are reported from the source root down.
std::string_view short_source_path(std::string_view path) {
    const auto at = path.rfind("/src/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

[[noreturn]] void end_with_fatal(const FatalStop& stop) noexcept {
    const auto& at = stop.where();
    if (at.line() == 0) end_with_line(kFatalStatus, {kFatalLead, stop.what()});
    const DecimalText line(at.line());
    end_with_line(kFatalStatus,
                  {kFatalLead, stop.what(), " (at ", short_source_path(at.file_name()), ":", line.view(), ")"});
}

}  // namespace

void end_with_current_exception() noexcept {
    // Rethrowing hands back the exception being handled; nothing is copied.
    try {
        throw;
    } catch (const FatalStop& stop) {
        end_with_fatal(stop);
    } catch (const std::bad_alloc&) {
        // Where no caller turned it into a refusal, memory running out ends
        // the run like any other broken precondition.
        end_with_line(kFatalStatus, {kFatalLead, "out of memory"});
    } catch (const std::exception& e) {
        end_with_line(kFatalStatus, {kFatalLead, e.what()});
    } catch (...) {
        end_with_line(kFatalStatus, {kFatalLead, "unknown panic"});
    }
}

void end_with_line(int status, std::initializer_list<std::string_view> parts) noexcept {
    LineWriter line = start_line();
    for (std::string_view part : parts) line.add(part);
    line.end(status);
}

void end_with_error_line(int status, std::string_view lead, const Error& error) noexcept {
    LineWriter line = start_line();
    line.add(lead);
    bool first = true;
    for (const std::string& message : error.chain()) {
        if (!first) line.add(": ");
        line.add(message);
        first = false;
    }
    line.end(status);
}

}  // namespace velmor
