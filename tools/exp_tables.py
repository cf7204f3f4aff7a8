#!/usr/bin/env python3
"""Prints the two tables of powers of two that src/tensor/simd_exp.cpp holds,
computed with 80-digit decimal arithmetic and rounded once to double.

kExpfTable (32 entries): the bits of the double nearest 2^(i/32), minus
i << 47, so that adding k << 47 for k = 32q + i puts q into the exponent.
kExpTable (128 pairs): the double nearest (2^(i/128) - H) / H, where H is the
double nearest 2^(i/128), then the bits of H minus i << 45.

Usage: exp_tables.py"""
from decimal import Decimal, getcontext
from fractions import Fraction
import struct

getcontext().prec = 80
LN2 = Decimal(2).ln()


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def power(i, n):
    """2^(i/n) as an exact fraction of an 80-digit decimal."""
    return Fraction((Decimal(i) / n * LN2).exp())


def rows(values, per_line):
    for k in range(0, len(values), per_line):
        print("    " + " ".join("0x%016xull," % v for v in values[k:k + per_line]))


expf = []
for i in range(32):
    h = float(power(i, 32))  # float() of a Fraction rounds to nearest
    expf.append((bits(h) - (i << 47)) % 2**64)
print("// kExpfTable")
rows(expf, 3)

exp = []
for i in range(128):
    v = power(i, 128)
    h = float(v)
    tail = float((v - Fraction(h)) / Fraction(h))
    exp += [bits(tail), (bits(h) - (i << 45)) % 2**64]
print("// kExpTable")
rows(exp, 2)
