#!/usr/bin/env bash
# The body budget of two velmor servers side by side, each serving the
# synthetic model of bench_server_load (4 layers), one at a time, alternating
# ROUNDS times; the figures are bench_server_load's scenarios:
#   6. 1,000 connections holding chat heads that declare 2 MiB bodies and send
#      nothing (re-opened whenever the server drops one) while 30 ordinary chats
#      go out over 60 s: how many stream to their end, and their first tokens;
#   5. 300 clients each holding 2 MiB - 2 bytes of a 2 MiB - 1 byte body: the
#      server's resident memory at its peak and 1 s after they leave, /health
#      meanwhile, a chat afterwards.
# ONLY names other scenarios instead (bench_server_load --only), such as
# ONLY=7: 1,100 chat streams whose clients never read, /health meanwhile and
# one more chat's first byte; or ONLY=9: pipelined GET /v1/models, answers per
# second of 1 and of 300 reading connections; 1,000 that never read, with
# /health meanwhile, the server's socket memory (skmem r + w) and the host's
# TCP memory at peak, threads in poll; 50 that read only after 5 s, answers
# whole and in order. Run as root (ss and /proc/PID/task/*/syscall), e.g.
#   ONLY=9 bench/server_budget_side_by_side.sh /work/before/build/velmor build/velmor build 5
# Run it on a quiet machine. Extra arguments for bench_server_load (such as
# --holders 1000 --holder-chats 30 --holder-seconds 60 --bodies 300) go in
# BENCH_ARGS; PORT is the server's port (18181).
#
# Usage: bench/server_budget_side_by_side.sh BEFORE_VELMOR AFTER_VELMOR [BUILD_DIR] [ROUNDS] [MODEL]
#   defaults: build  1  /tmp/velmor-budget-bench.gguf (written when missing)
set -euo pipefail
if [ $# -lt 2 ]; then
    sed -n '2,24p' "$0"
    exit 2
fi
before=$1 after=$2
build=${3:-build}
rounds=${4:-1}
model=${5:-/tmp/velmor-budget-bench.gguf}
port=${PORT:-18181}
only=${ONLY:-6,5}
tool=$build/bench/bench_server_load
read -r -a extra <<<"${BENCH_ARGS:-}"

# Both ends of 1,000 held connections and of 300 bodies: each process needs
# well over 1,300 open files (the server raises its own soft limit to the
# hard one; this raises ours, which the server inherits).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
files=$(ulimit -n)
if [ "$files" != unlimited ] && [ "$files" -lt 2048 ]; then
    echo "warning: open-file limit $files; fewer holders than asked may be opened (raise ulimit -Hn)" >&2
fi

[ -f "$model" ] || "$tool" --write-model "$model" --quick

log=$(mktemp -d /tmp/velmor-budget-bench.XXXXXX)
run() {
    local label=$1 binary=$2 round=$3
    local err=$log/$label-$round.err out=$log/$label-$round.out
    "$binary" "$model" --server "$port" 2>"$err" >/dev/null &
    local pid=$!
    for _ in $(seq 600); do
        grep -q "listening on" "$err" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q "listening on" "$err"; then
        echo "$label: the server did not start:" >&2
        cat "$err" >&2
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
    fi
    echo "== round $round/$rounds: $label ($binary, pid $pid, port $port)"
    "$tool" --port "$port" --pid "$pid" --only "$only" "${extra[@]}" | tee "$out"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

for ((r = 1; r <= rounds; r++)); do
    run before "$before" "$r"
    run after "$after" "$r"
done

echo
echo "open-file limit $files; logs in $log"
for label in before after; do
    for ((r = 1; r <= rounds; r++)); do
        grep -h -e '^heads holding' -e '^near-2 MiB' -e '^held chat streams' -e '^pipelines read' \
            -e '^pipelines unread' -e '^unread, server' -e '^pipelines late' "$log/$label-$r.out" |
            sed "s/^/$label, round $r: /"
    done
done
