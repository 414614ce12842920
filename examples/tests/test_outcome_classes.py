"""Simulated cells of every outcome class, at either parity of the beat count."""

import numpy as np
import pytest

from population_example import simulator  # noqa: F401 (fixture)

from examples.population import outcome_gallery  # noqa: E402
from examples.population import simulation  # noqa: E402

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


def test_the_simulators_eads_are_those_of_the_recordings_rule(simulator, tmp_path):
    # One definition: the beats the simulator judges irregular for an EAD are
    # the beats cost_terms.beats.count_eads finds EADs in, at the study's amount.
    import json
    import subprocess

    from cost_terms import beats

    ead_row = next(r for r in ROWS if r["shows"] == "early afterdepolarisations")
    sets = tmp_path / "sets.csv"
    names = simulation.PARAMETER_NAMES
    sets.write_text(",".join(names) + "\n" + ",".join(ead_row[n] for n in names) + "\n"
                    + ",".join(["1"] * 6) + "\n")
    out = tmp_path / "out"
    subprocess.run([str(simulator), "--params", str(sets), "--beats", "12", "--record-beats", "8",
                    "--out", str(out), "--quiet"], check=True)
    info = json.loads((out / "simulation.json").read_text())
    rise = info["outcome_rule"]["ead_rise_mV"]
    traces, t = np.load(out / "traces.npy"), np.load(out / "t.npy")
    length = t.size // 8
    counts = [[beats.count_eads(traces[n, 0, b * length:(b + 1) * length], t[:length], rise)
               for b in range(8)] for n in range(2)]
    assert np.load(out / "outcome.npy").tolist() == [simulation.OUTCOME_CODES["irregular"], 0]
    assert any(counts[0]) and not any(counts[1])
    assert beats.count_eads(traces[1, 0, :length], t[:length]) == 0  # the control cell
