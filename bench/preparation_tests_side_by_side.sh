#!/usr/bin/env bash
# Runs the tests of the preparation lanes and their memory RUNS times against
# each velmor binary given, side by side (alternating), on a quiet machine or
# beside BUSY processes that spin, and prints the figures each run printed and
# whether it passed: the figures the tests' comments quote, taken again (the
# binary of an older commit shows what the tests catch).
#   bench/preparation_tests_side_by_side.sh [-n RUNS] [-b BUSY] [-f FILTER] BINARY...
#   RUNS    runs of each binary (5)
#   BUSY    processes spinning beside the runs (0)
#   FILTER  the tests, a GoogleTest filter (the three of preparation memory
#           and the two of the lanes)
# The tests start build/velmor: each binary is copied over it for its runs and
# the built one is put back at the end. Without models/ in the tree the fetched
# model's case is left out, as in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5 busy=0
filter='HostileBodies.PreparedChatsStayWithinABound:HostileBodies.RepeatedLoadsOfMixedChatsLeaveNothingGrowing'
filter+=':ServerLimits.ChatsWhoseClientsLeftBeforeALaneTookThemAreNotPrepared'
filter+=':ServerLimits.ChatsThatNoLaneTakesWithinTheirWaitAreRefused'
while getopts "n:b:f:" opt; do
  case "$opt" in
    n) runs=$OPTARG ;;
    b) busy=$OPTARG ;;
    f) filter=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  echo "usage: bench/preparation_tests_side_by_side.sh [-n RUNS] [-b BUSY] [-f FILTER] BINARY..." >&2
  exit 2
fi
for binary in "$@"; do
  [ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 2; }
done
tests=build/tests/test_server
[ -x "$tests" ] || { echo "build the tests first: $tests is missing" >&2; exit 2; }

built=$(mktemp)
cp build/velmor "$built"
spinners=()
finish() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null || true; done
  cp "$built" build/velmor
  rm -f "$built"
}
trap finish EXIT
for ((i = 0; i < busy; i++)); do
  bash -c 'while :; do :; done' &
  spinners+=($!)
done

echo "$(date -u +%FT%TZ) runs=$runs busy=$busy, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((run = 1; run <= runs; run++)); do
  for binary in "$@"; do
    cp "$binary" build/velmor
    echo "== run $run, $binary"
    "$tests" --gtest_filter="$filter" 2>&1 |
      grep -E 'KiB|processor seconds|prepared|^\[ +(OK|FAILED) +\]|Failure$|^Expected|actual:' || true
  done
done
