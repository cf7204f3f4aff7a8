#pragma once

namespace velmor {
// Runs the program: collects the arguments, dispatches the mode, and turns a
// fatal stop into status 101. Returns the exit status.
int run_main(int argc, char** argv);
}  // namespace velmor
