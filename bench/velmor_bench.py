"""What the velmor server benchmarks share: a server started on a loopback port
and stopped again, its log and its figures in /proc, /health, chat requests,
and the options every benchmark takes.

Standard library only, so that the benchmarks run with the system's python3.
A benchmark imports it from its own directory (bench/), wherever it is run
from.
"""
import argparse
import contextlib
import json
import os
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_MODEL = os.path.join(HERE, "..", "models", "smollm2-135m-instruct-q8_0.gguf")
WARMUP_LINE = b"mmap warmup complete"


# ---- options ----

def argument_parser(doc, model=True):
    """The parser with the options every benchmark starts with: --binary, given once
    a binary, and (with `model`) --model."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", action="append", required=True, help="NAME=PATH (or PATH)")
    if model:
        ap.add_argument("--model", default=DEFAULT_MODEL)
    return ap


def named_binaries(specs):
    """(name, path) of every --binary NAME=PATH; a bare PATH names itself."""
    return [(b.split("=", 1) if "=" in b else (b, b)) for b in specs]


# ---- the server process ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_log(path, text, seconds):
    """Returns when `text` is in the file at `path`, or after `seconds` without it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if text in f.read():
                return
        time.sleep(0.05)


def start_server(binary, model, log):
    """Starts `binary` serving `model` on a free port, its log going to the open file
    `log`, and returns (process, port) once it listens."""
    port = free_port()
    proc = subprocess.Popen([binary, model, "--server", str(port)], stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        # A server that died would otherwise be waited for the whole minute.
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s" % (binary, proc.returncode))
        with open(log.name, "rb") as f:
            if b"velmor server listening on" in f.read():
                return proc, port
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("%s did not start listening" % binary)


@contextlib.contextmanager
def server(binary, model, warmed=False):
    """A listening server for the `with` block: (process, port, log path). With
    `warmed`, first waits (up to 60 s) for its mmap warm-up to complete, so that
    the warm-up's reading of the model does not fall into what is measured. The
    server is killed when the block ends, however it ends."""
    with tempfile.NamedTemporaryFile(prefix="velmor-server-", suffix=".log") as log:
        proc, port = start_server(binary, model, log)
        try:
            if warmed:
                wait_for_log(log.name, WARMUP_LINE, 60)
            yield proc, port, log.name
        finally:
            proc.kill()
            proc.wait()


# ---- figures of a process, from /proc ----

def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (which may hold spaces
    and parentheses): index 0 is the state, field N of proc(5) is index N - 3."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    """Processor seconds of the process so far, user + system."""
    fields = proc_stat(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def page_faults(pid):
    """(minor, major) page faults of the process so far."""
    fields = proc_stat(pid)
    return int(fields[7]), int(fields[9])


def rss_kb(pid, field="VmRSS"):
    """Resident memory (VmRSS, or another field of /proc/PID/status in kB such as
    RssAnon, the anonymous part without the mapped model) in KiB, or None once the
    process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ---- the client ----

def health_ms(port, timeout=10.0):
    """Milliseconds until /health answered "ok", or None."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return None
    return (time.monotonic() - start) * 1000 if got.endswith(b"ok") else None


def chat_json(content, max_tokens, **fields):
    """The body of a chat of one user message; `fields` are added after max_tokens."""
    return json.dumps({"messages": [{"role": "user", "content": content}], "max_tokens": max_tokens,
                       **fields}).encode()


def split_answer(answer):
    """(status, head, body) of a raw HTTP answer: the status code as bytes (b""
    when there is no status line), the head without its blank line, and what
    follows it as sent (still chunked when it is)."""
    status = answer[9:12] if answer.startswith(b"HTTP/1.") else b""
    head, sep, body = answer.partition(b"\r\n\r\n")
    return status, head, body if sep else b""


def dechunk(data):
    """(body, complete) of a chunked body as read: the data of its chunks, and
    whether it ended with the last chunk (size 0, and the trailers' end)."""
    body, at = [], 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return b"".join(body), False
        try:
            size = int(data[at:line_end].split(b";")[0], 16)
        except ValueError:
            return b"".join(body), False
        if size == 0:
            rest = data[line_end + 2:]
            return b"".join(body), rest == b"\r\n" or rest.endswith(b"\r\n\r\n")
        start = line_end + 2
        body.append(data[start:start + size])
        if len(data) < start + size + 2:
            return b"".join(body), False
        at = start + size + 2


def stream_body(answer):
    """(events, whole) of a raw chat answer: its body, de-chunked when chunked,
    and whether it is a stream read to its end: a 200 whose body ends with the
    [DONE] event and, when chunked, with the last chunk after it (a chunked
    answer's raw bytes end with that last chunk, never with the event)."""
    status, head, body = split_answer(answer)
    complete = True
    if b"transfer-encoding: chunked" in head.lower():
        body, complete = dechunk(body)
    return body, status == b"200" and complete and body.endswith(b"data: [DONE]\n\n")


def stream_whole(answer):
    """Whether a raw chat answer is a stream read to its end (see stream_body)."""
    return stream_body(answer)[1]


def chat_request(body, close=True):
    """The HTTP request of a chat completion with `body`. With `close`, the server
    closes the connection after answering, so that an answer is read to its end by
    reading until the close."""
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + (b"Connection: close\r\n" if close else b"")
            + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
