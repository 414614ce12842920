#!/usr/bin/python3
"""The ORd tables of docs/population.md.

    PYTHONPATH=python /usr/bin/python3 -m examples.population.ord_tables [--threads T]
        [--update docs/population.md | --check docs/population.md]

Simulates ORd (lr91_population --model ord) from the stored paced states at
1000 ms, five beats: the control cell of each cell type, then the
protocols' drug block of 50 % IKr (IC50 1, h 1, at D = 1) on a small
endocardial population (log-uniform [0.5, 2] in all nine scalings, seed 3),
and prints the Markdown tables, writes them between the page's markers
(--update), or checks that the page shows them (--check: exit 1 and one
line naming the table when it does not).
"""
import argparse
import contextlib
import csv
import io
import re
import sys
import tempfile
from pathlib import Path

import numpy as np

SETS = 12
SEED = 3
BEATS = 5
VARIANT_AT = "-cl1000"
MARKER = "<!-- ord-tables:{}:{} -->"
CELL_TYPES = (("endo", "endocardial"), ("epi", "epicardial"), ("mid", "M cell"))
TYPE_TERMS = (("V_APD90", "ms", 1), ("V_APD50", "ms", 1), ("V_peak", "mV", 1),
              ("V_trough", "mV", 2), ("Ca_peak", "µM", 3), ("Ca_trough", "µM", 4))


def cell_type_table(simulator, threads):
    import cost_terms
    from examples.population import models, simulation

    names = models.MODELS["ord"].parameters
    header = ["cell type", "outcome", *(f"{t} ({u})" for t, u, _ in TYPE_TERMS)]
    lines = ["| " + " | ".join(header) + " |",
             "|---|---|" + "---:|" * len(TYPE_TERMS)]
    for variant, label in CELL_TYPES:
        protocol = simulation.Protocol(beats=BEATS, bcl=1000.0, dt_record=0.5, dt_upstroke=0.01,
                                       variant=variant + VARIANT_AT, model="ord")
        pop = simulation.simulate_in_memory(np.ones((1, len(names))), protocol,
                                            simulator=simulator, threads=threads,
                                            prefix="ord-tables-")
        R = cost_terms.evaluate(pop.traces, pop.t, mask=pop.mask)
        cells = [f"{R[0, cost_terms.TERM_NAMES.index(t)]:.{d}f}" for t, _, d in TYPE_TERMS]
        outcome = simulation.outcome_label(simulation.OUTCOMES[int(pop.outcome[0])])
        lines.append(f"| {label} | {outcome} | " + " | ".join(cells) + " |")
    return lines


def block_table(simulator, threads):
    from examples.population import protocols, simulation

    with tempfile.TemporaryDirectory(prefix="ord-tables-") as work:
        drug = Path(work) / "ikr.csv"
        drug.write_text("current,IC50,h\nIKr,1,1\n")
        args = ["block", "--model", "ord", "--variant", "endo" + VARIANT_AT,
                "--sets", str(SETS), "--seed", str(SEED), "--beats", str(BEATS),
                "--drug", str(drug), "--concentration", "0,1", "--out", str(Path(work) / "out"),
                "--simulator", str(simulator)]
        if threads:
            args += ["--threads", str(threads)]
        with contextlib.redirect_stdout(io.StringIO()):  # its summary lines: the table has them
            status = protocols.main(args)
        if status != 0:
            raise SystemExit("ord_tables: the block protocol failed")
        with open(Path(work) / "out" / "block.csv", newline="") as f:
            rows = list(csv.DictReader(f))
    by = {(int(r["set"]), float(r["concentration"])): r for r in rows}
    lines = ["| set | outcome | APD90 control (ms) | APD90 at 50 % IKr (ms) | change (ms) | change (%) |",
             "|---:|---|---:|---:|---:|---:|"]
    changes = []
    for n in range(SETS):
        control, blocked = by[n, 0.0], by[n, 1.0]
        outcomes = [simulation.outcome_label(simulation.OUTCOMES[int(r["outcome"])])
                    for r in (control, blocked)]
        label = outcomes[0] if outcomes[0] == outcomes[1] else " / ".join(outcomes)
        if outcomes == ["ok", "ok"]:
            a, b = float(control["V_APD90"]), float(blocked["V_APD90"])
            changes.append((b - a) / a * 100.0)
            lines.append(f"| {n} | {label} | {a:.1f} | {b:.1f} | {b - a:.1f} | {changes[-1]:.1f} |")
        else:
            lines.append(f"| {n} | {label} | | | | |")
    summary = (f"{len(changes)} of {SETS} sets ok with and without block; APD90 prolonged by "
               f"{min(changes):.1f} to {max(changes):.1f} %, median {np.median(changes):.1f} %"
               if changes else f"none of {SETS} sets ok with and without block")
    return lines + ["", summary]


def tables(simulator, threads):
    return {"types": cell_type_table(simulator, threads),
            "ikr-block": block_table(simulator, threads)}


def replace_block(text, name, lines):
    begin, end = MARKER.format(name, "begin"), MARKER.format(name, "end")
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise ValueError(f"no {begin} ... {end} block")
    return pattern.sub(lambda _: "\n".join([begin, *lines, end]), text)


def block(text, name):
    begin, end = MARKER.format(name, "begin"), MARKER.format(name, "end")
    if begin not in text or end not in text:
        return None
    return text[text.index(begin) + len(begin):text.index(end)].strip("\n").split("\n")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threads", type=int)
    p.add_argument("--simulator", type=Path)
    where = p.add_mutually_exclusive_group()
    where.add_argument("--update", type=Path, metavar="PAGE",
                       help="write the tables between the page's markers")
    where.add_argument("--check", type=Path, metavar="PAGE",
                       help="exit 1 when the page does not show the tables")
    args = p.parse_args(argv)
    from examples.population import simulation

    fresh = tables(simulation.find_simulator(args.simulator), args.threads)
    if args.update:
        text = args.update.read_text()
        for name, lines in fresh.items():
            text = replace_block(text, name, lines)
        args.update.write_text(text)
    elif args.check:
        text = args.check.read_text()
        for name, lines in fresh.items():
            if block(text, name) != lines:
                sys.stderr.write(f"ord_tables: {args.check}: the {name} table is not what "
                                 "this script computes; rewrite it with --update\n")
                return 1
    else:
        for name, lines in fresh.items():
            print(f"{name}:\n" + "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
