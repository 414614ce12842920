#!/usr/bin/python3
"""One simulated cell of each outcome class, its last beats drawn.

    PYTHONPATH=python /usr/bin/python3 -m examples.population.outcome_gallery [--out FIGURE.png]

Simulates the cells of outcome_examples.csv (what it shows, class, cycle
length, beats or auto:MAX, scalings), each recording the 8 beats its outcome is judged on,
checks that each gets its class, and draws V over those beats, one panel per
class.  Exit status 1 when a cell's class differs.
"""
import argparse
import csv
import sys
import tempfile
from pathlib import Path

import numpy as np

from examples.population import simulation

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE / "outcome_examples.csv"
JUDGED_BEATS = 8


def examples(path=EXAMPLES):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def _protocol(row):
    beats = row["beats"]  # B, or auto:M for until steady, at most M
    auto = beats.startswith("auto:")
    return simulation.Protocol(
        beats=int(beats[len("auto:"):]) if auto else int(beats), until_steady=auto,
        bcl=float(row["bcl"]), dt_record=1.0, dt_upstroke=0.0)


def simulate(simulator, rows):
    """(class found, t, V) of each row, all judged beats recorded."""
    found = []
    for row in rows:
        params = np.array([[float(row[name]) for name in simulation.PARAMETER_NAMES]])
        protocol = _protocol(row)
        recorded = JUDGED_BEATS if protocol.until_steady else min(JUDGED_BEATS, protocol.beats)
        with tempfile.TemporaryDirectory(prefix="lr91-gallery-") as work:
            simulation.simulate(work, params, protocol, simulator=simulator,
                                extra=["--record-beats", str(recorded)])
            pop = simulation.load(work, mmap_mode=None)
        found.append((simulation.OUTCOMES[pop.outcome[0]], pop.t, pop.traces[0, 0]))
    return found


def draw(path, rows, found):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(rows), 1, figsize=(9, 1.6 * len(rows)), sharey=True)
    for ax, row, (name, t, V) in zip(axes, rows, found):
        ax.plot(t / 1000.0, V, lw=0.8, color="C0" if name == "ok" else "C3")
        if not np.isfinite(V).any():
            ax.text(0.5, 0.5, "no trace: the solver gave up", transform=ax.transAxes,
                    ha="center", va="center", fontsize=9)
        ax.set_title(f"{simulation.outcome_label(name)} ({row['shows']}): cycle length "
                     f"{float(row['bcl']):g} ms, beats {row['beats']}", fontsize=9, loc="left")
        ax.set_ylabel("V (mV)", fontsize=8)
        ax.tick_params(labelsize=7)
    axes[-1].set_xlabel("s from the first recorded stimulus", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", type=Path, help="the figure (default: none)")
    p.add_argument("--simulator", type=Path)
    args = p.parse_args(argv)
    rows = examples()
    found = simulate(simulation.find_simulator(args.simulator), rows)
    wrong = [(row["outcome"], name) for row, (name, _, _) in zip(rows, found)
             if name != row["outcome"]]
    for expected, name in wrong:
        print(f"outcome_gallery: the {expected} example came out {name}", file=sys.stderr)
    if args.out:
        draw(args.out, rows, found)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
