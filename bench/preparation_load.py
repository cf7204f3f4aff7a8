#!/usr/bin/python3
"""The memory and admission of chats being prepared, under steady loads of
2 MiB chats, and what the server keeps of them between loads.

For each velmor binary given (side by side, alternating, ROUNDS times): start
it as a server on loopback with MODEL, send one small chat so that what every
chat touches is resident, then run LOOPS client loops for SECONDS seconds
(LOADS times, IDLE seconds apart). Each loop sends one 2 MiB chat (exactly
2,097,152 bytes of body) after another, each on a fresh connection, reading
the whole answer before sending the next. The body's content (--content):
  messages  about 69,900 one-letter user messages ({"role":"user","content":"a"}
            repeated; the last few bytes are JSON white space)
  word      one user message whose content is one word of letters ("xxx...",
            as bench_server_load's "letters" chats)
  mixed     23 shapes, each loop starting at another and cycling: the two
            above, \\uXXXX escapes, surrogate pairs, emoji, mixed scripts, CJK,
            nesting 122 deep in a key the reader skips, long numbers, many
            keys, a long system message, many turns, long turns, escaped
            newlines, digits, punctuation, prose, escaped quotes, one long
            skipped string, many skipped objects, base64-like text, messages
            with extra fields, one-character messages of six scripts
  (or any one of the mixed shapes by name)
Every prompt but those of the shapes with one short message beside what the
reader skips (nesting, numbers, keys, big-pad, objects: one token each) is
far past the model's context, so a chat admitted is answered 200 with the
context's error chunk. Reported per load:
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
    short of processor time shows (a figure near SECONDS means one busy core);
  - the server's anonymous memory (RssAnon: without the mapped model) IDLE
    seconds after the load (at least 5), over the figure before the first
    load.
Then a side-by-side table of every load, and one of the anonymous memory
after each load of every run (targets with --loads 5 --idle 20 --seconds 15
--content mixed: the last within 300 MiB of idle, and no more than 50 MiB
from the second load to the last). Run it on a quiet machine.

Usage:
  bench/preparation_load.py --binary before=/path/to/old/velmor \\
                            --binary after=/path/to/new/velmor [options]
  memory between loads:
  bench/preparation_load.py --binary before=... --binary after=... \\
      --content mixed --loads 5 --seconds 15 --idle 20 --small-every 0 --rounds 1

Options:
  --model PATH          the GGUF chat model (default
                        models/smollm2-135m-instruct-q8_0.gguf of this tree,
                        which tools/fetch_model.sh fetches)
  --loops N             client loops (default 48)
  --seconds S           seconds the loops start chats for (default 20)
  --content KIND        mixed, messages, word or another shape (default word)
  --small-every S       seconds between small chats (default 0.2; 0: none)
  --rounds N            runs per binary (default 2)
  --loads N             loads per run, on one server (default 1)
  --idle S              seconds between loads, and from the last load to its
                        anonymous memory figure (default 5)
The open-file limit is raised to its hard limit (the servers inherit it).
"""
import errno
import os
import random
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


TAIL = b'],"max_tokens":1}'


def padded(lead, unit, close=b"", sep=b""):
    """A chat body of exactly BODY_BYTES bytes: `lead`, then `unit` (bytes, or a
    function of the unit's index) as many times as fit, separated by `sep`, then
    `close`, JSON white space and TAIL (which closes the messages array)."""
    parts, size, i = [lead], len(lead), 0
    room = BODY_BYTES - len(close) - len(TAIL)
    if not callable(unit):  # all at once: a one-byte unit is two million of them
        count = (room - size + len(sep)) // (len(unit) + len(sep))
        body = lead + sep.join([unit] * count) + close
        return body + b" " * (BODY_BYTES - len(body) - len(TAIL)) + TAIL
    while True:
        u = unit(i) if callable(unit) else unit
        extra = len(u) + (len(sep) if i else 0)
        if size + extra > room:
            break
        if i:
            parts.append(sep)
        parts.append(u)
        size += extra
        i += 1
    body = b"".join(parts) + close
    return body + b" " * (BODY_BYTES - len(body) - len(TAIL)) + TAIL


def user_text(unit):
    """One user message whose content is `unit` repeated (an escaped JSON string
    piece)."""
    return padded(b'{"messages":[{"role":"user","content":"', unit, b'"}')


def messages_of(content_of):
    """Many messages, user and assistant in turn, each with the content that
    `content_of(i)` gives (an escaped JSON string)."""
    def message(i):
        role = b"user" if i % 2 == 0 else b"assistant"
        return b'{"role":"' + role + b'","content":"' + content_of(i) + b'"}'
    return padded(b'{"messages":[', message, sep=b",")


def with_unknown_key(value_unit, sep=b",", open_=b"[", close=b"]"):
    """A short chat with an unknown key the reader checks and skips, holding
    `value_unit` repeated inside `open_`...`close`."""
    lead = b'{"pad":' + open_
    tail_close = close + b',"messages":[{"role":"user","content":"hi"}'
    return padded(lead, value_unit, tail_close, sep)


def random_words(seed, alphabet, lengths=(2, 9)):
    rng = random.Random(seed)
    return lambda i: "".join(rng.choice(alphabet) for _ in range(rng.randint(*lengths))).encode() + b" "


def mixed_shapes():
    """About two dozen 2 MiB chat bodies that stress preparing in different ways:
    the reader (escapes, nesting, numbers, keys), the template (many messages),
    and the tokenizer (one piece, scripts, emoji, digits)."""
    latin, cyrillic, greek = "abcdefghijklmnopqrstuvwxyz", "абвгдежзийклмнопрстуфхцчшщыэюя", "αβγδεζηθικλμνξοπρστυφχψω"
    cjk = "".join(chr(c) for c in range(0x4E00, 0x4E00 + 400))
    arabic, devanagari = "ابتثجحخدذرزسشصضطظعغفقكلمنهوي", "कखगघचछजझटठडढणतथदधनपफबभमयरलवशसह"
    nest = b"[" * 120 + b"1" + b"]" * 120
    mixed_rng = random.Random(7)
    scripts = [latin, cyrillic, greek, cjk, arabic, devanagari]
    rnd = random.Random(11)
    alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    return [
        ("word", user_text(b"x")),
        ("messages", padded(b'{"messages":[', b'{"role":"user","content":"a"}', sep=b",")),
        ("u-escapes", user_text(b"\\u00e9")),
        ("surrogates", user_text(b"\\ud83d\\ude00")),
        ("emoji", user_text("\U0001F600\U0001F680\U0001F4A1".encode())),
        ("scripts", user_text(lambda i: "".join(mixed_rng.choice(scripts[i % 6]) for _ in range(6)).encode() + b" ")),
        ("cjk", user_text(lambda i: cjk[(i * 7) % len(cjk)].encode())),
        ("nesting", with_unknown_key(nest)),
        ("numbers", with_unknown_key(lambda i: b"-12345678901234567890.%de-%d" % (i, i % 300))),
        ("keys", with_unknown_key(lambda i: b'"k%d":%d' % (i, i), open_=b"{", close=b"}")),
        ("system", padded(b'{"messages":[{"role":"system","content":"', b"You are helpful and brief. ",
                          b'"},{"role":"user","content":"hi"}')),
        ("turns", messages_of(lambda i: b"turn %d says something short" % i)),
        ("long-turns", messages_of(lambda i: (b"%d " % i) * 300)),
        ("newlines", user_text(b"line\\n\\t  ")),
        ("digits", user_text(lambda i: b"%d" % (i * 7919))),
        ("punctuation", user_text(b"!?.,;:-()[]{}<>/*&^%$#@~`|")),
        ("prose", user_text(random_words(3, latin))),
        ("quotes", user_text(b'\\"\\\\ ')),
        ("big-pad", padded(b'{"pad":"', b"p", b'","messages":[{"role":"user","content":"hi"}')),
        ("objects", with_unknown_key(lambda i: b'{"a":%d,"b":[true,false,null],"c":"x"}' % i)),
        ("base64", user_text(lambda i: "".join(rnd.choice(alnum) for _ in range(64)).encode())),
        ("named", padded(b'{"messages":[',
                         lambda i: b'{"role":"user","content":"m%d","name":"n%d","extra":{"z":[%d]}}' % (i, i, i),
                         sep=b",")),
        ("one-each", messages_of(lambda i: scripts[i % 6][i % 20].encode())),
    ]


def chat_bodies(content):
    """The chat bodies a loop cycles through: one for `messages` and `word`,
    every shape of mixed_shapes() for `mixed`."""
    if content == "mixed":
        return [body for _, body in mixed_shapes()]
    return [dict(mixed_shapes())[content]]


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


def chat_loop(port, requests, first, until, tally):
    """Sends requests[first], then the next one (cycling), until `until`."""
    i = first
    while time.monotonic() < until:
        tally.add(*exchange(port, requests[i % len(requests)], ANSWER_TIMEOUT_S))
        i += 1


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


def one_load(proc, port, requests, before, a):
    """One load of a.loops client loops for a.seconds, its figures watched until
    AFTER_S seconds after it; the loops start at different chats of `requests`."""
    stop_after = threading.Event()
    peak = [before]
    health = {"asked": 0, "answered": 0, "slowest": 0.0}
    watchers = [threading.Thread(target=sample_rss, args=(proc.pid, stop_after, peak)),
                threading.Thread(target=poll_health, args=(port, stop_after, health))]
    for t in watchers:
        t.start()
    tally, smalls = Tally(), []
    cpu0, start = client_cpu(), time.monotonic()
    until = start + a.seconds
    loops = [threading.Thread(target=chat_loop, args=(port, requests, i, until, tally)) for i in range(a.loops)]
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
    return {"kinds": tally.kinds, "others": tally.others, "load_s": ended - start, "ended": ended,
            "before": before, "peak": max(peak[0], after or 0), "after": after, "health": health,
            "smalls": smalls, "client_cpu": cpu1 - cpu0}


def one_run(binary, model, requests, a):
    """a.loads loads on one server, a.idle seconds apart. Each load's figures are
    over the server's before the first; `anon` is its anonymous memory a.idle
    seconds after the load (at least AFTER_S), `idle_anon` the figure before."""
    with server(binary, model, warmed=True) as (proc, port, _):
        warm = []
        small_chat(port, warm)
        time.sleep(0.5)
        before, idle_anon = rss_kb(proc.pid), rss_kb(proc.pid, "RssAnon")
        loads = []
        for _ in range(a.loads):
            load = one_load(proc, port, requests, before, a)
            time.sleep(max(0.0, load["ended"] + a.idle - time.monotonic()))
            load["anon"] = rss_kb(proc.pid, "RssAnon")
            load["alive"] = proc.poll() is None
            load["warm"] = warm[0]["status"]
            load["idle_anon"] = idle_anon
            loads.append(load)
        return {"loads": loads, "idle_anon": idle_anon}


def summarize(r):
    """The figures of one run that the line and the table show."""
    smalls = r["smalls"]
    firsts = sorted(s["first_ms"] for s in smalls if s["first_ms"] is not None)
    after = r["after"] if r["after"] is not None else float("nan")
    return {
        "chats": sum(r["kinds"].values()),
        "peak_mib": (r["peak"] - r["before"]) / 1024.0,
        "after_mib": (after - r["before"]) / 1024.0,
        "anon_mib": ((r["anon"] if r["anon"] is not None else float("nan")) - r["idle_anon"]) / 1024.0,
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
          "peak %+.0f MiB, 5 s after %+.0f MiB, anon %+.0f MiB | /health %d/%d, slowest %.0f ms | %s | client cpu-s %.1f%s%s"
          % (name, s["chats"], r["load_s"], k["context error"], k["other 200"], k["503"], k["other"], others,
             r["before"] / 1024.0, s["peak_mib"], s["after_mib"], s["anon_mib"], h["answered"], h["asked"], h["slowest"], small,
             r["client_cpu"], "" if r["warm"] == "200" else " | warm-up chat " + str(r["warm"]),
             "" if r["alive"] else " | SERVER DIED"))
    sys.stdout.flush()


def anon_growth(run):
    """MiB of anonymous memory over the idle figure, after each load."""
    return [((l["anon"] if l["anon"] is not None else float("nan")) - run["idle_anon"]) / 1024.0
            for l in run["loads"]]


def anon_table(runs, a):
    """Anonymous memory after each load, one row a run. Targets (with five loads
    of 48 loops of mixed chats): within 300 MiB of idle after the last load, and
    no growth past 50 MiB from the second load to the last."""
    print()
    print("anonymous memory (RssAnon) %.0f s after each load, MiB over idle" % max(a.idle, AFTER_S))
    print("%-12s %8s %s %s" % ("run", "idle", " ".join("%8s" % ("load %d" % (i + 1)) for i in range(a.loads)),
                                 "targets"))
    for name, run in runs:
        growth = anon_growth(run)
        misses = []
        if not growth[-1] <= 300:
            misses.append("last over 300 MiB")
        if len(growth) > 1 and not growth[-1] - growth[1] <= 50:
            misses.append("grows %+.0f MiB from load 2" % (growth[-1] - growth[1]))
        print("%-12s %8.0f %s %s" % (name, run["idle_anon"] / 1024.0, " ".join("%+8.0f" % g for g in growth),
                                     "MISS " + ", ".join(misses) if misses else "ok"))
    print("targets: after the last load within 300 MiB of idle; from the second load to the last within 50 MiB")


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
    ap.add_argument("--content", choices=("mixed",) + tuple(name for name, _ in mixed_shapes()), default="word")
    ap.add_argument("--small-every", type=float, default=0.2)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--loads", type=int, default=1)
    ap.add_argument("--idle", type=float, default=AFTER_S)
    a = ap.parse_args()
    binaries = named_binaries(a.binary)
    files = raise_file_limit()
    requests = [chat_request(body) for body in chat_bodies(a.content)]
    print("model %s; %d loops of 2 MiB %s chats (%d shapes) for %.0f s, %d load(s) %.0f s apart; small chat every %s; "
          "open-file limit %d"
          % (a.model, a.loops, a.content, len(requests), a.seconds, a.loads, a.idle,
             "%.2f s" % a.small_every if a.small_every > 0 else "(none)", files))
    sys.stdout.flush()
    rows, runs = [], []
    for r in range(a.rounds):
        for name, path in binaries:
            run = one_run(path, a.model, requests, a)
            label = "%s#%d" % (name, r + 1)
            runs.append((label, run))
            for n, load in enumerate(run["loads"]):
                summary = summarize(load)
                load_label = label + ("/%d" % (n + 1) if a.loads > 1 else "")
                report(load_label, load, summary)
                rows.append((load_label, load, summary))
            if a.loads > 1:
                print("%-12s anonymous memory %.0f MiB idle, after each load %s MiB"
                      % (label, run["idle_anon"] / 1024.0, " ".join("%+.0f" % g for g in anon_growth(run))))
                sys.stdout.flush()
    order = [b[0] for b in binaries]
    rows.sort(key=lambda row: order.index(row[0].rsplit("#", 1)[0]))
    runs.sort(key=lambda run: order.index(run[0].rsplit("#", 1)[0]))
    table(rows)
    anon_table(runs, a)


if __name__ == "__main__":
    main()
