"""Judgements over consecutive beats: alternans and changes of cycle length."""
import math

import numpy as np

from .measuring import COMPLETE

ALTERNANS_APD = 5.0         # [t]
ALTERNANS_PEAK = 2.0        # [V]
ALTERNANS_BEATS = 4         # at least this many beats alternating in a row
CYCLE_CHANGE_SHARE = 0.05   # a cycle length that differs by more than this share


def alternating_run(x, amount):
    """Longest run of consecutive values whose steps alternate in sign, each
    by more than `amount`: (length in beats, index of its first beat)."""
    best, first = (1 if x.size else 0), 0
    run, start = 1, 0
    steps = np.diff(x)
    for i, d in enumerate(steps):
        big = abs(d) > amount
        if big and (run == 1 or np.sign(d) != np.sign(steps[i - 1])):
            run += 1
        elif big:
            run, start = 2, i
        else:
            run, start = 1, i + 1
        if run > best:
            best, first = run, start
    return best, first


def alternans(frame, apd=ALTERNANS_APD, peak=ALTERNANS_PEAK, beats=ALTERNANS_BEATS):
    """Whether consecutive complete beats alternate in APD90 or in peak.

    A term alternates when at least `beats` consecutive complete beats
    (no other beat between them) step up, down, up ... (or down, up ...),
    each step larger than `apd` (for V_APD90) or `peak` (for V_peak).

    Returns
    -------
    dict
        For each of V_APD90 and V_peak: {"alternans": bool, "beats": length
        of the longest alternating run, "first_beat": where it starts}.
    """
    out = {}
    complete = (frame["status"] == COMPLETE).to_numpy()
    for name, amount in (("V_APD90", apd), ("V_peak", peak)):
        best = (0, None)
        values = frame[name].to_numpy(dtype=np.float64)
        k = 0
        while k < len(frame):  # over the runs of consecutive complete beats
            if not complete[k]:
                k += 1
                continue
            j = k
            while j < len(frame) and complete[j]:
                j += 1
            length, first = alternating_run(values[k:j], amount)
            if length > best[0]:
                best = (length, int(frame["beat"].iloc[k + first]))
            k = j
        out[name] = {"alternans": best[0] >= beats, "beats": best[0], "first_beat": best[1]}
    return out


def cycle_length_changes(frame, share=CYCLE_CHANGE_SHARE):
    """Beats whose cycle length differs from the previous beat's by more than
    `share` of it: a list of (beat, previous cycle length, cycle length)."""
    cl = frame["cycle_length"].to_numpy(dtype=np.float64)
    beats = frame["beat"].to_numpy()
    out = []
    prev = None
    for b, x in zip(beats, cl):
        if math.isnan(x):
            continue
        if prev is not None and abs(x - prev) > share * prev:
            out.append((int(b), float(prev), float(x)))
        prev = x
    return out
