"""Result files written through a temporary file renamed into place.

A reader of OUTPUT sees either the previous file or the complete new one;
on any failure the temporary file is removed and nothing half-written stays.
"""
import contextlib
import errno
import math
import os
import tempfile
from pathlib import Path

import numpy as np

from . import _pages
from .terms import TERM_NAMES

OUTPUT_SUFFIXES = (".csv", ".npy")


@contextlib.contextmanager
def replaced_on_success(path):
    """Yields a temporary path beside `path`; renames it to `path` on success."""
    path = Path(path)
    if not path.parent.is_dir():
        raise FileNotFoundError(errno.ENOENT, "no such folder", str(path.parent))
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=f".tmp{path.suffix}",
                               dir=path.parent)
    os.close(fd)
    try:
        yield Path(tmp)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # mkstemp makes it private
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def format_double(x):
    """Shortest text that reads back to the same double; NaN keeps its sign."""
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    return repr(x)


class CsvRows:
    """Header "set", ["mask",] term names; then one line per row, in order.

    `path` may be an open text file (stdout), which is left open.
    """

    def __init__(self, path, count, mask=None):
        self._owned = not hasattr(path, "write")
        self._file = open(path, "w", newline="") if self._owned else path
        self._mask = mask
        self._next = 0
        leading = ["set"] + (["mask"] if mask is not None else [])
        self._file.write(",".join(leading + TERM_NAMES) + "\n")

    def write(self, rows):
        fmt = format_double if np.isnan(rows).any() else repr
        lines = []
        for n, row in enumerate(rows.tolist(), start=self._next):
            leading = f"{n}," if self._mask is None else f"{n},{int(self._mask[n])},"
            lines.append(leading + ",".join(map(fmt, row)))
        self._next += len(lines)
        if lines:
            self._file.write("\n".join(lines) + "\n")

    def close(self):
        if self._owned:
            self._file.close()
        else:
            self._file.flush()


class NpyRows:
    """An (N, 60) float64 .npy file filled chunk by chunk through a memmap."""

    def __init__(self, path, count, mask=None):
        self._array = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64,
                                                shape=(count, len(TERM_NAMES)))
        self._next = 0

    def write(self, rows):
        stop = self._next + rows.shape[0]
        self._array[self._next:stop] = rows
        _pages.release(self._array[self._next:stop])
        self._next = stop

    def close(self):
        if isinstance(self._array, np.memmap):
            self._array.flush()
        del self._array


def output_suffix(path):
    """".csv" or ".npy" for a result path in any case; "" for anything else."""
    suffix = Path(path).suffix.lower()
    return suffix if suffix in OUTPUT_SUFFIXES else ""


def row_writer(path, tmp, count, mask=None):
    """The writer for `path`'s format, writing to `tmp`; the CSV carries the
    set numbers and, when given, the mask."""
    return {".csv": CsvRows, ".npy": NpyRows}[output_suffix(path)](tmp, count, mask)
