#!/usr/bin/env python3
"""Independent reference decoder of the ggml block formats, for the tests.

Written from the published block layouts, deliberately in a different shape
from the C++ decoders: there, each block is walked in loops over groups and
runs; here, every output element e of a block is located on its own, by
closed formulas for the byte, the bit field, the scale and the sign that
belong to it, and the whole array of blocks is decoded at once with numpy
gathers. A wrong nibble order, a swapped field or a shifted scale index in
either form shows up as a mismatch. The arithmetic is float32 in the order of
the reference decoders. Half fields are widened by an explicit formula (not
the library's conversion), NaN payloads included.

usage: reference_dequant.py GRIDS_TXT DIR TYPE...
For each TYPE (a decimal ggml type id) reads DIR/<TYPE>.bin (whole blocks, or
whole elements for 0/1/30) and writes DIR/<TYPE>.f32 (little-endian f32).
"""
import sys
import numpy as np

F = np.float32


def read_grids(path):
    grids, name, rows = {}, None, []
    for line in open(path):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        if line.startswith('['):
            if name:
                grids[name] = rows
            name, rows = line[1:-1].split()[0], []
        else:
            rows.append(int(line, 16))
    grids[name] = rows
    return {k: np.array(v, dtype=np.uint64) for k, v in grids.items()}


def half_bits(h):
    """float32 array from uint16 half bit patterns, by formula."""
    h = h.astype(np.uint32)
    s = (h >> 15) & 1
    e = (h >> 10) & 31
    f = h & 1023
    mag = np.where(e == 0, f.astype(np.float64) * 2.0 ** -24,
                   (1024 + f).astype(np.float64) * np.exp2(e.astype(np.float64) - 25))
    val = np.where(s == 1, -mag, mag).astype(np.float32)
    bits = val.view(np.uint32).copy()
    special = e == 31
    bits[special] = (s[special] << 31) | 0x7F800000 | (f[special] << 13)
    return bits.view(np.float32)


def byte(b, idx):
    """b[:, idx] as int64; idx may be an array of per-element offsets."""
    return b[:, idx].astype(np.int64)


def uint(b, off, nbytes):
    """Little-endian unsigned field of nbytes at off (scalar or array)."""
    v = np.zeros((b.shape[0],) + np.shape(off), dtype=np.int64)
    for i in range(nbytes):
        v |= byte(b, np.asarray(off) + i) << (8 * i)
    return v


def f16(b, off):
    return half_bits(uint(b, off, 2).astype(np.uint16))[:, None]


def sbyte(b, idx):
    return b[:, idx].view(np.int8).astype(np.int64)


E32, E256 = np.arange(32), np.arange(256)


def q5(b, with_min):
    # Element e: 4 low bits in byte e % 16 of qs (high nibble for e >= 16),
    # bit 4 is bit e of qh.
    qh_off, qs_off = (4, 8) if with_min else (2, 6)
    qh = uint(b, qh_off, 4)[:, None]
    q = ((byte(b, qs_off + E32 % 16) >> (4 * (E32 // 16))) & 15) | (((qh >> E32) & 1) << 4)
    d = f16(b, 0)
    if with_min:
        return q.astype(F) * d + f16(b, 2)
    return (q - 16).astype(F) * d


def q8_0(b):
    return sbyte(b, 2 + E32).astype(F) * f16(b, 0)


def iq4_nl(b):
    levels = np.array([-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113])
    q = (byte(b, 2 + E32 % 16) >> (4 * (E32 // 16))) & 15
    return f16(b, 0) * levels[q].astype(F)


def q2_k(b):
    # Element e = 128h + 32s + 16run + l: 2 bits at shift 2s of qs byte
    # 32h + 16run + l; scale byte e // 16.
    h, r = E256 // 128, E256 % 128
    s, run, l = r // 32, (r % 32) // 16, r % 16
    q = (byte(b, 16 + 32 * h + 16 * run + l) >> (2 * s)) & 3
    sc = byte(b, E256 // 16)
    d, dmin = f16(b, 80), f16(b, 82)
    return (d * (sc & 15).astype(F)) * q.astype(F) - dmin * (sc >> 4).astype(F)


def k4_scale_min(b, t):
    """6-bit scale and min of sub-block t (array) from the 12 bytes at 4."""
    lowt = t < 4
    ti = np.where(lowt, t, 0)
    th = np.where(lowt, 4, t)  # any valid index for the unused branch
    S = lambda i: byte(b, 4 + i)
    sc = np.where(lowt, S(ti) & 63, (S(th + 4) & 15) | ((S(th - 4) >> 6) << 4))
    mn = np.where(lowt, S(ti + 4) & 63, (S(th + 4) >> 4) | ((S(th) >> 6) << 4))
    return sc, mn


def q45_k(b, five):
    # Element e: sub-block t = e // 32, position k = e % 32; the quant byte
    # 32 (t // 2) + k holds it in its low nibble for even t, high for odd t;
    # Q5_K: bit 4 is bit t of qh[k].
    t, k = E256 // 32, E256 % 32
    qs_off = 48 if five else 16
    q = (byte(b, qs_off + 32 * (t // 2) + k) >> (4 * (t % 2))) & 15
    if five:
        q = q | (((byte(b, 16 + k) >> t) & 1) << 4)
    sc, mn = k4_scale_min(b, t)
    d, dmin = f16(b, 0), f16(b, 2)
    return (d * sc.astype(F)) * q.astype(F) - dmin * mn.astype(F)


def q6_k(b):
    # Element v: h = v // 128, g = (v % 128) // 32, l = v % 32; low 4 bits in
    # ql byte 64h + l + 32 (g % 2) (high nibble for g >= 2), high 2 bits at
    # shift 2g of qh byte 32h + l; signed scale byte v // 16.
    v = E256
    h, g, l = v // 128, (v % 128) // 32, v % 32
    low = (byte(b, 64 * h + l + 32 * (g % 2)) >> (4 * (g // 2))) & 15
    high = (byte(b, 128 + 32 * h + l) >> (2 * g)) & 3
    q = (low | (high << 4)) - 32
    sc = sbyte(b, 192 + v // 16)
    return (f16(b, 208) * sc.astype(F)) * q.astype(F)


def ksigns_table():
    return np.array([i | ((bin(i).count('1') & 1) << 7) for i in range(128)], dtype=np.int64)


def magnitude(grid, index, j):
    """Byte j (element j, least significant first) of grid entries `index`."""
    return ((grid[index] >> (8 * j).astype(np.uint64)) & np.uint64(255)).astype(np.int64)


def signed(value, pattern, bit):
    return np.where(((pattern >> bit) & 1) == 1, -value, value)


def iq2_parts(e):
    """group, run, position of element e of an IQ2 block."""
    return e // 32, (e % 32) // 8, e % 8


def iq2_xxs(b, grids):
    g, l, j = iq2_parts(E256)
    a = byte(b, 2 + 8 * g + l)
    w = uint(b, 2 + 8 * g + 4, 4)
    db = (f16(b, 0) * (F(0.5) + (w >> 28).astype(F))) * F(0.25)
    val = db * magnitude(grids['iq2xxs_grid'], a, j).astype(F)
    return signed(val, ksigns_table()[(w >> (7 * l)) & 127], j)


def iq2_db(b, g, l, scales_off):
    nib = (byte(b, scales_off + g) >> (4 * (l // 2))) & 15
    return (f16(b, 0) * (F(0.5) + nib.astype(F))) * F(0.25)


def iq2_xs(b, grids):
    g, l, j = iq2_parts(E256)
    v = uint(b, 2 + 2 * (4 * g + l), 2)
    val = iq2_db(b, g, l, 66) * magnitude(grids['iq2xs_grid'], v & 511, j).astype(F)
    return signed(val, ksigns_table()[v >> 9], j)


def iq2_s(b, grids):
    g, l, j = iq2_parts(E256)
    # Index bits 8 and 9 are bits 2l and 2l + 1 of qh[g].
    index = byte(b, 2 + 4 * g + l) | (((byte(b, 66 + g) >> (2 * l)) & 3) << 8)
    val = iq2_db(b, g, l, 74) * magnitude(grids['iq2s_grid'], index, j).astype(F)
    return signed(val, byte(b, 34 + 4 * g + l), j)


def iq3_s(b, grids):
    # Element e: group t, run l, position p in the run; p < 4 from the run's
    # first grid index, p >= 4 from its second. Index i (0 or 1) of run l is
    # qs byte 8t + 2l + i with bit 8 = bit 2l + i of qh[t].
    t, l, p = E256 // 32, (E256 % 32) // 8, E256 % 8
    i = p // 4
    index = byte(b, 2 + 8 * t + 2 * l + i) | (((byte(b, 66 + t) >> (2 * l + i)) & 1) << 8)
    nib = (byte(b, 106 + t // 2) >> (4 * (t % 2))) & 15
    db = f16(b, 0) * (1 + 2 * nib).astype(F)
    val = magnitude(grids['iq3s_grid'], index, p % 4).astype(F) * db
    return signed(val, byte(b, 74 + 4 * t + l), p)


SIZES = {6: 22, 7: 24, 8: 34, 10: 84, 12: 144, 13: 176, 14: 210, 16: 66, 17: 74, 20: 18, 21: 110, 22: 82}


def decode(t, raw, grids):
    if t == 0:
        return raw.view('<f4').astype(F)
    if t == 1:
        return half_bits(raw.view('<u2'))
    if t == 30:
        return (raw.view('<u2').astype(np.uint32) << 16).view(np.float32)
    b = raw.reshape(-1, SIZES[t])
    fn = {6: lambda: q5(b, False), 7: lambda: q5(b, True), 8: lambda: q8_0(b), 10: lambda: q2_k(b),
          12: lambda: q45_k(b, False), 13: lambda: q45_k(b, True), 14: lambda: q6_k(b),
          16: lambda: iq2_xxs(b, grids), 17: lambda: iq2_xs(b, grids), 22: lambda: iq2_s(b, grids),
          21: lambda: iq3_s(b, grids), 20: lambda: iq4_nl(b)}[t]
    y = fn()
    assert y.dtype == F, (t, y.dtype)
    return y.reshape(-1)


def main():
    grids = read_grids(sys.argv[1])
    folder = sys.argv[2]
    for t in map(int, sys.argv[3:]):
        raw = np.fromfile(f'{folder}/{t}.bin', dtype=np.uint8)
        decode(t, raw, grids).astype('<f4').tofile(f'{folder}/{t}.f32')


if __name__ == '__main__':
    with np.errstate(all='ignore'):
        main()
