// Process entry: hands over to the dispatcher, which owns every mode.
#include "cli/dispatch.h"

int main(int argc, char** argv) { return velmor::run_main(argc, argv); }
