#!/usr/bin/env python3
"""Independent float32 reference for the tensor operations.

Each operation is written from its definition with numpy float32 arithmetic:
every product and sum is one float32 rounding, sums run in their defined
order from their defined start value, and the outputs are computed as
independent arrays (numpy applies each elementwise operation to every output
at once, which keeps each output's own sequence of roundings).

Usage: reference_ops.py DIR
DIR/cases.json lists the cases: {"name", "op", "inputs": {input: shape},
"params": {...}}. Input i of case c is DIR/c.i.f32 (raw little-endian f32);
the result goes to DIR/c.out.f32.
"""
import json
import math
import os
import sys

import numpy as np

F = np.float32


def load(d, case, key, shape):
    data = np.fromfile(os.path.join(d, f"{case}.{key}.f32"), dtype="<f4")
    return data.reshape(shape)


def linear(x, w, b):
    out_f, in_f = w.shape
    rows = x.reshape(-1, in_f)
    acc = np.zeros((rows.shape[0], out_f), dtype=F) if b is None else np.tile(b, (rows.shape[0], 1)).astype(F)
    for j in range(in_f):
        acc = acc + np.multiply.outer(rows[:, j], w[:, j]).astype(F)
    return acc.reshape(x.shape[:-1] + (out_f,))


def conv2d(x, w, b, stride, padding, dilation, groups):
    n, c_in, h, wd = x.shape
    c_out, cg, kh, kw = w.shape
    sh, sw = stride
    ph, pw = padding
    dh, dw = dilation
    og = c_out // groups
    oh = (h + 2 * ph - (dh * (kh - 1) + 1)) // sh + 1
    ow = (wd + 2 * pw - (dw * (kw - 1) + 1)) // sw + 1
    out = np.zeros((n, c_out, oh, ow), dtype=F)
    if b is not None:
        out[:] = b.reshape(1, c_out, 1, 1)
    for oc in range(c_out):
        q = oc // og
        acc = out[:, oc].copy()  # [n, oh, ow]
        for k in range(cg):
            for ky in range(kh):
                for kx in range(kw):
                    # Every output position takes this tap or skips it.
                    for y in range(oh):
                        pr = y * sh + ky * dh
                        if pr < ph or pr - ph >= h:
                            continue
                        for xo in range(ow):
                            pc = xo * sw + kx * dw
                            if pc < pw or pc - pw >= wd:
                                continue
                            prod = (x[:, q * cg + k, pr - ph, pc - pw] * w[oc, k, ky, kx]).astype(F)
                            acc[:, y, xo] = (acc[:, y, xo] + prod).astype(F)
        out[:, oc] = acc
    return out


def row_norm(rows, eps):
    """rows: [R, L]; returns (mean, inv) per row, sums in index order from -0.0."""
    count = F(rows.shape[1])
    s = np.full(rows.shape[0], F(-0.0), dtype=F)
    for i in range(rows.shape[1]):
        s = s + rows[:, i]
    mean = (s / count).astype(F)
    q = np.full(rows.shape[0], F(-0.0), dtype=F)
    for i in range(rows.shape[1]):
        d = (rows[:, i] - mean).astype(F)
        q = q + (d * d).astype(F)
    var = (q / count).astype(F)
    inv = (F(1.0) / np.sqrt((var + F(eps)).astype(F))).astype(F)
    return mean, inv


def layer_norm(x, w, b, eps):
    c = x.shape[-1]
    rows = x.reshape(-1, c)
    mean, inv = row_norm(rows, eps)
    y = ((((rows - mean[:, None]).astype(F) * inv[:, None]).astype(F) * w[None, :]).astype(F) + b[None, :]).astype(F)
    return y.reshape(x.shape)


def group_norm(x, groups, w, b, eps):
    n, c, h, wd = x.shape
    per = c // groups
    chunks = x.reshape(n * groups, per * h * wd)
    mean, inv = row_norm(chunks, eps)
    ch = (np.arange(n * groups) % groups)[:, None] * per + np.repeat(np.arange(per), h * wd)[None, :]
    y = ((((chunks - mean[:, None]).astype(F) * inv[:, None]).astype(F) * w[ch]).astype(F) + b[ch]).astype(F)
    return y.reshape(x.shape)


def attention(q, k, v, causal):
    b, hh, lq, d = q.shape
    lk = k.shape[2]
    scale = F(F(1.0) / np.sqrt(F(d)))
    out = np.zeros(q.shape, dtype=F)
    for bi in range(b):
        for hi in range(hh):
            for i in range(lq):
                n = i + 1 if causal else lk
                s = np.zeros(n, dtype=F)
                for dd in range(d):
                    s = s + (q[bi, hi, i, dd] * k[bi, hi, :n, dd]).astype(F)
                s = (s * scale).astype(F)
                m = F(-np.inf)
                for j in range(n):
                    if s[j] > m:
                        m = s[j]
                # exp in double, rounded once: a correctly rounded expf in
                # practice, so the caller compares within a few units.
                e = np.exp((s - m).astype(F).astype(np.float64)).astype(F)
                z = F(0.0)
                for j in range(n):
                    z = F(z + e[j])
                p = (e / z).astype(F)
                o = np.zeros(d, dtype=F)
                for j in range(n):
                    o = ((p[j] * v[bi, hi, j]).astype(F) + o).astype(F)
                out[bi, hi, i] = o
    return out


def gelu(x):
    z = (x * F(0.70710677)).astype(F)
    a = np.abs(z).astype(np.float64)
    t = 1.0 / (1.0 + 0.5 * a)
    poly = 0.17087277
    for c in (-0.82215223, 1.48851587, -1.13520398, 0.27886807, -0.18628806, 0.09678418, 0.37409196, 1.00002368):
        poly = c + t * poly
    s = (-1.26551223 - a * a) + t * poly
    c = (np.exp(s) * t).astype(F)
    r = (F(1.0) - c).astype(F)
    r = np.where(z < 0, -r, r).astype(F)
    return (((r + F(1.0)).astype(F) * F(0.5)).astype(F) * x).astype(F)


def quick_gelu(x):
    e = np.exp((x * F(-1.702)).astype(F).astype(np.float64)).astype(F)
    return ((F(1.0) / (e + F(1.0)).astype(F)).astype(F) * x).astype(F)


def silu(x):
    e = np.exp((-x).astype(np.float64)).astype(F)
    return (x / (e + F(1.0)).astype(F)).astype(F)


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "cases.json")) as f:
        cases = json.load(f)
    for case in cases:
        name, op, p = case["name"], case["op"], case.get("params", {})
        inp = {k: (load(d, name, k, tuple(s)) if s is not None else None) for k, s in case["inputs"].items()}
        if op == "linear":
            y = linear(inp["x"], inp["w"], inp.get("b"))
        elif op == "conv2d":
            y = conv2d(inp["x"], inp["w"], inp.get("b"), p["stride"], p["padding"], p["dilation"], p["groups"])
        elif op == "layer_norm":
            y = layer_norm(inp["x"], inp["w"], inp["b"], F(p["eps"]))
        elif op == "group_norm":
            y = group_norm(inp["x"], p["groups"], inp["w"], inp["b"], F(p["eps"]))
        elif op == "attention":
            y = attention(inp["q"], inp["k"], inp["v"], p["causal"])
        elif op in ("gelu", "quick_gelu", "silu"):
            y = {"gelu": gelu, "quick_gelu": quick_gelu, "silu": silu}[op](inp["x"])
        else:
            raise SystemExit(f"unknown op {op}")
        np.ascontiguousarray(y, dtype="<f4").tofile(os.path.join(d, f"{name}.out.f32"))


if __name__ == "__main__":
    with np.errstate(all="ignore"):
        main()
