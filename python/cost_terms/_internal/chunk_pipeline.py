"""A stored batch read and evaluated chunk by chunk in worker threads.

Each of K threads takes the next chunk of rows, reads it a piece at a time
into a buffer of its own that it reuses, and evaluates each piece on that
thread, calling the library directly; the caller's thread, which signals
reach, only hands on the (rows, TERMS_PER_SET) blocks in row order.  File reads,
Blosc's decompression and the library's calls all release the GIL: read in
the caller's thread, a store's chunks were evaluated at a fraction of the
library's rate whatever the number of threads.  (A thread started per
chunk to make the foreign call cost about 0.3 ms of handing over each time;
reading one piece ahead in a second thread per worker measured no faster.)
"""
import threading

import numpy as np

from ..terms import TERMS_PER_SET
from . import calls, checks
from . import workers as pool
from .lib import resolve

# How many chunks past the next one to hand on may be read or held at a
# time, per thread: enough that no thread waits for the caller, few enough
# that the finished blocks waiting for their turn stay small.
AHEAD_PER_THREAD = 2


def chunk_bounds(count, rows):
    return [(a, min(a + rows, count)) for a in range(0, count, rows)]


def rows_per_chunk(rows, store_rows):
    """rows rounded up to whole store chunks, so no store chunk is read twice."""
    if not store_rows:
        return rows
    return -(-rows // store_rows) * store_rows


def buffer_rows(source, rows):
    """Rows of the buffer that evaluate_rows reads tasks of `rows` rows into."""
    return max(1, min(rows, source.rows_per_read(), source.shape[0]))


def evaluate_rows(lib, source, start, stop, t, skip, buffer):
    """The (stop - start, TERMS_PER_SET) costs of source's rows start:stop, evaluated
    on this thread.  The rows are read into buffer (float64 (n, 2, L), or
    (n, 1, L) for V only) as
    many at a time as it holds, and each piece is evaluated before the next
    is read, while it is still in the caches; skip holds these rows' mask
    bytes.  The arrays are checked once and the library called with
    addresses, as batch.evaluate calls it."""
    length = source.shape[2]
    count = stop - start
    if source.shape[1] == 1:  # V only: evaluate pairs the traces as sets
        from ..batch import evaluate
        R = np.empty((count, TERMS_PER_SET // 2))
        for first, n in source.pieces(start, stop, buffer):
            a = first - start
            R[a:a + n] = evaluate(buffer[:n], t, mask=skip[a:a + n], check_time=False,
                                  library=lib)
        return R
    R = np.empty((count, TERMS_PER_SET))
    call = calls.buffer_call(lib, R, buffer, t, skip, length)
    for first, n in source.pieces(start, stop, buffer):
        call(first - start, n)
    return R


# One buffer per worker thread of a cluster, reused from task to task.
_task_buffers = threading.local()


def rows_task(source, start, stop, t, skip):
    """A cluster task: evaluate_rows in a buffer this thread keeps.

    t arrives unpickled, which can leave its doubles misaligned; the library
    is handed an aligned copy then."""
    t = checks.as_float64(t)
    shape = (buffer_rows(source, stop - start),) + tuple(source.shape[1:])
    buffer = getattr(_task_buffers, "block", None)
    if buffer is None or buffer.shape[0] < shape[0] or buffer.shape[1:] != shape[1:]:
        buffer = _task_buffers.block = np.empty(shape)
    return evaluate_rows(resolve(None), source, start, stop, t, skip, buffer[:shape[0]])


def evaluated_chunks(source, t, mask, rows, workers, progress=None):
    """Yields the (n, TERMS_PER_SET) cost blocks of source's rows in order.

    source: a StoreTraces; t: the checked time axis; mask: (N,) or None;
    rows: rows per chunk; workers: threads; progress(done) is called on the
    caller's thread with the number of sets finished so far.  An exception
    in a thread stops the others after their current chunk and is raised
    here once they have.
    """
    count, length = source.shape[0], source.shape[2]
    lib = resolve(None)
    t = checks.as_float64(t)
    skip = np.zeros(count, np.uint8) if mask is None else checks.skip_bytes(mask, count)
    bounds = chunk_bounds(count, rows)
    workers = max(1, min(workers, len(bounds)))
    # A thread may start chunk i only once chunk i - window has been handed on.
    window = threading.Semaphore(AHEAD_PER_THREAD * workers)
    claim = iter(range(len(bounds)))
    claim_lock = threading.Lock()

    def next_index():
        window.acquire()
        with claim_lock:
            return next(claim, None)

    def work(hand_on, cancel):
        buffer = None
        while not cancel.is_set():
            i = next_index()
            if i is None or cancel.is_set():
                break
            start, stop = bounds[i]
            if buffer is None:
                buffer = np.empty((buffer_rows(source, rows), source.shape[1], length))
            hand_on((i, evaluate_rows(lib, source, start, stop, t, skip[start:stop], buffer)))

    def wake():  # any thread waiting for a turn
        for _ in range(workers):
            window.release()

    ready, next_out, done = {}, 0, 0
    with pool.handed_on(work, workers, on_cancel=wake) as finished:
        for i, block in finished:
            ready[i] = block
            while next_out in ready:
                block = ready.pop(next_out)
                done += len(block)
                next_out += 1
                window.release()
                if progress is not None:
                    progress(done)
                yield block
