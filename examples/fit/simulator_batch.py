"""One batch of conductance scalings through lr91_population and all_cost_terms."""
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

import cost_terms

REPO = Path(__file__).resolve().parents[2]
# The population driver's modules know where the simulator is and how it reads
# its sets; the fit uses the same ones.
sys.path.insert(0, str(REPO / "examples" / "population"))

import simulation  # noqa: E402
from sampling import PARAMETERS as CONDUCTANCES, write_params_csv  # noqa: E402,F401


class SimulatorError(RuntimeError):
    """The simulator could not be run or did not finish."""


def find_simulator(path=None):
    """The simulator binary: `path`, $LR91_POPULATION, or the release build."""
    try:
        return simulation.find_simulator(path)
    except FileNotFoundError as exc:
        raise SimulatorError(str(exc)) from None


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
