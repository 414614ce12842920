"""The output folder, replaced as a whole.

A run writes into a new folder beside the output folder and, once every
file is complete, exchanges the two in one rename (renameat2 with
RENAME_EXCHANGE), then deletes the old set.  An interruption at any moment
leaves the output folder holding either the previous complete set or the
new one; an interrupted run's own folder is removed on the way out.
"""
import contextlib
import ctypes
import errno
import os
import shutil
import signal
from pathlib import Path

_AT_FDCWD = -100
_RENAME_EXCHANGE = 2
_libc = ctypes.CDLL(None, use_errno=True)


def _exchange(a, b):
    """Swaps the two paths atomically; False where the file system cannot."""
    renameat2 = getattr(_libc, "renameat2", None)
    if renameat2 is None:
        return False
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS):
        return False
    raise OSError(err, os.strerror(err), str(b))


@contextlib.contextmanager
def _signals_held():
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def writing(path):
    """An OSError while writing `path` names it (a failed write does not)."""
    try:
        yield
    except OSError as exc:
        if exc.filename is None:
            raise OSError(exc.errno, exc.strerror, str(path)) from None
        raise


def staging_path(out):
    out = Path(out)
    return out.parent / f".{out.name}.partial-{os.getpid()}"


@contextlib.contextmanager
def replaced_as_a_whole(out):
    """Yields a fresh folder to fill; on success it becomes `out`."""
    out = Path(out)
    stage = staging_path(out)
    shutil.rmtree(stage, ignore_errors=True)
    stage.mkdir(parents=True)
    try:
        yield stage
        with _signals_held():
            if not out.exists():
                stage.rename(out)
            elif not _exchange(stage, out):
                # Two renames; the held signals keep Ctrl-C out of the gap.
                old = out.parent / f".{out.name}.old-{os.getpid()}"
                out.rename(old)
                stage.rename(out)
                stage = old
    finally:
        shutil.rmtree(stage, ignore_errors=True)
