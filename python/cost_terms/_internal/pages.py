"""Keeping memory-mapped files out of the resident set once a chunk is done."""
import mmap

import numpy as np


def release(view):
    """Drop the pages under a contiguous memmap view from this process.

    The data stays in the file and the page cache; touching the view again
    reads it back.  Without this, streaming a large .npy keeps every page it
    has read resident until the end, so the process grows with N.
    """
    mm = getattr(view, "_mmap", None)
    if mm is None or view.nbytes == 0 or not view.flags.c_contiguous \
            or not hasattr(mm, "madvise"):
        return
    base = np.frombuffer(mm, dtype=np.uint8).ctypes.data
    start = view.ctypes.data - base
    aligned = start - start % mmap.PAGESIZE
    mm.madvise(mmap.MADV_DONTNEED, aligned, start + view.nbytes - aligned)


# Bytes of a Fortran-order file copied between two releases.
SLAB_BYTES = 8 << 20


def read_rows(array, start, stop):
    """Rows start:stop of a memory-mapped array, without keeping the file resident.

    Parameters
    ----------
    array : numpy.memmap, numpy.ndarray, or anything sliced by rows
        (a store's traces); only a Fortran-order array is read specially.
    start, stop : int
        Range of the first axis.

    Returns
    -------
    numpy.ndarray
        A view for a C-order array (release it once used).  In a
        Fortran-order one the rows are spread over the whole file, so they
        are copied slab by slab of the last axis, each slab's pages released
        once copied: memory stays at one chunk plus one slab instead of
        growing to the file's size.
    """
    if (not isinstance(array, np.ndarray) or array.ndim < 2 or array.flags.c_contiguous
            or not array.flags.f_contiguous):
        return array[start:stop]
    out = np.empty((stop - start,) + array.shape[1:], dtype=array.dtype)
    columns = array.T  # C-contiguous: each slab below is one stretch of the file
    per_index = max(1, columns[0].nbytes)
    step = max(1, SLAB_BYTES // per_index)
    for first in range(0, columns.shape[0], step):
        slab = columns[first:first + step]
        out[..., first:first + step] = slab[..., start:stop].T
        release(slab)
    return out
