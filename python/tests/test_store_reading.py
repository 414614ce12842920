"""A stored batch evaluated by `cost-terms evaluate` gives the bits of the in-memory call.

The command reads a store in its own way (chunk by chunk in its threads, into
buffers it reuses, from the chunk files themselves where they hold raw rows);
every layout a writer may choose, every way of cutting the rows into reads,
and the skip mask must come out as cost_terms.evaluate gives them.
"""
import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch
from helpers import run

zarr = pytest.importorskip("zarr")
h5py = pytest.importorskip("h5py")

SETS, SAMPLES, ROWS = 23, 80, 5  # the last store chunk holds 3 sets


@pytest.fixture(scope="module")
def batch():
    traces, t = make_batch(SETS, SAMPLES, seed=11)
    mask = np.zeros(SETS, np.uint8)
    mask[[0, 6, 21]] = 1  # first set, inside a chunk, inside the short last chunk
    return traces, t, mask


def zarr_store(path, arrays, **options):
    group = zarr.open_group(str(path), mode="w")
    for name, value in arrays.items():
        chunks = (ROWS,) + value.shape[1:] if value.ndim > 1 else None
        group.array(name, value, **dict(dict(chunks=chunks), **options)
                    if value.ndim > 1 else {})
    return path


def hdf5_store(path, arrays, **options):
    with h5py.File(path, "w") as f:
        for name, value in arrays.items():
            if value.ndim > 1 and len(value) and options.get("chunks", True):
                rows = min(ROWS, len(value))  # HDF5 chunks are no longer than the data
                f.create_dataset(name, data=value, **dict(dict(chunks=(rows,) + value.shape[1:]),
                                                          **options))
            else:
                f.create_dataset(name, data=value)
    return path


# name: (writer, suffix, array options)
STORES = {
    "zarr, Blosc": (zarr_store, ".zarr", {}),
    "zarr, raw rows": (zarr_store, ".zarr", dict(compressor=None)),
    "zarr, raw rows, nested keys": (zarr_store, ".zarr",
                                    dict(compressor=None, dimension_separator="/")),
    "zarr, chunks across V and Ca and time": (zarr_store, ".zarr",
                                              dict(compressor=None, chunks=(ROWS, 1, 30))),
    "HDF5, chunked, gzip": (hdf5_store, ".h5", dict(compression="gzip")),
    "HDF5, contiguous": (hdf5_store, ".hdf5", dict(chunks=False)),
}

# (--chunk-size, --workers): reads of whole store chunks, reads across
# chunk edges, one set at a time, more threads than chunks, one read in all.
RUNS = [(5, 1), (7, 3), (1, 2), (5, 8), (100, 1)]


# How a store holds the traces: its arrays, and the part of a batch they hold.
LAYOUTS = {
    "traces": lambda traces: dict(traces=traces),
    "V and Ca": lambda traces: dict(V=traces[:, 0], Ca=traces[:, 1]),
    "V only, as traces": lambda traces: dict(traces=traces[:, :1]),
    "V only": lambda traces: dict(V=traces[:, 0]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("store", STORES)
def test_every_store_layout_and_read_gives_the_in_memory_bits(capsys, tmp_path, batch,
                                                              store, layout):
    traces, t, mask = batch
    writer, suffix, options = STORES[store]
    arrays = LAYOUTS[layout](traces)
    if options.get("chunks"):  # the same cut of the time axis, in 2-D arrays too
        options = dict(options, chunks=options["chunks"][:1] + options["chunks"][-1:]
                       if "traces" not in arrays else options["chunks"])
    path = writer(tmp_path / f"in{suffix}", dict(arrays, t=t, mask=mask), **options)
    given = traces[:, :1] if layout.startswith("V only") else traces
    expected = bits(cost_terms.evaluate(given, t, mask=mask))
    for chunk_size, workers in RUNS:
        out = tmp_path / "out.npy"
        code, _, err = run(capsys, "evaluate", path, "-o", out, "--chunk-size", chunk_size,
                           "--workers", workers, "--no-progress")
        assert code == 0, err
        assert (bits(np.load(out)) == expected).all(), (chunk_size, workers)


@pytest.mark.parametrize("sets", [0, 1, ROWS + 1])
@pytest.mark.parametrize("suffix", [".zarr", ".h5"])
def test_stores_of_no_set_one_set_and_one_set_past_a_chunk(capsys, tmp_path, batch, sets,
                                                           suffix):
    traces, t, _ = batch
    writer = zarr_store if suffix == ".zarr" else hdf5_store
    mask = np.arange(sets) % 2
    options = dict(compressor=None) if suffix == ".zarr" else {}
    path = writer(tmp_path / f"in{suffix}", dict(traces=traces[:sets], t=t, mask=mask),
                  **options)
    for workers in (1, 4):
        out = tmp_path / "out.npy"
        code, _, err = run(capsys, "evaluate", path, "-o", out, "--workers", workers,
                           "--chunk-size", ROWS, "--no-progress")
        assert code == 0, err
        got = np.load(out)
        assert got.shape == (sets, cost_terms.TERMS_PER_SET)
        assert (bits(got) == bits(cost_terms.evaluate(traces[:sets], t, mask=mask))).all()


@pytest.mark.parametrize("options", [dict(compressor=None), {}], ids=["raw rows", "Blosc"])
def test_chunks_larger_than_a_read_give_the_in_memory_bits(capsys, tmp_path, options):
    # 1.6 MB a set, three sets a chunk: a reader that takes a few MB at a
    # time starts inside a chunk, and the short last chunk holds one set.
    traces, t = make_batch(7, 100_000, seed=3)
    mask = np.array([0, 0, 1, 0, 0, 0, 1], np.uint8)
    group = zarr.open_group(str(tmp_path / "in.zarr"), mode="w")
    group.array("traces", traces, chunks=(3, 2, 100_000), **options)
    group.array("t", t)
    group.array("mask", mask)
    expected = bits(cost_terms.evaluate(traces, t, mask=mask))
    for workers in (1, 2):
        code, _, err = run(capsys, "evaluate", tmp_path / "in.zarr", "-o", tmp_path / "out.npy",
                           "--workers", workers, "--no-progress")
        assert code == 0, err
        assert (bits(np.load(tmp_path / "out.npy")) == expected).all(), workers


def test_every_store_layout_on_a_cluster_gives_the_in_memory_bits(capsys, tmp_path, batch,
                                                                  two_workers):
    # Each worker keeps its buffer from task to task and run to run: tasks of
    # 5 rows, then of 10 and the short last one, then a store of one large
    # chunk, then traces of other lengths.
    traces, t, mask = batch
    cases = [(STORES[store], traces, t, chunk_size) for store in STORES
             for chunk_size in (5, 7)]
    blosc, raw = STORES["zarr, Blosc"], STORES["zarr, raw rows"]
    cases += [((zarr_store, ".zarr", dict(chunks=(SETS, 2, SAMPLES))), traces, t, 7)]
    cases += [(raw, traces[:, :, :length], t[:length], 7) for length in (50, 80)]
    cases += [(blosc, make_batch(SETS, 120, seed=4)[0], np.linspace(0, 500, 120), 7)]
    for k, ((writer, suffix, options), x, axis, chunk_size) in enumerate(cases):
        path = writer(tmp_path / f"in{k}{suffix}", dict(traces=x, t=axis, mask=mask), **options)
        code, _, err = run(capsys, "evaluate", path, "-o", tmp_path / "out.npy",
                           "--chunk-size", chunk_size, "--no-progress",
                           "--scheduler", two_workers.scheduler_address)
        assert code == 0, (path, err)
        expected = cost_terms.evaluate(x, axis, mask=mask)
        assert (bits(np.load(tmp_path / "out.npy")) == bits(expected)).all(), path


@pytest.mark.parametrize("suffix", [".zarr", ".h5", ".npy"])
@pytest.mark.parametrize("mask, refused", [(None, True), ([1, 0], True), ([1, 1], False)],
                         ids=["none masked", "one masked", "all masked"])
def test_traces_of_no_samples_are_refused_when_a_set_is_evaluated(capsys, tmp_path, suffix,
                                                                  mask, refused):
    """The library reads the first sample of every trace it evaluates: a store
    of (2, 2, 0) traces was evaluated anyway, reading past the empty rows."""
    empty, t = np.zeros((2, 2, 0)), np.zeros(0)
    path = tmp_path / f"in{suffix}"
    if suffix == ".npy":
        np.save(path, empty)
    elif suffix == ".zarr":
        group = zarr.open_group(str(path), mode="w")
        group.array("traces", empty)
        group.array("t", t)
    else:
        hdf5_store(path, dict(traces=empty, t=t), chunks=False)
    np.save(tmp_path / "t.npy", t)
    extra = ["--t", tmp_path / "t.npy"] if suffix == ".npy" else []
    if mask is not None:
        np.save(tmp_path / "mask.npy", np.array(mask, np.uint8))
        extra += ["--mask", tmp_path / "mask.npy"]
    code, out, err = run(capsys, "evaluate", path, *extra, "-o", tmp_path / "R.npy",
                         "--no-progress")
    if refused:
        evaluated = 2 if mask is None else 1
        assert code == 2 and out == "" and not (tmp_path / "R.npy").exists()
        assert err == (f"cost-terms: error: traces have no samples but {evaluated} "
                       "parameter set(s) are to be evaluated\n"), err
    else:
        assert code == 0, err
        assert np.isposinf(np.load(tmp_path / "R.npy")).all()
