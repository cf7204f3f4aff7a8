"""CLIP text transformer in float64, written from the published architecture
(token + position embedding; pre-norm layers of causal multi-head
self-attention and a quick-GELU MLP, each added back to the residual stream;
a final layer norm). Reads a SafeTensors file with the diffusers/transformers
names and writes the [77, width] hidden state as little-endian float64.

usage: clip_reference.py MODEL IDS(comma separated) HEADS LAYERS OUT
"""
import json
import struct
import sys

import numpy as np

DTYPES = {"F16": np.float16, "F32": np.float32, "BF16": None, "I64": np.int64}


def load(path):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + n])
    base = 8 + n
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        buf = raw[base + a:base + b]
        if info["dtype"] == "BF16":
            bits = np.frombuffer(buf, dtype="<u2").astype(np.uint32) << 16
            arr = bits.view(np.float32)
        else:
            arr = np.frombuffer(buf, dtype=np.dtype(DTYPES[info["dtype"]]).newbyteorder("<"))
        tensors[name] = arr.astype(np.float64).reshape(info["shape"])
    return tensors


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def main():
    path, ids_text, heads, layers, out = sys.argv[1:6]
    heads, layers = int(heads), int(layers)
    t = load(path)
    ids = [int(v) for v in ids_text.split(",")]
    seq = len(ids)
    h = t["text_model.embeddings.token_embedding.weight"][ids] + \
        t["text_model.embeddings.position_embedding.weight"][:seq]
    width = h.shape[1]
    d = width // heads
    mask = np.triu(np.full((seq, seq), -np.inf), k=1)
    for n in range(layers):
        p = "text_model.encoder.layers.%d." % n

        def lin(x, name):
            return x @ t[p + name + ".weight"].T + t[p + name + ".bias"]

        x = layer_norm(h, t[p + "layer_norm1.weight"], t[p + "layer_norm1.bias"])
        q, k, v = (lin(x, "self_attn.%s_proj" % s).reshape(seq, heads, d).transpose(1, 0, 2) for s in "qkv")
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(d) + mask
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        probs = scores / scores.sum(axis=-1, keepdims=True)
        a = (probs @ v).transpose(1, 0, 2).reshape(seq, width)
        h = h + lin(a, "self_attn.out_proj")
        x = layer_norm(h, t[p + "layer_norm2.weight"], t[p + "layer_norm2.bias"])
        f = lin(x, "mlp.fc1")
        f = f * (1.0 / (1.0 + np.exp(-1.702 * f)))
        h = h + lin(f, "mlp.fc2")
    h = layer_norm(h, t["text_model.final_layer_norm.weight"], t["text_model.final_layer_norm.bias"])
    h.astype("<f8").tofile(out)


if __name__ == "__main__":
    main()
