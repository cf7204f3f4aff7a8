#pragma once
// Error values with a chain of context messages, and the fatal stop.
#include <expected>
#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor {

// An error value: the innermost message plus the context messages that callers
// wrapped around it. The long form joins them outermost first with ": ".
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in a context message (becomes the outermost message).
    Error&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }

    // The outermost message alone.
    const std::string& message() const { return chain_.front(); }
    // The innermost message (the root cause).
    const std::string& root() const { return chain_.back(); }
    const std::vector<std::string>& chain() const { return chain_; }
    std::string long_form() const;

private:
    std::vector<std::string> chain_;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Runs f, which returns a Result or a Status. A failed allocation inside it
// (std::bad_alloc, or std::length_error for a size past what a container can
// hold) comes back as the error value "out of memory" instead of escaping:
// where the user chose the size of the work, exhausted memory refuses that
// request; it is not a broken precondition.
template <class F>
auto allocation_failure_as_error(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail("out of memory");
}

// The operating system's text for an errno value, as shown in error values:
// "{text} (os error {n})".
std::string os_error_text(int errnum);
// The same text in storage of its own, for lines written when memory may
// have run out.
class OsErrorText {
public:
    explicit OsErrorText(int errnum) noexcept;
    std::string_view view() const noexcept { return {text_, size_}; }

private:
    char text_[320];
    std::size_t size_ = 0;
};
// An Error holding the operating system's text for errno value `errnum`.
Error os_error(int errnum);

// A broken precondition. `main` catches it, prints it and ends with status 101;
// threads that must survive it (warm-up, server generation tasks) catch it.
class FatalStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    FatalStop(const std::string& message, std::source_location where)
        : std::runtime_error(message), where_(where) {}
    // Where fatal() was called (reported with the message by `main`).
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_{};
};

[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current());

// Checked arithmetic and indexing helpers: a violation is a fatal stop.
std::size_t checked_mul(std::size_t a, std::size_t b);
std::size_t checked_add(std::size_t a, std::size_t b);
inline void check_index(std::size_t index, std::size_t size, const char* what) {
    if (index >= size) [[unlikely]] {
        fatal(std::string("index out of bounds: ") + what + " index " + std::to_string(index) +
              " with length " + std::to_string(size));
    }
}

}  // namespace velmor
