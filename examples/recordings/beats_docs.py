#!/usr/bin/python3
"""The numbers of docs/beats.md: the accuracy table, the noise table and the worked example.

Usage: PYTHONPATH=python /usr/bin/python3 -m examples.recordings.beats_docs [--write | --check] [--simulator PATH]

All come from the example simulator: the accuracy table from
accuracy.py (noisy beats against the clean ones); the noise table from ten paced beats
of the control cell with Gaussian noise, measured with and without the
filter; the worked example from six synthetic "cells" (V only, noisy, on an
absolute clock) through `cost-terms beats`, `targets` and `select` on a
population.  --write puts them into the page between their markers,
--check fails (status 1) when the page differs from what this run gives;
without either they are printed.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

from cost_terms import beats

from examples.recordings import accuracy, multi_beat

PAGE = REPO / "docs" / "beats.md"
SIMULATOR = REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"
NOISE_MV, STEP_MS = 1.0, 0.1
CUTOFFS_HZ = (1000.0, 3000.0)   # the sampling rate is 10 kHz
CUTOFF_HZ = 3000.0              # the worked example's
CLOCK_MS = 60000.0          # the synthetic cells' recordings start a minute in
CELLS, CELL_BEATS, CELL_SEED = 6, 6, 7
RANGE_TERMS = ("V_APD50", "V_APD70", "V_APD90", "V_decay_20_80")
POPULATION = ("--sets", "300", "--seed", "1")  # drawn by the population driver's sampler


def _sig(x):
    return f"{x:.3g}"


def noise_table(simulator):
    """Markdown: each V term's mean over the beats, and how far noise moves it,
    unfiltered and filtered at each cut-off (mean absolute change over the beats)."""
    run = multi_beat.simulate(simulator, 10, dt_upstroke=0.0, dt_record=STEP_MS)
    noisy = run.V + np.random.default_rng(1).normal(0.0, NOISE_MV, run.V.shape)
    clean = beats.terms(run.V, run.t, cycle_length=run.bcl)
    moved = [beats.terms(noisy, run.t, cycle_length=run.bcl)]
    moved += [beats.terms(noisy, run.t, cycle_length=run.bcl, filter=beats.LowPass(hz))
              for hz in CUTOFFS_HZ]
    heads = " | ".join(f"filtered at {hz:g} Hz" for hz in CUTOFFS_HZ)
    lines = [f"| term | clean (mean of 10 beats) | unfiltered | {heads} |",
             "|---|---:|---:|" + "---:|" * len(CUTOFFS_HZ)]
    for name in beats.V_TERMS:
        c = clean[name].to_numpy(dtype=float)
        cells = [_sig(np.mean(np.abs(m[name].to_numpy(dtype=float) - c))) for m in moved]
        lines.append(f"| `{name}` | {_sig(c.mean())} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def _cli(*argv, cwd=None):
    """Runs the command line as a user does; returns what it printed (in a
    folder `cwd`: on both streams, as a terminal shows them)."""
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    streams = ({"capture_output": True} if cwd is None else
               {"stdout": subprocess.PIPE, "stderr": subprocess.STDOUT})
    r = subprocess.run([sys.executable, "-m", "cost_terms", *map(str, argv)],
                       text=True, env=env, cwd=cwd, **streams)
    if r.returncode:
        raise SystemExit(f"cost-terms {' '.join(map(str, argv))} failed ({r.returncode}): "
                         f"{(r.stderr or r.stdout).strip()}")
    return r.stdout


def worked_example(simulator):
    """Markdown: the cells' beats, the ranges, and the selection's report."""
    rng = np.random.default_rng(CELL_SEED)
    scalings = np.ones((CELLS, len(multi_beat.PARAM_NAMES)))
    for name in ("Gsi", "GK", "GK1"):
        scalings[:, multi_beat.PARAM_NAMES.index(name)] = np.exp(
            rng.uniform(np.log(0.8), np.log(1.25), CELLS))
    cells = multi_beat.simulate_cells(simulator, CELL_BEATS, scalings, dt_upstroke=0.0,
                                      dt_record=STEP_MS)
    noise = np.random.default_rng(CELL_SEED + 1)
    report = []
    with tempfile.TemporaryDirectory(prefix="beats-docs-") as work:
        work = Path(work)
        tables = []
        for k, cell in enumerate(cells):
            path = work / f"cell{k}.csv"
            V = cell.V + noise.normal(0.0, NOISE_MV, cell.V.shape)
            np.savetxt(path, np.column_stack((CLOCK_MS + cell.t, V)), delimiter=",",
                       header="Time(ms),Vm(mV)", comments="", fmt="%.6f")
            said = _cli("beats", path, "--cycle-length", cell.bcl, "--first-stimulus",
                        CLOCK_MS, "--filter", CUTOFF_HZ, "-o", work / f"cell{k}.beats.csv")
            report.append(said.strip().split(";")[0])
            tables.append(work / f"cell{k}.beats.csv")
        _cli("targets", *tables, "--per-cell", "--min-max", "--terms", *RANGE_TERMS,
             "-o", work / "ranges.csv")
        ranges = (work / "ranges.csv").read_text().strip().splitlines()
        pop = work / "population"
        sets = work / "sets.csv"
        subprocess.run([sys.executable, "-m", "examples.population.draw_sets", *POPULATION,
                        "--out", str(sets)], check=True, cwd=REPO,
                       env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
        subprocess.run([str(simulator), "--params", str(sets), "--out", str(pop), "--quiet"],
                       check=True)
        np.savez(work / "population.npz", traces=np.load(pop / "traces.npy"),
                 t=np.load(pop / "t.npy"), mask=np.load(pop / "mask.npy"))
        _cli("evaluate", work / "population.npz", "-o", work / "costs.csv", "--no-progress")
        selected = _cli("select", work / "costs.csv", "--ranges", work / "ranges.csv",
                        "-o", work / "accepted.csv").strip().splitlines()
    rows = ranges[1:]  # after the header
    table = ["| term | low | high |", "|---|---:|---:|"]
    for row in rows:
        term, low, high = row.split(",")[:3]
        table.append(f"| `{term}` | {_sig(float(low))} | {_sig(float(high))} |")
    return "\n".join(["```text", *report, "```", "", *table, "", "```text",
                      *[line for line in selected if not line.startswith("wrote ")], "```"])


def thirty_seconds(simulator):
    """Markdown: what the page's first three commands print, on the population
    that scripts/demo makes with its defaults."""
    from cost_terms.beats import SAMPLE_RECORDING
    with tempfile.TemporaryDirectory(prefix="beats-docs-") as work:
        work = Path(work)
        subprocess.run([sys.executable, "-m", "examples.population.run_population",
                        "--no-figure", "--simulator", str(simulator), "--out",
                        str(work / "out")], check=True, cwd=REPO, capture_output=True,
                       env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
        costs = work / "out" / "population_costs.csv"
        said = [_cli("beats", SAMPLE_RECORDING, "--cycle-length", 1000, "--first-stimulus",
                     5000, "-o", work / "beats.csv", cwd=work),
                _cli("targets", "beats.csv", "--mean-sd", 2, "-o", "ranges.csv", cwd=work),
                _cli("select", costs, "--ranges", "ranges.csv", "-o", "accepted.csv",
                     cwd=work)]
    text = "".join(said).replace(str(costs), "population_costs.csv")
    text = text.replace(str(work / "beats.csv"), "beats.csv")
    return "\n".join(["```text", *text.strip().splitlines(), "```"])


def accuracy_table(simulator):
    """Markdown: the errors of examples/recordings/accuracy.py, on its seeds."""
    seeds = range(accuracy.FIRST_SEED, accuracy.FIRST_SEED + accuracy.DOC_SEEDS)
    return accuracy.table(accuracy.measure(accuracy.cells(simulator), seeds))


BLOCKS = {"thirty-seconds": thirty_seconds, "noise-table": noise_table, "worked-example": worked_example,
          "accuracy-table": accuracy_table}


def _marked(name):
    return (f"<!-- beats:{name}:begin -->", f"<!-- beats:{name}:end -->")


def render(page_text, simulator):
    for name, make in BLOCKS.items():
        begin, end = _marked(name)
        pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.DOTALL)
        if not pattern.search(page_text):
            raise SystemExit(f"{PAGE}: no {begin} ... {end} block")
        block = f"{begin}\n{make(simulator)}\n{end}"
        page_text = pattern.sub(lambda m: block, page_text)
    return page_text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    parser.add_argument("--simulator", default=str(SIMULATOR))
    args = parser.parse_args()
    if not (args.write or args.check):
        for make in BLOCKS.values():
            print(make(args.simulator), end="\n\n")
        return 0
    old = PAGE.read_text()
    new = render(old, args.simulator)
    if args.write:
        PAGE.write_text(new)
        return 0
    if new != old:
        print(f"{PAGE}: its generated blocks differ from this run; run "
              f"-m examples.recordings.beats_docs --write", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
