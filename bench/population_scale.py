#!/usr/bin/python3
"""Sets per second of the population job on 1, 2, 4 and 8 Dask workers,
against the simulator's own threads on one machine; prints Markdown.

Usage: COST_TERMS_LIBRARY=... LR91_POPULATION=... \\
       /usr/bin/python3 bench/population_scale.py [--sets N] [--chunk C] [--beats B]

Each row simulates and evaluates the same sets (seed 1, log-uniform); the
clusters' start-up is left out of the time.  All rows come from one run:
absolute times drift with the machine's load, the ratios much less.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "python"), str(REPO)]  # the package and the study

import cost_terms  # noqa: E402
from examples.population import cluster_run  # noqa: E402
from examples.population import sampling  # noqa: E402
from examples.population import simulation  # noqa: E402

WORKERS = (1, 2, 4, 8)


def _one_machine(params, protocol, simulator, threads):
    with tempfile.TemporaryDirectory() as work:
        start = time.perf_counter()
        simulation.simulate(work, params, protocol, simulator=simulator, threads=threads)
        pop = simulation.load(work)
        R = cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask, workers=threads)
        return time.perf_counter() - start, R


def _cluster(design, protocol, simulator, workers, chunk):
    client, cluster = cluster_run.connect(f"local:{workers}")
    with cluster, client, tempfile.TemporaryDirectory() as work:
        start = time.perf_counter()
        _, R = cluster_run.simulate_and_evaluate(
            client, design, protocol, simulator=simulator, threads=1, chunk=chunk,
            store_path=Path(work) / "population.zarr", keep_traces=False, progress=False)
        return time.perf_counter() - start, R


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sets", type=int, default=4000)
    p.add_argument("--chunk", type=int, default=100)
    p.add_argument("--beats", type=int, default=5)
    args = p.parse_args()
    protocol = simulation.Protocol(beats=args.beats, bcl=1000.0, dt_record=0.5, dt_upstroke=0.01)
    simulator = simulation.find_simulator()
    design = sampling.Design("log-uniform", 1, args.sets)
    params = design.rows()

    print(f"{args.sets} sets x {args.beats} beats, {args.chunk} sets per task, "
          f"{os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable)\n")
    print("| workers | Dask workers: sets/s | vs 1 worker | one machine, as many threads: "
          "sets/s | Dask vs threads |")
    print("|---|---|---|---|---|")
    base = reference = None
    for n in WORKERS:
        seconds_threads, R_threads = _one_machine(params, protocol, simulator, n)
        seconds, R = _cluster(design, protocol, simulator, n, args.chunk)
        reference = R_threads if reference is None else reference
        if R.tobytes() != reference.tobytes() or R_threads.tobytes() != reference.tobytes():
            raise SystemExit(f"{n} workers: the costs differ from the first run")
        rate, rate_threads = args.sets / seconds, args.sets / seconds_threads
        base = base or rate
        print(f"| {n} | {rate:.0f} | {rate / base:.2f} | {rate_threads:.0f} | "
              f"{rate / rate_threads:.2f} |", flush=True)


if __name__ == "__main__":
    main()
