#!/usr/bin/env python3
"""Starts of the velmor server under a capped address space, near what a start
needs: each must serve (/health answers 200 within 10 s of its listening line)
or stop with status 101 and its fatal line; anything else (another status, a
listening line with no 200 after it, a hang) is a fault and is shown.

  capped_starts.py --binary build/velmor --model m.gguf --starts 600 \\
      --below 20 --above 6 --at-once 8

"What a start needs" is the address space an uncapped start holds once it
listens (the least of three); the caps step evenly from --below MiB under it to
--above MiB over it. Every server gets an 8 MiB stack limit (--stack), the
stack of its threads that take the default. --spin N runs N busy processes
beside the starts.
"""
import multiprocessing
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from velmor_bench import argument_parser, free_port, rss_kb

LISTENING = b"velmor server listening on"
FATAL = b"velmor: fatal: "


def limits(cap, stack):
    def apply():
        if cap:
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return apply


def health_status(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=2) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception:
        return None


def one_start(binary, model, cap, stack, measure=False):
    """(outcome, detail): outcome is "served", "fatal" or "other"; with `measure`,
    the detail of a start that served is its VmSize in bytes."""
    port = free_port()
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([binary, model, "--server", str(port)], stdout=subprocess.DEVNULL,
                                stderr=err, preexec_fn=limits(cap, stack))
        try:
            deadline = time.monotonic() + 60
            listening = False
            while time.monotonic() < deadline and proc.poll() is None:
                err.seek(0)
                if LISTENING in err.read():
                    listening = True
                    break
                time.sleep(0.02)
            if listening:
                until = time.monotonic() + 10
                seen = []
                while time.monotonic() < until:
                    s = health_status(port)
                    if s == 200:
                        return "served", (rss_kb(proc.pid, "VmSize") * 1024 if measure else None)
                    seen.append(s)
                    if proc.poll() is not None:
                        break
                    time.sleep(0.2)
                if proc.poll() is None:
                    return "other", "listening, no 200 in 10 s (%s)" % sorted(set(map(str, seen)))
            if proc.poll() is None:
                return "other", "neither listening nor stopped in 60 s"
            err.seek(0)
            text = err.read()
            if proc.returncode == 101 and FATAL in text:
                line = text[text.index(FATAL):].split(b"\n")[0]
                return "fatal", line.decode("utf-8", "replace")
            return "other", "status %d: %s" % (proc.returncode, text[-300:].decode("utf-8", "replace"))
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def spin(stop):
    while not stop.is_set():
        pass


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--starts", type=int, default=200)
    ap.add_argument("--below", type=float, default=20.0)
    ap.add_argument("--above", type=float, default=6.0)
    ap.add_argument("--at-once", type=int, default=8)
    ap.add_argument("--stack", type=int, default=8 << 20)
    ap.add_argument("--spin", type=int, default=0)
    args = ap.parse_args()
    binary = args.binary[0].split("=", 1)[-1]

    needs = []
    for _ in range(3):
        outcome, vmsize = one_start(binary, args.model, None, args.stack, measure=True)
        if outcome != "served" or not vmsize:
            sys.exit("an uncapped start did not serve: %s" % vmsize)
        needs.append(vmsize)
    need = min(needs)
    print("an uncapped start holds %.1f MiB once it listens (%s)" %
          (need / 2**20, ", ".join("%.1f" % (n / 2**20) for n in needs)))

    stop = multiprocessing.Event()
    spinners = [multiprocessing.Process(target=spin, args=(stop,)) for _ in range(args.spin)]
    for s in spinners:
        s.start()
    low = need - int(args.below * 2**20)
    span = int((args.below + args.above) * 2**20)
    caps = [low + span * i // max(1, args.starts - 1) for i in range(args.starts)]
    results = [None] * len(caps)
    lock = threading.Lock()
    next_start = [0]

    def worker():
        while True:
            with lock:
                i = next_start[0]
                next_start[0] += 1
            if i >= len(caps):
                return
            results[i] = one_start(binary, args.model, caps[i], args.stack)

    started = time.monotonic()
    workers = [threading.Thread(target=worker) for _ in range(args.at_once)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    for s in spinners:
        s.join()

    tally = {"served": 0, "fatal": 0, "other": 0}
    lines = {}
    for cap, (outcome, detail) in zip(caps, results):
        tally[outcome] += 1
        if outcome == "fatal":
            lines[detail] = lines.get(detail, 0) + 1
        elif outcome == "other":
            print("capped at %.2f MiB (%+.2f): %s" % (cap / 2**20, (cap - need) / 2**20, detail))
    served_caps = [c for c, (o, _) in zip(caps, results) if o == "served"]
    print("%d starts in %.0f s, %d at once beside %d busy processes: %d served, %d stopped with "
          "their fatal line, %d otherwise" % (len(caps), time.monotonic() - started, args.at_once, args.spin,
                                              tally["served"], tally["fatal"], tally["other"]))
    if served_caps:
        print("the least cap that served: %+.2f MiB" % ((min(served_caps) - need) / 2**20))
    for line, n in sorted(lines.items(), key=lambda kv: -kv[1]):
        print("  %4d  %s" % (n, line))
    sys.exit(1 if tally["other"] else 0)


if __name__ == "__main__":
    main()
