#!/usr/bin/env python3
"""Independent reference for the seeded generators, written from the published
algorithm descriptions (ChaCha as in RFC 8439 with a 64-bit block counter and
64-bit nonce, PCG32 XSH-RR, xoshiro256++ by Blackman and Vigna).

Usage: reference_rng.py pcg SEED
       reference_rng.py chacha12 SEED COUNT      (COUNT 32-bit outputs)
       reference_rng.py xoshiro SEED COUNT       (COUNT 64-bit outputs)
       reference_rng.py selftest
Prints decimal numbers separated by blanks.
"""
import sys

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def rotl32(v, n):
    return ((v << n) | (v >> (32 - n))) & M32


def rotr32(v, n):
    n %= 32
    return ((v >> n) | (v << (32 - n))) & M32 if n else v


def rotl64(v, n):
    return ((v << n) | (v >> (64 - n))) & M64


def pcg32_words(seed):
    state = seed & M64
    out = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & M64
        xorshifted = (((state >> 18) ^ state) >> 27) & M32
        out.append(rotr32(xorshifted, state >> 59))
    return out


def quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32; x[d] = rotl32(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32; x[b] = rotl32(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32; x[d] = rotl32(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32; x[b] = rotl32(x[b] ^ x[c], 7)


def block(state, rounds):
    x = list(state)
    for _ in range(rounds // 2):
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13)
        quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15)
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12)
        quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


CONST = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


def chacha_stream(key_words, rounds, count):
    out = []
    counter = 0
    while len(out) < count:
        state = CONST + list(key_words) + [counter & M32, counter >> 32, 0, 0]
        out.extend(block(state, rounds))
        counter += 1
    return out[:count]


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & M64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return state, z ^ (z >> 31)


def xoshiro_stream(s, count):
    s = list(s)
    if not any(s):
        st = 0
        for i in range(4):
            st, s[i] = splitmix64(st)
    out = []
    for _ in range(count):
        out.append((rotl64((s[0] + s[3]) & M64, 23) + s[0]) & M64)
        t = (s[1] << 17) & M64
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t
        s[3] = rotl64(s[3], 45)
    return out


def xoshiro_seed(seed):
    w = pcg32_words(seed)
    return [w[2 * i] | (w[2 * i + 1] << 32) for i in range(4)]


def selftest():
    # RFC 8439 section 2.3.2: ChaCha20 block, key 00..1f, counter 1,
    # nonce 00000009 0000004a 00000000 (32-bit counter layout).
    key = [int.from_bytes(bytes(range(4 * i, 4 * i + 4)), "little") for i in range(8)]
    state = CONST + key + [1, 0x09000000, 0x4A000000, 0]
    want = [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033,
            0x9AAA2204, 0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
            0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]
    assert block(state, 20) == want
    # Published zero-key ChaCha20 keystream starts 76 b8 e0 ad a0 f1 3d 90.
    assert chacha_stream([0] * 8, 20, 2) == [0xADE0B876, 0x903DF1A0]
    # xoshiro256++ from state 1, 2, 3, 4: first output rotl(5, 23) + 1.
    assert xoshiro_stream([1, 2, 3, 4], 1) == [41943041]
    print("ok")


def main():
    cmd = sys.argv[1]
    if cmd == "selftest":
        selftest()
        return
    seed = int(sys.argv[2])
    if cmd == "pcg":
        vals = pcg32_words(seed)
    elif cmd == "chacha12":
        vals = chacha_stream(pcg32_words(seed), 12, int(sys.argv[3]))
    elif cmd == "chacha20zero":
        vals = chacha_stream([0] * 8, 20, int(sys.argv[3]))
    elif cmd == "xoshiro":
        vals = xoshiro_stream(xoshiro_seed(seed), int(sys.argv[3]))
    elif cmd == "xoshiro_state":
        vals = xoshiro_seed(seed)
    else:
        raise SystemExit("unknown command " + cmd)
    print(" ".join(str(v) for v in vals))


if __name__ == "__main__":
    main()
