"""Renames that cannot lose a folder to a race: Linux's renameat2.

os.replace cannot put a folder where a non-empty one stands, and two
renames (old aside, new in) leave a moment with nothing in place, in which
a concurrent run's rename lands and the second rename fails.  renameat2
exchanges two paths in one step, or renames only if the target is absent.
Python's os module offers neither, hence the call through libc.
"""
import ctypes
import errno
import os

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_libc = ctypes.CDLL(None, use_errno=True)
_renameat2 = getattr(_libc, "renameat2", None)


class Unsupported(Exception):
    """This system or file system has no renameat2 flags."""


def _call(a, b, flags):
    if _renameat2 is None:
        raise Unsupported()
    if _renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), flags) == 0:
        return
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS):
        raise Unsupported()
    raise OSError(err, os.strerror(err), str(b))


def exchange(a, b):
    """Swaps the paths a and b, both of which exist, in one step."""
    _call(a, b, _RENAME_EXCHANGE)


def rename_new(a, b):
    """Renames a to b; FileExistsError if b exists, and then nothing moves."""
    _call(a, b, _RENAME_NOREPLACE)
