"""For programs that run long work from a terminal, as the command line does.

progress_bar(total) draws a tqdm bar on stderr, shown only when stderr is a
terminal, and counts silently without tqdm.  terminate_as_exception()
makes SIGTERM and SIGHUP raise like Ctrl-C, so that every cleanup on the way
out runs; exit_status(exc) is then the status to end with (130, 143 or 129).
"""
import contextlib
import signal
import sys
import threading


class _NoBar:
    n = 0

    def update(self, step):
        self.n += step

    def close(self):
        pass


def progress_bar(total=None, disabled=False, unit="set", **options):
    """A tqdm bar on stderr, or a silent stand-in when tqdm is not installed.

    Parameters
    ----------
    total : int, optional
        What a full bar counts.
    disabled : bool
        True shows nothing; otherwise the bar is shown only when stderr is
        a terminal.
    unit : str
    **options
        Passed to tqdm as they are (leave, desc, ...).

    Returns
    -------
    tqdm or a stand-in
        Either has update(step), close() and the count so far, n.
    """
    try:
        from tqdm import tqdm
    except ImportError:
        return _NoBar()
    # disable=None: shown only when stderr is a terminal.
    return tqdm(total=total, file=sys.stderr, unit=unit, disable=True if disabled else None,
                **options)


class Terminated(KeyboardInterrupt):
    """Raised in the main thread when SIGTERM (or SIGHUP) arrives."""

    def __init__(self, signum=signal.SIGTERM):
        super().__init__()
        self.signum = signum
        self.exit_status = 128 + signum


# The signals that end a run the way Ctrl-C does, every cleanup included:
# SIGTERM (kill, a batch system), SIGHUP (the terminal or the ssh session
# went away).  Left to their defaults they end the process at once, and a
# temporary output stays behind.
TERMINATING = (signal.SIGTERM, signal.SIGHUP)


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def terminate_as_exception():
    """Within the block, SIGTERM and SIGHUP raise Terminated in the main thread.

    A signal that the process inherited as ignored (nohup) stays ignored,
    and outside the main thread (where no handler can be set) nothing
    changes; the previous handlers are restored on leaving.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    try:
        for signum in TERMINATING:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                previous[signum] = signal.signal(signum, _raise_terminated)
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def exit_status(interrupt):
    """The exit status for an interrupt: 128 plus the signal's number.

    Parameters
    ----------
    interrupt : KeyboardInterrupt
        Terminated for SIGTERM or SIGHUP, any other for SIGINT.

    Returns
    -------
    int
        130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP.
    """
    return getattr(interrupt, "exit_status", 128 + signal.SIGINT)
