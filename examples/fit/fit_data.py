"""What the fit is fitted to: the hidden cell's terms as an objective.

Three kinds of data:
- exact terms of the hidden cell, each scaled by --tolerance times its value;
- noisy recordings of it (--noise): --replicates beats with noise on their
  traces; the target is their mean, weighted by the covariance of that mean
  (terms that move together, such as the 17 APDs, count as what they are
  worth together); the model's terms carry the bias of the same noise;
- targets from a file (--targets): mean and sd, or ranges, per term.
"""
import sys
import warnings
from dataclasses import dataclass

import numpy as np

import cost_terms
from cost_terms.calibration import CorrelatedObjective, Objective, read_targets

from examples.fit.simulator_batch import CONDUCTANCES, SimulatorError
from examples.fit.trace_noise import TraceNoise

# Sample indices move in whole samples, so they carry no gradient; every
# other term varies smoothly with the scalings.
FIT_TERMS = [name for name in cost_terms.TERM_NAMES if not name.endswith("_peak_index")]
NOISE_DOMINATED = 0.1
NOISE_BIASED = 5.0
# Their level, 70 % of V's amplitude, lies on this model's plateau: the first
# noise spike across it decides them, so their noise bias changes faster
# with the scalings than a bias formed at one cell can follow (a fit that
# kept V_area_30 ended 3-7 % off with a residual that looked fine).
PLATEAU_TERMS = ("V_APD30", "V_area_30")
TARGET_DRAW = 0.75          # a drawn target lies within 2**-0.75 .. 2**0.75
# Fixed noise draws the model's bias is averaged over, as many as the
# recorded beats: its error adds replicates / draws of the target's.  (128
# draws, 16/128 of it, left the errors as large and the intervals
# narrower: seeds 1001-1003, z up to 4.5.)


@dataclass
class Data:
    objective: object          # Objective or CorrelatedObjective
    true: np.ndarray           # (6,) scalings of the hidden cell, or None
    term_error: float          # typical relative spread of a target term
    noise: object = None       # TraceNoise whose bias the model's terms get, or None
    bias: np.ndarray = None    # (60,) that bias at the mean of the recorded beats
    description: str = ""
    replicates: np.ndarray = None  # (K, 60) terms of the recorded beats, with noise
    # What the model's terms are compared as: "noisy" (the noiseless terms
    # plus the bias of the data's noise, as the data's noisy beats are) or
    # "noiseless" (the targets estimate the noiseless beat).
    model_terms: str = "noiseless"
    draws_factor: float = 1.0  # the target's error variance and the model bias's, over the first


def _draw_target(batch, seed):
    """A healthy cell drawn with `seed`: (scalings, traces (2, L), t)."""
    rng = np.random.default_rng(seed)
    for _ in range(20):
        scalings = 2.0 ** rng.uniform(-TARGET_DRAW, TARGET_DRAW, len(CONDUCTANCES))
        traces, t, mask = batch.traces(scalings[None])
        if mask[0] != 1:
            return scalings, traces[0], t
    raise SimulatorError(f"seed {seed}: 20 drawn target cells all failed to simulate")


def hidden_cell(batch, target, seed):
    """(scalings, traces, t) of the given or drawn hidden cell; None if it fails."""
    if target is None:
        return _draw_target(batch, seed)
    true = np.array(target, dtype=np.float64)
    traces, t, mask = batch.traces(true[None])
    return (None if mask[0] == 1 else (true, traces[0], t))


def exact(traces, t, true, tolerance):
    reference = cost_terms.evaluate(traces, t)
    objective = Objective.matching(reference, FIT_TERMS, tolerance)
    return Data(objective, true, tolerance,
                description=f"{len(objective.targets)} cost terms, each matched within "
                            f"{100 * tolerance:g} % of its value")


def noisy(traces, t, true, rel, replicates, seed):
    """Targets from `replicates` noisy beats; the model's noise from other draws."""
    data_noise = TraceNoise.relative(traces, rel, 0, [seed, 1])
    beats = data_noise.recordings(traces, replicates, [seed, 2])
    R = cost_terms.evaluate(beats, t)
    finite = np.isfinite(R).all(axis=0)
    spread = np.where(finite, R.std(axis=0), 0.0)
    model_noise = TraceNoise.relative(traces, rel, replicates, [seed, 3])
    # The mean of the beats is the cell with a little noise left: the bias
    # is formed there first, as it could be on a real recording.
    bias = model_noise.bias(beats.mean(axis=0), t)
    with np.errstate(divide="ignore", invalid="ignore"):
        relative = spread / np.abs(R.mean(axis=0))
        biased = np.abs(bias) / spread
    # Left out: a term that does not vary between beats (no spread to weight
    # it by); one that varies by more than NOISE_DOMINATED of its value (it
    # measures the noise more than the cell: Ca's dV/dt max is the steepest
    # noise step); one that noise shifts by more than NOISE_BIASED
    # beat-to-beat spreads (V's trough and upstroke slope); and the terms of
    # PLATEAU_TERMS, whatever their bias here.
    terms = [name for name in FIT_TERMS
             if 0 < relative[cost_terms.TERM_NAMES.index(name)] <= NOISE_DOMINATED
             and biased[cost_terms.TERM_NAMES.index(name)] <= NOISE_BIASED
             and name not in PLATEAU_TERMS]
    of_mean = CorrelatedObjective.from_replicates(R, terms)
    # The model's bias, a mean over as many fixed draws, errs as much again.
    draws_factor = 2.0
    objective = of_mean.scaled(draws_factor)
    typical = np.median(objective.spread / np.abs(objective.mean))
    return Data(objective, true, float(typical), noise=model_noise, bias=bias,
                replicates=R, model_terms="noisy", draws_factor=draws_factor,
                description=f"{len(terms)} cost terms, the mean of {replicates} beats with "
                            f"noise of {100 * rel:g} % of each trace's amplitude on every "
                            "sample, weighted by the covariance of that mean")


def from_file(path):
    # A row without spread is left out with a warning: one line on stderr.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        targets = read_targets(path)
    for warning in caught:
        print(f"scripts/fit: warning: {warning.message}", file=sys.stderr)
    objective = Objective(targets)
    spreads = [t.scale / max(abs(t.low), abs(t.high)) for t in targets
               if np.isfinite(t.low) and np.isfinite(t.high) and max(abs(t.low), abs(t.high))]
    return Data(objective, None, float(np.median(spreads)) if spreads else 0.01,
                description=f"{len(targets)} targets from {path}")
