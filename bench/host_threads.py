#!/usr/bin/python3
"""cost_terms.evaluate on W threads against one read of the same block on W threads.

Usage: /usr/bin/python3 bench/host_threads.py [--sets 4096] [--length 5000]
                                              [--workers 8] [--repeats 21] [--json FILE]

The batch is action potentials and calcium transients with per-set timing
and amplitude (4,096 x 2 x 5,000 float64 is 330 MB, far beyond the caches).
The read pass gives each of W threads a disjoint contiguous range of the
block and sums it with np.add.reduce, which releases the GIL and reads every
sample once: the time the machine needs just to read the block.  The read
pass and evaluate take turns, so that a burst of load on a shared machine
moves one repetition of each rather than one column; times are medians of
--repeats turns, all from one run, and each ratio is formed turn by turn and
printed as its median with the min-max range.  The same is done on one thread for
context, and the table also shows how the read pass scales with threads.
"""
import _thread
import argparse
import json
import os
import queue
import statistics
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))

import cost_terms  # noqa: E402


def synthetic_batch(sets, length, seed=1):
    """(traces (sets, 2, length), t) on a 1000 ms axis: V with rest, fast
    upstroke, spike, plateau, repolarisation and a small after-hyperpolarisation;
    Ca with a baseline, a rise and a slower decay.  Built in blocks of sets so
    that the temporaries stay small."""
    rng = np.random.default_rng(seed)
    t = np.arange(length) * (1000.0 / length)
    span = t[-1] - t[0] + 1e-9
    traces = np.empty((sets, 2, length))
    traces.fill(0.0)  # fault the pages in order, before any temporary takes some
    for a in range(0, sets, 256):
        n = min(256, sets - a)

        def draw(lo, hi):
            return rng.uniform(lo, hi, (n, 1))

        rest, peak, plateau = draw(-90, -75), draw(20, 55), draw(-5, 25)
        u = t - span * draw(0.01, 0.3)
        duration = span * draw(0.15, 0.6)
        tau_up = span * draw(0.0005, 0.005)
        tau_spike = duration * draw(0.02, 0.1)
        tau_rep = duration * draw(0.03, 0.12)
        ahp = draw(0, 4)
        with np.errstate(over="ignore"):
            up = 1 / (1 + np.exp(-u / tau_up))
            down = 1 / (1 + np.exp((u - duration) / tau_rep))
        spike = (peak - plateau) * np.exp(-np.clip(u, 0, None) / tau_spike)
        dip = ahp * np.exp(-((u - duration - 3 * tau_rep) / (4 * tau_rep)) ** 2)
        noise = draw(0, 0.3) * (rng.integers(0, 3, (n, 1)) == 0)
        traces[a:a + n, 0] = (rest + up * down * (plateau - rest + spike) - dip
                              + noise * rng.uniform(-1, 1, (n, length)))

        base, amplitude = draw(1e-5, 1.5e-4), draw(2e-4, 1.2e-3)
        u = np.clip(t - span * draw(0.01, 0.3), 0, None)
        tau_rise, tau_decay = span * draw(0.005, 0.05), span * draw(0.05, 0.3)
        traces[a:a + n, 1] = base + amplitude * -np.expm1(-u / tau_rise) * np.exp(-u / tau_decay)
    return traces, t


class ReadPass:
    """W threads, each summing its own contiguous range of the block once.

    The threads are started afresh for every pass, with _thread, which
    does not wait for each one to run before starting the next: on this
    kind of machine (virtual CPUs that sleep when idle) waking threads
    parked on a barrier took longer than starting new ones, and
    threading.Thread.start longer still, either of which would have made
    the floor look slower than it is."""

    def __init__(self, block, workers):
        flat = block.reshape(-1)
        edges = np.linspace(0, block.shape[0], workers + 1).round().astype(int)
        per_set = flat.size // max(1, block.shape[0])
        self.ranges = [flat[a * per_set:b * per_set] for a, b in zip(edges[:-1], edges[1:])]
        self.sums = np.zeros(workers)
        self.outs = [self.sums[k:k + 1].reshape(()) for k in range(workers)]

    def run(self):
        done = queue.SimpleQueue()

        def read(k):
            try:
                np.add.reduce(self.ranges[k], out=self.outs[k])
            finally:
                done.put(k)

        for k in range(len(self.ranges)):
            _thread.start_new_thread(read, (k,))
        for _ in self.ranges:
            done.get()
        return float(self.sums.sum())


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=int, default=4096)
    p.add_argument("--length", type=int, default=5000)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--repeats", type=int, default=21)
    p.add_argument("--json", type=Path, help="also write the figures here")
    args = p.parse_args()
    W = args.workers

    traces, t = synthetic_batch(args.sets, args.length)
    expected = float(np.add.reduce(traces.reshape(-1)))
    reads = {w: ReadPass(traces, w) for w in sorted({1, W})}
    for w, reader in reads.items():
        # Every sample was read: the threads' sums add up to the whole block's.
        assert np.isclose(reader.run(), expected, rtol=1e-9), w
    first = cost_terms.evaluate(traces, t, workers=W)
    assert np.array_equal(first.view(np.uint64),
                          cost_terms.evaluate(traces, t, workers=1).view(np.uint64))

    times = {(kind, w): [] for w in reads for kind in ("read", "evaluate")}
    for _ in range(args.repeats):
        for w, reader in reads.items():
            times["read", w].append(timed(reader.run))
            times["evaluate", w].append(
                timed(lambda: cost_terms.evaluate(traces, t, workers=w)))

    figures = {
        "command": " ".join(["bench/host_threads.py"] + sys.argv[1:]),
        "sets": args.sets, "length": args.length, "megabytes": traces.nbytes / 1e6,
        "repeats": args.repeats, "cpus": os.cpu_count(),
        "rows": [{"workers": w,
                  "read_ms": statistics.median(times["read", w]) * 1e3,
                  "evaluate_ms": statistics.median(times["evaluate", w]) * 1e3,
                  "over_read": spread([e / r for e, r in zip(times["evaluate", w],
                                                             times["read", w])])}
                 for w in reads],
    }
    print(table(figures))
    med = {key: statistics.median(v) for key, v in times.items()}
    # The floor is only a floor if it is not itself the slow part.
    if med["read", 1] > med["evaluate", 1]:
        print("\nwarning: on one thread the read pass is slower than evaluate")
    if W != 1:
        print(f"\nread pass on {W} threads is {med['read', 1] / med['read', W]:.1f}x "
              "faster than on 1")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1) + "\n")


def spread(values):
    return [min(values), statistics.median(values), max(values)]


def table(f):
    gb = f["megabytes"] / 1e3
    lines = [f"{f['sets']:,} sets × 2 × {f['length']:,} samples ({f['megabytes']:.0f} MB), "
             f"{f['cpus']} CPUs; medians of {f['repeats']} alternating turns, the ratio "
             "formed turn by turn: median (min–max).", "",
             "| workers | read pass ms | read GB/s | evaluate ms | evaluate / read pass |",
             "|---|---|---|---|---|"]
    for r in f["rows"]:
        lo, mid, hi = r["over_read"]
        lines.append(f"| {r['workers']} | {r['read_ms']:.1f} | {gb / (r['read_ms'] / 1e3):.1f} "
                     f"| {r['evaluate_ms']:.1f} | {mid:.2f} ({lo:.2f}–{hi:.2f}) |")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
