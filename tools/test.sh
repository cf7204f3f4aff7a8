#!/usr/bin/env bash
# Builds one configuration and runs its tests.
#   tools/test.sh           the processor-only build, in build/: every test
#   tools/test.sh EMU       the GPU build against the CUDA emulation, in build-emu/: every test
#   tools/test.sh SANITIZE  the processor-only build with the address and undefined-behaviour
#                           sanitizers, in build-asan/: the program and the tests of the
#                           parsers of outside input (JSON, GGUF, SafeTensors, templates and
#                           tokenizers, HTTP heads and bodies)
set -euo pipefail
cd "$(dirname "$0")/.."
config="${1:-OFF}"
# The tests are switched on explicitly: a program-only build may have left
# VELMOR_TESTS=OFF in the cache, and CTest would then pass having run nothing.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=ON)
targets=()
selection=()
case "$config" in
  OFF) dir=build; configure+=(-DVELMOR_GPU=OFF) ;;
  EMU) dir=build-emu; configure+=(-DVELMOR_GPU=EMU) ;;
  SANITIZE)
    dir=build-asan
    configure+=(-DVELMOR_GPU=OFF -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF)
    parser_areas=(core formats text server)
    targets=(--target velmor "${parser_areas[@]/#/test_}")
    selection=(-L "^($(IFS='|'; echo "${parser_areas[*]}"))\$")
    # Any sanitizer report fails its test.
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    ;;
  *) echo "usage: tools/test.sh [OFF|EMU|SANITIZE]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${configure[@]}"
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" "${selection[@]}"
