"""Results written into a zarr group, through a temporary folder renamed into place."""
import contextlib
import errno
import functools
import os
import shutil
import tempfile
from pathlib import Path

import numpy as np

from .._internal.stores import StoreError, need
from .. import files
from ..terms import TERM_NAMES
from . import renames


def check_output_target(path, inputs=()):
    """Refuses, before any work, an output whose folder is missing, one that
    is an input, and a .zarr output where something other than a zarr group
    would be replaced."""
    path = Path(path)
    if not path.parent.is_dir():
        raise FileNotFoundError(errno.ENOENT, "no such folder", str(path.parent))
    files.check_not_an_input(path, inputs)
    if path.exists() or path.is_symlink():
        if not path.is_dir() or not (path / ".zgroup").exists():
            raise StoreError(f"{path}: exists and is not a zarr group; not replacing it")


def _sync_tree(folder):
    """Every file and folder under `folder` on disk: a full disk shows here,
    not after the rename."""
    for parent, _, files in os.walk(folder):
        for name in files + ["."]:
            fd = os.open(os.path.join(parent, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def _put_in_place(tmp, target):
    """Puts the folder tmp at target, whatever other runs do meanwhile.

    Returns the path now holding what target held (to be removed), or None.
    """
    for _ in range(100):  # each retry means another run won a race for target
        try:
            if not os.path.lexists(target):
                renames.rename_new(tmp, target)
                return None
            renames.exchange(tmp, target)
            return tmp  # the old store, under this run's temporary name
        except (FileExistsError, FileNotFoundError):
            continue
        except renames.Unsupported:
            return _put_in_place_by_two_renames(tmp, target)
    raise OSError(errno.EBUSY, "replaced by other runs again and again", str(target))


def _put_in_place_by_two_renames(tmp, target):
    """Where the file system cannot exchange: the old store aside, then the
    new one in.  Killed between the two, the old store stays beside target
    for the user (named .NAME.*.old), as it may be the only copy."""
    for _ in range(100):
        old = None
        if target.exists():
            old = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old",
                                        dir=target.parent))
            try:
                os.replace(target, old / target.name)
            except FileNotFoundError:  # another run moved it first
                os.rmdir(old)
                continue
        try:
            os.rename(tmp, target)
        except OSError as exc:
            if exc.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                raise
            if old is not None:
                shutil.rmtree(old)
            continue  # another run put its store in between
        return old
    raise OSError(errno.EBUSY, "replaced by other runs again and again", str(target))


@contextlib.contextmanager
def folder_replaced_on_success(path):
    """Yields a temporary folder beside `path`; it becomes `path` on success only.

    The folder is named as output's temporary files are (host and process
    id), so that the next run removes it if this one is killed outright.
    The new store and the old one are exchanged in one step, so that `path`
    always holds one of them, whole, also while other runs replace it; the
    old store then goes under the temporary name.  A signal while it goes
    leaves the new results in place, and says so (output_in_place on the
    interrupt); what is left of the old store the next run removes.
    """
    path = Path(path)
    check_output_target(path)
    target = Path(os.path.realpath(path))  # a link to a store stays; its store is replaced
    # Temporary stores of runs killed outright.
    files.remove_leftovers(target.parent,
                            remove=functools.partial(shutil.rmtree, ignore_errors=True))
    tmp = Path(tempfile.mkdtemp(prefix=files.temp_prefix(),
                                suffix=".tmp", dir=target.parent))
    try:
        yield tmp
        _sync_tree(tmp)
        os.chmod(tmp, 0o777 & ~files.current_umask())  # mkdtemp makes it private
        old = _put_in_place(tmp, target)
    except OSError as exc:
        shutil.rmtree(tmp, ignore_errors=True)
        # zarr's writes name no file, and a file inside the temporary folder
        # would mean nothing to the user: name the output instead.
        if exc.errno is not None and (exc.filename is None
                                      or Path(exc.filename).is_relative_to(tmp)):
            raise OSError(exc.errno, exc.strerror, str(path)) from exc
        raise
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    if old is not None:
        try:
            shutil.rmtree(old)
        except KeyboardInterrupt as exc:
            exc.output_in_place = str(path)
            raise


class ZarrRows:
    """A zarr group with 'costs' (N, TERMS_PER_SET) float64, written row block by row block,
    and the skip 'mask' when there is one; the term names are attributes."""

    CHUNK_ROWS = 4096

    def __init__(self, path, count, mask=None, names=TERM_NAMES):
        zarr = need("zarr", "python3-zarr")
        group = zarr.open_group(str(path), mode="w")
        group.attrs["term_names"] = list(names)
        self._costs = group.zeros("costs", shape=(count, len(names)), dtype="f8",
                                  chunks=(max(1, min(count, self.CHUNK_ROWS)), len(names)))
        self._costs.attrs["columns"] = list(names)
        if mask is not None:
            group.array("mask", np.asarray(mask, dtype=np.uint8),
                        chunks=(max(1, min(count, 1 << 20)),))
        self._next = 0

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        pass  # every block is in its chunk files once write() returns

    def write(self, rows):
        stop = self._next + rows.shape[0]
        self._costs[self._next:stop] = rows
        self._next = stop
