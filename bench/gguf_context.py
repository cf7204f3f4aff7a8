#!/usr/bin/python3
"""Copies a GGUF model with its declared context length changed.

The value of `<architecture>.context_length` is overwritten in place, so every
other byte of the copy (the other metadata, the tensor records, the tensor
data and its alignment) is the original's. The key must exist, as an
unsigned 32- or 64-bit integer wide enough for the new value.

Usage: gguf_context.py IN.gguf OUT.gguf CONTEXT_LENGTH
"""
import shutil
import struct
import sys

# Metadata value types of fixed size -> bytes.
FIXED = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}
STRING, ARRAY, U32, U64 = 8, 9, 4, 10


class Header:
    """Reads the metadata section of a GGUF file as it is walked."""

    def __init__(self, f):
        self.f = f

    def take(self, n):
        b = self.f.read(n)
        if len(b) != n:
            sys.exit("gguf_context: the file ends inside its header")
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        return self.take(self.u64()).decode("utf-8", errors="replace")

    def skip(self, vtype):
        if vtype in FIXED:
            self.take(FIXED[vtype])
        elif vtype == STRING:
            self.take(self.u64())
        elif vtype == ARRAY:
            elem, count = self.u32(), self.u64()
            if elem in FIXED:
                self.f.seek(FIXED[elem] * count, 1)
            else:
                for _ in range(count):
                    self.skip(elem)
        else:
            sys.exit("gguf_context: unknown metadata value type %d" % vtype)


def find_values(path):
    """The architecture name and the offset and type of its context length."""
    with open(path, "rb") as f:
        h = Header(f)
        if h.take(4) != b"GGUF" or h.u32() not in (2, 3):
            sys.exit("gguf_context: %s is not a GGUF file of version 2 or 3" % path)
        h.u64()  # tensors
        pairs = h.u64()
        architecture, lengths = None, {}
        for _ in range(pairs):
            key, vtype = h.string(), h.u32()
            if key == "general.architecture" and vtype == STRING:
                architecture = h.string()
                continue
            if key.endswith(".context_length"):
                lengths[key] = (f.tell(), vtype)
            h.skip(vtype)
    if architecture is None:
        sys.exit("gguf_context: %s names no architecture" % path)
    key = architecture + ".context_length"
    if key not in lengths:
        sys.exit("gguf_context: %s has no %s to change" % (path, key))
    return key, lengths[key]


def copy_with_context_length(src, dst, context_length):
    key, (offset, vtype) = find_values(src)
    if vtype == U32 and context_length < 2**32:
        value = struct.pack("<I", context_length)
    elif vtype == U64 and context_length < 2**64:
        value = struct.pack("<Q", context_length)
    else:
        sys.exit("gguf_context: %s has value type %d, which cannot hold %d" % (key, vtype, context_length))
    shutil.copyfile(src, dst)
    with open(dst, "r+b") as f:
        f.seek(offset)
        f.write(value)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    copy_with_context_length(sys.argv[1], sys.argv[2], int(sys.argv[3]))
