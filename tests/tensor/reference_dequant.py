#!/usr/bin/env python3
"""Independent reference decoder of the ggml block formats, for the tests.

Written from the published block layouts: each type's fields are sliced out of
the raw blocks with numpy and decoded in float32 arithmetic in the order of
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


def u16(b, o):
    return b[:, o].astype(np.uint16) | (b[:, o + 1].astype(np.uint16) << 8)


def u32(b, o):
    return (b[:, o].astype(np.uint32) | (b[:, o + 1].astype(np.uint32) << 8) |
            (b[:, o + 2].astype(np.uint32) << 16) | (b[:, o + 3].astype(np.uint32) << 24))


def f16(b, o):
    return half_bits(u16(b, o))


def col(v):
    return v[:, None]


def q5(b, with_min):
    d = f16(b, 0)
    off = 4 if with_min else 2
    m = f16(b, 2) if with_min else None
    qh = u32(b, off)
    qs = b[:, off + 4: off + 20].astype(np.int64)
    j = np.arange(16)
    lo = (qs & 15) | (((col(qh.astype(np.int64)) >> j) & 1) << 4)
    hi = (qs >> 4) | (((col(qh.astype(np.int64)) >> (j + 16)) & 1) << 4)
    if with_min:
        ylo = lo.astype(F) * col(d) + col(m)
        yhi = hi.astype(F) * col(d) + col(m)
    else:
        ylo = (lo - 16).astype(F) * col(d)
        yhi = (hi - 16).astype(F) * col(d)
    return np.concatenate([ylo, yhi], axis=1)


def q8_0(b):
    d = f16(b, 0)
    return b[:, 2:34].view(np.int8).astype(F) * col(d)


def q2_k(b):
    scales = b[:, 0:16].astype(np.int64)
    qs = b[:, 16:80].astype(np.int64)
    d, dmin = f16(b, 80), f16(b, 82)
    out = []
    idx = 0
    for h in range(2):
        q = qs[:, 32 * h: 32 * h + 32]
        for shift in (0, 2, 4, 6):
            for run in range(2):
                sc = scales[:, idx]
                idx += 1
                dl = d * (sc & 15).astype(F)
                ml = dmin * (sc >> 4).astype(F)
                v = ((q[:, 16 * run: 16 * run + 16] >> shift) & 3).astype(F)
                out.append(col(dl) * v - col(ml))
    return np.concatenate(out, axis=1)


def scale_min(s, k):
    if k < 4:
        return s[:, k] & 63, s[:, k + 4] & 63
    return ((s[:, k + 4] & 15) | ((s[:, k - 4] >> 6) << 4),
            (s[:, k + 4] >> 4) | ((s[:, k] >> 6) << 4))


def q45_k(b, five):
    d, dmin = f16(b, 0), f16(b, 2)
    s = b[:, 4:16].astype(np.int64)
    qh = b[:, 16:48].astype(np.int64) if five else None
    qs = b[:, 48:176].astype(np.int64) if five else b[:, 16:144].astype(np.int64)
    out = []
    for g in range(4):
        q = qs[:, 32 * g: 32 * g + 32]
        for part in range(2):
            sc, mn = scale_min(s, 2 * g + part)
            v = (q & 15) if part == 0 else (q >> 4)
            if five:
                v = v | (((qh >> (2 * g + part)) & 1) << 4)
            out.append(col(d * sc.astype(F)) * v.astype(F) - col(dmin * mn.astype(F)))
    return np.concatenate(out, axis=1)


def q6_k(b):
    d = f16(b, 208)
    y = np.zeros((b.shape[0], 256), dtype=F)
    for h in range(2):
        ql = b[:, 64 * h: 64 * h + 64].astype(np.int64)
        qh = b[:, 128 + 32 * h: 128 + 32 * h + 32].astype(np.int64)
        sc = b[:, 192 + 8 * h: 200 + 8 * h].view(np.int8).astype(F)
        l = np.arange(32)
        is_ = l // 16
        q1 = ((ql[:, :32] & 15) | ((qh & 3) << 4)) - 32
        q2 = ((ql[:, 32:] & 15) | (((qh >> 2) & 3) << 4)) - 32
        q3 = ((ql[:, :32] >> 4) | (((qh >> 4) & 3) << 4)) - 32
        q4 = ((ql[:, 32:] >> 4) | (((qh >> 6) & 3) << 4)) - 32
        for k, q in enumerate((q1, q2, q3, q4)):
            y[:, 128 * h + 32 * k + l] = (col(d) * sc[:, is_ + 2 * k]) * q.astype(F)
    return y


def ksigns():
    t = np.zeros(128, dtype=np.int64)
    for i in range(128):
        t[i] = i | ((bin(i).count('1') & 1) << 7)
    return t


def grid_bytes(grid, idx, nbytes):
    """magnitudes (…, nbytes) of grid entries idx."""
    e = grid[idx]
    return np.stack([((e >> np.uint64(8 * j)) & np.uint64(255)).astype(np.int64) for j in range(nbytes)], axis=-1)


def signed(db, mags, pattern):
    v = col(db) * mags.astype(F) if db.ndim == 1 else db[..., None] * mags.astype(F)
    neg = ((pattern[..., None] >> np.arange(mags.shape[-1])) & 1) == 1
    return np.where(neg, -v, v)


def iq2_xxs(b, grids):
    d = f16(b, 0)
    ks = ksigns()
    out = []
    for g in range(8):
        a = b[:, 2 + 8 * g: 6 + 8 * g].astype(np.int64)
        w = u32(b, 6 + 8 * g).astype(np.int64)
        db = (d * (F(0.5) + (w >> 28).astype(F))) * F(0.25)
        for l in range(4):
            mags = grid_bytes(grids['iq2xxs_grid'], a[:, l], 8)
            out.append(signed(db, mags, ks[(w >> (7 * l)) & 127]))
    return np.concatenate(out, axis=1)


def iq2_xs(b, grids):
    d = f16(b, 0)
    ks = ksigns()
    sc = b[:, 66:74].astype(np.int64)
    out = []
    for g in range(8):
        db0 = (d * (F(0.5) + (sc[:, g] & 15).astype(F))) * F(0.25)
        db1 = (d * (F(0.5) + (sc[:, g] >> 4).astype(F))) * F(0.25)
        for l in range(4):
            v = u16(b, 2 + 2 * (4 * g + l)).astype(np.int64)
            mags = grid_bytes(grids['iq2xs_grid'], v & 511, 8)
            out.append(signed(db0 if l < 2 else db1, mags, ks[v >> 9]))
    return np.concatenate(out, axis=1)


def iq2_s(b, grids):
    d = f16(b, 0)
    qs = b[:, 2:34].astype(np.int64)
    signs = b[:, 34:66].astype(np.int64)
    qh = b[:, 66:74].astype(np.int64)
    sc = b[:, 74:82].astype(np.int64)
    out = []
    for g in range(8):
        db0 = (d * (F(0.5) + (sc[:, g] & 15).astype(F))) * F(0.25)
        db1 = (d * (F(0.5) + (sc[:, g] >> 4).astype(F))) * F(0.25)
        for l in range(4):
            index = qs[:, 4 * g + l] | ((qh[:, g] << (8 - 2 * l)) & 0x300)
            mags = grid_bytes(grids['iq2s_grid'], index, 8)
            out.append(signed(db0 if l < 2 else db1, mags, signs[:, 4 * g + l]))
    return np.concatenate(out, axis=1)


def iq3_s(b, grids):
    d = f16(b, 0)
    qs = b[:, 2:66].astype(np.int64)
    qh = b[:, 66:74].astype(np.int64)
    signs = b[:, 74:106].astype(np.int64)
    scales = b[:, 106:110].astype(np.int64)
    grid = grids['iq3s_grid']
    out = []
    for t in range(8):
        s = (scales[:, t // 2] & 15) if t % 2 == 0 else (scales[:, t // 2] >> 4)
        db = d * (1 + 2 * s).astype(F)
        h = qh[:, t]
        for l in range(4):
            g1 = grid_bytes(grid, qs[:, 8 * t + 2 * l] | ((h << (8 - 2 * l)) & 256), 4)
            g2 = grid_bytes(grid, qs[:, 8 * t + 2 * l + 1] | ((h << (7 - 2 * l)) & 256), 4)
            p = signs[:, 4 * t + l]
            v1 = g1.astype(F) * col(db)
            v2 = g2.astype(F) * col(db)
            n1 = ((p[:, None] >> np.arange(4)) & 1) == 1
            n2 = ((p[:, None] >> (np.arange(4) + 4)) & 1) == 1
            out.append(np.where(n1, -v1, v1))
            out.append(np.where(n2, -v2, v2))
    return np.concatenate(out, axis=1)


LEVELS = np.array([-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113], dtype=np.int64)


def iq4_nl(b):
    d = f16(b, 0)
    qs = b[:, 2:18].astype(np.int64)
    return np.concatenate([col(d) * LEVELS[qs & 15].astype(F), col(d) * LEVELS[qs >> 4].astype(F)], axis=1)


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
    return fn().astype(F).reshape(-1)


def main():
    grids = read_grids(sys.argv[1])
    folder = sys.argv[2]
    for t in map(int, sys.argv[3:]):
        raw = np.fromfile(f'{folder}/{t}.bin', dtype=np.uint8)
        decode(t, raw, grids).astype('<f4').tofile(f'{folder}/{t}.f32')


if __name__ == '__main__':
    with np.errstate(all='ignore'):
        main()
