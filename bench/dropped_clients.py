#!/usr/bin/python3
"""What clients that never read leave in the kernel once the server drops them.

For each velmor binary given: start it as a server on loopback with the model,
open CLIENTS connections (each with a 2 KiB receive buffer, set before
connecting) and send PIPELINED `GET /v1/models` requests on each at once, which
the server reads whole; the clients never read and never close. The server
answers into its socket buffers until they are full, and drops each client
once it has taken no byte for the write stall (30 s). Every WATCH seconds
until SECONDS after the requests were sent, reported: the server's open
connections as the kernel sees them (sockets of its port ESTABLISHED) and the
sockets of its port left closing (FIN-WAIT-1, CLOSING, LAST-ACK: orphans that
hold the answers the server could not send), the machine's TCP memory (pages,
from /proc/net/sockstat) and orphans, whether /health answers, and the
server's processor seconds since the last look. A server that closes such a
connection normally leaves every one of them in FIN-WAIT-1 (LAST-ACK once the
client has half-closed) with its unsent answers until the client resets; one
that resets it leaves nothing. Then the clients reset their connections.

Usage:
  bench/dropped_clients.py --binary before=/path/to/old/velmor \\
                           --binary after=/path/to/new/velmor [options]

Options:
  --clients N     connections (default 500)
  --pipelined N   requests sent at once on each (default 300)
  --seconds S     how long to watch (default 60)
  --watch S       seconds between looks (default 10)
  --last KIND     after the pipelined requests, one more: `close` (with
                  Connection: close, which the server answers and closes
                  after) or `refused` (bare line ends: 400, then the close)
  --half-close    then the clients half-close (shutdown(SHUT_WR)): the server
                  sees the end of what they send at once
"""
import os
import resource
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import argument_parser, cpu_seconds, health_ms, named_binaries, server  # noqa: E402

REQUEST = b"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"
LAST = {
    "none": b"",
    "close": b"GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    "refused": b"GET /v1/models HTTP/1.1\nHost: x\n\n",
}
STATES = {"01": "established", "04": "fin-wait-1", "0B": "closing", "09": "last-ack"}
CLOSING = ("fin-wait-1", "closing", "last-ack")


def port_sockets(port):
    """How many sockets whose local port is `port` are in each state of STATES."""
    counts = dict.fromkeys(STATES.values(), 0)
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if int(local.rsplit(":", 1)[1], 16) == port and state in STATES:
                        counts[STATES[state]] += 1
        except OSError:
            pass
    return counts


def sockstat():
    """(TCP memory in pages, orphaned TCP sockets) of the machine."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]), int(fields[fields.index("orphan") + 1])
    return 0, 0


def run(binary, model, a):
    with server(binary, model) as (proc, port, log):
        clients = []
        for _ in range(a.clients):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.connect(("127.0.0.1", port))
            clients.append(s)
        for s in clients:
            s.sendall(REQUEST * a.pipelined + LAST[a.last])
            if a.half_close:
                s.shutdown(socket.SHUT_WR)
        start = time.monotonic()
        looks = []
        cpu = cpu_seconds(proc.pid)
        while True:
            at = time.monotonic() - start
            counts = port_sockets(port)
            mem, orphans = sockstat()
            now = cpu_seconds(proc.pid)
            spent, cpu = now - cpu, now
            looks.append((at, counts["established"], sum(counts[k] for k in CLOSING), mem, orphans,
                          health_ms(port, timeout=5) is not None, spent))
            if at >= a.seconds:
                break
            time.sleep(min(a.watch, a.seconds - at))
        for s in clients:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
    return looks


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--pipelined", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--watch", type=float, default=10)
    ap.add_argument("--last", choices=sorted(LAST), default="none")
    ap.add_argument("--half-close", action="store_true")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name, path in named_binaries(a.binary):
        print("%s: %d clients, %d requests each%s%s, never read"
              % (name, a.clients, a.pipelined, "" if a.last == "none" else ", then one " + a.last,
                 ", then a half-close" if a.half_close else ""), flush=True)
        for at, established, closing, mem, orphans, health, spent in run(path, a.model, a):
            print("  %5.1f s: server sockets established %4d, closing %4d; TCP memory %6d pages, orphans %4d; "
                  "/health %s; server processor %.2f s since the last look"
                  % (at, established, closing, mem, orphans, "ok" if health else "NO ANSWER", spent),
                  flush=True)


if __name__ == "__main__":
    main()
