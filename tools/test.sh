#!/usr/bin/env bash
# Builds one configuration and runs every test through CTest.
#   tools/test.sh        the processor-only build, in build/
#   tools/test.sh EMU    the GPU build against the CUDA emulation, in build-emu/
set -euo pipefail
cd "$(dirname "$0")/.."
config="${1:-OFF}"
case "$config" in
  OFF) dir=build ;;
  EMU) dir=build-emu ;;
  *) echo "usage: tools/test.sh [OFF|EMU]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_GPU="$config"
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
