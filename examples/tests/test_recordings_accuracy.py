"""Noisy recordings of the example simulator's beats against the clean ones,
on seeds that no setting of the denoising was chosen on (accuracy.py)."""
import numpy as np
import pytest

from population_example import simulator  # noqa: F401 (fixture)

from examples.recordings import accuracy

SEEDS = range(3000, 3002)


@pytest.fixture(scope="module")
def rows(simulator):
    return accuracy.measure(accuracy.cells(simulator), SEEDS, rates=(50, 10, 2),
                            with_lab=False)


def test_paced_beats_are_all_found_with_their_eads(rows):
    for r in rows:
        if r.mode == "stimulus":
            assert r.found == r.beats and r.statuses_agree >= r.beats - SEEDS.stop + SEEDS.start
        assert r.eads_exact == r.compared, (r.cell, r.noise, r.rate_khz, r.mode)


@pytest.mark.parametrize("cell, term", [("control", "V_APD90"), ("control", "V_APD50"),
                                        ("EAD", "V_APD50")])
def test_denoised_terms_err_less_than_the_raw_samples_over_all_settings(rows, cell, term):
    """Pooled over noise, rate and mode (a single setting of two beats can go
    either way), the denoised copy's errors are the smaller.  Not so for the
    EAD cell's APD90, whose steep late repolarisation the raw samples cross
    well (docs/beats.md, accuracy table)."""
    pooled = {m: np.concatenate([r.errors[m, term] for r in rows if r.cell == cell])
              for m in accuracy.MEASUREMENTS}
    both = np.isfinite(pooled["raw"]) & np.isfinite(pooled["denoised"])
    assert both.sum() > 0.9 * both.size
    assert np.abs(pooled["denoised"][both]).mean() < np.abs(pooled["raw"][both]).mean()
