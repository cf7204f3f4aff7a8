#!/usr/bin/python3
"""Another program's loopback connections, held and replaced, for running the
test suite as on a busy machine.

Holds CONNECTIONS connections on loopback to a listener of its own (in a child
process, so that neither end needs more files than the open-file limit) and
replaces RATE of them every second: each replaced connection is closed (half of
them reset) and a new one opened. The ports of the new connections come from
the range the system hands out to outgoing connections, as a busy machine's
would, so a port found free there and bound later may already be taken.

    bench/loopback_churn.py [--connections 12000] [--rate 500] [--seconds 0]

Runs until stopped (Ctrl-C, SIGTERM) or for SECONDS when given; prints the
connections held once a minute.
"""
import argparse
import os
import random
import resource
import selectors
import signal
import socket
import struct
import sys
import time


def raise_file_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, need))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def serve(listener):
    """Accepts and holds connections; closes each once its peer has."""
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            sock = key.fileobj
            if sock is listener:
                while True:
                    try:
                        conn, _ = listener.accept()
                    except (BlockingIOError, OSError):
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ)
                continue
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(sock)
                sock.close()


def connect(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        sock.close()
        return None
    return sock


def close(sock, reset):
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--connections", type=int, default=12000)
    parser.add_argument("--rate", type=int, default=500, help="connections replaced per second")
    parser.add_argument("--seconds", type=float, default=0, help="0: until stopped")
    args = parser.parse_args()

    limit = raise_file_limit(args.connections + 256)
    if limit < args.connections + 64:
        sys.exit(f"the open-file limit ({limit}) is too low for {args.connections} connections")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    port = listener.getsockname()[1]
    child = os.fork()
    if child == 0:
        try:
            serve(listener)
        finally:
            os._exit(0)
    listener.close()
    stop = [False]

    def end(*_):
        stop[0] = True

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    held = []
    started = time.monotonic()
    next_report = started
    try:
        while not stop[0]:
            tick = time.monotonic()
            if args.seconds and tick - started >= args.seconds:
                break
            for _ in range(min(args.rate, len(held))):
                i = random.randrange(len(held))
                held[i], held[-1] = held[-1], held[i]
                close(held.pop(), reset=random.random() < 0.5)
            while len(held) < args.connections:
                sock = connect(port)
                if sock is None:
                    break
                held.append(sock)
            if tick >= next_report:
                print(f"loopback_churn: {len(held)} connections held", flush=True)
                next_report = tick + 60
            time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    finally:
        for sock in held:
            sock.close()
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


if __name__ == "__main__":
    main()
