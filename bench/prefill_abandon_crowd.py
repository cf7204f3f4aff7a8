#!/usr/bin/python3
"""What many chats whose clients all leave during their long prompts cost the
server, and what a short chat sent as they leave waits.

For each velmor binary given (side by side, alternating, ROUNDS times): start
it as a server on loopback with a copy of MODEL whose declared context length
is raised to CONTEXT, time a short chat on the idle server (its solo time),
then open CLIENTS connections that each send a chat whose user message is
about CHARS characters of text (different for every client), close them all
LEAVE seconds after the last was sent, and send the short chat at that moment.
Reported per run:
  - the server's processor seconds (user + system, from /proc/PID/stat) over
    [0 s, 1 s] and [1 s, 11 s] after the clients left;
  - the short chat's time from sending to its last byte beside them, and
    solo, with the number of streamed chunks each gave;
  - /health, asked every half second over the 11 s: answered / asked and the
    slowest answer.
Run it on a quiet machine.

Usage:
  bench/prefill_abandon_crowd.py --binary before=/path/to/old/velmor \\
                                 --binary after=/path/to/new/velmor [options]

Options:
  --model PATH          the GGUF chat model (default
                        models/smollm2-135m-instruct-q8_0.gguf of this tree,
                        which tools/fetch_model.sh fetches)
  --context N           declared context length of the copy (default 4000000)
  --clients N           clients that leave (default 100)
  --chars N             characters of each client's message (default 200000)
  --leave S             seconds between the last send and leaving (default 1)
  --short-tokens N      max_tokens of the short chat (default 30)
  --rounds N            runs per binary (default 2)
Environment: VESKO_PREFILL=batch is passed on to the servers (the batched
prefill path).
"""
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_context import copy_with_context_length  # noqa: E402
from velmor_bench import (argument_parser, chat_json, chat_request, cpu_seconds, health_ms,  # noqa: E402
                          named_binaries, server)

WORDS = ("the river light stone market winter quiet engine paper garden north yellow "
         "signal orchard harbour letter window copper meadow silver lantern valley").split()
SHORT_QUESTION = "What is the capital of France? Answer in one sentence."


def long_text(chars, seed):
    """Plain words in an order of their own for each seed."""
    out, x = [], seed * 2654435761 % 2**32 + 1
    size = 0
    while size < chars:
        x = (x * 1103515245 + 12345) % 2**31
        word = WORDS[x % len(WORDS)]
        out.append(word)
        size += len(word) + 1
    return " ".join(out)[:chars]


def timed_chat(port, max_tokens, result):
    """Sends the short chat and reads its stream to the end: seconds taken and chunks seen."""
    start = time.monotonic()
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall(chat_request(chat_json(SHORT_QUESTION, max_tokens), close=True))
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError as e:
        result["error"] = str(e)
    result["seconds"] = time.monotonic() - start
    result["chunks"] = got.count(b"data: {")
    result["done"] = b"data: [DONE]" in got


def timed(port, max_tokens):
    result = {}
    timed_chat(port, max_tokens, result)
    return result


def send_crowd(port, clients, chars):
    """Connections that have each sent their long chat."""
    requests = [chat_request(chat_json(long_text(chars, i + 1), 5), close=False) for i in range(clients)]
    sockets = [None] * clients

    def send(i):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(requests[i])
        sockets[i] = s

    threads = [threading.Thread(target=send, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [s for s in sockets if s is not None]


def poll_health(port, stop, result):
    """Asks /health every half second until `stop` is set."""
    while not stop.is_set():
        result["asked"] += 1
        ms = health_ms(port, timeout=5)
        if ms is not None:
            result["latencies"].append(ms)
        stop.wait(0.5)


def cpu_at(pid, when):
    time.sleep(max(0.0, when - time.monotonic()))
    return cpu_seconds(pid)


def one_run(binary, model, a):
    with server(binary, model, warmed=True) as (proc, port, _):
        # The best of two: the first also pays for what a first chat touches.
        solo = min((timed(port, a.short_tokens) for _ in range(2)), key=lambda r: r["seconds"])
        crowd = send_crowd(port, a.clients, a.chars)
        time.sleep(a.leave)
        at_leave = cpu_seconds(proc.pid)
        for s in crowd:
            s.close()
        left = time.monotonic()
        beside = {}
        chat = threading.Thread(target=timed_chat, args=(port, a.short_tokens, beside))
        chat.start()
        health, stop = {"asked": 0, "latencies": []}, threading.Event()
        poller = threading.Thread(target=poll_health, args=(port, stop, health))
        poller.start()
        at_1 = cpu_at(proc.pid, left + 1)
        at_11 = cpu_at(proc.pid, left + 11)
        stop.set()
        poller.join()
        chat.join()
        return {"sent": len(crowd), "first": at_1 - at_leave, "window": at_11 - at_1, "solo": solo,
                "beside": beside, "latencies": health["latencies"], "asked": health["asked"],
                "alive": proc.poll() is None}


def chat_text(r):
    text = "%.2f s (%d chunks)" % (r.get("seconds", float("nan")), r.get("chunks", 0))
    if not r.get("done"):
        text += " UNFINISHED " + r.get("error", "")
    return text


def report(name, r):
    lat = r["latencies"]
    health = "%d/%d, slowest %.0f ms" % (len(lat), r["asked"], max(lat)) if lat else "none of %d" % r["asked"]
    print("%-10s %d clients left: cpu-s [0,1 s] %.2f, [1 s,11 s] %.2f | short chat beside them %s, solo %s"
          " | /health %s%s" % (name, r["sent"], r["first"], r["window"], chat_text(r["beside"]),
                              chat_text(r["solo"]), health, "" if r["alive"] else " | SERVER DIED"))
    sys.stdout.flush()


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--context", type=int, default=4000000)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--chars", type=int, default=200000)
    ap.add_argument("--leave", type=float, default=1.0)
    ap.add_argument("--short-tokens", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    binaries = named_binaries(a.binary)
    with tempfile.TemporaryDirectory(prefix="velmor-crowd-") as d:
        model = os.path.join(d, "long-context.gguf")
        copy_with_context_length(a.model, model, a.context)
        print("model %s, context %d; %d clients of %d characters leave after %.1f s; short chat of %d tokens%s"
              % (a.model, a.context, a.clients, a.chars, a.leave, a.short_tokens,
                 "; VESKO_PREFILL=" + os.environ["VESKO_PREFILL"] if os.environ.get("VESKO_PREFILL") else ""))
        for r in range(a.rounds):
            for name, path in binaries:
                report("%s#%d" % (name, r + 1), one_run(path, model, a))


if __name__ == "__main__":
    main()
