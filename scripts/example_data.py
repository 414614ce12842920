"""Writes the package's example files from runs of lr91_population.

control_beat.csv  the control cell's 5th beat at the simulator's default
                  sampling, in the CSV layout the command line reads:
                  time (ms from the stimulus), V0 (mV), Ca0 (uM), every
                  double written so that it reads back to the same bits.
population.npz    the control cell (set 0) and DRAWN cells whose scalings
                  are drawn log-uniformly in [0.5, 2] with SEED, sampled more
                  coarsely to keep the file small: traces (N, 2, L), t, mask
                  (1 = outcome not ok), outcome, params (N, 6) with their
                  names in param_names.  Some cells do not repolarise, so
                  the mask has work to do.
"""
import math
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

PARAMS = ("GNa", "Gsi", "GK", "GK1", "GKp", "Gb")
DRAWN = 11
SEED = 1
POPULATION_SAMPLING = ("--dt-record", "1", "--dt-upstroke", "0.05")


def population_params():
    # math.exp2 is glibc's, the same bits on every processor; numpy's exp2
    # takes an AVX-512 path where the CPU has one, and the scalings (and so
    # every trace of the file) came out different on such a machine.
    u = np.random.default_rng(SEED).uniform(-1.0, 1.0, (DRAWN, len(PARAMS)))
    draws = np.vectorize(math.exp2, otypes=[float])(u)
    return np.vstack([np.ones(len(PARAMS)), draws])


def simulate(simulator, params, folder, *options):
    folder.mkdir()
    table = folder / "params.csv"
    rows = [",".join(PARAMS)] + [",".join(repr(float(x)) for x in row) for row in params]
    table.write_text("\n".join(rows) + "\n")
    # CVODE, the reference integrator, without rechecks: the files stay as
    # they are when the simulator's default integrator or rechecking change.
    subprocess.run([simulator, "--params", str(table), "--out", str(folder), "--quiet",
                    "--threads", "1", "--integrator", "cvode", "--recheck", "0", *options], check=True)
    return {name: np.load(folder / f"{name}.npy")
            for name in ("traces", "t", "mask", "outcome", "params")}


def main(target):
    simulator = os.environ["LR91_POPULATION"]
    target = Path(target)
    target.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        control = simulate(simulator, np.ones((1, len(PARAMS))), Path(scratch, "control"))
        population = simulate(simulator, population_params(), Path(scratch, "population"),
                              *POPULATION_SAMPLING)
    columns = np.column_stack((control["t"], control["traces"][0].T))
    rows = ["time,V0,Ca0"] + [",".join(map(repr, row)) for row in columns.tolist()]
    (target / "control_beat.csv").write_text("\n".join(rows) + "\n")
    np.savez_compressed(target / "population.npz", param_names=np.array(PARAMS), **population)
    print(f"wrote {target / 'control_beat.csv'} and {target / 'population.npz'}")


if __name__ == "__main__":
    main(sys.argv[1])
