"""Cost rows written block by block: CSV with the term names, or an (N, TERMS_PER_SET) .npy."""
import errno
import io
import os
from pathlib import Path

import numpy as np

from ..files import format_double
from ..terms import TERM_NAMES

OUTPUT_SUFFIXES = (".csv", ".npy")


class _Rows:
    """A file written row block by row block; close() makes it durable.

    `path` may also be an open binary stream (stdout's), which is flushed
    and left open.
    """

    def __init__(self, path):
        self._owned = not hasattr(path, "write")
        self._file = open(path, "wb") if self._owned else path

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        elif self._owned:
            self._file.close()

    def close(self):
        if not self._owned:
            self._file.flush()
            return
        if self._file.closed:
            return
        self._file.flush()
        os.fsync(self._file.fileno())  # a full disk shows here, not after the rename
        self._file.close()


class CsvRows(_Rows):
    """Header "set", ["mask",] term names; then one line per row, in order."""

    def __init__(self, path, count, mask=None, names=TERM_NAMES):
        super().__init__(path)
        self._mask = mask
        self._next = 0
        leading = ["set"] + (["mask"] if mask is not None else [])
        self._file.write((",".join(leading + list(names)) + "\n").encode())

    def write(self, rows):
        fmt = format_double if np.isnan(rows).any() else repr
        lines = []
        for n, row in enumerate(rows.tolist(), start=self._next):
            leading = f"{n}," if self._mask is None else f"{n},{int(self._mask[n])},"
            lines.append(leading + ",".join(map(fmt, row)))
        self._next += len(lines)
        if lines:
            self._file.write(("\n".join(lines) + "\n").encode())


class NpyRows(_Rows):
    """An (N, TERMS_PER_SET) float64 .npy file filled chunk by chunk with plain writes.

    Its whole size is reserved first, so that a full disk stops the run
    before any work, as an error; a memory map of a sparse file would die
    of SIGBUS instead.
    """

    def __init__(self, path, count, mask=None, names=TERM_NAMES):
        super().__init__(path)
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(
            header, {"descr": "<f8", "fortran_order": False, "shape": (count, len(names))})
        total = header.tell() + count * len(names) * 8
        try:
            os.posix_fallocate(self._file.fileno(), 0, total)
        except OSError as exc:
            if exc.errno not in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
                self._file.close()
                raise
        self._file.write(header.getvalue())

    def write(self, rows):
        self._file.write(np.ascontiguousarray(rows, dtype="<f8").data)


def output_suffix(path):
    """".csv" or ".npy" for a result path in any case; "" for anything else."""
    suffix = Path(path).suffix.lower()
    return suffix if suffix in OUTPUT_SUFFIXES else ""


def row_writer(path, tmp, count, mask=None, names=TERM_NAMES):
    """The writer for the format that `path` names, writing into `tmp`.

    Parameters
    ----------
    path : str or os.PathLike
        The output as named by the user; its suffix chooses the format.
    tmp : str or os.PathLike
        The file actually written.
    count : int
        Number of rows that will be written.
    mask : ndarray of uint8, optional
        The mask of the run; a CSV then carries it as a column after "set".
    names : list of str
        The term columns: TERM_NAMES, or its first TERMS_PER_TRACE for V only.

    Returns
    -------
    CsvRows or NpyRows
        With write(rows) and close(); as a context manager, closed (and
        flushed to disk) on success, merely closed on an exception.
    """
    return {".csv": CsvRows, ".npy": NpyRows}[output_suffix(path)](tmp, count, mask, names)
