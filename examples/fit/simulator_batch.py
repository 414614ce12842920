"""One batch of conductance scalings through lr91_population and all_cost_terms."""
import sys
from pathlib import Path

import numpy as np

import cost_terms

REPO = Path(__file__).resolve().parents[2]
# The population driver's modules know where the simulator is and how it reads
# its sets; the fit uses the same ones.
sys.path.insert(0, str(REPO / "examples" / "population"))

import simulation  # noqa: E402
from sampling import PARAMETERS as CONDUCTANCES  # noqa: E402,F401


class SimulatorError(RuntimeError):
    """The simulator could not be run or did not finish."""


class Batch:
    """Simulates sets of scalings with a fixed protocol and returns their cost terms."""

    def __init__(self, simulator, beats, threads=None):
        # A missing binary raises FileNotFoundError, which the command line
        # reports as it does SimulatorError.
        self.simulator = simulation.find_simulator(simulator)
        # The simulator's own recording defaults, with the fit's number of beats.
        self.protocol = simulation.Protocol(beats=beats, bcl=1000.0, dt_record=0.5,
                                            dt_upstroke=0.01)
        self.threads = threads
        self.sets_simulated = 0

    def cost_terms(self, scalings):
        """(R (S, 60), mask (S,) uint8) for scalings of shape (S, 6)."""
        scalings = np.ascontiguousarray(scalings, dtype=np.float64)
        if scalings.ndim != 2 or scalings.shape[1] != len(CONDUCTANCES):
            raise ValueError(f"scalings: expected shape (S, {len(CONDUCTANCES)}), "
                             f"got {scalings.shape}")
        try:
            run = simulation.simulate_in_memory(scalings, self.protocol, simulator=self.simulator,
                                                threads=self.threads, prefix="lr91-fit-")
        except simulation.SimulatorFailed as exc:
            raise SimulatorError(f"{self.simulator}: {exc}") from None
        traces, t, mask = run.traces, run.t, run.mask
        if traces.shape[0] != scalings.shape[0]:
            raise SimulatorError(f"{self.simulator} returned {traces.shape[0]} sets "
                                 f"for {scalings.shape[0]}")
        self.sets_simulated += scalings.shape[0]
        return cost_terms.evaluate(traces, t, mask=mask), mask
