#!/usr/bin/python3
"""Writes the package's sample recording, python/cost_terms/data/paced_cell.csv:
four beats of the example simulator's control cell paced every 1000 ms from
5 s, sampled every 0.5 ms, V (mV) and Ca (uM), after 20 ms of the resting
cell; V with 0.5 mV of Gaussian noise (seed 3), as a lab export gives them.

Usage: PYTHONPATH=python /usr/bin/python3 -m examples.recordings.make_sample [--simulator PATH]
"""
import argparse
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

from examples.recordings import multi_beat

OUT = REPO / "python" / "cost_terms" / "data" / "paced_cell.csv"
CLOCK_MS = 5000.0
REST_MS = 20.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--simulator", default=str(
        REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"))
    args = parser.parse_args()
    step = 0.5
    run = multi_beat.simulate(args.simulator, 4, dt_upstroke=0.0, dt_record=step)
    before = np.arange(-REST_MS / step, 0) * step
    t = np.concatenate((before, run.t))
    V = np.concatenate((np.full(before.shape, run.V[0]), run.V))
    Ca = np.concatenate((np.full(before.shape, run.Ca[0]), run.Ca))
    V = V + np.random.default_rng(3).normal(0.0, 0.5, V.shape)
    OUT.parent.mkdir(exist_ok=True)
    with open(OUT, "w") as f:
        f.write("# four paced beats of the Luo-Rudy 1991 control cell (example simulator),\n"
                "# stimulus every 1000 ms from 5000 ms; V with 0.5 mV of noise\n")
        f.write("Time(ms),Vm(mV),Cai(uM)\n")
        for a, v, ca in zip((CLOCK_MS + t).tolist(), V.tolist(), Ca.tolist()):
            f.write(f"{a:.1f},{v:.3f},{ca:.5f}\n")


if __name__ == "__main__":
    main()
