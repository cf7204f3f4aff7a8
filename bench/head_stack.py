#!/usr/bin/python3
"""The thread stack that a request's head makes the server touch, and what
a thousand chats with a long Range header cost in resident memory.

For each velmor binary given: start it as a server on loopback with the model,
and for each head below (each within the head bounds: lines of at most 8 KiB
with their CRLF, 64 KiB and 100 header lines in all) clear the pages' referenced
bits (/proc/PID/clear_refs), send the request, read its answer whole and report
what the thread stacks had referenced since (their `Referenced` in
/proc/PID/smaps), with the answer's status: the connection loop's stack (the
thread waiting in epoll) and the most of any other (the thread that served the
request). Thread stacks are the anonymous mappings right after a guard page,
told apart by the threads' stack pointers.

Then, with --chats N (default 1000), start the server afresh twice and send N
chats at once (each with max_tokens 1), once with an 8 KiB `Range` header
and once without; reported: the server's peak resident memory (VmHWM) and
resident memory after. The machine's load shows in these figures: run it on a
quiet machine for figures to compare.

Usage:
  bench/head_stack.py --binary before=/path/to/old/velmor \\
                      --binary after=/path/to/new/velmor [--model M] [--chats N]
"""
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import argument_parser, chat_json, named_binaries, rss_kb, server  # noqa: E402

LINE = 8192  # the longest head line, CRLF included
CHAT = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
HEALTH = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"


def field(name, filler, prefix=""):
    """A header line of exactly LINE bytes: `name: prefix` then `filler` repeated."""
    head = "%s: %s" % (name, prefix)
    room = LINE - len(head) - 2
    body = (filler * (room // len(filler) + 1))[:room]
    return head + body + "\r\n"


def range_field(name="Range"):
    """bytes=111...1-1, LINE bytes long."""
    head = "%s: bytes=" % name
    return head + "1" * (LINE - len(head) - 4) + "-1\r\n"


def chat(extra="", content_type="Content-Type: application/json\r\n"):
    body = chat_json("Hi", 1).decode()
    return CHAT + extra + content_type + "Content-Length: %d\r\n\r\n" % len(body) + body


def request_line(prefix, filler):
    """A GET request line of exactly LINE bytes: its target `prefix` then `filler`
    repeated."""
    room = LINE - len("GET  HTTP/1.1\r\n") - len(prefix)
    return "GET " + prefix + (filler * (room // len(filler) + 1))[:room] + " HTTP/1.1\r\n"


def heads():
    """(what, request) of the worst heads within the bounds."""
    return [
        ("/health", HEALTH + "\r\n"),
        ("a chat", chat()),
        ("/health, Range 8 KiB", HEALTH + range_field() + "\r\n"),
        ("/health, Range of many ranges", HEALTH + field("Range", "0-0,", "bytes=").replace(",\r\n", "\r\n")
         + "\r\n"),
        ("/health, 7 Range lines of 8 KiB", HEALTH + range_field() * 7 + "\r\n"),
        ("/health, range 8 KiB (lower case)", HEALTH + range_field("range") + "\r\n"),
        ("a chat, Range 8 KiB", chat(range_field())),
        ("/health, If-Range 8 KiB", HEALTH + range_field("If-Range") + "\r\n"),
        ("request line 8 KiB (path)", request_line("/health/", "a") + "Connection: close\r\n\r\n"),
        ("request line 8 KiB (query)", request_line("/health?", "a=1&") + "Connection: close\r\n\r\n"),
        ("request line 8 KiB (percent-encoded)", request_line("/", "%61") + "Connection: close\r\n\r\n"),
        ("99 header lines", HEALTH + "".join("X-%d: %s\r\n" % (i, "v" * 600) for i in range(97)) + "\r\n"),
        ("7 header lines of 8 KiB", HEALTH + "".join(field("X-%d" % i, "v") for i in range(7)) + "\r\n"),
        ("a chat, Content-Type 8 KiB", chat(content_type=field("Content-Type", "a=b;", "application/json;"))),
        ("a chat, multipart Content-Type 8 KiB",
         chat(content_type=field("Content-Type", "b", "multipart/form-data; boundary="))),
        ("/health, Accept-Encoding 8 KiB", HEALTH + field("Accept-Encoding", "gzip, ") + "\r\n"),
        ("a chat, Expect 8 KiB", chat(field("Expect", "100-continue"))),
        ("/health, Connection 8 KiB", HEALTH.replace("Connection: close\r\n", "")
         + field("Connection", "keep-alive, ") + "Connection: close\r\n\r\n"),
        ("/health, Cookie 8 KiB", HEALTH + field("Cookie", "a=b; ") + "\r\n"),
        ("/health, Host 8 KiB", HEALTH.replace("Host: x\r\n", "") + field("Host", "x") + "\r\n"),
        ("/health, Content-Length 8 KiB of zeros", HEALTH + field("Content-Length", "0") + "\r\n"),
    ]


# ---- /proc ----

def smaps(pid):
    """(start, end, perms, name, {field: kB}) of every mapping."""
    maps = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                maps.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4), {}))
            elif ":" in line and maps:
                key, value = line.split(":", 1)
                parts = value.split()
                if len(parts) == 2 and parts[1] == "kB":
                    maps[-1][4][key] = int(parts[0])
    return maps


def thread_stacks(maps):
    """The thread stacks: writable anonymous mappings right after an anonymous
    guard page (glibc maps a thread's stack and its guard together), and the main
    thread's [stack]."""
    stacks = []
    for before, m in zip(maps, maps[1:]):
        after_guard = before[1] == m[0] and before[2] == "---p" and not before[3]
        if (after_guard and m[2] == "rw-p" and not m[3]) or m[3] == "[stack]":
            stacks.append(m)
    return stacks


def waits_of_stacks(pid, stacks):
    """For each stack, what its thread waits in now (its wchan: do_epoll_wait is
    the connection loop), found by the thread's stack pointer."""
    waits = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                sp = int(f.read().split()[-2], 16)
            with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                wchan = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue
        for m in stacks:
            if m[0] <= sp < m[1]:
                waits[m[0]] = wchan
    return waits


def clear_referenced(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("1")


# ---- the client ----

def exchange(port, raw, timeout=60):
    """The whole answer to `raw` (the request says Connection: close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw.encode())
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def status_of(answer):
    return answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "-"


def stack_figures(binary, model):
    with server(binary, model, warmed=True) as (proc, port, _):
        # Every kind of thread started once before anything is measured.
        exchange(port, heads()[1][1])
        print("  %-40s %6s %10s %12s %7s" % ("head", "status", "loop KiB", "others KiB", "stacks"))
        for what, raw in heads():
            clear_referenced(proc.pid)
            answer = exchange(port, raw)
            stacks = thread_stacks(smaps(proc.pid))
            waits = waits_of_stacks(proc.pid, stacks)
            loop = [m[4].get("Referenced", 0) for m in stacks if waits.get(m[0]) == "do_epoll_wait"]
            others = [m[4].get("Referenced", 0) for m in stacks if waits.get(m[0]) != "do_epoll_wait"]
            print("  %-40s %6s %10d %12d %7d" % (what, status_of(answer), max(loop or [0]), max(others or [0]),
                                                 len(stacks)), flush=True)
            if proc.poll() is not None:
                print("  the server ended with %s" % proc.returncode)
                return


def memory_figures(binary, model, chats, with_range):
    raw = chat(range_field() if with_range else "")
    with server(binary, model, warmed=True) as (proc, port, _):
        statuses = {}
        lock = threading.Lock()

        def one():
            try:
                s = status_of(exchange(port, raw, timeout=600))
            except OSError as e:
                s = type(e).__name__
            with lock:
                statuses[s] = statuses.get(s, 0) + 1

        before = rss_kb(proc.pid)
        threads = [threading.Thread(target=one) for _ in range(chats)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("  %d chats %s Range: peak %d MB resident (%d MB before), %d MB after, %.1f s; answers %s"
              % (chats, "with" if with_range else "without", rss_kb(proc.pid, "VmHWM") // 1024,
                 before // 1024, rss_kb(proc.pid) // 1024, time.monotonic() - start, statuses), flush=True)


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--chats", type=int, default=1000)
    ap.add_argument("--no-stacks", action="store_true", help="only the memory of the chats")
    args = ap.parse_args()
    for name, binary in named_binaries(args.binary):
        print("%s (%s)" % (name, binary), flush=True)
        if not args.no_stacks:
            stack_figures(binary, args.model)
        if args.chats:
            for with_range in (False, True):
                memory_figures(binary, args.model, args.chats, with_range)


if __name__ == "__main__":
    main()
