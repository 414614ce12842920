"""Batch evaluation: many parameter sets through all_cost_terms."""
import sys

import numpy as np

from ._internal import calls, checks, workers as pool
from ._internal.lib import resolve
from .terms import TERMS_PER_SET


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


def evaluate(traces=None, t=None, *, V=None, Ca=None, mask=None, workers: int = 1,
             progress=False, library=None, check_time: bool = True, t0=None) -> np.ndarray:
    """Cost terms of a batch of parameter sets, one row of TERMS_PER_SET per set.

    Parameters
    ----------
    traces : array_like, (N, 2, L) or (2, L)
        V then Ca of each set; passed to C without a copy when it already
        is C-contiguous float64.  Alternatively V and Ca, each (N, L).  A
        single (2, L) set gives a single (TERMS_PER_SET,) row.  V only, as
        traces (N, 1, L) or V (N, L) without Ca, gives the TERMS_PER_TRACE V
        terms per set.
    t : array_like, (L,)
        Time axis shared by all sets: finite and never decreasing.
    mask : array_like, (N,), optional
        bool, or integers 0 and 1; True or 1 skips the set (its row is +inf).
    workers : int
        The batch is split into this many contiguous chunks evaluated in
        threads, each chunk in a few slices; a thread that is done early
        takes slices from the end of another's chunk.  The rows are the
        same bits as one call would give.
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
    numpy.ndarray of float64, (N, TERMS_PER_SET), or (TERMS_PER_SET,) for a (2, L) input
        Columns as TERM_NAMES; (N, TERMS_PER_TRACE) for V only, columns
        TERM_NAMES[:TERMS_PER_TRACE]. A measure that cannot be formed leaves
        its own value in its slot (+inf for an APD without a downward
        crossing, 0.0 or a fallback time for the upstroke, rise and decay
        times; see the measure functions).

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
    block, t, skip, workers = checks.batch_arguments(traces, V, Ca, t, mask, workers, t0=t0,
                                                     check_time=check_time, stacklevel=2)
    if block.shape[1] == 1:
        return _v_only(block, t, skip, workers, progress, library)
    count, length = block.shape[0], block.shape[2]
    lib = resolve(library)
    R = np.empty((count, TERMS_PER_SET), dtype=np.float64)

    bar = None
    if progress is True:
        sink, bar = _tqdm_sink(count)
    elif callable(progress):
        sink = progress
    elif progress is False or progress is None:
        sink = None
    else:
        raise TypeError("progress: expected True, False or a callable(count)")

    try:
        call = calls.slice_call(lib, R, block, t, skip, length)
        chunks = calls.bounds(count, max(1, min(workers, count)))
        shared = len(chunks) > 1
        pool.run_pieces(call, [calls.slices(a, b, length, shared) for a, b in chunks], sink)
        if count == 0 and sink is not None:
            sink(0)  # an empty batch still makes its final report
    finally:
        if bar is not None:
            bar.close()
    return R[0] if single else R


def _v_only(block, t, skip, workers, progress, library):
    """The V terms of each of N sets in one batch call: set n of the call
    holds trace 2n as its V and trace 2n + 1 as its Ca, and the library
    measures its Ca with the same measures and arguments as its V, so
    the rows are the bits of evaluating each trace on its own.  With an odd
    count the last trace is paired with itself, which copies the block once."""
    count, length = block.shape[0], block.shape[2]
    V = block.reshape(count, length)
    if count % 2:
        V = np.concatenate((V, V[-1:]))
        skip = np.concatenate((skip, skip[-1:]))
    pairs = V.reshape(V.shape[0] // 2, 2, length)
    both = (skip[0::2] == 1) & (skip[1::2] == 1)
    sink = progress
    if callable(progress):
        def sink(done):
            progress(min(2 * done, count))
    R = evaluate(pairs, t, mask=both.astype(np.uint8), workers=workers, progress=sink,
                 library=library, check_time=False)
    rows = R.reshape(V.shape[0], TERMS_PER_SET // 2)[:count]
    rows[skip[:count] == 1] = np.inf
    return rows
