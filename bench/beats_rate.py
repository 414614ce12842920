#!/usr/bin/python3
"""Beats per second of cost_terms.beats on a recording of 10**6 samples.

Usage: /usr/bin/python3 bench/beats_rate.py [--samples 1000000] [--repeats 7]

The recording is V only: action potentials paced every 500 ms, sampled
every 0.25 ms (2,000 samples a beat, 500 beats), with 0.5 mV of noise.  Three
ways take turns in each repetition, so that a burst of load on a shared
machine moves one repetition of each rather than one column:

  paced      beats.terms with --cycle-length: windows at the stimuli (terms of
             the samples as recorded; the EADs of noisy beats counted on the
             denoised copy, as always)
  denoised   the same with --denoise: the terms of the denoised copy too
  upstroke   beats.terms without stimulus times: windows found from upstrokes
  library    one cost_terms.evaluate of the paced windows, already cut: the
             floor that the splitting, the EAD counts and the table add to

The table gives beats per second (min / median / max over the repetitions)
and each way's median time as a multiple of the library's.
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

import cost_terms  # noqa: E402
from cost_terms import beats  # noqa: E402

DT, CYCLE = 0.25, 500.0


def recording(samples, seed=1):
    t = np.arange(samples) * DT
    x = np.mod(t, CYCLE)
    with np.errstate(over="ignore"):
        V = -85.0 + 125.0 / (1 + np.exp(-(x - 1.0) / 0.3)) / (1 + np.exp((x - 200.0) / 15.0))
    V += np.random.default_rng(seed).normal(0.0, 0.5, samples)
    return t, V


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10 ** 6)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    lib = cost_terms.load_library()
    t, V = recording(args.samples)
    windows = beats.split(V, t, cycle_length=CYCLE)
    block = np.stack([b.V for b in windows if b.t.shape == windows[0].t.shape])
    axis = windows[0].t
    count = len(windows)

    ways = {
        "paced": lambda: beats.terms(V, t, cycle_length=CYCLE, library=lib),
        "denoised": lambda: beats.terms(V, t, cycle_length=CYCLE, denoise=True, library=lib),
        "upstroke": lambda: beats.terms(V, t, library=lib),
        "library": lambda: cost_terms.evaluate(V=block, t=axis, library=lib),
    }
    seconds = {name: [] for name in ways}
    for _ in range(args.repeats):
        for name, way in ways.items():
            start = time.perf_counter()
            way()
            seconds[name].append(time.perf_counter() - start)

    print(f"{args.samples} samples, {count} beats of {axis.shape[0]} samples, "
          f"{args.repeats} alternating repetitions")
    floor = statistics.median(seconds["library"])
    print(f"{'way':<10} {'beats/s min':>12} {'median':>10} {'max':>10} {'x library':>10}")
    for name, times in seconds.items():
        rates = sorted(count / s for s in times)
        print(f"{name:<10} {rates[0]:>12.0f} {statistics.median(rates):>10.0f} "
              f"{rates[-1]:>10.0f} {statistics.median(times) / floor:>10.2f}")


if __name__ == "__main__":
    main()
