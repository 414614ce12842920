"""SIGTERM handled like Ctrl-C, so that every cleanup on the way out runs."""
import contextlib
import signal
import threading


class Terminated(KeyboardInterrupt):
    """Raised in the main thread when SIGTERM arrives."""

    exit_status = 128 + signal.SIGTERM


def _raise_terminated(signum, frame):
    raise Terminated()


@contextlib.contextmanager
def terminate_as_exception():
    """Within the block, SIGTERM raises Terminated in the main thread.

    A SIGTERM that the process inherited as ignored stays ignored, and
    outside the main thread (where no handler can be set) nothing changes;
    the previous handler is restored on leaving.
    """
    if threading.current_thread() is not threading.main_thread() \
            or signal.getsignal(signal.SIGTERM) is signal.SIG_IGN:
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def exit_status(interrupt):
    """The exit status for an interrupt: 128 plus the signal's number.

    Parameters
    ----------
    interrupt : KeyboardInterrupt
        Terminated for SIGTERM, any other for SIGINT.

    Returns
    -------
    int
        130 for Ctrl-C, 143 for SIGTERM.
    """
    return getattr(interrupt, "exit_status", 128 + signal.SIGINT)
