"""Ctrl-C and SIGTERM that no library can lose or cut a step short with.

Python raises KeyboardInterrupt wherever the main thread happens to be, and
some places swallow it: a garbage-collector callback of Dask's, a ctypes
callback.  Every signal is therefore also noted, and a run checks the note
before it puts its results in place.  Starting or closing a Dask cluster
half-way leaves worker processes failing with tracebacks, so those steps
hold a signal over until they are done.  Handlers are used rather than a
blocked signal mask, which the worker processes started meanwhile would
inherit.
"""
import contextlib
import signal
import threading

_SIGNALS = (signal.SIGINT, signal.SIGTERM)
_received = []


def _in_main_thread():
    return threading.current_thread() is threading.main_thread()


def _swap(handler_for):
    return {s: signal.signal(s, handler_for(s, signal.getsignal(s))) for s in _SIGNALS}


def _restore(previous):
    for s, handler in previous.items():
        signal.signal(s, handler)


def _noting(signum, previous):
    def handler(number, frame):
        _received.append(number)
        if callable(previous):
            previous(number, frame)
        else:
            raise KeyboardInterrupt
    return handler


@contextlib.contextmanager
def noted():
    """Within the block every SIGINT and SIGTERM is noted, then handled as before."""
    if not _in_main_thread():
        yield  # no handlers can be set here
        return
    _received.clear()
    previous = _swap(_noting)
    try:
        yield
    finally:
        _restore(previous)


def raise_if_received():
    """Raises the interrupt again if one arrived and was swallowed on the way."""
    if _received and _in_main_thread():
        signal.raise_signal(_received[0])


@contextlib.contextmanager
def deferred():
    """A signal arriving within the block is raised when the block ends."""
    if not _in_main_thread():
        yield
        return
    caught = []
    previous = _swap(lambda s, old: lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        _restore(previous)
        if caught:
            signal.raise_signal(caught[0])
