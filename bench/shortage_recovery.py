#!/usr/bin/python3
"""Whether a server whose address space ran short serves small chats again
once the shortage has passed.

For each velmor binary given (side by side, alternating, RUNS times): start it
as a server on loopback with MODEL, wait until /health answers, then cap its
address space (prlimit RLIMIT_AS, soft and hard) at what it holds then
(VmSize) and ROOM MiB more. With --small-first one small chat streams before
the cap. Its first chats under the cap are ROUNDS rounds of 8 concurrent chats
of 2 MiB, of the mixed shapes of preparation_load.py (a different eight each
round), which use the room up: they stream whole (most with the context's
error), are refused with 503, are cut by memory (the stream ends in order with
the "cannot allocate memory" failure, then [DONE]) or are cut (the answer ends
before its [DONE] event and, chunked, its last chunk).
Then small chats (content "Hi", max_tokens 1), each on a fresh connection:
one every 2 s for 10 s, then one every 10 s for a minute. Reported per run:
the large chats by kind, VmSize after the load, the small chats that
streamed (whole: a 200 whose de-chunked body ends with "data: [DONE]", after
its last chunk, and without the memory failure) of those sent, and of those
sent from 10 s after the load on, and the first that did not, with what it
got.

Usage:
  bench/shortage_recovery.py --binary before=/path/to/old/velmor \\
                             --binary after=/path/to/new/velmor \\
                             --model MODEL [--room MiB] [--runs N] [--small-first]
"""
import concurrent.futures
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import (argument_parser, chat_request, health_ms, named_binaries, rss_kb, server,  # noqa: E402
                          stream_body)
from preparation_load import exchange, mixed_shapes  # noqa: E402

SMALL_BODY = b'{"messages":[{"role":"user","content":"Hi"}],"max_tokens":1}'
AT_ONCE = 8
# The failure event of a stream that ran out of memory, which then ends with
# [DONE] as a whole stream does.
NO_MEMORY = b"[Error: cannot allocate memory"


def large_kind(answer, error):
    events, whole = stream_body(answer)
    if whole:
        return "cut by memory" if NO_MEMORY in events else "streamed"
    if answer.startswith(b"HTTP/1.1 503"):
        return "503"
    if not answer or answer.startswith(b"HTTP/1.1 200"):
        return "cut"
    return "other: " + answer[:60].decode("latin-1") + (" (%s)" % error if error else "")


def small_chat(port):
    """(streamed, what it got)."""
    answer, error = exchange(port, chat_request(SMALL_BODY), 20)
    events, whole = stream_body(answer)
    if whole and NO_MEMORY not in events:
        return True, "200"
    if whole:
        return False, "200 cut by memory"
    what = answer[:12].decode("latin-1") if answer else "nothing"
    return False, what + (" (%s)" % error if error else "")


def cap_in_service(proc, port, room_mib, small_first=False):
    """Waits until the server answers /health (with `small_first`, has streamed a
    small chat), lets its start-up settle, and caps its address space at its
    VmSize and ROOM_MIB MiB more: returns that VmSize in bytes."""
    for _ in range(20):
        if health_ms(port) is not None:
            break
        time.sleep(0.1)
    if small_first:
        small_chat(port)
    time.sleep(1)  # start-up settled
    vm = rss_kb(proc.pid, "VmSize") * 1024
    cap = vm + room_mib * 1024 * 1024
    resource.prlimit(proc.pid, resource.RLIMIT_AS, (cap, cap))
    return vm


def one_run(binary, model, a):
    shapes = [body for _, body in mixed_shapes()]
    with server(binary, model) as (proc, port, log):
        vm = cap_in_service(proc, port, a.room, a.small_first)
        kinds = {}
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            for r in range(a.rounds):
                bodies = [shapes[(r * AT_ONCE + i) % len(shapes)] for i in range(AT_ONCE)]
                for answer, error in pool.map(lambda b: exchange(port, chat_request(b), 60), bodies):
                    k = large_kind(answer, error)
                    kinds[k] = kinds.get(k, 0) + 1
        load_end = time.monotonic()
        vm_after = rss_kb(proc.pid, "VmSize")
        schedule = [2 * i for i in range(1, 6)] + [10 + 10 * i for i in range(1, 7)]
        results = []
        for at in schedule:
            time.sleep(max(0.0, load_end + at - time.monotonic()))
            results.append((at, *small_chat(port)))
        alive = proc.poll() is None
        vm_end = rss_kb(proc.pid, "VmSize") if alive else None
    late = [r for r in results if r[0] >= 10]
    first_failure = next(((at, what) for at, ok, what in results if not ok), None)
    return {
        "vm": vm // (1 << 20), "room": a.room, "kinds": kinds, "vm_after": (vm_after or 0) // 1024,
        "vm_end": (vm_end or 0) // 1024, "small": sum(ok for _, ok, _ in results), "sent": len(results),
        "late": sum(ok for _, ok, _ in late), "late_sent": len(late), "first_failure": first_failure,
        "alive": alive,
    }


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--room", type=int, default=64, help="MiB over the in-service VmSize")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3, help="rounds of 8 large chats")
    ap.add_argument("--small-first", action="store_true", help="one small chat before the cap")
    a = ap.parse_args()
    binaries = named_binaries(a.binary)
    for run in range(a.runs):
        for name, path in binaries:
            r = one_run(path, a.model, a)
            kinds = ", ".join("%s %d" % kv for kv in sorted(r["kinds"].items()))
            print("%-8s run %d: VmSize %d MiB + %d; large: %s; VmSize after the load %d MiB, at the end %d MiB; "
                  "small chats streamed %d/%d, from 10 s on %d/%d; first refused: %s%s"
                  % (name, run + 1, r["vm"], r["room"], kinds, r["vm_after"], r["vm_end"], r["small"], r["sent"],
                     r["late"], r["late_sent"], r["first_failure"], "" if r["alive"] else "; SERVER GONE"),
                  flush=True)


if __name__ == "__main__":
    main()
