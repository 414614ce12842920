"""Inputs and options that parse but cannot be used: one line naming the
place and the cause, status 2, nothing written, before any work."""
import csv

import numpy as np
import pytest

from conftest import make_batch
from helpers import run, sparse_npy
from cost_terms import TERM_NAMES, TERMS_PER_SET

TRACES, T = make_batch(6, 40, seed=2)


@pytest.fixture
def batch(tmp_path):
    np.save(tmp_path / "traces.npy", TRACES)
    np.save(tmp_path / "t.npy", T)
    np.save(tmp_path / "flat_t.npy", np.full(40, 3.0))
    return tmp_path


@pytest.mark.parametrize("options, fragment", [
    (["-t", "{flat_t}"], "flat_t.npy: all 40 times are 3.0; a time axis must rise"),
    (["--t0", "1e308"], "t.npy: all 40 times are -1e+308 after --t0 1e+308; a time axis"),
    (["--scheduler", "tcp://"], "--scheduler tcp://: no host"),
    (["--scheduler", "tcp://127.0.0.1:notaport"], "port 'notaport' is not a number"),
    (["--scheduler", "tcp://127.0.0.1:70000"], "port 70000 is not"),
    (["--scheduler", "inproc://x"], "inproc://x: the address of a scheduler inside one process"),
    (["--scheduler", "local:100000"], "more workers than the"),
    (["--chunk-size", "1000000000", "{huge}"], "--chunk-size 1000000000: a chunk of "
                                               "10000000 sets of"),
])
def test_bad_options_are_one_line(capsys, batch, options, fragment):
    source = batch / "traces.npy"
    if "{huge}" in options:  # 150 GB that take no disk space
        options.remove("{huge}")
        source = batch / "huge.npy"
        sparse_npy(source, (10**7, 2, 1000))
        np.save(batch / "t.npy", np.arange(1000.0))
    options = [o.format(flat_t=batch / "flat_t.npy") for o in options]
    if "-t" not in options:
        options += ["-t", str(batch / "t.npy")]
    code, out, err = run(capsys, "evaluate", source, "-o", batch / "R.npy", *options)
    assert (code, out) == (2, ""), err
    assert err.count("\n") == 1 and fragment in err, err
    assert not (batch / "R.npy").exists()


def _table(path, rows, header=("set", "mask")):
    R = np.tile(np.arange(float(TERMS_PER_SET)), (len(rows), 1))
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(list(header) + TERM_NAMES)
        for row, costs in zip(rows, R):
            writer.writerow(list(row) + [repr(x) for x in costs])
    return path


@pytest.mark.parametrize("rows, fragment", [
    ([(0, 0), (1, 2)], "line 3: mask value 2 is not 0 or 1"),
    ([(0, 0), (1, "nan")], "line 3: cannot read 'nan' as a mask value 0 or 1"),
    ([(0, 0), (1, 0.5)], "line 3: cannot read '0.5' as a mask value 0 or 1"),
    ([(0, 0), (0, 1)], "line 3: set 0 appears twice (first on line 2)"),
])
def test_select_reads_the_mask_and_set_columns_as_evaluate_reads_them(capsys, tmp_path, rows,
                                                                      fragment):
    table = _table(tmp_path / "costs.csv", rows)
    code, _, err = run(capsys, "select", table, "--range", "V_peak", "-inf", "inf",
                       "-o", tmp_path / "kept.csv")
    assert code == 2 and err.count("\n") == 1, err
    assert f"{table} " in err and fragment in err, err
    assert not (tmp_path / "kept.csv").exists()
    good = _table(tmp_path / "good.csv", [(0, "0"), (2, " 1"), (1, "0 ")])
    assert run(capsys, "select", good, "--range", "V_peak", "-inf", "inf",
               "-o", tmp_path / "kept.csv")[0] == 0
    kept = (tmp_path / "kept.csv").read_text().splitlines()[1:]
    assert [line.split(",")[0] for line in kept] == ["0", "1"]


def test_select_names_npy_parameters_from_the_header_file_beside_them(capsys, tmp_path):
    """As the population's simulator writes them: params.npy and params_header.txt."""
    _table(tmp_path / "costs.csv", [(0, 0), (1, 0)])
    np.save(tmp_path / "params.npy", np.array([[1.0, 2.0], [3.0, 4.0]]))
    (tmp_path / "params_header.txt").write_text("GNa,Gsi\n")
    code, _, err = run(capsys, "select", tmp_path / "costs.csv", "--params",
                       tmp_path / "params.npy", "--range", "V_peak", "-inf", "inf",
                       "-o", tmp_path / "kept.csv")
    assert code == 0, err
    assert (tmp_path / "kept.csv").read_text().startswith("set,GNa,Gsi,mask,V_peak")


def test_a_results_store_without_traces_names_the_option_that_keeps_them(capsys, tmp_path):
    zarr = pytest.importorskip("zarr")
    group = zarr.open_group(str(tmp_path / "population.zarr"), mode="w")
    group.array("costs", np.zeros((3, TERMS_PER_SET)))
    group.array("t", T)
    code, _, err = run(capsys, "evaluate", tmp_path / "population.zarr", "-o", tmp_path / "R.npy")
    assert code == 2 and err.count("\n") == 1
    assert "holds costs but no traces" in err and "--keep-traces" in err


@pytest.mark.parametrize("argv, message", [
    (["--range", "V_peak", "-1", "-o", "kept.csv"], "argument --range: expected 3 arguments"),
    (["--range", "V_peak", "-1"], "argument --range: expected 3 arguments"),
])
def test_select_takes_negative_bounds_but_never_an_option_for_one(capsys, argv, message):
    with pytest.raises(SystemExit) as stop:
        run(capsys, "select", "costs.csv", *argv)
    assert stop.value.code == 2 and message in capsys.readouterr().err
