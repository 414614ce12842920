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
