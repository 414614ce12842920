"""A .zarr output replaced while runs race for it or a signal comes."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import make_batch
from cost_terms import TERMS_PER_SET
from helpers import child_env

zarr = pytest.importorskip("zarr")


def _evaluate(lib_path, folder, out):
    return subprocess.Popen([sys.executable, "-m", "cost_terms", "evaluate",
                             str(folder / "traces.npy"), "-t", str(folder / "t.npy"),
                             "-o", str(out)], env=child_env(lib_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture
def batch(tmp_path):
    traces, t = make_batch(8, 60, seed=6)
    np.save(tmp_path / "traces.npy", traces)
    np.save(tmp_path / "t.npy", t)
    return tmp_path


def test_runs_racing_for_one_output_all_succeed_and_leave_one_store(batch, lib_path):
    out = batch / "R.zarr"
    runs = [_evaluate(lib_path, batch, out) for _ in range(40)]
    results = [(run.wait(timeout=120), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close()
        run.stderr.close()
    assert [code for code, _ in results] == [0] * len(runs), results
    assert zarr.open_group(str(out), mode="r")["costs"].shape == (8, TERMS_PER_SET)
    assert sorted(os.listdir(batch)) == ["R.zarr", "t.npy", "traces.npy"]


def _costs_rows(out):
    try:
        return zarr.open_group(str(out), mode="r")["costs"].shape[0]
    except Exception:  # noqa: BLE001 - half-swapped or being read as it changes
        return None


def test_a_signal_while_the_old_store_goes_is_reported_truly(batch, lib_path):
    """The new results are in place once the swap is done: a Ctrl-C during
    the removal of a large old store does not claim that nothing was written,
    and whatever of the old store is left, the next run removes."""
    out = batch / "R.zarr"
    old = zarr.open_group(str(out), mode="w")
    old.zeros("costs", shape=(30000, 60), chunks=(1, 60), dtype="f8")[...] = 1.0  # 30,000 files
    run = _evaluate(lib_path, batch, out)
    deadline = time.monotonic() + 60
    while _costs_rows(out) != 8:
        assert run.poll() is None and time.monotonic() < deadline
        time.sleep(0.002)
    run.send_signal(signal.SIGINT)
    _, err = run.communicate(timeout=60)
    if run.returncode == 0:
        pytest.skip("the old store was gone before the signal came")
    assert run.returncode == 130
    assert err == f"cost-terms: interrupted; {out} holds the new results\n"
    assert _costs_rows(out) == 8
    again = _evaluate(lib_path, batch, out)
    assert again.wait(timeout=60) == 0, again.stderr.read()
    again.stdout.close()
    again.stderr.close()
    assert sorted(os.listdir(batch)) == ["R.zarr", "t.npy", "traces.npy"]
