#!/usr/bin/env python3
"""Writes a GGUF file with the model-card metadata of a tiny llama model and no
tensors: enough for the modes that print the card and need no weights (the
CUDA build's smoke run in CI). Usage: card_model.py OUT.gguf"""
import struct
import sys


def gguf_string(text):
    data = text.encode()
    return struct.pack("<Q", len(data)) + data


def kv_u32(key, value):
    return gguf_string(key) + struct.pack("<II", 4, value)


def kv_str(key, value):
    return gguf_string(key) + struct.pack("<I", 8) + gguf_string(value)


def main():
    pairs = [
        kv_str("general.architecture", "llama"),
        kv_u32("llama.embedding_length", 64),
        kv_u32("llama.attention.head_count", 4),
        kv_u32("llama.block_count", 1),
        kv_u32("llama.feed_forward_length", 128),
        kv_u32("llama.vocab_size", 32),
        kv_u32("llama.context_length", 256),
    ]
    header = b"GGUF" + struct.pack("<IQQ", 3, 0, len(pairs))
    with open(sys.argv[1], "wb") as out:
        out.write(header + b"".join(pairs))


if __name__ == "__main__":
    main()
