#!/usr/bin/env bash
# velmor and diffusers side by side on one SD1.5 random-weight pack: 512 x 512,
# 20 steps, guidance 7.5, 8 threads, float32. The two generations alternate,
# ROUNDS times, each in a process of its own (so each peak RSS is its own);
# the medians go at the end. Run it on a quiet machine.
#
# Needs bench_sd15 built (BUILD_DIR/bench/bench_sd15) and the virtual
# environment of bench/sd15_diffusers_venv.sh. The first bench_sd15 run
# writes the pack under PACK_PARENT if it is not there yet.
#
# Usage: bench/sd15_side_by_side.sh [BUILD_DIR] [PACK_PARENT] [ROUNDS] [VENV_DIR]
#   defaults: build  /tmp/velmor-bench-sd15  3  $HOME/.cache/velmor/venv-diffusers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
dir=${2:-/tmp/velmor-bench-sd15}
rounds=${3:-3}
venv=${4:-$HOME/.cache/velmor/venv-diffusers}

velmor_times=() velmor_rss=() peer_times=() peer_rss=()
for ((r = 1; r <= rounds; r++)); do
    echo "== round $r/$rounds: velmor"
    out=$("$build/bench/bench_sd15" --dir "$dir" --generate | tee /dev/stderr)
    line=$(grep '^generation 512x512' <<<"$out")
    velmor_times+=("$(sed -E 's/.*: ([0-9.]+) s wall.*/\1/' <<<"$line")")
    velmor_rss+=("$(sed -E 's/.*peak RSS ([0-9.]+) GiB.*/\1/' <<<"$line")")
    echo "== round $r/$rounds: diffusers"
    out=$("$venv/bin/python" "$here/sd15_diffusers.py" "$dir" --threads 8 --runs 1 | tee /dev/stderr)
    line=$(grep '^median generation' <<<"$out")
    peer_times+=("$(sed -E 's/^median generation: ([0-9.]+) s.*/\1/' <<<"$line")")
    peer_rss+=("$(sed -E 's/.*peak RSS ([0-9.]+) GiB.*/\1/' <<<"$line")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
vt=$(median "${velmor_times[@]}") pt=$(median "${peer_times[@]}")
echo
echo "SD1.5 512x512, 20 steps, guidance 7.5, 8 threads; median of $rounds"
printf '%-10s %10s %14s   runs\n' program "wall s" "peak RSS GiB"
printf '%-10s %10s %14s   %s\n' velmor "$vt" "$(median "${velmor_rss[@]}")" "${velmor_times[*]}"
printf '%-10s %10s %14s   %s\n' diffusers "$pt" "$(median "${peer_rss[@]}")" "${peer_times[*]}"
awk -v v="$vt" -v p="$pt" 'BEGIN {printf "velmor speed / diffusers speed: %.2f\n", p / v}'
