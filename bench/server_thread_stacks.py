#!/usr/bin/python3
"""The address space a started server reserves, and the stack each kind of
its threads touches under the worst inputs it takes.

For each velmor binary given: start it as a server on loopback with MODEL and
report, once it listens, its VmSize, its threads by name (the names the
server gives them: conn-loop, conn-quick, conn-stream, prep-lane,
generation, parallel) and its anonymous mappings of 1 MiB or more. Then send
it the worst inputs of each kind of thread, ROUNDS times:
  - quick requests: /health, /v1/models, HEAD, 404 and 405 answers, a head
    of 8 KiB of headers, a path of 8 KiB, refusals from the head (415, 413);
    no Range header (the connection loop drops it before httplib reads it);
  - chats streamed to their end (small bodies, chunked bodies, HTTP/1.0,
    Expect: 100-continue), bodies refused by the reader (nesting 129 deep,
    bad JSON, missing fields);
  - every 2 MiB chat shape of preparation_load.py (the reader's nesting 120
    deep, many messages, one long word, scripts, emoji, ...), the deepest
    nesting the reader accepts (128) in a skipped key, and a chat of 20,000
    short turns rendered by the model's own chat template;
and report, for every thread alive after each round, the deepest stack page
it has touched (the lowest resident page of its stack mapping, from
/proc/PID/pagemap, counted from the mapping's top: the thread's own storage
there included), the largest per kind.

Needs root (for /proc/PID/pagemap of another process). Works with the
sanitized build too (its frames are larger).

Usage:
  bench/server_thread_stacks.py --binary [NAME=]PATH... [--model MODEL] [--rounds N]
"""
import collections
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import argument_parser, chat_request, named_binaries, server  # noqa: E402
from preparation_load import mixed_shapes  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def mappings(pid):
    """(start, end, perms, name) of each mapping."""
    out = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split()
            start, end = (int(x, 16) for x in parts[0].split("-"))
            out.append((start, end, parts[1], parts[5] if len(parts) > 5 else ""))
    return out


def stack_pointer(pid, tid):
    """The stack pointer of a thread blocked in a system call, or None."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            fields = f.read().split()
    except OSError:
        return None
    return int(fields[-2], 16) if len(fields) >= 3 and fields[0] != "running" else None


def deepest_touched(pid, start, end):
    """Bytes from `end` down to the lowest resident (or swapped) page of
    [start, end)."""
    with open("/proc/%d/pagemap" % pid, "rb") as f:
        f.seek(start // PAGE * 8)
        entries = f.read((end - start) // PAGE * 8)
    for i in range(len(entries) // 8):
        (entry,) = struct.unpack_from("<Q", entries, i * 8)
        if entry & (3 << 62):
            return end - (start + i * PAGE)
    return 0


def thread_stacks(pid):
    """{tid: (name, reserved bytes, deepest touched bytes)} of the threads whose
    stack could be found (blocked ones; the main thread's is [stack])."""
    maps = mappings(pid)
    out = {}
    for tid in map(int, os.listdir("/proc/%d/task" % pid)):
        try:
            with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        sp = stack_pointer(pid, tid)
        if sp is None:
            continue
        for start, end, _, label in maps:
            if start <= sp < end:
                out[tid] = (name if label != "[stack]" else "main", end - start, deepest_touched(pid, start, end))
    return out


def start_figures(pid):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    names = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            names[f.read().strip()] += 1
    big = collections.Counter((end - start) // 1024 for start, end, perms, label in mappings(pid)
                              if not label and end - start >= 1 << 20)
    return "VmSize %.1f MiB, threads %s: %s\n    anonymous mappings of 1 MiB or more (KiB: count) %s" % (
        int(status["VmSize"].split()[0]) / 1024, status["Threads"].strip(), dict(names), dict(sorted(big.items())))


def exchange(port, data, timeout=120):
    """Sends `data` and reads until the server closes; the answer's bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = []
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            got.append(chunk)
        return b"".join(got)


def quick_requests():
    long_headers = b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 60) for i in range(120))
    return [
        b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        b"GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        b"HEAD /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        b"GET /" + b"a" * 8000 + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        b"GET /health?" + b"&".join(b"k%d=v%d" % (i, i) for i in range(800)) + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        b"DELETE /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        b"GET /health HTTP/1.1\r\nHost: x\r\n" + long_headers + b"Connection: close\r\n\r\n",
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
        b"Connection: close\r\n\r\n{}",
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Content-Length: 9999999\r\nConnection: close\r\n\r\n",
        # Pipelined, one connection.
        b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n" * 50 + b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    ]


def chunked(body, size=7):
    parts = [b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size]) for i in range(0, len(body), size)]
    return b"".join(parts) + b"0\r\n\r\n"


def stream_requests():
    hi = b'{"messages":[{"role":"user","content":"Hi there, tell me a story."}],"max_tokens":24}'
    nested = lambda depth: (b'{"pad":' + b"[" * depth + b"1" + b"]" * depth +
                            b',"messages":[{"role":"user","content":"Hi"}],"max_tokens":2}')
    head = b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    return [
        chat_request(hi),
        chat_request(nested(128)),
        chat_request(nested(129)),
        chat_request(b'{"messages":[{"role":"user","content":' + b"[" * 200 + b"]" * 200 + b"}]}"),
        chat_request(b'{"messages":[{"role":"user"}]}'),
        chat_request(b'{"messages":[{"role":"user","content":"Hi"}],"max_tokens":2' + b"}" * 3),
        chat_request(b""),
        head + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(hi),
        head.replace(b"HTTP/1.1", b"HTTP/1.0") + b"Content-Length: %d\r\n\r\n" % len(hi) + hi,
        head + b"Expect: 100-continue\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(hi) + hi,
    ]


def long_chat():
    turns = b",".join(b'{"role":"%s","content":"turn %d of a long chat, said briefly"}' %
                      (b"user" if i % 2 == 0 else b"assistant", i) for i in range(20000))
    return b'{"messages":[' + turns + b'],"max_tokens":1}'


def send_all(port, requests, parallel=8):
    """Sends every request, `parallel` at a time, so that several threads of
    each kind take some."""
    pending = list(requests)
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                r = pending.pop()
            exchange(port, r)

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def worst_by_kind(pid, worst):
    for tid, (name, reserved, touched) in thread_stacks(pid).items():
        old = worst.get(name, (0, 0, 0))
        worst[name] = (max(old[0], touched), reserved, old[2] + (1 if touched > old[0] else 0))
    return worst


def run(binary, model, rounds):
    with server(binary, model) as (proc, port, _):
        time.sleep(0.5)
        print("  at start:", start_figures(proc.pid))
        worst = {}
        chats = [chat_request(body) for _, body in mixed_shapes()] + [chat_request(long_chat())]
        for _ in range(rounds):
            send_all(port, quick_requests() * 4)
            send_all(port, stream_requests() * 2)
            send_all(port, chats, parallel=4)
            worst_by_kind(proc.pid, worst)
        print("  deepest stack touched, by kind of thread (KiB; reserved KiB):")
        for name in sorted(worst):
            touched, reserved, _ = worst[name]
            print("    %-16s %8.0f  (%d)" % (name, touched / 1024, reserved // 1024))


def main():
    p = argument_parser(__doc__)
    p.add_argument("--rounds", type=int, default=2)
    a = p.parse_args()
    for name, binary in named_binaries(a.binary):
        print(name)
        run(binary, a.model, a.rounds)


if __name__ == "__main__":
    main()
