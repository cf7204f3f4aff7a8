#!/usr/bin/python3
"""Clients that read their answers slowly, but read: does the server keep them?

For each velmor binary given: start it as a server on loopback with the model,
open CLIENTS connections (each with a 4 KiB receive buffer, set before
connecting), send PIPELINED `GET /v1/models` requests on each at once, and read
each connection at RATE bytes a second for SECONDS. Reported per binary: how
many connections were reset or closed by the server while their clients read,
and whether every answer read is whole and in order (each one the same
/v1/models answer, back to back, the last perhaps cut where the reading
stopped). The server's write stall is 30 s: a server that counts it from the
last time its socket had room resets these clients after about 30 s.

Usage:
  bench/slow_readers.py --binary before=/path/to/old/velmor \\
                        --binary after=/path/to/new/velmor [options]

Options:
  --clients N     connections (default 20)
  --pipelined N   requests sent at once on each (default 3000)
  --rate B        bytes a second each client reads (default 1000)
  --seconds S     how long they read (default 60)
  --half-close    the clients half-close (shutdown(SHUT_WR)) after their
                  requests: the server is done with them once every answer
                  is handed to the socket, and must still hold them until
                  they have read it all, then close in order (reported as
                  "closed" once all is read)
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velmor_bench import argument_parser, named_binaries, server  # noqa: E402

REQUEST = b"GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n"


def models_answer(port):
    """The whole answer to one /v1/models request, as the server sends it."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(REQUEST)
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        head, _, body = got.partition(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        while len(body) < length:
            body += s.recv(65536)
        return head + b"\r\n\r\n" + body


class SlowReader:
    def __init__(self, port, pipelined, half_close=False):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.pipeline = REQUEST * pipelined
        self.half_close = half_close
        self.got = bytearray()
        self.ended = None  # how the server ended the connection, if it did
        self.ended_after = None

    def send(self):
        try:
            self.sock.sendall(self.pipeline)
            if self.half_close:
                self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server left; the reader says how

    def read(self, rate, seconds):
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            allowed = int((time.monotonic() - start) * rate) - len(self.got)
            if allowed <= 0:
                time.sleep(0.02)
                continue
            self.sock.settimeout(0.05)
            try:
                chunk = self.sock.recv(allowed)
            except socket.timeout:
                continue
            except ConnectionResetError:
                self.ended, self.ended_after = "reset", time.monotonic() - start
                return
            if not chunk:
                self.ended, self.ended_after = "closed", time.monotonic() - start
                return
            self.got += chunk


def whole_and_in_order(got, answer):
    """(answers read whole, True when everything read is those answers back to
    back, the last perhaps cut)."""
    whole = len(got) // len(answer)
    ok = got == (answer * (whole + 1))[:len(got)]
    return whole, ok


def run(binary, model, clients, pipelined, rate, seconds, half_close):
    with server(binary, model, warmed=True) as (proc, port, _):
        answer = models_answer(port)
        readers = [SlowReader(port, pipelined, half_close) for _ in range(clients)]
        senders = [threading.Thread(target=r.send, daemon=True) for r in readers]
        reading = [threading.Thread(target=r.read, args=(rate, seconds)) for r in readers]
        for t in senders + reading:
            t.start()
        for t in reading:
            t.join()
        ended = [r for r in readers if r.ended]
        results = [whole_and_in_order(bytes(r.got), answer) for r in readers]
        print("  %d of %d connections ended by the server while read (%s)" % (
            len(ended), clients, ", ".join("%s after %.0f s" % (r.ended, r.ended_after) for r in ended) or "none"))
        print("  answers read whole: %d in all, %d to %d a client; all whole and in order: %s" % (
            sum(w for w, _ in results), min(w for w, _ in results), max(w for w, _ in results),
            "yes" if all(ok for _, ok in results) else "NO"))
        for r in readers:
            r.sock.close()


def main():
    ap = argument_parser(__doc__)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--pipelined", type=int, default=3000)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--half-close", action="store_true")
    args = ap.parse_args()
    for name, binary in named_binaries(args.binary):
        print("%s (%s): %d clients, %d requests pipelined each%s, read at %d bytes a second for %.0f s" % (
            name, binary, args.clients, args.pipelined, ", then a half-close" if args.half_close else "", args.rate,
            args.seconds), flush=True)
        run(binary, args.model, args.clients, args.pipelined, args.rate, args.seconds, args.half_close)


if __name__ == "__main__":
    main()
