#!/usr/bin/python3
"""The population at steady state: the tables of docs/population.md.

    PYTHONPATH=python /usr/bin/python3 -m examples.population.steady_state_tables [--sets 1000] [--seed 1]
        [--cycle-length 1000,400] [--reference-beats 200] [--threads T] [--update docs/population.md]

For each cycle length, simulates the driver's population (log-uniform,
--seed) at 5, 20 and 50 beats, with --beats auto and at --reference-beats,
and prints (or writes between the page's markers) Markdown tables: the
outcome counts at each, and how far each one's V_APD90 lies from the
reference beat's over the sets ok in both.  Then, at 20 beats and 1000 ms,
the solver's tolerances against a tight solve (rtol 1e-8, atol 1e-10) with
the time each costs.
"""
import argparse
import re
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

import cost_terms

from examples.population import options
from examples.population import sampling
from examples.population import simulation

BEATS = (5, 20, 50, options.UNTIL_STEADY)
TOLERANCES = (1e-5, 1e-6, 1e-7)
TIGHT = (1e-8, 1e-10)
MARKER = "<!-- population-tables:{}:{} -->"


def _run(simulator, params, threads, *, beats, bcl=1000.0, rtol=None, atol=None):
    until_steady = beats == options.UNTIL_STEADY
    protocol = simulation.Protocol(
        beats=options.MAX_BEATS_UNTIL_STEADY if until_steady else beats,
        until_steady=until_steady, bcl=bcl, dt_record=0.5, dt_upstroke=0.01, rtol=rtol, atol=atol)
    with tempfile.TemporaryDirectory(prefix="lr91-tables-") as work:
        simulation.simulate(work, params, protocol, simulator=simulator, threads=threads)
        pop = simulation.load(work, mmap_mode=None)
    R = cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask)
    return {"outcome": pop.outcome, "beats": pop.beats, "seconds": pop.info["seconds"],
            "threads": pop.info["threads"], "apd90": R[:, cost_terms.TERM_NAMES.index("V_APD90")]}


def _distance(run, reference):
    both = (run["outcome"] == 0) & (reference["outcome"] == 0)
    d = np.abs(run["apd90"][both] - reference["apd90"][both])
    if d.size == 0:
        return "| - | - | - | - |"
    return (f"| {d.max():.3g} | {np.percentile(d, 99):.3g} | {int((d > 0.1).sum())} "
            f"| {int((d > 1.0).sum())} |")


def steady_tables(simulator, params, threads, bcls, reference_beats):
    """(outcome table, distance table) as Markdown lines."""
    counts = ["| cycle length | outcome | " + " | ".join(
        f"{b} beats" if b != options.UNTIL_STEADY else "auto" for b in BEATS)
        + f" | {reference_beats} beats |", "|---|---|" + "---:|" * (len(BEATS) + 1)]
    distances = ["| cycle length | beats | sets ok in both | max (ms) | 99th percentile (ms) "
                 "| sets > 0.1 ms | sets > 1 ms | beats paced: mean, max |",
                 "|---|---|---:|---:|---:|---:|---:|---|"]
    for bcl in bcls:
        reference = _run(simulator, params, threads, beats=reference_beats, bcl=bcl)
        runs = {b: _run(simulator, params, threads, beats=b, bcl=bcl) for b in BEATS}
        for k, name in enumerate(simulation.OUTCOMES):
            cells = [int((runs[b]["outcome"] == k).sum()) for b in BEATS]
            cells.append(int((reference["outcome"] == k).sum()))
            counts.append(f"| {bcl:g} ms | {simulation.outcome_label(name)} | "
                          + " | ".join(map(str, cells)) + " |")
        for b in BEATS:
            run = runs[b]
            both = int(((run["outcome"] == 0) & (reference["outcome"] == 0)).sum())
            distances.append(f"| {bcl:g} ms | {b} | {both} {_distance(run, reference)} "
                             f"{run['beats'].mean():.1f}, {run['beats'].max()} |")
    return counts, distances


def tolerance_table(simulator, params, threads):
    tight = _run(simulator, params, threads, beats=20, rtol=TIGHT[0], atol=TIGHT[1])
    lines = ["| rtol = atol | sets ok in both | max (ms) | 99th percentile (ms) | sets > 0.1 ms "
             "| sets > 1 ms | outcomes differing | seconds | threads |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for tol in TOLERANCES:
        run = _run(simulator, params, threads, beats=20, rtol=tol, atol=tol)
        both = int(((run["outcome"] == 0) & (tight["outcome"] == 0)).sum())
        default = " (default)" if tol == options.DEFAULT_RTOL else ""
        lines.append(f"| {tol:g}{default} | {both} {_distance(run, tight)} "
                     f"{int((run['outcome'] != tight['outcome']).sum())} | "
                     f"{run['seconds']:.2f} | {run['threads']} |")
    return lines


def replace_block(text, name, lines):
    begin, end = MARKER.format(name, "begin"), MARKER.format(name, "end")
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise ValueError(f"no {begin} ... {end} block")
    return pattern.sub(lambda _: "\n".join([begin, *lines, end]), text)


def block(text, name):
    begin, end = MARKER.format(name, "begin"), MARKER.format(name, "end")
    return text[text.index(begin) + len(begin):text.index(end)].strip("\n").split("\n")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sets", type=int, default=1000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cycle-length", "--bcl", dest="bcl", default="1000,400",
                   help="cycle lengths, ms (--bcl is the same)")
    p.add_argument("--reference-beats", type=int, default=200)
    p.add_argument("--threads", type=int)
    p.add_argument("--simulator", type=Path)
    p.add_argument("--update", type=Path, metavar="PAGE",
                   help="write the tables between the page's markers instead of printing them")
    args = p.parse_args(argv)
    simulator = simulation.find_simulator(args.simulator)
    params = sampling.Design("log-uniform", args.seed, args.sets).rows()
    bcls = [float(b) for b in args.bcl.split(",")]
    counts, distances = steady_tables(simulator, params, args.threads, bcls, args.reference_beats)
    tables = {"outcomes": counts, "steady": distances,
              "tolerance": tolerance_table(simulator, params, args.threads)}
    if args.update:
        text = args.update.read_text()
        for name, lines in tables.items():
            text = replace_block(text, name, lines)
        args.update.write_text(text)
    else:
        for name, lines in tables.items():
            print(f"{name}:\n" + "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
