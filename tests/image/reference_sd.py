#!/usr/bin/env python3
"""Independent float64 reference of the SD1.5 UNet and VAE decoder blocks,
the CLIP text encoder (every layer and the final norm, as SD1.5 uses it),
and of the SDXL pieces: the CLIP text encoders (penultimate state, pooled
projection), the UNet's text-time add embedding, its spatial transformer with
linear projections and several blocks, and the whole (reduced-width) UNet.

Written from the published Stable Diffusion 1.5 architecture (diffusers
UNet2DConditionModel and the AutoencoderKL decoder): residual blocks with
group norm, SiLU and a per-channel time projection; spatial transformers with
self-attention, cross-attention on the text context and a GEGLU feed-forward;
the sinusoidal timestep embedding with cosines first. Weights are read from
the SafeTensors file (F16/F32) and widened exactly; every computation is in
float64, so the difference to the program's float32 results measures only
the program's own rounding.

Usage: reference_sd.py DIR
DIR/cases.json: a list of {"name", "op", "file", "prefix", "inputs":
{key: shape}, "params": {...}}. Input key of case c is DIR/c.key.f32; the
result goes to DIR/c.out.f64.
"""
import json
import math
import os
import struct
import sys

import numpy as np

D = np.float64


class Weights:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        (n,) = struct.unpack("<Q", data[:8])
        header = json.loads(data[8 : 8 + n])
        self.base = 8 + n
        self.data = data
        self.header = {k: v for k, v in header.items() if k != "__metadata__"}

    def has(self, name):
        return name in self.header

    def get(self, name):
        info = self.header[name]
        begin, end = info["data_offsets"]
        raw = self.data[self.base + begin : self.base + end]
        dtype = {"F16": "<f2", "F32": "<f4"}[info["dtype"]]
        return np.frombuffer(raw, dtype=dtype).astype(D).reshape(info["shape"])


def linear(w, x, name):
    y = x @ w.get(name + ".weight").T
    if w.has(name + ".bias"):
        y = y + w.get(name + ".bias")
    return y


def conv2d(w, x, name, stride, pad):
    k = w.get(name + ".weight")
    b = w.get(name + ".bias")
    n, c, h, wd = x.shape
    co, ci, kh, kw = k.shape
    xp = np.zeros((n, c, h + 2 * pad, wd + 2 * pad), dtype=D)
    xp[:, :, pad : pad + h, pad : pad + wd] = x
    oh = (h + 2 * pad - kh) // stride + 1
    ow = (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((n, co, oh, ow), dtype=D)
    for ky in range(kh):
        for kx in range(kw):
            patch = xp[:, :, ky : ky + stride * oh : stride, kx : kx + stride * ow : stride]
            out += np.einsum("nchw,oc->nohw", patch, k[:, :, ky, kx])
    return out + b[None, :, None, None]


def group_norm(w, x, name, eps, groups=32):
    n, c, h, wd = x.shape
    g = x.reshape(n, groups, -1)
    mean = g.mean(axis=2, keepdims=True)
    var = ((g - mean) ** 2).mean(axis=2, keepdims=True)
    y = ((g - mean) / np.sqrt(var + eps)).reshape(n, c, h, wd)
    return y * w.get(name + ".weight")[None, :, None, None] + w.get(name + ".bias")[None, :, None, None]


def layer_norm(w, x, name, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w.get(name + ".weight") + w.get(name + ".bias")


def silu(x):
    return x / (1.0 + np.exp(-x))


_erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def attention(q, k, v):
    # q [B, H, L, D], k/v [B, H, S, D]
    s = np.einsum("bhld,bhsd->bhls", q, k) / math.sqrt(q.shape[-1])
    s = s - s.max(axis=-1, keepdims=True)
    p = np.exp(s)
    p = p / p.sum(axis=-1, keepdims=True)
    return np.einsum("bhls,bhsd->bhld", p, v)


def split(x, heads):
    b, l, c = x.shape
    return x.reshape(b, l, heads, c // heads).transpose(0, 2, 1, 3)


def merge(x):
    b, h, l, d = x.shape
    return x.transpose(0, 2, 1, 3).reshape(b, l, h * d)


def timestep_embedding(t, dim):
    half = dim // 2
    freqs = np.exp(-math.log(10000.0) * np.arange(half, dtype=D) / half)
    a = freqs * t
    return np.concatenate([np.cos(a), np.sin(a)])


def time_net(w, t, batch):
    e = np.tile(timestep_embedding(t, 320), (batch, 1))
    return linear(w, silu(linear(w, e, "time_embedding.linear_1")), "time_embedding.linear_2")


def resnet(w, x, temb, p):
    s = conv2d(w, x, p + ".conv_shortcut", 1, 0) if w.has(p + ".conv_shortcut.weight") else x
    h = conv2d(w, silu(group_norm(w, x, p + ".norm1", 1e-5)), p + ".conv1", 1, 1)
    h = h + linear(w, silu(temb), p + ".time_emb_proj")[:, :, None, None]
    h = conv2d(w, silu(group_norm(w, h, p + ".norm2", 1e-5)), p + ".conv2", 1, 1)
    return s + h


def unet_attention(w, x, ctx, p, heads=8):
    q = split(linear(w, x, p + ".to_q"), heads)
    k = split(linear(w, ctx, p + ".to_k"), heads)
    v = split(linear(w, ctx, p + ".to_v"), heads)
    return linear(w, merge(attention(q, k, v)), p + ".to_out.0")


def geglu(w, x, p):
    h = linear(w, x, p + ".net.0.proj")
    half = h.shape[-1] // 2
    return linear(w, h[..., :half] * gelu(h[..., half:]), p + ".net.2")


def transformer(w, x, ctx, p):
    n, c, hh, ww = x.shape
    h = conv2d(w, group_norm(w, x, p + ".norm", 1e-6), p + ".proj_in", 1, 0)
    s = h.reshape(n, c, hh * ww).transpose(0, 2, 1)
    tb = p + ".transformer_blocks.0"
    a = layer_norm(w, s, tb + ".norm1", 1e-5)
    s = s + unet_attention(w, a, a, tb + ".attn1")
    a = layer_norm(w, s, tb + ".norm2", 1e-5)
    s = s + unet_attention(w, a, ctx, tb + ".attn2")
    a = layer_norm(w, s, tb + ".norm3", 1e-5)
    s = s + geglu(w, a, tb + ".ff")
    h = s.transpose(0, 2, 1).reshape(n, c, hh, ww)
    return x + conv2d(w, h, p + ".proj_out", 1, 0)


def transformer_block(w, s, ctx, tb, heads):
    a = layer_norm(w, s, tb + ".norm1", 1e-5)
    s = s + unet_attention(w, a, a, tb + ".attn1", heads)
    a = layer_norm(w, s, tb + ".norm2", 1e-5)
    s = s + unet_attention(w, a, ctx, tb + ".attn2", heads)
    a = layer_norm(w, s, tb + ".norm3", 1e-5)
    return s + geglu(w, a, tb + ".ff")


def sdxl_transformer(w, x, ctx, p, layers, heads):
    n, c, hh, ww = x.shape
    s = group_norm(w, x, p + ".norm", 1e-6).reshape(n, c, hh * ww).transpose(0, 2, 1)
    s = linear(w, s, p + ".proj_in")
    for i in range(layers):
        s = transformer_block(w, s, ctx, f"{p}.transformer_blocks.{i}", heads)
    s = linear(w, s, p + ".proj_out")
    return x + s.transpose(0, 2, 1).reshape(n, c, hh, ww)


def upsample2(x):
    return x.repeat(2, axis=2).repeat(2, axis=3)


def unet(w, sample, t, ctx):
    temb = time_net(w, t, sample.shape[0])
    h = conv2d(w, sample, "conv_in", 1, 1)
    skips = [h]
    for i in range(4):
        for j in range(2):
            h = resnet(w, h, temb, f"down_blocks.{i}.resnets.{j}")
            if i < 3:
                h = transformer(w, h, ctx, f"down_blocks.{i}.attentions.{j}")
            skips.append(h)
        if i < 3:
            h = conv2d(w, h, f"down_blocks.{i}.downsamplers.0.conv", 2, 1)
            skips.append(h)
    h = resnet(w, h, temb, "mid_block.resnets.0")
    h = transformer(w, h, ctx, "mid_block.attentions.0")
    h = resnet(w, h, temb, "mid_block.resnets.1")
    for i in range(4):
        for j in range(3):
            h = np.concatenate([h, skips.pop()], axis=1)
            h = resnet(w, h, temb, f"up_blocks.{i}.resnets.{j}")
            if i > 0:
                h = transformer(w, h, ctx, f"up_blocks.{i}.attentions.{j}")
        if i < 3:
            h = conv2d(w, upsample2(h), f"up_blocks.{i}.upsamplers.0.conv", 1, 1)
    h = silu(group_norm(w, h, "conv_norm_out", 1e-5))
    return conv2d(w, h, "conv_out", 1, 1)


def clip_attention(w, x, p, heads):
    q = split(linear(w, x, p + ".q_proj"), heads)
    k = split(linear(w, x, p + ".k_proj"), heads)
    v = split(linear(w, x, p + ".v_proj"), heads)
    s = np.einsum("bhld,bhsd->bhls", q, k) / math.sqrt(q.shape[-1])
    n = s.shape[-1]
    s = np.where(np.tril(np.ones((n, n), dtype=bool)), s, -np.inf)
    s = s - s.max(axis=-1, keepdims=True)
    e = np.exp(s)
    a = np.einsum("bhls,bhsd->bhld", e / e.sum(axis=-1, keepdims=True), v)
    return linear(w, merge(a), p + ".out_proj")


def clip_layer(w, x, p, heads, use_gelu):
    h = x + clip_attention(w, layer_norm(w, x, p + ".layer_norm1", 1e-5), p + ".self_attn", heads)
    f = linear(w, layer_norm(w, h, p + ".layer_norm2", 1e-5), p + ".mlp.fc1")
    f = gelu(f) if use_gelu else f / (1.0 + np.exp(-1.702 * f))
    return h + linear(w, f, p + ".mlp.fc2")


def clip_states(w, ids, heads, layers, use_gelu):
    """The hidden state after every layer, the embedding first."""
    tok = w.get("text_model.embeddings.token_embedding.weight")
    pos = w.get("text_model.embeddings.position_embedding.weight")
    h = (tok[np.asarray(ids)] + pos)[None]
    states = [h]
    for n in range(layers):
        h = clip_layer(w, h, f"text_model.encoder.layers.{n}", heads, use_gelu)
        states.append(h)
    return states


def clip_pooled(w, ids, heads, layers, use_gelu):
    h = layer_norm(w, clip_states(w, ids, heads, layers, use_gelu)[-1], "text_model.final_layer_norm", 1e-5)
    end = next((t for t in range(76) if ids[t] == 49407), 76)
    return w.get("text_projection.weight") @ h[0, end]


def sdxl_add_input(pooled, time_ids):
    return np.concatenate([pooled] + [timestep_embedding(t, 256) for t in time_ids])


def sdxl_add_embedding(w, pooled, time_ids):
    e = sdxl_add_input(pooled, time_ids)[None]
    return linear(w, silu(linear(w, e, "add_embedding.linear_1")), "add_embedding.linear_2")


def sdxl_unet(w, sample, t, ctx, pooled, time_ids):
    layers, heads = [1, 2, 10], [5, 10, 20]
    temb = time_net(w, t, sample.shape[0]) + sdxl_add_embedding(w, pooled, time_ids)
    h = conv2d(w, sample, "conv_in", 1, 1)
    skips = [h]
    for i in range(3):
        for j in range(2):
            h = resnet(w, h, temb, f"down_blocks.{i}.resnets.{j}")
            if i > 0:
                h = sdxl_transformer(w, h, ctx, f"down_blocks.{i}.attentions.{j}", layers[i], heads[i])
            skips.append(h)
        if i < 2:
            h = conv2d(w, h, f"down_blocks.{i}.downsamplers.0.conv", 2, 1)
            skips.append(h)
    h = resnet(w, h, temb, "mid_block.resnets.0")
    h = sdxl_transformer(w, h, ctx, "mid_block.attentions.0", 10, 20)
    h = resnet(w, h, temb, "mid_block.resnets.1")
    for i in range(3):
        for j in range(3):
            h = np.concatenate([h, skips.pop()], axis=1)
            h = resnet(w, h, temb, f"up_blocks.{i}.resnets.{j}")
            if i < 2:
                h = sdxl_transformer(w, h, ctx, f"up_blocks.{i}.attentions.{j}", layers[2 - i], heads[2 - i])
        if i < 2:
            h = conv2d(w, upsample2(h), f"up_blocks.{i}.upsamplers.0.conv", 1, 1)
    h = silu(group_norm(w, h, "conv_norm_out", 1e-5))
    return conv2d(w, h, "conv_out", 1, 1)


def vae_resnet(w, x, p):
    s = conv2d(w, x, p + ".conv_shortcut", 1, 0) if w.has(p + ".conv_shortcut.weight") else x
    h = conv2d(w, silu(group_norm(w, x, p + ".norm1", 1e-6)), p + ".conv1", 1, 1)
    h = conv2d(w, silu(group_norm(w, h, p + ".norm2", 1e-6)), p + ".conv2", 1, 1)
    return s + h


def vae_attention(w, x, p):
    n, c, hh, ww = x.shape
    s = group_norm(w, x, p + ".group_norm", 1e-6).reshape(n, c, hh * ww).transpose(0, 2, 1)
    q = linear(w, s, p + ".to_q")[:, None]
    k = linear(w, s, p + ".to_k")[:, None]
    v = linear(w, s, p + ".to_v")[:, None]
    o = linear(w, attention(q, k, v)[:, 0], p + ".to_out.0")
    return x + o.transpose(0, 2, 1).reshape(n, c, hh, ww)


def vae_decoder(w, z):
    h = conv2d(w, z, "post_quant_conv", 1, 0)
    h = conv2d(w, h, "decoder.conv_in", 1, 1)
    h = vae_resnet(w, h, "decoder.mid_block.resnets.0")
    h = vae_attention(w, h, "decoder.mid_block.attentions.0")
    h = vae_resnet(w, h, "decoder.mid_block.resnets.1")
    for b in range(4):
        for r in range(3):
            h = vae_resnet(w, h, f"decoder.up_blocks.{b}.resnets.{r}")
        if b < 3:
            h = conv2d(w, upsample2(h), f"decoder.up_blocks.{b}.upsamplers.0.conv", 1, 1)
    h = silu(group_norm(w, h, "decoder.conv_norm_out", 1e-6))
    return conv2d(w, h, "decoder.conv_out", 1, 1)


def run(case, d):
    name, op, p = case["name"], case["op"], case.get("prefix", "")
    prm = case.get("params", {})
    inp = {
        k: np.fromfile(os.path.join(d, f"{name}.{k}.f32"), dtype="<f4").astype(D).reshape(shape)
        for k, shape in case.get("inputs", {}).items()
    }
    if op == "timestep_embedding":
        return timestep_embedding(prm["t"], prm["dim"])
    if op == "sdxl_add_input":
        return sdxl_add_input(inp["pooled"].reshape(-1), prm["time_ids"])
    w = Weights(case["file"])
    if op == "time_net":
        return time_net(w, prm["t"], prm["batch"])
    if op == "resnet":
        return resnet(w, inp["x"], inp["temb"], p)
    if op == "downsample":
        return conv2d(w, inp["x"], p, 2, 1)
    if op == "upsample":
        return conv2d(w, upsample2(inp["x"]), p, 1, 1)
    if op == "transformer":
        return transformer(w, inp["x"], inp["context"], p)
    if op == "sdxl_transformer":
        return sdxl_transformer(w, inp["x"], inp["context"], p, prm["layers"], prm["heads"])
    if op == "geglu":
        return geglu(w, inp["x"], p)
    if op == "unet":
        return unet(w, inp["sample"], prm["t"], inp["context"])
    if op == "clip_penultimate":
        return clip_states(w, prm["ids"], prm["heads"], prm["layers"], prm["gelu"])[max(prm["layers"] - 1, 0)]
    if op == "clip_final":
        states = clip_states(w, prm["ids"], prm["heads"], prm["layers"], prm["gelu"])
        return layer_norm(w, states[-1], "text_model.final_layer_norm", 1e-5)
    if op == "clip_pooled":
        return clip_pooled(w, prm["ids"], prm["heads"], prm["layers"], prm["gelu"])
    if op == "sdxl_add_embedding":
        return sdxl_add_embedding(w, inp["pooled"].reshape(-1), prm["time_ids"])
    if op == "sdxl_unet":
        return sdxl_unet(w, inp["sample"], prm["t"], inp["context"], inp["pooled"].reshape(-1), prm["time_ids"])
    if op == "vae_resnet":
        return vae_resnet(w, inp["x"], p)
    if op == "vae_attention":
        return vae_attention(w, inp["x"], p)
    if op == "vae_decoder":
        return vae_decoder(w, inp["x"])
    raise SystemExit(f"unknown op {op}")


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "cases.json")) as f:
        cases = json.load(f)
    for case in cases:
        out = np.asarray(run(case, d), dtype=D)
        out.astype("<f8").tofile(os.path.join(d, case["name"] + ".out.f64"))


if __name__ == "__main__":
    main()
