#!/usr/bin/env python3
"""Rewrites a GGUF model so that velmor can run it: every Q4_1 tensor is
re-encoded as Q8_0; every other tensor and every metadata pair is copied
unchanged (the key-value section is copied byte for byte).

Usage: requantize_q8_0.py IN.gguf OUT.gguf

Q4_1 (ggml type 3): blocks of 32 values, 20 bytes: d (f16), m (f16), then 16
bytes whose low nibbles are values 0..15 and high nibbles values 16..31;
value = nibble * d + m.
Q8_0 (ggml type 8): blocks of 32 values, 34 bytes: d (f16), then 32 signed
bytes; d = max|x| / 127, q = round(x / d), halves away from zero.
Needs numpy.
"""
import struct
import sys

import numpy as np

Q4_1, Q8_0 = 3, 8
# Types velmor reads, as (elements per block, bytes per block).
LAYOUTS = {
    0: (1, 4), 1: (1, 2), 30: (1, 2), 6: (32, 22), 7: (32, 24), 8: (32, 34), 10: (256, 84),
    12: (256, 144), 13: (256, 176), 14: (256, 210), 16: (256, 66), 17: (256, 74), 20: (32, 18),
    21: (256, 110), 22: (256, 82), Q4_1: (32, 20),
}
FIXED = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}  # value type -> bytes


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            sys.exit("requantize: the file ends inside its header")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        return self.take(self.u64()).decode("utf-8", errors="replace")

    def skip_value(self, vtype):
        if vtype in FIXED:
            self.take(FIXED[vtype])
        elif vtype == 8:
            self.take(self.u64())
        elif vtype == 9:
            elem, count = self.u32(), self.u64()
            for _ in range(count):
                self.skip_value(elem)
        else:
            sys.exit("requantize: unknown metadata value type %d" % vtype)


def q4_1_to_f32(raw, n):
    blocks = np.frombuffer(raw, dtype=np.uint8, count=(n // 32) * 20).reshape(-1, 20)
    d = blocks[:, 0:2].copy().view(np.float16).astype(np.float32)
    m = blocks[:, 2:4].copy().view(np.float16).astype(np.float32)
    qs = blocks[:, 4:20]
    q = np.concatenate([qs & 15, qs >> 4], axis=1).astype(np.float32)
    return q * d + m  # (blocks, 32), f32 arithmetic


def f32_to_q8_0(x):
    amax = np.max(np.abs(x), axis=1, keepdims=True)
    d = (amax / np.float32(127)).astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.where(d > 0, x / d, np.float32(0)).astype(np.float32)
    q = (np.sign(r) * np.floor(np.abs(r) + np.float32(0.5))).astype(np.int8)
    out = np.empty((x.shape[0], 34), dtype=np.uint8)
    out[:, 0:2] = d.astype(np.float16).view(np.uint8).reshape(-1, 2)
    out[:, 2:34] = q.view(np.uint8)
    return out.tobytes()


def align(n, a):
    return n + (a - n % a) % a


def main(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    r = Reader(data)
    if r.u32() != 0x46554747:
        sys.exit("requantize: %s is not a GGUF file" % src)
    version = r.u32()
    if version not in (2, 3):
        sys.exit("requantize: GGUF version %d is not handled" % version)
    n_tensors, n_kv = r.u64(), r.u64()
    kv_start = r.pos
    alignment = 32
    for _ in range(n_kv):
        key = r.string()
        vtype = r.u32()
        at = r.pos
        r.skip_value(vtype)
        if key == "general.alignment" and vtype in (4, 5):
            alignment = struct.unpack("<I", data[at:at + 4])[0] or 32
    kv_bytes = data[kv_start:r.pos]
    tensors = []
    for _ in range(n_tensors):
        name = r.string()
        dims = [r.u64() for _ in range(r.u32())]
        ttype, offset = r.u32(), r.u64()
        tensors.append((name, dims, ttype, offset))
    data_offset = align(r.pos, alignment)

    records, blobs, converted = [], [], 0
    cursor = 0
    for name, dims, ttype, offset in tensors:
        if ttype not in LAYOUTS:
            sys.exit("requantize: tensor %s has ggml type %d, which velmor does not read" % (name, ttype))
        n = int(np.prod(dims, dtype=np.uint64)) if dims else 1
        per, size = LAYOUTS[ttype]
        start = data_offset + offset
        raw = data[start:start + (n // per) * size]
        if len(raw) != (n // per) * size:
            sys.exit("requantize: tensor %s runs past the end of the file" % name)
        if ttype == Q4_1:
            if n % 32:
                sys.exit("requantize: tensor %s has %d values, not whole blocks" % (name, n))
            raw, ttype = f32_to_q8_0(q4_1_to_f32(raw, n)), Q8_0
            converted += 1
        record = struct.pack("<Q", len(name.encode())) + name.encode() + struct.pack("<I", len(dims))
        record += b"".join(struct.pack("<Q", e) for e in dims) + struct.pack("<IQ", ttype, cursor)
        records.append(record)
        blobs.append(raw)
        cursor = align(cursor + len(raw), alignment)

    header = struct.pack("<IIQQ", 0x46554747, version, n_tensors, n_kv) + kv_bytes + b"".join(records)
    with open(dst, "wb") as f:
        f.write(header)
        f.write(b"\0" * (align(len(header), alignment) - len(header)))
        written = 0
        for blob in blobs:
            f.write(b"\0" * (align(written, alignment) - written))
            written = align(written, alignment)
            f.write(blob)
            written += len(blob)
    print("requantize: %d of %d tensors re-encoded from Q4_1 to Q8_0" % (converted, n_tensors))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
