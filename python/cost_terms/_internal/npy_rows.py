"""A .npy trace block read by rows with pread, never memory-mapped.

A map of a file that is cut short while it is mapped kills the reader with
SIGBUS at the first touch of a page past the new end (a `cp` or an
`np.save` over the input does it), and a map's pages count in a Dask
worker's memory for as long as the map lives.  Each read opens the file
afresh, checks that it is still a regular file of the size its header
gave, and a read that comes back short is refused by name.
"""
import math
import os
import stat

import numpy as np

from . import npy_header, regular_files

def open_regular(path):
    """A read-only descriptor of the regular file at path.  O_NONBLOCK, so a
    FIFO does not hold the open; the check is made on the descriptor, so a
    file swapped in between cannot pass it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise npy_header.NpyError(f"is {regular_files.kind(mode)}, not a regular file")
    return fd


def _pread_into(fd, view, offset, size_changed):
    while len(view):
        got = os.preadv(fd, [view], offset)
        if got == 0:
            raise size_changed()
        view, offset = view[got:], offset + got


class NpyRows:
    """The array of a .npy file, read only on slicing along its first axis.

    Attributes shape, dtype, ndim and chunks (None) as a store's arrays have.
    """

    chunks = None

    def __init__(self, path):
        self.path = path
        fd = open_regular(path)
        try:
            with os.fdopen(os.dup(fd), "rb") as f:
                header = npy_header.read_header(f, os.fstat(fd).st_size)
        finally:
            os.close(fd)
        self.dtype, self.shape = header.dtype, tuple(header.shape)
        self.ndim = len(self.shape)
        self.fortran_order = header.fortran_order
        self._offset = header.offset
        self._size = header.offset + header.data_bytes

    def _changed(self):
        return npy_header.NpyError(f"changed while it was read: it no longer holds the "
                                   f"{self._size} bytes its header gave")

    def _opened(self):
        fd = open_regular(self.path)
        if os.fstat(fd).st_size != self._size:
            os.close(fd)
            raise self._changed()
        return fd

    def read_rows_into(self, start, stop, block):
        """Rows start:stop into block, a C-contiguous array of self.dtype."""
        n = stop - start
        if n <= 0 or block.nbytes == 0:
            return block
        fd = self._opened()
        try:
            if not self.fortran_order or self.ndim < 2:
                row_bytes = block.nbytes // n
                _pread_into(fd, memoryview(block.reshape(-1).view(np.uint8)),
                            self._offset + start * row_bytes, self._changed)
                return block
            # In Fortran order rows start:stop are one run of n items per
            # column (index of the trailing axes): read runs, then transpose.
            columns = math.prod(self.shape[1:])
            runs = np.empty((columns, n), dtype=self.dtype)
            item = self.dtype.itemsize
            for c in range(columns):
                _pread_into(fd, memoryview(runs[c].view(np.uint8)),
                            self._offset + (c * self.shape[0] + start) * item, self._changed)
            block[...] = runs.reshape(self.shape[1:][::-1] + (n,)).T
            return block
        finally:
            os.close(fd)

    def __getitem__(self, rows):
        if not isinstance(rows, slice):
            index = range(self.shape[0])[rows]
            return self[index:index + 1][0]
        start, stop, step = rows.indices(self.shape[0])
        if step != 1:
            return self[start:stop][::step]
        block = np.empty((max(0, stop - start),) + self.shape[1:], dtype=self.dtype)
        return self.read_rows_into(start, stop, block)


def load(path):
    """The whole array of the .npy at path, its header checked first
    (npy_header.NpyError, also for a FIFO, device or folder)."""
    return NpyRows(path)[:]
