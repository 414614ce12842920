"""The example files shipped in the package: what scripts/example-data makes,
readable by every entry point, and named by cost_terms.data."""
import os
import subprocess
import sys

import numpy as np
import pytest

import cost_terms
import cost_terms.data
from conftest import PYTHON_DIR, bits

REPO_DIR = PYTHON_DIR.parent
SIMULATOR = REPO_DIR / "build" / "release" / "examples" / "luo_rudy" / "lr91_population"


def _npz_arrays(path):
    with np.load(path) as archive:
        return {name: archive[name] for name in archive.files}


def test_shipped_files_are_what_the_generator_writes(tmp_path):
    simulator = os.environ.get("LR91_POPULATION", str(SIMULATOR))
    if not os.access(simulator, os.X_OK):
        pytest.skip(f"{simulator}: the example simulator is not built")
    subprocess.run([sys.executable, str(REPO_DIR / "scripts" / "example_data.py"), str(tmp_path)],
                   check=True, capture_output=True, env=dict(os.environ, LR91_POPULATION=simulator))
    # The CSV must match byte for byte; an .npz's zip entries carry their time of writing.
    assert (tmp_path / "control_beat.csv").read_bytes() == cost_terms.data.path(
        "control_beat.csv").read_bytes()
    made = _npz_arrays(tmp_path / "population.npz")
    shipped = _npz_arrays(cost_terms.data.path("population.npz"))
    assert made.keys() == shipped.keys()
    for name, array in made.items():
        assert array.dtype == shipped[name].dtype and array.shape == shipped[name].shape, name
        assert array.tobytes() == shipped[name].tobytes(), name


def test_population_evaluates_with_its_mask_and_control_beat_matches_set_0():
    traces, t, mask = cost_terms.read_batch(cost_terms.data.path("population.npz"))
    R = cost_terms.evaluate(traces, t, mask=mask)
    assert mask.any() and not mask.all()
    assert np.isposinf(R[mask == 1]).all() and np.isfinite(R[mask == 0]).all()
    control, t_control, _ = cost_terms.read_batch(cost_terms.data.path("control_beat.csv"))
    assert control.shape[0] == 1 and t_control[0] == 0.0
    # The population is sampled more coarsely, so its control cell is close, not equal.
    row = cost_terms.evaluate(control[0], t_control)
    apd90 = cost_terms.TERM_NAMES.index("V_APD90")
    assert abs(row[apd90] - R[0, apd90]) < 1.0
    with np.load(cost_terms.data.path("population.npz")) as archive:
        assert (bits(archive["params"][0]) == bits(np.ones(6))).all()


@pytest.mark.parametrize("argv, code, out, err", [
    ([], 0, cost_terms.data.names(), ""),
    (["population.npz"], 0, ["population.npz"], ""),
    (["nothing.npz"], 2, [], "nothing.npz: no such example file; there are control_beat.csv"),
    (["a", "b"], 2, [], "usage:"),
])
def test_module_prints_paths(argv, code, out, err):
    done = subprocess.run([sys.executable, "-m", "cost_terms.data", *argv], cwd=PYTHON_DIR,
                          capture_output=True, text=True)
    assert done.returncode == code
    assert [os.path.basename(line) for line in done.stdout.splitlines()] == out
    assert all(os.path.isfile(line) for line in done.stdout.splitlines())
    assert err in done.stderr and (err or not done.stderr)
