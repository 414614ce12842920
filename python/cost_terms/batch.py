"""Batch evaluation: many parameter sets through all_cost_terms."""
import _thread
import collections
import ctypes
import queue
import sys
import threading

import numpy as np

from ._internal import checks
from ._internal.lib import PROGRESS_FUNC_TYPE, PROTOTYPES, resolve
from .terms import TERM_NAMES

NUM_TERMS = len(TERM_NAMES)

# A foreign call cannot be interrupted, so each one is kept short: at most
# this many sets, and about this many samples (a few tens of milliseconds).
SLICE_SETS = 1024
SLICE_SAMPLES = 1 << 22
# With several workers a chunk is also cut into about this many slices, so
# that a worker that finishes early (it started late, or shared its core) can
# take over slices from the end of another's chunk.  Each call costs about
# 20 us beyond its sets on one thread and 100 us on eight (the library's
# first sets of a call, which it has not fetched ahead, and the way back to
# Python), so no slice is cut shorter than this many samples; 8 or 16
# slices per chunk, or slices that shrink towards the end, measured no faster.
SLICES_PER_CHUNK = 4
MIN_SLICE_SAMPLES = 1 << 19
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


def _bounds(count, parts):
    """Start and stop of `parts` contiguous chunks covering range(count):
    edge k is count * k / parts rounded to the nearest integer, halves up.
    In integers, which is cheaper: right after a pass over a large block,
    np.linspace took a tenth of a millisecond here."""
    edges = [(2 * count * k + parts) // (2 * parts) for k in range(parts + 1)]
    return list(zip(edges[:-1], edges[1:]))


def _slices(start, stop, length, shared=False):
    """Consecutive pieces of range(start, stop), each one short foreign call;
    `shared`: other workers may take some of them, so cut a few more."""
    per_set = max(1, 2 * length)
    step = min(SLICE_SETS, SLICE_SAMPLES // per_set)
    if shared:
        step = min(step, max(-(-(stop - start) // SLICES_PER_CHUNK),
                             MIN_SLICE_SAMPLES // per_set))
    step = max(1, step)
    return [(a, min(a + step, stop)) for a in range(start, stop, step)]


_DECLARED = tuple(PROTOTYPES["all_cost_terms"][1])
# all_cost_terms with every pointer a plain address.
_BY_ADDRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                               ctypes.c_void_p, ctypes.c_long, ctypes.c_long, ctypes.c_void_p)


def _address_function(lib):
    """all_cost_terms of a library declared by load_library, taking plain
    addresses; None for any other library object (a wrapper, say)."""
    func = lib.all_cost_terms
    if tuple(getattr(func, "argtypes", None) or ()) != _DECLARED:
        return None
    return _BY_ADDRESS(ctypes.cast(func, ctypes.c_void_p).value)


def _slice_call(lib, R, block, t, skip, length):
    """call(start, stop): all_cost_terms on sets start to stop, rows into R.

    For a library declared by load_library the arrays are checked once,
    here, by the converters its prototype would apply on every call, and each
    slice is then passed as addresses.  Converting four arrays holds the GIL
    for some 10 us per call, and on eight threads the workers coming back
    from their calls queue for it: measured on 4,096 sets of 5,000 samples,
    each further call per worker cost 250-400 us with the conversions and
    about 100 us without.  Any other library object (a wrapper, say) is
    called with the array slices.
    """
    by_address = _address_function(lib)
    if by_address is not None:
        arrays = (R, block, t, skip)
        for convert, arr in zip(_DECLARED, arrays):
            convert.from_param(arr)
        rows, traces, times, mask = (arr.ctypes.data for arr in arrays)
        row_bytes = NUM_TERMS * R.itemsize
        set_bytes = 2 * length * block.itemsize

        # The arrays and the library stay referenced for as long as a worker
        # holds this function, even one that outlives an interrupted evaluate.
        def call(start, stop, _alive=(arrays, lib)):
            by_address(rows + row_bytes * start, traces + set_bytes * start, times,
                       mask + start, length, stop - start, None)
        return call

    def call(start, stop):
        lib.all_cost_terms(R[start:stop], block[start:stop], t, skip[start:stop],
                           length, stop - start, PROGRESS_FUNC_TYPE())
    return call


def _next_piece(own, queues):
    """The first piece left in this worker's own queue, else the last one of
    the queue with most left (the far end of another worker's chunk, away
    from where that worker is reading); None once every queue is empty.
    deque.popleft and deque.pop are atomic, so no lock is needed."""
    try:
        return own.popleft()
    except IndexError:
        pass
    while True:
        other = max(queues, key=len)
        try:
            return other.pop()
        except IndexError:
            if not any(queues):
                return None  # else another worker took it first: look again


def _run_in_threads(call, pieces_per_worker, sink):
    """Runs call(start, stop) over every piece, one thread per list of pieces.

    Each thread works through its own list from the front; one that runs
    out takes pieces from the back of the longest list left, so that a
    thread that started late or lost its core for a while does not hold up
    the end.  The caller's thread only waits (with a timeout, so that Ctrl-C
    and other signals are handled at once) and reports progress: it is never
    inside a foreign call, where a signal would be held until the call
    returned.  On any exception, the sink's included, the workers stop after
    their current piece and the exception is raised once they have.
    """
    finished = queue.SimpleQueue()
    cancel = threading.Event()
    queues = [collections.deque(pieces) for pieces in pieces_per_worker]

    def work(own):
        try:
            while not cancel.is_set():
                piece = _next_piece(own, queues)
                if piece is None:
                    break
                start, stop = piece
                call(start, stop)
                if sink is not None:
                    finished.put(stop - start)
        except BaseException as exc:  # noqa: B036 - raised in the caller's thread
            finished.put(exc)
        finally:
            finished.put(None)

    # threading.Thread.start waits until the new thread runs, and on a busy
    # machine that can take a few hundred microseconds per thread, which
    # the last-started workers would then begin late by; _thread starts them
    # all at once.  Each worker's final None says it is out of its loop.
    running, done, error = 0, 0, None
    try:
        for own in queues:
            _thread.start_new_thread(work, (own,))
            running += 1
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
        # Wait until no worker is inside a foreign call on the caller's arrays.
        # One whose start was interrupted before it was counted is not waited
        # for: the flag stops it after one piece at most.
        cancel.set()
        while running:
            if finished.get() is None:
                running -= 1
        raise
    if error is not None:
        raise error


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

    try:
        call = _slice_call(lib, R, block, t, skip, length)
        chunks = _bounds(count, max(1, min(workers, count)))
        shared = len(chunks) > 1
        _run_in_threads(call, [_slices(a, b, length, shared) for a, b in chunks], sink)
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
    rows = R.reshape(V.shape[0], NUM_TERMS // 2)[:count]
    rows[skip[:count] == 1] = np.inf
    return rows
