"""The package's one thread pool: workers call the library, the caller's thread waits.

The caller's thread only waits (with a timeout, so that Ctrl-C and other
signals are handled at once) and takes what the workers hand on: it is
never inside a foreign call, where a signal would be held until the call
returned.  On any exception, a worker's or the caller's, every worker is
told to stop after its current piece, and the exception is raised once
none is left inside a foreign call on the caller's arrays.
"""
import _thread
import collections
import contextlib
import queue
import threading

# How often the waiting caller's thread wakes to run signal handlers.
POLL_SECONDS = 0.1

_OUT = object()  # a worker's last word: it has left its loop


class _Failed:
    def __init__(self, exc):
        self.exc = exc


def _handed_on(work, workers, on_cancel):
    finished = queue.SimpleQueue()
    cancel = threading.Event()

    def stop():
        cancel.set()
        if on_cancel is not None:
            on_cancel()

    def run():
        try:
            work(finished.put, cancel)
        except BaseException as exc:  # noqa: B036 - raised in the caller's thread
            finished.put(_Failed(exc))
        finally:
            finished.put(_OUT)

    # threading.Thread.start waits until the new thread runs, and on a busy
    # machine that can take a few hundred microseconds per thread, which
    # the last-started workers would then begin late by; _thread starts them
    # all at once.
    running, error = 0, None
    try:
        for _ in range(workers):
            _thread.start_new_thread(run, ())
            running += 1
        while running:
            try:
                item = finished.get(timeout=POLL_SECONDS)
            except queue.Empty:
                continue
            if item is _OUT:
                running -= 1
            elif isinstance(item, _Failed):
                error = error or item.exc
                stop()
            elif error is None:
                yield item
    finally:
        # Also when the caller stops early or is interrupted.  A worker whose
        # start was interrupted before it was counted is not waited for: the
        # flag stops it after one piece at most.
        if running:
            stop()
            while running:
                if finished.get() is _OUT:
                    running -= 1
    if error is not None:
        raise error


@contextlib.contextmanager
def handed_on(work, workers, on_cancel=None):
    """Runs work(hand_on, cancel) on `workers` threads; yields an iterator,
    on the caller's thread, of what they pass to hand_on, as it comes.

    cancel is a threading.Event a worker looks at between pieces; once it
    is set on_cancel() is called as well (to wake workers waiting for a
    turn).  Leaving the block, however it is left, waits for every worker.
    """
    with contextlib.closing(_handed_on(work, workers, on_cancel)) as items:
        yield items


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


def run_pieces(call, pieces_per_worker, sink):
    """Runs call(start, stop) over every piece, one thread per list of pieces;
    sink(done), if given, receives the number of sets finished so far.

    Each thread works through its own list from the front; one that runs
    out takes pieces from the back of the longest list left, so that a
    thread that started late or lost its core for a while does not hold up
    the end.
    """
    queues = [collections.deque(pieces) for pieces in pieces_per_worker]
    owners = iter(queues)  # next() on a list iterator is atomic

    def work(hand_on, cancel):
        own = next(owners)
        while not cancel.is_set():
            piece = _next_piece(own, queues)
            if piece is None:
                break
            start, stop = piece
            call(start, stop)
            if sink is not None:
                hand_on(stop - start)

    done = 0
    with handed_on(work, len(queues)) as finished:
        for count in finished:
            done += count
            sink(done)
