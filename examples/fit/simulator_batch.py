"""One batch of conductance scalings through lr91_population and all_cost_terms."""
import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np

import cost_terms

REPO = Path(__file__).resolve().parents[2]
CONDUCTANCES = ("GNa", "Gsi", "GK", "GK1", "GKp", "Gb")
SIMULATOR_ENV = "LR91_POPULATION"
DEFAULT_SIMULATOR = REPO / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"


class SimulatorError(RuntimeError):
    """The simulator could not be run or did not finish."""


def find_simulator(path=None):
    """The simulator binary: `path`, $LR91_POPULATION, or the release build."""
    candidate = Path(path or os.environ.get(SIMULATOR_ENV) or DEFAULT_SIMULATOR)
    if not (candidate.is_file() and os.access(candidate, os.X_OK)):
        raise SimulatorError(f"{candidate}: simulator not found; build it "
                             "(scripts/fit does) or pass --simulator")
    return candidate


def write_params_csv(path, scalings):
    """Header of conductance names, then one row per set with 17 significant
    digits, so that the simulator reads back the very doubles given here."""
    lines = [",".join(CONDUCTANCES)]
    lines += [",".join(f"{s:.17g}" for s in row) for row in scalings.tolist()]
    Path(path).write_text("\n".join(lines) + "\n")


class Batch:
    """Simulates sets of scalings with a fixed protocol and returns their cost terms."""

    def __init__(self, simulator, beats, threads=None):
        self.simulator = find_simulator(simulator)
        self.beats = beats
        self.threads = threads
        self.sets_simulated = 0

    def cost_terms(self, scalings):
        """(R (S, 60), mask (S,) uint8) for scalings of shape (S, 6)."""
        scalings = np.ascontiguousarray(scalings, dtype=np.float64)
        if scalings.ndim != 2 or scalings.shape[1] != len(CONDUCTANCES):
            raise ValueError(f"scalings: expected shape (S, {len(CONDUCTANCES)}), "
                             f"got {scalings.shape}")
        with tempfile.TemporaryDirectory(prefix="lr91-fit-") as folder:
            folder = Path(folder)
            write_params_csv(folder / "params.csv", scalings)
            cmd = [str(self.simulator), "--params", str(folder / "params.csv"),
                   "--out", str(folder / "run"), "--beats", str(self.beats), "--quiet"]
            if self.threads:
                cmd += ["--threads", str(self.threads)]
            done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True)
            if done.returncode != 0:
                last = (done.stderr.strip().splitlines() or ["no message"])[-1]
                raise SimulatorError(f"{self.simulator} exited with status "
                                     f"{done.returncode}: {last}")
            traces = np.load(folder / "run" / "traces.npy")
            t = np.load(folder / "run" / "t.npy")
            mask = np.load(folder / "run" / "mask.npy")
        if traces.shape[0] != scalings.shape[0]:
            raise SimulatorError(f"{self.simulator} returned {traces.shape[0]} sets "
                                 f"for {scalings.shape[0]}")
        self.sets_simulated += scalings.shape[0]
        return cost_terms.evaluate(traces, t, mask=mask), mask
