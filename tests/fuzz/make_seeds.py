#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (see fast_path_fuzzer.cpp for the format).

Run from anywhere: /usr/bin/python3 tests/fuzz/make_seeds.py
"""
import math
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)

# Byte codes of fast_path_fuzzer.cpp's value table.
NEG0, POS0, ONE, TWO, THREE, FIVE, TEN, M1, M5, NAN, INF, NINF, HALF, SEVEN, HUNDRED, M80 = range(16)


def action_potential(n):
    v = []
    for i in range(n):
        u = i / n
        up = 1 / (1 + math.exp(-(u - 0.1) / 0.004))
        down = 1 / (1 + math.exp((u - 0.45) / 0.03))
        v.append(-85 + up * down * (105 + 30 * math.exp(-max(u - 0.1, 0) / 0.02)))
    return v


def write(name, flags, payload):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags]) + payload)


def raw(values):
    return b"".join(struct.pack("<d", x) for x in values)


ap = action_potential(300)
write("ap_raw_uniform", 0, raw(ap))
write("ap_raw_far_axis", 2, raw(ap))
write("ap_raw_raw_axis", 6, b"".join(struct.pack("<dd", v, i * 0.2) for i, v in enumerate(ap)))
step_codes = [0, 1, 2, 3, 4, 5, 6, 7] * 40
write("ap_raw_odd_steps", 4, b"".join(struct.pack("<d", v) + bytes([s]) for v, s in zip(ap, step_codes)))

peak = [POS0, POS0, FIVE, HUNDRED, SEVEN, FIVE, THREE, TWO, ONE, POS0, POS0]
write("small_peak", 1, bytes(peak))
write("small_peak_far_axis", 3, bytes(peak))
write("zero_ties", 1, bytes([M5, NEG0, M80, M80, POS0, M80, M80, M80] * 9))
write("flat", 1, bytes([THREE] * 40))
write("nan_first", 1, bytes([NAN] + peak[1:] * 5))
write("nan_inner", 1, bytes(peak[:4] + [NAN] + peak[4:] * 4))
write("nan_last", 1, bytes(peak * 5 + [NAN]))
write("infinities", 1, bytes([M80, INF, TEN, NINF, TEN, M80] * 6))
write("repeated_max", 1, bytes(([M80] * 15 + [TEN]) * 8))
write("one_sample", 1, bytes([SEVEN]))
write("equal_and_backward_steps", 5, b"".join(bytes([v, s]) for v, s in zip(peak * 6, [4, 5, 0, 0, 7] * 14)))
