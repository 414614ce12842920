import ctypes
import threading

import numpy as np
import pytest

import cost_terms
from cost_terms._internal import calls
from conftest import bits, make_batch


def direct_batch(raw, traces, t, mask):
    """all_cost_terms through the separately opened library."""
    R = np.empty((traces.shape[0], cost_terms.TERMS_PER_SET))
    P = ctypes.c_void_p
    raw.all_cost_terms.restype = None
    raw.all_cost_terms(P(R.ctypes.data), P(traces.ctypes.data), P(t.ctypes.data),
                       P(mask.ctypes.data), ctypes.c_long(traces.shape[2]),
                       ctypes.c_long(traces.shape[0]), P(None))
    return R


class RecordingLibrary:
    """The real library, noting the trace pointers that all_cost_terms receives."""

    def __init__(self, lib):
        self._lib = lib
        self.calls = []
        self._lock = threading.Lock()

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def all_cost_terms(self, R, traces, t, mask, length, count, callback):
        with self._lock:
            self.calls.append((traces.ctypes.data, traces.shape[0], traces))
        return self._lib.all_cost_terms(R, traces, t, mask, length, count, callback)


def test_equals_direct_call_bit_for_bit(raw, sample):
    traces, t = sample
    mask = np.zeros(len(traces), np.uint8)
    mask[[1, 5]] = 1
    mask[[2, 6]] = (2, 255)  # the library skips only the byte 1
    expected = direct_batch(raw, traces, t, mask)
    skip = (mask == 1).astype(np.uint8)
    R = cost_terms.evaluate(traces, t, mask=skip)
    assert (bits(R) == bits(expected)).all()
    assert np.isposinf(R[[1, 5]]).all() and not np.isposinf(R[[2, 6]]).all()
    assert (bits(cost_terms.evaluate(traces, t, mask=skip == 1)) == bits(expected)).all()
    assert (bits(cost_terms.evaluate(V=traces[:, 0], Ca=traces[:, 1], t=t, mask=skip))
            == bits(expected)).all()
    assert np.isnan(R).any(), "the sample should reach NaN-valued terms"


def test_traces_reach_the_library_without_a_copy(lib, sample):
    traces, t = sample
    rec = RecordingLibrary(lib)
    cost_terms.evaluate(traces, t, library=rec)
    (address, count, seen), = rec.calls
    assert address == traces.ctypes.data and count == len(traces)
    assert np.shares_memory(seen, traces)

    rec.calls.clear()
    cost_terms.evaluate(traces, t, workers=3, library=rec)
    row = traces.strides[0]
    starts = sorted((address - traces.ctypes.data) // row for address, _, _ in rec.calls)
    assert starts == [0, 13, 27] and sum(count for _, count, _ in rec.calls) == len(traces)

    rec.calls.clear()
    cost_terms.evaluate(traces.astype(np.float32), t, library=rec)
    assert not np.shares_memory(rec.calls[0][2], traces)  # converted: a copy is expected


@pytest.mark.parametrize("workers", [2, 3, 7, 64])
def test_workers_give_the_bits_of_one_call(sample, workers):
    traces, t = sample
    mask = (np.arange(len(traces)) % 5 == 0)
    one = cost_terms.evaluate(traces, t, mask=mask)
    assert (bits(cost_terms.evaluate(traces, t, mask=mask, workers=workers)) == bits(one)).all()


class StallingLibrary:
    """The real library, but the call that starts at set `stall` returns only
    once every other set is done, and every other call waits until that one
    has begun (each wait gives up after `patience` seconds)."""

    def __init__(self, lib, traces, stall, others, patience=10.0):
        self._lib, self._base, self._row = lib, traces.ctypes.data, traces.strides[0]
        self._stall, self._left, self._patience = stall, others, patience
        self._lock = threading.Lock()
        self.stalled = threading.Event()
        self.rest_done = threading.Event()
        self.calls = []  # (first set, count, thread id)

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def all_cost_terms(self, R, traces, t, mask, length, count, callback):
        start = (traces.ctypes.data - self._base) // self._row
        if start == self._stall:
            self.stalled.set()
        else:
            self.stalled.wait(self._patience)
        self._lib.all_cost_terms(R, traces, t, mask, length, count, callback)
        with self._lock:
            self.calls.append((start, count, threading.get_ident()))
            if start != self._stall:
                self._left -= count
                if self._left == 0:
                    self.rest_done.set()
        if start == self._stall:
            self.rest_done.wait(self._patience)


@pytest.mark.parametrize("workers, stalled_chunk", [(2, 0), (3, 2), (4, 1)])
def test_a_stalled_worker_leaves_the_rest_of_its_chunk_to_the_others(
        raw, lib, monkeypatch, workers, stalled_chunk):
    traces, t = make_batch(96, 40, seed=4)
    mask = (np.arange(96) % 7 == 2).astype(np.uint8)
    expected = direct_batch(raw, traces, t, mask)
    monkeypatch.setattr(calls, "MIN_SLICE_SAMPLES", 1)  # short traces, still several slices
    first, stop = calls.bounds(96, workers)[stalled_chunk]
    pieces = calls.slices(first, stop, 40, shared=True)
    assert len(pieces) == calls.SLICES_PER_CHUNK
    rec = StallingLibrary(lib, traces, stall=first, others=96 - (pieces[0][1] - first))
    seen = []
    R = cost_terms.evaluate(traces, t, mask=mask, workers=workers, library=rec, progress=seen.append)
    assert rec.rest_done.is_set(), "the stalled worker's other slices were left waiting"
    assert (bits(R) == bits(expected)).all() and seen[-1] == 96
    covered = sorted((start, start + count) for start, count, _ in rec.calls)
    assert [a for a, _ in covered[1:]] == [b for _, b in covered[:-1]]  # each set once
    # The stalled call was its worker's first, so the rest of its chunk went elsewhere.
    stalled = {ident for start, _, ident in rec.calls if start == first}
    taken_over = {ident for start, _, ident in rec.calls if first < start < stop}
    assert len(stalled) == 1 and taken_over and not taken_over & stalled


def test_progress_counts_the_whole_batch_across_workers():
    traces, t = make_batch(5000, 8, seed=3)
    for workers in (1, 2, 4):
        seen = []
        cost_terms.evaluate(traces, t, workers=workers, progress=seen.append)
        assert seen == sorted(seen) and seen[-1] == 5000, workers
        assert len(seen) > workers  # reports after every 1024th set, not only at the end
    seen = []
    cost_terms.evaluate(traces[:0], t, progress=seen.append)
    assert seen == [0]  # an empty batch still makes its final report


def test_progress_bar_on_stderr(capsys):
    traces, t = make_batch(3, 8)
    cost_terms.evaluate(traces, t, progress=True)
    err = capsys.readouterr().err
    assert "3/3" in err


@pytest.mark.parametrize("workers", [1, 3])
def test_exception_in_progress_callback_is_raised_after_the_call(workers):
    traces, t = make_batch(3000, 8)

    class Stop(Exception):
        pass

    calls = []

    def fail(count):
        calls.append(count)
        raise Stop(f"at {count}")

    with pytest.raises(Stop):
        cost_terms.evaluate(traces, t, workers=workers, progress=fail)
    assert len(calls) == 1  # not called again once it has failed


def test_no_samples_is_fine_only_when_every_set_is_skipped():
    empty = np.zeros((3, 2, 0))
    R = cost_terms.evaluate(empty, np.zeros(0), mask=np.ones(3, bool))
    assert R.shape == (3, cost_terms.TERMS_PER_SET) and np.isposinf(R).all()
    assert cost_terms.evaluate(np.zeros((0, 2, 5)), np.arange(5.0)).shape == (0, cost_terms.TERMS_PER_SET)
    with pytest.raises(ValueError, match="no samples but 1 parameter set"):
        cost_terms.evaluate(empty, np.zeros(0), mask=np.array([1, 0, 1], np.uint8))


tr = np.zeros((4, 2, 5))
t5 = np.arange(5.0)
BAD = [
    (dict(traces=np.zeros((4, 5)), t=t5), ValueError, r"expected shape \(N, 2, L\) or \(2, L\), got \(4, 5\)"),
    (dict(traces=np.zeros((4, 3, 5)), t=t5), ValueError, r"got \(4, 3, 5\)"),
    (dict(traces=tr, t=np.arange(6.0)), ValueError, "t has 6 samples but the traces have 5"),
    (dict(traces=tr, t=np.zeros((5, 1))), ValueError, "t: expected a 1-D time axis"),
    (dict(traces=tr), TypeError, "t .the time axis. is required"),
    (dict(t=t5), TypeError, "give traces"),
    (dict(traces=tr, t=t5, V=tr[:, 0]), TypeError, "not both"),
    (dict(V=np.zeros((4, 5)), Ca=np.zeros((3, 5)), t=t5), ValueError, "V has shape .4, 5. but Ca"),
    (dict(V=np.zeros((4, 5)), Ca=np.zeros(5), t=t5), ValueError, r"Ca: expected shape \(N, L\)"),
    (dict(traces=tr.astype(complex), t=t5), TypeError, "traces: dtype complex128 is not a real"),
    (dict(traces=tr, t=t5.astype(object)), TypeError, "t: dtype object"),
    (dict(traces=tr, t=t5, mask=np.zeros(3, bool)), ValueError, "mask: has 3 entries for 4"),
    (dict(traces=tr, t=t5, mask=np.zeros(4)), TypeError, "mask: dtype float64 is not bool or integer"),
    (dict(traces=tr, t=t5, mask=np.zeros((4, 1), bool)), ValueError, "mask: expected a 1-D"),
    (dict(traces=tr, t=t5, workers=0), ValueError, "workers: must be at least 1"),
    (dict(traces=tr, t=t5, progress="yes"), TypeError, "progress: expected"),
    (dict(traces=np.broadcast_to(0.0, (1, 2, 2**31)), t=np.broadcast_to(0.0, (2**31,))),
     ValueError, "2147483648 samples per trace do not fit a 32-bit int"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD)
def test_bad_arguments_name_the_problem(kwargs, error, message):
    with pytest.raises(error, match=message):
        cost_terms.evaluate(**kwargs)


def test_one_parameter_set_of_shape_2_L_gives_one_row(sample):
    traces, t = sample
    row = cost_terms.evaluate(traces[3], t)
    assert row.shape == (cost_terms.TERMS_PER_SET,) and (bits(row) == bits(cost_terms.evaluate(traces, t)[3])).all()
    assert np.isposinf(cost_terms.evaluate(traces[3], t, mask=[True])).all()


SKIP_1_AND_3 = [
    np.array([0, 2, 0, 255], np.uint8).view(bool),  # True stored as other bytes
    np.array([False, True, False, True]),
    np.array([0, 1, 0, 1], np.int64),
    np.array([0, 7, 1, 7, 0, 7, 1, 7], np.uint16)[::2],  # strided
    [0, 1, 0, 1],
    [False, True, False, True],
]


@pytest.mark.parametrize("mask", SKIP_1_AND_3)
def test_masks_skip_where_true_or_1(mask):
    traces, t = make_batch(4, 30)
    R = cost_terms.evaluate(traces, t, mask=mask)
    assert np.isposinf(R[[1, 3]]).all() and not np.isposinf(R[[0, 2]]).all()


@pytest.mark.parametrize("mask, error, message", [
    (np.array([0, 1, 2, 1], np.uint8), ValueError, "mask: value 2 at index 2 is not 0 or 1"),
    ([0, 0, 0, -1], ValueError, "mask: value -1 at index 3"),
    (np.array([1, 255, 0, 0], np.uint8), ValueError, "value 255 at index 1"),
    ([0.0, 1.0, 0.0, 1.0], TypeError, "mask: dtype float64 is not bool or integer"),
    (["0", "1", "0", "1"], TypeError, "dtype <U1"),
])
def test_masks_of_other_values_are_refused(mask, error, message):
    traces, t = make_batch(4, 30)
    with pytest.raises(error, match=message):
        cost_terms.evaluate(traces, t, mask=mask)


@pytest.mark.parametrize("sets, samples", [(7, 1), (1, 1000), (3, 999)])
def test_short_slices_give_the_bits_of_one_call(raw, monkeypatch, sets, samples):
    """Evaluated in slices of a few sets (or one set, for long traces) each."""
    traces, t = make_batch(40, 500, seed=9)
    mask = (np.arange(40) % 6 == 1).astype(np.uint8)
    expected = direct_batch(raw, traces, t, mask)
    monkeypatch.setattr(calls, "SLICE_SETS", sets)
    monkeypatch.setattr(calls, "SLICE_SAMPLES", samples)
    for workers in (1, 3):
        seen = []
        R = cost_terms.evaluate(traces, t, mask=mask, workers=workers, progress=seen.append)
        assert (bits(R) == bits(expected)).all()
        assert seen == sorted(seen) and seen[-1] == 40 and len(seen) >= 40 // 7
