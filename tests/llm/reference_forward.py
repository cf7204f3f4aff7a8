#!/usr/bin/python3
"""Independent reference of the decoder-only forward pass, in float64 numpy.

Reads a directory written by the forward tests:
  manifest.json  {"hp": {...}, "tokens": [...], "tensors": {name: {"file": f, "shape": [dims]}}}
  <f>            the tensor's values as little-endian f32 (already decoded)
Float settings are given as their f32 bit patterns (field name + "_bits").
Writes logits.bin: one row of vocab_size f32 logits per input position, the
tokens being fed at positions 0, 1, 2, ... into one cache.
"""
import json
import math
import os
import sys

import numpy as np


def f32_from_bits(bits):
    return float(np.array([bits], dtype=np.uint32).view(np.float32)[0])


def load(directory):
    with open(os.path.join(directory, "manifest.json")) as fh:
        man = json.load(fh)
    hp = dict(man["hp"])
    for key in list(hp):
        if key.endswith("_bits"):
            hp[key[:-5]] = f32_from_bits(hp.pop(key))
    tensors = {}
    for name, info in man["tensors"].items():
        data = np.fromfile(os.path.join(directory, info["file"]), dtype="<f4").astype(np.float64)
        dims = info["shape"]  # innermost first
        tensors[name] = data.reshape(tuple(reversed(dims))) if dims else data
    return hp, man["tokens"], tensors


def rms_norm(x, w, eps):
    return x / math.sqrt(float(np.mean(x * x)) + eps) * w[: len(x)]


def qk_norm(x, w, heads, head_dim, eps):
    if w is None:
        return x
    if len(w) == head_dim:
        out = x.copy()
        for h in range(heads):
            out[h * head_dim:(h + 1) * head_dim] = rms_norm(x[h * head_dim:(h + 1) * head_dim], w, eps)
        return out
    if len(w) == len(x):
        return rms_norm(x, w, eps)
    raise SystemExit("Q/K norm weight shape does not match projection")


def rope(x, heads, head_dim, pos, hp):
    half = head_dim // 2
    i = np.arange(half, dtype=np.float64)
    theta = 1.0 / np.power(hp["rope_theta"], 2.0 * i / head_dim)
    factor = hp["rope_scaling_factor"]
    L = float(hp["rope_orig_ctx"])
    if factor > 1.0 and hp["rope_orig_ctx"] != 0:
        r = np.clip((-2.0 * math.pi / theta + L) / (L - L / 32.0), 0.0, 1.0)
        theta = theta / factor * (1.0 - r) + theta * r
    angle = theta * pos
    sn, cs = np.sin(angle), np.cos(angle)
    out = x.copy()
    for h in range(heads):
        base = h * head_dim
        if hp["rope_neox"]:
            a = base + np.arange(half)
            b = a + half
        else:
            a = base + 2 * np.arange(half)
            b = a + 1
        out[a] = cs * x[a] - sn * x[b]
        out[b] = sn * x[a] + cs * x[b]
    return out


def silu(g):
    return g / (np.exp(-g) + 1.0)


def main():
    directory = sys.argv[1]
    hp, tokens, T = load(directory)
    n_embd = hp["embedding_length"]
    n_head, n_kv, hd = hp["head_count"], hp["head_count_kv"], hp["head_dim"]
    eps = hp["norm_eps"]
    layers = hp["block_count"]
    n_exp, k_used = hp["expert_count"], hp["expert_used_count"]
    yarn = hp["rope_scaling_factor"] > 1.0 and hp["rope_orig_ctx"] != 0
    m = (0.1 * math.log(hp["rope_scaling_factor"]) + 1.0) ** 2 if yarn else 1.0
    scale = m / math.sqrt(hd)

    def get(name):
        return T.get(name)

    embd = T["token_embd.weight"]
    out_w = T.get("output.weight", embd)
    keys = [[] for _ in range(layers)]
    vals = [[] for _ in range(layers)]
    all_logits = []
    for pos, tok in enumerate(tokens):
        x = embd[tok].copy()
        for l in range(layers):
            b = "blk.%d." % l
            xn = rms_norm(x, T[b + "attn_norm.weight"], eps)
            q = T[b + "attn_q.weight"] @ xn
            k = T[b + "attn_k.weight"] @ xn
            v = T[b + "attn_v.weight"] @ xn
            for name, vec in (("attn_q.bias", q), ("attn_k.bias", k), ("attn_v.bias", v)):
                if get(b + name) is not None:
                    vec += T[b + name]
            q = qk_norm(q, get(b + "attn_q_norm.weight"), n_head, hd, eps)
            k = qk_norm(k, get(b + "attn_k_norm.weight"), n_kv, hd, eps)
            q = rope(q, n_head, hd, pos, hp)
            k = rope(k, n_kv, hd, pos, hp)
            keys[l].append(k)
            vals[l].append(v)
            W = hp["sliding_window"]
            first = max(pos + 1 - W, 0) if (W > 0 and l % 2 == 0) else 0
            K = np.array(keys[l][first:pos + 1])
            V = np.array(vals[l][first:pos + 1])
            sinks = get(b + "attn_sinks.weight")
            a = np.zeros(n_head * hd)
            for h in range(n_head):
                j = (h * n_kv) // n_head
                s = K[:, j * hd:(j + 1) * hd] @ q[h * hd:(h + 1) * hd] * scale
                sink = sinks[h] if sinks is not None and h < len(sinks) else -math.inf
                mx = max(float(np.max(s)), sink)
                e = np.exp(s - mx)
                total = float(np.sum(e)) + (math.exp(sink - mx) if sink != -math.inf else 0.0)
                a[h * hd:(h + 1) * hd] = (e / total) @ V[:, j * hd:(j + 1) * hd]
            o = T[b + "attn_output.weight"] @ a
            ob = get(b + "attn_output.bias")
            if ob is not None:
                o[: len(ob)] += ob[: len(o)]
            x = x + o
            norm = get(b + "post_attention_norm.weight")
            if norm is None:
                norm = T[b + "ffn_norm.weight"]
            xn2 = rms_norm(x, norm, eps)
            if n_exp == 0:
                g = T[b + "ffn_gate.weight"] @ xn2
                u = T[b + "ffn_up.weight"] @ xn2
                f = T[b + "ffn_down.weight"] @ (silu(g) * u)
            else:
                z = T[b + "ffn_gate_inp.weight"] @ xn2
                rb = get(b + "ffn_gate_inp.bias")
                if rb is not None:
                    z[: len(rb)] += rb[: len(z)]
                order = sorted(range(n_exp), key=lambda e: -z[e])[:k_used]
                if hp["expert_weights_norm"]:
                    mx = max(z[e] for e in order) if order else 0.0
                    S = sum(math.exp(z[e] - mx) for e in order)
                else:
                    mx = float(np.max(z))
                    S = float(np.sum(np.exp(z - mx)))
                f = np.zeros(n_embd)
                gb, ub, db = (get(b + "ffn_gate_exps.bias"), get(b + "ffn_up_exps.bias"),
                              get(b + "ffn_down_exps.bias"))
                n_ff = hp["feed_forward_length"]
                for e in order:
                    wgt = math.exp(z[e] - mx) / S
                    g = T[b + "ffn_gate_exps.weight"][e] @ xn2
                    u = T[b + "ffn_up_exps.weight"][e] @ xn2
                    if gb is not None:
                        g = g + gb.reshape(-1)[e * n_ff:(e + 1) * n_ff]
                    if ub is not None:
                        u = u + ub.reshape(-1)[e * n_ff:(e + 1) * n_ff]
                    if hp["gpt_oss"]:
                        gc = np.minimum(g, 7.0)
                        uc = np.clip(u, -7.0, 7.0)
                        h = (uc + 1.0) * (gc / (np.exp(-1.702 * gc) + 1.0))
                    else:
                        h = silu(g) * u
                    y = T[b + "ffn_down_exps.weight"][e] @ h
                    if db is not None:
                        y = y + db.reshape(-1)[e * n_embd:(e + 1) * n_embd]
                    f += wgt * y
            x = x + f
        hn = rms_norm(x, T["output_norm.weight"], eps)
        all_logits.append(out_w @ hn)
    np.array(all_logits, dtype="<f4").tofile(os.path.join(directory, "logits.bin"))


if __name__ == "__main__":
    main()
