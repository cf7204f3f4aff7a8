#!/usr/bin/python3
"""Whether a server lives through cycles of shortage and recovery while new
threads for quick requests start in the middle of each shortage.

For each velmor binary given: start it as a server on loopback with MODEL,
wait until /health answers, then cap its address space (prlimit RLIMIT_AS,
soft and hard) at what it holds then (VmSize) and ROOM MiB more. Then CYCLES
times: 8 concurrent chats of 2 MiB of the mixed shapes of
preparation_load.py, which use the room up, and meanwhile QUICK connections
that each pipeline PIPELINED `GET /v1/models` and read every answer, which
make the server start threads for quick requests beyond the two it keeps
(it starts each as it needs one, and each makes itself a cache of small
blocks as it starts); then one small chat; then an idle wait of IDLE seconds,
long enough for those threads to end (10 s without work), so that the next
cycle starts them again. Reported per cycle: the large chats by kind, the
quick answers received of those asked, the most quick threads seen at once
(threads named conn-quick) and after the wait, the small chat's answer, and
VmSize; at the end, whether the server lives, or the status it died with
(128 + the signal's number: 134 is an abort, 139 a segmentation fault).

Usage:
  bench/shortage_cycles.py --binary before=/path/to/old/velmor \\
                           --binary after=/path/to/new/velmor \\
                           --model MODEL [--room MiB] [--cycles N] [--quick N]
                           [--pipelined N] [--idle S]
"""
import concurrent.futures
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import argument_parser, chat_request, named_binaries, rss_kb, server  # noqa: E402
from preparation_load import exchange, mixed_shapes  # noqa: E402
from shortage_recovery import AT_ONCE, cap_in_service, large_kind, small_chat  # noqa: E402

REQUEST = b"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"
ANSWER_START = b"HTTP/1.1 "


def quick_threads(pid):
    """The server's threads named conn-quick."""
    n = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                    n += f.read().strip() == "conn-quick"
            except OSError:
                pass
    except OSError:
        pass
    return n


def pipelined_reader(port, count, timeout=60):
    """Sends `count` requests at once and reads until as many answers have
    begun or the connection ends: the answers seen."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(REQUEST * count)
            seen, tail = 0, b""
            deadline = time.monotonic() + timeout
            while seen < count and time.monotonic() < deadline:
                data = s.recv(65536)
                if not data:
                    break
                chunk = tail + data
                seen += chunk.count(ANSWER_START)
                tail = chunk[-(len(ANSWER_START) - 1):]
            return seen
    except OSError:
        return 0


def one_cycle(proc, port, shapes, cycle, a):
    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], quick_threads(proc.pid))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    kinds = {}
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE + a.quick) as pool:
        bodies = [shapes[(cycle * AT_ONCE + i) % len(shapes)] for i in range(AT_ONCE)]
        large = [pool.submit(exchange, port, chat_request(b), 60) for b in bodies]
        quick = [pool.submit(pipelined_reader, port, a.pipelined) for _ in range(a.quick)]
        for f in large:
            k = large_kind(*f.result())
            kinds[k] = kinds.get(k, 0) + 1
        answered = sum(f.result() for f in quick)
    stop.set()
    watcher.join()
    small = small_chat(port)[1] if proc.poll() is None else "server gone"
    vm = rss_kb(proc.pid, "VmSize") // 1024 if proc.poll() is None else 0
    time.sleep(a.idle)
    after = quick_threads(proc.pid) if proc.poll() is None else 0
    return kinds, answered, peak[0], after, small, vm


def run(binary, model, a):
    shapes = [body for _, body in mixed_shapes()]
    with server(binary, model) as (proc, port, log):
        vm = cap_in_service(proc, port, a.room)
        print("  VmSize %d MiB, capped at %d MiB more" % (vm >> 20, a.room), flush=True)
        for cycle in range(a.cycles):
            kinds, answered, peak, after, small, vm_now = one_cycle(proc, port, shapes, cycle, a)
            print("  cycle %2d: large %s; quick answers %d/%d; quick threads at most %d, %d after %g s idle; "
                  "small chat %s; VmSize %d MiB"
                  % (cycle + 1, ", ".join("%s %d" % kv for kv in sorted(kinds.items())), answered,
                     a.quick * a.pipelined, peak, after, a.idle, small, vm_now), flush=True)
            if proc.poll() is not None:
                break
        code = proc.poll()
        if code is None:
            print("  the server lives", flush=True)
        else:
            print("  THE SERVER DIED: status %d" % (128 - code if code < 0 else code), flush=True)


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--room", type=int, default=64, help="MiB over the in-service VmSize")
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--quick", type=int, default=48, help="pipelining connections per cycle")
    ap.add_argument("--pipelined", type=int, default=200, help="requests each")
    ap.add_argument("--idle", type=float, default=12, help="seconds between cycles")
    a = ap.parse_args()
    for name, path in named_binaries(a.binary):
        print("%s:" % name, flush=True)
        run(path, a.model, a)


if __name__ == "__main__":
    main()
