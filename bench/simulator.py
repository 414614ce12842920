#!/usr/bin/python3
"""Cost per cell-beat of lr91_population, each integrator, and its accuracy.

Usage: /usr/bin/python3 bench/simulator.py [--simulator PATH] [--baseline PATH]
           [--sets 200] [--seed 23] [--threads 1,2,4,8] [--repeats 3]
           [--accuracy-sets 1000] [--accuracy-seed 29]
           [--steady-sets 0] [--update docs/population.md]

Speed: the driver's log-uniform population of --sets sets (seed --seed), 5
beats at 1000 ms, run by each integrator (and by --baseline, another build
of the simulator, e.g. main's, at its own defaults) on each thread count.
The runs take turns within each repetition, so that a burst of load on a
shared machine moves one repetition of each rather than one column.  The
table gives the simulator's own time (simulation.json "seconds", without
start-up and output) as ms per cell-beat and thread, min / median / max over
the repetitions, and each integrator's median as a multiple of CVODE's.

Accuracy: --accuracy-sets sets of another seed, each integrator at its
defaults against a tight CVODE solve (rtol = atol = 1e-10): the sets whose
outcome class differs, and the APD90 error of the sets ok in both.

Steady state (--steady-sets N): N sets of the driver's default population
(seed 1) at --beats auto, once each way, on every core this process may use
(run it under `taskset -c 0,1` for two): beats paced and seconds.  --update
writes that table into the file between the markers
<!-- simulator-bench:steady:begin --> and <!-- simulator-bench:steady:end -->.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(0, str(REPO))  # the study package `examples`
sys.path.insert(0, str(REPO / "bench"))

import cost_terms  # noqa: E402
from examples.population import sampling  # noqa: E402
from machine import cpu_model  # noqa: E402

INTEGRATORS = ("ndf", "cvode")
TIGHT = ["--integrator", "cvode", "--rtol", "1e-10", "--atol", "1e-10"]


def run(simulator, params_csv, out, threads, options):
    subprocess.run([str(simulator), "--params", str(params_csv), "--threads", str(threads),
                    "--out", str(out), "--quiet", *options], check=True)
    info = json.loads((out / "simulation.json").read_text())
    return info, np.load(out / "beats.npy")


def speed(args, tmp):
    params = tmp / "speed.csv"
    sampling.write_params_csv(params, sampling.Design("log-uniform", args.seed, args.sets).rows())
    ways = [(name, args.simulator, ["--integrator", name]) for name in INTEGRATORS]
    if args.baseline:
        ways.append(("baseline", args.baseline, []))
    cost = {(name, n): [] for name, _, _ in ways for n in args.threads}
    again = {}
    for _ in range(args.repeats):
        for n in args.threads:
            for name, simulator, options in ways:
                info, beats = run(simulator, params, tmp / "run", n, options)
                cost[name, n].append(1000.0 * info["seconds"] * info["threads"] / beats.sum())
                again[name] = info.get("recheck", {}).get("sets_rechecked", "-")
    print(f"Speed: {args.sets} sets (seed {args.seed}) x 5 beats at 1000 ms, {args.repeats} "
          f"repetitions, on {cpu_model()}\n")
    print("| integrator | threads | ms per cell-beat and thread (min / median / max) "
          "| median / CVODE's | sets paced again |")
    print("|---|---|---|---|---|")
    for n in args.threads:
        reference = statistics.median(cost["cvode", n])
        for name, _, _ in ways:
            c = cost[name, n]
            print(f"| {name} | {n} | {min(c):.3f} / {statistics.median(c):.3f} / {max(c):.3f} "
                  f"| {statistics.median(c) / reference:.2f} | {again[name]} |")


def terms(out):
    R = cost_terms.evaluate(np.load(out / "traces.npy"), np.load(out / "t.npy"))
    return np.load(out / "outcome.npy"), R[:, cost_terms.TERM_NAMES.index("V_APD90")]


def accuracy(args, tmp):
    params = tmp / "accuracy.csv"
    sampling.write_params_csv(
        params, sampling.Design("log-uniform", args.accuracy_seed, args.accuracy_sets).rows())
    cores = len(os.sched_getaffinity(0))
    run(args.simulator, params, tmp / "tight", cores, TIGHT)
    tight_outcome, tight_apd = terms(tmp / "tight")
    print(f"\nAccuracy: {args.accuracy_sets} sets (seed {args.accuracy_seed}) x 5 beats at "
          f"1000 ms against CVODE at rtol = atol = 1e-10\n")
    print("| integrator | outcomes differing | sets ok in both | APD90 error max (ms) "
          "| 99th percentile (ms) | sets > 0.1 ms |")
    print("|---|---|---|---|---|---|")
    for name in INTEGRATORS:
        run(args.simulator, params, tmp / name, cores, ["--integrator", name])
        outcome, apd = terms(tmp / name)
        ok = (outcome == 0) & (tight_outcome == 0)
        error = np.abs(apd[ok] - tight_apd[ok])
        print(f"| {name} | {int((outcome != tight_outcome).sum())} | {int(ok.sum())} "
              f"| {error.max():.4f} | {np.percentile(error, 99):.4f} | {int((error > 0.1).sum())} |")


STEADY_MARKERS = ("<!-- simulator-bench:steady:begin -->", "<!-- simulator-bench:steady:end -->")


def steady(args, tmp):
    params = tmp / "steady.csv"
    sampling.write_params_csv(params, sampling.Design("log-uniform", 1, args.steady_sets).rows())
    cores = len(os.sched_getaffinity(0))
    ways = [("baseline (CVODE)", args.baseline, [])] if args.baseline else []
    ways += [(name, args.simulator, ["--integrator", name]) for name in INTEGRATORS]
    lines = [f"{args.steady_sets} sets (seed 1) at `--beats auto`, 1000 ms, on {cores} cores "
             f"of {cpu_model()}:", "",
             "| integrator | beats paced | seconds | ms per cell-beat and thread |",
             "|---|---:|---:|---:|"]
    for name, simulator, options in ways:
        info, beats = run(simulator, params, tmp / "steady", cores, ["--beats", "auto", *options])
        lines.append(f"| {name} | {int(beats.sum())} | {info['seconds']:.2f} "
                     f"| {1000.0 * info['seconds'] * info['threads'] / beats.sum():.2f} |")
    table = "\n".join(lines)
    print("\nSteady state: " + table)
    if args.update:
        text = args.update.read_text()
        begin, end = (text.index(m) for m in STEADY_MARKERS)
        args.update.write_text(text[:begin + len(STEADY_MARKERS[0])] + "\n" + table + "\n"
                               + text[end:])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = os.environ.get("LR91_POPULATION",
                             REPO / "build" / "study" / "luo_rudy" / "lr91_population")
    parser.add_argument("--simulator", type=Path, default=Path(default))
    parser.add_argument("--baseline", type=Path)
    parser.add_argument("--sets", type=int, default=200)
    parser.add_argument("--seed", type=int, default=23)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--accuracy-sets", type=int, default=1000)
    parser.add_argument("--accuracy-seed", type=int, default=29)
    parser.add_argument("--steady-sets", type=int, default=0)
    parser.add_argument("--update", type=Path)
    args = parser.parse_args(argv)
    args.threads = [int(n) for n in args.threads.split(",")]
    for path in filter(None, (args.simulator, args.baseline)):
        if not path.is_file():
            print(f"simulator.py: {path}: no such simulator (build the study, or give --simulator)",
                  file=sys.stderr)
            return 2
    if args.update and not all(m in args.update.read_text() for m in STEADY_MARKERS):
        print(f"simulator.py: {args.update}: no {STEADY_MARKERS[0]} ... {STEADY_MARKERS[1]} "
              "block to update", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        if args.sets > 0:
            speed(args, Path(tmp))
        if args.accuracy_sets > 0:
            accuracy(args, Path(tmp))
        if args.steady_sets > 0:
            steady(args, Path(tmp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
