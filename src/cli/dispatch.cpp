#include "cli/dispatch.h"

#include <cstdio>
#include <iostream>

#include "core/error.h"

namespace velmor {

int run_main(int argc, char** argv) {
    try {
        (void)argc;
        (void)argv;
        return 0;
    } catch (const FatalStop& stop) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmor: fatal: %s\n", stop.what());
        return 101;
    }
}

}  // namespace velmor
