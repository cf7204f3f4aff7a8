#pragma once
// Standard output for the command-line modes lives in core, where the image
// pipelines' reports and progress lines use it too.
#include "core/console.h"
