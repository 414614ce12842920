import numpy as np
import pytest

import cost_terms
from conftest import bits, make_batch

da = pytest.importorskip("dask.array")
ctd = pytest.importorskip("cost_terms.dask")


@pytest.fixture(scope="module")
def batch():
    traces, t = make_batch(45, 200, seed=11)
    mask = np.zeros(45, np.uint8)
    mask[[0, 17, 44]] = 1
    return traces, t, mask, cost_terms.evaluate(traces, t, mask=mask)


def lazy_forms(traces, mask):
    """The same batch as dask inputs chunked unevenly and in ways evaluate must mend."""
    yield "traces, numpy mask", dict(traces=da.from_array(traces, chunks=(7, 1, 64)),
                                     mask=mask)
    yield "V and Ca, dask mask", dict(V=da.from_array(traces[:, 0], chunks=(10, 50)),
                                      Ca=da.from_array(traces[:, 1], chunks=(13, 200)),
                                      mask=da.from_array(mask, chunks=4))
    # True stored as 2 still skips, as in the in-memory call.
    stored_as_2 = (mask * 2).view(np.bool_)
    yield "bool mask", dict(traces=da.from_array(traces, chunks=(45, 2, 200)),
                            mask=da.from_array(stored_as_2, chunks=9))
    yield "int64 mask", dict(traces=da.from_array(traces, chunks=(20, 2, 200)),
                             mask=mask.astype(np.int64))


@pytest.mark.parametrize("scheduler", ["threads", "processes", "distributed"])
def test_bits_equal_the_in_memory_call_on_every_scheduler(batch, scheduler, request):
    traces, t, mask, expected = batch
    get = request.getfixturevalue("client").compute if scheduler == "distributed" else None
    for form, kwargs in lazy_forms(traces, mask):
        R = ctd.evaluate(t=t, **kwargs)
        assert R.shape == (45, cost_terms.TERMS_PER_SET) and R.dtype == np.float64
        got = get(R).result() if get else R.compute(scheduler=scheduler)
        assert (bits(got) == bits(expected)).all(), form


def test_blocks_follow_the_chunks_along_n(batch):
    traces, t, mask, expected = batch
    R = ctd.evaluate(da.from_array(traces, chunks=(4, 2, 200)), t)
    assert R.chunks == ((4,) * 11 + (1,), (cost_terms.TERMS_PER_SET,))
    block = R.blocks[3].compute()
    assert (bits(block) == bits(cost_terms.evaluate(traces[12:16], t))).all()


def test_empty_and_fully_masked_batches():
    assert ctd.evaluate(da.zeros((0, 2, 5), chunks=(1, 2, 5)), np.arange(5.0)).compute().shape \
        == (0, cost_terms.TERMS_PER_SET)
    R = ctd.evaluate(da.zeros((3, 2, 0)), np.zeros(0), mask=np.ones(3, bool)).compute()
    assert np.isposinf(R).all()


tr = da.zeros((4, 2, 5), chunks=(2, 2, 5))
t5 = np.arange(5.0)
BAD = [
    (dict(traces=da.zeros((4, 5)), t=t5), ValueError, r"expected shape \(N, 2, L\), got \(4, 5\)"),
    (dict(traces=tr, t=np.arange(6.0)), ValueError, "t has 6 samples but the traces have 5"),
    (dict(traces=tr), TypeError, "t .the time axis. is required"),
    (dict(t=t5), TypeError, "give traces"),
    (dict(traces=tr, t=t5, V=tr[:, 0]), TypeError, "not both"),
    (dict(V=da.zeros((4, 5)), Ca=da.zeros((3, 5)), t=t5), ValueError, "V has shape .4, 5. but Ca"),
    (dict(V=da.zeros((4, 5)), Ca=da.zeros(5), t=t5), ValueError, r"Ca: expected shape \(N, L\)"),
    (dict(traces=tr.astype(complex), t=t5), TypeError, "traces: dtype complex128 is not a real"),
    (dict(traces=tr, t=t5, mask=np.zeros(3, bool)), ValueError, "mask: has 3 entries for 4"),
    (dict(traces=tr, t=t5, mask=da.zeros(3, dtype=bool)), ValueError, "mask: has 3 entries for 4"),
    (dict(traces=tr, t=t5, mask=da.zeros(4, dtype=np.float64)), TypeError,
     "mask: dtype float64 is not bool or integer"),
    (dict(traces=tr, t=t5, mask=np.array([0, 1, 2, 0])), ValueError, "value 2 at index 2"),
    (dict(traces=tr, t=np.array([0.0, 1, 3, 2, 4])), ValueError, r"t: time 3 \(2.0\) is less"),
    (dict(traces=tr[tr[:, 0, 0] > 1], t=t5), ValueError, "chunk sizes along N are unknown"),
    (dict(traces=da.zeros((2, 2, 0)), t=np.zeros(0)), ValueError, "no samples but 2"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD)
def test_bad_arguments_are_refused_before_any_work(kwargs, error, message):
    with pytest.raises(error, match=message):
        ctd.evaluate(**kwargs)


def test_a_lazy_mask_with_another_value_fails_its_block():
    mask = da.from_array(np.array([0, 1, 0, 3]), chunks=2)
    R = ctd.evaluate(tr, t5, mask)  # the values are only seen when the block runs
    with pytest.raises(ValueError, match="value 3 at index 1"):
        R.compute(scheduler="sync")


def test_time_axis_is_shifted_once_like_the_in_memory_call(batch):
    traces, t, mask, _ = batch
    late = t + 1000.0
    with pytest.warns(UserWarning):
        ctd.evaluate(da.from_array(traces, chunks=9), late, mask)
    R = ctd.evaluate(da.from_array(traces, chunks=9), late, mask, t0="first")
    expected = cost_terms.evaluate(traces, late, mask=mask, t0="first")
    assert (bits(R.compute()) == bits(expected)).all()
