"""The output folder, replaced as a whole.

A run writes into a new folder beside the output folder and, once every
file is complete, exchanges the two in one rename (renameat2 with
RENAME_EXCHANGE), then deletes the old set.  An interruption at any moment
leaves the output folder holding either the previous complete set or the
new one; an interrupted run's own folder is removed on the way out, and a run
killed outright (SIGKILL, a lost machine) leaves one that the next run into
the same place removes: a live run holds a lock on its folder.

An output folder named through a symbolic link is replaced where the link
points, and the link stays.
"""
import contextlib
import ctypes
import errno
import fcntl
import os
import re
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


class PlaceError(ValueError):
    """An output place that a run cannot replace; the message names it."""


def target(out):
    """Where the folder `out` lives: the end of its symbolic links, if any."""
    return Path(os.path.realpath(out))


def check_place(out, earlier_run_file=None):
    """Refuses, before any work, a place no run should write its folder to.

    `earlier_run_file`: a run that replaces its folder as a whole only
    replaces an empty one or one holding that file of an earlier run.
    """
    out = Path(out)
    where = target(out)
    if where.exists() and not where.is_dir():
        raise PlaceError(f"{out}: is not a folder")
    if not where.name:
        raise PlaceError(f"{out}: is the root folder; name a folder below it")
    if out.is_symlink() and not where.parent.is_dir():
        raise PlaceError(f"{out}: is a link to {where}, whose folder {where.parent} "
                         "does not exist")
    if (earlier_run_file is not None and where.is_dir() and any(where.iterdir())
            and not (where / earlier_run_file).is_file()):
        raise PlaceError(f"{out}: holds files but no earlier run ({earlier_run_file}); "
                         "the run replaces its folder as a whole, so name a new or empty one")


def staging_path(out):
    out = target(out)
    return out.parent / f".{out.name}.partial-{os.getpid()}"


def _leftover_pattern(where):
    return re.compile(re.escape(f".{where.name}.") + r"(?P<kind>partial|old)-(?P<pid>\d+)$")


def _locked(path):
    """An open descriptor holding an exclusive lock on the folder, or None if
    another process holds it."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def remove_leftovers(out):
    """Removes the folders that killed runs into `out` left beside it.

    A staging folder is removed once its lock can be taken (its run is
    gone, on this machine or another); an old set left by a run killed
    between its two renames goes back in place if `out` is missing, else it
    is removed.  Returns the names handled.
    """
    where = target(out)
    handled = []
    pattern = _leftover_pattern(where)
    with contextlib.suppress(FileNotFoundError):
        for entry in os.scandir(where.parent):
            match = pattern.match(entry.name)
            if not match or not entry.is_dir(follow_symlinks=False):
                continue
            fd = _locked(entry.path)
            if fd is None:
                continue
            try:
                if match["kind"] == "old" and not where.exists():
                    os.rename(entry.path, where)
                else:
                    shutil.rmtree(entry.path, ignore_errors=True)
            finally:
                os.close(fd)
            handled.append(entry.name)
    return handled


@contextlib.contextmanager
def replaced_as_a_whole(out):
    """Yields a fresh folder to fill; on success it becomes `out` (or the
    folder `out` links to)."""
    out = target(out)
    remove_leftovers(out)
    stage = staging_path(out)
    shutil.rmtree(stage, ignore_errors=True)
    stage.mkdir(parents=True)
    locks = [_locked(stage)]  # a live run's folder stays locked until it is gone
    try:
        yield stage
        with _signals_held():
            if not out.exists():
                stage.rename(out)
            elif not _exchange(stage, out):
                # Two renames; the held signals keep Ctrl-C out of the gap,
                # and the lock keeps another run from putting the old set back.
                old = out.parent / f".{out.name}.old-{os.getpid()}"
                locks.append(_locked(out))
                out.rename(old)
                stage.rename(out)
                stage = old
    finally:
        shutil.rmtree(stage, ignore_errors=True)
        for fd in locks:
            if fd is not None:
                os.close(fd)
