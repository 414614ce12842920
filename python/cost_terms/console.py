"""For programs that run long work from a terminal, as the command line does.

progress_bar(total) draws a tqdm bar on stderr, shown only when stderr is a
terminal, and counts silently without tqdm.  terminate_as_exception()
makes SIGTERM raise like Ctrl-C, so that every cleanup on the way out runs;
exit_status(exc) is then the status to end with (130 or 143).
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
