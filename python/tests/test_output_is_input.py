"""No command replaces what it reads: the output is checked against every input,
the same way for every command, before any work."""
import os

import numpy as np
import pytest

from conftest import make_batch
from helpers import run

zarr = pytest.importorskip("zarr")


def _snapshot(folder):
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.fixture
def table(tmp_path):
    traces, t = make_batch(30, 120, seed=3)
    np.save(tmp_path / "traces.npy", traces)
    np.save(tmp_path / "t.npy", t)
    (tmp_path / "sub").mkdir()
    return tmp_path


@pytest.mark.parametrize("output, against", [
    ("costs.csv", "costs.csv"),            # a CSV table written over itself
    ("sub/../costs.csv", "costs.csv"),
    ("link.csv", "costs.csv"),             # through a link
    ("params.csv", "params.csv"),          # the parameters
])
def test_select_refuses_to_replace_its_input(capsys, table, output, against):
    code, _, _ = run(capsys, "evaluate", table / "traces.npy", "-t", table / "t.npy",
                     "-o", table / "costs.csv")
    assert code == 0
    np.savetxt(table / "params.csv", np.arange(60.0).reshape(30, 2), delimiter=",",
               header="a,b", comments="")
    (table / "link.csv").symlink_to(table / "costs.csv")
    before = _snapshot(table)
    code, out, err = run(capsys, "select", table / "costs.csv", "--params", table / "params.csv",
                         "--range", "V_peak", "-inf", "inf", "-o", table / output)
    assert code == 2 and out == "", err
    assert err.startswith("cost-terms: error: ") and err.count("\n") == 1
    assert f"is the input {table / against}" in err
    assert _snapshot(table) == before


def _store_with_inputs_inside(folder):
    """OLD.zarr: an earlier result folder holding inputs of the next run."""
    traces, t = make_batch(12, 80, seed=4)
    old = folder / "OLD.zarr"
    zarr.open_group(str(old), mode="w")
    inner = zarr.open_group(str(old / "inner.zarr"), mode="w")
    inner.array("traces", traces, chunks=(4, 2, 80))
    inner.array("t", t)
    np.save(old / "traces.npy", traces)
    np.save(old / "t.npy", t)
    return old


@pytest.mark.parametrize("inputs", [
    ["OLD.zarr/inner.zarr"],
    ["OLD.zarr/traces.npy", "-t", "OLD.zarr/t.npy"],
    ["traces.npy", "-t", "OLD.zarr/t.npy"],
])
@pytest.mark.parametrize("named", ["OLD.zarr", "old-link.zarr"])
def test_an_output_folder_that_holds_an_input_is_an_input(capsys, tmp_path, inputs, named):
    old = _store_with_inputs_inside(tmp_path)
    np.save(tmp_path / "traces.npy", np.load(old / "traces.npy"))
    (tmp_path / "old-link.zarr").symlink_to(old)
    before = _snapshot(tmp_path)
    argv = [str(tmp_path / a) if a.endswith((".zarr", ".npy")) else a for a in inputs]
    code, _, err = run(capsys, "evaluate", *argv, "-o", tmp_path / named)
    assert code == 2, err
    assert err.count("\n") == 1 and "holds the input" in err
    assert _snapshot(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["OLD.zarr", "old-link.zarr", "traces.npy"]
