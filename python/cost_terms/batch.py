"""Batch evaluation: many parameter sets through all_cost_terms."""
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _checks
from ._lib import PROGRESS_FUNC_TYPE, resolve
from .terms import TERM_NAMES

NUM_TERMS = len(TERM_NAMES)


class _Progress:
    """Turns the per-chunk counts of the C callbacks into one batch count.

    Each chunk reports how many of its own sets are done, as a C int; the
    increments are summed, modulo 2**32 so that a wrapped count still adds
    up.  The first exception raised by the host's callable is kept and
    re-raised after the batch, since ctypes would print and swallow it.
    """

    def __init__(self, sink, total):
        self._sink = sink
        self._total = total
        self._done = 0
        self._lock = threading.Lock()
        self.error = None

    def chunk_callback(self):
        last = 0

        def report(count):
            nonlocal last
            try:
                with self._lock:
                    step = (count - last) % 2**32
                    last = count
                    self._done += step
                    if self.error is None:
                        self._sink(self._done)
            except BaseException as exc:  # noqa: B036 - re-raised after the call
                with self._lock:
                    if self.error is None:
                        self.error = exc
            return 0

        return PROGRESS_FUNC_TYPE(report)


def _tqdm_sink(total):
    try:
        from tqdm import tqdm
    except ImportError as exc:
        raise ImportError("progress=True needs tqdm, which is not installed "
                          "(Debian: python3-tqdm); pass a callable instead") from exc

    bar = tqdm(total=total, file=sys.stderr, unit="set")

    def sink(done):
        bar.update(done - bar.n)

    return sink, bar


def _trace_block(traces, V, Ca):
    if traces is not None:
        if V is not None or Ca is not None:
            raise TypeError("give either traces or V and Ca, not both")
        arr = _checks.real_array(traces, "traces")
        if arr.ndim == 2 and arr.shape[0] == 2:
            return arr[np.newaxis]  # one parameter set
        if arr.ndim != 3 or arr.shape[1] != 2:
            raise ValueError(f"traces: expected shape (N, 2, L) or (2, L), got {arr.shape}")
        return arr
    if V is None or Ca is None:
        raise TypeError("give traces of shape (N, 2, L), or both V and Ca of shape (N, L)")
    V = _checks.real_array(V, "V")
    Ca = _checks.real_array(Ca, "Ca")
    _checks.check_ndim(V, 2, "V", "shape (N, L)")
    _checks.check_ndim(Ca, 2, "Ca", "shape (N, L)")
    if V.shape != Ca.shape:
        raise ValueError(f"V has shape {V.shape} but Ca has shape {Ca.shape}")
    _checks.check_length(V.shape[1], "V")
    return np.stack((V, Ca), axis=1)


def _bounds(count, parts):
    """Start and stop of `parts` contiguous chunks covering range(count)."""
    edges = np.linspace(0, count, parts + 1).round().astype(np.int64)
    return list(zip(edges[:-1].tolist(), edges[1:].tolist()))


def evaluate(traces=None, t=None, *, V=None, Ca=None, mask=None, workers: int = 1,
             progress=False, library=None) -> np.ndarray:
    """Cost terms of parameter sets, one row of 60 per set.

    Parameters
    ----------
    traces : array_like, shape (N, 2, L) or (2, L)
        V then Ca of each set; passed to C without a copy when it already
        is C-contiguous float64. A single (2, L) set gives a single row.
    t : array_like, shape (L,)
        The time axis shared by all sets.
    V, Ca : array_like, shape (N, L), optional
        Instead of `traces`.
    mask : array_like of bool or uint8, shape (N,), optional
        True or 1 skips the set: its row is 60 x +inf and its traces are
        not read.
    workers : int
        The batch is split into this many contiguous chunks evaluated in
        threads; the rows are the same bits as one call would give.
    progress : bool or callable
        True shows a tqdm bar on stderr; a callable receives the number of
        sets finished so far in the whole batch.
    library : str, os.PathLike or ctypes.CDLL, optional
        By default the library `load_library` finds.

    Returns
    -------
    ndarray of float64, shape (N, 60), or (60,) for a (2, L) input
        Columns as TERM_NAMES. A measure that cannot be formed leaves its
        own value in its slot (+inf for an APD without a downward crossing,
        0.0 or a fallback time for the upstroke, rise and decay times; see
        the measure functions).

    Raises
    ------
    TypeError, ValueError
        For arrays of the wrong kind, shape or length, naming the argument.
    LibraryNotFoundError
        When no library can be loaded.
    """
    single = traces is not None and np.ndim(traces) == 2
    block = _trace_block(traces, V, Ca)
    if t is None:
        raise TypeError("t (the time axis) is required")
    t = _checks.real_array(t, "t")
    _checks.check_ndim(t, 1, "t", "a 1-D time axis")
    count, length = block.shape[0], block.shape[2]
    if t.shape[0] != length:
        raise ValueError(f"t has {t.shape[0]} samples but the traces have {length}")
    _checks.check_length(length, "traces")
    if count > _checks.INT64_MAX:
        raise ValueError(f"{count} parameter sets do not fit a 64-bit count")
    skip = None if mask is None else _checks.mask(mask, count)
    if length < 1:
        evaluated = count if skip is None else int(np.count_nonzero(skip != 1))
        if evaluated:
            raise ValueError(f"traces have no samples but {evaluated} parameter set(s) "
                             "are to be evaluated")
    if skip is None:
        skip = np.zeros(count, dtype=np.uint8)
    workers = _checks.int32(workers, "workers")
    if workers < 1:
        raise ValueError(f"workers: must be at least 1, got {workers}")

    lib = resolve(library)
    block = _checks.as_float64(block)
    t = _checks.as_float64(t)
    R = np.empty((count, NUM_TERMS), dtype=np.float64)

    bar = None
    if progress is True:
        sink, bar = _tqdm_sink(count)
    elif callable(progress):
        sink = progress
    elif progress is False or progress is None:
        sink = None
    else:
        raise TypeError("progress: expected True, False or a callable(count)")
    tracker = _Progress(sink, count) if sink is not None else None

    def run(start, stop):
        callback = tracker.chunk_callback() if tracker else PROGRESS_FUNC_TYPE()
        # `callback` stays referenced until the call returns.
        lib.all_cost_terms(R[start:stop], block[start:stop], t, skip[start:stop],
                           length, stop - start, callback)

    try:
        chunks = _bounds(count, max(1, min(workers, count)))
        if len(chunks) == 1:
            run(*chunks[0])
        else:
            with ThreadPoolExecutor(max_workers=len(chunks)) as pool:
                for future in [pool.submit(run, a, b) for a, b in chunks]:
                    future.result()
    finally:
        if bar is not None:
            bar.close()
    if tracker is not None and tracker.error is not None:
        raise tracker.error
    return R[0] if single else R
