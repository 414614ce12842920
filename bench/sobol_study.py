#!/usr/bin/python3
"""The time of a Sobol study of N x (d + 2) Luo-Rudy 1991 cells on 2 cores.

Usage: /usr/bin/python3 bench/sobol_study.py [--n 256] [--threads 2] [--repeats 5]
                                             [--simulator PATH]

One study is: the Saltelli design of N x 8 sets of six log2 scalings, their
simulation (lr91_population on --threads threads, 5 beats each), the 60
cost terms of every set (cost_terms.evaluate on as many threads), and the
first-order and total indices of five log terms by the Martinez estimator
with 200 bootstrap resamples.  The phases take turns within each
repetition, so a burst of load on a shared machine moves one repetition
rather than one phase; the table gives min, median and max over the
repetitions, and each phase's share of the median study, all from one run.
Run it under `taskset -c 0,1` to hold it to two cores.
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "python"), str(REPO)]  # the package and the study

import cost_terms  # noqa: E402
from cost_terms.analysis import design, indices  # noqa: E402

from examples.fit.population_study import STUDY_TERMS  # noqa: E402
from examples.fit.simulator_batch import CONDUCTANCES, Batch  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=256)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--simulator", type=Path)
    args = p.parse_args(argv)
    batch = Batch(args.simulator, beats=5, threads=args.threads)
    columns = [cost_terms.TERM_NAMES.index(term) for term in STUDY_TERMS]
    phases = {"design": [], "simulate": [], "evaluate": [], "indices": []}
    for rep in range(args.repeats):
        t0 = time.perf_counter()
        X = design([(-0.4, 0.4)] * len(CONDUCTANCES), args.n, seed=rep)
        t1 = time.perf_counter()
        traces, t, mask = batch.traces(2.0 ** X)
        t2 = time.perf_counter()
        R = cost_terms.evaluate(traces, t, mask=mask, workers=args.threads)
        t3 = time.perf_counter()
        indices(X, np.log(np.abs(R[:, columns])), args.n, estimator="martinez",
                bootstrap=200, seed=rep, outputs=STUDY_TERMS)
        t4 = time.perf_counter()
        for name, seconds in zip(phases, (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
            phases[name].append(seconds)
    totals = [sum(run) for run in zip(*phases.values())]
    sets = args.n * (len(CONDUCTANCES) + 2)
    median_total = statistics.median(totals)
    print(f"Sobol study of N = {args.n}: {sets} sets x 5 beats, {args.threads} threads, "
          f"{args.repeats} repetitions")
    print(f"{'phase':<10} {'min s':>8} {'median s':>9} {'max s':>8} {'share':>6}")
    for name, times in list(phases.items()) + [("study", totals)]:
        print(f"{name:<10} {min(times):8.3f} {statistics.median(times):9.3f} "
              f"{max(times):8.3f} {statistics.median(times) / median_total:6.1%}")
    print(f"median: {sets / median_total:.0f} sets per second")
    return 0


if __name__ == "__main__":
    sys.exit(main())
