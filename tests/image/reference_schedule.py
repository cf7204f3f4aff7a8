#!/usr/bin/env python3
"""Independent transcription of the SD1.5 noise schedule, the PNDM
(linear multistep, no Runge-Kutta warm-up) scheduler and the seeded latent
noise, printing every value as the hex bits of an f32.

  reference_schedule.py alpha            1000 lines: the cumulative alphas
  reference_schedule.py timesteps STEPS  one line: the timestep list
  reference_schedule.py pndm STEPS       one line per step: the new sample
  reference_schedule.py noise SEED N     one line: N noise values
  reference_schedule.py euler STEPS      the Euler timesteps, the sigmas, then
                                         one line per step: the new sample

PNDM runs on a 5-value sample starting at SAMPLE0; the model output at step
k is f32(sin(7k + i)) for element i, and each step's result is the next
step's sample.
"""
import math
import struct
import sys

import numpy as np

F = np.float32
M64 = (1 << 64) - 1
SAMPLE0 = [0.5, -1.25, 2.0, 0.0, 3.5]


def bits(v):
    return struct.unpack("<I", struct.pack("<f", float(v)))[0]


def alpha_bar():
    out = []
    p = F(1.0)
    for k in range(1000):
        s = (F(k) / F(999.0)) * F(0.08038975) + F(0.029154759)
        p = p * (F(1.0) - s * s)
        out.append(F(p))
    return out


def timesteps(steps):
    ratio = 1000 // steps
    base = [ratio * i + 1 for i in range(steps)]
    if steps == 1:
        return base, ratio
    rev = base[::-1]
    return [rev[0], rev[1]] + rev[1:], ratio


def pndm(steps):
    ab = alpha_bar()
    ts, ratio = timesteps(steps)
    x = [F(v) for v in SAMPLE0]
    history, stored = [], None
    results = []
    for k, t in enumerate(ts):
        m = [F(math.sin(7 * k + i)) for i in range(len(x))]
        if k == 1:
            a, prev = t + ratio, t
            sample, stored = stored, None
        else:
            a, prev = t, t - ratio
            history = (history + [m])[-4:]
            sample = x
        n = len(history)
        if k == 0:
            e = m
            stored = list(x)
        elif k == 1:
            e = [(m[i] + history[0][i]) * F(0.5) for i in range(len(m))]
        else:
            coeffs = {
                2: [F(1.5), F(-0.5)],
                3: [F(23 / 12), F(-16 / 12), F(5 / 12)],
                4: [F(55 / 24), F(-59 / 24), F(37 / 24), F(-9 / 24)],
            }[n]
            e = []
            for i in range(len(m)):
                r = F(0.0)
                for j, c in enumerate(coeffs):
                    r = history[n - 1 - j][i] * c + r
                e.append(F(r))
        at = ab[a]
        ap = ab[prev] if prev >= 0 else ab[0]
        c = np.sqrt(ap / at)
        d = np.sqrt((F(1.0) - at) * at * ap) + np.sqrt(F(1.0) - ap) * at
        delta = ap - at
        x = [F(sample[i] * c - (e[i] * delta) / d) for i in range(len(e))]
        results.append(x)
    return results


def euler(steps):
    """The Euler (discrete, epsilon) sampler over "leading" timesteps with
    offset 1: sigma_k = sqrt((1 - abar_k) / abar_k), one step moves x along
    the model output by the change of sigma. The same SAMPLE0 and model
    outputs as pndm."""
    ab = alpha_bar()
    table = [F(np.sqrt(F(F(1.0) - a) / a)) for a in ab]
    ratio = 1000 // steps
    ts = [ratio * (steps - 1 - j) + 1 for j in range(steps)]
    sig = [table[min(t, 999)] for t in ts] + [F(0.0)]
    x = [F(v) for v in SAMPLE0]
    results = []
    for k, t in enumerate(ts):
        m = [F(math.sin(7 * k + i)) for i in range(len(x))]
        dt = F(sig[k + 1] - sig[k])
        x = [F(F(mi * dt) + xi) for mi, xi in zip(m, x)]
        results.append(x)
    return ts, sig, results


def pcg32_words(seed):
    s = seed
    words = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        words.append(((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF)
    return words


def splitmix64_from_zero(n):
    z, out = 0, []
    for _ in range(n):
        z = (z + 0x9E3779B97F4A7C15) & M64
        v = z
        v = ((v ^ (v >> 30)) * 0xBF58476D1CE4E5B9) & M64
        v = ((v ^ (v >> 27)) * 0x94D049BB133111EB) & M64
        out.append(v ^ (v >> 31))
    return out


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


class Xoshiro:
    def __init__(self, seed):
        w = pcg32_words(seed)
        self.s = [w[2 * i] | (w[2 * i + 1] << 32) for i in range(4)]
        if not any(self.s):
            self.s = splitmix64_from_zero(4)

    def next(self):
        s = self.s
        result = (rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result


def noise(seed, n):
    rng = Xoshiro(seed)
    out = []
    i = 0
    while i < n:
        x1, x2 = rng.next(), rng.next()
        u1 = (x1 >> 11) * 2.0**-53
        u2 = (x2 >> 11) * 2.0**-53
        r = math.sqrt(-2.0 * math.log(max(1.0 - u1, 2.0**-1022)))
        theta = u2 * 6.283185307179586
        out.append(F(math.cos(theta) * r))
        if i + 1 < n:
            out.append(F(math.sin(theta) * r))
        i += 2
    return out


def main():
    mode = sys.argv[1]
    if mode == "alpha":
        for v in alpha_bar():
            print(f"{bits(v):08x}")
    elif mode == "timesteps":
        print(" ".join(str(t) for t in timesteps(int(sys.argv[2]))[0]))
    elif mode == "pndm":
        for x in pndm(int(sys.argv[2])):
            print(" ".join(f"{bits(v):08x}" for v in x))
    elif mode == "euler":
        ts, sig, results = euler(int(sys.argv[2]))
        print(" ".join(str(t) for t in ts))
        print(" ".join(f"{bits(v):08x}" for v in sig))
        for x in results:
            print(" ".join(f"{bits(v):08x}" for v in x))
    elif mode == "noise":
        print(" ".join(f"{bits(v):08x}" for v in noise(int(sys.argv[2]), int(sys.argv[3]))))


if __name__ == "__main__":
    main()
