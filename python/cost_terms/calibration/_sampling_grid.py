"""Comparing on a recording's sampling grid.

A recording sampled every 0.5 ms and a simulation written every 0.01 ms do
not give the same terms for the same cell: a slope between neighbouring
samples, an upstroke a few samples long, the tip of a spike and the levels
that follow from it depend on the step.  Two ways out: evaluate the
population's traces on the recording's grid (`on_grid`), or leave out the
terms whose value depends on the step (`step_dependent_terms`).
"""
import math

import numpy as np

from ..batch import evaluate
from ..data import path as data_path
from ..terms import TERM_NAMES

# A term "depends on the step" when resampling a beat to that step moves it
# by more than this share of its value on the fine grid, at some phase of
# the samples.  At 0.5 ms on the shipped control beat this leaves out the
# upstroke, the peak and the levels below the plateau (V_APD10-55: 0.6-11 %)
# and keeps V_APD60-90 (at most 0.4 %) and the Ca terms (at most 0.04 %).
STEP_TOLERANCE = 0.005
PHASES = 10                 # sampling phases tried within one step
REFERENCE_BEAT = "control_beat.csv"
# Sample counts: they depend on the sampling, whatever the step.
INDEX_TERMS = ("V_peak_index", "Ca_peak_index")


def _checked_step(step, what="step"):
    try:
        step = float(step)
    except (TypeError, ValueError):
        raise ValueError(f"{what}: expected a number of time units, got {step!r}") from None
    if not (math.isfinite(step) and step > 0):
        raise ValueError(f"{what}: expected a positive, finite number, got {step:g}")
    return step


def on_grid(traces, t, step, phase=0.0):
    """The traces as a recorder with sampling step `step` would have seen them.

    Parameters
    ----------
    traces : ndarray (..., L), sampled at the times t
    t : ndarray (L,), increasing
    step : float, the recording's sampling step, in the units of t
    phase : float, the first sample's delay after t[0], 0 <= phase < step

    Returns
    -------
    (traces, t) on the grid t[0] + phase + k * step within [t[0], t[-1]].
    Where `step` is a whole multiple m of a uniform step of t and the phase
    a multiple of that step, the samples are picked (``[..., j::m]``) and
    keep their bits; otherwise they are linearly interpolated (a grid time
    that is a sample time keeps that sample's bits; where the traces are
    sampled more coarsely than `step`, the values between are interpolated).
    """
    traces = np.asarray(traces, dtype=np.float64)
    t = np.asarray(t, dtype=np.float64)
    step = _checked_step(step)
    if t.ndim != 1 or t.shape[0] < 2 or traces.shape[-1] != t.shape[0]:
        raise ValueError(f"t: expected one time per sample ({traces.shape[-1]}), got shape "
                         f"{t.shape}")
    if not (np.diff(t) > 0).all():
        raise ValueError("t: the times must increase")
    if not 0.0 <= phase < step:
        raise ValueError(f"phase: expected 0 <= phase < step ({step:g}), got {phase:g}")
    dt = np.diff(t)
    uniform = np.ptp(dt) <= 1e-9 * dt.mean()
    m, j = round(step / dt.mean()), round(phase / dt.mean())
    if uniform and m >= 1 and math.isclose(m * dt.mean(), step, rel_tol=1e-9) and \
            math.isclose(j * dt.mean(), phase, rel_tol=1e-9, abs_tol=1e-12 * step):
        return traces[..., j::m].copy(), t[j::m].copy()
    times = t[0] + phase + step * np.arange(int((t[-1] - t[0] - phase) / step) + 1)
    flat = traces.reshape(-1, t.shape[0])
    out = np.stack([np.interp(times, t, row) for row in flat])
    return out.reshape(traces.shape[:-1] + (times.shape[0],)), times


def _reference():
    table = np.loadtxt(data_path(REFERENCE_BEAT), delimiter=",", skiprows=1)
    return table[:, 1:].T[None], table[:, 0]


def step_dependent_terms(step, reference=None, tolerance=STEP_TOLERANCE):
    """The terms whose value depends on the sampling step, measured.

    The reference beat (by default the shipped control beat of the example
    simulator, written every 0.01 ms) is evaluated on its own grid and on
    the grid of `step` at PHASES phases; a term depends on the step when
    it moves by more than `tolerance` of its value at some phase.  The peak
    indices count samples and always depend on it.

    Parameters
    ----------
    step : float, the recording's sampling step (ms for the default beat)
    reference : (traces (1, 2, L), t (L,)), optional, a finely sampled beat
        of the model at hand
    tolerance : float, relative

    Returns
    -------
    tuple of str, in the order of TERM_NAMES
    """
    step = _checked_step(step)
    traces, t = _reference() if reference is None else (np.asarray(reference[0], np.float64),
                                                        np.asarray(reference[1], np.float64))
    fine = evaluate(traces, t)
    moved = np.zeros(fine.shape[-1], bool)
    if step > np.diff(t).min() * (1 + 1e-9):
        for phase in step * np.arange(PHASES) / PHASES:
            coarse_traces, coarse_t = on_grid(traces, t, step, phase)
            coarse = evaluate(coarse_traces, coarse_t)
            with np.errstate(invalid="ignore"):
                change = np.abs(coarse - fine) > tolerance * np.abs(fine)
            moved |= (change | (np.isfinite(coarse) != np.isfinite(fine))).reshape(
                -1, fine.shape[-1]).any(axis=0)
    names = TERM_NAMES[:fine.shape[-1]]
    return tuple(name for name, m in zip(names, moved) if m or name in INDEX_TERMS)


def comparable_terms(terms, recorded_step, sampling_step=None):
    """(kept, left out): the terms that compare between a recording sampled
    every `recorded_step` and costs evaluated on traces sampled every
    `sampling_step` (None: unknown, as for a cost table alone).

    On the same grid every term compares; otherwise the step-dependent terms
    of either step are left out.  With no recorded step nothing is left out.
    """
    terms = list(terms)
    if recorded_step is None:
        return terms, []
    recorded_step = _checked_step(recorded_step, "the recording's sampling step")
    if sampling_step is not None:
        sampling_step = _checked_step(sampling_step, "sampling step")
        if math.isclose(sampling_step, recorded_step, rel_tol=1e-9):
            return terms, []
    dependent = set(step_dependent_terms(recorded_step))
    if sampling_step is not None:
        dependent |= set(step_dependent_terms(sampling_step))
    return ([name for name in terms if name not in dependent],
            [name for name in terms if name in dependent])
