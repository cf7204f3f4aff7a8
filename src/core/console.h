#pragma once
// Checked standard output for reports and results. A report that cannot be written
// (a full disk, a reader that went away) must not end the run as a success.
#include <string_view>

namespace velmor {

// Writes `text`; a failed write is the fatal stop "failed printing to stdout: {}".
// The stream keeps its error flag, so a failed earlier flush stops the run here.
void write_stdout(std::string_view text);

// write_stdout, then a flush whose failure is a fatal stop as well.
void write_stdout_flushed(std::string_view text);

}  // namespace velmor
