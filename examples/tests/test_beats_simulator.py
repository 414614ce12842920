"""A paced multi-beat run of the example simulator split at its stimuli:
every beat gets the terms of that beat evaluated alone on its own axis."""
import sys

import numpy as np
import pytest

from population_example import REPO, bits, simulator  # noqa: F401 (fixture)


import cost_terms  # noqa: E402
from examples.recordings import multi_beat  # noqa: E402
from cost_terms import beats  # noqa: E402

BEATS = 4


@pytest.fixture(scope="module")
def exact_run(simulator):
    """dt 1/128 ms in the upstroke, 0.5 ms after, bcl 1000: every time and
    every re-based time is a double exactly."""
    return multi_beat.simulate(simulator, BEATS)


@pytest.fixture(scope="module")
def rounded_run(simulator):
    """dt 0.01 ms in the upstroke and 0.3 ms after: 3000.01 - 3000 is not 0.01."""
    return multi_beat.simulate(simulator, BEATS, dt_upstroke=0.01, dt_record=0.3)


def test_exact_grid_gives_every_beat_bit_for_bit(exact_run):
    run = exact_run
    frame = beats.terms(run.V, run.t, run.Ca, cycle_length=run.bcl)
    v_only = beats.terms(run.V, run.t, cycle_length=run.bcl)
    assert frame["status"].astype(str).tolist() == ["complete"] * BEATS
    for k, (tau, V, Ca) in enumerate(run.beats):
        alone = cost_terms.evaluate(np.stack((V, Ca)), tau)
        assert (bits(frame.loc[k, cost_terms.TERM_NAMES].to_numpy(dtype=float))
                == bits(alone)).all(), k
        assert (bits(v_only.loc[k, cost_terms.TERM_NAMES[:cost_terms.TERMS_PER_TRACE]].to_numpy(dtype=float))
                == bits(alone[:cost_terms.TERMS_PER_TRACE])).all(), k


def test_rounded_grid_is_within_the_rounding_of_the_rebased_axis(rounded_run):
    run = rounded_run
    frame = beats.terms(run.V, run.t, run.Ca, cycle_length=run.bcl)
    exact = 0
    for k, (tau, V, Ca) in enumerate(run.beats):
        alone = cost_terms.evaluate(np.stack((V, Ca)), tau)
        got = frame.loc[k, cost_terms.TERM_NAMES].to_numpy(dtype=float)
        rebased = (k * run.bcl + tau) - k * run.bcl
        # The split's beat is exactly the beat on the re-based axis ...
        assert (bits(got) == bits(cost_terms.evaluate(np.stack((V, Ca)), rebased))).all()
        # ... which differs from its own axis by rounding only: times by a few
        # ulps of the clock, terms by as little.
        step = np.abs(rebased - tau).max()
        assert step <= 4 * np.spacing(k * run.bcl + run.bcl)
        np.testing.assert_allclose(got, alone, rtol=1e-9, atol=1e-9)
        exact += int((bits(got) == bits(alone)).all())
    assert exact < BEATS  # the rounding is real: some beat differs in some bit


def test_upstroke_windows_measure_the_same_beats(exact_run):
    """Without stimulus times the windows start a margin before each upstroke
    (here one sample before the stimulus) and end as far before the next: the
    trough can then be another sample of the slowly falling diastolic level
    (2e-4 mV apart), which moves the levels and the durations by microseconds."""
    run = exact_run
    paced = beats.terms(run.V, run.t, cycle_length=run.bcl)
    found = beats.terms(run.V, run.t)
    assert len(found) == BEATS
    np.testing.assert_allclose(found["onset"], paced["onset"], rtol=0, atol=1e-12)
    for name in ("V_APD30", "V_APD50", "V_APD90", "V_peak", "V_trough", "V_dVdt_max",
                 "V_area_30"):
        np.testing.assert_allclose(found[name], paced[name], rtol=5e-5, err_msg=name)
