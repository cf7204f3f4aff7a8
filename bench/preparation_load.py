#!/usr/bin/python3
"""The memory and admission of chats being prepared, under a steady load of
2 MiB chats.

For each velmor binary given (side by side, alternating, ROUNDS times): start
it as a server on loopback with MODEL, send one small chat so that what every
chat touches is resident, then run LOOPS client loops for SECONDS seconds.
Each loop sends one 2 MiB chat (exactly 2,097,152 bytes of body) after
another, each on a fresh connection, reading the whole answer before sending
the next. The body's content (--content):
  messages  about 69,900 one-letter user messages ({"role":"user","content":"a"}
            repeated; the last few bytes are JSON white space)
  word      one user message whose content is one word of letters ("xxx...",
            as bench_server_load's "letters" chats)
Either prompt is far past the model's context, so a chat admitted is answered
200 with the context's error chunk. Reported per run:
  - the load's answers by kind: 200 with the context error, other 200, 503,
    other (no status, a reset before it, another status);
  - the server's resident memory (VmRSS from /proc/PID/status, sampled every
    50 ms): growth in MiB at its peak from the load's start until 5 s after
    the last loop ended, and at that moment, both over the figure before;
  - /health, asked every 0.1 s on a fresh connection from the load's start
    until 5 s after it: answered / asked and the slowest answer (target under
    1 s; an unanswered probe counts with its 5 s timeout);
  - small chats (content "Hi", max_tokens 1), one every SMALL_EVERY seconds on
    a fresh connection beside the load: 200 / sent, 503 and other, and the
    time from connecting to their first byte, median and max (target: every
    one 200, its first byte within 1.5 s, with 12 and with 24 loops of word
    chats);
  - the processor seconds of this client over the load, so that a client
    short of processor time shows (a figure near SECONDS means one busy core).
Then a side-by-side table of every run. Run it on a quiet machine.

Usage:
  bench/preparation_load.py --binary before=/path/to/old/velmor \\
                            --binary after=/path/to/new/velmor [options]

Options:
  --model PATH          the GGUF chat model (default
                        models/smollm2-135m-instruct-q8_0.gguf of this tree,
                        which tools/fetch_model.sh fetches)
  --loops N             client loops (default 48)
  --seconds S           seconds the loops start chats for (default 20)
  --content KIND        messages or word (default word)
  --small-every S       seconds between small chats (default 0.2; 0: none)
  --rounds N            runs per binary (default 2)
The open-file limit is raised to its hard limit (the servers inherit it).
"""
import errno
import os
import resource
import select
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import argument_parser, chat_request, health_ms, named_binaries, rss_kb, server  # noqa: E402

BODY_BYTES = 2 * 1024 * 1024
SMALL_BODY = b'{"messages":[{"role":"user","content":"Hi"}],"max_tokens":1}'
SAMPLE_S = 0.05
HEALTH_S = 0.1
AFTER_S = 5.0
ANSWER_TIMEOUT_S = 120.0
KINDS = ("context error", "other 200", "503", "other")


def chat_body(content):
    """A chat body of exactly BODY_BYTES bytes (max_tokens 1: no prompt fits anyway)."""
    tail = b'],"max_tokens":1}'
    if content == "messages":
        lead, item = b'{"messages":[', b'{"role":"user","content":"a"}'
        count = (BODY_BYTES - len(lead) - len(tail) + 1) // (len(item) + 1)
        body = lead + b",".join([item] * count)
        return body + b" " * (BODY_BYTES - len(body) - len(tail)) + tail
    lead, close = b'{"messages":[{"role":"user","content":"', b'"}'
    return lead + b"x" * (BODY_BYTES - len(lead) - len(close) - len(tail)) + close + tail


def exchange(port, request, timeout, first_byte=None):
    """Sends `request` on a fresh connection while reading its answer (a server may
    answer, and close, before the body is all sent) until the server closes.
    Returns (answer bytes, what went wrong or None); `first_byte`, when given, is a
    list that gets the monotonic time of the answer's first byte."""
    got, sent, error = [], 0, None
    view = memoryview(request)
    deadline = time.monotonic() + timeout
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError as e:
        return b"", "connect: " + (errno.errorcode.get(e.errno, str(e)) if e.errno else str(e))
    with s:
        s.setblocking(False)
        poller = select.poll()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                error = "timeout"
                break
            poller.register(s, select.POLLIN | (select.POLLOUT if sent < len(view) else 0))
            if not poller.poll(left * 1000):
                continue
            if sent < len(view):
                try:
                    sent += s.send(view[sent:sent + 262144])
                except BlockingIOError:
                    pass
                except OSError as e:  # refused early: the answer may still be readable
                    sent = len(view)
                    error = "send: " + errno.errorcode.get(e.errno, str(e))
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError as e:
                error = "recv: " + errno.errorcode.get(e.errno, str(e))
                break
            if not chunk:
                break
            if first_byte is not None and not got:
                first_byte.append(time.monotonic())
            got.append(chunk)
    return b"".join(got), error


def status_of(answer):
    return answer[9:12].decode("ascii", "replace") if answer.startswith(b"HTTP/1.") else None


def kind_of(answer):
    status = status_of(answer)
    if status == "200":
        return "context error" if b"exceeds the context length" in answer else "other 200"
    return "503" if status == "503" else "other"


def other_reason(answer, error):
    status = status_of(answer)
    if status is not None:
        return status + (" (" + error + ")" if error else "")
    return "no status" + (" (" + error + ")" if error else "")


class Tally:
    """What the loops got, shared by their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.kinds = dict.fromkeys(KINDS, 0)
        self.others = {}

    def add(self, answer, error):
        kind = kind_of(answer)
        with self.lock:
            self.kinds[kind] += 1
            if kind == "other":
                reason = other_reason(answer, error)
                self.others[reason] = self.others.get(reason, 0) + 1


def chat_loop(port, request, until, tally):
    while time.monotonic() < until:
        tally.add(*exchange(port, request, ANSWER_TIMEOUT_S))


def sample_rss(pid, stop, peak):
    while not stop.is_set():
        kb = rss_kb(pid)
        if kb is not None and kb > peak[0]:
            peak[0] = kb
        stop.wait(SAMPLE_S)


def poll_health(port, stop, result):
    """One /health every 0.1 s: probes, then sleeps out the rest of the interval."""
    while not stop.is_set():
        start = time.monotonic()
        ms = health_ms(port, timeout=5)
        result["asked"] += 1
        if ms is None:
            result["slowest"] = max(result["slowest"], 5000.0)
        else:
            result["answered"] += 1
            result["slowest"] = max(result["slowest"], ms)
        stop.wait(max(0.0, HEALTH_S - (time.monotonic() - start)))


def small_chat(port, results):
    sent = time.monotonic()
    first = []
    answer, error = exchange(port, chat_request(SMALL_BODY), 60, first)
    status = status_of(answer)
    results.append({"status": status if status in ("200", "503") else "other",
                    "first_ms": (first[0] - sent) * 1000 if first else None})


def send_small_chats(port, every, until, results):
    """One small chat every `every` seconds, each in a thread of its own, so that a
    slow one does not delay the next."""
    threads, at = [], time.monotonic()
    while at < until:
        time.sleep(max(0.0, at - time.monotonic()))
        t = threading.Thread(target=small_chat, args=(port, results))
        t.start()
        threads.append(t)
        at += every
    for t in threads:
        t.join()


def client_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def one_run(binary, model, request, a):
    with server(binary, model, warmed=True) as (proc, port, _):
        warm = []
        small_chat(port, warm)
        time.sleep(0.5)
        before = rss_kb(proc.pid)
        stop_after, stop_small = threading.Event(), threading.Event()
        peak = [before]
        health = {"asked": 0, "answered": 0, "slowest": 0.0}
        watchers = [threading.Thread(target=sample_rss, args=(proc.pid, stop_after, peak)),
                    threading.Thread(target=poll_health, args=(port, stop_after, health))]
        for t in watchers:
            t.start()
        tally, smalls = Tally(), []
        cpu0, start = client_cpu(), time.monotonic()
        until = start + a.seconds
        loops = [threading.Thread(target=chat_loop, args=(port, request, until, tally)) for _ in range(a.loops)]
        if a.small_every > 0:
            small = threading.Thread(target=send_small_chats, args=(port, a.small_every, until, smalls))
            small.start()
        for t in loops:
            t.start()
        for t in loops:
            t.join()
        ended = time.monotonic()
        cpu1 = client_cpu()
        if a.small_every > 0:
            small.join()
        time.sleep(max(0.0, ended + AFTER_S - time.monotonic()))
        after = rss_kb(proc.pid)
        stop_after.set()
        for t in watchers:
            t.join()
        return {"kinds": tally.kinds, "others": tally.others, "load_s": ended - start,
                "before": before, "peak": max(peak[0], after or 0), "after": after, "health": health,
                "smalls": smalls, "warm": warm[0]["status"], "client_cpu": cpu1 - cpu0,
                "alive": proc.poll() is None}


def summarize(r):
    """The figures of one run that the line and the table show."""
    smalls = r["smalls"]
    firsts = sorted(s["first_ms"] for s in smalls if s["first_ms"] is not None)
    after = r["after"] if r["after"] is not None else float("nan")
    return {
        "chats": sum(r["kinds"].values()),
        "peak_mib": (r["peak"] - r["before"]) / 1024.0,
        "after_mib": (after - r["before"]) / 1024.0,
        "small_sent": len(smalls),
        "small_200": sum(s["status"] == "200" for s in smalls),
        "small_503": sum(s["status"] == "503" for s in smalls),
        "small_other": sum(s["status"] == "other" for s in smalls),
        "first_med": statistics.median(firsts) if firsts else float("nan"),
        "first_max": firsts[-1] if firsts else float("nan"),
    }


def report(name, r, s):
    k, h = r["kinds"], r["health"]
    others = "".join(" [%d x %s]" % (n, why) for why, n in sorted(r["others"].items()))
    small = ("small %d/%d 200, %d 503, %d other, first byte median %.0f ms max %.0f ms"
             % (s["small_200"], s["small_sent"], s["small_503"], s["small_other"], s["first_med"], s["first_max"])
             if s["small_sent"] else "no small chats")
    print("%-12s %d chats in %.1f s: %d context error, %d other 200, %d 503, %d other%s | rss %.0f MiB before, "
          "peak %+.0f MiB, 5 s after %+.0f MiB | /health %d/%d, slowest %.0f ms | %s | client cpu-s %.1f%s%s"
          % (name, s["chats"], r["load_s"], k["context error"], k["other 200"], k["503"], k["other"], others,
             r["before"] / 1024.0, s["peak_mib"], s["after_mib"], h["answered"], h["asked"], h["slowest"], small,
             r["client_cpu"], "" if r["warm"] == "200" else " | warm-up chat " + str(r["warm"]),
             "" if r["alive"] else " | SERVER DIED"))
    sys.stdout.flush()


def table(rows):
    print()
    print("%-12s %6s %7s %6s %6s %6s %8s %8s %11s %9s %10s %8s %8s %s"
          % ("run", "chats", "ctx-err", "oth200", "503", "other", "peak MiB", "aft MiB", "/health", "slowest",
             "small 200", "1st med", "1st max", "targets"))
    for name, r, s in rows:
        h = r["health"]
        misses = []
        if h["slowest"] >= 1000 or h["answered"] < h["asked"]:
            misses.append("/health")
        if s["small_sent"] and (s["small_200"] < s["small_sent"] or not s["first_max"] < 1500):
            misses.append("small")
        print("%-12s %6d %7d %6d %6d %6d %+8.0f %+8.0f %11s %6.0f ms %10s %5.0f ms %5.0f ms %s"
              % (name, s["chats"], r["kinds"]["context error"], r["kinds"]["other 200"], r["kinds"]["503"],
                 r["kinds"]["other"], s["peak_mib"], s["after_mib"], "%d/%d" % (h["answered"], h["asked"]),
                 h["slowest"], "%d/%d" % (s["small_200"], s["small_sent"]), s["first_med"], s["first_max"],
                 "MISS " + ", ".join(misses) if misses else "ok"))
    print("targets: /health every answer under 1 s; small chats every one 200 with its first byte within 1.5 s")


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--loops", type=int, default=48)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--content", choices=("messages", "word"), default="word")
    ap.add_argument("--small-every", type=float, default=0.2)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    binaries = named_binaries(a.binary)
    files = raise_file_limit()
    request = chat_request(chat_body(a.content))
    print("model %s; %d loops of 2 MiB %s chats for %.0f s; small chat every %s; open-file limit %d"
          % (a.model, a.loops, a.content, a.seconds, "%.2f s" % a.small_every if a.small_every > 0 else "(none)",
             files))
    sys.stdout.flush()
    rows = []
    for r in range(a.rounds):
        for name, path in binaries:
            run = one_run(path, a.model, request, a)
            summary = summarize(run)
            label = "%s#%d" % (name, r + 1)
            report(label, run, summary)
            rows.append((label, run, summary))
    rows.sort(key=lambda row: [b[0] for b in binaries].index(row[0].rsplit("#", 1)[0]))
    table(rows)


if __name__ == "__main__":
    main()
