"""Independent float64 reference of the UMT5 text encoder.

Written from the published T5 encoder: pre-norm blocks with RMS layer norm
(x / sqrt(mean(x^2) + eps) * w), self-attention without 1/sqrt(d) scaling and
with a bidirectional relative-position bias (UMT5: one bias table per block),
a gated feed-forward with the tanh ("new") GELU, and a final RMS norm.

Modes:
  encode DIR      reads DIR/config.json and DIR/<tensor>.f32 (little-endian f32),
                  writes DIR/out.f64: n x d float64 values.
  buckets D LO HI B...  prints, for each bucket count B in turn, the buckets of the
                  key-query offsets LO..HI, one per line.
  rms DIR         reads DIR/x.f32, DIR/w.f32, DIR/rms.json {"eps", "gpu"} and writes
                  DIR/out.f32: the f32 RMS norm by the plain row rule or, with gpu,
                  by the 1024-thread block rule with fused multiply-adds.
  dot DIR         reads DIR/q.f32 and DIR/k.f32 (rows of U values), DIR/dot.json
                  {"u", "tf32", "chunks8"}, writes DIR/out.f32: one f32 dot product per row.
"""
import json
import math
import os
import sys

import numpy as np


def relative_bucket(rel, num_buckets, max_distance):
    # Bidirectional: half the buckets for keys after the query.
    num_buckets //= 2
    ret = num_buckets if rel > 0 else 0
    n = abs(rel)
    max_exact = num_buckets // 2
    if n < max_exact:
        return ret + n
    val = max_exact + int(math.log(n / max_exact) / math.log(max_distance / max_exact) * (num_buckets - max_exact))
    return ret + min(val, num_buckets - 1)


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def gelu_new(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def tf32(a):
    b = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    finite = (b & 0x7F800000) != 0x7F800000
    r = ((b + 4095 + ((b >> 13) & 1)) & ~np.uint64(0x1FFF)) & 0xFFFFFFFF
    out = np.where(finite, r, b).astype(np.uint32).view(np.float32)
    return out.astype(np.float64)


def load(d, name, shape):
    return np.fromfile(os.path.join(d, name + ".f32"), dtype="<f4").astype(np.float64).reshape(shape)


def encode(d):
    cfg = json.load(open(os.path.join(d, "config.json")))
    D, F, H, U = cfg["d"], cfg["ff"], cfg["heads"], cfg["key_length"]
    B, dist, eps = cfg["buckets"], cfg["max_distance"], cfg["eps"]
    use_tf32 = cfg.get("tf32", False)
    ids = cfg["ids"][: cfg["n"]]
    n = len(ids)
    embd = load(d, "token_embd.weight", (-1, D))
    h = embd[ids]
    buckets = np.array([[relative_bucket(j - i, B, dist) for j in range(n)] for i in range(n)])
    for b in range(cfg["blocks"]):
        p = "enc.blk.%d." % b
        x = rms_norm(h, load(d, p + "attn_norm.weight", (D,)), eps)
        q = x @ load(d, p + "attn_q.weight", (D, D)).T
        k = x @ load(d, p + "attn_k.weight", (D, D)).T
        v = x @ load(d, p + "attn_v.weight", (D, D)).T
        bias = load(d, p + "attn_rel_b.weight", (B, H))
        att = np.zeros((n, D))
        for hd in range(H):
            cols = slice(hd * U, (hd + 1) * U)
            qh, kh, vh = q[:, cols], k[:, cols], v[:, cols]
            if use_tf32:
                qh, kh, vh = tf32(qh), tf32(kh), tf32(vh)
            scores = qh @ kh.T + bias[buckets, hd]
            e = np.exp(scores - scores.max(axis=1, keepdims=True))
            probs = e / e.sum(axis=1, keepdims=True)
            if use_tf32:
                probs = tf32(probs)
            att[:, cols] = probs @ vh
        h = h + att @ load(d, p + "attn_o.weight", (D, D)).T
        x = rms_norm(h, load(d, p + "ffn_norm.weight", (D,)), eps)
        g = x @ load(d, p + "ffn_gate.weight", (F, D)).T
        u = x @ load(d, p + "ffn_up.weight", (F, D)).T
        h = h + (gelu_new(g) * u) @ load(d, p + "ffn_down.weight", (D, F)).T
    out = rms_norm(h, load(d, "enc.output_norm.weight", (D,)), eps)
    out.astype("<f8").tofile(os.path.join(d, "out.f64"))


def fma32(a, b, c):
    # a*b is exact in float64 (two 24-bit significands); the sum is rounded
    # once to float64 and then to float32, which equals one rounding except in
    # vanishingly rare double-rounding cases.
    return np.float32(np.float64(a) * np.float64(b) + np.float64(c))


def warp_sum(lanes):
    v = [np.float32(x) for x in lanes]
    for off in (16, 8, 4, 2, 1):
        v = [np.float32(v[l] + v[l ^ off]) for l in range(32)]
    return v[0]


def rms(d):
    cfg = json.load(open(os.path.join(d, "rms.json")))
    x = np.fromfile(os.path.join(d, "x.f32"), dtype="<f4")
    w = np.fromfile(os.path.join(d, "w.f32"), dtype="<f4")
    eps = np.float32(cfg["eps"])
    if cfg["gpu"]:
        partial = []
        for t in range(1024):
            c = np.float32(0.0)
            for k in range(4):
                xv = x[t + 1024 * k]
                c = fma32(xv, xv, c)
            partial.append(c)
        groups = [warp_sum(partial[g * 32:(g + 1) * 32]) for g in range(32)]
        total = warp_sum(groups)
        scale = np.float32(1.0) / np.sqrt(np.float32(eps + np.float32(total * np.float32(1.0 / 4096.0))))
        out = np.array([np.float32(w[i] * np.float32(x[i] * scale)) for i in range(len(x))], dtype=np.float32)
    else:
        ss = np.float32(0.0)
        for xv in x:
            ss = np.float32(ss + np.float32(xv * xv))
        mean = np.float32(ss / np.float32(len(x)))
        r = np.sqrt(np.float32(eps + mean))
        out = np.array([np.float32(np.float32(xv / r) * wv) for xv, wv in zip(x, w)], dtype=np.float32)
    out.astype("<f4").tofile(os.path.join(d, "out.f32"))


def dot(d):
    cfg = json.load(open(os.path.join(d, "dot.json")))
    u = cfg["u"]
    q = np.fromfile(os.path.join(d, "q.f32"), dtype="<f4").reshape(-1, u)
    k = np.fromfile(os.path.join(d, "k.f32"), dtype="<f4").reshape(-1, u)
    if cfg["tf32"]:
        q = tf32(q).astype(np.float32)
        k = tf32(k).astype(np.float32)
    out = []
    for qr, kr in zip(q, k):
        if not cfg["tf32"]:
            s = np.float32(0.0)
            for a, b in zip(qr, kr):
                s = np.float32(s + np.float32(a * b))
        elif not cfg["chunks8"]:
            s = np.float32(0.0)
            for a, b in zip(qr, kr):
                s = fma32(a, b, s)
        else:
            s = np.float32(0.0)
            for c0 in range(0, u, 8):
                part = np.float32(0.0)
                for a, b in zip(qr[c0:c0 + 8], kr[c0:c0 + 8]):
                    part = fma32(a, b, part)
                s = np.float32(s + part)
        out.append(s)
    np.array(out, dtype="<f4").tofile(os.path.join(d, "out.f32"))


def main():
    mode = sys.argv[1]
    if mode == "encode":
        encode(sys.argv[2])
    elif mode == "buckets":
        dist, lo, hi = (int(a) for a in sys.argv[2:5])
        for b in (int(a) for a in sys.argv[5:]):
            print("\n".join(str(relative_bucket(r, b, dist)) for r in range(lo, hi + 1)))
    elif mode == "dot":
        dot(sys.argv[2])
    elif mode == "rms":
        rms(sys.argv[2])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
