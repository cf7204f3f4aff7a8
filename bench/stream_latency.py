#!/usr/bin/python3
"""What the server's socket send buffer costs a client over a network's
round trip, on a link with emulated latency between two network namespaces.

This kernel has no netem qdisc, so the link is bench_delay_link: two TUN
devices, one in each namespace made here (vdl-s, the server's, 10.231.0.1;
vdl-c, the client's, 10.231.0.2), and a process that carries each packet
across after half the round trip (optionally at a bounded rate behind a
1,000-packet drop-tail queue). Both namespaces and the link are removed at
the end, whatever happens. Root only.

Measured, for each round trip in --rtt (ms) and each rate in --rates
(Mbit/s, 0 for as fast as the link process forwards):
  1. bulk: a plain TCP sender in the server's namespace whose accepted socket
     gets SO_SNDBUF fixed at each of --sndbuf KiB (the kernel doubles what is
     asked; both are printed) or left autotuned ("auto"), sending as fast as
     it can to a reader in the client's namespace for --bulk-seconds:
     throughput, and the time from connecting to the first 64 KiB, 1 MiB and
     8 MiB received;
  1b. upload: the other way, a 2 MiB body (the largest chat body) sent from
     the client to a reader whose accepted socket gets SO_RCVBUF fixed at
     each of the same sizes, or left autotuned: the time from connecting
     until the reader has it all;
  2. paced (at the largest round trip only): the same sender writing a chat
     stream's pace, a 100-byte event every 20 ms (50 tokens/s) for 512
     events, with Nagle's algorithm on (as the server has it today) and with
     TCP_NODELAY: how late the events arrive beyond the one-way delay (median
     and max), and when the last arrived;
  3. servers (--binary LABEL=PATH, repeatable): each velmor binary in turn
     serving --model in the server's namespace (VELMOR_BIND=10.231.0.1), a
     chat with max_tokens 512 (greedy, the default temperature) sent from the
     client's namespace: time to the first byte and to the last byte of the
     stream, bytes received, --rounds times alternating; with --server-sndbuf
     KiB values, also each binary with SO_SNDBUF fixed at that size on its
     accepted sockets (an LD_PRELOAD shim built here with cc), for a binary
     that sets none. The server only streams, so its largest answer is this
     stream; the paced figure (2) is that stream's pace over the network.

Usage (root):
  cmake --build build -j4 --target bench_delay_link velmor
  bench/stream_latency.py --link build/bench/bench_delay_link \\
      --binary before=/work/before/build/velmor --binary after=build/velmor \\
      [--model models/smollm2-135m-instruct-q8_0.gguf] [--rtt 0,20,50] \\
      [--rates 0,100] [--sndbuf 16,32,64,128,208,auto] [--bulk-seconds 4] \\
      [--rounds 3] [--server-sndbuf own,16,64] [--skip bulk,upload,paced,servers]
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

SERVER_NS, CLIENT_NS = "vdl-s", "vdl-c"
SERVER_IP, CLIENT_IP = "10.231.0.1", "10.231.0.2"
DEVICES = ("vdl0", "vdl1")
PORT = 18231
SELF = os.path.abspath(__file__)


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


class Link:
    """The two namespaces joined by bench_delay_link; removed on exit."""

    def __init__(self, tool, rtt_ms, rate_mbit):
        self.tool, self.rtt_ms, self.rate_mbit = tool, rtt_ms, rate_mbit
        self.proc = None

    def __enter__(self):
        for ns in (SERVER_NS, CLIENT_NS):
            sh("ip", "netns", "del", ns, check=False)
            sh("ip", "netns", "add", ns)
        args = [self.tool, "--names", ",".join(DEVICES), "--one-way-ms", str(self.rtt_ms / 2), "--seconds", "3600"]
        if self.rate_mbit:
            args += ["--rate-mbit", str(self.rate_mbit)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("ready"):
            raise RuntimeError("bench_delay_link did not start")
        for dev, ns, me, peer in ((DEVICES[0], SERVER_NS, SERVER_IP, CLIENT_IP),
                                  (DEVICES[1], CLIENT_NS, CLIENT_IP, SERVER_IP)):
            sh("ip", "link", "set", dev, "netns", ns)
            sh("ip", "-n", ns, "addr", "add", me, "peer", peer, "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for ns in (SERVER_NS, CLIENT_NS):
            sh("ip", "netns", "del", ns, check=False)


# --- the two ends of the plain TCP figures, each run inside a namespace ---

def sender(sndbuf_kib, mode, seconds):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((SERVER_IP, PORT))
    lsock.listen(1)
    print("listening", flush=True)
    lsock.settimeout(30)
    conn, _ = lsock.accept()
    option = socket.SO_RCVBUF if mode == "upload" else socket.SO_SNDBUF
    if sndbuf_kib != "auto":
        conn.setsockopt(socket.SOL_SOCKET, option, int(sndbuf_kib) * 1024)
    effective = conn.getsockopt(socket.SOL_SOCKET, option)
    print(json.dumps({"sndbuf_effective": effective}), flush=True)
    try:
        if mode == "upload":  # a 2 MiB body taken whole, then one byte to say so
            got = 0
            while got < UPLOAD:
                data = conn.recv(1 << 20)
                if not data:
                    break
                got += len(data)
            conn.sendall(b"k")
        elif mode == "bulk":
            block = b"x" * (1 << 20)
            end = time.time() + seconds + 30
            while time.time() < end:
                conn.sendall(block)
        else:  # paced: 512 events of 100 bytes, 20 ms apart, each with its send time
            if mode == "paced-nodelay":
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            start = time.time()
            for i in range(512):
                due = start + i * 0.02
                time.sleep(max(0.0, due - time.time()))
                conn.sendall(("%.6f" % time.time()).encode().ljust(99, b".") + b"\n")
    except OSError:
        pass
    conn.close()


UPLOAD = 2 << 20


def receiver(mode, seconds):
    start = time.time()
    sock = socket.create_connection((SERVER_IP, PORT), timeout=30)
    if mode == "upload":
        sock.sendall(b"x" * UPLOAD)
        sock.recv(1)
        print(json.dumps({"bytes": UPLOAD, "seconds": time.time() - start}))
        return
    got, marks, late, last = 0, {}, [], None
    line = b""
    thresholds = (64 << 10, 1 << 20, 8 << 20)
    while True:
        if mode == "bulk" and time.time() - start >= seconds:
            break
        try:
            data = sock.recv(1 << 20)
        except socket.timeout:
            break
        if not data:
            break
        now = time.time()
        got += len(data)
        for t in thresholds:
            if got >= t and t not in marks:
                marks[t] = now - start
        if mode.startswith("paced"):
            line += data
            while b"\n" in line:
                event, line = line.split(b"\n", 1)
                late.append(now - float(event[:17].rstrip(b".")))
            last = now - start
    elapsed = time.time() - start
    sock.close()
    print(json.dumps({"bytes": got, "seconds": elapsed, "marks": {str(k): v for k, v in marks.items()},
                      "late": late, "last": last}))


def tcp_figure(args, sndbuf, mode):
    seconds = args.bulk_seconds
    snd = subprocess.Popen(in_ns(SERVER_NS, sys.executable, SELF, "--sender", str(sndbuf), mode, str(seconds)),
                           stdout=subprocess.PIPE, text=True)
    try:
        assert snd.stdout.readline().strip() == "listening"
        rcv = subprocess.run(in_ns(CLIENT_NS, sys.executable, SELF, "--receiver", mode, str(seconds)),
                             capture_output=True, text=True, timeout=seconds + 60)
        effective = json.loads(snd.stdout.readline())["sndbuf_effective"]
        return effective, json.loads(rcv.stdout)
    finally:
        snd.kill()
        snd.wait()


def fmt_mark(marks, key):
    v = marks.get(str(key))
    return "%7.0f" % (v * 1000) if v is not None else "      -"


def run_bulk(args, rtt, rate):
    print("\nbulk, RTT %g ms, %s: server SO_SNDBUF asked (effective) -> Mbit/s over %g s; ms to 64 KiB, 1 MiB, 8 MiB"
          % (rtt, "%g Mbit/s" % rate if rate else "no rate limit", args.bulk_seconds))
    for size in args.sndbuf:
        effective, r = tcp_figure(args, size, "bulk")
        mbit = r["bytes"] * 8 / r["seconds"] / 1e6
        print("  rtt %3g rate %4s sndbuf %5s KiB (%7d B): %8.1f Mbit/s  %s %s %s" % (
            rtt, rate or "-", size, effective, mbit, fmt_mark(r["marks"], 64 << 10), fmt_mark(r["marks"], 1 << 20),
            fmt_mark(r["marks"], 8 << 20)), flush=True)


def run_upload(args, rtt, rate):
    print("\nupload, RTT %g ms, %s: a 2 MiB body to a server whose accepted socket has SO_RCVBUF asked (effective) -> "
          "ms from connecting until the server has it all" % (rtt, "%g Mbit/s" % rate if rate else "no rate limit"))
    for size in args.sndbuf:
        effective, r = tcp_figure(args, size, "upload")
        print("  upload rtt %3g rate %4s rcvbuf %5s KiB (%7d B): %8.0f ms, %6.1f Mbit/s" % (
            rtt, rate or "-", size, effective, r["seconds"] * 1000, r["bytes"] * 8 / r["seconds"] / 1e6), flush=True)


def run_paced(args, rtt, rate):
    print("\npaced stream, RTT %g ms: 512 events of 100 bytes every 20 ms, with Nagle (as the server is today) and "
          "with TCP_NODELAY" % rtt)
    for size in args.paced_sndbuf:
        for mode in ("paced", "paced-nodelay"):
            effective, r = tcp_figure(args, size, mode)
            extra = [max(0.0, x - rtt / 2000) * 1000 for x in r["late"]]
            print("  paced %-7s rtt %3g rate %4s sndbuf %5s KiB (%7d B): %d of 512 events, late beyond the one-way "
                  "delay: median %.2f ms, max %.2f ms; last at %.0f ms" % (
                      "nodelay" if mode.endswith("nodelay") else "nagle", rtt, rate or "-", size, effective, len(extra),
                      statistics.median(extra) if extra else -1, max(extra) if extra else -1, (r["last"] or 0) * 1000),
                  flush=True)


# --- the velmor servers ---

CHAT = json.dumps({"messages": [{"role": "user", "content":
                                 "Write a very long story about a lighthouse keeper and the sea, "
                                 "with many chapters and every detail of each day."}],
                   "max_tokens": 512})


def chat_client():
    """Runs in the client's namespace: one chat, times to first and last byte."""
    start = time.time()
    sock = socket.create_connection((SERVER_IP, PORT), timeout=120)
    body = CHAT.encode()
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    got, first, raw = 0, None, b""
    while True:
        data = sock.recv(65536)
        if not data:
            break
        if first is None:
            first = time.time() - start
        got += len(data)
        raw += data
    last = time.time() - start
    print(json.dumps({"first": first, "last": last, "bytes": got, "events": raw.count(b"data: "),
                      "done": raw.rstrip().endswith(b"0") and b"[DONE]" in raw}))


# Sets SO_SNDBUF (VELMOR_BENCH_SNDBUF bytes) on every socket the server
# accepts, to see a fixed buffer's effect on a binary that sets none.
SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
static void fix(int fd) {
    const char* v = getenv("VELMOR_BENCH_SNDBUF");
    if (fd >= 0 && v) { int n = atoi(v); setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n); }
}
int accept(int s, struct sockaddr* a, socklen_t* l) {
    int (*real)(int, struct sockaddr*, socklen_t*) = dlsym(RTLD_NEXT, "accept");
    int fd = real(s, a, l); fix(fd); return fd;
}
int accept4(int s, struct sockaddr* a, socklen_t* l, int f) {
    int (*real)(int, struct sockaddr*, socklen_t*, int) = dlsym(RTLD_NEXT, "accept4");
    int fd = real(s, a, l, f); fix(fd); return fd;
}
"""


def build_shim():
    src, lib = "/tmp/velmor-bench-sndbuf-shim.c", "/tmp/velmor-bench-sndbuf-shim.so"
    with open(src, "w") as f:
        f.write(SHIM_SOURCE)
    sh("cc", "-O2", "-shared", "-fPIC", "-o", lib, src, "-ldl")
    return lib


def run_servers(args, rtt, rate):
    variants = [(label, path, kib) for kib in args.server_sndbuf for label, path in args.binary]
    for rnd in range(1, args.rounds + 1):
        for label, path, kib in variants:
            env = dict(os.environ, VELMOR_BIND=SERVER_IP)
            if kib != "own":
                env.update(LD_PRELOAD=args.shim, VELMOR_BENCH_SNDBUF=str(int(kib) * 1024))
                label = "%s+%sK" % (label.split("+")[0], kib)
            err = open("/tmp/stream-latency-%s.err" % label, "w")
            srv = subprocess.Popen(in_ns(SERVER_NS, path, args.model, "--server", str(PORT)), env=env,
                                   stdout=subprocess.DEVNULL, stderr=err)
            try:
                for _ in range(600):
                    if "listening on" in open(err.name).read() or srv.poll() is not None:
                        break
                    time.sleep(0.1)
                if "listening on" not in open(err.name).read():
                    print("  %s did not start: %s" % (label, open(err.name).read()[-500:]))
                    continue
                r = json.loads(subprocess.run(in_ns(CLIENT_NS, sys.executable, SELF, "--chat"),
                                              capture_output=True, text=True, timeout=300).stdout)
                print("  chat 512, rtt %3g rate %4s, round %d, %-12s: first byte %7.1f ms, last byte %8.1f ms, "
                      "%d bytes in %d events, %s" % (rtt, rate or "-", rnd, label, r["first"] * 1000, r["last"] * 1000,
                                                     r["bytes"], r["events"], "ended" if r["done"] else "CUT SHORT"),
                      flush=True)
            finally:
                srv.terminate()
                try:
                    srv.wait(10)
                except subprocess.TimeoutExpired:
                    srv.kill()
                    srv.wait()
                err.close()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--sender":
        return sender(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "--receiver":
        return receiver(sys.argv[2], float(sys.argv[3]))
    if len(sys.argv) > 1 and sys.argv[1] == "--chat":
        return chat_client()
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--link", default="build/bench/bench_delay_link")
    p.add_argument("--binary", action="append", default=[], help="LABEL=PATH of a velmor binary")
    default_model = "models/smollm2-135m-instruct-q8_0.gguf"
    p.add_argument("--model", default=default_model)
    p.add_argument("--rtt", default="0,20,50")
    p.add_argument("--server-rtt", default="0,50", help="round trips of the server chats")
    p.add_argument("--rates", default="0,100")
    p.add_argument("--sndbuf", default="16,32,64,128,208,auto")
    p.add_argument("--paced-sndbuf", default="16,auto")
    p.add_argument("--server-sndbuf", default="own",
                   help="for the server chats: 'own' (what the binary sets) and/or KiB fixed on accepted sockets "
                        "through an LD_PRELOAD shim, e.g. own,16,64")
    p.add_argument("--bulk-seconds", type=float, default=4)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--skip", default="")
    args = p.parse_args()
    args.binary = [b.split("=", 1) for b in args.binary]
    args.sndbuf = args.sndbuf.split(",")
    args.paced_sndbuf = args.paced_sndbuf.split(",")
    args.server_sndbuf = args.server_sndbuf.split(",")
    args.shim = build_shim() if any(k != "own" for k in args.server_sndbuf) else None
    skip = set(args.skip.split(","))
    if os.geteuid() != 0:
        sys.exit("root is needed for network namespaces and TUN devices")
    print("command:", " ".join(sys.argv))
    for rate in [float(r) for r in args.rates.split(",")]:
        for rtt in [float(r) for r in args.rtt.split(",")]:
            with Link(args.link, rtt, rate):
                if "bulk" not in skip:
                    run_bulk(args, rtt, rate)
                if "upload" not in skip:
                    run_upload(args, rtt, rate)
                if "paced" not in skip and rtt == max(float(r) for r in args.rtt.split(",")):
                    run_paced(args, rtt, rate)
                if "servers" not in skip and args.binary and rate == 0 and \
                        rtt in [float(r) for r in args.server_rtt.split(",")]:
                    run_servers(args, rtt, rate)
    left = sh("ip", "netns", "list").stdout
    print("\nnamespaces left:", "none" if SERVER_NS not in left and CLIENT_NS not in left else left)


if __name__ == "__main__":
    main()
