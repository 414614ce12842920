"""V-only input: the V terms of each set, in every input format and from Python."""
import numpy as np
import pandas as pd
import pytest

import cost_terms
from conftest import bits, make_batch
from helpers import run

K = cost_terms.TERMS_PER_TRACE
V_NAMES = cost_terms.TERM_NAMES[:K]


@pytest.mark.parametrize("count", [1, 6, 7])
def test_evaluate_v_only_is_the_v_half_of_the_full_row(lib, count):
    traces, t = make_batch(count, 300)
    full = cost_terms.evaluate(traces, t, library=lib)
    mask = np.zeros(count, dtype=bool)
    mask[count // 2] = True
    for given in (dict(V=traces[:, 0]), dict(traces=traces[:, :1])):
        rows = cost_terms.evaluate(t=t, mask=mask, library=lib, workers=2, **given)
        expected = full[:, :K].copy()
        expected[mask] = np.inf
        assert rows.shape == (count, K) and (bits(rows) == bits(expected)).all()


def _write(folder, kind, V, t):
    if kind == "npy":
        np.save(folder / "v.npy", V[:, np.newaxis, :])
        np.save(folder / "t.npy", t)
        return [folder / "v.npy", "-t", folder / "t.npy"]
    if kind == "npz":
        np.savez(folder / "v.npz", V=V, t=t)
        return [folder / "v.npz"]
    if kind in ("csv header", "csv bare"):
        header = "time," + ",".join(f"V{k}" for k in range(V.shape[0])) + "\n"
        rows = np.column_stack((t, V.T))
        with open(folder / "v.csv", "w") as f:
            if kind == "csv header":
                f.write(header)
            for row in rows:
                f.write(",".join(repr(x) for x in row) + "\n")
        return [folder / "v.csv"]
    if kind == "zarr":
        import zarr
        g = zarr.open_group(str(folder / "v.zarr"), mode="w")
        g["V"], g["t"] = V, t
        return [folder / "v.zarr"]
    import h5py
    with h5py.File(folder / "v.h5", "w") as f:
        f["V"], f["t"] = V, t
    return [folder / "v.h5"]


# A header-less CSV needs an even width (time and an odd number of V columns
# would read as pairs of V and Ca), so that case has 3 sets.
@pytest.mark.parametrize("kind, count", [("npy", 4), ("npz", 4), ("csv header", 4),
                                         ("csv bare", 3), ("zarr", 4), ("h5", 4)])
def test_cli_evaluates_v_only_files(capsys, tmp_path, lib, kind, count):
    if kind in ("zarr", "h5"):
        pytest.importorskip({"zarr": "zarr", "h5": "h5py"}[kind])
    traces, t = make_batch(count, 200)
    V = np.ascontiguousarray(traces[:, 0])
    argv = _write(tmp_path, kind, V, t)
    code, _, err = run(capsys, "evaluate", *argv, "-o", tmp_path / "out.csv")
    assert code == 0, err
    out = pd.read_csv(tmp_path / "out.csv", float_precision="round_trip")
    assert list(out.columns) == ["set"] + V_NAMES
    expected = cost_terms.evaluate(traces, t, library=lib)[:, :K]
    got = out[V_NAMES].to_numpy()
    # The batch holds NaN traces; a CSV keeps NaN but not its payload.
    nan = np.isnan(expected)
    assert (np.isnan(got) == nan).all()
    assert (bits(got[~nan]) == bits(expected[~nan])).all()


def test_dask_evaluates_v_only(lib):
    da = pytest.importorskip("dask.array")
    import cost_terms.dask
    traces, t = make_batch(9, 200)
    full = cost_terms.evaluate(traces, t, library=lib)
    V = da.from_array(np.ascontiguousarray(traces[:, 0]), chunks=(4, 200))
    for lazy in (cost_terms.dask.evaluate(V=V, t=t),
                 cost_terms.dask.evaluate(V[:, None, :], t)):
        rows = lazy.compute(scheduler="sync")
        assert rows.shape == (9, K) and (bits(rows) == bits(full[:, :K])).all()


def test_cli_evaluates_v_only_on_a_cluster(capsys, tmp_path, lib, two_workers):
    pytest.importorskip("zarr")
    traces, t = make_batch(10, 200)
    V = np.ascontiguousarray(traces[:, 0])
    argv = _write(tmp_path, "zarr", V, t)
    address = two_workers.scheduler_address
    code, _, err = run(capsys, "evaluate", *argv, "--scheduler", address, "--chunk-size", "3",
                       "-o", tmp_path / "out.npy")
    assert code == 0, err
    expected = cost_terms.evaluate(traces, t, library=lib)[:, :K]
    assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all()


def test_select_reads_v_only_cost_matrices(capsys, tmp_path, lib):
    traces, t = make_batch(6, 200)
    rows = cost_terms.evaluate(V=traces[:, 0], t=t, library=lib)
    np.save(tmp_path / "v.npy", rows)
    apd90 = rows[:, V_NAMES.index("V_APD90")]
    low = float(np.nanmedian(apd90[np.isfinite(apd90)]))
    code, _, err = run(capsys, "select", tmp_path / "v.npy", "--range", "V_APD90", low, "inf",
                       "-o", tmp_path / "kept.csv")
    assert code == 0, err
    kept = pd.read_csv(tmp_path / "kept.csv")
    assert list(kept.columns) == ["set"] + V_NAMES
    finite = np.isfinite(rows).all(axis=1)
    assert kept["set"].tolist() == np.flatnonzero(finite & (apd90 >= low)).tolist()


def test_calibration_takes_v_only_matrices():
    from cost_terms.calibration import Objective, Range, Target, accepted
    R = np.zeros((3, len(V_NAMES)))
    R[:, V_NAMES.index("V_APD90")] = [300.0, 350.0, np.inf]
    assert accepted(R, [Range("V_APD90", 320, 400)]).tolist() == [False, True, False]
    assert Objective([Target.near("V_APD90", 350.0, 10.0)])(R).tolist() == [25.0, 0.0, np.inf]
    with pytest.raises(ValueError, match="Ca_APD90 is not among the V terms"):
        accepted(R, [Range("Ca_APD90", 0, 1)])
