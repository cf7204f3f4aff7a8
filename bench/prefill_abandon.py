#!/usr/bin/python3
"""What a chat whose client leaves during a long prompt costs the server.

For each velmor binary given (side by side, alternating, ROUNDS times): start
it as a server on loopback with a synthetic model whose chat template renders
a very long prompt, send one chat, close the connection LEAVE seconds later,
then for WINDOW seconds ask /health every half second. Reported per run: the
server's processor seconds (user + system, from /proc/PID/stat) in the first
10 and 15 seconds after the client left, and the /health latencies meanwhile.
Run it on a quiet machine.

Usage:
  bench/prefill_abandon.py --binary before=/path/to/old/velmor \\
                           --binary after=/path/to/new/velmor [options]

Options:
  --rounds N            runs per binary (default 2)
  --repeats N           prompt tokens the template renders (default 1000000)
  --context-length N    the model's declared context (default 4000000);
                        "none" leaves the key out (the model then takes 8192)
  --embd N --layers N   size of the synthetic model (default 256 and 4): a
                        wider model spreads its prefill over more threads
  --leave S             seconds between sending and leaving (default 2)
  --unread-byte         send one more byte halfway to leaving, which the
                        server does not read while it serves the chat
  --reset               leave with a reset (SO_LINGER of zero), not a close
The server inherits the environment: VESKO_PREFILL=batch selects the batched
prefill path.
  --window S            seconds watched after leaving (default 15)
"""
import array
import os
import socket
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The GGUF key-value writers of the model-card fixture.
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
from card_model import gguf_string, kv_str, kv_u32  # noqa: E402
from velmor_bench import argument_parser, chat_request, cpu_seconds, health_ms, named_binaries, server  # noqa: E402

# ---- a synthetic GGUF language model ----

TOKENS = ["<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "\n", "Hi",
          "\u2581The", "\u2581answer", "\u2581is", "!"]


def kv_strings(key, values):
    out = gguf_string(key) + struct.pack("<IIQ", 9, 8, len(values))
    for v in values:
        out += gguf_string(v)
    return out


def pattern_floats(count, seed):
    """Small deterministic values: the figures do not depend on them."""
    base = array.array("f", [((i * 7919 + seed * 104729) % 2001 - 1000) * 2e-5 for i in range(4093)])
    reps = count // len(base) + 1
    return (base * reps)[:count].tobytes()


def write_model(path, embd, layers, context_length, repeats):
    vocab = len(TOKENS)
    head_dim = 64 if embd % 64 == 0 else embd
    heads = embd // head_dim
    ff = 2 * embd
    template = ("{{ 'Hi' * %d }}{%% for m in messages %%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n"
                "{%% endfor %%}<|im_start|>assistant\n" % repeats)
    kvs = [kv_str("general.architecture", "llama"), kv_u32("llama.embedding_length", embd),
           kv_u32("llama.attention.head_count", heads), kv_u32("llama.attention.head_count_kv", heads),
           kv_u32("llama.block_count", layers), kv_u32("llama.feed_forward_length", ff),
           kv_u32("llama.vocab_size", vocab), kv_str("tokenizer.ggml.model", "llama"),
           kv_strings("tokenizer.ggml.tokens", TOKENS), kv_str("tokenizer.chat_template", template)]
    if context_length is not None:
        kvs.append(kv_u32("llama.context_length", context_length))
    tensors = [("token_embd.weight", [embd, vocab])]
    for l in range(layers):
        b = "blk.%d." % l
        tensors += [(b + "attn_norm.weight", [embd]), (b + "attn_q.weight", [embd, embd]),
                    (b + "attn_k.weight", [embd, embd]), (b + "attn_v.weight", [embd, embd]),
                    (b + "attn_output.weight", [embd, embd]), (b + "ffn_norm.weight", [embd]),
                    (b + "ffn_gate.weight", [embd, ff]), (b + "ffn_up.weight", [embd, ff]),
                    (b + "ffn_down.weight", [ff, embd])]
    tensors += [("output_norm.weight", [embd]), ("output.weight", [embd, vocab])]
    header = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs)) + b"".join(kvs)
    data, offset = [], 0
    for i, (name, dims) in enumerate(tensors):
        count = 1
        for d in dims:
            count *= d
        blob = (array.array("f", [1.0] * count).tobytes() if name.endswith("norm.weight")
                else pattern_floats(count, i))
        header += gguf_string(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        header += struct.pack("<IQ", 0, offset)
        pad = (-len(blob)) % 32
        data.append(blob + b"\0" * pad)
        offset += len(blob) + pad
    header += b"\0" * ((-len(header)) % 32)
    with open(path, "wb") as f:
        f.write(header)
        for d in data:
            f.write(d)


# ---- the server and its client ----

def one_run(binary, model, leave, window, unread_byte=False, reset=False):
    with server(binary, model) as (proc, port, _):
        body = b'{"messages":[{"role":"user","content":"Hi"}],"max_tokens":5}'
        client = socket.create_connection(("127.0.0.1", port))
        client.sendall(chat_request(body, close=False))
        before_send = cpu_seconds(proc.pid)
        if unread_byte:
            time.sleep(leave / 2)
            client.sendall(b"G")
            time.sleep(leave / 2)
        else:
            time.sleep(leave)
        if reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        left = time.monotonic()
        at_leave = cpu_seconds(proc.pid)
        marks, latencies, missed = {}, [], 0
        while time.monotonic() - left < window:
            ms = health_ms(port)
            if ms is None:
                missed += 1
            else:
                latencies.append(ms)
            elapsed = time.monotonic() - left
            for mark in (10, 15):
                if mark not in marks and elapsed >= mark:
                    marks[mark] = cpu_seconds(proc.pid) - at_leave
            time.sleep(0.5)
        marks.setdefault(window, cpu_seconds(proc.pid) - at_leave)
        return {"before_leave": at_leave - before_send, "marks": marks, "latencies": latencies,
                "missed": missed, "alive": proc.poll() is None}


def report(name, r):
    marks = ", ".join("%d s: %.2f" % (k, v) for k, v in sorted(r["marks"].items()))
    lat = r["latencies"]
    health = ("median %.1f ms, max %.1f ms" % (statistics.median(lat), max(lat))) if lat else "no answer"
    print("%-8s cpu-s while the client was there: %.2f | after it left: %s | /health: %d answered, %d missed, %s%s"
          % (name, r["before_leave"], marks, len(lat), r["missed"], health, "" if r["alive"] else " | SERVER DIED"))
    sys.stdout.flush()


def main():
    ap = argument_parser(__doc__, model=False)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=1000000)
    ap.add_argument("--context-length", default="4000000")
    ap.add_argument("--embd", type=int, default=256)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--leave", type=float, default=2.0)
    ap.add_argument("--window", type=float, default=15.0)
    ap.add_argument("--unread-byte", action="store_true")
    ap.add_argument("--reset", action="store_true")
    a = ap.parse_args()
    binaries = named_binaries(a.binary)
    context = None if a.context_length == "none" else int(a.context_length)
    with tempfile.TemporaryDirectory(prefix="velmor-abandon-") as d:
        model = os.path.join(d, "long-prompt.gguf")
        write_model(model, a.embd, a.layers, context, a.repeats)
        print("model: embd %d, %d layers, context %s, prompt of about %d tokens; leave after %.1f s%s by %s, "
              "watch %.0f s; prefill %s"
              % (a.embd, a.layers, a.context_length, a.repeats, a.leave, " with a byte unread" if a.unread_byte else "",
                 "reset" if a.reset else "close", a.window, os.environ.get("VESKO_PREFILL", "token loop")))
        for r in range(a.rounds):
            for name, path in binaries:
                report("%s#%d" % (name, r + 1), one_run(path, model, a.leave, a.window, a.unread_byte, a.reset))


if __name__ == "__main__":
    main()
