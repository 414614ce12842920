"""Simulated cells of every outcome class, at either parity of the beat count."""

import numpy as np
import pytest

from population_example import simulator  # noqa: F401 (fixture)

import outcome_gallery  # noqa: E402
import simulation  # noqa: E402

ROWS = outcome_gallery.examples()

def test_the_examples_cover_every_class():
    assert {row["outcome"] for row in ROWS} == set(simulation.OUTCOMES)

@pytest.mark.parametrize("row", ROWS, ids=[f"{r['outcome']}: {r['shows']}" for r in ROWS])
def test_each_example_gets_its_class_at_either_parity(simulator, row):
    found = outcome_gallery.simulate(simulator, [row])
    assert found[0][0] == row["outcome"]
    V = found[0][2]
    assert np.isnan(V).all() if row["outcome"] == "solver_failure" else np.isfinite(V).all()
    if not row["beats"].startswith("auto"):
        # One beat more: the same class.
        later = dict(row, beats=str(int(row["beats"]) + 1))
        assert outcome_gallery.simulate(simulator, [later])[0][0] == row["outcome"]

def test_the_gallery_draws_a_panel_per_example(simulator, tmp_path):
    from population_example import png_size

    rows = ROWS[:2]
    outcome_gallery.draw(tmp_path / "g.png", rows, outcome_gallery.simulate(simulator, rows))
    width, height = png_size(tmp_path / "g.png")
    assert width > 0 and height > 0
