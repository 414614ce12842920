"""Batch evaluation: many parameter sets through all_cost_terms."""
import queue
import sys
import threading

import numpy as np

from . import _checks, masks, time_axis
from ._lib import PROGRESS_FUNC_TYPE, resolve
from .terms import TERM_NAMES

NUM_TERMS = len(TERM_NAMES)

# A foreign call cannot be interrupted, so each one is kept short: at most
# this many sets, and about this many samples (a few tens of milliseconds).
SLICE_SETS = 1024
SLICE_SAMPLES = 1 << 22
# How often the waiting caller's thread wakes to run signal handlers.
POLL_SECONDS = 0.1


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
    if _checks.traces_given(traces, V, Ca):
        arr = _checks.real_array(traces, "traces")
        if arr.ndim == 2 and arr.shape[0] == 2:
            return arr[np.newaxis]  # one parameter set
        if arr.ndim != 3 or arr.shape[1] != 2:
            raise ValueError(f"traces: expected shape (N, 2, L) or (2, L), got {arr.shape}")
        return arr
    V = _checks.real_array(V, "V")
    Ca = _checks.real_array(Ca, "Ca")
    _checks.check_pair(V, Ca)
    _checks.check_length(V.shape[1], "V")
    return np.stack((V, Ca), axis=1)


def _bounds(count, parts):
    """Start and stop of `parts` contiguous chunks covering range(count)."""
    edges = np.linspace(0, count, parts + 1).round().astype(np.int64)
    return list(zip(edges[:-1].tolist(), edges[1:].tolist()))


def _slices(start, stop, length):
    """Consecutive pieces of range(start, stop), each one short foreign call."""
    step = max(1, min(SLICE_SETS, SLICE_SAMPLES // max(1, 2 * length)))
    return [(a, min(a + step, stop)) for a in range(start, stop, step)]


def _run_in_threads(call, pieces_per_worker, sink):
    """Runs call(start, stop) over every piece, one thread per list of pieces.

    The caller's thread only waits (with a timeout, so that Ctrl-C and other
    signals are handled at once) and reports progress: it is never inside a
    foreign call, where a signal would be held until the call returned.  On
    any exception, the sink's included, the workers stop after their current
    piece and the exception is raised once they have.
    """
    finished = queue.SimpleQueue()
    cancel = threading.Event()

    def work(pieces):
        try:
            for start, stop in pieces:
                if cancel.is_set():
                    break
                call(start, stop)
                finished.put(stop - start)
        except BaseException as exc:  # noqa: B036 - raised in the caller's thread
            finished.put(exc)
        finally:
            finished.put(None)

    threads = [threading.Thread(target=work, args=(pieces,), daemon=True)
               for pieces in pieces_per_worker]
    started, running, done, error = [], len(threads), 0, None
    try:
        for thread in threads:
            thread.start()
            started.append(thread)
        while running:
            try:
                item = finished.get(timeout=POLL_SECONDS)
            except queue.Empty:
                continue
            if item is None:
                running -= 1
            elif isinstance(item, BaseException):
                error = error or item
                cancel.set()
            else:
                done += item
                if sink is not None and error is None:
                    sink(done)
    except BaseException:
        # A worker whose start was interrupted is not joined: the flag stops it
        # after one piece at most.
        cancel.set()
        for thread in started:
            thread.join()
        raise
    if error is not None:
        raise error


def evaluate(traces=None, t=None, *, V=None, Ca=None, mask=None, workers: int = 1,
             progress=False, library=None, check_time: bool = True, t0=None) -> np.ndarray:
    """Cost terms of a batch of parameter sets, one row of 60 per set.

    Parameters
    ----------
    traces : array_like, (N, 2, L) or (2, L)
        V then Ca of each set; passed to C without a copy when it already
        is C-contiguous float64.  Alternatively V and Ca, each (N, L).  A
        single (2, L) set gives a single (60,) row.
    t : array_like, (L,)
        Time axis shared by all sets: finite and never decreasing.
    mask : array_like, (N,), optional
        bool, or integers 0 and 1; True or 1 skips the set (its row is +inf).
    workers : int
        The batch is split into this many contiguous chunks evaluated in
        threads; the rows are the same bits as one call would give.
    progress : bool or callable
        False, True (a tqdm bar on stderr) or a callable receiving the
        number of sets finished so far in the whole batch; it is called on
        the caller's thread.
    library : path or loaded library, optional
        By default load_library().
    check_time : bool
        False passes t to the library unchecked, as it is.
    t0 : None, 'first' or real number
        Subtracted from every time before the call ('first': t[0]).

    Returns
    -------
    numpy.ndarray of float64, (N, 60), or (60,) for a (2, L) input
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

    Warns
    -----
    UserWarning
        When t[0] lies beyond 10 % of the axis' span from 0: the peak
        windows are formed from the largest time value.

    Notes
    -----
    Ctrl-C raises KeyboardInterrupt within a fraction of a second: the
    library is called in short slices on worker threads.
    """
    single = traces is not None and np.ndim(traces) == 2
    block = _trace_block(traces, V, Ca)
    if t is None:
        raise TypeError("t (the time axis) is required")
    count, length = block.shape[0], block.shape[2]
    _checks.check_length(length, "traces")
    t = time_axis.checked(t, length, "t", t0=t0, check=check_time, stacklevel=2)
    if count > _checks.INT64_MAX:
        raise ValueError(f"{count} parameter sets do not fit a 64-bit count")
    skip = None if mask is None else masks.skip_bytes(mask, count)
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

    def call(start, stop):
        lib.all_cost_terms(R[start:stop], block[start:stop], t, skip[start:stop],
                           length, stop - start, PROGRESS_FUNC_TYPE())

    try:
        chunks = _bounds(count, max(1, min(workers, count)))
        _run_in_threads(call, [_slices(a, b, length) for a, b in chunks], sink)
        if count == 0 and sink is not None:
            sink(0)  # an empty batch still makes its final report
    finally:
        if bar is not None:
            bar.close()
    return R[0] if single else R
