"""Cost rows written block by block: CSV with the term names, or an (N, TERMS_PER_SET) .npy;
and standard output written whole, for every command that writes there."""
import errno
import io
import os
import select
import sys
from pathlib import Path

import numpy as np

from ..files import format_double
from ..terms import TERM_NAMES

OUTPUT_SUFFIXES = (".csv", ".npy")
STDOUT = "-"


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


class StandardOutput(io.RawIOBase):
    """Standard output as writes that finish: a short write is continued and
    a full non-blocking pipe is waited on, so nothing is dropped while
    success is reported; a reader that left raises BrokenPipeError.

    Text printed through sys.stdout before is flushed first, so the order
    holds.  A stream without a descriptor (a test's capture) is written to
    as it is.
    """

    def __init__(self, stream=None):
        super().__init__()
        stream = sys.stdout if stream is None else stream
        check_standard_output(stream)
        stream.flush()
        self._fd = None
        self._stream = stream
        try:
            self._fd = stream.fileno()
        except io.UnsupportedOperation:
            pass  # a stream in memory

    def writable(self):
        return True

    def write(self, data):
        if self._fd is not None:
            write_all(self._fd, data)
        elif hasattr(self._stream, "buffer"):
            self._stream.buffer.write(data)
        else:  # a text-only stream
            self._stream.write(bytes(data).decode())
        return memoryview(data).nbytes

    def flush(self):
        if self._fd is None and not self.closed:
            if hasattr(self._stream, "buffer"):
                self._stream.buffer.flush()
            self._stream.flush()

    def close(self):
        pass  # standard output stays open for whatever comes next


def standard_text(newline=None):
    """Standard output as a text stream whose every write is written whole,
    for print(..., file=...) and csv writers."""
    stream = sys.stdout
    encoding = getattr(stream, "encoding", None) or "utf-8"
    return io.TextIOWrapper(StandardOutput(stream), encoding=encoding, newline=newline,
                            write_through=True)


def write_all(fd, data):
    """Writes every byte of data to fd, however many calls that takes."""
    view = memoryview(data).cast("B")
    while len(view):
        try:
            written = os.write(fd, view)
        except BlockingIOError:  # a non-blocking pipe, full: wait for the reader
            written = 0
        if written == 0:
            poller = select.poll()
            poller.register(fd, select.POLLOUT)
            poller.poll()
            continue
        view = view[written:]


def check_standard_output(stream=None):
    """Refuses a closed standard output, before any work: results written to
    it would be computed for nothing.  OSError EBADF naming "-"."""
    stream = sys.stdout if stream is None else stream
    closed = stream is None  # Python's stand-in when fd 1 was closed at start
    if not closed:
        try:
            os.fstat(stream.fileno())
        except io.UnsupportedOperation:
            pass  # a stream in memory (a test's capture): open
        except (OSError, ValueError):
            closed = True
    if closed:
        raise OSError(errno.EBADF, "standard output is closed", STDOUT)


def say(text):
    """One line of a command's report on standard output, written whole."""
    stream = sys.stdout
    check_standard_output(stream)
    encoding = getattr(stream, "encoding", None) or "utf-8"
    StandardOutput(stream).write((text + "\n").encode(encoding, "replace"))
