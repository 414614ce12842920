"""Result files written whole or not at all, and doubles as exact text.

replaced_on_success(path) yields a temporary file beside `path` and renames
it into place only when the block succeeds: a reader of the output sees
either the previous file or the complete new one; on any failure or signal
the temporary file is removed and nothing half-written stays.  Temporary
names carry host and process id, so that a run that was killed outright
leaves files the next run recognises as dead and removes.  An output that
is a symbolic link is written through to the file it points to, and an
existing output keeps its permission bits.

format_double(x) is the text the command line writes for a double: the
shortest that reads back to the same bits, NaN with its sign.
"""
import contextlib
import errno
import math
import os
import re
import socket
import stat
import tempfile
from pathlib import Path

TEMP_PREFIX = ".cost-terms."
# .cost-terms.HOST.PID.RANDOM.tmp; HOST may itself hold dots.
_TEMP_NAME = re.compile("^" + re.escape(TEMP_PREFIX) + r"(?P<host>.+)\.(?P<pid>\d+)\.[A-Za-z0-9_]+\.tmp$")

# Space failures: the disk, the quota or the file size limit.
SPACE_ERRNOS = frozenset({errno.ENOSPC, errno.EDQUOT, errno.EFBIG})


class OutputError(ValueError):
    """An output path that cannot be used, with the path named in the message."""


def _host():
    return socket.gethostname() or "localhost"


def temp_prefix():
    """How this process's temporary files and folders begin: the prefix,
    the host and the process id, each followed by a dot."""
    return f"{TEMP_PREFIX}{_host()}.{os.getpid()}."


def current_umask():
    """The process's umask; reading it means setting it, so it is put back."""
    umask = os.umask(0)
    os.umask(umask)
    return umask


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_leftovers(folder, remove=os.unlink):
    """Removes temporary files of killed runs on this host from `folder`.

    Parameters
    ----------
    folder : str or os.PathLike
    remove : callable
        Removes one leftover given its path; a failure (OSError) leaves it.

    Returns
    -------
    list of str
        Names of the files removed.
    """
    removed = []
    host = _host()
    with contextlib.suppress(OSError):
        for name in os.listdir(folder):
            match = _TEMP_NAME.match(name)
            if match and match["host"] == host and not _alive(int(match["pid"])):
                with contextlib.suppress(OSError):
                    remove(os.path.join(folder, name))
                    removed.append(name)
    return removed


def target_of(path, inputs=()):
    """The file that writing `path` replaces, checked before any work.

    Parameters
    ----------
    path : str or os.PathLike
        The output as the user named it; a symbolic link is followed.
    inputs : iterable of paths or None
        Files the run reads; the output may be none of them.

    Returns
    -------
    pathlib.Path

    Raises
    ------
    OutputError
        When the output is a folder, its folder does not exist, or it is
        one of the inputs (check_not_an_input).
    """
    target = Path(os.path.realpath(path))
    if target.is_dir():
        raise OutputError(f"{path}: is a folder; name a file to write")
    if not target.parent.is_dir():
        raise OutputError(f"{target.parent}: no such folder")
    check_not_an_input(path, inputs)
    return target


def check_not_an_input(path, inputs):
    """Refuses an output that is one of `inputs`, or a folder holding one:
    replacing it would destroy what the run reads.  Links and `..` are
    followed on both sides.

    Raises
    ------
    OutputError
    """
    target = Path(os.path.realpath(path))
    for source in inputs:
        if source is None:
            continue
        real = Path(os.path.realpath(source))
        same = real == target
        if not same and target.exists() and real.exists():
            same = os.path.samefile(real, target)
        if same:
            raise OutputError(f"{path}: is the input {source}; the results would "
                              "overwrite it, so name another output")
        if real.is_relative_to(target):
            raise OutputError(f"{path}: holds the input {source}; the results would "
                              "replace it, so name another output")


def _named(exc, path, tmp=None):
    """exc with the user's output in place of the temporary file (any, if tmp is None)."""
    if (tmp is None or exc.filename in (None, str(tmp))) and exc.errno is not None:
        return OSError(exc.errno, exc.strerror or os.strerror(exc.errno), str(path))
    return exc


def _mode_for(target):
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        return 0o666 & ~current_umask()


@contextlib.contextmanager
def replaced_on_success(path):
    """Yields a temporary path beside the target; renames it there on success.

    Parameters
    ----------
    path : str or os.PathLike
        The output; a symbolic link is written through to its target.

    Yields
    ------
    pathlib.Path
        An empty file to fill.

    Raises
    ------
    OutputError
        As target_of.
    OSError
        Naming `path`, not the temporary file, when the folder cannot be
        written or the disk is full.
    """
    target = target_of(path)
    remove_leftovers(target.parent)
    try:
        fd, tmp = tempfile.mkstemp(prefix=temp_prefix(),
                                   suffix=".tmp", dir=target.parent)
    except OSError as exc:
        raise _named(exc, path) from None
    os.close(fd)
    try:
        yield Path(tmp)
        os.chmod(tmp, _mode_for(target))  # mkstemp makes it private
        os.replace(tmp, target)
    except OSError as exc:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise _named(exc, path, tmp) from None
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def format_double(x):
    """Shortest text that reads back to the same double; NaN keeps its sign."""
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return repr(x)
