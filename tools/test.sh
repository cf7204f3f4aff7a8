#!/usr/bin/env bash
# Builds one configuration and runs its tests.
#   tools/test.sh           the processor-only build, in build/: every test, through CTest
#   tools/test.sh EMU       the GPU build against the CUDA emulation, in build-emu/: every test
#   tools/test.sh SANITIZE  the processor-only build with the address and undefined-behaviour
#                           sanitizers, in build-asan/: the program and the tests of the
#                           parsers of outside input (JSON, GGUF, SafeTensors, templates and
#                           tokenizers, HTTP heads and bodies)
set -euo pipefail
cd "$(dirname "$0")/.."
config="${1:-OFF}"
case "$config" in
  OFF) dir=build ;;
  EMU) dir=build-emu ;;
  SANITIZE) dir=build-asan ;;
  *) echo "usage: tools/test.sh [OFF|EMU|SANITIZE]" >&2; exit 2 ;;
esac

if [ "$config" = SANITIZE ]; then
  parser_areas=(core formats text server)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_GPU=OFF -DVELMOR_SANITIZE=ON \
        -DVELMOR_TESTS=ON -DVELMOR_BENCH=OFF
  cmake --build "$dir" -j"$(nproc)" --target velmor "${parser_areas[@]/#/test_}"
  # Any sanitizer report fails its test.
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" \
        -L "^($(IFS='|'; echo "${parser_areas[*]}"))\$"
  exit 0
fi

# The tests are switched on explicitly: a program-only build may have left
# VELMOR_TESTS=OFF in the cache, and CTest would then pass having run nothing.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_GPU="$config" -DVELMOR_TESTS=ON
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)"
