"""One batch of conductance scalings through lr91_population and all_cost_terms."""
from pathlib import Path

import numpy as np

import cost_terms

REPO = Path(__file__).resolve().parents[2]

from examples.population import simulation
from examples.population.sampling import PARAMETERS as CONDUCTANCES  # noqa: F401


class SimulatorError(RuntimeError):
    """The simulator could not be run or did not finish."""


class Batch:
    """Simulates sets of scalings with a fixed protocol and returns their cost terms.

    offset: None, or (60,) added to every set's terms (the bias that noise
    on the traces gives them, see trace_noise).
    """

    def __init__(self, simulator, beats, threads=None, variant="paper", bcl=1000.0):
        # A missing binary raises FileNotFoundError, which the command line
        # reports as it does SimulatorError.
        self.simulator = simulation.find_simulator(simulator)
        # The simulator's own recording defaults, with the fit's number of beats.
        self.protocol = simulation.Protocol(beats=beats, bcl=bcl, dt_record=0.5,
                                            dt_upstroke=0.01, variant=variant)
        self.threads = threads
        self.offset = None
        self.sets_simulated = 0

    def simulate(self, scalings):
        """The simulator's Population (traces, t, mask, outcome, ...) of scalings (S, 6)."""
        scalings = np.ascontiguousarray(scalings, dtype=np.float64)
        if scalings.ndim != 2 or scalings.shape[1] != len(CONDUCTANCES):
            raise ValueError(f"scalings: expected shape (S, {len(CONDUCTANCES)}), "
                             f"got {scalings.shape}")
        try:
            run = simulation.simulate_in_memory(scalings, self.protocol, simulator=self.simulator,
                                                threads=self.threads, prefix="lr91-fit-")
        except simulation.SimulatorFailed as exc:
            raise SimulatorError(f"{self.simulator}: {exc}") from None
        if run.traces.shape[0] != scalings.shape[0]:
            raise SimulatorError(f"{self.simulator} returned {run.traces.shape[0]} sets "
                                 f"for {scalings.shape[0]}")
        self.sets_simulated += scalings.shape[0]
        return run

    def traces(self, scalings):
        """(traces (S, 2, L), t (L,), mask (S,) uint8) for scalings of shape (S, 6)."""
        run = self.simulate(scalings)
        return run.traces, run.t, run.mask

    def cost_terms(self, scalings):
        """(R (S, TERMS_PER_SET), mask (S,) uint8) for scalings of shape (S, 6)."""
        traces, t, mask = self.traces(scalings)
        R = cost_terms.evaluate(traces, t, mask=mask)
        return (R if self.offset is None else R + self.offset), mask

    def set_offset_at(self, scalings, noise):
        """offset = the bias of `noise` at the cell `scalings` (6,); False if it fails."""
        traces, t, mask = self.traces(np.asarray(scalings, dtype=np.float64)[None])
        if mask[0] == 1:
            return False
        self.offset = noise.bias(traces[0], t)
        return True
