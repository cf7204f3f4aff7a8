"""Decodes an 8-bit RGB PNG with Python's zlib and the PNG chunk layout and
compares its pixels with raw RGB bytes. Prints one JSON line describing the
file: {"width", "height", "chunks": [types], "idat": count, "crc_ok", "pixels_ok"}.

usage: png_check.py FILE.png FILE.rgb
"""
import json
import struct
import sys
import zlib


def main():
    data = open(sys.argv[1], "rb").read()
    rgb = open(sys.argv[2], "rb").read()
    assert data[:8] == bytes([137, 80, 78, 71, 13, 10, 26, 10]), "signature"
    pos = 8
    chunks, crc_ok, idat = [], True, b""
    width = height = None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        crc_ok = crc_ok and crc == (zlib.crc32(kind + body) & 0xFFFFFFFF)
        chunks.append(kind.decode("ascii"))
        if kind == b"IHDR":
            width, height, depth, colour, comp, filt, inter = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, comp, filt, inter) == (8, 2, 0, 0, 0), "IHDR fields"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 3 * width + 1
    assert len(raw) == stride * height, "payload size"
    pixels = b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))
    filters_ok = all(raw[y * stride] == 0 for y in range(height))
    print(json.dumps({"width": width, "height": height, "chunks": chunks, "crc_ok": crc_ok,
                      "pixels_ok": pixels == rgb and filters_ok}))


if __name__ == "__main__":
    main()
