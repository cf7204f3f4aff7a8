#pragma once
// The line a run ends with. A run may end because memory ran out, so the
// line is written without allocating: its parts go out in turn, straight to
// standard error, from storage the caller already has.
#include <initializer_list>
#include <string_view>

namespace velmor {

class Error;

// Flushes standard output, writes `parts` and a newline to standard error,
// and ends the process at once with `status`: other threads may still run,
// so nothing is released and no static destructor runs.
[[noreturn]] void end_with_line(int status, std::initializer_list<std::string_view> parts) noexcept;

// As end_with_line, the line being `lead` then the error's messages,
// outermost first, joined by ": " (its long form).
[[noreturn]] void end_with_error_line(int status, std::string_view lead, const Error& error) noexcept;

// Ends the process with the fatal line of the exception being handled
// (called from a catch block), and status 101: "velmor: fatal: " and its
// message, where fatal() was called when it says so; "out of memory" for a
// failed allocation.
[[noreturn]] void end_with_current_exception() noexcept;

}  // namespace velmor
