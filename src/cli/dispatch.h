#pragma once
#include "cli/flags.h"

namespace velmor {
// Runs the program: collects the arguments, dispatches the mode, and turns a
// fatal stop into status 101. Returns the exit status.
int run_main(int argc, char** argv);

// Chooses and runs the mode for an argument list (element 0 the program path).
int dispatch(const Args& args);
}  // namespace velmor
