#!/usr/bin/python3
"""Generation speed of velmor binaries side by side, on one chat of a long
prompt.

For each pair (PAIRS times, the binaries in the order given within each):
start each binary in turn as a server on loopback with MODEL (one server at
a time, so they never share the processor), send WARMUP warm-up chats (the
same length and settings, other text, so that no prompt prefix is shared
with the measured chat beyond the chat template's), then one measured chat
and stop the server. The measured chat's user message is about WORDS words
of deterministic text (a fixed word list walked by a fixed-seed generator,
the same for every binary and pair) asked to be summarized, with max_tokens
TOKENS and temperature 0 (greedy). Measured:
  - time to first token: from connecting to the first SSE chunk with content;
  - decode rate: content chunks after the first per second, from their
    arrival times (each content chunk counts as one token);
  - the server's page faults during the chat (minflt + majflt from
    /proc/PID/stat, before sending and after the stream ended).
Reported per pair and as medians, with each binary's ratio to the first
binary's (per pair: within the pair; overall: of the medians) and targets
beside: time to first token within 5 % (ratio at most 1.05), decode rate
within 5 % (at least 0.95), page faults at most 2x. Run it on a quiet machine.

Usage:
  bench/generation_side_by_side.py --binary before=/path/to/old/velmor \\
                                   --binary after=/path/to/new/velmor [options]

Options:
  --model PATH          the GGUF chat model (default
                        models/smollm2-135m-instruct-q8_0.gguf of this tree,
                        which tools/fetch_model.sh fetches)
  --pairs N             pairs of runs (default 5)
  --words N             words of the prompt (default 1500)
  --tokens N            max_tokens of every chat (default 64)
  --warmup N            warm-up chats per server start (default 1)
"""
import json
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import (argument_parser, chat_json, chat_request, named_binaries, page_faults,  # noqa: E402
                          server)

WORDS = ("the river light stone market winter quiet engine paper garden north yellow signal orchard harbour "
         "letter window copper meadow silver lantern valley morning bridge farmer village kitchen station "
         "teacher mountain forest island captain doctor journey school summer evening machine picture "
         "library weather story family people music city water animal planet ocean cloud bread road "
         "small large old new green early late slow quick bright dark warm cold simple careful strange "
         "walks builds reads finds carries opens watches remembers follows answers travels writes "
         "under over near across behind before after between through along").split()
MEASURED_SEED = 1
WARMUP_SEED = 1000


def prompt_text(words, seed):
    """`words` words in sentences of 6 to 17 words, the same for the same seed."""
    x = seed * 2654435761 % 2**32 + 1
    out, sentence = [], []
    length = 0

    def step():
        nonlocal x
        x = (x * 1103515245 + 12345) % 2**31
        return x >> 8

    while len(out) + len(sentence) < words:
        if not length:
            length = 6 + step() % 12
        sentence.append(WORDS[step() % len(WORDS)])
        if len(sentence) == length or len(out) + len(sentence) == words:
            sentence[0] = sentence[0].capitalize()
            sentence[-1] += "."
            out += sentence
            sentence, length = [], 0
    return "Summarize the following text in a few sentences.\n\n" + " ".join(out)


class Stream:
    """Reads an SSE answer as it arrives (chunked or not) and notes the arrival
    time of every event with content."""

    def __init__(self):
        self.raw = b""
        self.head = None
        self.chunked = False
        self.body = b""
        self.events = b""
        self.times = []
        self.errors = []
        self.done = False

    def feed(self, data, now):
        self.raw += data
        if self.head is None:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            self.head, self.raw = self.raw[:end], self.raw[end + 4:]
            self.chunked = b"transfer-encoding: chunked" in self.head.lower()
        if self.chunked:
            while True:
                line_end = self.raw.find(b"\r\n")
                if line_end < 0:
                    break
                size = int(self.raw[:line_end].split(b";")[0], 16)
                if len(self.raw) < line_end + 2 + size + 2:
                    break
                self.events += self.raw[line_end + 2:line_end + 2 + size]
                self.raw = self.raw[line_end + 2 + size + 2:]
        else:
            self.events += self.raw
            self.raw = b""
        while b"\n\n" in self.events:
            event, self.events = self.events.split(b"\n\n", 1)
            self.event(event, now)

    def event(self, event, now):
        for line in event.split(b"\n"):
            if not line.startswith(b"data: "):
                continue
            data = line[6:]
            if data == b"[DONE]":
                self.done = True
                continue
            try:
                message = json.loads(data)
            except ValueError:
                self.errors.append(data[:200])
                continue
            if "error" in message:
                self.errors.append(data[:200])
            for choice in message.get("choices", []):
                if (choice.get("delta") or {}).get("content"):
                    self.times.append(now)

    def status(self):
        return self.head[9:12].decode() if self.head else "none"


def one_chat(port, pid, request):
    before = page_faults(pid)
    stream = Stream()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.sendall(request)
        while True:
            data = s.recv(65536)
            if not data:
                break
            stream.feed(data, time.monotonic())
    after = page_faults(pid)
    t = stream.times
    if stream.status() != "200" or not t or stream.errors:
        raise RuntimeError("chat answered %s with %d content chunks%s" % (
            stream.status(), len(t), ": " + stream.errors[0].decode("utf-8", "replace") if stream.errors else ""))
    return {"ttft": t[0] - start, "tokens": len(t),
            "rate": (len(t) - 1) / (t[-1] - t[0]) if len(t) > 1 and t[-1] > t[0] else float("nan"),
            "minflt": after[0] - before[0], "majflt": after[1] - before[1], "done": stream.done}


def one_run(binary, model, a, measured, warmups):
    with server(binary, model, warmed=True) as (proc, port, _):
        for w in warmups:
            one_chat(port, proc.pid, w)
        return one_chat(port, proc.pid, measured)


def faults(r):
    return r["minflt"] + r["majflt"]


def ratio(x, y):
    if y == 0:
        return float("inf") if x else 1.0
    return x / y


def verdicts(ttft, rate, fault):
    miss = []
    if not ttft <= 1.05:
        miss.append("TTFT")
    if not rate >= 0.95:
        miss.append("decode")
    if not fault <= 2.0:
        miss.append("faults")
    return "ok" if not miss else "MISS " + ", ".join(miss)


def run_text(r):
    return ("TTFT %7.1f ms, decode %6.1f tok/s (%d tokens%s), page faults %d (major %d)"
            % (r["ttft"] * 1000, r["rate"], r["tokens"], "" if r["done"] else ", no [DONE]", faults(r), r["majflt"]))


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--words", type=int, default=1500)
    ap.add_argument("--tokens", type=int, default=64)
    ap.add_argument("--warmup", type=int, default=1)
    a = ap.parse_args()
    binaries = named_binaries(a.binary)
    measured = chat_request(chat_json(prompt_text(a.words, MEASURED_SEED), a.tokens, temperature=0))
    warmups = [chat_request(chat_json(prompt_text(a.words, WARMUP_SEED + i), a.tokens, temperature=0))
               for i in range(a.warmup)]
    print("model %s; prompt of %d words (%d bytes of body), max_tokens %d, greedy; %d warm-up chat(s) per start"
          % (a.model, a.words, len(measured) - measured.find(b"\r\n\r\n") - 4, a.tokens, a.warmup))
    sys.stdout.flush()
    first = binaries[0][0]
    results = {name: [] for name, _ in binaries}
    for p in range(a.pairs):
        for name, path in binaries:
            r = one_run(path, a.model, a, measured, warmups)
            results[name].append(r)
            line = "pair %d %-10s %s" % (p + 1, name, run_text(r))
            if name != first:
                base = results[first][-1]
                t, d, f = ratio(r["ttft"], base["ttft"]), ratio(r["rate"], base["rate"]), ratio(faults(r), faults(base))
                line += " | vs %s: TTFT x%.3f, decode x%.3f, faults x%.2f" % (first, t, d, f)
            print(line)
            sys.stdout.flush()
    print()
    print("medians over %d pair(s):" % a.pairs)
    med = {}
    for name, _ in binaries:
        rs = results[name]
        med[name] = {"ttft": statistics.median(r["ttft"] for r in rs),
                     "rate": statistics.median(r["rate"] for r in rs),
                     "faults": statistics.median(faults(r) for r in rs)}
        m = med[name]
        line = "%-10s TTFT %7.1f ms, decode %6.1f tok/s, page faults %8.0f" % (name, m["ttft"] * 1000, m["rate"],
                                                                               m["faults"])
        if name != first:
            b = med[first]
            t, d, f = ratio(m["ttft"], b["ttft"]), ratio(m["rate"], b["rate"]), ratio(m["faults"], b["faults"])
            line += " | vs %s: TTFT x%.3f, decode x%.3f, faults x%.2f | %s" % (first, t, d, f, verdicts(t, d, f))
        print(line)
    print("targets against %s: TTFT within 5 %% (x1.05 at most), decode within 5 %% (x0.95 at least), "
          "page faults at most x2" % first)


if __name__ == "__main__":
    main()
