"""cost_terms.stored.evaluate_store: the public entry for stored traces gives
the bits of the in-memory call, on threads and on a cluster."""
import numpy as np
import pytest

import cost_terms
from conftest import bits
from cost_terms import stored
from test_store_reading import LAYOUTS, STORES, batch  # noqa: F401 - the fixture

zarr = pytest.importorskip("zarr")


@pytest.mark.parametrize("store", ["zarr, Blosc", "zarr, raw rows", "HDF5, chunked, gzip"])
@pytest.mark.parametrize("layout", ["traces", "V only"])
@pytest.mark.parametrize("workers, chunk_size", [(1, 5), (3, 7), (8, 1)])
def test_a_store_gives_the_in_memory_bits(tmp_path, batch, store, layout,  # noqa: F811
                                          workers, chunk_size):
    traces, t, mask = batch
    writer, suffix, options = STORES[store]
    arrays = dict(LAYOUTS[layout](traces), t=t, mask=mask)
    path = writer(tmp_path / f"in{suffix}", arrays, **options)
    held = traces if layout == "traces" else traces[:, :1]
    expected = cost_terms.evaluate(held, t, mask=mask)
    seen = []
    R = stored.evaluate_store(path, workers=workers, chunk_size=chunk_size,
                              progress=seen.append)
    assert R.shape == expected.shape and (bits(R) == bits(expected)).all()
    assert seen == sorted(seen) and seen[-1] == len(traces)


def test_a_npy_block_with_a_time_axis_given(tmp_path, batch):  # noqa: F811
    traces, t, mask = batch
    np.save(tmp_path / "traces.npy", traces)
    R = stored.evaluate_store(tmp_path / "traces.npy", t, mask, workers=2, chunk_size=4)
    assert (bits(R) == bits(cost_terms.evaluate(traces, t, mask=mask))).all()


@pytest.mark.parametrize("call, message", [
    (lambda p: stored.evaluate_store(p / "traces.npy"), "holds no time axis 't'; pass t"),
    (lambda p: stored.evaluate_store(p / "traces.npy", np.arange(80.0), workers=0),
     "workers: must be at least 1, got 0"),
    (lambda p: stored.evaluate_store(p / "traces.npy", np.arange(80.0), chunk_size=0),
     "chunk_size: must be at least 1, got 0"),
    (lambda p: stored.evaluate_store(p / "traces.csv"), "expected a .zarr, .h5 or .hdf5"),
    (lambda p: stored.evaluate_store(p / "traces.npy", np.arange(80.0), scheduler="local:0"),
     "local:0: expected local:N with N at least 1"),
])
def test_bad_arguments_are_refused_by_name(tmp_path, batch, call, message):  # noqa: F811
    np.save(tmp_path / "traces.npy", batch[0])
    with pytest.raises(ValueError, match=message):
        call(tmp_path)


def test_a_cluster_gives_the_in_memory_bits(tmp_path, batch, two_workers):  # noqa: F811
    traces, t, mask = batch
    writer, suffix, options = STORES["zarr, raw rows"]
    path = writer(tmp_path / f"in{suffix}", dict(traces=traces, t=t, mask=mask), **options)
    R = stored.evaluate_store(path, scheduler=two_workers.scheduler_address, chunk_size=5)
    assert (bits(R) == bits(cost_terms.evaluate(traces, t, mask=mask))).all()
